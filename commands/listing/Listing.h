// What the listings of the query commands share: the header and separator
// lines of a table of columns, fast cells, the line printer of the
// listings, and host names without their domain.
#pragma once

#include <string>
#include <string_view>

#include "commands/frame/DisplayRecord.h"

// Appends `text` to `line` as one cell of the record's column, as
// print_with_width renders it (left-aligned unless `right`; a width above 0
// pads and cuts, below 0 pads only, 0 adds the text as it is).
void append_cell(std::string& line, const DISPLAY_RECORD* record, std::string_view text, bool right = false);

// The header line of the columns `records[index[0..n-1]]` (all `n` records
// in order when index is null): each header from the catalogue, the record
// widened to it, the cells joined by one blank.
std::string listing_header_line(DISPLAY_RECORD* records, const int* index, int n);
// The separator line: the catalogue's dash (set, number; default "-")
// repeated over each column's width, joined by one blank.
std::string listing_separator_line(DISPLAY_RECORD* records, const int* index, int n, int set, int number);

// The lines of a listing, each printed as the catalogued message "%1$s\n"
// (set 15, number 6) to the default printer.  Lines are gathered and
// written in large pieces; flush() prints what is gathered.
class ListingPrinter {
public:
    ListingPrinter();
    ~ListingPrinter();
    ListingPrinter(const ListingPrinter&) = delete;
    ListingPrinter& operator=(const ListingPrinter&) = delete;

    void line(std::string_view text);
    // Text that is already a whole message (its own line ends), kept in
    // order with the lines.
    void raw(std::string_view text);
    void flush();

private:
    std::string pending_;
    bool plain_; // the catalogue keeps the line format: lines may be joined
};

// The catalogued message `set`, `number` (the default text when the
// catalogue lacks it) with its one argument in place of "%1$s", "%1$d" or
// "%1$lld" ("%%" gives "%"), appended to `out`.  The value is put in as
// text, never through printf, so a catalogue entry whose conversion does
// not match cannot read past the arguments; any other conversion is kept
// as it stands.
void append_message(std::string& out, int set, int number, const char* text, std::string_view value);
// The same without a catalogue.
void append_format(std::string& out, const char* format, std::string_view value);

// The host name without its domain ("c1.example.com" gives "c1"); an
// address in dotted digits stays whole.
std::string trim_domain(std::string_view host);

// 0 for a negative value, else the smaller of value and limit.
int p_imax(int value, int limit);
long long z_imax64(long long value, long long limit);
double p_dmax(double value, double limit);
