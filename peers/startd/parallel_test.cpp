// --announce-version: the versions it takes, the ones it refuses, and that
// the process announces the one taken.
#include <gtest/gtest.h>

#include "peers/startd/StartdStandIn.h"
#include "tqrapi/trans/ProtocolVersion.h"

namespace {

TEST(StartdVersion, AnnounceVersionTakesAnOlderReleaseAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int version;
    } cases[] = {
        {{"p", "--announce-version", "139"}, true, 139}, {{"p", "--announce-version", "140"}, true, 140},
        {{"p", "--announce-version", "204"}, true, 204}, {{"p", "--announce-version", "0"}, false, 0},
        {{"p", "--announce-version", "205"}, false, 0},  {{"p", "--announce-version", "abc"}, false, 0},
        {{"p", "--announce-version"}, false, 0},
    };
    for (const Case& c : cases) {
        // The last row has only two arguments, so the index is checked before it is used as a
        // label.
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "no value");
        // The announced version outlives a row: without this reset, the 204 taken in one row would
        // still stand in the next, and a refused row could not show that it changed nothing.
        tqAnnounceVersion(TQ_PROTOCOL_CURRENT);
        // The parser takes its own options out of the vector it is given, so it works on a copy.
        auto args = c.args;
        StartdOptions o;
        const std::string why = takeStartdOptions(args, &o);
        EXPECT_EQ(why.empty(), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(o.announceVersion.value_or(0), c.version);
            EXPECT_EQ(tqAnnouncedVersion(), c.version);
        } else {
            EXPECT_EQ(tqAnnouncedVersion(), TQ_PROTOCOL_CURRENT);
        }
    }
    // Puts the default back for tests that run later in the same process.
    tqAnnounceVersion(TQ_PROTOCOL_CURRENT);
}

} // namespace
