/*
 * Checks the packing of the route word and the life of an outbound transaction: its hooks, its
 * reference count and its defaults. Probe writes each hook it runs to a log and raises a flag in
 * its destructor; both belong to the test, so they can still be read once the object has deleted
 * itself. No test deletes a Probe: the last rel_ref() does, so a pointer must not be used after
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

namespace {

// The sender fills the top four bits, the receiver the next four and the code the low 24. For 12,
// 1 and 31 that is 0xC, 0x1 and 0x00001F, joined to 0xC100001F. Reading a word back gives the
// masked values: a receiver of 0x14 comes back as 4.
TEST(RouteWord, PacksKindsAndCode) {
    struct Case {
        int sender, receiver, code;
        uint32_t word;
    } cases[] = {
        {2, 4, 31, 0x2400001Fu},        // schedd to startd
        {12, 1, 31, 0xC100001Fu},       // resource manager answers a query
        {2, 0x14, 31, 0x2400001Fu},     // only the low four bits of the receiver
        {2, 3, 0x1000007, 0x23000007u}, // only the low 24 bits of the code
        {15, 15, 0xFFFFFF, 0xFFFFFFFFu}, {0, 0, 0, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sender << "/" << c.receiver << "/" << c.code);
        uint32_t w = tqRouteWord(c.sender, c.receiver, c.code);
        EXPECT_EQ(w, c.word);
        EXPECT_EQ(tqRouteSender(w), c.sender & 0xF);
        EXPECT_EQ(tqRouteReceiver(w), c.receiver & 0xF);
        EXPECT_EQ(tqRouteCode(w), c.code & 0xFFFFFF);
    }
}

struct Probe : OutboundTransAction {
    std::vector<std::string>* log;
    bool* deleted;
    Probe(std::vector<std::string>* l, bool* d) : OutboundTransAction(31, TQ_SOCK_STREAM), log(l), deleted(d) {}
    ~Probe() override { *deleted = true; }
    void set_thread_control() override { log->push_back("control"); }
    void log_trans_start() override { log->push_back("start"); }
    void do_command() override {
        log->push_back("command");
        // The running transaction can be found through current() while its command runs; the test
        // below checks that it is null again afterwards.
        EXPECT_EQ(TransAction::current(), this);
    }
    void log_trans_end() override { log->push_back("end"); }
};

TEST(TransAction, ReExecuteRunsTheHooksInOrderAndCompletes) {
    std::vector<std::string> log;
    bool deleted = false;
    auto* p = new Probe(&log, &deleted);
    // The test's own reference keeps p usable after the run, until rel_ref() below.
    p->get_ref("test");
    EXPECT_EQ(p->reExecute(), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"control", "start", "command", "end"}));
    EXPECT_EQ(TransAction::current(), nullptr);
    p->rel_ref("test");
    EXPECT_TRUE(deleted);
}

TEST(TransAction, LastReleaseDeletesAndAnswersZero) {
    std::vector<std::string> log;
    bool deleted = false;
    auto* p = new Probe(&log, &deleted);
    EXPECT_EQ(p->get_ref("a"), 1);
    EXPECT_EQ(p->get_ref("b"), 2);
    EXPECT_EQ(p->display_ref(), 2);
    EXPECT_EQ(p->rel_ref("b"), 1);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(p->rel_ref("a"), 0);
    EXPECT_TRUE(deleted);
}

TEST(TransActionDeathTest, ReleaseBelowZeroEndsTheProcess) {
    // The block runs in a child process, so its end does not take the test runner along. The empty
    // pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
            std::vector<std::string> log;
            bool deleted = false;
            auto* p = new Probe(&log, &deleted);
            p->get_ref("a");
            p->rel_ref("a"); // deleted here
            // A transaction that nobody holds: its first release goes below 0.
            auto* q = new Probe(&log, &deleted);
            q->rel_ref("b");
        },
        "");
}

TEST(OutboundTransAction, Defaults) {
    std::vector<std::string> log;
    bool deleted = false;
    auto* p = new Probe(&log, &deleted);
    p->get_ref("t");
    p->setKinds(2, 4);
    EXPECT_EQ(p->routeFlag(), 0x2400001Fu);
    EXPECT_EQ(p->remoteVersion(), 204); // nothing known of the peer
    EXPECT_EQ(p->enableRoute(nullptr), 1);
    // The answer is the same for a negative, a zero and a large count: by default no number of
    // attempts ends the retries.
    for (int n : {-1, 0, 1, 2, 5, 100}) EXPECT_EQ(p->reInit(n), OutboundTransAction::RETRY);
    EXPECT_EQ(p->specificationVector(), nullptr);
    p->setTargetVersion(180);
    EXPECT_EQ(p->remoteVersion(), 180);
    p->rel_ref("t");
}

} // namespace
