#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/TqClock.h"
#include "tqrapi/netproc/nettest_support.h"

using namespace nettest;

namespace {

class NetTest : public testing::Test {
protected:
    void SetUp() override {
        seen().reset();
        Machine::clearIndex();
        daemon_ = std::make_unique<TestDaemon>();
        port_ = daemon_->startStreamConnectionThread(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        daemon_.reset();
        MachineQueue::setDelayHook(nullptr);
        MachineQueue::setInlineMode(false);
    }
    Machine* local() { return daemon_->localMachine(); }
    std::unique_ptr<TestDaemon> daemon_;
    int port_ = 0;
};

TEST_F(NetTest, QueueSendsABatchOnOneConnectionAndTheListenerAnswersEach) {
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    int answers[3] = {0, 0, 0};
    std::atomic<int> deleted{0};
    q->drain(); // let all three wait, so they go as one batch
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(q->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, 10 * i, &answers[i], &deleted)), 1);
    q->unBlockQueue();
    ASSERT_TRUE(waitFor([&] { return deleted == 3; }));
    EXPECT_EQ(answers[0], 1);
    EXPECT_EQ(answers[1], 11);
    EXPECT_EQ(answers[2], 21);
    EXPECT_EQ(q->connections(), 1);
    EXPECT_EQ(local()->transactionCounter().getData(TransActionCounter::TRANS_RECEIVED), 3);
    EXPECT_EQ(local()->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), 0);
    // The end of the batch closes the connection on both sides.
    EXPECT_TRUE(waitFor([&] { return daemon_->activeConnections() == 0; }));
    q->rel_ref("test");
}

// A queue with a linger keeps its connection after its last request: the
// next request, however much later, goes on it (no new connection, no new
// challenge).  One the peer closed meanwhile (a daemon that ended and came
// back on its port) is not written to: the request goes on a new
// connection and is answered, no exchange failed.  The queue's end does not
// wait out the linger.
TEST_F(NetTest, ALingeringQueueSendsTheNextRequestOnItsConnectionUnlessThePeerClosedIt) {
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    q->setLinger(600000);
    int answers[4] = {0, 0, 0, 0};
    std::atomic<int> deleted{0};
    struct Step {
        const char* what;
        bool restartPeer; // the daemon ends and a new one listens on the port first
        int connections;
    };
    const Step steps[] = {
        {"the first request opens the connection", false, 1},
        {"the next one goes on it", false, 1},
        {"after the peer's restart: a new connection", true, 2},
        {"which is kept in turn", false, 2},
    };
    for (int i = 0; i < 4; ++i) {
        const Step& st = steps[i];
        if (st.restartPeer) {
            daemon_.reset();
            daemon_ = std::make_unique<TestDaemon>();
            ASSERT_EQ(daemon_->startStreamConnectionThread(port_), port_) << st.what;
        }
        ASSERT_EQ(q->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, 10 * i, &answers[i], &deleted)), 1);
        ASSERT_TRUE(waitFor([&] { return deleted == i + 1; })) << st.what;
        EXPECT_EQ(answers[i], 10 * i + 1) << st.what;
        EXPECT_EQ(q->connections(), st.connections) << st.what;
        EXPECT_EQ(q->exchangeFailures(), 0) << st.what;
        EXPECT_TRUE(q->waitIdle(10000)) << st.what; // a lingering queue is idle
    }
    q->shutdown(); // at once, though the linger has long to run
    q->rel_ref("test");
}

