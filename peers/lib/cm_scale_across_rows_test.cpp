// The automatic multi-cluster central manager on port-0 listeners: the
// requests of other clusters (174-180, 183) against careless and hostile
// senders, and the record of distributed jobs (173 once per job while it
// lives, forgotten once it has left).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmScaleAcross.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "peers/lib/peer_test_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

using nettest::waitFor;

namespace {

// A listener on the loopback; `serve` gets each accepted connection on a
// thread of its own (null: it is counted and closed).
class Listener {
public:
    explicit Listener(std::function<void(int)> serve = nullptr) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        for (auto& t : connections_) t.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void loop() {
        while (!stop_) {
            if (tqsock::waitReadable(fd_, 100) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            if (!serve_) {
                ::close(c);
                continue;
            }
            connections_.emplace_back([this, c] { serve_(c); });
        }
    }
    std::function<void(int)> serve_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// This cluster's schedd as the central manager talks to it: SendAllJobs
// (25) gets an empty job list, DistributeJob (173) 0, everything else 1.
// The codes it got are kept in order.
class FakeSchedd {
public:
    FakeSchedd()
        : listener_([this](int c) {
              TqStream* s = tqwire::openStream(c);
              tqwire::setTimeoutMs(*s, 3000);
              while (one(*s)) {}
              tqwire::closeStream(s);
          }) {}
    int port() const { return listener_.port(); }
    size_t count(int code) {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<size_t>(std::count(got_.begin(), got_.end(), code));
    }

private:
    bool one(TqStream& s) {
        s.decode();
        unsigned route = 0;
        int version = 0;
        if (!s.route(route) || !s.route(version)) return false;
        const int code = static_cast<int>(route & 0xFFFFFF);
        if (code == 0) return false;
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(lock_);
            got_.push_back(code);
        }
        s.encode();
        if (code == 25) {
            Element* end = Element::allocate_int(0);
            return tq_route_item(s, end) && s.endofrecord(TRUE);
        }
        int answer = code == 173 ? 0 : 1;
        return s.route(answer) && s.endofrecord(TRUE);
    }
    std::mutex lock_;
    std::vector<int> got_;
    Listener listener_;
};

// One request written by hand on a connection of its own: the header of
// the code, then `fields` (each a string or an integer) as far as they go;
// the integer answer, or none when the connection closed first.
struct Field {
    bool isInt;
    std::string text;
    int value;
};
Field str(const std::string& t) { return {false, t, 0}; }
Field num(int v) { return {true, "", v}; }

std::optional<int> rawRequest(int port, int code, const std::vector<Field>& fields) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    TqStream* s = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s, 5000);
    s->encode();
    unsigned route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_CM, code);
    int version = tqAnnouncedVersion();
    bool ok = s->route(route) && s->route(version);
    for (const Field& f : fields) {
        if (f.isInt) {
            int v = f.value;
            ok = ok && s->route(v);
        } else {
            string t(f.text.c_str());
            ok = ok && s->route(t);
        }
    }
    std::optional<int> answer;
    if (ok && s->endofrecord(TRUE)) {
        s->decode();
        int v = 0;
        if (s->route(v)) answer = v;
    }
    tqwire::closeStream(s);
    return answer;
}

// A connection to the port that sends `bytes` and then nothing.
int silentConnection(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closed the connection within `ms`.
bool closedByPeer(int fd, int ms) {
    char b[256];
    for (int waited = 0; waited < ms; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) return true;
        }
    }
    return false;
}

class CmScaleAcrossRowsTest : public testing::Test {
protected:
    void SetUp() override {
        Machine::clearIndex();
        me_ = tqsock::localHostName();
        Machine::setTestResolver({{me_, me_}, {"localhost", me_}, {"other.example", "other.example"}});
    }
    void TearDown() override {
        cm_.reset();
        tqwire::removeClusterKey();
        tqwire::setSealing(true);
        Machine::clearTestResolver();
    }

