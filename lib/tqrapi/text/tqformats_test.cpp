/*
 * Checks the format functions against fixed tables, so that one input is compared across related
 * formats. The expected clock text is tested by length alone, because its wording depends on
 * locale and time zone.
 */
#include "tqrapi/text/tqformats.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Formats, TimesAndLimits) {
    char buf[NLS_TIME_BUFSIZE];
    EXPECT_STREQ(NLS_Time_r(buf, sizeof buf, 0), "UNKNOWN");
    EXPECT_GT(std::strlen(NLS_Time_r(buf, sizeof buf, 1700000000)), 10u);
    // Four bytes hold three characters and the terminating zero, so "UNKNOWN" must arrive cut to
    // "UNK".
    char tiny[4];
    NLS_Time_r(tiny, sizeof tiny, 0);
    EXPECT_STREQ(tiny, "UNK");

    struct Case {
        long long value;
        const char* time;
        const char* units;
    };
    const Case cases[] = {
        {-1, "undefined", "undefined"}, {0, "00:00:00", "0"},         {59, "00:00:59", "59"},
        {3661, "01:01:01", "3661"},     {90061, "25:01:01", "90061"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatTimeLimit(c.value), c.time);
        EXPECT_EQ(FormatUnitLimit(c.value), c.units);
    }
}

TEST(Formats, ByteAmounts) {
    struct Case {
        long long bytes;
        const char* two;
        const char* three;
    };
    // 1023 and 1024 sit on either side of the first unit change; the 5LL << 50 row shows that
    // amounts beyond tb stay in tb.
    const Case cases[] = {
        {0, "0 b", "0 b"},
        {1023, "1023 b", "1023 b"},
        {1024, "1.00 kb", "1 kb"},
        {1536LL << 20, "1.50 gb", "1.5 gb"},
        {1000LL << 10, "1000.00 kb", "1000 kb"},
        {5LL << 40, "5.00 tb", "5 tb"},
        {5LL << 50, "5120.00 tb", "5120 tb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(AbbreviatedByteFormat2(c.bytes), c.two);
        EXPECT_EQ(AbbreviatedByteFormat3(c.bytes), c.three);
    }
    EXPECT_EQ(FormatByteLimit(-1), "undefined");
    EXPECT_EQ(FormatByteLimit(2048), "2 kb");
}

} // namespace