// A request's enqueued() (a step's record of its requests) is over before the
// queue's thread runs it, finishes it and lets it go, even when that thread
// is free at once (a request that needs no control hold): it was run, ended
// and deleted while its caller was still in enqueued().
TEST_F(NetTest, ARequestRunsOnlyOnceItsEnqueuedIsOver) {
    struct Recorded : SendInt {
        using SendInt::SendInt;
        std::mutex* m = nullptr;
        std::vector<std::string>* log = nullptr;
        int slowMs = 0;
        void note(const char* what) {
            std::lock_guard<std::mutex> g(*m);
            log->push_back(std::string(what) + " " + std::to_string(value));
        }
        void enqueued(MachineQueue* q) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            note("enqueued");
            SendInt::enqueued(q);
        }
        void do_command() override {
            note("ran");
            // The first keeps the queue's thread in its batch while the
            // second is handed over.
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            SendInt::do_command();
        }
        void dequeued() override {
            note("dequeued");
            SendInt::dequeued();
        }
    };
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    std::mutex m;
    std::vector<std::string> log;
    std::atomic<int> deleted{0};
    int answers[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        auto* tx = new Recorded(ECHO, TQ_SOCK_STREAM, i, &answers[i], &deleted);
        tx->m = &m;
        tx->log = &log;
        tx->slowMs = i == 0 ? 20 : 0;
        ASSERT_EQ(q->enQueue(tx), 1);
    }
    ASSERT_TRUE(waitFor([&] { return deleted == 2; }));
    auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
    for (const char* i : {"0", "1"}) {
        EXPECT_LT(at(std::string("enqueued ") + i), at(std::string("ran ") + i)) << i;
        EXPECT_LT(at(std::string("ran ") + i), at(std::string("dequeued ") + i)) << i;
    }
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(answers[1], 2);
    q->rel_ref("test");
}

} // namespace

namespace {

// ---- the inbound frame, seen from a raw client ------------------------------------

TEST_F(NetTest, FilterRefusalSkipsTheRecordAndKeepsTheConnection) {
    RawClient c(port_);
    c.sendRecord(tqRouteWord(2, 4, REFUSED), 204, {7, 8, 9}); // refused: nothing of it is read
    c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {41});
    int v = 0;
    ASSERT_TRUE(c.readInt(&v));
    EXPECT_EQ(v, 42); // the first answer is the second request's
    EXPECT_EQ(seen().values, std::vector<int>{41});
    Machine* m = local();
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::TRANS_RECEIVED), 2);
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), 0);
}

TEST_F(NetTest, ConnectionEndsAsTheDriverAndTheTableSay) {
    struct Case {
        const char* what;
        int code;
        int failures; // kind-3 counts expected
    } cases[] = {
        {"handler marks the exchange failed", FAILING, 1},
        {"code without a table entry", 77, 0},
        {"code beyond the table", 5000, 0},
        {"end of the peer's batch", 0, 0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        Machine::clearIndex();
        RawClient c(port_);
        c.sendRecord(tqRouteWord(2, 4, cs.code), 204, {1});
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_EQ(local()->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), cs.failures);
    }
    // The listener still serves new connections.
    RawClient c(port_);
    c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {1});
    int v = 0;
    EXPECT_TRUE(c.readInt(&v));
    EXPECT_EQ(v, 2);
}

// The first request of a connection has a short deadline of its own; later
// requests wait the idle time-out.  A connection that opens and says
// nothing is closed at the first deadline, one that speaks in time keeps
// being served.
TEST_F(NetTest, AFirstRequestHasItsOwnShortDeadline) {
    daemon_->settings().firstRequestMs = 300; // the idle time-out stays 2 s
    struct Case {
        const char* what;
        int firstAfterMs; // -1: never
        bool closed;
    } cases[] = {
        {"nothing is ever sent", -1, true},
        {"the first request comes too late", 900, true},
        {"the first request comes in time", 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient cl(port_);
        if (c.firstAfterMs < 0) {
            EXPECT_TRUE(cl.closedByPeer(1500));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.firstAfterMs));
        cl.sendRecord(tqRouteWord(2, 4, ECHO), 204, {1});
        int v = 0;
        if (c.closed) {
            EXPECT_FALSE(cl.readInt(&v, 500));
            continue;
        }
        ASSERT_TRUE(cl.readInt(&v));
        EXPECT_EQ(v, 2);
        // A second request after longer than the first deadline, within the
        // idle time-out, is still served.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        cl.sendRecord(tqRouteWord(2, 4, ECHO), 204, {5});
        ASSERT_TRUE(cl.readInt(&v));
        EXPECT_EQ(v, 6);
    }
}