    // This cluster (alpha) with one machine and the schedds `ownSchedds`;
    // the remote cluster beta whose schedds are `betaSchedds`.
    void start(std::vector<std::string> ownSchedds, std::vector<std::string> betaSchedds) {
        cm_ = std::make_unique<NegotiatorStandIn>();
        PeerOptions o;
        o.autonomous = true;
        o.recordFile = scratch_.path("record");
        o.ports = {{"negotiator", 0}, {"collector", 0}};
        // An idle or half-sent connection is given up after 5 s.
        cm_->settings().readTimeoutMs = 5000;
        cm_->settings().requestReadMs = 5000;
        cm_->settings().firstRequestMs = 5000;
        cm_->setOptions(o);
        AutonomousCm::Settings s;
        s.schedds = std::move(ownSchedds);
        s.scheddPort = schedd_.port();
        s.masterPort = 1;
        s.startds = {{"m1", 1}};
        s.negotiationInterval = 1;
        s.requestTimeoutMs = 2000;
        CmScaleAcrossSettings& sa = s.scaleAcross;
        sa.on = true;
        sa.local = "alpha";
        sa.remotes = {{"beta", {"bcm"}, betaSchedds, betaSchedds}};
        // Beta's schedds' SSL port (there is no security material: a
        // reset's fetch is recorded as closed).
        sa.sslPort = ssl_.port();
        sa.sslDirectory = scratch_.path("sec");
        sa.probeSeconds = 3600; // the probe round only when a test asks
        sa.timeoutMs = 2000;
        cm_->setAutonomousSettings(s);
        cm_->initCommandTable();
        ASSERT_EQ(cm_->config(), 0);
        cm_->startThreads();
        ASSERT_NE(cm_->autonomous(), nullptr);
        ASSERT_NE(cm_->autonomous()->scaleAcross(), nullptr);
    }
    int port() { return cm_->boundPort("negotiator"); }
    AutonomousCm& cm() { return *cm_->autonomous(); }

    // A distributed copy of beta's job b1.4, kept for the job's schedd
    // (this host).
    void holdCopy() {
        CmStep s;
        s.id = "b1.4.0";
        s.scaleAcross = true;
        s.clusters = {"beta", "alpha"};
        s.sendingCluster = "beta";
        s.jobSchedd = me_;
        s.queueDate = 1700000000;
        s.state = CmStep::PENDING;
        s.machines = {"m1"};
        cm().withCore([&](CmScheduler& c) { c.jobArrived(me_, "b1.4", {s}); });
    }
    std::string copyState() {
        return cm().withCore([](CmScheduler& c) {
            const CmStep* s = c.step("b1.4.0");
            static const char* names[] = {"Idle", "Starting", "Pending", "Running"};
            return std::string(s ? names[s->state] : "gone");
        });
    }
    // The record lines of `dir` for `code`, with their answers.
    std::vector<std::string> recorded(const std::string& dir, int code) {
        std::vector<std::string> out;
        for (const std::string& l : cm_->recorder().lines()) {
            const std::vector<std::string> f = peertest::fields(l);
            if (f.size() >= 7 && f[1] == dir && f[2] == std::to_string(code)) out.push_back(f[6]);
        }
        return out;
    }

    std::string me_;
    peertest::Scratch scratch_;
    FakeSchedd schedd_;
    Listener ssl_;
    std::unique_ptr<NegotiatorStandIn> cm_;
};

} // namespace

// A record cut at each of its fields is bad: the connection is closed and
// nothing changes; the whole record of the same sender is taken.
TEST_F(CmScaleAcrossRowsTest, ARecordCutAtAnyFieldChangesNothing) {
    start({}, {me_});
    holdCopy();
    struct Case {
        int code;
        std::vector<Field> fields;
    } cases[] = {
        {175, {}},
        {175, {str("b1.4.0")}},
        {178, {}},
        {178, {str("b1.4.0")}},
        {176, {num(7)}}, // an integer where the step id belongs
        {183, {}},
        {183, {str("b1.4.0")}},
        {183, {str("b1.4.0"), num(3)}},
        {183, {str(std::string(2000, 'x')), num(3), str("beta")}}, // a step id beyond any
    };
    auto bad = [&] {
        size_t n = 0;
        for (const std::string& l : cm_->recorder().lines()) n += peertest::fields(l).at(1) == "bad";
        return n;
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " with " + std::to_string(c.fields.size()) + " fields");
        EXPECT_EQ(rawRequest(port(), c.code, c.fields), std::nullopt) << "no answer: the connection is closed";
        ASSERT_TRUE(waitFor([&] { return bad() > seen; }, 3000));
        ++seen;
        EXPECT_EQ(copyState(), "Pending");
    }
    EXPECT_TRUE(recorded("in", 175).empty());
    EXPECT_TRUE(recorded("in", 178).empty());
    EXPECT_TRUE(recorded("in", 183).empty());
    // The whole records: Running, then Completed (the copy goes).
    EXPECT_EQ(rawRequest(port(), 175, {str("b1.4.0"), num(1700000000)}), 1);
    EXPECT_EQ(copyState(), "Running");
    EXPECT_EQ(rawRequest(port(), 183, {str("b1.4.0"), num(3), str("gamma")}), 1);
    EXPECT_EQ(rawRequest(port(), 178, {str("b1.4.0"), num(1700000000)}), 1);
    EXPECT_EQ(copyState(), "gone");
}

