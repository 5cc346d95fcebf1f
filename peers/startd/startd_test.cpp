#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "peers/lib/PeerRequest.h"
#include "peers/lib/peer_test_util.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

using nettest::waitFor;
using peertest::fields;
using peertest::Scratch;

// ---- option and name parsing -----------------------------------------------------

TEST(StartdOptions, KnownStepsAreReadAsIdStateAndDispatch) {
    struct Case {
        const char* text;
        bool ok;
        const char* id;
        int state;
        long long dispatch;
    } cases[] = {
        {"n1.example.12.0:4", true, "n1.example.12.0", 4, 0},
        {"n1.12.0:RUNNING:1766350000", true, "n1.12.0", 4, 1766350000},
        {"n1.12.0:complete", true, "n1.12.0", 11, 0},
        {"n1.12.0:preempted:0", true, "n1.12.0", 18, 0},
        {"", false, "", 0, 0},
        {"n1.12.0", false, "", 0, 0},
        {":4", false, "", 0, 0},
        {"n1.12.0:sleeping", false, "", 0, 0},
        {"n1.12.0:-3", false, "", 0, 0},
        {"n1.12.0:4:soon", false, "", 0, 0},
        {"n1.12.0:4:-1", false, "", 0, 0},
        {"n1.12.0:4:5:6", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        KnownStep k;
        std::string why;
        EXPECT_EQ(parseKnownStep(c.text, &k, &why), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(k.id, c.id);
        EXPECT_EQ(k.state, c.state) << c.text;
        EXPECT_EQ(k.dispatch, c.dispatch) << c.text;
    }
}

TEST(StartdOptions, OwnOptionsAreTakenOutAndCommonOnesKeepTheirValues) {
    std::vector<std::string> args{"Talvo_startd",  "-f",       "-C",     "--step",        "-c", "/comm",    "--step",
                                  "a.1.0:4",       "--record", "--step", "--execute-dir", "/x", "--schedd", "s1",
                                  "--status-port", "7000"};
    StartdOptions o;
    ASSERT_EQ(takeStartdOptions(args, &o), "");
    // "--step" after -C and --record is their value, not an option.
    EXPECT_EQ(args,
              (std::vector<std::string>{"Talvo_startd", "-f", "-C", "--step", "-c", "/comm", "--record", "--step"}));
    ASSERT_EQ(o.steps.size(), 1u);
    EXPECT_EQ(o.steps[0].id, "a.1.0");
    EXPECT_EQ(o.executeDir.value_or(""), "/x");
    EXPECT_EQ(o.schedd.value_or(""), "s1");
    EXPECT_EQ(o.statusPort.value_or(0), 7000);

    for (std::vector<std::string> bad :
         {std::vector<std::string>{"p", "--step"}, std::vector<std::string>{"p", "--step", "nostate"},
          std::vector<std::string>{"p", "--execute-dir", "relative/dir"},
          std::vector<std::string>{"p", "--status-port", "0"}, std::vector<std::string>{"p", "--schedd", ""}}) {
        StartdOptions b;
        EXPECT_NE(takeStartdOptions(bad, &b), "") << bad[1];
    }
}

TEST(StartdOptions, TheScheddOfAStepIsItsIdWithoutJobAndStepNumbers) {
    struct Case {
        const char* id;
        const char* schedd;
    } cases[] = {
        {"sched1.example.com.12.0", "sched1.example.com"},
        {"s1.7.3", "s1"},
        {"s1.7", ""},
        {"s1.x.0", ""},
        {".7.0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scheddOfStep(c.id), c.schedd) << c.id;
}

// ---- the execute directory -------------------------------------------------------

TEST(StartdSmt, TheKernelsSmtStateIsReadAsOnOffOrUnknown) {
    Scratch s;
    struct {
        const char* text; // null: no file
        int state;
    } cases[] = {
        {"0\n", Status::SMT_OFF},       {"1\n", Status::SMT_ON},
        {"1", Status::SMT_ON},          {"", Status::SMT_UNKNOWN},
        {"2\n", Status::SMT_UNKNOWN},   {"10\n", Status::SMT_UNKNOWN},
        {"on\n", Status::SMT_UNKNOWN},  {"notsupported\n", Status::SMT_UNKNOWN},
        {nullptr, Status::SMT_UNKNOWN},
    };
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        const std::string name = "smt" + std::to_string(i++);
        if (c.text) s.write(name, c.text);
        EXPECT_EQ(startdSmtState(s.path(name).c_str()), c.state);
    }
    // A directory where the file should be.
    ASSERT_EQ(::mkdir(s.path("dir").c_str(), 0700), 0);
    EXPECT_EQ(startdSmtState(s.path("dir").c_str()), Status::SMT_UNKNOWN);
}

TEST(StartdExecuteDir, AStepDirectoryIsRemovedWholeAndOnlyInsideTheExecuteDirectory) {
    Scratch s;
    std::string exec = s.path("execute");
    ASSERT_EQ(::mkdir(exec.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((exec + "/n1.5.0").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((exec + "/n1.5.0/sub").c_str(), 0700), 0);
    s.write("execute/n1.5.0/sub/out", "x");
    std::string why;
    EXPECT_EQ(removeStepDirectory(exec, "n1.5.0", &why), RemoveResult::REMOVED) << why;
    EXPECT_FALSE(s.exists("execute/n1.5.0"));
    EXPECT_EQ(removeStepDirectory(exec, "n1.5.0", &why), RemoveResult::ABSENT);

    // A step directory that is a link: the link goes, what it points at stays.
    ASSERT_EQ(::mkdir(s.path("outside").c_str(), 0700), 0);
    s.write("outside/keep", "precious");
    ASSERT_EQ(::symlink(s.path("outside").c_str(), (exec + "/n1.6.0").c_str()), 0);
    EXPECT_EQ(removeStepDirectory(exec, "n1.6.0", &why), RemoveResult::REMOVED);
    EXPECT_FALSE(s.exists("execute/n1.6.0"));
    EXPECT_TRUE(s.exists("outside/keep"));

    // A link inside a step directory is not followed either.
    ASSERT_EQ(::mkdir((exec + "/n1.7.0").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(s.path("outside").c_str(), (exec + "/n1.7.0/link").c_str()), 0);
    EXPECT_EQ(removeStepDirectory(exec, "n1.7.0", &why), RemoveResult::REMOVED);
    EXPECT_TRUE(s.exists("outside/keep"));

    // Names that would leave the directory, or name it, are refused.
    ASSERT_EQ(::mkdir((exec + "/victim").c_str(), 0700), 0);
    for (const char* id : {"", ".", "..", "../outside", "victim/..", "a/b", "/tmp", "..hidden"}) {
        why.clear();
        EXPECT_EQ(removeStepDirectory(exec, id, &why), RemoveResult::REFUSED) << id;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_TRUE(s.exists("outside/keep"));
    EXPECT_TRUE(s.exists("execute/victim"));
    EXPECT_TRUE(s.exists("execute"));
    // Without an absolute execute directory nothing is removed.
    EXPECT_EQ(removeStepDirectory("", "victim", &why), RemoveResult::REFUSED);
    EXPECT_EQ(removeStepDirectory("execute", "victim", &why), RemoveResult::REFUSED);
    EXPECT_TRUE(s.exists("execute/victim"));
}

// ---- the stand-in at work --------------------------------------------------------

namespace {

// The schedd's status port, played by hand: reads JobStatus requests and
// answers each with `answer`; after 99 it reads the networks record.
class StatusPort {
public:
    struct Got {
        std::string step;
        int dispatch = 0;
        int state = -1;
        int networks = -1;
        int exit = 0;
        int messages = 0;
        int smt = -2;
    };
    explicit StatusPort(int answer) : answer_(answer) {
        std::string why;
        fd_ = tqsock::listenInet(0, TQ_SOCK_STREAM, &port_, &why);
        thread_ = std::thread([this] { serve(); });
    }
    ~StatusPort() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // What arrived, once there are n statuses or the wait is over: the port
    // records a status only after its answer went out, so the startd can
    // have seen the answer first.
    std::vector<Got> got(size_t n) {
        std::vector<Got> out;
        waitFor(
            [&] {
                std::lock_guard<std::mutex> g(lock_);
                out = got_;
                return out.size() >= n;
            },
            3000);
        return out;
    }

private:
    void serve() {
        while (!stop_) {
            if (tqsock::waitReadable(fd_, 50) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            TqStream* s = tqwire::openStream(c);
            tqwire::setTimeoutMs(*s, 2000);
            uint32_t route = 0;
            int version = 0;
            // JobStatus (63), and AcctUpdate (60), kept as state 60.
            while (!stop_ && tqwire::readHeader(*s, &route, &version) &&
                   ((route & 0xFFFFFF) == 63 || (route & 0xFFFFFF) == 60)) {
                const bool acct = (route & 0xFFFFFF) == 60;
                Got g;
                string id;
                Element* e = nullptr;
                s->decode();
                bool ok = s->route(id) && (acct || s->route(g.dispatch)) && tq_route_item(*s, e);
                if (auto* st = dynamic_cast<Status*>(e)) {
                    g.state = acct ? 60 : st->state();
                    g.exit = st->exitStatus;
                    g.smt = st->smt;
                    g.messages = st->messages.size();
                }
                if (e) tq_release_element(e);
                if (!ok) break;
                s->skiprecord();
                g.step = id.c_str();
                s->encode();
                int a = answer_;
                if (!s->route(a) || !s->endofrecord(TRUE)) break;
                if (answer_ == 99) {
                    s->decode();
                    if (s->route(g.networks)) s->skiprecord();
                }
                std::lock_guard<std::mutex> l(lock_);
                got_.push_back(g);
            }
            tqwire::closeStream(s);
        }
    }
    int answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Got> got_;
};

class StartdTest : public testing::Test {
protected:
    void SetUp() override {
        Machine::clearIndex();
        HierarchicalCommunique::setTimeouts(1000, 5000);
        exec_ = scratch_.path("execute");
        ::mkdir(exec_.c_str(), 0700);
    }
    void TearDown() override { daemon_.reset(); }

    StartdStandIn* start(StartdOptions so, PeerOptions o = {}) {
        daemon_ = std::make_unique<StartdStandIn>();
        o.recordFile = scratch_.path("record");
        o.ports["startd"] = 0;
        if (!so.executeDir) so.executeDir = exec_;
        if (!so.schedd) so.schedd = "127.0.0.1";
        daemon_->settings().readTimeoutMs = 3000;
        daemon_->setOptions(o);
        daemon_->setStartdOptions(so);
        daemon_->initCommandTable();
        EXPECT_EQ(daemon_->config(), 0);
        EXPECT_EQ(daemon_->start(), 0);
        return daemon_.get();
    }

    // Sends one 103 to every destination (each a name of this machine) and
    // answers the failures the root got back.
    std::vector<std::pair<std::string, int>> send(HierarchicalData* payload, const std::vector<std::string>& to,
                                                  const char* originator = "root") {
        payload->get_ref("test");
        {
            HierarchicalCommunique hc(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
            hc.destination(to);
            hc.port(daemon_->boundPort("startd"));
            hc.originator(originator);
            hc.data(payload);
            hc.rootSend();
        }
        std::vector<std::pair<std::string, int>> out;
        string name;
        int code = 0;
        for (int i = 0; payload->getErrorMachine(i, name, code); ++i) out.push_back({name.c_str(), code});
        payload->rel_ref("test");
        return out;
    }
    static StartdJobCmd* jobCmd(int command, const char* step, time_t dispatch = 0) {
        auto* p = new StartdJobCmd;
        p->command = command;
        p->stepId = step;
        p->dispatchTime = dispatch;
        p->nodeList.insert(string("n1"));
        p->nodeList.insert(string("n2"));
        return p;
    }
    // The record lines of direction `dir`, once there are n of them.
    std::vector<std::vector<std::string>> lines(const char* dir, size_t n) {
        std::vector<std::vector<std::string>> out;
        waitFor(
            [&] {
                out.clear();
                for (const auto& l : daemon_->recorder().lines()) {
                    auto f = fields(l);
                    if (f.size() == 7 && f[1] == dir) out.push_back(f);
                }
                return out.size() >= n;
            },
            3000);
        return out;
    }

    Scratch scratch_;
    std::string exec_;
    std::unique_ptr<StartdStandIn> daemon_;
};

} // namespace

// Verify of a known step re-sends its status to the schedd's status port;
// of an unknown step it is recorded and dropped.  Both count as delivered.
TEST_F(StartdTest, VerifyResendsTheStatusOfAKnownStepAndDropsAnUnknownOne) {
    for (int answer : {1, 99, -1}) {
        SCOPED_TRACE(answer);
        StatusPort schedd(answer);
        StartdOptions so;
        so.statusPort = schedd.port();
        so.steps.push_back({"s1.4.0", Status::RUNNING, 1766350000});
        start(so);

        EXPECT_TRUE(send(jobCmd(STARTD_VERIFY, "s1.4.0", 1766350000), {"127.0.0.1"}).empty());
        EXPECT_TRUE(send(jobCmd(STARTD_VERIFY, "s1.9.0"), {"127.0.0.1"}).empty());

        auto in = lines("in", 2);
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0][2], "55");
        EXPECT_EQ(in[0][3], "Verify");
        EXPECT_EQ(in[0][5], "step=\"s1.4.0\",command=55,dispatch=1766350000,machines=[\"n1\",\"n2\"]");
        EXPECT_EQ(in[0][6], "status:4");
        EXPECT_EQ(in[1][6], "dropped: unknown step");

        auto out = lines("out", 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][2], "63");
        EXPECT_EQ(out[0][5], "step=\"s1.4.0\",dispatch=1766350000,state=4");
        EXPECT_EQ(out[0][6], answer == 99 ? "int:99 networks:" + std::to_string(startdNetworkCount())
                                          : "int:" + std::to_string(answer));
        auto got = schedd.got(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].step, "s1.4.0");
        EXPECT_EQ(got[0].dispatch, 1766350000);
        EXPECT_EQ(got[0].state, Status::RUNNING);
        EXPECT_EQ(got[0].networks, answer == 99 ? startdNetworkCount() : -1);
        daemon_.reset();
    }
}

// A command for another dispatch of a known step is not this step's; a
// status that cannot reach the schedd is recorded as closed.
TEST_F(StartdTest, VerifyOfAnotherDispatchIsIgnoredAndAnUnreachableScheddIsRecorded) {
    StartdOptions so;
    so.steps.push_back({"s1.4.0", Status::RUNNING, 100});
    so.steps.push_back({"s1.5.0", Status::PREEMPTED, 0});
    // Nothing listens there.
    int closedPort = 0;
    {
        std::string why;
        int fd = tqsock::listenInet(0, TQ_SOCK_STREAM, &closedPort, &why);
        ::close(fd);
    }
    so.statusPort = closedPort;
    start(so);
    EXPECT_TRUE(send(jobCmd(STARTD_VERIFY, "s1.4.0", 200), {"127.0.0.1"}).empty());
    // Dispatch 0 in the command, or in the step, matches any.
    EXPECT_TRUE(send(jobCmd(STARTD_VERIFY, "s1.5.0", 300), {"127.0.0.1"}).empty());
    auto in = lines("in", 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0][6], "ignored: dispatch time");
    EXPECT_EQ(in[1][6], "status:18");
    auto out = lines("out", 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][5], "step=\"s1.5.0\",dispatch=300,state=18");
    EXPECT_EQ(out[0][6], "closed");
}

// Without a configured schedd the status goes to the host the step id
// names; an id that names none leaves nowhere to send it.
TEST_F(StartdTest, AStepIdThatNamesNoScheddLeavesTheStatusUnsent) {
    StartdOptions so;
    so.schedd = "";
    so.steps.push_back({"oddname", Status::RUNNING, 0});
    start(so);
    EXPECT_EQ(daemon_->statusTarget("s1.example.4.0").first, "s1.example");
    EXPECT_TRUE(send(jobCmd(STARTD_VERIFY, "oddname"), {"127.0.0.1"}).empty());
    auto in = lines("in", 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0][6], "closed: no schedd for the status");
    EXPECT_TRUE(lines("out", 0).empty());
}

TEST_F(StartdTest, RmStartdFilesRemovesTheStepDirectoryAndRefusesOtherPaths) {
    start({});
    ASSERT_EQ(::mkdir((exec_ + "/s1.4.0").c_str(), 0700), 0);
    scratch_.write("execute/s1.4.0/a.out", "x");
    scratch_.write("precious", "x");
    EXPECT_TRUE(send(jobCmd(STARTD_RM_FILES, "s1.4.0", 7), {"127.0.0.1"}).empty());
    EXPECT_TRUE(send(jobCmd(STARTD_RM_FILES, "s1.4.0", 7), {"127.0.0.1"}).empty());
    EXPECT_TRUE(send(jobCmd(STARTD_RM_FILES, "../precious"), {"127.0.0.1"}).empty());
    auto in = lines("in", 3);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0][2], "17");
    EXPECT_EQ(in[0][3], "RmStartdFiles");
    EXPECT_EQ(in[0][6], "removed");
    EXPECT_EQ(in[1][6], "absent");
    EXPECT_EQ(in[2][6].rfind("refused", 0), 0u) << in[2][6];
    EXPECT_FALSE(scratch_.exists("execute/s1.4.0"));
    EXPECT_TRUE(scratch_.exists("precious"));
    EXPECT_TRUE(lines("out", 0).empty());
}