TEST_F(NetTest, BadPeersEndOnlyTheirOwnConnection) {
    {
        SCOPED_TRACE("garbage");
        RawClient c(port_);
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        c.sendBytes(junk, sizeof junk - 1);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("version that is not one");
        RawClient c(port_);
        c.sendRecord(tqRouteWord(2, 4, ECHO), -5, {1});
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("peer closes in the middle of a request");
        RawClient c(port_);
        unsigned char partial[] = {0x80, 0, 0, 12, 0x24, 0, 0, ECHO, 0, 0, 0, 204}; // body missing
        c.sendBytes(partial, sizeof partial);
        ::shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("peer stalls in the middle of a request");
        RawClient c(port_);
        unsigned char partial[] = {0x80, 0, 0, 12, 0x24, 0, 0, ECHO};
        c.sendBytes(partial, sizeof partial);
        EXPECT_TRUE(c.closedByPeer(6000)); // after the 2 s read time-out
    }
    EXPECT_TRUE(waitFor([&] { return daemon_->activeConnections() == 0; }));
    EXPECT_TRUE(seen().values.empty());
}

TEST_F(NetTest, HeaderVersionReachesTheMachineAndTheHandler) {
    RawClient c(port_);
    c.sendRecord(tqRouteWord(2, 4, ECHO), 180, {3});
    int v = 0;
    ASSERT_TRUE(c.readInt(&v));
    EXPECT_EQ(seen().versions, std::vector<int>{180});
    EXPECT_EQ(local()->getLastKnownVersion(), 180);
}

// ---- the queue ------------------------------------------------------------------

// A port on which nothing listens.
int deadPort() {
    int bound = 0;
    int fd = tqsock::listenInet(0, TQ_SOCK_STREAM, &bound, nullptr);
    ::close(fd);
    return bound;
}

TEST_F(NetTest, ReInitDecidesRetryLetGoAndGiveUpAfterAFailedConnect) {
    std::vector<int> delays;
    MachineQueue::setDelayHook([&](int ms) { delays.push_back(ms); });
    auto* q = new MachineQueue("127.0.0.1", deadPort(), TQ_SOCK_STREAM);
    q->setQueueParameters(1000, 1000, 30000);
    std::atomic<int> deleted{0};
    std::vector<int> calls;
    auto* giveUp = new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted, &calls);
    giveUp->reInitAnswers = {OutboundTransAction::RETRY, OutboundTransAction::RETRY, OutboundTransAction::GIVE_UP};
    ASSERT_EQ(q->enQueue(giveUp), 1);
    ASSERT_TRUE(waitFor([&] { return deleted == 1; }));
    EXPECT_EQ(calls, (std::vector<int>{OutboundTransAction::FAIL_CONNECT, OutboundTransAction::FAIL_CONNECT,
                                       OutboundTransAction::FAIL_CONNECT}));
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000}));
    EXPECT_EQ(q->connectFailures(), 3);

    // Let go: the queue drops its reference, another holder keeps the request.
    auto* letGo = new SendInt(ECHO, TQ_SOCK_STREAM, 2, nullptr, &deleted);
    letGo->reInitAnswers = {OutboundTransAction::LET_GO};
    letGo->get_ref("elsewhere");
    ASSERT_EQ(q->enQueue(letGo), 1);
    ASSERT_TRUE(q->waitIdle(5000));
    EXPECT_EQ(letGo->display_ref(), 1);
    EXPECT_EQ(deleted, 1);
    letGo->rel_ref("elsewhere");
    EXPECT_EQ(deleted, 2);
    q->rel_ref("test");
}

