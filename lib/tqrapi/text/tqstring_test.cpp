/*
 * Exercises the text class and the free text helpers through GoogleTest. The replaced array forms
 * of operator new and delete feed two global counters, and AllocDelta turns them into differences
 * over a scope, so the first two tests can check when a text takes heap memory and that it gives
 * it back. The later tests check results only: growth, formatting, searching, parsing, comparison,
 * tokenising. Where a test counts releases, the texts live in an inner block, because their
 * destructors must have run before deletes() is read.
 */
#include "tqrapi/text/tqstring.h"
#include "tqrapi/text/texthelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

// Counts array allocations made by this test binary, so that the ownership
// rule of the text class can be checked: which sizes allocate, which free.
namespace {
// Atomic because the replaced operators serve every thread of the binary. The counters only ever
// rise, so a test compares two readings and never an absolute value.
std::atomic<long> g_array_news{0};
std::atomic<long> g_array_deletes{0};
} // namespace

// A request for zero bytes still takes one byte from malloc, since operator new[] must answer a
// non-null pointer.
void* operator new[](size_t n) {
    ++g_array_news;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
    // Deleting a null pointer is legal and releases nothing, so it is not counted; otherwise
    // deletes could exceed news.
    if (p) ++g_array_deletes;
    std::free(p);
}
// The sized form counts for itself and does not call the unsized one, so one release adds one
// whichever form the compiler picks.
void operator delete[](void* p, size_t) noexcept {
    if (p) ++g_array_deletes;
    std::free(p);
}

