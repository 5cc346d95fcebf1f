// The hooks of the schedd's request classes that depart from the frame's
// defaults: who runs without the global control lock, and the answers to a
// request that fails the library's validation check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "schedd/ZmDaemon.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/commands.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/startd.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using RequestFrameTest = ScheddRequestsTest;

// The startds' status and accounting reports and the central manager's
// JobStart run while another transaction holds the global control lock; the
// other requests (JobPrio here) wait for it.
TEST_F(RequestFrameTest, StatusReportsRunWithoutTheGlobalControlLock) {
    struct Case {
        int code;
        CommandDriverFn driver;
        bool waits;
        int result; // the driver's, for a request without its body
    } cases[] = {
        {63, &CommandDriver<StatusUpdateInboundTransaction>::run, false, 0},
        {158, &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run, false, 0},
        {160, &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run, false, 0},
        {3, &CommandDriver<JobStartInboundTransaction>::run, false, 0},
        {5, &CommandDriver<JobPrioInboundTransaction>::run, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::promise<void> held, release;
        std::thread holder([&] {
            tqtrans::gainControl();
            held.set_value();
            release.get_future().wait();
            tqtrans::loseControl();
        });
        held.get_future().wait();
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        const bool fromCm = c.code == 3 || c.code == 5;
        arrive(p, fromCm ? TQ_KIND_CM : TQ_KIND_STARTD, c.code);
        Machine* from = Machine::get_machine(fromCm ? "cmhost" : "node1");
        auto done = std::async(std::launch::async, [&] { return c.driver(*p.ours, from, nullptr); });
        const bool finishedWhileHeld =
            done.wait_for(std::chrono::milliseconds(c.waits ? 300 : 3000)) == std::future_status::ready;
        EXPECT_EQ(finishedWhileHeld, !c.waits);
        release.set_value();
        holder.join();
        // The request has no body: it ends at its first read (JobPrio's
        // unreadable request is logged and its status stays 1).
        EXPECT_EQ(done.get(), c.result);
    }
}

TEST_F(RequestFrameTest, ValidationFailuresAreAnsweredAsTheCommandsExpect) {
    struct Case {
        int code;
        int answer;
    } cases[] = {{31, 1}, {49, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        arrive(p, TQ_KIND_API, c.code);
        int rc;
        if (c.code == 31) {
            // Its query parameters were never made: nothing to free.
            QueryInboundTransaction tx(*p.ours, nullptr);
            rc = tx.validateFailure();
            EXPECT_EQ(tx.parms, nullptr);
        } else {
            GetHistoryInboundTransaction tx(*p.ours, nullptr);
            rc = tx.validateFailure();
        }
        EXPECT_EQ(rc, 1);
        tqwire::decode(*p.peer);
        int v = 0;
        ASSERT_TRUE(tqwire::routeInt(*p.peer, v));
        EXPECT_EQ(v, c.answer);
    }
}

} // namespace
