#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>
#include <map>
#include <chrono>
#include <set>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/TqThread.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/netproc/nettest_support.h"

using namespace nettest;

namespace {

constexpr int kTestPayloadType = 3999;

struct Deliveries {
    std::mutex lock;
    std::multiset<std::string> at; // local address of each delivery
    std::set<std::string> failAt;  // nodes whose delivery fails
    std::vector<std::pair<std::string, int>> reported;
    std::atomic<int> destroyed{0};
    std::multiset<std::string> originators;
    std::atomic<bool> releaseLater{false};
    std::atomic<int> releasedLate{0};
};
Deliveries& deliveries() {
    static Deliveries d;
    return d;
}

// The node a delivery runs on: the local address of the request's connection.
std::string nodeOfCurrentRequest() {
    TransAction* t = TransAction::current();
    if (!t || !t->stream()) return "?";
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    getsockname(tqwire::fd(*t->stream()), reinterpret_cast<struct sockaddr*>(&ss), &sl);
    char buf[64] = "?";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

struct TestPayload : HierarchicalData {
    int sub_type() const override { return kTestPayloadType; }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override {
        std::string me = nodeOfCurrentRequest();
        {
            std::lock_guard<std::mutex> g(deliveries().lock);
            deliveries().at.insert(me);
            deliveries().originators.insert(hc.originator());
            if (deliveries().failAt.count(me)) rc = HIC_DELIVERY_FAILED;
        }
        if (deliveries().releaseLater) {
            // Delivered on a thread of its own: the node waits for it.
            std::thread([done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++deliveries().releasedLate;
                done->v();
            }).detach();
            return;
        }
        done->v();
    }
    void reportFailure() override {
        string name;
        int code = 0;
        std::lock_guard<std::mutex> g(deliveries().lock);
        for (int i = 0; getErrorMachine(i, name, code); ++i) deliveries().reported.push_back({name.c_str(), code});
    }
    void destroy() override {
        ++deliveries().destroyed;
        HierarchicalData::destroy();
    }
};

class HierDaemon : public TqNetProcess {
public:
    HierDaemon() : TqNetProcess(4) {
        commands_.set(TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run);
        commands_.set(TQ_HIERARCHICAL_FAILURE, "HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run);
        settings_.readTimeoutMs = 5000;
    }
};

// Listeners on 127.0.0.2 ... 127.0.0.(n+1), all on one port, served by one
// daemon object: a tree of nodes inside this process.
class HierTest : public testing::Test {
protected:
    void SetUp() override {
        context_factory().add_context_allocator(kTestPayloadType, []() -> Context* { return new TestPayload; });
        HierarchicalCommunique::setTimeouts(1000, 10000);
        auto& d = deliveries();
        d.at.clear();
        d.failAt.clear();
        d.reported.clear();
        d.destroyed = 0;
        d.originators.clear();
        d.releaseLater = false;
        d.releasedLate = 0;
        // The failures below a head come to the originator (this process,
        // on 127.0.0.1) as 102s.
        const int failurePort = daemon_.startStreamConnectionThread(0);
        ASSERT_GT(failurePort, 0);
        HierarchicalMessageIn::setFailurePort(failurePort);
    }
    void TearDown() override {
        // The relays after the answers are done before the nodes go.
        Thread::wait_till_idle(15000);
        net_.stop();
        daemon_.shutdown();
    }
    void startNodes(int n) {
        ASSERT_EQ(net_.start(n), "");
        nodes_ = net_.names();
        port_ = net_.port();
    }
    int send(const std::vector<std::string>& dest) {
        auto* payload = new TestPayload;
        HierarchicalCommunique hc(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
        hc.destination(dest);
        hc.port(port_);
        hc.originator("127.0.0.1");
        hc.data(payload);
        return hc.rootSend();
    }

    HierDaemon daemon_;
    nettest::LoopbackNodes net_{
        [this](int fd, const struct sockaddr* from, socklen_t len) { daemon_.serveConnection(fd, from, len); }};
    int port_ = 0;
    std::vector<std::string> nodes_;
};

TEST(HierarchicalSplit, AtMostEightSubListsInOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back(std::string("n").append(std::to_string(i)));
    auto lists = HierarchicalCommunique::split(names);
    ASSERT_EQ(lists.size(), 8u);
    std::vector<std::string> joined;
    std::vector<size_t> sizes;
    for (auto& l : lists) {
        sizes.push_back(l.size());
        joined.insert(joined.end(), l.begin(), l.end());
    }
    EXPECT_EQ(joined, names);
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 3, 2, 2, 2, 2}));
    EXPECT_EQ(HierarchicalCommunique::split({"a", "b"}).size(), 2u);
    EXPECT_TRUE(HierarchicalCommunique::split({}).empty());
}

TEST(HierarchicalErrors, TextsOfTheCodes) {
    string t;
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_NOT_REACHABLE, t), "node not reachable");
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_DELIVERY_FAILED, t), "delivery failed");
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_PARENT_FAILED, t), "not reached: parent failed");
    EXPECT_EQ(HierarchicalData::hicErrorString(HIC_NOT_REACHABLE | HIC_DELIVERY_FAILED, t),
              "node not reachable, delivery failed");
}

