/*
 * Keeps the heading and width of a listing column and formats its cells. A record is set up once,
 * may be widened to fit its texts, and then sizes both cells and separators. The sign of the width
 * is a mode: positive pads and cuts, negative pads only, and zero does neither.
 */
#include "commands/frame/DisplayRecord.h"

#include <climits>
#include <cstdio>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

namespace {

// Magnitudes stay within what a printf field width takes.
constexpr int kMaxWidth = 1 << 20;

int magnitude(int w) {
    // INT_MIN has no positive counterpart in an int, so negating it would overflow.
    if (w == INT_MIN) return kMaxWidth;
    return w < 0 ? -w : w;
}

} // namespace

void set_disp_rec(DISPLAY_RECORD* record, const char* header, int set, int number, int width) {
    if (record == nullptr) return;
    record->header = header;
    record->set = set;
    record->number = number;
    record->width = width;
}

// Widths only grow and keep their sign: -8 asked for 12 becomes -12, while 8 asked for 5 stays 8.
void resize_disp_rec(DISPLAY_RECORD* record, int width) {
    if (record == nullptr) return;
    int want = magnitude(width);
    if (want > kMaxWidth) want = kMaxWidth;
    const int have = magnitude(record->width);
    if (want <= have) return;
    record->width = record->width < 0 ? -want : want;
}

void resize_disp_rec(DISPLAY_RECORD* record, const char* text) {
    const size_t n = strlenx(text);
    // The length is limited before the cast, so a huge one cannot turn negative.
    resize_disp_rec(record, n > static_cast<size_t>(kMaxWidth) ? kMaxWidth : static_cast<int>(n));
}

void print_with_width(string& cell, DISPLAY_RECORD* record, const char* text, int right) {
    std::string conv = "%";
    if (right == 0) conv += "-";
    const int w = record ? record->width : 0;
    char num[48];
    if (w > 0) {
        // Width 5 prints "abcdefg" as "abcde"; width -5 takes the next branch and prints it whole.
        std::snprintf(num, sizeof(num), "%d.%ds", w, w);
        conv += num;
    } else if (w < 0) {
        std::snprintf(num, sizeof(num), "%ds", magnitude(w));
        conv += num;
    } else {
        conv += "s";
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfToBuf(cell, D_ALWAYS | D_PLAIN, conv.c_str(), text ? text : "");
#pragma GCC diagnostic pop
}

void print_separator(string& cell, DISPLAY_RECORD* record, const char* piece) {
    // A missing record or a zero width still gives one piece.
    int n = record ? magnitude(record->width) : 1;
    if (n < 1) n = 1;
    std::string out;
    const char* p = piece ? piece : "";
    for (int i = 0; i < n; ++i) out += p;
    cell = string(out.c_str());
}

const char* disp_rec_header(const DISPLAY_RECORD* record) {
    if (record == nullptr) return "";
    return tq_catalog_text(catd, record->set, record->number, record->header ? record->header : "");
}
