// The schedd's requests to its managers, exchanged over a socket pair with
// a hand-written peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "schedd/ScheddOutbound.h"
#include "schedd/ZmDaemon.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Runs one attempt of `tx` as its queue would: header, then do_command.
void attempt(OutboundTransAction& tx, TqStream& s) {
    tx.setStream(&s);
    tqwire::encode(s);
    // A failed ASSERT returns from this helper only: do_command is skipped, and the calling test
    // still goes on to join its peer and check the outcome.
    ASSERT_TRUE(tqwire::writeHeader(s, tx.routeFlag(), 204));
    tx.do_command();
}

TEST(ScheddOutbound, ResetOfTheResourceManagerTakesTheKeyBase) {
    JobKeys keys;
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    // Declared outside the thread because the peer fills it in and the test checks it after the
    // join.
    uint32_t route = 0;
    std::thread peer([&] {
        int version = 0;
        if (!tqwire::readHeader(*p.peer, &route, &version)) return;
        // The rest of the request is consumed before the stream is turned round to encode the
        // answer.
        tqwire::skipRecord(*p.peer);
        tqwire::encode(*p.peer);
        int base = 0x10000;
        tqwire::routeInt(*p.peer, base);
        tqwire::endRecord(*p.peer);
    });
    ResetResMgrOutboundTransaction tx(&keys);
    attempt(tx, *p.ours);
    // Joining first makes the peer's write to route visible here and ends its use of the stream
    // pair.
    peer.join();
    EXPECT_EQ(route, 0x2C000016u);
    EXPECT_EQ(tx.getStatus(), 1);
    // The base equals the number the peer sent, so the answer went through the transaction into
    // the JobKeys it was given by pointer.
    EXPECT_EQ(keys.jobKeyBase(), 0x10000);
}

TEST(ScheddOutbound, ResetWithoutAnAnswerKeepsTheKeysAndFails) {
    JobKeys keys;
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    std::thread peer([&] {
        uint32_t route = 0;
        int version = 0;
        tqwire::readHeader(*p.peer, &route, &version);
        tqwire::dropConnection(*p.peer); // closes without answering
    });
    ResetResMgrOutboundTransaction tx(&keys);
    attempt(tx, *p.ours);
    peer.join();
    EXPECT_EQ(tx.getStatus(), 0);
    // Still -1, not 0 or a half-read number: a failed exchange must leave no base that could pass
    // for a granted one.
    EXPECT_EQ(keys.jobKeyBase(), -1);
    // This request asks for another try after a failed exchange, whereas the machine record below
    // gives up in the same case.
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::RETRY);
}

TEST(ScheddOutbound, MachineRecordCarriesNameCountersAndDrainState) {
    ScheddMachineRecord rec;
    rec.name = "node1";
    // Ten different values, 1 to 10, so that a swapped or missing counter shows up in the
    // comparison.
    for (int i = 0; i < 10; ++i) rec.counts[i] = i + 1;
    rec.drainState = 2;
    rec.totalSteps = 7;
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    std::vector<int> got;
    std::string name;
    uint32_t route = 0;
    std::thread peer([&] {
        int version = 0;
        if (!tqwire::readHeader(*p.peer, &route, &version)) return;
        string n;
        p.peer->route(n);
        name = n.c_str();
        // Twelve integers follow the name: the ten counters, then drainState (2) and totalSteps
        // (7).
        for (int i = 0; i < 12; ++i) {
            int v = 0;
            // A short record ends the loop early and leaves got with fewer entries, so the
            // comparison below fails.
            if (!p.peer->route(v)) break;
            got.push_back(v);
        }
        tqwire::skipRecord(*p.peer);
        tqwire::encode(*p.peer);
        int interval = 300;
        tqwire::routeInt(*p.peer, interval);
        tqwire::endRecord(*p.peer);
    });
    SendTqMachineOutboundTransaction tx(rec, false);
    attempt(tx, *p.ours);
    peer.join();
    EXPECT_EQ(route, 0x23000013u);
    EXPECT_EQ(name, "node1");
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 7}));
    // The 300 that the peer sent as its interval is handed back through answer().
    EXPECT_EQ(tx.answer(), 300);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::GIVE_UP);
    // The second constructor argument alone changes the route, from 0x23000013 to 0x2C000013;
    // nothing is sent for this check.
    EXPECT_EQ(SendTqMachineOutboundTransaction(rec, true).routeFlag(), 0x2C000013u);
}