TEST_F(HierTest, EveryNodeOfATwoLevelTreeGetsThePayloadOnce) {
    startNodes(30); // 8 heads, each forwarding to the rest of its sub-list
    EXPECT_EQ(send(nodes_), 0);
    std::multiset<std::string> expected(nodes_.begin(), nodes_.end());
    // The heads forward after their answers.
    EXPECT_TRUE(Thread::wait_till_idle(15000));
    std::lock_guard<std::mutex> g(deliveries().lock);
    EXPECT_EQ(deliveries().at, expected);
    EXPECT_TRUE(deliveries().reported.empty());
    EXPECT_EQ(deliveries().destroyed, 1); // only the root's payload is destroyed
    // Every node learns who sent the message, however deep it sits.
    EXPECT_EQ(deliveries().originators.size(), nodes_.size());
    EXPECT_EQ(deliveries().originators.count("127.0.0.1"), nodes_.size());
}

TEST_F(HierTest, ANodeWaitsForItsDeliveryToReleaseTheSemaphoreBeforeAnswering) {
    startNodes(10);
    deliveries().releaseLater = true;
    EXPECT_EQ(send(nodes_), 0);
    // The root's send ends only after its 8 heads' late releases; each of
    // the two nodes below a head is reached after its head's own release.
    EXPECT_GE(deliveries().releasedLate, 8);
    EXPECT_TRUE(waitFor([] { return deliveries().releasedLate == 10; }, 15000));
}

TEST(HierarchicalPayload, TheDefaultDeliveryReleasesOnceAndReportsNothing) {
    HierarchicalData d;
    HierarchicalCommunique hc(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
    Semaphore done(0);
    int rc = 0;
    d.deliver(&done, rc, hc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(done.try_p(), 0);
    EXPECT_EQ(done.try_p(), -1);
}

TEST_F(HierTest, RootSendOnItsOwnThreadDeletesTheCommuniqueAtTheEnd) {
    startNodes(3);
    auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 1);
    hc->destination(nodes_);
    hc->port(port_);
    hc->data(new TestPayload);
    ASSERT_EQ(HierarchicalCommunique::startRootSend(hc), 0);
    EXPECT_TRUE(waitFor([] { return deliveries().destroyed == 1; }));
    EXPECT_TRUE(Thread::wait_till_idle(5000)); // the thread has ended
    std::lock_guard<std::mutex> g(deliveries().lock);
    EXPECT_EQ(deliveries().at.size(), 3u);
}

TEST_F(HierTest, FailuresComeBackAsNameAndCodePairs) {
    startNodes(9);
    // 16 destinations in 8 sub-lists of two; the head of the third is a
    // node nobody listens on, and one node's delivery fails.
    std::vector<std::string> dest = nodes_;
    dest.insert(dest.begin() + 4, "127.0.0.250");
    dest.insert(dest.begin() + 5, "127.0.0.251");
    while (dest.size() < 16) dest.push_back(std::string("127.0.0.").append(std::to_string(200 + dest.size())));
    deliveries().failAt.insert(nodes_[7]);
    int failed = send(dest);
    // The root sees its heads: the one nobody listens on and its sub-list,
    // and the heads without a listener among the names added at the end.
    EXPECT_GE(failed, 2);
    // The failures below the heads (nodes_[7] and the unreachable names
    // after a head) come as 102s from those heads.
    const size_t wanted = dest.size() - nodes_.size() + 1;
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> g(deliveries().lock);
            return deliveries().reported.size() >= wanted;
        },
        15000));
    EXPECT_TRUE(Thread::wait_till_idle(15000)); // every relay has its answers
    std::lock_guard<std::mutex> g(deliveries().lock);
    std::map<std::string, int> got(deliveries().reported.begin(), deliveries().reported.end());
    EXPECT_EQ(deliveries().reported.size(), wanted);
    EXPECT_EQ(got["127.0.0.250"], HIC_NOT_REACHABLE);
    EXPECT_EQ(got["127.0.0.251"], HIC_PARENT_FAILED);
    EXPECT_EQ(got[nodes_[7]], HIC_DELIVERY_FAILED);
    // Every name nobody listens on is reported once, by the root or a head.
    std::set<std::string> listening(nodes_.begin(), nodes_.end());
    for (const auto& d : dest)
        if (!listening.count(d)) {
            EXPECT_EQ(got.count(d), 1u) << d;
        }
    for (const auto& n : nodes_) {
        if (n != nodes_[7]) {
            EXPECT_EQ(got.count(n), 0u) << n;
        }
    }
    EXPECT_EQ(deliveries().at.size(), nodes_.size());
}

