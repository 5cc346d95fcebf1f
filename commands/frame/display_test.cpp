/*
 * Checks how a column's width governs its cells, widening and separator, and which header text it
 * gets. Each check fills a record with set_disp_rec, in some tests widens it with resize_disp_rec,
 * and compares the resulting text or width. The sign of the width is the main concern, as it
 * decides between cutting and padding.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/frame/DisplayRecord.h"

namespace {

std::string cell(int width, const char* text, int right = 0) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "Head", 1, 2, width);
    // Starts with other text to show that the cell is replaced, not appended to.
    string out("left over");
    print_with_width(out, &r, text, right);
    return out.c_str();
}

TEST(DisplayRecord, CellsFollowTheWidthAndItsMode) {
    EXPECT_EQ(cell(10, "abc"), "abc       ");
    EXPECT_EQ(cell(10, "fifteen chars.."), "fifteen ch");
    EXPECT_EQ(cell(-11, "fifteen chars.."), "fifteen chars..");
    EXPECT_EQ(cell(-11, "abc"), "abc        ");
    EXPECT_EQ(cell(0, "as it is"), "as it is");
    EXPECT_EQ(cell(6, "42", 1), "    42");
    EXPECT_EQ(cell(-6, "42", 1), "    42");
    EXPECT_EQ(cell(3, ""), "   ");
    // A text with conversions is printed, not interpreted.
    EXPECT_EQ(cell(0, "%s%n%d"), "%s%n%d");
    EXPECT_EQ(cell(4, nullptr), "    ");
}

TEST(DisplayRecord, WideningKeepsTheMode) {
    struct Case {
        int width;
        const char* header;
        int want;
    };
    const Case cases[] = {
        {-11, "fourteen chars", -14}, {24, "ab", 24}, {0, "five5", 5}, {-3, "", -3}, {3, "abcd", 4},
    };
    // For example, -11 with a 14-character header becomes -14 and stays a width that does not cut,
    // while 0 with "five5" becomes 5, a width that cuts.
    for (const Case& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, c.header, 0, 0, c.width);
        resize_disp_rec(&r, c.header);
        EXPECT_EQ(r.width, c.want) << c.width << " " << c.header;
    }
    DISPLAY_RECORD r;
    set_disp_rec(&r, "x", 0, 0, -5);
    resize_disp_rec(&r, 8);
    EXPECT_EQ(r.width, -8);
    // A smaller magnitude, here 3 against 8, changes nothing.
    resize_disp_rec(&r, -3);
    EXPECT_EQ(r.width, -8);
    // An absurd width is held within what a cell can be formatted with.
    resize_disp_rec(&r, -2147483647 - 1);
    // The lowest int has no positive counterpart, so its magnitude needs special care; the sign
    // must survive.
    EXPECT_LT(r.width, 0);
    EXPECT_GE(r.width, -(1 << 20));
}

TEST(DisplayRecord, Separators) {
    struct Case {
        int width;
        const char* want;
    };
    const Case cases[] = {{4, "----"}, {-3, "---"}, {0, "-"}, {1, "-"}};
    for (const Case& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "", 0, 0, c.width);
        string out("old");
        print_separator(out, &r, "-");
        EXPECT_STREQ(out.c_str(), c.want) << c.width;
    }
    DISPLAY_RECORD r;
    set_disp_rec(&r, "", 0, 0, 2);
    string out;
    // The width counts pieces, not characters: 2 times "=-" fills four places.
    print_separator(out, &r, "=-");
    EXPECT_STREQ(out.c_str(), "=-=-");
}

TEST(DisplayRecord, HeaderWithoutCatalogueIsTheDefault) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "Owner", 14, 999, 10);
    EXPECT_STREQ(disp_rec_header(&r), "Owner");
    EXPECT_EQ(r.set, 14);
    EXPECT_EQ(r.number, 999);
}

} // namespace
