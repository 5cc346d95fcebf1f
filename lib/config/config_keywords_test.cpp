// The typed keywords: what the load refuses, what it takes, and that the
// docs' table is the keyword table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigKeys.h"
#include "config/ConfigKeywords.h"

namespace {

// Outcome of one load, kept together so that a test can check the verdict and the messages of the
// same run, and print the messages when the verdict is not the expected one.
struct Loaded {
    bool ok;
    ConfigFileSet set;
    std::vector<std::string> errors;
};

// The text is loaded under the name "cfg", so messages about it start with "cfg:" and the line
// number, counted from 1. The tests spell out that prefix; changing the name here breaks their
// expected strings. Each call makes its own reader, so no definitions or errors carry over from an
// earlier load.
Loaded load(const std::string& text) {
    ConfigFileReader r;
    r.define("HOST", "node1");
    Loaded l;
    l.ok = r.loadTexts({{"cfg", text}}, &l.set, &l.errors);
    return l;
}

// Ends every message with a newline, the last one too: one message compares equal only to its text
// plus "\n", and no messages give the empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + "\n";
    return s;
}

// The lambda captures the map by value because callers pass temporaries that are gone before the
// lookup is used. A missing key gives an empty string, so a reader cannot tell an unset key from
// one set to nothing.
TqKeywordLookup table(const std::map<std::string, std::string>& keys) {
    return [keys](const std::string& k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    };
}

// One row per family of keywords: the line, and the one message the load
// gives for it.
TEST(ConfigKeywords, BadValuesFailTheLoadWithOneMessageEach) {
    struct Row {
        const char* line;
        const char* message;
    } rows[] = {
        {"MAX_CONNECTIONS = many", "cfg:1: MAX_CONNECTIONS: \"many\" is not a number (from 1 to 65536)"},
        {"MAX_CONNECTIONS = 0", "cfg:1: MAX_CONNECTIONS: \"0\" is out of range (from 1 to 65536)"},
        {"MAX_CONNECTIONS = 65537", "cfg:1: MAX_CONNECTIONS: \"65537\" is out of range (from 1 to 65536)"},
        {"CONNECTION_IDLE_TIMEOUT = -1", "cfg:1: CONNECTION_IDLE_TIMEOUT: \"-1\" is out of range (from 1 to 86400)"},
        // Seconds that become milliseconds of a timer: past 2147483 they overflow.
        {"SCHEDD_INTERVAL = 4294968", "cfg:1: SCHEDD_INTERVAL: \"4294968\" is out of range (at most 2147483)"},
        {"CKPT_CLEANUP_INTERVAL = 99999999999",
         "cfg:1: CKPT_CLEANUP_INTERVAL: \"99999999999\" is out of range (at most 2147483)"},
        {"RESTARTS_PER_HOUR = 3000000000",
         "cfg:1: RESTARTS_PER_HOUR: \"3000000000\" is out of range (a 32-bit number)"},
        {"CENTRAL_MANAGER_TIMEOUT = 5000", "cfg:1: CENTRAL_MANAGER_TIMEOUT: \"5000\" is out of range (at most 1000)"},
        {"STARTD_STREAM_PORT = 70000", "cfg:1: STARTD_STREAM_PORT: \"70000\" is not a port number (from 1 to 65535)"},
        {"SCHEDD_SSL_PORT = 0x10", "cfg:1: SCHEDD_SSL_PORT: \"0x10\" is not a port number (from 1 to 65535)"},
        {"START_DAEMONS = maybe",
         "cfg:1: START_DAEMONS: \"maybe\" is not a boolean (true, yes, y, 1, on or false, no, n, 0, off)"},
        {"SPOOL = spool", "cfg:1: SPOOL: \"spool\" is not an absolute path"},
        {"SPOOL =", "cfg:1: SPOOL: \"\" is not an absolute path"},
        {"HISTORY = history", "cfg:1: HISTORY: \"history\" is not an absolute path"},
        {"SCHEDD = Talvo_schedd", "cfg:1: SCHEDD: \"Talvo_schedd\" is not an absolute path"},
        {"MAX_EXECUTABLE_SIZE = 10T",
         "cfg:1: MAX_EXECUTABLE_SIZE: \"10T\" is not a size (a positive number of bytes, or with K, M or G)"},
        {"MAX_EXECUTABLE_SIZE = 0",
         "cfg:1: MAX_EXECUTABLE_SIZE: \"0\" is not a size (a positive number of bytes, or with K, M or G)"},
        // 2^34 G does not fit in 63 bits of bytes.
        {"MAX_EXECUTABLE_SIZE = 17179869184G",
         "cfg:1: MAX_EXECUTABLE_SIZE: \"17179869184G\" is not a size (a positive number of bytes, or with K, M or G)"},
        {"STEP_REJECT_ACTION = remove", "cfg:1: STEP_REJECT_ACTION: \"remove\" is not `hold` or `cancel`"},
        {"STEP_REJECT_HOLD = admin", "cfg:1: STEP_REJECT_HOLD: \"admin\" is not `user` or `system`"},
        // The typed keys of the stanzas (the header is line 1).
        {"m1: type = machine\n  speed = fast", "cfg:2: speed: \"fast\" is not a number above 0"},
        {"m1: type = machine\n  speed = 0", "cfg:2: speed: \"0\" is not a number above 0"},
        {"m1: type = machine\n  speed = 1e999", "cfg:2: speed: \"1e999\" is not a number above 0"},
        {"m1: type = machine\n  pool_list = 1 two",
         "cfg:2: pool_list: \"1 two\" holds \"two\", not a number (at least 0)"},
        {"m1: type = machine\n  pool_list = 3,-1",
         "cfg:2: pool_list: \"3,-1\" holds \"-1\", not a number (at least 0)"},
        {"m1: type = machine\n  startd = sometimes",
         "cfg:2: startd: \"sometimes\" is not a boolean (true, yes, y, 1, on or false, no, n, 0, off)"},
        {"r1: type = region\n  ADAPTER_HEARTBEAT_INTERVAL = 0",
         "cfg:2: ADAPTER_HEARTBEAT_INTERVAL: \"0\" is out of range (from 1 to 2147483)"},
        {"r1: type = region\n  ADAPTER_HEARTBEAT_RETRIES = x",
         "cfg:2: ADAPTER_HEARTBEAT_RETRIES: \"x\" is not a number (at least 1)"},
        {"c2: type = mcluster\n  MAIN_SCALE_ACROSS_CLUSTER = perhaps",
         "cfg:2: MAIN_SCALE_ACROSS_CLUSTER: \"perhaps\" is not a boolean (true, yes, y, 1, on or false, no, n, 0, "
         "off)"},
    };
    for (const Row& r : rows) {
        Loaded l = load(std::string(r.line) + "\n");
        EXPECT_FALSE(l.ok) << r.line;
        // Compares the whole output instead of searching in it, so a second message for the same
        // line fails the row as surely as a wrong one.
        EXPECT_EQ(joined(l.errors), std::string(r.message) + "\n") << r.line;
    }
}