// The optional parts of a command are recorded only when it carries them;
// the payload the node delivered is the stand-in's own kind.
TEST_F(StartdTest, TheArgumentAndTheAdapterFlagOfACommandAreRecorded) {
    start({});
    auto* sig = jobCmd(STARTD_SIGNAL, "s1.4.0");
    sig->argument = 0;
    sig->hasArgument = 1;
    auto* pre = jobCmd(STARTD_PREEMPT, "s1.4.0");
    pre->adapter_preemptable = 1;
    auto* plain = jobCmd(STARTD_SIGNAL, "s1.4.0");
    plain->argument = 15; // no presence flag: not an argument
    for (StartdJobCmd* c : {sig, pre, plain}) EXPECT_TRUE(send(c, {"127.0.0.1"}).empty());
    auto in = lines("in", 3);
    ASSERT_EQ(in.size(), 3u);
    const std::string base = "step=\"s1.4.0\",command=";
    EXPECT_EQ(in[0][5], base + "219,dispatch=0,machines=[\"n1\",\"n2\"],argument=0");
    EXPECT_EQ(in[1][5], base + "95,dispatch=0,machines=[\"n1\",\"n2\"],adapter_preemptable=1");
    EXPECT_EQ(in[2][5], base + "219,dispatch=0,machines=[\"n1\",\"n2\"]");
    EXPECT_EQ(HierJobCmd::_allocFcn, &StartdJobCmd::allocStartdJobCmd);
}

