// Checkpoint orders: the program's command line and file tag, the checks of
// an order and the updates they give, and the program run as the job's user
// to its end, by a signal or by an abort.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "master/Master.h"
#include "master/MasterCkpt.h"
#include "master/master_test_util.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Builds an order with one reference named "test", which send() or the test itself must release.
// An empty user leaves the order without a credential.
OmbrigridCkptParms* order(const std::string& step, int type, const std::string& job, const std::string& dir,
                          const std::string& user) {
    auto* o = new OmbrigridCkptParms;
    o->get_ref("test");
    o->stepId = step.c_str();
    o->action = type;
    o->jobId = job.c_str();
    o->directory = dir.c_str();
    o->requestingMachine = tqsock::localHostName().c_str();
    o->limitName = "wall_clock";
    // These two numbers and the name above come back in the text of an abort by limit, where a
    // test looks for them.
    o->limit.soft = 10;
    o->limit.hard = 20;
    if (!user.empty()) {
        auto* c = new Credential;
        c->userName = user.c_str();
        o->setCredential(c);
    }
    return o;
}

// The handler without the filter (which asks for a sealed request).
struct OpenOrder : MasterCkptOrderInboundTransaction {
    using MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction;
    int commandFilter() override { return 0; }
};

class CkptTest : public MasterFixture {
protected:
    void SetUp() override {
        MasterFixture::SetUp();
        // The checkpoint program runs as the job's user, here nobody, who must be able to enter
        // the directory and reach the program in it.
        chmod(dir.c_str(), 0755);
        m_ = std::make_unique<Master>(1);
        MasterParams p = baseParams();
        p.daemons[TQ_DAEMON_STARTER] = {dir + "/Talvo_starter", dir + "/StarterLog", ""};
        m_->setParams(p);
        // Takes the place of sending to the startd. The hook owns the transaction, so it copies
        // the wanted fields first and then deletes it, also when it is of another type.
        m_->forwardHook = [this](int kind, OutboundTransAction* tx) {
            auto* u = dynamic_cast<CkptUpdateOutboundTransaction*>(tx);
            std::lock_guard<std::mutex> g(lock_);
            EXPECT_EQ(kind, TQ_DAEMON_STARTD);
            if (u) updates_.push_back({u->data()->event, u->data()->returnCode, u->data()->text.c_str()});
            delete tx;
        };
    }
    // The hook uses lock_ and updates_, which are declared after m_ and would be destroyed before
    // it. Ending the Master here makes sure both still exist while it shuts down.
    void TearDown() override { m_.reset(); }
    void program(const std::string& body) { stub("tq_obkp-checkpoint", body); }
    // Sends the order as the startd of this machine would.
    void send(OmbrigridCkptParms* o) {
        // The peer end plays the startd and writes the whole request before our end reads it, all
        // in this one thread.
        nettest::StreamPair p;
        tqwire::encode(*p.peer);
        ASSERT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_MASTER, 94), 204));
        Element* e = o;
        ASSERT_TRUE(tq_route_item(*p.peer, e));
        ASSERT_TRUE(tqwire::endRecord(*p.peer));
        // The order is on the stream by now, so the caller's reference ends here and the order
        // must not be used after send().
        o->rel_ref("test");
        uint32_t route = 0;
        int version = 0;
        // The header is taken off the stream first, so the driver starts at the order itself. The
        // tests read updates() straight after send() without waiting, so an update must have been
        // forwarded before run returns.
        ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        CommandDriver<OpenOrder>::run(*p.ours, Machine::get_machine(tqsock::localHostName().c_str()), nullptr);
    }
    struct Update {
        int event, rc;
        std::string text;
    };
    std::vector<Update> updates() {
        // Answers a copy made under the lock, so a test can look through it while the hook may
        // still add to the original.
        std::lock_guard<std::mutex> g(lock_);
        return updates_;
    }
    std::unique_ptr<Master> m_;
    std::mutex lock_;
    std::vector<Update> updates_;
};