// The shut-down must be released exactly once whatever becomes of the
// notice: sent, given up, or dropped by its queue unsent.
TEST(ScheddOutbound, ShutdownNoticeReleasesItsWaiterOnce) {
    {
        auto w = std::make_shared<ScheddWaiter>();
        auto* tx = new ScheddShutdownOutboundTransaction(w);
        EXPECT_EQ(tx->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
        // A wait of 0 can succeed only because reInit has already posted on giving up.
        EXPECT_TRUE(w->wait(0));
        delete tx;
        // The count is read after the delete, so a second post from the destructor would make it
        // 2. The test's own shared_ptr keeps the waiter alive for this.
        EXPECT_EQ(w->posts(), 1);
    }
    {
        auto w = std::make_shared<ScheddWaiter>();
        delete new ScheddShutdownOutboundTransaction(w); // dropped unsent
        EXPECT_EQ(w->posts(), 1);
    }
    {
        auto w = std::make_shared<ScheddWaiter>();
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        ScheddShutdownOutboundTransaction tx(w);
        tx.setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
        attempt(tx, *p.ours);
        EXPECT_EQ(tx.getStatus(), 1);
        // The transaction still exists here, so this post came from the exchange itself and not
        // from the destructor.
        EXPECT_EQ(w->posts(), 1);
        uint32_t route = 0;
        int version = 0;
        // No peer thread is needed: the notice expects no answer and waits in the socket until it
        // is read here.
        ASSERT_TRUE(tqwire::readHeader(*p.peer, &route, &version));
        EXPECT_EQ(route, 0x23000018u);
    }
    {
        auto w = std::make_shared<ScheddWaiter>();
        EXPECT_FALSE(w->wait(20)); // nobody posts: the wait ends by itself
    }
}

TEST(ScheddOutbound, CMtimeoutCarriesTheManagersName) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    CMtimeoutOutboundTransaction tx("cm1.example");
    attempt(tx, *p.ours);
    EXPECT_EQ(tx.getStatus(), 1);
    uint32_t route = 0;
    int version = 0;
    ASSERT_TRUE(tqwire::readHeader(*p.peer, &route, &version));
    EXPECT_EQ(route, 0x29000042u);
    string cm;
    // The name is the first field after the header, read from the same record.
    ASSERT_TRUE(p.peer->route(cm));
    EXPECT_STREQ(cm.c_str(), "cm1.example");
}

TEST(ScheddOutbound, JobUpdatesWithoutACentralManagerAreDropped) {
    ZmDaemon d(1);
    ScheddParams params; // no central manager configured
    d.setParams(params);
    EXPECT_EQ(d.cmStreamQueue(), nullptr);
    EXPECT_EQ(d.queueJobUpdateToNegotiator(new ResetCMOutboundTransaction()), 0);
    params.centralManagers = {"localhost"};
    d.setParams(params);
    // ASSERT rather than EXPECT, because the lines below dereference the queue.
    ASSERT_NE(d.cmStreamQueue(), nullptr);
    EXPECT_EQ(d.cmStreamQueue()->port(), 9614);
    d.cmStreamQueue()->drain(); // keep the request from going anywhere
    EXPECT_EQ(d.queueJobUpdateToNegotiator(new ResetCMOutboundTransaction()), 1);
    // The drained queue still accepts the request and holds it, so it can be counted.
    EXPECT_EQ(d.cmStreamQueue()->pending(), 1);
    // The index belongs to the Machine class, not to d, so its entries would otherwise outlast
    // this test.
    Machine::clearIndex();
}

} // namespace