TEST_F(NetTest, RetryDelayDoublesUpToThirtySecondsAndResetsAfterSuccess) {
    std::vector<int> delays;
    MachineQueue::setDelayHook([&](int ms) { delays.push_back(ms); });
    auto* q = new MachineQueue("127.0.0.1", deadPort(), TQ_SOCK_STREAM);
    std::atomic<int> deleted{0};
    auto* tx = new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted);
    tx->reInitAnswers = std::vector<int>(8, OutboundTransAction::RETRY);
    tx->reInitAnswers.push_back(OutboundTransAction::GIVE_UP);
    q->enQueue(tx);
    ASSERT_TRUE(waitFor([&] { return deleted == 1; }));
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    q->rel_ref("test");
}

TEST_F(NetTest, RetryWaitsOnTheLibraryClock) {
    TestClock clock(0.0); // stands still until advanced
    ScopedClock use(clock);
    auto* q = new MachineQueue("127.0.0.1", deadPort(), TQ_SOCK_STREAM);
    std::atomic<int> deleted{0};
    auto* tx = new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted);
    tx->reInitAnswers = {OutboundTransAction::RETRY, OutboundTransAction::GIVE_UP};
    q->enQueue(tx);
    ASSERT_TRUE(waitFor([&] { return q->connectFailures() == 1; }));
    clock.advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(q->connectFailures(), 1); // the 1 s delay has not passed on the clock
    clock.advance(1);
    EXPECT_TRUE(waitFor([&] { return deleted == 1; }));
    EXPECT_EQ(q->connectFailures(), 2);
    q->rel_ref("test");
}

TEST_F(NetTest, FailedExchangeIsToldFromAFailedConnectAndRunOnceIsNotRepeated) {
    MachineQueue::setDelayHook([](int) {});
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    std::atomic<int> deleted{0};
    std::vector<int> calls;
    // FAILING closes the connection without an answer: the exchange fails.
    auto* tx = new SendInt(FAILING, TQ_SOCK_STREAM, 1, nullptr, &deleted, &calls);
    tx->reInitAnswers = {OutboundTransAction::RETRY, OutboundTransAction::GIVE_UP};
    q->enQueue(tx);
    ASSERT_TRUE(waitFor([&] { return deleted == 1; }));
    EXPECT_EQ(calls, (std::vector<int>{OutboundTransAction::FAIL_EXCHANGE, OutboundTransAction::FAIL_EXCHANGE}));
    EXPECT_EQ(q->exchangeFailures(), 2);
    EXPECT_EQ(q->connectFailures(), 0);

    calls.clear();
    auto* once = new SendInt(FAILING, TQ_SOCK_STREAM, 2, nullptr, &deleted, &calls);
    once->setRunOnce(true);
    q->enQueue(once);
    ASSERT_TRUE(waitFor([&] { return deleted == 2; }));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(local()->transactionCounter().getData(TransActionCounter::TRANS_RECEIVED), 3);
    q->rel_ref("test");
}

TEST_F(NetTest, PeerThatNeverAnswersIsBoundedByTheReadTimeOut) {
    MachineQueue::setDelayHook([](int) {});
    // Accepts connections (the backlog does) but never reads or answers.
    int bound = 0;
    int silent = tqsock::listenInet(0, TQ_SOCK_STREAM, &bound, nullptr);
    auto* q = new MachineQueue("127.0.0.1", bound, TQ_SOCK_STREAM);
    q->setQueueParameters(1000, 10, 10, 1000);
    std::atomic<int> deleted{0};
    auto* tx = new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted);
    tx->reInitAnswers = {OutboundTransAction::GIVE_UP};
    auto start = std::chrono::steady_clock::now();
    q->enQueue(tx);
    ASSERT_TRUE(waitFor([&] { return deleted == 1; }, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(q->exchangeFailures(), 1);
    q->rel_ref("test");
    ::close(silent);
}

TEST_F(NetTest, DrainHoldsRequestsAndTheDestructorHandsBackEveryOne) {
    struct Counted : SendInt {
        std::atomic<int>* cancels;
        Counted(int v, std::atomic<int>* del, std::atomic<int>* c)
            : SendInt(ECHO, TQ_SOCK_STREAM, v, nullptr, del), cancels(c) {}
        void cancel() override { ++*cancels; }
    };
    std::atomic<int> deleted{0}, cancels{0};
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    q->drain();
    for (int i = 0; i < 3; ++i) q->enQueue(new Counted(i, &deleted, &cancels));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(q->pending(), 3);
    EXPECT_TRUE(seen().values.empty());
    q->rel_ref("test"); // the last reference: the queue goes
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(cancels, 3);
    EXPECT_TRUE(seen().values.empty());
}

TEST_F(NetTest, InlineModeCompletesTheRequestBeforeEnqueueReturns) {
    MachineQueue::setInlineMode(true);
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    int answer = 0;
    std::atomic<int> deleted{0};
    ASSERT_EQ(q->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, 9, &answer, &deleted)), 1);
    EXPECT_EQ(answer, 10);
    EXPECT_EQ(deleted, 1);
    q->rel_ref("test");
}

