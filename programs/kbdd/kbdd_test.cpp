// The keyboard daemon with a fake display: which polls send the keyboard
// event to a real Unix datagram socket standing for the startd's, the
// display set-up retries, the settings' defaults and the signal end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programs/kbdd/Kbdd.h"
#include "tqrapi/netproc/UnixSocketNames.h"
#include "tqrapi/trans/MachineQueue.h"

namespace {

// What the fake display answers; the test changes it between polls.
struct FakeDisplay {
    IdleProvider::Open open = IdleProvider::Open::READY;
    bool queryWorks = true;
    long idle = 0;
    int opens = 0;
    int queries = 0;
};

class FakeProvider : public IdleProvider {
public:
    explicit FakeProvider(FakeDisplay* d) : d_(d) {}
    Open open(const char*) override {
        ++d_->opens;
        return d_->open;
    }
    bool idleMs(long* ms) override {
        ++d_->queries;
        if (!d_->queryWorks) return false;
        *ms = d_->idle;
        return true;
    }

private:
    FakeDisplay* d_;
};

// A temporary COMM directory with the startd's datagram socket bound in it.
class StartdSocket {
public:
    StartdSocket() {
        char tmpl[] = "/tmp/kbdd_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::string path = dir_ + "/" + StartdUnixDgramFileName;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    ~StartdSocket() {
        ::close(fd_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    const std::string& dir() const { return dir_; }
    bool bound() const { return bound_; }
    // The transaction codes of the datagrams waiting, in order; each is
    // checked to be one record of the header alone.
    std::vector<int> takeCodes() {
        std::vector<int> codes;
        unsigned char buf[512];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            EXPECT_GE(n, 12) << "shorter than a record mark and header";
            if (n < 12) continue;
            uint32_t mark, route;
            std::memcpy(&mark, buf, 4);
            std::memcpy(&route, buf + 4, 4);
            mark = ntohl(mark);
            route = ntohl(route);
            EXPECT_TRUE(mark & 0x80000000u) << "one whole record per datagram";
            EXPECT_EQ(mark & 0x7FFFFFFFu, uint32_t(n - 4));
            codes.push_back(static_cast<int>(route & 0x00FFFFFFu));
        }
        return codes;
    }

private:
    std::string dir_;
    int fd_ = -1;
    bool bound_ = false;
};

int count(const std::vector<int>& v, int code) {
    int n = 0;
    for (int c : v) n += c == code;
    return n;
}

class KbddTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startd_.bound());
        start(5);
    }
    void start(int frequency, int pollsPerUpdate = 24) {
        daemon_.reset();
        daemon_ = std::make_unique<Kbdd>([this] { return std::make_unique<FakeProvider>(&display_); });
        KbddParams p;
        p.comm = startd_.dir();
        p.logFile.clear();
        p.pollingFrequency = frequency;
        p.pollsPerUpdate = pollsPerUpdate;
        daemon_->setParams(p);
        daemon_->startUp();
        // The polls are driven by the test, not by the clock.
        daemon_->timer().update_interval(0);
    }
    // Polls once and answers the codes that reached the startd.
    std::vector<int> pollOnce() {
        daemon_->poll();
        EXPECT_TRUE(daemon_->startdQueue()->waitIdle(10000));
        return startd_.takeCodes();
    }

    StartdSocket startd_;
    FakeDisplay display_;
    std::unique_ptr<Kbdd> daemon_;
};

TEST_F(KbddTest, SendsTheEventOnlyWhenInputCameWithinTheInterval) {
    ASSERT_EQ(daemon_->pollingIntervalMs(), 5000);
    EXPECT_EQ(daemon_->startdPath(), startd_.dir() + "/" + StartdUnixDgramFileName);
    struct {
        long idle;
        bool sent;
    } cases[] = {{4900, true}, {5000, false}, {0, true}, {4999, true}, {5001, false}, {3600000, false}};
    for (const auto& c : cases) {
        display_.idle = c.idle;
        std::vector<int> codes = pollOnce();
        EXPECT_EQ(count(codes, kKbddEventCode), c.sent ? 1 : 0) << "idle " << c.idle << " ms";
        for (int code : codes) EXPECT_TRUE(code == kKbddEventCode || code == 0) << "code " << code;
    }
    // Every poll with input sends again: nothing is held back.
    display_.idle = 10;
    int sent = 0;
    for (int i = 0; i < 3; ++i) sent += count(pollOnce(), kKbddEventCode);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(display_.opens, 1) << "a ready display is set up once";
}

TEST_F(KbddTest, ThresholdFollowsThePollingFrequency) {
    start(2);
    EXPECT_EQ(daemon_->pollingIntervalMs(), 2000);
    EXPECT_EQ(daemon_->timer().interval(), 0); // stopped by the test; armed by startUp
    display_.idle = 2500;
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    display_.idle = 1999;
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 1);
}