// What S0 does not serve is recorded; a start order is reported back as not
// delivered, so that the schedd does not wait for a step that never starts.
TEST_F(StartdTest, PayloadsNotServedAreRecordedAndAStartOrderFails) {
    start({});
    EXPECT_TRUE(send(jobCmd(STARTD_REMOVE, "s1.4.0"), {"127.0.0.1"}).empty());
    auto* mp = new StartdMasterPort;
    mp->stepId = "s1.4.0";
    mp->port = 4711;
    mp->host = "n1";
    EXPECT_TRUE(send(mp, {"127.0.0.1"}).empty());
    auto* so = new StartdStartOrder;
    so->stepId = "s1.4.0";
    auto failed = send(so, {"127.0.0.1"});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (std::pair<std::string, int>{"127.0.0.1", HIC_DELIVERY_FAILED}));
    auto in = lines("in", 3);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0][3], "Remove");
    EXPECT_EQ(in[0][6], "not served in S0");
    EXPECT_EQ(in[1][3], "HierMasterPort");
    EXPECT_EQ(in[1][5], "step=\"s1.4.0\",port=4711,host=\"n1\"");
    EXPECT_EQ(in[2][3], "JobStartOrder");
    EXPECT_EQ(in[2][5], "step=\"s1.4.0\",command=0");
}