TEST(ConfigKeywords, ValuesAtTheEdgesOfTheirRangesLoad) {
    // These are the accepted neighbours of values refused above: 65536 connections load where
    // 65537 do not. The limit of 2147483 seconds is 2147483000 milliseconds, which fits below
    // 2147483647; one second more gives 2147484000, which does not. The pool_list line also mixes
    // a comma and a blank as separators.
    Loaded l = load(
        "MAX_CONNECTIONS = 65536\n"
        "CONNECTION_IDLE_TIMEOUT = 1\n"
        "SCHEDD_INTERVAL = 2147483\n"
        "CKPT_CLEANUP_INTERVAL = -5\n" // 0 or less: off
        "STARTD_STREAM_PORT = 65535\n"
        "SCHEDD_STATUS_PORT = 1\n"
        "START_DAEMONS = Y\n"
        "START_KBDD = off\n"
        "HISTORY =\n" // empty: the default
        "FAILOVER_HEARTBEAT_RETRIES = 1000\n"
        "MAX_EXECUTABLE_SIZE = 64k\n"
        "STEP_REJECT_ACTION = Cancel\n"
        "STEP_REJECT_HOLD = system\n"
        "tq_cluster: type = cluster\n"
        "  multicluster = TRUE\n"
        "m1: type = machine\n"
        "  speed = 0.25\n"
        "  pool_list = 0, 2147483647 7\n"
        "  schedd_host = yes\n"
        "r1: type = region\n"
        "  ADAPTER_HEARTBEAT_INTERVAL = 2147483\n"
        "  ADAPTER_HEARTBEAT_RETRIES = 1\n"
        "c2: type = mcluster\n"
        "  ALLOW_SCALE_ACROSS_JOBS = on\n");
    EXPECT_TRUE(l.ok) << joined(l.errors);
}

