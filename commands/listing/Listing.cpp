/*
 * Builds the text of listings and prints it. A caller makes the header line first, since that
 * widens the records, then the separator and the cells, which use the widened columns.
 * ListingPrinter gathers finished lines and hands them to the default printer in large pieces,
 * unless the catalogue has changed the line format. The remaining helpers fill one value into a
 * message, shorten host names and limit numbers.
 */
#include "commands/listing/Listing.h"

#include <climits>
#include <cstring>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"

namespace {

constexpr const char* kLineFormat = "%1$s\n";
constexpr size_t kPiece = 1 << 16;

int magnitude(int w) {
    // -INT_MIN does not fit in an int, so the nearest value stands in for it.
    if (w == INT_MIN) return INT_MAX;
    return w < 0 ? -w : w;
}

} // namespace

void append_cell(std::string& line, const DISPLAY_RECORD* record, std::string_view text, bool right) {
    const int w = record ? record->width : 0;
    if (w == 0) {
        line.append(text);
        return;
    }
    const size_t width = static_cast<size_t>(magnitude(w));
    // Only a positive width cuts: "abcdef" gives "abc" at 3 but stays whole at -3.
    if (w > 0 && text.size() > width) text = text.substr(0, width);
    const size_t pad = text.size() < width ? width - text.size() : 0;
    if (right) line.append(pad, ' ');
    line.append(text);
    if (!right) line.append(pad, ' ');
}

std::string listing_header_line(DISPLAY_RECORD* records, const int* index, int n) {
    std::string line;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD* r = &records[index ? index[i] : i];
        const char* h = disp_rec_header(r);
        // Widening comes before the cell is made, so a header longer than its column is not cut.
        // It changes the caller's record, and later rows follow the new width.
        resize_disp_rec(r, h);
        if (i > 0) line += ' ';
        append_cell(line, r, h);
    }
    return line;
}

std::string listing_separator_line(DISPLAY_RECORD* records, const int* index, int n, int set, int number) {
    const char* dash = tq_catalog_text(catd, set, number, "-");
    std::string line;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD* r = &records[index ? index[i] : i];
        string cell;
        print_separator(cell, r, dash);
        if (i > 0) line += ' ';
        line += cell.c_str();
    }
    return line;
}

// Decided once, by comparing the catalogue's entry with the built-in format; an entry that differs
// sends each line through dprintfx separately.
ListingPrinter::ListingPrinter() { plain_ = std::strcmp(tq_catalog_text(catd, 15, 6, kLineFormat), kLineFormat) == 0; }

ListingPrinter::~ListingPrinter() { flush(); }

void ListingPrinter::line(std::string_view text) {
    if (!plain_) {
        // Text gathered by raw() has to go out first, or this line would overtake it.
        flush();
        // A string_view need not end in a null, which "%1$s" relies on.
        const std::string one(text);
        dprintfx(CMD_MSG, 15, 6, kLineFormat, one.c_str());
        return;
    }
    pending_.append(text);
    pending_ += '\n';
    if (pending_.size() >= kPiece) flush();
}

void ListingPrinter::raw(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= kPiece) flush();
}

void ListingPrinter::flush() {
    if (pending_.empty()) return;
    // The catalogue keeps the line format as it is: the gathered lines are
    // that format's text already and go to the default printer as they are,
    // without a pass of formatting over them.
    constexpr uint64_t mask = D_ALWAYS | D_PLAIN;
    // The reference taken here is given back below, after the last use of the printer.
    Printer* p = Printer::refDefault();
    if (p != nullptr && p->keeps(mask))
        p->print(mask, pending_.c_str());
    else
        dprintfx(mask, "%s", pending_.c_str());
    if (p != nullptr) p->rel_ref("ListingPrinter::flush");
    pending_.clear();
}

// Copies the format up to each "%" and then decides what follows: with the value 7, "%1$d of %%"
// gives "7 of %". A null format counts as empty, and the value goes in at every known conversion.
void append_format(std::string& out, const char* format, std::string_view value) {
    const char* p = format ? format : "";
    while (*p) {
        const char* pct = std::strchr(p, '%');
        if (pct == nullptr) {
            out.append(p);
            return;
        }
        out.append(p, static_cast<size_t>(pct - p));
        if (pct[1] == '%') {
            out += '%';
            p = pct + 2;
            continue;
        }
        bool done = false;
        for (const char* conv : {"%1$s", "%1$d", "%1$lld", "%1$f", "%s", "%d", "%lld", "%f"}) {
            const size_t n = std::strlen(conv);
            if (std::strncmp(pct, conv, n) == 0) {
                out.append(value);
                p = pct + n;
                done = true;
                break;
            }
        }
        // An unknown conversion keeps its "%", and scanning goes on right behind it, so the rest
        // is copied as ordinary text.
        if (!done) {
            out += '%';
            p = pct + 1;
        }
    }
}

void append_message(std::string& out, int set, int number, const char* text, std::string_view value) {
    append_format(out, tq_catalog_text(catd, set, number, text), value);
}

std::string trim_domain(std::string_view host) {
    bool digits = !host.empty();
    for (char c : host)
        if (!(c == '.' || (c >= '0' && c <= '9'))) digits = false;
    if (digits) return std::string(host);
    const size_t dot = host.find('.');
    return std::string(dot == std::string_view::npos ? host : host.substr(0, dot));
}

int p_imax(int value, int limit) {
    if (value < 0) return 0;
    return value < limit ? value : limit;
}

// Unlike p_imax, a negative value gives -1 here, so it stays distinct from a real 0.
long long z_imax64(long long value, long long limit) {
    if (value < 0) return -1;
    return value < limit ? value : limit;
}

double p_dmax(double value, double limit) {
    if (value < 0) return 0;
    // A NaN fails both comparisons and comes out as the limit.
    return value < limit ? value : limit;
}