// Stage S1: a start order is taken and recorded with the order's type, and
// InitiateExec is answered as told (or not at all with "none").
TEST_F(StartdTest, AcceptedStartOrdersAndInitiateExecAnswersAsTold) {
    StartdOptions so;
    so.acceptStarts = true;
    so.execAnswer = -1;
    start(so);
    auto* order = new StartdStartOrder(1);
    order->stepId = "s1.4.0";
    EXPECT_TRUE(send(order, {"127.0.0.1"}).empty());
    auto r = sendPeerRequest("127.0.0.1", daemon_->boundPort("startd"), STARTD_INITIATE_EXEC, TQ_KIND_SCHEDD,
                             TQ_KIND_STARTD, {PeerItem::str("s1.4.0")}, true, 3000);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->answer.value_or(0), -1);
    auto in = lines("in", 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0][3], "JobStartOrder");
    EXPECT_EQ(in[0][5], "step=\"s1.4.0\",command=1,order=149");
    EXPECT_EQ(in[0][6], "accepted");
    EXPECT_EQ(in[1][2], "64");
    EXPECT_EQ(in[1][5], "step=\"s1.4.0\"");
    EXPECT_EQ(in[1][6], "int:-1");

    // The schedd's direct vacate request is recorded and answered 0.
    auto v = sendPeerRequest("127.0.0.1", daemon_->boundPort("startd"), STARTD_VACATE, TQ_KIND_SCHEDD, TQ_KIND_STARTD,
                             {PeerItem::str("s1.4.0")}, true, 3000);
    EXPECT_TRUE(v->ok);
    EXPECT_EQ(v->answer.value_or(-9), 0);
    auto vin = lines("in", 3);
    ASSERT_EQ(vin.size(), 3u);
    EXPECT_EQ(vin[2][2], "56");
    EXPECT_EQ(vin[2][3], "StartdVacate");
    EXPECT_EQ(vin[2][5], "step=\"s1.4.0\"");
    EXPECT_EQ(vin[2][6], "int:0");

    std::vector<std::string> args{"Talvo_startd", "--accept-starts", "--exec-answer", "none"};
    StartdOptions parsed;
    ASSERT_EQ(takeStartdOptions(args, &parsed), "");
    EXPECT_TRUE(parsed.acceptStarts);
    EXPECT_FALSE(parsed.execAnswer.has_value());
    std::vector<std::string> bad{"Talvo_startd", "--exec-answer", "soon"};
    EXPECT_NE(takeStartdOptions(bad, &parsed), "");
}