TEST(ConfigKeywords, EveryBadLineIsToldInOnePass) {
    // A recursive pair, a value that refers to it, and bad typed lines before,
    // between and after them, globally and in the local cluster's stanza.
    Loaded l = load(
        "MAX_CONNECTIONS = many\n"
        "A = $(B)\n"
        "B = $(A)\n"
        "SCHEDD_INTERVAL = $(A)\n"
        "STARTD_STREAM_PORT = 70000\n"
        "tq_cluster: type = cluster\n"
        "  CONNECTION_IDLE_TIMEOUT = 0\n"
        "m1: type = machine\n"
        "  speed = -1\n"
        "m2: type = machine\n"
        "  pool_list = x\n");
    EXPECT_FALSE(l.ok);
    std::string all = joined(l.errors);
    // Each fragment stops before the wording of the range, which the first test checks in full.
    // The file and line in front tie a message to its own line, so the same complaint made about
    // another line does not count.
    for (const char* want : {"cfg:1: MAX_CONNECTIONS: \"many\"", "cfg:2: A: recursive expansion of A",
                             "cfg:3: B: recursive expansion of B", "cfg:4: SCHEDD_INTERVAL: recursive expansion",
                             "cfg:5: STARTD_STREAM_PORT: \"70000\"", "cfg:7: CONNECTION_IDLE_TIMEOUT: \"0\"",
                             "cfg:9: speed: \"-1\"", "cfg:11: pool_list: \"x\""})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    // The line whose value did not expand is told once, not judged again.
    EXPECT_EQ(l.errors.size(), 8u) << all;
}

// Values that reach a daemon without the load's check (a configuration
// server, a test's table) are read within the table's ranges.
TEST(ConfigKeywords, ReadersTakeTheFallbackOutsideTheRange) {
    // The fallback is the caller's, passed with each lookup, and want is what must come back. The
    // first row shows what the range prevents: 4294968 seconds is 4294968000 milliseconds, which
    // cut to 32 bits would leave a timer of 704.
    struct Row {
        const char* key;
        const char* value;
        int fallback;
        int want;
    } rows[] = {
        {"SCHEDD_INTERVAL", "4294968", 0, 0},   {"SCHEDD_INTERVAL", "2147483", 0, 2147483},
        {"MAX_CONNECTIONS", "0", 256, 256},     {"MAX_CONNECTIONS", "many", 256, 256},
        {"MAX_CONNECTIONS", "17", 256, 17},     {"STARTD_STREAM_PORT", "70000", 9611, 9611},
        {"CKPT_CLEANUP_INTERVAL", "-7", 0, -7}, {"CENTRAL_MANAGER_TIMEOUT", "2000000000", 0, 0},
    };
    for (const Row& r : rows) {
        auto get = table({{r.key, r.value}});
        // A value outside the range is replaced by the fallback, not clamped to the nearest limit:
        // a timeout of 2000000000 gives 0, not 1000. A negative value passes where the keyword has
        // no lower limit, so -7 comes back as -7.
        EXPECT_EQ(tq_lookup_int(get, r.key, r.fallback), r.want) << r.key << " = " << r.value;
    }
    // The directories: a relative one gives the default.
    EXPECT_EQ(tq_lookup_path(table({{"SPOOL", "spool"}}), "SPOOL", "/d"), "/d");
    EXPECT_EQ(tq_lookup_path(table({{"SPOOL", "/s"}}), "SPOOL", "/d"), "/s");
    // What a daemon logs about such values.
    std::vector<std::string> bad = tq_check_keywords(
        table({{"MAX_CONNECTIONS", "0"}, {"START_DAEMONS", "maybe"}, {"SPOOL", "/fine"}, {"SCHEDD_INTERVAL", ""}}));
    // These messages carry no file or line, since a lookup knows only keys and values. The valid
    // path and the empty interval add nothing.
    EXPECT_EQ(joined(bad),
              "MAX_CONNECTIONS: \"0\" is out of range (from 1 to 65536)\n"
              "START_DAEMONS: \"maybe\" is not a boolean (true, yes, y, 1, on or false, no, n, 0, off)\n");
}