// Root is needed to run a program as another user, and the account nobody has to exist to be that
// user.
bool root() { return getuid() == 0 && getpwnam("nobody") != nullptr; }

} // namespace

TEST_F(CkptTest, TheCommandLineTakesKForTypesOtherThanZeroAndOneAndTheFilesTakeTurns) {
    const std::string d = dir + "/ck";
    mkdir(d.c_str(), 0755);
    using V = std::vector<std::string>;
    // None of these calls creates a file, so all four answer ckpt_1; only the type changes, and
    // with 2 and 7 the option is added.
    EXPECT_EQ(masterCkptCommandLine("/p", "j1", d, 0), (V{"/p", "j1", d + "/ckpt_1"}));
    EXPECT_EQ(masterCkptCommandLine("/p", "j1", d, 1), (V{"/p", "j1", d + "/ckpt_1"}));
    EXPECT_EQ(masterCkptCommandLine("/p", "j1", d, 2), (V{"/p", "j1", d + "/ckpt_1", "-k"}));
    EXPECT_EQ(masterCkptCommandLine("/p", "j1", d, 7), (V{"/p", "j1", d + "/ckpt_1", "-k"}));
    std::ofstream(d + "/ckpt_1") << "1";
    EXPECT_EQ(getOmbrigridCkptTag(d), 1); // ckpt_1 alone: ckpt_0 next
    EXPECT_EQ(masterCkptCommandLine("/p", "j1", d, 1)[2], d + "/ckpt_0");
    // The tag goes by which file is newer, so the two need times that differ even where the file
    // system keeps them coarsely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(d + "/ckpt_0") << "0";
    EXPECT_EQ(getOmbrigridCkptTag(d), 0); // ckpt_0 newer: ckpt_1 next
}

TEST_F(CkptTest, AnOrderThatFailsItsChecksIsAnsweredWithUpdateFourOrNothing) {
    struct Case {
        const char* what;
        std::string step, job, user;
        int type;
        int updates; // 0: none, 1: one of kind 4
        const char* reason;
    } cases[] = {
        {"no step id", "", "j1", "nobody", 1, 0, nullptr},
        {"no job id", "1.1.0", "", "nobody", 1, 1, "Unable to receive Ombrigrid jobid."},
        {"no credential", "1.1.0", "j1", "", 1, 1, "Unable to receive the job's credential."},
        {"root", "1.1.0", "j1", "root", 1, 1, "nothing is run for root"},
        {"a user unknown here", "1.1.0", "j1", "no_such_user_here", 1, 1, "is not a user of this machine"},
        {"an abort without a running program", "1.1.0", "j1", "", 6, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(lock_);
            updates_.clear();
        }
        // The rows fail before any program is started, so this test runs without root, and the
        // stub program is not written either.
        send(order(c.step, c.type, c.job, dir, c.user));
        std::vector<Update> u = updates();
        // Fatal, because u[0] is read next. A missing step id gives no update at all, since there
        // is no step to report on.
        ASSERT_EQ(u.size(), static_cast<size_t>(c.updates));
        if (c.updates) {
            EXPECT_EQ(u[0].event, CkptUpdateData::FAILED);
            EXPECT_NE(u[0].text.find("7261-753 Checkpoint of job step 1.1.0 failed due to an internal error"),
                      std::string::npos)
                << u[0].text;
            EXPECT_NE(u[0].text.find(c.reason), std::string::npos) << u[0].text;
        }
        EXPECT_EQ(m_->userProcessCount(), 0);
    }
}

// Calls the runner directly, past the checks of the order. The program writes its user and
// arguments to standard error, which comes back as the text of the update; the exit status 3 comes
// back as the return code.
TEST_F(CkptTest, TheProgramRunsAsTheJobsUserAndItsEndGoesBack) {
    if (!root()) GTEST_SKIP() << "needs root and the user nobody";
    program("echo \"uid=$(id -u) args=$*\" >&2\nexit 3");
    OmbrigridCkptParms* o = order("1.1.0", 2, "j7", dir, "nobody");
    CkptUpdateData* d = masterRunCkptProcess(o, 100);
    EXPECT_EQ(d->event, CkptUpdateData::ENDED);
    EXPECT_EQ(d->startTime, 100);
    EXPECT_EQ(d->returnCode, 3);
    // 65534 is the user nobody. Type 2 adds the option at the end, and the empty directory makes
    // ckpt_1 the first file.
    EXPECT_NE(std::string(d->text.c_str()).find("uid=65534 args=j7 " + dir + "/ckpt_1 -k"), std::string::npos)
        << d->text.c_str();
    d->rel_ref("test");
    o->rel_ref("test");
}

