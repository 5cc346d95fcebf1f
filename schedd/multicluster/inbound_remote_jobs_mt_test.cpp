// Deliveries of one job id from another cluster, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "schedd/multicluster/InboundRemoteJobs.h"
#include "tqrapi/trans/TransThread.h"

namespace {

bool eventually(const std::function<bool()>& cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Two overlapping deliveries of one id: the second enters only once the
// first handler has returned, and finds what the first left; a delivery of
// another id goes on meanwhile.  The second waits holding the global
// control hold, as handlers run, and gives it up while it waits: the first
// needs it to finish.
TEST(InboundRemoteJobList, OverlappingDeliveriesOfOneJobAreSerialised) {
    const std::string id = "a1.alpha.7";
    std::atomic<int> stage{0};
    std::atomic<bool> secondIn{false};
    std::atomic<int> jobState{0}; // what the deliveries do to "the job"
    int seenBySecond = -1;
    bool secondHeldControl = false;

    std::thread first([&] {
        tqtrans::gainControl();
        InboundRemoteJobList guard(id);
        stage = 1;
        tqtrans::loseControl(); // the handler's own waits run without it
        ASSERT_TRUE(eventually([&] { return stage.load() == 2; }));
        // The second is waiting: it must not get in before we leave.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(secondIn.load());
        tqtrans::gainControl(); // taken again to finish: the waiter let it go
        jobState = 5;
        tqtrans::loseControl();
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    std::thread second([&] {
        tqtrans::gainControl();
        tqtrans::gainControl(); // nested holds are all given up while it waits
        stage = 2;
        InboundRemoteJobList guard(id);
        secondIn = true;
        secondHeldControl = tqtrans::holdsControl();
        seenBySecond = jobState.load();
        tqtrans::loseControl();
        tqtrans::loseControl();
    });
    // Another job's delivery enters while the first one holds its id.
    ASSERT_TRUE(eventually([&] { return stage.load() == 2; }));
    {
        InboundRemoteJobList other("b1.beta.3");
        EXPECT_TRUE(InboundRemoteJobList::holds("b1.beta.3"));
        EXPECT_TRUE(InboundRemoteJobList::holds(id));
    }
    EXPECT_FALSE(InboundRemoteJobList::holds("b1.beta.3"));
    first.join();
    second.join();
    EXPECT_TRUE(secondIn.load());
    EXPECT_TRUE(secondHeldControl);
    EXPECT_EQ(seenBySecond, 5);
    EXPECT_FALSE(InboundRemoteJobList::holds(id));
}

// The list's own operations: entries are whole, case-sensitive ids; a guard
// left by an error path takes its id out; removing an id that is not there
// changes nothing; a second init keeps the list.
TEST(InboundRemoteJobList, EntriesComeAndGoWithTheirGuards) {
    EXPECT_TRUE(InboundRemoteJobList::init());
    EXPECT_TRUE(InboundRemoteJobList::tryAddJob("a1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::init());
    EXPECT_TRUE(InboundRemoteJobList::holds("a1.alpha.1"));
    EXPECT_FALSE(InboundRemoteJobList::tryAddJob("a1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::tryAddJob("A1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::tryAddJob("a1.alpha.10"));
    EXPECT_TRUE(InboundRemoteJobList::removeJob("a1.alpha.1"));
    EXPECT_FALSE(InboundRemoteJobList::holds("a1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::holds("A1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::removeJob("a1.alpha.1"));
    EXPECT_TRUE(InboundRemoteJobList::holds("a1.alpha.10"));
    InboundRemoteJobList::removeJob("A1.alpha.1");
    InboundRemoteJobList::removeJob("a1.alpha.10");

    auto handler = [](bool fail) {
        InboundRemoteJobList guard("b1.beta.9");
        if (fail) return 1;
        return 0;
    };
    EXPECT_EQ(handler(true), 1);
    EXPECT_FALSE(InboundRemoteJobList::holds("b1.beta.9"));
    EXPECT_EQ(handler(false), 0);
    EXPECT_TRUE(InboundRemoteJobList::tryAddJob("b1.beta.9"));
    InboundRemoteJobList::removeJob("b1.beta.9");
}

} // namespace