TEST(ConfigKeywords, BooleansReadTheSameEverywhere) {
    struct Row {
        const char* text;
        bool known;
        bool value;
    } rows[] = {{"true", true, true}, {"YES", true, true},    {"y", true, true},   {"1", true, true},
                {" on ", true, true}, {"False", true, false}, {"no", true, false}, {"N", true, false},
                {"0", true, false},   {"off", true, false},   {"", false, false},  {"maybe", false, false}};
    for (const Row& r : rows) {
        // Starts as the opposite of the expected value, so a parser that reports success without
        // storing its result fails the row.
        bool v = !r.value;
        EXPECT_EQ(tq_parse_bool(r.text, &v), r.known) << r.text;
        // For text that is not a boolean only the return value is checked; what v holds then is
        // left open.
        if (r.known) {
            EXPECT_EQ(v, r.value) << r.text;
        }
        // The lookup has no way to report unknown text and gives false for it, so "maybe" and the
        // empty value read the same as "no".
        EXPECT_EQ(tq_lookup_bool(table({{"K", r.text}}), "K"), r.known && r.value) << r.text;
    }
}

// docs/configuration.md shows the keyword table between two marks; it is
// the table of the code, row for row.
TEST(ConfigKeywords, TheDocsShowTheTable) {
    // The compiler names this file relative to the directory it ran in, which
    // is the directory of the test program.
    std::string here = __FILE__;
    if (here[0] != '/') {
        char exe[4096];
        // readlink adds no terminator and returns the length, so the string below is built from n.
        // The check for n above 0 must come first: a failure returns -1, which as a size_t would
        // be an enormous length.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        std::string dir(exe, size_t(n));
        // With the program at /b/t/prog and a source name of ../../lib/config/x.cpp, this gives
        // /b/t/../../lib/config/x.cpp, and the top directory below becomes /b/t/../.. without
        // being normalised.
        here = dir.substr(0, dir.rfind('/')) + "/" + here;
    }
    // Searches from the right, so a parent directory that also contains /lib/config/ does not cut
    // the path too early. If nothing matches, the whole path is kept and the open below fails,
    // showing it.
    std::string top = here.substr(0, here.rfind("/lib/config/"));
    std::ifstream in(top + "/docs/configuration.md");
    ASSERT_TRUE(in) << top;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    const std::string begin = "<!-- keyword table: begin -->\n", end = "<!-- keyword table: end -->";
    // The begin mark includes its newline and the end mark does not, so the text between them
    // keeps the table's own last newline. With the 30-character begin mark at 100 and the end mark
    // at 530, the table is the 400 characters from 130.
    size_t b = doc.find(begin), e = doc.find(end);
    // Both marks must be found before the subtraction below, which would otherwise work on npos.
    // ASSERT leaves the test here, where EXPECT would go on.
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_EQ(doc.substr(b + begin.size(), e - b - begin.size()), tq_config_keywords_markdown())
        << "docs/configuration.md must show this table:\n"
        << tq_config_keywords_markdown();
    // The stanza table has marks of its own, worded so that neither search can hit the other
    // table's marks.
    const std::string sbegin = "<!-- stanza key table: begin -->\n", send = "<!-- stanza key table: end -->";
    b = doc.find(sbegin);
    e = doc.find(send);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_EQ(doc.substr(b + sbegin.size(), e - b - sbegin.size()), tq_stanza_keywords_markdown())
        << "docs/configuration.md must show this table:\n"
        << tq_stanza_keywords_markdown();
}

} // namespace

// The debug keywords of every daemon and command: names in any case,
// numbers in C's three forms, and what is neither adds nothing.
TEST(ConfigDebugFlags, NamesAndNumbers) {
    // The parser takes its names as an argument, so the test brings its own. D_FULLDEBUG includes
    // the bit of D_LOCKING, so a name can stand for several bits.
    static constexpr TqDebugName kNames[] = {{"D_ALWAYS", 0x1}, {"D_LOCKING", 0x20}, {"D_FULLDEBUG", 0x30}};
    // Entries are combined with OR, not added: 8 and octal 010 are the same bit, giving
    // 0x800000008. That bit 35 also needs a 64-bit result. A bad entry is dropped whole: 99x does
    // not count as 99, -1 does not set all bits, and a number too large for 64 bits gives 0
    // instead of the largest value.
    const struct {
        const char* text;
        uint64_t flags;
    } cases[] = {
        {"", 0},
        {"D_ALWAYS", 0x1},
        {"d_locking, D_Always", 0x21},
        {"D_FULLDEBUG D_ALWAYS", 0x31},
        {"0x800000000 8 010", 0x800000000ULL | 8 | 8},
        {"junk 99x D_NONE", 0},
        {"-1", 0},
        {"99999999999999999999999", 0},
        {"D_LOCKING,,  ,0x2", 0x22},
    };
    for (const auto& c : cases) EXPECT_EQ(tq_parse_debug_flags(c.text, kNames), c.flags) << c.text;
}