TEST_F(CkptTest, AnAbortStopsTheProgramAndALimitAbortReportsTheLimit) {
    if (!root()) GTEST_SKIP() << "needs root and the user nobody";
    // Ends with 1 at SIGINT, as a checkpoint program that was told to stop.
    program("trap 'echo interrupted >&2; exit 1' INT\nsleep 30 &\nwait");
    for (bool limit : {true, false}) {
        SCOPED_TRACE(limit ? "limit abort" : "plain abort");
        OmbrigridCkptParms* o = order("1.2.0", 1, "j8", dir, "nobody");
        CkptUpdateData* d = nullptr;
        // The runner blocks until the program has ended, so it needs a thread of its own while
        // this one sends the abort.
        std::thread t([&] { d = masterRunCkptProcess(o, 5); });
        ASSERT_TRUE(eventually([&] { return m_->userProcessCount() == 1; }));
        // The process counts as running before its shell has reached the trap, and a SIGINT in
        // that gap would end it without the message. The sleep runs in the background because a
        // shell in wait handles a trap at once, but in a foreground command only after that has
        // ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the trap is set
        // Another step's id finds no program and must leave this one running, or the real abort in
        // the next line would have nothing to stop.
        EXPECT_FALSE(m_->abortCheckpoint("other.step", limit));
        EXPECT_TRUE(m_->abortCheckpoint("1.2.0", limit));
        // The thread writes d, so it may be read only after the join.
        t.join();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(m_->userProcessCount(), 0);
        const std::string text = d->text.c_str();
        if (limit) {
            // The return code is 1 in both rounds; it is the text that tells a limit abort from a
            // plain one.
            EXPECT_EQ(d->returnCode, 1);
            EXPECT_NE(text.find("Soft wall_clock limit exceeded. Soft limit 10, Hard limit 20"), std::string::npos)
                << text;
        } else {
            EXPECT_EQ(d->returnCode, 1);
            EXPECT_NE(text.find("interrupted"), std::string::npos) << text;
        }
        d->rel_ref("test");
        o->rel_ref("test");
    }
}

TEST_F(CkptTest, AProgramEndedByASignalAndOneThatCannotStartAreReported) {
    if (!root()) GTEST_SKIP() << "needs root and the user nobody";
    // The shell sends SIGTERM, number 15, to itself. It thus has no exit status, and the update
    // carries -1 with the signal in its text.
    program("kill -TERM $$");
    OmbrigridCkptParms* o = order("1.3.0", 1, "j9", dir, "nobody");
    CkptUpdateData* d = masterRunCkptProcess(o, 5);
    EXPECT_EQ(d->returnCode, -1);
    EXPECT_NE(std::string(d->text.c_str()).find("7261-841"), std::string::npos) << d->text.c_str();
    EXPECT_NE(std::string(d->text.c_str()).find("signal = 15"), std::string::npos) << d->text.c_str();
    d->rel_ref("test");
    // With the program gone the same order cannot be started. The runner still answers an update,
    // with a negative code and the reason, and not a null pointer.
    unlink((dir + "/tq_obkp-checkpoint").c_str());
    d = masterRunCkptProcess(o, 5);
    EXPECT_LT(d->returnCode, 0);
    EXPECT_NE(std::string(d->text.c_str()).find("7261-905 Cannot fork process for tq_obkp-checkpoint."),
              std::string::npos)
        << d->text.c_str();
    d->rel_ref("test");
    o->rel_ref("test");
}