TEST_F(NetTest, OutboundRequestsSeeTheTargetsLastKnownVersion) {
    struct Probe : SendInt {
        int* version;
        Probe(int* v) : SendInt(ECHO, TQ_SOCK_STREAM, 1), version(v) {}
        void do_command() override {
            *version = remoteVersion();
            EXPECT_EQ(stream()->remoteVersion(), *version);
            SendInt::do_command();
        }
    };
    Machine* target = Machine::get_machine("127.0.0.1");
    target->setLastKnownVersion(199);
    MachineQueue* q = target->getQueue(port_, TQ_SOCK_STREAM);
    int version = 0;
    auto* tx = new Probe(&version);
    tx->get_ref("test");
    ASSERT_EQ(target->queueTransaction(nullptr, port_, tx, TQ_SOCK_STREAM, 0), 1);
    ASSERT_TRUE(q->waitIdle(5000));
    EXPECT_EQ(version, 199);
    tx->rel_ref("test");
}

TEST_F(NetTest, EnqueueAfterShutdownIsRefusedAndTheRequestStaysTheCallers) {
    auto* q = new MachineQueue("127.0.0.1", port_, TQ_SOCK_STREAM);
    q->shutdown();
    std::atomic<int> deleted{0};
    auto* tx = new SendInt(ECHO, TQ_SOCK_STREAM, 1, nullptr, &deleted);
    tx->get_ref("test");
    EXPECT_EQ(q->enQueue(tx), 0);
    EXPECT_EQ(tx->display_ref(), 1);
    tx->rel_ref("test");
    EXPECT_EQ(deleted, 1);
    q->rel_ref("test");
}

// ---- other socket kinds -----------------------------------------------------------

TEST_F(NetTest, EachSocketKindCarriesRequests) {
    char dir[] = "/tmp/tqnetXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string ustream = std::string(dir) + "/stream", udgram = std::string(dir) + "/dgram";
    int udp = daemon_->startDgramConnectionThread(0);
    ASSERT_GT(udp, 0);
    ASSERT_EQ(daemon_->startUnixConnectionThread(ustream.c_str(), TQ_SOCK_STREAM), 0);
    ASSERT_EQ(daemon_->startUnixConnectionThread(udgram.c_str(), TQ_SOCK_DGRAM), 0);

    int answer = 0;
    std::atomic<int> deleted{0};
    auto* us = new MachineQueue(ustream.c_str(), TQ_SOCK_STREAM);
    us->enQueue(new SendInt(ECHO, TQ_SOCK_STREAM, 100, &answer, &deleted));
    ASSERT_TRUE(waitFor([&] { return deleted == 1; }));
    EXPECT_EQ(answer, 101);

    auto* ud = new MachineQueue("127.0.0.1", udp, TQ_SOCK_DGRAM);
    ud->enQueue(new SendInt(RECORD, TQ_SOCK_DGRAM, 200, nullptr, &deleted));
    auto* xd = new MachineQueue(udgram.c_str(), TQ_SOCK_DGRAM);
    xd->enQueue(new SendInt(RECORD, TQ_SOCK_DGRAM, 300, nullptr, &deleted));
    ASSERT_TRUE(waitFor([&] { return seen().count() == 3; }));
    std::vector<int> got = seen().values; // two listeners: any order
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{100, 200, 300}));
    // Every peer here is this machine.
    EXPECT_EQ(local()->transactionCounter().getData(TransActionCounter::TRANS_RECEIVED), 3);

    // A datagram that is not one whole record is dropped; the next one works.
    int fd = tqsock::connectInet("127.0.0.1", udp, TQ_SOCK_DGRAM, 1000, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "garbage!", 8, 0), 8);
    ::close(fd);
    ud->enQueue(new SendInt(RECORD, TQ_SOCK_DGRAM, 201, nullptr, &deleted));
    ASSERT_TRUE(waitFor([&] { return seen().count() == 4; }));
    EXPECT_EQ(seen().values.back(), 201);

    us->rel_ref("test");
    ud->rel_ref("test");
    xd->rel_ref("test");
    daemon_.reset();
    EXPECT_NE(access(ustream.c_str(), F_OK), 0); // the socket files go with the listeners
    rmdir(dir);
}