// Nine names of this machine: the library cuts them into eight sub-lists,
// so the head of the first relays to the second name, after its own answer.
// Every name gets the payload once; the root hears its heads' failures, and
// a failure below a relay comes to the originator's schedd port as a 102.
TEST_F(StartdTest, TheTreeRelaysToEveryNodeAndReturnsTheirFailures) {
    // The originator's schedd: a listener that takes one 102.
    int port = 0;
    int lfd = nettest::listenLoopback(&port);
    ASSERT_GE(lfd, 0);
    StartdOptions opts;
    opts.statusPort = port;
    start(opts);
    std::vector<std::string> to;
    for (int i = 1; i <= 9; ++i) to.push_back("127.0.0." + std::to_string(i));
    ASSERT_EQ(::mkdir((exec_ + "/s1.4.0").c_str(), 0700), 0);
    EXPECT_TRUE(send(jobCmd(STARTD_RM_FILES, "s1.4.0"), to, "127.0.0.1").empty());
    auto in = lines("in", 9);
    EXPECT_EQ(in.size(), 9u);
    int removed = 0;
    for (const auto& f : in) removed += f[6] == "removed";
    EXPECT_EQ(removed, 1);
    auto* so = new StartdStartOrder;
    so->stepId = "s1.4.0";
    auto failed = send(so, to, "127.0.0.1");
    // The eight heads answer for themselves.
    EXPECT_EQ(failed.size(), 8u);
    for (const auto& f : failed) EXPECT_EQ(f.second, HIC_DELIVERY_FAILED) << f.first;
    ASSERT_EQ(tqsock::waitReadable(lfd, 10000), 1);
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    ASSERT_GE(cfd, 0);
    TqStream* s = tqwire::openStream(cfd);
    ASSERT_NE(s, nullptr);
    tqwire::setTimeoutMs(*s, 5000);
    uint32_t route = 0;
    int version = 0;
    ASSERT_TRUE(tqwire::readHeader(*s, &route, &version));
    EXPECT_EQ(route, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, TQ_HIERARCHICAL_FAILURE));
    Element* e = nullptr;
    int count = 0;
    string name;
    int code = 0;
    EXPECT_TRUE(tq_route_item(*s, e) && s->route_count(count) && count == 1 && s->route(name) && s->route(code));
    EXPECT_NE(dynamic_cast<JobStartOrder*>(e), nullptr);
    if (e) tq_release_element(e);
    EXPECT_EQ(std::string(name.c_str()), "127.0.0.2");
    EXPECT_EQ(code, HIC_DELIVERY_FAILED);
    tqwire::closeStream(s);
}