// The connection of an answered message carries the next message to the
// same node; one that the node has closed since (a startd that ended
// closes its connections) is never written to again: the next message
// goes on a new connection and is delivered, nothing reported failed.
TEST_F(HierTest, AnAnsweredConnectionCarriesTheNextMessageAndOneTheNodeClosedIsNotUsedAgain) {
    startNodes(1);
    struct Round {
        const char* what;
        bool cutBefore;   // the node ends its connections before the send
        int connections;  // what the node has taken after the send
        size_t delivered; // deliveries after the send
    };
    const Round rounds[] = {
        {"first message: a new connection", false, 1, 1}, {"second message: the kept connection", false, 1, 2},
        {"third message: the same again", false, 1, 3},   {"after the node closed it: a new connection", true, 2, 4},
        {"and that one is kept in turn", false, 2, 5},
    };
    for (const Round& r : rounds) {
        if (r.cutBefore) {
            net_.cutConnections();
            // The node has let the old connection go.
            ASSERT_TRUE(net_.waitUnserved(10000)) << r.what;
        }
        EXPECT_EQ(send(nodes_), 0) << r.what;
        EXPECT_EQ(net_.accepted(), r.connections) << r.what;
        std::lock_guard<std::mutex> g(deliveries().lock);
        EXPECT_EQ(deliveries().at.size(), r.delivered) << r.what;
        EXPECT_TRUE(deliveries().reported.empty()) << r.what;
    }
}

// A listener on `addr` that takes connections and never answers; -1 when
// it cannot listen.
int silentListener(const char* addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The sending thread of a message (as the schedd starts one for a step's
// orders) waits on a silent head without any hold of the configuration
// lock: a writer (a reconfiguration, a drain) gets the lock meanwhile.
TEST_F(HierTest, TheSendingThreadHoldsNoLockWhileASilentHeadKeepsItWaiting) {
    startNodes(1);
    int silent = silentListener("127.0.0.61", port_);
    ASSERT_GE(silent, 0);
    HierarchicalCommunique::setTimeouts(1000, 30000);
    auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
    hc->destination({"127.0.0.61"});
    hc->port(port_);
    hc->originator("127.0.0.1");
    hc->data(new TestPayload);
    ASSERT_EQ(HierarchicalCommunique::startRootSend(hc), 0);
    ASSERT_EQ(tqsock::waitReadable(silent, 5000), 1); // the head was reached; it never answers
    auto writer = std::async(std::launch::async, [] {
        SemaphoreConfig::global().p();
        SemaphoreConfig::global().v();
    });
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(deliveries().destroyed, 0) << "the message still waits for the head";
    writer.wait();
    ::close(silent); // the backlog's connection goes; the send fails and ends
    EXPECT_TRUE(waitFor([] { return deliveries().destroyed == 1; }, 40000));
}

TEST_F(HierTest, AHeadAnswersBeforeItsSubtreeAndASilentNodeBelowComesBackAsA102) {
    startNodes(8);
    // A node that takes the connection and never answers, below the first head.
    int silent = silentListener("127.0.0.60", port_);
    ASSERT_GE(silent, 0);
    HierarchicalCommunique::setTimeouts(1000, 3000);
    std::vector<std::string> dest = nodes_;
    dest.insert(dest.begin() + 1, "127.0.0.60"); // 9 names: the first head has it below
    // The root's send ends with its heads' answers, before the silent node's
    // time is up: no head waits on the node below it while it serves.
    EXPECT_EQ(send(dest), 0);
    {
        std::lock_guard<std::mutex> g(deliveries().lock);
        EXPECT_TRUE(deliveries().reported.empty());
    }
    EXPECT_TRUE(waitFor(
        [] {
            std::lock_guard<std::mutex> g(deliveries().lock);
            return !deliveries().reported.empty();
        },
        15000));
    std::lock_guard<std::mutex> g(deliveries().lock);
    ASSERT_EQ(deliveries().reported.size(), 1u);
    EXPECT_EQ(deliveries().reported[0].first, "127.0.0.60");
    EXPECT_EQ(deliveries().reported[0].second, HIC_DELIVERY_FAILED);
    ::close(silent);
}

} // namespace
