// The columns of the commands' listings.
//
// A display record describes one column: its default header (used when
// the catalogue lacks the entry), the header's catalogue set and number,
// and its width with its mode: above 0 cells are padded to the width and
// cut at it, below 0 padded to the magnitude and never cut, 0 printed as
// they are.  Widening never changes the mode; 0 counts as positive.
#pragma once

#include "tqrapi/text/tqstring.h"

struct DISPLAY_RECORD {
    const char* header = nullptr;
    int set = 0;
    int number = 0;
    int width = 0;
};

void set_disp_rec(DISPLAY_RECORD* record, const char* header, int set, int number, int width);
// The width's magnitude becomes the larger of its own and that of `width`.
void resize_disp_rec(DISPLAY_RECORD* record, int width);
// The same with the length of `text`.
void resize_disp_rec(DISPLAY_RECORD* record, const char* text);

// `text` as one cell of the record's column (right-aligned when `right` is
// nonzero), replacing what `cell` held.
void print_with_width(string& cell, DISPLAY_RECORD* record, const char* text, int right);
// `piece` repeated as many times as the width's magnitude, at least once.
void print_separator(string& cell, DISPLAY_RECORD* record, const char* piece);

// The header text of the column: the catalogue's entry when present, else
// the default.
const char* disp_rec_header(const DISPLAY_RECORD* record);