TEST_F(KbddTest, ARereadMovesThePeriodAndTheThresholdTogether) {
    KbddParams p;
    p.comm = startd_.dir();
    p.pollingFrequency = 3;
    p.pollsPerUpdate = 0;
    daemon_->setParams(p);
    daemon_->init_params();
    EXPECT_EQ(daemon_->pollingIntervalMs(), 3000);
    EXPECT_EQ(daemon_->timer().interval(), 3000);
    EXPECT_EQ(daemon_->platform()->pollsPerUpdate(), 24);
    daemon_->timer().update_interval(0);
    display_.idle = 2999;
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 1);
    display_.idle = 3000;
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
}

TEST_F(KbddTest, WithoutADisplayTriesAgainEveryPollsPerUpdatePolls) {
    display_.open = IdleProvider::Open::NO_DISPLAY;
    start(5, 24);
    display_.idle = 0;
    int sent = 0;
    // Attempts at the 1st, 25th and 49th poll; none in between, no event.
    for (int i = 1; i <= 60; ++i) {
        sent += count(pollOnce(), kKbddEventCode);
        EXPECT_EQ(display_.opens, 1 + (i - 1) / 24) << "after poll " << i;
    }
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(daemon_->platform()->ready());
    EXPECT_EQ(display_.queries, 0);
    // The X server comes: the next attempt (poll 73) sets the display up
    // and that same poll already reports the input.
    display_.open = IdleProvider::Open::READY;
    for (int i = 61; i < 73; ++i) EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 1);
    EXPECT_TRUE(daemon_->platform()->ready());
    EXPECT_EQ(display_.opens, 4);
}

TEST_F(KbddTest, NoQueryRecordOrAFailedQueryFallsBackToNotReady) {
    display_.open = IdleProvider::Open::NO_RECORD;
    start(5, 3);
    display_.idle = 0;
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    EXPECT_FALSE(daemon_->platform()->ready());
    // The display comes with the extension missing: set-up completes, the
    // query fails, nothing is sent and set-up waits for its next turn.
    display_.open = IdleProvider::Open::READY;
    display_.queryWorks = false;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    EXPECT_EQ(display_.opens, 2);
    EXPECT_EQ(display_.queries, 1);
    EXPECT_FALSE(daemon_->platform()->ready());
    display_.queryWorks = true;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(count(pollOnce(), kKbddEventCode), 0);
    EXPECT_EQ(count(pollOnce(), kKbddEventCode), 1);
    EXPECT_EQ(display_.opens, 3);
}

TEST_F(KbddTest, WithoutAStartdTheDaemonGoesOn) {
    // Nobody bound at the path: the queue's send fails, the poll returns
    // and the next one tries again.
    StartdSocket other;
    ::unlink((startd_.dir() + "/" + StartdUnixDgramFileName).c_str());
    display_.idle = 0;
    for (int i = 0; i < 3; ++i) {
        daemon_->poll();
        EXPECT_TRUE(daemon_->startdQueue()->waitIdle(10000));
    }
    EXPECT_EQ(daemon_->eventsSent(), 3);
}

TEST_F(KbddTest, SigtermStopsThePolls) {
    daemon_->timer().update_interval(50);
    daemon_->handleSigterm();
    EXPECT_TRUE(daemon_->shuttingDown());
    const long runs = daemon_->timer().runs();
    usleep(200 * 1000);
    EXPECT_EQ(daemon_->timer().runs(), runs) << "a poll ran after SIGTERM";
}

TEST(KbddParamsTest, ZeroOrBelowCountsAsUnset) {
    struct {
        std::map<std::string, std::string> keys;
        int frequency, polls;
    } cases[] = {
        {{}, 5, 24},
        {{{"POLLING_FREQUENCY", "0"}, {"POLLS_PER_UPDATE", "0"}}, 5, 24},
        {{{"POLLING_FREQUENCY", "-3"}, {"POLLS_PER_UPDATE", "-1"}}, 5, 24},
        {{{"POLLING_FREQUENCY", "junk"}, {"POLLS_PER_UPDATE", ""}}, 5, 24},
        {{{"POLLING_FREQUENCY", "7"}, {"POLLS_PER_UPDATE", "3"}}, 7, 3},
    };
    for (const auto& c : cases) {
        KbddParams p = readKbddParams([&](const std::string& k) {
            auto it = c.keys.find(k);
            return it == c.keys.end() ? std::string() : it->second;
        });
        EXPECT_EQ(p.pollingFrequency, c.frequency);
        EXPECT_EQ(p.pollsPerUpdate, c.polls);
    }
    KbddParams d = readKbddParams([](const std::string& k) { return k == "LOG" ? std::string("/l") : std::string(); });
    EXPECT_EQ(d.logFile, "/l/KbdLog");
}

} // namespace
