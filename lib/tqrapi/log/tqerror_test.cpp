/*
 * Covers the error objects and the two ways of reporting beside dprintfx. A TqError holds a code,
 * a severity, a text and an optional cause; explain() joins the texts from the outside in, either
 * as a string or as a log message under a given mask. tqexcept logs and ends the process, and
 * ZentixErrorLog builds an entry that the tests catch through a sink instead of the system log.
 */
#include "tqrapi/log/TqError.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/log/logtest_util.h"

namespace {

TEST(TqError, NestedCausesExplainOutermostFirst) {
    // This constructor takes a finished text, while the one below formats its arguments. The test
    // does not delete `inner` after giving it to `outer`.
    TqError* inner = new TqError(5, 2, ::string("gdbm: cannot open job_queue"));
    inner->kind(0x40);
    TqError outer(1, 1, inner, "%s: Cannot create job queue.", "TqError* ZmDaemon::createJobQueue()");
    EXPECT_EQ(outer.code(), 1);
    EXPECT_EQ(outer.severity(), 1);
    EXPECT_EQ(outer.cause(), inner);
    EXPECT_EQ(outer.cause()->kind(), 0x40);
    EXPECT_EQ(std::string(outer.explain().c_str()),
              "TqError* ZmDaemon::createJobQueue(): Cannot create job queue.\n"
              "gdbm: cannot open job_queue");

    // With no flags on the printer only the always category passes, so the D_LOCK call adds
    // nothing.
    DefaultPrinterScope scope(0);
    outer.explain(D_ALWAYS);
    outer.explain(D_LOCK); // not selected
    EXPECT_EQ(scope.all(),
              "TqError* ZmDaemon::createJobQueue(): Cannot create job queue.\n"
              "gdbm: cannot open job_queue\n");
}

TEST(TqError, TextWithLineEndIsNotDoubledAndSetCauseReplaces) {
    // The text brings its own line end. explain() adds one between two texts only where it is
    // missing, and the logged form adds a final one on the same condition.
    TqError e(8, 1, nullptr, "%s: Wrong source type.\n", "prog");
    EXPECT_EQ(std::string(e.explain().c_str()), "prog: Wrong source type.\n");
    e.setCause(new TqError(2, 1, ::string("first")));
    // The second cause takes the place of the first instead of being chained behind it.
    e.setCause(new TqError(3, 1, ::string("second\n")));
    EXPECT_EQ(std::string(e.explain().c_str()), "prog: Wrong source type.\nsecond\n");
    DefaultPrinterScope scope(0);
    e.explain(1);
    EXPECT_EQ(scope.all(), "prog: Wrong source type.\nsecond\n");
}

TEST(TqExcept, LogsAndEndsWithTheCode) {
    // Runs in a child process, as the call does not return. The last argument becomes the exit
    // code, and the second one stands before the message on stderr.
    EXPECT_EXIT(tqexcept("InboundColTransAction created with tqmachine NULL.", "resmgr/CollectorCmd", 1),
                testing::ExitedWithCode(1), "resmgr/CollectorCmd: InboundColTransAction created");
}

TEST(ZentixErrorLog, EntryCarriesIdSourceLineAndTextVerbatim) {
    std::vector<std::pair<int, std::string>> got;
    zentix_set_sink([&](int prio, const char* e) { got.emplace_back(prio, e); });
    // The %s must come out as written: the text is data here and not a format.
    ZentixErrorLog(0x7E329831, "configurator/Configurator", 120, "a %s owner must be root");
    ZentixErrorLog(0x1, "master/Master", 7, "1.4", "text");
    // The sink refers to the local `got`, so it is removed before the test returns.
    zentix_set_sink(nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, LOG_ERR | LOG_DAEMON);
    EXPECT_EQ(got[0].second, "7E329831 configurator/Configurator:120 a %s owner must be root");
    // The id is padded to eight upper-case hex digits, and the extra string of this overload goes
    // in parentheses before the text.
    EXPECT_EQ(got[1].second, "00000001 master/Master:7 (1.4) text");
}

} // namespace