TEST_F(StartdTest, ControlsRefusedPeersSilenceAndBadInput) {
    // A peer that is not admitted: the connection closes, nothing is delivered.
    {
        PeerOptions o;
        o.allow.push_back("some-other-host");
        start({}, o);
        ASSERT_EQ(::mkdir((exec_ + "/s1.4.0").c_str(), 0700), 0);
        auto failed = send(jobCmd(STARTD_RM_FILES, "s1.4.0"), {"127.0.0.1"});
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].second, HIC_DELIVERY_FAILED);
        auto in = lines("in", 1);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0][2], "103");
        EXPECT_EQ(in[0][6], "refused");
        EXPECT_TRUE(scratch_.exists("execute/s1.4.0"));
        daemon_.reset();
    }
    // Silent: read, never answered; the root gives up at its answer time-out.
    {
        std::filesystem::remove(scratch_.path("record"));
        PeerOptions o;
        o.silent = true;
        start({}, o);
        HierarchicalCommunique::setTimeouts(1000, 500);
        auto failed = send(jobCmd(STARTD_RM_FILES, "s1.4.0"), {"127.0.0.1"});
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].second, HIC_DELIVERY_FAILED);
        auto in = lines("in", 1);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0][6], "silent");
        EXPECT_TRUE(scratch_.exists("execute/s1.4.0"));
        daemon_.reset();
    }
    // A 103 whose body is not a hierarchical message is recorded as bad and
    // its connection closed.
    {
        start({});
        nettest::RawClient c(daemon_->boundPort("startd"));
        c.sendRecord(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 103), 204, {1, 2, 3});
        EXPECT_TRUE(c.closedByPeer(3000));
        auto bad = lines("bad", 1);
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0][2], "103");
        EXPECT_TRUE(lines("in", 0).empty());
    }
}