// ---- peers ----------------------------------------------------------------------

TEST_F(NetTest, PeersOutsideTheClusterAreFlaggedForTheFilters) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &a.sin_addr); // a documentation address
    auto* sa = reinterpret_cast<struct sockaddr*>(&a);

    Machine* open = daemon_->peerMachine(sa, sizeof a); // no cluster list: every peer counts
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->isClusterMember());

    Machine::clearIndex();
    daemon_->settings().clusterMachines = {"node1.cluster.example"};
    Machine* stranger = daemon_->peerMachine(sa, sizeof a);
    ASSERT_NE(stranger, nullptr);
    EXPECT_FALSE(stranger->isClusterMember());
    EXPECT_TRUE(daemon_->peerMachine(nullptr, 0)->isClusterMember()); // Unix peers are this machine
}

TEST(NetProcessPorts, ConfiguredThenServiceThenDefault) {
    EXPECT_EQ(TqNetProcess::resolvePort(9999, "ssh", 1, TQ_SOCK_STREAM), 9999);
    if (TqNetProcess::getServicePort("ssh", TQ_SOCK_STREAM) > 0) {
        EXPECT_EQ(TqNetProcess::resolvePort(0, "ssh", 1, TQ_SOCK_STREAM), 22);
    }
    EXPECT_EQ(TqNetProcess::resolvePort(0, "NoSuchTalvorenService", 9605, TQ_SOCK_STREAM), 9605);
    EXPECT_LT(TqNetProcess::getServicePort("NoSuchTalvorenService", TQ_SOCK_STREAM), 0);
}

TEST(CommandTableSlots, CodesOutsideTheTableHaveNoEntry) {
    CommandTable t;
    EXPECT_EQ(t.set(226, "Last", &CommandDriver<EchoIn>::run), 1);
    EXPECT_EQ(t.set(227, "Beyond", &CommandDriver<EchoIn>::run), 0);
    EXPECT_EQ(t.set(-1, "Negative", &CommandDriver<EchoIn>::run), 0);
    EXPECT_NE(t.get(226), nullptr);
    EXPECT_STREQ(t.get(226)->name, "Last");
    EXPECT_EQ(t.get(5), nullptr);
    EXPECT_EQ(t.get(227), nullptr);
    EXPECT_EQ(t.count(), 1);
}