// Senders that may not send them: a host that is no schedd of beta (nor
// of this cluster, for 183), and a schedd of beta whose request is not
// sealed while this manager holds the cluster key.  Each is refused or
// acked without effect, and a reset of theirs fetches nothing.
TEST_F(CmScaleAcrossRowsTest, UnprovenSendersChangeNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> own, beta;
        bool keyHeld, sealed;
        bool admittedByHost; // the host is beta's schedd
    } cases[] = {
        {"a host of no cluster's schedd list", {}, {"other.example"}, false, false, false},
        {"a schedd of this cluster only (183 admitted)", {me_}, {"other.example"}, false, false, false},
        {"beta's schedd, unsealed while the key is held", {}, {me_}, true, false, true},
    };
    static const unsigned char key[32] = {7, 1, 7, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cm_.reset();
        tqwire::removeClusterKey();
        tqwire::setSealing(true);
        if (c.keyHeld) tqwire::installClusterKey(key);
        const size_t resyncs = schedd_.count(118);
        start(c.own, c.beta);
        // This cluster's schedd's job list (empty) first, then the copy.
        if (!c.own.empty()) {
            ASSERT_TRUE(waitFor([&] { return schedd_.count(118) > resyncs; }, 3000));
        }
        holdCopy();
        auto fetches = [&] { return recorded("out", 181).size(); };
        if (c.keyHeld) tqwire::setSealing(false);
        for (int code : {174, 175, 176, 177, 178, 179}) {
            auto r = sendPeerRequest("127.0.0.1", port(), code, TQ_KIND_SCHEDD, TQ_KIND_CM,
                                     {PeerItem::str("b1.4.0"), PeerItem::integer(1700000000)}, true, 3000);
            EXPECT_EQ(copyState(), "Pending") << code;
        }
        sendPeerRequest("127.0.0.1", port(), 180, TQ_KIND_SCHEDD, TQ_KIND_CM, {}, false, 3000);
        auto fail =
            sendPeerRequest("127.0.0.1", port(), 183, TQ_KIND_SCHEDD, TQ_KIND_CM,
                            {PeerItem::str("b1.4.0"), PeerItem::integer(3), PeerItem::str("gamma")}, true, 3000);
        // The 180 is recorded before its handler runs.
        ASSERT_TRUE(waitFor([&] { return !recorded("in", 180).empty(); }, 3000));
        // Not sealed: refused before the body is read.  Else read and
        // acked, but the host is no schedd of beta: logged and ignored.
        const std::string answer = c.keyHeld ? "refused" : "int:1";
        for (int code : {174, 175, 176, 177, 178, 179, 183})
            EXPECT_EQ(recorded("in", code), std::vector<std::string>{answer}) << code;
        EXPECT_EQ(copyState(), "Pending");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fetches(), 0u) << "a refused reset fetches nothing";
        tqwire::setSealing(true);
        // The proven sender of the same setup is heard (sealed when the
        // key is held).
        if (c.admittedByHost) {
            auto ok = sendPeerRequest("127.0.0.1", port(), 175, TQ_KIND_SCHEDD, TQ_KIND_CM,
                                      {PeerItem::str("b1.4.0"), PeerItem::integer(1700000000)}, true, 3000);
            EXPECT_EQ(ok->answer, 1);
            EXPECT_EQ(copyState(), "Running");
            sendPeerRequest("127.0.0.1", port(), 180, TQ_KIND_SCHEDD, TQ_KIND_CM, {}, false, 3000);
            EXPECT_TRUE(waitFor([&] { return fetches() == 1; }, 5000)) << "the reset fetches";
        }
    }
}

// Connections that send nothing or stop in the middle of a record hold
// nobody up: the other requests are served meanwhile, and they are closed
// once the read time-out has passed, having changed nothing.
TEST_F(CmScaleAcrossRowsTest, IdleAndHalfSentConnectionsHoldNothingUp) {
    start({}, {me_});
    holdCopy();
    // A header and half a step id, as TqStream frames them (taken from a
    // whole record).
    std::string half;
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        TqStream* s = tqwire::openStream(sv[0]);
        s->encode();
        unsigned route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_CM, 175);
        int version = tqAnnouncedVersion();
        string id("b1.4.0");
        int t = 1700000000;
        ASSERT_TRUE(s->route(route) && s->route(version) && s->route(id) && s->route(t) && s->endofrecord(TRUE));
        char b[512];
        const ssize_t n = ::read(sv[1], b, sizeof b);
        ASSERT_GT(n, 8);
        half.assign(b, static_cast<size_t>(n) - 6);
        tqwire::closeStream(s);
        ::close(sv[1]);
    }
    std::vector<int> silent;
    for (const std::string& bytes : {std::string(), half, half.substr(0, 3)}) {
        silent.push_back(silentConnection(port(), bytes));
        ASSERT_GE(silent.back(), 0);
    }
    // Served while they wait (one at a time after them would take 15 s).
    EXPECT_EQ(rawRequest(port(), 177, {str("b1.4.0"), num(1700000000)}), 1);
    EXPECT_EQ(copyState(), "Idle");
    for (int fd : silent) {
        EXPECT_TRUE(closedByPeer(fd, 15000)) << "closed after the read time-out";
        ::close(fd);
    }
    EXPECT_TRUE(recorded("in", 175).empty()) << "the half-sent report was never taken";
    EXPECT_EQ(copyState(), "Idle");
}

