/*
 * Checks the command-line parser by writing what next() answers into one text and comparing that
 * with a table of command lines. An answer is a code and a letter, then a value or a word list if
 * there is one; words that belong to no option come with the letter @. The option description has
 * a check of its own, which rejects a repeated letter and a dash.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tqrapi/netproc/TqGetOpt.h"

namespace {

// Everything next() answers for a command line, one text per answer:
// "<rc>:<letter>[=value][[list words]]".
std::string parse(std::vector<std::string> words, const char* description) {
    // The insertion comes before the pointers are taken, as it may move the strings; words must
    // then stay unchanged while opts reads argv.
    words.insert(words.begin(), "cmd");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    TqGetOpt opts(static_cast<int>(words.size()), argv.data(), description);
    std::ostringstream out;
    int letter = 0;
    int rc;
    int guard = 0;
    // The guard stops a parser that doesn't reach END, so the comparison fails instead of the test
    // hanging.
    while ((rc = opts.next(&letter)) != TqGetOpt::END && ++guard < 100) {
        out << rc << ":" << static_cast<char>(letter);
        if (opts.value()) out << "=" << opts.value();
        if (char** l = opts.list()) {
            out << "[";
            for (char** p = l; *p; ++p) out << (p == l ? "" : ",") << *p;
            out << "]";
        }
        out << " ";
    }
    return out.str();
}

TEST(TqGetOpt, AnswersEachWordOfTheCommandLine) {
    struct Case {
        std::vector<std::string> words;
        const char* description;
        const char* want;
    };
    // In a description, : asks for a value from the same word or the next, and ^ for a list up to
    // the next option. With !% the list stops at the first word without a leading %: of %jn %o
    // x.1, f gets two and x.1 is left over. Code 1 is an unknown letter, 2 a missing value.
    const Case cases[] = {
        {{}, "?Hv", ""},
        {{"-v"}, "?Hv", "0:v "},
        // The first pass of the frame: letters it does not know are skipped
        // with the rest of their word.
        {{"-x", "-v"}, "?Hv", "1:x 0:v "},
        {{"-uv", "-H"}, "?Hv", "1:u 0:H "},
        {{"-?"}, "?Hv", "0:? "},
        {{"-lv"}, "lv", "0:l 0:v "},
        {{"-fvalue", "-f", "word", "-f"}, "f:", "0:f=value 0:f=word 2:f "},
        {{"-lfx"}, "lf:", "0:l 0:f=x "},
        {{"-h", "a", "b", "-u", "c"}, "h^u^", "0:h[a,b] 0:u[c] "},
        {{"-h", "-u", "c"}, "h^u^", "0:h[] 0:u[c] "},
        {{"-f", "%jn", "%o", "x.1"}, "lf!%", "0:f[%jn,%o] 0:@=x.1 "},
        {{"a", "-v", "b"}, "v", "0:@=a 0:v 0:@=b "},
        {{"-", "--", "-v"}, "v", "0:@=- 0:@=-v "},
        {{"-j", "h.1", "h.2", "-l"}, "DX^j^h^u^c^xdsblr!%f!%wR^W", "0:j[h.1,h.2] 0:l "},
        {{"-r", "%jn", "-w", "-s"}, "DX^j^h^u^c^xdsblr!%f!%wR^W", "0:r[%jn] 0:w 0:s "},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(c.words, c.description), c.want);
    }
}

TEST(TqGetOpt, DescriptionCheck) {
    EXPECT_EQ(TqGetOpt(0, nullptr, "DX^j^h^u^c^xdsblr!%f!%wR^W").check_valid_optlist(), 0);
    EXPECT_EQ(TqGetOpt(0, nullptr, "?Hv").check_valid_optlist(), 0);
    EXPECT_EQ(TqGetOpt(0, nullptr, "a:b^").check_valid_optlist(), 0);
    EXPECT_EQ(TqGetOpt(0, nullptr, "aba").check_valid_optlist(), -1);
    EXPECT_EQ(TqGetOpt(0, nullptr, "a-").check_valid_optlist(), -1);
    // No arguments at all, or a null vector: the end at once.
    int letter = 7;
    EXPECT_EQ(TqGetOpt(0, nullptr, "v").next(&letter), TqGetOpt::END);
    char* only[] = {const_cast<char*>("cmd"), nullptr};
    EXPECT_EQ(TqGetOpt(1, only, "v").next(&letter), TqGetOpt::END);
}

} // namespace