// ---- the autonomous stage, with a starter that only speaks the channel -------------

namespace {

// A start order for step JOB.0 of job JOB, of job type `type`.
StartdStartOrder* startOrder(const std::string& job, int type, time_t dispatch = 1766350000) {
    auto* j = new Job;
    j->get_ref("test");
    j->id(string(job.c_str()));
    auto* st = new Step;
    st->number = 0;
    st->jobType = type;
    st->dispatchTime = dispatch;
    j->addStep(st);
    auto* o = new StartdStartOrder(1);
    o->stepId = string((job + ".0").c_str());
    o->setJob(j);
    j->rel_ref("test");
    return o;
}

} // namespace

// The startd reads the starter's channel: junk is ignored, the reports
// become 3, 60 and the end with its wait status; a parallel step waits at 2
// for the master port; orders of other schedds or other jobs are refused.
TEST_F(StartdTest, TheAutonomousStageRunsOrdersThroughItsStarterAndReportsWhatItSays) {
    const std::string args = scratch_.path("starter.args");
    const std::string starter = scratch_.path("starter");
    std::ofstream(starter) << "#!/bin/sh\necho \"$@\" >>" << args
                           << "\necho 'running 1 5'\necho 'no report at all'\necho 'running 4242 1766350001'\n"
                              "echo 'ended 768 0 1 0 2 3 0 4 0 5 6'\n";
    ::chmod(starter.c_str(), 0755);
    StatusPort schedd(1);
    StartdOptions so;
    so.statusPort = schedd.port();
    so.autonomous = true;
    so.scheddList = std::vector<std::string>{"localhost"};
    so.starter = starter;
    so.checkpriv = "/bin/true";
    start(so);

    // Refused: another originator, a job of another schedd, an order without its step.
    EXPECT_EQ(send(startOrder("localhost.3", 0), {"127.0.0.1"}, "stranger").size(), 1u);
    EXPECT_EQ(send(startOrder("other.3", 0), {"127.0.0.1"}, "localhost").size(), 1u);
    auto* bare = new StartdStartOrder(1);
    bare->stepId = "localhost.3.0";
    EXPECT_EQ(send(bare, {"127.0.0.1"}, "localhost").size(), 1u);

    // A serial step runs at once.
    EXPECT_TRUE(send(startOrder("localhost.4", 0), {"127.0.0.1"}, "localhost").empty());
    auto got = schedd.got(4);
    ASSERT_EQ(got.size(), 4u);
    std::vector<int> states;
    for (const auto& g : got) states.push_back(g.state);
    EXPECT_EQ(states, (std::vector<int>{2, 3, 60, 11}));
    for (const auto& g : got) EXPECT_EQ(g.step, "localhost.4.0");
    EXPECT_EQ(got[1].dispatch, 1766350000);
    EXPECT_EQ(got[3].dispatch, 1766350000);
    EXPECT_EQ(got[3].exit, 768);
    // The ready report carries this machine's SMT state, the others none.
    EXPECT_EQ(got[0].smt, startdSmtState());
    EXPECT_EQ(got[1].smt, Status::SMT_UNKNOWN);
    EXPECT_EQ(got[3].smt, Status::SMT_UNKNOWN);
    // The same order again is not a second run.
    EXPECT_TRUE(send(startOrder("localhost.4", 0), {"127.0.0.1"}, "localhost").empty());

    // A parallel step: 2, then nothing until the master port starts it.
    EXPECT_TRUE(send(startOrder("localhost.5", 1), {"127.0.0.1"}, "localhost").empty());
    got = schedd.got(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].state, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(schedd.got(5).size(), 5u);
    auto* mp = new StartdMasterPort;
    mp->stepId = "localhost.5.0";
    mp->port = 4711;
    mp->host = "localhost";
    EXPECT_EQ(send(mp, {"127.0.0.1"}, "stranger").size(), 1u);
    mp = new StartdMasterPort;
    mp->stepId = "localhost.5.0";
    mp->port = 4711;
    mp->host = "localhost";
    EXPECT_TRUE(send(mp, {"127.0.0.1"}, "localhost").empty());
    got = schedd.got(8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[5].state, 3);
    EXPECT_EQ(got[6].state, 60);
    EXPECT_EQ(got[7].state, 11);
    EXPECT_EQ(got[7].step, "localhost.5.0");

    // The starter was started twice, with the step, the schedd and the paths.
    std::ifstream in(args);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_FALSE(std::getline(in, l3));
    EXPECT_EQ(l1, "run --schedd localhost --step localhost.4.0 --port 9605 --execute-dir " + exec_ +
                      " --checkpriv /bin/true");
    EXPECT_NE(l2.find("--step localhost.5.0"), std::string::npos);
    int refused = 0;
    for (const auto& l : daemon_->recorder().lines())
        if (l.find("\tJobStartOrder\t") != std::string::npos && l.find("\trefused: ") != std::string::npos) ++refused;
    EXPECT_EQ(refused, 3);
}