// DistributeJob goes once for a job while it lives (a start given back
// does not send it again, nor does a round that forgets ended jobs); once
// all its steps completed the job is forgotten, and the same id coming
// back is distributed again.
TEST_F(CmScaleAcrossRowsTest, ADistributionIsRememberedWhileTheJobLives) {
    start({me_}, {"other.example"});
    ASSERT_TRUE(waitFor([&] { return schedd_.count(118) == 1; }, 3000));
    const std::string job = me_ + ".4", stepId = job + ".0";
    auto arrive = [&] {
        CmStep s;
        s.id = stepId;
        s.scaleAcross = true;
        s.clusters = {"alpha", "beta"};
        s.jobSchedd = me_;
        s.queueDate = 1700000000;
        cm().withCore([&](CmScheduler& c) { c.jobArrived(me_, job, {s}); });
        cm().wake();
    };
    auto report = [&](int code, std::vector<PeerItem> more = {}) {
        std::vector<PeerItem> items = {PeerItem::str(stepId), PeerItem::integer(0)};
        for (auto& i : more) items.push_back(i);
        return sendPeerRequest("127.0.0.1", port(), code, TQ_KIND_SCHEDD, TQ_KIND_CM, items, true, 3000)->answer;
    };
    CmScaleAcross& sa = *cm().scaleAcross();
    arrive();
    ASSERT_TRUE(waitFor([&] { return schedd_.count(110) == 1; }, 5000));
    EXPECT_EQ(schedd_.count(173), 1u);
    EXPECT_TRUE(sa.remembersDistribution(job));
    sa.forgetEndedJobs();
    EXPECT_TRUE(sa.remembersDistribution(job)) << "the job lives";
    // Given back: started again after the interval, not distributed again.
    EXPECT_EQ(report(12), 1);
    ASSERT_TRUE(waitFor([&] { return schedd_.count(110) == 2; }, 10000));
    EXPECT_EQ(schedd_.count(173), 1u);
    // Completed: the job has left; its distribution is forgotten.
    EXPECT_EQ(report(10, {PeerItem::integer(0)}), 1);
    ASSERT_TRUE(waitFor([&] { return cm().withCore([](CmScheduler& c) { return c.steps().empty(); }); }, 3000));
    EXPECT_TRUE(sa.remembersDistribution(job)) << "until the next round";
    sa.forgetEndedJobs();
    EXPECT_FALSE(sa.remembersDistribution(job));
    arrive();
    ASSERT_TRUE(waitFor([&] { return schedd_.count(110) == 3; }, 5000));
    EXPECT_EQ(schedd_.count(173), 2u);
}

// The record holds at most its cap: the oldest distribution is forgotten
// first, a job recorded again keeps its place, and a prune keeps only the
// living jobs.
TEST(CmDistributedJobs, TheOldestGoFirstAndEndedJobsAreForgotten) {
    CmDistributedJobs r(3);
    EXPECT_EQ(r.add("a.1"), 0u);
    EXPECT_EQ(r.add("a.2"), 0u);
    EXPECT_EQ(r.add("a.3"), 0u);
    EXPECT_TRUE(r.full());
    EXPECT_EQ(r.add("a.2"), 0u) << "recorded already";
    EXPECT_EQ(r.add("a.4"), 1u);
    EXPECT_FALSE(r.contains("a.1"));
    EXPECT_EQ(r.add("a.5"), 1u);
    EXPECT_FALSE(r.contains("a.2")) << "its second add did not make it younger";
    EXPECT_TRUE(r.contains("a.3") && r.contains("a.4") && r.contains("a.5"));
    EXPECT_EQ(r.prune({"a.4", "b.9"}), 2u);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.contains("a.4"));
    EXPECT_EQ(r.add("a.6"), 0u);
    EXPECT_EQ(r.size(), 2u);
    // A flood stays within the cap.
    for (int i = 0; i < 1000; ++i) r.add("f." + std::to_string(i));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.contains("f.999") && r.contains("f.997") && !r.contains("f.996"));
}
