/*
 * Checks how the command driver treats a handler on one end of a socket pair, and how the daemon's
 * main sequence, its signals and its transaction queues behave. The driver builds the handler
 * itself, so the probe reports through static members that the fixture resets. Two tests run the
 * daemon's main() in a forked child, whose output goes into a pipe; the parent compares the text
 * and the exit status. The others run inside the test process and must put back process-wide state
 * such as the inline mode.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>

#include "tq_build_info.h"
#include "tqrapi/netproc/nettest_support.h"

using namespace nettest;

namespace {

// ---- CommandDriver<CMD>::run on one end of a socket pair -------------------------

enum class Ending { Good, Failed, ConnectionLost, Refused, KeepsReference };

// Records what the driver does with a handler. The driver creates the object, so the tests look at
// static members instead; ending must be set before the run because commandFilter() and
// do_command() choose by it.
struct FrameProbe : InboundTransAction {
    static Ending ending;
    static int constructed, destroyed, controlCalls;
    static bool heldControlInside;
    static FrameProbe* kept;
    FrameProbe(TqStream& s, Machine* p) : InboundTransAction(s, p) { ++constructed; }
    ~FrameProbe() override { ++destroyed; }
    void set_thread_control() override {
        ++controlCalls;
        InboundTransAction::set_thread_control();
    }
    int commandFilter() override { return ending == Ending::Refused ? 1 : 0; }
    void do_command() override {
        heldControlInside = tqtrans::holdsControl();
        switch (ending) {
            case Ending::Failed: setStatus(0); break;
            // Leaves the status good and drops only the connection, which shows that the driver's
            // result depends on both: it is 0, yet no failure is counted.
            case Ending::ConnectionLost: tqwire::dropConnection(*stream()); break;
            case Ending::KeepsReference:
                // The extra reference keeps the object alive once the driver has given its own
                // back; the test that reads kept must release it.
                get_ref("kept by the handler");
                kept = this;
                break;
            default: break;
        }
    }
};
Ending FrameProbe::ending = Ending::Good;
int FrameProbe::constructed = 0, FrameProbe::destroyed = 0, FrameProbe::controlCalls = 0;
bool FrameProbe::heldControlInside = false;
FrameProbe* FrameProbe::kept = nullptr;

class FrameTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        stream_ = tqwire::openStream(fds_[0]);
        Machine::setTestResolver({});
        Machine::clearIndex();
        peer_ = Machine::get_machine("peer.example");
        FrameProbe::constructed = FrameProbe::destroyed = FrameProbe::controlCalls = 0;
        FrameProbe::heldControlInside = false;
        FrameProbe::kept = nullptr;
    }
    void TearDown() override {
        tqwire::closeStream(stream_);
        ::close(fds_[1]);
        Machine::clearIndex();
        Machine::clearTestResolver();
    }
    int run(Ending e, Machine* peer) {
        FrameProbe::ending = e;
        return CommandDriver<FrameProbe>::run(*stream_, peer, nullptr);
    }
    int fds_[2];
    TqStream* stream_ = nullptr;
    Machine* peer_ = nullptr;
};

TEST_F(FrameTest, ResultCountsAndControlHoldByEnding) {
    struct Case {
        const char* what;
        Ending ending;
        int result, failures, controlCalls;
    } cases[] = {
        {"good status, still connected", Ending::Good, 1, 0, 1},
        {"handler marked the exchange failed", Ending::Failed, 0, 1, 1},
        {"good status, the connection is gone", Ending::ConnectionLost, 0, 0, 1},
        {"refused by the filter: nothing runs", Ending::Refused, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one peer and one set of statics: the counter and controlCalls start
        // again at 0, while destroyed runs on and is compared with its value before the run.
        peer_->transactionCounter().reset();
        FrameProbe::controlCalls = 0;
        // A fresh connection for each case.
        tqwire::closeStream(stream_);
        ::close(fds_[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        stream_ = tqwire::openStream(fds_[0]);
        int destroyedBefore = FrameProbe::destroyed;
        EXPECT_EQ(run(c.ending, peer_), c.result);
        EXPECT_EQ(peer_->transactionCounter().getData(TransActionCounter::TRANS_RECEIVED), 1);
        EXPECT_EQ(peer_->transactionCounter().getData(TransActionCounter::TRANS_RECEIVE_FAILED), c.failures);
        EXPECT_EQ(FrameProbe::controlCalls, c.controlCalls);
        EXPECT_FALSE(tqtrans::holdsControl()); // given back after the run
        EXPECT_EQ(FrameProbe::destroyed, destroyedBefore + 1);
    }
    // The flag is the one left by the lost-connection case, the last to run do_command(); the
    // refused case doesn't reach it.
    EXPECT_TRUE(FrameProbe::heldControlInside);
}

TEST_F(FrameTest, AReferenceTheHandlerKeepsOutlivesTheDriver) {
    EXPECT_EQ(run(Ending::KeepsReference, peer_), 1);
    ASSERT_NE(FrameProbe::kept, nullptr);
    EXPECT_EQ(FrameProbe::destroyed, 0);
    EXPECT_EQ(FrameProbe::kept->display_ref(), 1);
    FrameProbe::kept->rel_ref("handler done");
    EXPECT_EQ(FrameProbe::destroyed, 1);
}

TEST_F(FrameTest, APeerlessRequestIsServedWithoutCounting) {
    EXPECT_EQ(run(Ending::Good, nullptr), 1);
    EXPECT_EQ(FrameProbe::destroyed, 1);
}

// ---- the main sequence and signals --------------------------------------------------

class SequenceDaemon : public TqNetProcess {
public:
    explicit SequenceDaemon(int out) : TqNetProcess(2), out_(out) { settings_.ephemeralPorts = true; }
    // Like the other hooks here, notes its name first and then runs the base's version, so a line
    // shows that the hook was entered while the daemon still does its real work.
    int initialize(int argc, char** argv) override {
        note("initialize");
        return TqNetProcess::initialize(argc, argv);
    }
    int config() override {
        note("config");
        return TqNetProcess::config();
    }
    void set_sigs() override {
        note("set_sigs");
        TqNetProcess::set_sigs();
    }
    void startThreads() override {
        note("startThreads");
        TqNetProcess::startThreads();
        ::kill(getpid(), SIGTERM); // reaches the signal thread once it runs
    }
    void handleSigterm() override {
        note("sigterm");
        TqNetProcess::handleSigterm();
    }
    // Writes the whole line to the descriptor in one call: nothing sits in a buffer that _exit()
    // would drop, and short lines from different threads can't mix in the pipe. A failed write
    // ends the process with status 3.
    void note(const char* s) {
        std::string line = std::string(s) + "\n";
        if (::write(out_, line.data(), line.size()) < 0) _exit(3);
    }
    using TqNetProcess::dispatchSignal;

private:
    int out_;
};

// The limit holds for one wait, not for the whole read, so a writer that keeps sending keeps it
// going. It ends on silence, end of file or an error, and returns what has come by then.
std::string readAllWithin(int fd, int ms) {
    std::string out;
    char buf[256];
    while (tqsock::waitReadable(fd, ms) == 1) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs body(fd) in a child process that ends with its result; answers what
// the child wrote to fd, and its wait status. A child that hangs is killed
// (ended false).
struct ChildRun {
    std::string out;
    int status = 0;
    bool ended = true;
};

ChildRun runInChild(const std::function<int(int)>& body) {
    ChildRun r;
    int p[2];
    if (pipe(p) != 0) {
        r.ended = false;
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        alarm(20); // a child that hangs ends anyway
        _exit(body(p[1]));
    }
    ::close(p[1]);
    // Reads the pipe before waiting for the child, so a child with much to write can't block on a
    // full pipe.
    r.out = readAllWithin(p[0], 10000);
    ::close(p[0]);
    // Up to 200 polls of 50 ms, about 10 s. A child that has ended is reaped here; the next
    // waitpid() then answers -1 and leaves r.status alone, so only a child still running gives 0
    // and is killed.
    for (int i = 0; i < 200 && waitpid(pid, &r.status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid, &r.status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &r.status, 0);
        r.ended = false;
    }
    return r;
}

TEST(NetProcessMain, HooksRunInOrderAndSigtermEndsTheDaemon) {
    ChildRun r = runInChild([](int fd) {
        int rc;
        {
            SequenceDaemon d(fd);
            rc = d.main(0, nullptr);
            d.note("returned");
        }
        return rc;
    });
    ASSERT_TRUE(r.ended) << "the daemon did not end; it wrote:\n" << r.out;
    EXPECT_EQ(r.out, "initialize\nconfig\nset_sigs\nstartThreads\nsigterm\nreturned\n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
}

TEST(NetProcessMain, DashVPrintsTheVersionLineAndStartsNothing) {
    ChildRun r = runInChild([](int fd) {
        // Standard output and the hooks' notes share the pipe, so a hook that ran would add a line
        // and break the exact comparison below.
        if (dup2(fd, STDOUT_FILENO) < 0) return 3;
        char name[] = "seqd", v[] = "-v";
        char* argv[] = {name, v, nullptr};
        SequenceDaemon d(fd);
        return d.main(2, argv);
    });
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    // The daemon's name, release, level, date, system and protocol version;
    // no hook ran.
    std::string want = std::string("TqNetProcess     ") + TQ_RELEASE + "  " + TQ_BUILD_LEVEL + "  " + TQ_BUILD_DATE +
                       "  " + TQ_BUILD_SYSTEM + "  " + std::to_string(TQ_PROTOCOL_VERSION) + "\n";
    EXPECT_EQ(r.out, want);
}

TEST(NetProcessMain, SigtermDuringShutdownIsIgnored) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        SequenceDaemon d(p[1]);
        // The shutdown must come before the signal, which is dispatched by a direct call, without
        // a signal thread. An empty pipe then shows that handleSigterm() was not entered.
        d.shutdown();
        d.dispatchSignal(SIGTERM); // already shutting down: the hook does not run
    }
    ::close(p[1]);
    EXPECT_EQ(readAllWithin(p[0], 100), "");
    ::close(p[0]);
}

TEST(NetProcessMain, SingleThreadedProgramsRunNoThreadsAndQueueInline) {
    // The hooks record their names and skip the base's versions, so the order is tested without a
    // real configuration. startThreads() notes itself too: its absence from seq shows that main()
    // did not call it.
    struct Single : TqSingleNetProcess {
        std::vector<std::string> seq;
        Single() : TqSingleNetProcess(0) {}
        int initialize(int, char**) override {
            seq.push_back("initialize");
            return 0;
        }
        int config() override {
            seq.push_back("config");
            return 0;
        }
        void set_sigs() override {
            seq.push_back("set_sigs");
            registerSignal(SIGUSR1);
        }
        void startThreads() override { seq.push_back("startThreads"); }
    };
    Single s;
    EXPECT_EQ(s.main(0, nullptr), 0);
    EXPECT_EQ(s.seq, (std::vector<std::string>{"initialize", "config", "set_sigs"}));
    EXPECT_TRUE(MachineQueue::inlineMode());
    ::raise(SIGUSR1); // recorded, not fatal
    // Taking the signal clears it, so the second call answers 0.
    EXPECT_EQ(TqSingleNetProcess::takeRecordedSignal(), SIGUSR1);
    EXPECT_EQ(TqSingleNetProcess::takeRecordedSignal(), 0);
    // Inline mode and the signal's disposition belong to the whole process and would carry over
    // into later tests.
    MachineQueue::setInlineMode(false);
    signal(SIGUSR1, SIG_DFL);
}

TEST(NetProcessQueues, EntryPointsRouteToTheirPeerKind) {
    seen().reset();
    Machine::clearIndex();
    TestDaemon d;
    int port = d.startStreamConnectionThread(0);
    // Copies the stream's route word when the request is carried out. Both kinds start as 0, so
    // the receiver found in the word must come from the entry point.
    struct Probe : SendInt {
        uint32_t* route;
        Probe(uint32_t* r) : SendInt(ECHO, TQ_SOCK_STREAM, 1), route(r) { setKinds(0, 0); }
        void do_command() override {
            *route = stream()->routeFlag();
            SendInt::do_command();
        }
    };
    struct Case {
        int (TqNetProcess::*entry)(OutboundTransAction*);
        PeerEndpoint NetProcessSettings::*where;
        int receiver;
    } cases[] = {
        {&TqNetProcess::queueNegotiator, &NetProcessSettings::negotiator, TQ_KIND_CM},
        {&TqNetProcess::queueCollector, &NetProcessSettings::collector, TQ_KIND_CM},
        {&TqNetProcess::queueResourceManager, &NetProcessSettings::resourceManager, TQ_KIND_RESMGR},
        {&TqNetProcess::queueRegionalManager, &NetProcessSettings::regionalManager, TQ_KIND_REGMGR},
    };
    for (const Case& c : cases) {
        uint32_t route = 0;
        auto* tx = new Probe(&route);
        // The test's own reference lets the transaction survive both the refused attempt and the
        // queue's release, so the same object can be queued a second time.
        tx->get_ref("test");
        EXPECT_EQ((d.*c.entry)(tx), 0); // no host configured: refused, still ours
        EXPECT_EQ(tx->display_ref(), 1);
        (d.settings().*c.where).host = "127.0.0.1";
        (d.settings().*c.where).port = port;
        EXPECT_EQ((d.*c.entry)(tx), 1);
        // do_command() writes route, a local of this loop, while the queue works; without the wait
        // it could be read too early, or written after it is gone.
        ASSERT_TRUE(Machine::get_machine("127.0.0.1")->getQueue(port, TQ_SOCK_STREAM)->waitIdle(5000));
        EXPECT_EQ(route, tqRouteWord(0, c.receiver, ECHO)); // the sender is transactionOrigin()
        tx->rel_ref("test");
        (d.settings().*c.where) = PeerEndpoint();
    }
    Machine::clearIndex();
}

} // namespace