namespace {

// Takes its baseline when it is constructed, so it must be declared after any set-up whose array
// allocations should not count and before the texts under test.
struct AllocDelta {
    long news0 = g_array_news.load();
    long dels0 = g_array_deletes.load();
    long news() const { return g_array_news.load() - news0; }
    long deletes() const { return g_array_deletes.load() - dels0; }
};

// std::string obtains its memory through plain operator new, not the array form, so these sources
// leave the counters alone.
std::string chars(int n) { return std::string(static_cast<size_t>(n), 'x'); }

TEST(TqString, CapacityRuleAtTheInsideBufferBoundary) {
    struct Case {
        int len;
        bool inside;
        int capacity;
        long heap_allocs;
    };
    // The lengths 23 and 24 sit on either side of the boundary: 23 characters still fit inside
    // with capacity 23, while 24 take one heap buffer whose capacity is exactly the length.
    const Case cases[] = {
        {0, true, 23, 0},   {1, true, 23, 0},   {22, true, 23, 0},      {23, true, 23, 0},
        {24, false, 24, 1}, {25, false, 25, 1}, {1000, false, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::string src = chars(c.len);
        AllocDelta d;
        {
            string s(src.c_str());
            EXPECT_EQ(s.length(), c.len);
            EXPECT_EQ(s.is_inline(), c.inside);
            EXPECT_EQ(s.capacity(), c.capacity);
            // The terminator lies at index len, beyond the counted characters, so a length of 23
            // needs 24 bytes inside the object.
            EXPECT_EQ(s.c_str()[c.len], '\0');
            EXPECT_EQ(std::string(s.c_str()), src);
            EXPECT_EQ(d.news(), c.heap_allocs);
        }
        // Capacity 23 frees nothing at destruction, anything above frees once.
        EXPECT_EQ(d.deletes(), c.heap_allocs);
    }
}

TEST(TqString, CopiesAndMovesOwnTheirText) {
    // 5 and 23 stay inside the object, 24 and 100 go to the heap, so each copy and move below runs
    // in both storage modes.
    for (int len : {5, 23, 24, 100}) {
        SCOPED_TRACE(len);
        AllocDelta d;
        {
            string a(chars(len).c_str());
            string b(a); // deep copy
            EXPECT_NE(a.c_str(), b.c_str());
            EXPECT_EQ(a, b);
            string c(std::move(b)); // steals a heap buffer, copies an inside one
            EXPECT_EQ(c, a);
            // A moved-from text must be a valid empty one using its inside buffer again; b is
            // assigned a new text further down and destroyed like the others.
            EXPECT_TRUE(b.empty());
            EXPECT_TRUE(b.is_inline());
            string e;
            e = c;            // copy assignment
            e = std::move(c); // move assignment over a live text
            EXPECT_EQ(e, a);
            e = e; // self assignment keeps the text
            EXPECT_EQ(e, a);
            b = "short again";
            EXPECT_EQ(b, "short again");
        }
        // Equal counts after the block show that no buffer leaked and none was released twice,
        // whichever of the texts ended up owning it.
        EXPECT_EQ(d.news(), d.deletes());
    }
}

TEST(TqString, AppendGrowsAcrossTheBoundaryAndKeepsAliasedText) {
    string s("0123456789");
    s += s; // 20, still inside
    EXPECT_TRUE(s.is_inline());
    s += "abcd"; // 24: now on the heap
    EXPECT_FALSE(s.is_inline());
    EXPECT_GT(s.capacity(), 23);
    s += s; // source is this text, buffer moves
    EXPECT_EQ(s, "01234567890123456789abcd01234567890123456789abcd");
    // The source points into the text's own buffer, so an append that reallocates has to copy
    // these characters before it releases the old buffer. Offset 2, length 3 gives "234".
    s.append(s.c_str() + 2, 3);
    EXPECT_TRUE(s.ends_with("abcd234"));

    // Numbers are appended as decimal digits and a char as a character: "a", "b", 'c', "12", "7"
    // and "123456789012" join to the expected text.
    string t = string("a") + "b" + 'c' + string(12) + 7 + 123456789012LL;
    EXPECT_EQ(t, "abc127123456789012");
    EXPECT_EQ("x" + string("y"), "xy");
}

TEST(TqString, NumbersAndFormats) {
    EXPECT_EQ(string(-42), "-42");
    EXPECT_EQ(string(4294967295u), "4294967295");
    // Written as a subtraction because 9223372036854775808 does not fit in long long, so the
    // minimum cannot be spelled as one negated literal.
    EXPECT_EQ(string(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(string(2.5), "2.5");
    EXPECT_EQ(string::format("%s-%05d", "job", 42), "job-00042");
    string big;
    big.sprintf("%0300d", 7); // longer than the formatting scratch
    EXPECT_EQ(big.length(), 300);
    EXPECT_EQ(big[299], '7');
    // An index equal to the length or below zero reads as a zero byte instead of touching memory
    // outside the text.
    EXPECT_EQ(big[300], '\0');
    EXPECT_EQ(big[-1], '\0');
}

TEST(TqString, SearchAndEditing) {
    string s("  node01.cluster.example \t\n");
    EXPECT_EQ(s.find("node"), 2);
    EXPECT_EQ(s.find('.'), 8);
    // The start position is inclusive: from 9, just past the dot at 8, the next dot is at 16.
    EXPECT_EQ(s.find('.', 9), 16);
    EXPECT_EQ(s.find("absent"), -1);
    // The text does contain an 'x', but a start beyond the end finds nothing and answers -1.
    EXPECT_EQ(s.find('x', 1000), -1);
    EXPECT_EQ(s.strip(), "node01.cluster.example");
    string id("host.example.123.4");
    // The cut is made at the last dot, not the first, and removes the dot too; a text without one
    // stays whole.
    EXPECT_EQ(id.strtrunc('.'), "host.example.123"); // a step id gives its job id
    string none("nodots");
    EXPECT_EQ(none.strtrunc('.'), "nodots");
    EXPECT_EQ(string("   ").strip(), "");
    EXPECT_EQ(string("ab\ncd\n").margin(3), "   ab\n   cd\n");
    // Only lines with content are indented: the empty middle line stays empty, and a last line
    // without a newline gets the margin too.
    EXPECT_EQ(string("ab\n\ncd").margin(2), "  ab\n\n  cd");
    EXPECT_EQ(string("Mixed").to_upper(), "MIXED");
    EXPECT_EQ(string("abcdef").substr(2, 3), "cde");
    EXPECT_EQ(string("abcdef").substr(4), "ef");
    // A start beyond the end gives an empty text, not an error.
    EXPECT_EQ(string("abcdef").substr(10), "");
}

TEST(TqString, ToIntAndComparisons) {
    EXPECT_EQ(string("123abc").toint(), 123);
    EXPECT_EQ(string("garbage").toint(), 0);
    // Values beyond the int range clamp to the nearest limit, here 2147483647, rather than wrap.
    EXPECT_EQ(string("99999999999").toint(), 2147483647);
    EXPECT_EQ(string("-99999999999").toint64(), -99999999999LL);
    // Comparison goes by character and not by numeric value: '1' sorts before '9', so "J10" comes
    // before "J9".
    EXPECT_LT(string("J10"), string("J9"));
    EXPECT_NE(string("a"), "b");
    EXPECT_EQ(string(static_cast<const char*>(nullptr)), "");
    std::string_view v = string("view"); // the temporary is gone at the end of line
    (void)v;
    // A view need not be zero-terminated; only its two counted characters may be taken, not the
    // "c" behind them.
    string from_view(std::string_view("abc", 2));
    EXPECT_EQ(from_view, "ab");
    std::unordered_set<string> set{string("a"), string("b"), string("a")};
    EXPECT_EQ(set.size(), 2u);
    // Embedded zero bytes count in the length and in comparisons.
    string z("a\0b", 3);
    EXPECT_EQ(z.length(), 3);
    EXPECT_NE(z, string("a"));
}

TEST(TextHelpers, ComparisonsTreatNullAsEmpty) {
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_EQ(strcmpx("abc", "abc"), 0);
    EXPECT_LT(strcmpx("abc", "abd"), 0);
    EXPECT_GT(strcmpx("a", nullptr), 0);
    EXPECT_EQ(stricmp("QVSEC", "qvSec"), 0);
    EXPECT_NE(stricmp("QVSEC", "qvsex"), 0);
    EXPECT_EQ(strlenx(nullptr), 0u);
    EXPECT_EQ(strlenx("four"), 4u);
    EXPECT_EQ(strdupx(nullptr), nullptr);
    char* d = strdupx("copy");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy");
    free(d);
}

TEST(TextHelpers, NumberParsing) {
    struct Case {
        const char* text;
        int atoix;
        int atoi32x;
    };
    // The two parsers differ on bad input. atoix takes the leading number and clamps, so "12ab"
    // gives 12 and 2147483648 gives 2147483647; atoi32x answers -1 for both, though it accepts
    // surrounding blanks.
    const Case cases[] = {
        {"42", 42, 42},
        {" 17 ", 17, 17},
        {"-5", -5, -5},
        {"12ab", 12, -1},
        {"", 0, -1},
        {"abc", 0, -1},
        {nullptr, 0, -1},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483647, -1},
    };
    for (const auto& c : cases) {
        // A null text is one of the cases, and the trace message needs a real string for it.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(atoix(c.text), c.atoix);
        EXPECT_EQ(atoi32x(c.text), c.atoi32x);
    }
    EXPECT_EQ(i64toi32(5000000000LL), 2147483647);
    EXPECT_EQ(i64toi32(-5000000000LL), -2147483647 - 1);
    EXPECT_EQ(i64toi32(-7), -7);
}

TEST(TextHelpers, TokeniserAndChecks) {
    // A writable array, because a tokeniser of the strtok_r kind may write terminators into its
    // input.
    char text[] = "user@cluster@rest";
    char* state = nullptr;
    EXPECT_STREQ(strtok_rx(text, "@", &state), "user");
    EXPECT_STREQ(strtok_rx(nullptr, "@", &state), "cluster");
    EXPECT_STREQ(strtok_rx(nullptr, "@", &state), "rest");
    EXPECT_EQ(strtok_rx(nullptr, "@", &state), nullptr);
    EXPECT_EQ(nls_verify_string("prog", "plain ascii"), 0);
    EXPECT_NE(nls_verify_string("prog", "caf\xc3\xa9"), 0);
    char buf[128];
    EXPECT_STRNE(tq_linux_strerror_r(ENOENT, buf, sizeof buf), "");
    char tiny[4];
    tq_linux_strerror_r(ENOENT, tiny, sizeof tiny);
    // The message cannot fit in four bytes; a length below the buffer size shows that the cut text
    // is still terminated.
    EXPECT_LT(strlen(tiny), sizeof tiny);
}

} // namespace