TEST_F(NetTest, ShutdownStopsEveryListener) {
    ASSERT_EQ(daemon_->listeners().size(), 1u);
    EXPECT_EQ(daemon_->listeners()[0]->state(), ListenInfo::LISTENING);
    EXPECT_EQ(TqNetProcess::theTqNetProcess, daemon_.get());
    // Four listeners of every kind: the stop wakes each at once instead of
    // waiting out its poll period one after the other.
    ASSERT_GT(daemon_->startDgramConnectionThread(0), 0);
    ASSERT_GT(daemon_->startStreamConnectionThread(0), 0);
    ASSERT_GT(daemon_->startDgramConnectionThread(0), 0);
    const auto t0 = std::chrono::steady_clock::now();
    daemon_->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    for (auto& l : daemon_->listeners()) EXPECT_EQ(l->state(), ListenInfo::STOPPED);
    std::string why;
    int fd = tqsock::connectInet("127.0.0.1", port_, TQ_SOCK_STREAM, 1000, &why);
    EXPECT_LT(fd, 0); // nobody listens any more
    if (fd >= 0) ::close(fd);
}

TEST(ListenIdentity, InetIdentityIsBuiltOnce) {
    InetListenInfo li(9605, TQ_SOCK_STREAM);
    EXPECT_EQ(li.identity(), "port 9605");
    li.setPort(1);
    EXPECT_EQ(li.identity(), "port 9605");
    EXPECT_EQ(li.state(), ListenInfo::MADE);
}

} // namespace

namespace {

// An endpoint with its own stream maker (how an SSL endpoint wraps its
// connections): the maker runs once per connection, and a connection it
// refuses is closed without a request being read.
TEST_F(NetTest, EndpointStreamMakerMakesOrRefusesEachConnection) {
    std::atomic<int> made{0};
    std::atomic<bool> refuse{false};
    int port = daemon_->startStreamConnectionThread(0, [&](int fd) -> TqStream* {
        ++made;
        if (refuse) {
            ::close(fd);
            return nullptr;
        }
        return tqwire::openStream(fd);
    });
    ASSERT_GT(port, 0);
    {
        RawClient c(port);
        c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {5});
        int v = 0;
        ASSERT_TRUE(c.readInt(&v));
        EXPECT_EQ(v, 6);
    }
    refuse = true;
    {
        RawClient c(port);
        c.sendRecord(tqRouteWord(2, 4, ECHO), 204, {9});
        int v = 0;
        EXPECT_FALSE(c.readInt(&v));
    }
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(seen().values, std::vector<int>{5});
    // The plain endpoint of the fixture keeps making its own streams.
    RawClient plain(port_);
    plain.sendRecord(tqRouteWord(2, 4, ECHO), 204, {1});
    int v = 0;
    ASSERT_TRUE(plain.readInt(&v));
    EXPECT_EQ(v, 2);
}

// A maker that refuses its connection closes the descriptor it was given
// while the pool still holds the connection.  The next connection accepted
// gets the lowest free number: it must still be served, never dropped from
// the pool's poller when the refused one is forgotten.
TEST_F(NetTest, AConnectionAcceptedRightAfterARefusedOneIsServed) {
    std::atomic<int> next{-1};
    const int plainPort = port_;
    int port = daemon_->startStreamConnectionThread(0, [&](int fd) -> TqStream* {
        // The client is made first, so that the connection it opens is
        // accepted into the number closed here.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::close(fd);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(plainPort));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (c < 0 || ::connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            if (c >= 0) ::close(c);
            return nullptr;
        }
        // Accepted, and past the moment a fresh connection's worker waits
        // for its first request: in the poller.
        waitFor([&] { return daemon_->activeConnections() >= 2; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        next = c;
        return nullptr;
    });
    ASSERT_GT(port, 0);
    RawClient refused(port);
    refused.sendRecord(tqRouteWord(2, 4, ECHO), 204, {9});
    int v = 0;
    EXPECT_FALSE(refused.readInt(&v));
    ASSERT_TRUE(waitFor([&] { return next.load() >= 0; }));
    RawClient later(RawClient::Adopt{}, next.load());
    later.sendRecord(tqRouteWord(2, 4, ECHO), 204, {1});
    ASSERT_TRUE(later.readInt(&v)) << "the connection after the refused one was not served";
    EXPECT_EQ(v, 2);
    EXPECT_EQ(seen().values, std::vector<int>{1});
}

} // namespace
