// Tests of the schedd's hierarchical job commands: what a command carries,
// which machines of a step get it, the delivery down an in-process tree of
// recording startd nodes, and what a failed node does to the step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "schedd/ScheddHierSend.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddOrders.h"
#include "schedd/requests/table.h"
#include "schedd/steps/state/StepStates.h"
#include "schedd/model/schedd_test_util.h"
#include "thread/Semaphore.h"
#include "thread/TqThread.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/netproc/nettest_support.h"

namespace {

// Drives hierarchical job commands from the sender to in-process startd nodes and back through the
// failure handling. Part of the tests send over loopback, where a recording command notes each
// delivery in a shared log; others replace the sender's starter and inspect the message without a
// network. The rest hand failure reports to the schedd, directly or as an encoded request, and
// look at the recorded hook calls, the machine statuses and the log. The fixtures set static
// factories and a static host, which have to be put back before the objects behind them go.
std::vector<std::string> namesOf(const Vector<string>& v) {
    std::vector<std::string> out;
    // The cast gives a const list access to its index operator; the elements are just read and
    // copied.
    for (int i = 0; i < v.size(); ++i) out.emplace_back(const_cast<Vector<string>&>(v)[i].c_str());
    return out;
}

// ---- a recording startd node ------------------------------------------------------

struct Delivery {
    std::string node, originator, step;
    int command = 0;
    long long dispatch = 0;
    std::vector<std::string> nodeList;
    // Presence is kept apart from the value, because an argument of 0 that was given differs from
    // no argument at all.
    int argument = 0, hasArgument = 0;
};

// Shared by the node side, which appends, and the test thread, which reads. The lock covers got
// and failAt, and snapshot answers a copy so that a test can compare at leisure while deliveries
// may still arrive.
struct NodeLog {
    std::mutex lock;
    std::vector<Delivery> got;
    std::set<std::string> failAt;
    std::vector<Delivery> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }
};
// One log for the whole process, since the factory that makes the recording commands takes no
// argument to pass a log through. It outlives a single test, which is why SetUp clears it.
NodeLog& nodeLog() {
    static NodeLog l;
    return l;
}

std::string localAddressOfRequest() {
    TransAction* t = TransAction::current();
    if (!t || !t->stream()) return "?";
    struct sockaddr_in a {};
    socklen_t l = sizeof a;
    getsockname(tqwire::fd(*t->stream()), reinterpret_cast<struct sockaddr*>(&a), &l);
    char buf[64] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// What the library decodes at a node in this process: records the command
// and fails where it is told to.
struct RecordingCmd : ScheddJobCmd {
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override {
        Delivery d;
        d.node = localAddressOfRequest();
        d.originator = hc.originator();
        d.step = stepId.c_str();
        d.command = command;
        d.dispatch = static_cast<long long>(dispatchTime);
        d.nodeList = namesOf(nodeList);
        d.argument = argument;
        d.hasArgument = hasArgument;
        {
            std::lock_guard<std::mutex> g(nodeLog().lock);
            // A node told to fail still records its delivery, so a test finds it among the reached
            // nodes as well as among the failures. For other nodes rc is left as it came in.
            if (nodeLog().failAt.count(d.node)) rc = HIC_DELIVERY_FAILED;
            nodeLog().got.push_back(d);
        }
        // Signalled last, so that whoever waits on done finds rc set and the delivery already in
        // the log.
        done->v();
    }
};

class StartdNodes : public TqNetProcess {
public:
    StartdNodes() : TqNetProcess(TQ_KIND_STARTD) {
        commands_.set(TQ_HIERARCHICAL_MESSAGE, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run);
        settings_.readTimeoutMs = 5000;
    }
};

class HierSendTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        // The nodes decode an arriving command through this factory, so what they build is a
        // RecordingCmd that logs instead of acting.
        HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new RecordingCmd; };
        HierarchicalCommunique::setTimeouts(1000, 10000);
        {
            std::lock_guard<std::mutex> g(nodeLog().lock);
            nodeLog().got.clear();
            nodeLog().failAt.clear();
        }
        // The hooks note their call and the host index they were given and change nothing in the
        // step. A status that differs after a failure was therefore moved by the code under test,
        // not by a hook.
        states_.hooks.forceIdle = [this](ScheddStep*, int i) { record("idle " + std::to_string(i)); };
        states_.hooks.forceRemove = [this](ScheddStep*, int i) { record("remove " + std::to_string(i)); };
        states_.hooks.forceReject = [this](ScheddStep*, StepMachine*, const std::string&) { record("reject"); };
        host_ = std::make_unique<ScheddHierStates>(trees_, states_);
        host_->statusCommand = [this](StepMachine* m, ScheddStep*) {
            record(std::string("status ") + m->name.c_str());
        };
        ScheddJobCmd::host(host_.get());
    }
    void TearDown() override {
        // Sending threads can still use the nodes, the host and the trees, so they have to be idle
        // before any of these is taken down. It is an EXPECT, so a timeout fails the test and the
        // cleanup below still runs.
        EXPECT_TRUE(Thread::wait_till_idle(10000));
        net_.stop();
        nodes_.shutdown();
        // The static host pointer and the factory outlive the fixture; both are cleared before
        // host_ is destroyed.
        ScheddJobCmd::host(nullptr);
        HierJobCmd::_allocFcn = nullptr;
        for (ZmJob* j : jobs_) {
            trees_.deleteJob(j);
            j->rel_ref("test");
        }
        ScheddModelTest::TearDown();
    }

    // Listeners on 127.0.0.2 ... 127.0.0.(n+1), one port, one daemon object.
    void startNodes(int n) {
        ASSERT_EQ(net_.start(n), "");
        port_ = net_.port();
    }

    // A step in `stepState` on the given machines, each with its status.
    ScheddStep* makeStep(int number, int stepState, const std::vector<std::pair<std::string, int>>& machines,
                         time_t dispatch = 1766350000) {
        ZmJob* j = makeJob("sched", number, {0});
        ZmStep* st = stepOf(j, 0);
        // The state, dispatch time and machines are set before insertJob, so the trees receive a
        // finished step. The fields are written directly, which keeps any state change handling
        // out of the setup. The order of machines gives their host index: the second one is index
        // 1.
        st->state_ = stepState;
        st->dispatchTime = dispatch;
        for (auto& [name, state] : machines) st->addMachine(string(name.c_str()))->state_ = state;
        jobs_.push_back(j);
        EXPECT_EQ(trees_.insertJob(j, 0), 0);
        ScheddStep* ss = trees_.findStep(st->id(), "test");
        // The lookup's reference goes back at once; the tests use ss until TearDown takes the job
        // out of trees_.
        ss->rel_stepRef("test");
        return ss;
    }
    Status* statusOf(ScheddStep* ss, const char* machine) { return ss->step->machineStatus(string(machine)); }

    void record(const std::string& c) {
        // The hooks can be called from a sending thread while the test thread reads the list, so
        // both sides take callLock_, and calls() answers a copy.
        std::lock_guard<std::mutex> g(callLock_);
        calls_.push_back(c);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(callLock_);
        return calls_;
    }

    ScheddTrees trees_;
    ScheddStepStates states_;
    std::unique_ptr<ScheddHierStates> host_;
    std::vector<ZmJob*> jobs_;
    StartdNodes nodes_;
    // Declared after nodes_ and so destroyed before it, because the callback serves connections
    // through nodes_.
    nettest::LoopbackNodes net_{
        [this](int fd, const struct sockaddr* from, socklen_t len) { nodes_.serveConnection(fd, from, len); }};
    int port_ = 0;
    std::mutex callLock_;
    std::vector<std::string> calls_;
};

// Verify of a Running step goes to its machines whose status is not 0, 11
// or 13; the others travel in the command as bystanders.  Every node learns
// the schedd's machine as the originator.  A node whose delivery failed
// gives up the verification of its host index, and so does an unreachable
// one.
TEST_F(HierSendTest, VerifyReachesTheActiveMachinesAndAFailedNodeGivesUpTheVerification) {
    startNodes(6);
    ScheddStep* ss = makeStep(1, Step::RUNNING,
                              {{"127.0.0.2", Status::RUNNING},
                               {"127.0.0.3", Status::NONE},
                               {"127.0.0.4", Status::READY},
                               {"127.0.0.5", Status::COMPLETE},
                               {"127.0.0.6", Status::RUNNING},
                               {"127.0.0.7", Status::REMOVE},
                               {"127.0.0.250", Status::RUNNING}}); // nobody listens there
    nodeLog().failAt.insert("127.0.0.6");
    ScheddHierSender sender("schedd.example", port_);
    ss->Lock("test");
    // The result is 1 even though two nodes are going to fail: it comes from classifying the
    // machines, not from the deliveries.
    EXPECT_EQ(sender.sendCommands(ss, ss->step, 55, nullptr), 1);
    ss->UnLock("test");
    ASSERT_TRUE(sender.waitSends(10000));

    auto got = nodeLog().snapshot();
    std::set<std::string> reached;
    for (const auto& d : got) {
        reached.insert(d.node);
        EXPECT_EQ(d.originator, "schedd.example");
        EXPECT_EQ(d.step, "sched.1.0");
        EXPECT_EQ(d.command, 55);
        EXPECT_EQ(d.dispatch, 1766350000);
        // The three machines left out travel by name, in the order in which the step lists them.
        EXPECT_EQ(d.nodeList, (std::vector<std::string>{"127.0.0.3", "127.0.0.5", "127.0.0.7"}));
        EXPECT_EQ(d.hasArgument, 0);
    }
    // Three deliveries to three different nodes together show that each target got the command
    // exactly once; the set alone would hide a duplicate.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(reached, (std::set<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.6"}));
    // Host index 4 is 127.0.0.6, 6 the unreachable node (0x4).
    std::vector<std::string> c = calls();
    // The two failures can be reported in either order, so the calls are sorted before the
    // comparison.
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"idle 4", "idle 6"}));
    EXPECT_EQ(logged("H_FAILURE:The Hierarchical communication failed on node 127.0.0.250 for step sched.1.0"), 1);
    // Verify moves no status.
    EXPECT_EQ(statusOf(ss, "127.0.0.2")->state(), Status::RUNNING);
    EXPECT_EQ(statusOf(ss, "127.0.0.3")->state(), Status::NONE);
}

// The start-up recovery's RmStartdFiles to one node group: every node gets
// it with the dispatch time, no node list and no argument.
TEST_F(HierSendTest, RmStartdFilesGoesToEveryNodeOfTheGroup) {
    startNodes(3);
    ScheddHierSender sender("schedd.example", port_);
    auto hook = sender.recoveryHook();
    // No step sched.9.0 was put into trees_, so this send has to work from the names it is given,
    // without a step or machine statuses to consult.
    hook("sched.9.0", 17, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 42);
    ASSERT_TRUE(sender.waitSends(10000));
    auto got = nodeLog().snapshot();
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> reached;
    for (const auto& d : got) {
        reached.insert(d.node);
        EXPECT_EQ(d.command, 17);
        EXPECT_EQ(d.step, "sched.9.0");
        EXPECT_EQ(d.dispatch, 42);
        EXPECT_TRUE(d.nodeList.empty());
        EXPECT_EQ(d.hasArgument, 0);
    }
    EXPECT_EQ(reached, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    EXPECT_TRUE(calls().empty());
}

// A sending thread whose message went takes the next one; a message that
// finds every thread busy (one held by a node that never answers) gets a
// thread of its own and does not wait behind the busy one.
TEST_F(HierSendTest, ASendingThreadTakesTheNextMessageAndABusyOneHoldsNoneBack) {
    startNodes(1);
    ScheddHierSender sender("schedd.example", port_);
    auto hook = sender.recoveryHook();
    hook("sched.1.0", 17, {"127.0.0.2"}, 1);
    // Waiting here lets the first thread finish its message before the second one is queued.
    // Without the wait the second message could find the thread busy and start another, and the
    // count of 1 below would not hold.
    ASSERT_TRUE(sender.waitSends(10000));
    hook("sched.2.0", 17, {"127.0.0.2"}, 2);
    ASSERT_TRUE(sender.waitSends(10000));
    EXPECT_EQ(nodeLog().snapshot().size(), 2u);
    EXPECT_EQ(sender.sendThreadsStarted(), 1u);

    // A node that takes the connection (the kernel does) and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    // The socket listens but accept is not called, so a connection completes from the backlog and
    // the sender then waits for an answer that does not come.
    ASSERT_EQ(::listen(silent, 4), 0);
    // The waiting thread takes one of the two, a new thread the other.
    hook("sched.3.0", 17, {"127.0.0.9"}, 3);
    hook("sched.4.0", 17, {"127.0.0.2"}, 4);
    // The bound keeps a message that waits behind the silent node (10 s)
    // from passing: it arrives at once.
    for (int waited = 0; nodeLog().snapshot().size() < 3 && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto got = nodeLog().snapshot();
    ASSERT_EQ(got.size(), 3u);
    // The third entry belongs to the message queued last. sched.3.0 went to the silent socket,
    // which has no recording node behind it and so leaves no entry.
    EXPECT_EQ(got[2].step, "sched.4.0");
    // Its thread reads the node's answer; the silent node's stays.
    for (int waited = 0; sender.sendsInFlight() > 1 && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sender.sendsInFlight(), 1);
    // Four messages needed two threads: the one reused for the first two, and one more because it
    // and the silent delivery overlap.
    EXPECT_EQ(sender.sendThreadsStarted(), 2u);
    // The silent node goes: its delivery fails and ends.
    ::close(silent);
    // The limit lies above the 10 seconds for which a silent node can hold its thread, so a slow
    // end of that delivery does not fail the test.
    EXPECT_TRUE(sender.waitSends(15000));
    EXPECT_EQ(sender.sendsInFlight(), 0);
}

// The step states' hook sends through the same classification: a remove
// moves the active machines to remove pending (8) and addresses them.
TEST_F(HierSendTest, TheStepStatesHookSendsTheCommandToTheStep) {
    startNodes(2);
    ScheddStep* ss = makeStep(2, Step::RUNNING, {{"127.0.0.2", Status::RUNNING}, {"127.0.0.3", Status::COMPLETE}});
    ScheddHierSender sender("schedd.example", port_);
    states_.hooks.sendCommands = sender.sendCommandsHook();
    ss->Lock("test");
    // The hook takes just the step and the command; targets and bystanders are worked out from the
    // machine statuses. Here the RUNNING machine is addressed and the COMPLETE one travels in the
    // node list.
    states_.hooks.sendCommands(ss, 53);
    ss->UnLock("test");
    ASSERT_TRUE(sender.waitSends(10000));
    auto got = nodeLog().snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node, "127.0.0.2");
    EXPECT_EQ(got[0].command, 53);
    EXPECT_EQ(got[0].nodeList, std::vector<std::string>{"127.0.0.3"});
    EXPECT_EQ(statusOf(ss, "127.0.0.2")->state(), 8);
}

// ---- what one command carries (no network: the message is kept) ------------------

class HierCommandTest : public HierSendTest {
protected:
    // Sends through `send` and answers the message that would have gone.
    std::unique_ptr<HierarchicalCommunique> capture(const std::function<void(ScheddHierSender&)>& send) {
        // The starter stands where a sending thread would be started. It keeps the message and
        // answers 0, so no connection is made and the host name and port are merely values to find
        // again in the message. The caller owns what comes back, and gets null if nothing was
        // started. Only one message can be kept, so send should start no more than one.
        ScheddHierSender sender("local.example", 9611);
        HierarchicalCommunique* kept = nullptr;
        sender.starter = [&](HierarchicalCommunique* hc) {
            kept = hc;
            return 0;
        };
        send(sender);
        return std::unique_ptr<HierarchicalCommunique>(kept);
    }
    // Answers null when the message carries some other kind of data, so callers check the result
    // before using it.
    static ScheddJobCmd* commandOf(HierarchicalCommunique& hc) { return dynamic_cast<ScheddJobCmd*>(hc.data()); }
};

TEST_F(HierCommandTest, TheCommandCarriesWhatTheCallerGaveAndNoMore) {
    // The first columns are what the caller passes, the want columns what the command must hold.
    // giveArgument decides whether a pointer is passed at all: argument 0 with giveArgument true
    // wants value 0 and presence 1, while the same 0 without it wants presence 0.
    struct Case {
        const char* name;
        int command;
        std::vector<std::string> nodeList;
        bool giveArgument;
        int argument;
        bool preemptable; // first form only
        bool viaList;     // the destination-list form (always preemptable)
        int wantArg, wantHas, wantPreemptable, wantNodes;
    };
    // The preemptable flag reaches the command just for code 95: code 56 with the flag set still
    // wants 0. The list form has no such parameter, so its row leaves the column false and yet
    // wants 1.
    const Case cases[] = {
        {"no node list, no argument", 55, {}, false, 0, false, false, 0, 0, 0, 0},
        {"one bystander", 55, {"b1"}, false, 0, false, false, 0, 0, 0, 1},
        {"argument 0 is present", 219, {}, true, 0, false, false, 0, 1, 0, 0},
        {"signal 9", 219, {}, true, 9, false, false, 9, 1, 0, 0},
        {"flag only for 95", 56, {}, false, 0, true, false, 0, 0, 0, 0},
        {"95 not preemptable", 95, {}, false, 0, false, false, 0, 0, 0, 0},
        {"95 preemptable", 95, {}, false, 0, true, false, 0, 0, 1, 0},
        {"list form: 95 always preemptable", 95, {"b1", "b2"}, false, 0, false, true, 0, 0, 1, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Vector<string> nodes(0, 5);
        for (auto& n : k.nodeList) nodes.insert(string(n.c_str()));
        // The sender is given a pointer to this variable, so it is declared outside the lambda and
        // lives through the whole send.
        int arg = k.argument;
        auto hc = capture([&](ScheddHierSender& s) {
            if (k.viaList) {
                Vector<string> dest(0, 5);
                dest.insert(string("d1"));
                dest.insert(string("d2"));
                s.sendHierJobCmd(string("sched.3.0"), k.command, dest, &nodes, 77, k.giveArgument ? &arg : nullptr);
            } else {
                auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
                hc->addDestination("d1");
                // This form takes a message that the caller has already built with its
                // destination. A missing node list is passed as null here, and the command must
                // then hold an empty list.
                s.sendHierJobCmd(hc, string("sched.3.0"), k.command, k.nodeList.empty() ? nullptr : &nodes, 77,
                                 k.preemptable, k.giveArgument ? &arg : nullptr);
            }
        });
        ASSERT_NE(hc, nullptr);
        ScheddJobCmd* c = commandOf(*hc);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->display_ref(), 1); // only the message holds it now
        EXPECT_EQ(c->stepId, "sched.3.0");
        EXPECT_EQ(c->command, k.command);
        EXPECT_EQ(c->dispatchTime, 77);
        EXPECT_EQ(c->argument, k.wantArg);
        EXPECT_EQ(c->hasArgument, k.wantHas);
        EXPECT_EQ(c->adapter_preemptable, k.wantPreemptable);
        EXPECT_EQ(c->nodeList.size(), k.wantNodes);
        // Originator and port come from the sender's constructor; the caller gave neither with the
        // message.
        EXPECT_EQ(hc->originator(), "local.example");
        EXPECT_EQ(hc->port(), 9611);
        EXPECT_EQ(hc->destinations(),
                  k.viaList ? (std::vector<std::string>{"d1", "d2"}) : std::vector<std::string>{"d1"});
    }
}

TEST_F(HierCommandTest, AnEmptyDestinationListStillSendsAMessage) {
    // With no destinations the sender still hands a message to the starter, so the caller's list
    // is not a way to suppress a send. The command inside must be complete, with an empty node
    // list.
    auto hc = capture([](ScheddHierSender& s) { s.sendHierJobCmd("sched.4.0", 17, std::vector<std::string>{}, 5); });
    ASSERT_NE(hc, nullptr);
    EXPECT_TRUE(hc->destinations().empty());
    ASSERT_NE(commandOf(*hc), nullptr);
    EXPECT_EQ(commandOf(*hc)->nodeList.size(), 0);
}

// ---- which machines a command addresses ----------------------------------------

TEST_F(HierCommandTest, EachMachineIsClassifiedByCommandAndStatus) {
    // The state is the machine's status before the call. An empty list name means that the machine
    // appears in neither list, so it is not addressed and not mentioned to the others. The result
    // is the answer for this one machine, before sendCommands combines the answers.
    struct Case {
        int command, state;
        const char* list; // "target", "bystander" or ""
        int newState, result;
    };
    // Classification can also move the status. For 53, status 4 becomes 8, the machine is a target
    // and the answer is 0; status 0 becomes 13, the machine is a bystander and the answer is 1.
    // For 56, status 2 becomes 10 as a target, while 11 goes back to 0. For 55 the status stays as
    // it was in every row, and the answer is 1.
    const Case cases[] = {
        {53, 0, "bystander", 13, 1},
        {53, 14, "bystander", 13, 1},
        {53, 11, "bystander", 11, 1},
        {53, 13, "bystander", 13, 1},
        {53, 4, "target", 8, 0},
        {53, 19, "target", 8, 0},
        {53, 12, "", 12, 0},
        {55, 0, "bystander", 0, 1},
        {55, 11, "bystander", 11, 1},
        {55, 13, "bystander", 13, 1},
        {55, 4, "target", 4, 1},
        {55, 12, "target", 12, 1},
        {56, 0, "bystander", 0, 1},
        {56, 11, "bystander", 0, 1},
        {56, 14, "bystander", 0, 1},
        {56, 2, "target", 10, 0},
        {56, 12, "bystander", 12, 0},
        {56, 15, "bystander", 15, 0},
        {56, 16, "", 16, 0},
        {89, 0, "", 11, 1},
        {89, 13, "", 11, 1},
        {89, 11, "", 11, 1},
        {89, 4, "target", 4, 0},
        {219, 11, "target", 11, 1},
        {96, 4, "", 4, 1},
    };
    // getDestinationNodes just sorts machines into lists, so this sender needs no originator, port
    // or starter.
    ScheddHierSender sender;
    // Each row gets a job number of its own, because the earlier jobs stay in trees_ until
    // TearDown.
    int n = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.command) + " from " + std::to_string(k.state));
        ScheddStep* ss = makeStep(n++, Step::RUNNING, {{"m1", k.state}});
        Vector<string> targets(0, 5), bystanders(0, 5);
        StepMachine* m = ss->machines[0];
        Status* st = statusOf(ss, "m1");
        EXPECT_EQ(sender.getDestinationNodes(k.command, ss, m, st, targets, bystanders), k.result);
        EXPECT_EQ(namesOf(targets),
                  std::string(k.list) == "target" ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
        EXPECT_EQ(namesOf(bystanders),
                  std::string(k.list) == "bystander" ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
        EXPECT_EQ(st->state(), k.newState);
    }
}

TEST_F(HierCommandTest, ARemoveOfANoAllocateStepLeavesItsActiveMachinesAlone) {
    ScheddStep* ss = makeStep(60, Step::RUNNING, {{"m1", Status::RUNNING}});
    // This bit alone changes the outcome. Without it a remove would address the RUNNING machine
    // and move it to 8, as the hook test shows; with it the machine enters neither list, keeps its
    // status and answers 1.
    ss->step->flags |= 0x20000;
    Vector<string> targets(0, 5), bystanders(0, 5);
    ScheddHierSender sender;
    EXPECT_EQ(sender.getDestinationNodes(53, ss, ss->machines[0], statusOf(ss, "m1"), targets, bystanders), 1);
    EXPECT_EQ(targets.size() + bystanders.size(), 0);
    EXPECT_EQ(statusOf(ss, "m1")->state(), Status::RUNNING);
}

// sendCommands answers the AND of the machines and sends nothing when no
// machine is a target.
TEST_F(HierCommandTest, NothingIsSentWhenNoMachineIsATarget) {
    ScheddStep* ss = makeStep(61, Step::RUNNING, {{"m1", Status::COMPLETE}, {"m2", Status::NONE}});
    int started = 0;
    ScheddHierSender sender;
    // The starter owns the message it is handed, so this one deletes it. A count above 0 would
    // mean that a command went out with nobody to address.
    sender.starter = [&](HierarchicalCommunique* hc) {
        ++started;
        delete hc;
        return 0;
    };
    EXPECT_EQ(sender.sendCommands(ss, ss->step, 55, nullptr), 1);
    EXPECT_EQ(started, 0);
    ScheddStep* empty = makeStep(62, Step::RUNNING, {});
    // With no machines there is nothing to combine, and the answer stays 1. Code 56 is used
    // because it can answer 0 for an active machine, so the 1 comes from the empty step and not
    // from the command.
    EXPECT_EQ(sender.sendCommands(empty, empty->step, 56, nullptr), 1);
    EXPECT_EQ(sender.sendCommands(ss, ss->step, 89, nullptr), 1); // 11 stays, 0 moves to 11
    EXPECT_EQ(statusOf(ss, "m2")->state(), Status::COMPLETE);
    EXPECT_EQ(started, 0);
}

// ---- what a failed node does to the step ---------------------------------------

TEST_F(HierCommandTest, AFailedNodeActsByCommandCodeAndErrorBits) {
    // Each row fails machine m2 of a fresh step, and the status column sets m2 before the report.
    // m1 stays RUNNING throughout, which shows that a report touches the failed machine alone.
    struct Case {
        const char* name;
        int command;
        int code;
        time_t dispatch; // the command's; the step's is 1766350000
        int status;      // of the failed machine m2 (host index 1)
        std::vector<std::string> calls;
        int statusAfter;
    };
    // A command's dispatch time of 0 matches any step, while 1766340000 against the step's
    // 1766350000 makes the verify report change nothing. Vacate makes the same check, so its row
    // with 5 leaves status 10. Complete does not: with 5 it still moves status 4 to 11. The bit
    // 0x20 by itself forces nothing for 53 or 55, whereas 0x4 and 0x8 do.
    const Case cases[] = {
        {"verify, delivery failed", 55, 0x8, 1766350000, 4, {"idle 1"}, 4},
        {"verify without a dispatch time", 55, 0x8, 0, 4, {"idle 1"}, 4},
        {"verify of an earlier dispatch", 55, 0x8, 1766340000, 4, {}, 4},
        {"verify, not reachable", 55, 0x4, 1766350000, 4, {"idle 1"}, 4},
        {"verify, parent failed only", 55, 0x20, 1766350000, 4, {}, 4},
        {"remove, not reachable", 53, 0x4, 0, 8, {"remove 1"}, 8},
        {"remove, parent failed only", 53, 0x20, 0, 8, {}, 8},
        {"vacate goes idle", 56, 0x8, 1766350000, 10, {"status m2"}, 15},
        {"vacate of an earlier dispatch", 56, 0x8, 5, 10, {}, 10},
        {"vacate of a final status", 56, 0x8, 0, 13, {}, 13},
        {"complete", 89, 0x4, 5, 4, {"status m2"}, 11},
        {"signal only logs", 219, 0x8, 0, 4, {}, 4},
        {"checkpoint has no handling", 215, 0x8, 0, 4, {}, 4},
    };
    int n = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScheddStep* ss = makeStep(n++, Step::RUNNING, {{"m1", Status::RUNNING}, {"m2", k.status}});
        {
            std::lock_guard<std::mutex> g(callLock_);
            calls_.clear();
        }
        // The command is filled in by hand and reported directly, as if its send had just failed,
        // so no message or node takes part.
        ScheddJobCmd cmd;
        cmd.stepId = ss->id;
        cmd.command = k.command;
        cmd.dispatchTime = k.dispatch;
        cmd.addErrorMachine(string("m2"), k.code);
        int refs = ss->display_ref();
        cmd.reportFailure();
        EXPECT_EQ(calls(), k.calls);
        EXPECT_EQ(statusOf(ss, "m2")->state(), k.statusAfter);
        EXPECT_EQ(statusOf(ss, "m1")->state(), Status::RUNNING);
        EXPECT_EQ(ss->display_ref(), refs); // the lookup's reference went back
    }
    // Five verify failures, one of them for an earlier dispatch.
    EXPECT_EQ(logged("H_FAILURE: Verify (dispatched at"), 6);
    // These are the verify sent for 1766340000 and the vacate sent for 5. The complete row also
    // carries 5 but acts without comparing the times.
    EXPECT_EQ(logged("does not match the step dispatch time"), 2);
    // Comes from the row with code 215; the signal row, code 219, has a case of its own and does
    // not add to this count.
    EXPECT_EQ(logged("H_FAILURE: received unknown command code for step"), 1);
}

TEST_F(HierCommandTest, AReportForAnUnknownStepOrMachineChangesNothing) {
    ScheddJobCmd unknown;
    unknown.stepId = "sched.404.0";
    unknown.command = 53;
    unknown.addErrorMachine(string("m1"), 0x8);
    unknown.reportFailure();
    EXPECT_EQ(logged("H_FAILURE: The schedd Step is not found for the step (sched.404.0)."), 1);

    // A machine outside the step, and a count of 0.
    ScheddStep* ss = makeStep(200, Step::RUNNING, {{"m1", Status::RUNNING}});
    ScheddJobCmd other;
    other.stepId = ss->id;
    other.command = 89;
    other.addErrorMachine(string("elsewhere"), 0x8);
    other.reportFailure();
    EXPECT_EQ(logged("H_FAILURE: Status requested for machine elsewhere not allocated to step sched.200.0."), 1);
    // A command without failed machines reaches the step lookup and then has nothing to act on.
    // The reference count shows that the lookup's reference is returned on this path too.
    ScheddJobCmd none;
    none.stepId = ss->id;
    none.command = 53;
    int refs = ss->display_ref();
    none.reportFailure();
    EXPECT_EQ(ss->display_ref(), refs);
    EXPECT_TRUE(calls().empty());

    // Without a host a report is only logged.
    ScheddJobCmd::host(nullptr);
    other.reportFailure();
    EXPECT_EQ(logged("H_FAILURE: The schedd Step is not found for the step (sched.200.0)."), 1);
}

} // namespace

// ---- failure reports arriving as a request (102) --------------------------------

class HierFailureRequestTest : public HierCommandTest {
protected:
    // The peer `from` reports `failures` of command `command` for the step;
    // answers the report's acknowledgement (-1: none).
    int report(const char* from, const string& stepId, int command,
               const std::vector<std::pair<std::string, int>>& failures) {
        auto* cmd = new ScheddJobCmd;
        cmd->stepId = stepId;
        cmd->command = command;
        return reportAbout(from, cmd, failures);
    }
    // The same with `payload` (a new record, handed over) as the message.
    int reportAbout(const char* from, HierarchicalData* payload,
                    const std::vector<std::pair<std::string, int>>& failures) {
        // Both ends of the connection live in this process. The peer end plays the reporting
        // machine, and the other end is handed to the schedd's request handler.
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        HierarchicalData* cmd = payload;
        // Holds the new record while it is encoded. The matching rel_ref after the record is
        // written gives the hold back, so the caller must not use the payload after this call.
        cmd->get_ref("test");
        tqwire::encode(*p.peer);
        EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 102), 204));
        Element* e = cmd;
        // The order on the wire is the command record, the number of failures, then a name and a
        // code for each. The handler reads in this same order, so a change on one side needs the
        // same change on the other.
        EXPECT_TRUE(tq_route_item(*p.peer, e));
        int n = static_cast<int>(failures.size());
        EXPECT_TRUE(p.peer->route(n));
        for (auto& [name, code] : failures) {
            // The route call takes a variable it can modify, as the same call also decodes; the
            // const entries of the list are therefore copied first.
            string nm(name.c_str());
            int c = code;
            EXPECT_TRUE(p.peer->route(nm) && p.peer->route(c));
        }
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        cmd->rel_ref("test");
        uint32_t route = 0;
        int version = 0;
        // The handler expects a stream whose header has already been consumed, so it is read here
        // before the call.
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        const ScheddCommandInfo* row = scheddCommandInfo(102);
        EXPECT_NE(row, nullptr);
        // EXPECT_NE records the failure but goes on, so the pointer still needs this check before
        // it is used below.
        if (!row) return -1;
        // The handler runs on this thread, so the whole request had to be written before the call.
        // The machine looked up from the name stands for the sender, which is how a test reports
        // as any host it likes.
        row->driver(*p.ours, Machine::get_machine(from), nullptr);
        struct pollfd pfd = {tqwire::fd(*p.peer), POLLIN, 0};
        // Waits 200 ms at most, so a handler that sends no acknowledgement gives -1 instead of
        // blocking the test.
        if (::poll(&pfd, 1, 200) != 1) return -1;
        tqwire::decode(*p.peer);
        int ack = -1;
        if (!p.peer->route(ack)) return -1;
        return ack;
    }
};

TEST_F(HierFailureRequestTest, ARemoveFailureActsOnlyWithTheDeliveryBitsAndOnlyFromTheStepsMachines) {
    Machine::setTestResolver({{"m1", "m1"}, {"m2", "m2"}, {"stranger", "stranger"}});
    ScheddParams p;
    // stranger belongs to the cluster, so its report is turned away for not being one of the
    // step's machines and not for being an unknown host.
    p.clusterMachines = {"m1", "m2", "stranger"};
    ZmDaemon daemon(1);
    daemon.setParams(p);
    // Replaces the recording factory from SetUp: the request has to decode into the schedd's own
    // command for its failure handling to run.
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    ScheddJobCmd::host(host_.get());
    ScheddStep* ss = makeStep(300, Step::RUNNING, {{"m1", Status::RUNNING}, {"m2", 8}});
    struct Case {
        const char* name;
        const char* from;
        int code;
        std::vector<std::string> calls;
    } cases[] = {
        {"parent failed only: logged", "m1", 0x20, {}},
        {"not reachable: forced", "m1", 0x4, {"remove 1"}},
        {"delivery failed: forced", "m2", 0x8, {"remove 1"}},
        {"a machine outside the step: ignored", "stranger", 0x8, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> g(callLock_);
            calls_.clear();
        }
        int refs = ss->display_ref();
        // The acknowledgement is 1 for ignored reports too, so it tells the peer that the report
        // arrived and not that anything was done.
        EXPECT_EQ(report(k.from, ss->id, 53, {{"m2", k.code}}), 1);
        EXPECT_EQ(calls(), k.calls);
        EXPECT_EQ(ss->display_ref(), refs);
    }
    // The first three rows log this line, including the one with just 0x20, which forces nothing.
    // The row from stranger is stopped earlier and does not add to it.
    EXPECT_EQ(logged("H_FAILURE: Remove failed for step sched.300.0 at machine (m2)."), 3);
    EXPECT_EQ(
        logged("H_FAILURE: A failure report for step sched.300.0 from stranger, which is not one of its machines"), 1);
}

// Every kind of message the schedd sends down a step's tree: the report acts
// only from one of the step's machines, only on the step's machines, and
// never for a step the schedd does not know.
TEST_F(HierFailureRequestTest, AReportActsOnlyFromAMachineOfTheStepsTree) {
    Machine::setTestResolver({{"m1", "m1"}, {"m2", "m2"}, {"m3", "m3"}, {"stranger", "stranger"}});
    ScheddParams p;
    p.clusterMachines = {"m1", "m2", "m3", "stranger"};
    ZmDaemon daemon(1);
    daemon.setParams(p);
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    // These factories and the order context are static, and TearDown does not reset them, so the
    // test keeps the old values and puts them back itself.
    const JobStartOrder::AllocFcn keptStart = JobStartOrder::_allocFcn;
    const HierMasterPort::AllocFcn keptPort = HierMasterPort::_allocFcn;
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
    ScheddJobCmd::host(host_.get());
    ScheddTrees* keptTrees = ScheddOrderContext::trees;
    ScheddForceReject keptReject = ScheddOrderContext::forceReject;
    ScheddOrderContext::trees = &trees_;
    // A rejected start order or master port is recorded by machine name, while a remove is
    // recorded by host index. A failure of m3 thus shows as "reject m3" or as "remove 2".
    ScheddOrderContext::forceReject = [this](ScheddStep*, const std::string& machine, const std::string&) {
        record("reject " + machine);
    };
    enum Kind { kRemove, kStart, kMasterPort };
    struct Case {
        const char* name;
        Kind kind;
        const char* from;
        bool knownStep;
        std::vector<std::pair<std::string, int>> failed;
        std::vector<std::string> calls;
        const char* log; // what the schedd says of it, or null
    } cases[] = {
        {"start order, relay of the step", kStart, "m1", true, {{"m2", 0x4}}, {"reject m2"}, nullptr},
        {"start order, a cluster host outside the step",
         kStart,
         "stranger",
         true,
         {{"m2", 0x4}},
         {},
         "from stranger, which is not one of its machines, is ignored."},
        {"start order, a failed node outside the step",
         kStart,
         "m1",
         true,
         {{"stranger", 0x8}},
         {},
         "names stranger (code 8), which is not one of the step's machines"},
        {"start order, the step's nodes kept",
         kStart,
         "m3",
         true,
         {{"stranger", 0x8}, {"m2", 0x8}},
         {"reject m2"},
         nullptr},
        {"start order, an unknown step",
         kStart,
         "m1",
         false,
         {{"m2", 0x4}},
         {},
         "from m1, a step the schedd does not know, is ignored."},
        {"master port, relay of the step", kMasterPort, "m2", true, {{"m3", 0x8}}, {"reject m3"}, nullptr},
        {"master port, outside the step",
         kMasterPort,
         "stranger",
         true,
         {{"m3", 0x8}},
         {},
         "from stranger, which is not one of its machines, is ignored."},
        {"remove, relay of the step", kRemove, "m2", true, {{"m3", 0x8}}, {"remove 2"}, nullptr},
        {"remove, outside the step",
         kRemove,
         "stranger",
         true,
         {{"m3", 0x8}},
         {},
         "from stranger, which is not one of its machines, is ignored."},
        {"remove, an unknown step",
         kRemove,
         "m2",
         false,
         {{"m3", 0x8}},
         {},
         "a step the schedd does not know, is ignored."},
    };
    int number = 400;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScheddStep* ss = makeStep(number++, Step::RUNNING,
                                  {{"m1", Status::RUNNING}, {"m2", Status::RUNNING}, {"m3", Status::RUNNING}});
        // An unknown step is made by naming an id that was not inserted; ss exists all the same,
        // so its reference count can be checked in every row.
        const string id = k.knownStep ? ss->id : string("sched.999.0");
        HierarchicalData* payload = nullptr;
        if (k.kind == kRemove) {
            auto* c = new ScheddJobCmd;
            c->stepId = id;
            c->command = 53;
            payload = c;
        } else if (k.kind == kStart) {
            auto* o = new ScheddJobStartOrder(0);
            o->stepId = id;
            payload = o;
        } else {
            auto* m = new ScheddMasterPort;
            m->stepId = id;
            m->port = 7100;
            payload = m;
        }
        {
            std::lock_guard<std::mutex> g(callLock_);
            calls_.clear();
        }
        const int refs = ss->display_ref();
        // Several rows expect the same text, so each one compares with the count just before its
        // report instead of with a fixed total.
        const int before = k.log ? logged(k.log) : 0;
        EXPECT_EQ(reportAbout(k.from, payload, k.failed), 1); // answered either way
        EXPECT_EQ(calls(), k.calls);
        if (k.log) {
            EXPECT_EQ(logged(k.log), before + 1);
        }
        EXPECT_EQ(ss->display_ref(), refs);
    }
    // The reject callback holds this and the context points at trees_, so both must be gone from
    // the static context before the fixture is destroyed.
    ScheddOrderContext::trees = keptTrees;
    ScheddOrderContext::forceReject = keptReject;
    JobStartOrder::_allocFcn = keptStart;
    HierMasterPort::_allocFcn = keptPort;
}

// ---- a message whose thread cannot start -----------------------------------------

TEST_F(HierCommandTest, AMessageWhoseThreadCannotStartIsDroppedWithItsCommand) {
    ScheddStep* ss = makeStep(310, Step::RUNNING, {{"m1", Status::RUNNING}});
    ScheddHierSender sender("local.example", 9611);
    const size_t keep = Thread::default_attrs.stack_size;
    // The setting applies to threads started anywhere in the process, so it is put back straight
    // after the send and before any check. This sender keeps its own starter, because the failure
    // wanted here lies in starting a real thread.
    Thread::default_attrs.stack_size = 1; // below any system minimum
    Vector<string> dest(0, 5);
    dest.insert(string("m1"));
    sender.sendHierJobCmd(ss->id, 55, dest, nullptr, 0, nullptr);
    Thread::default_attrs.stack_size = keep;
    EXPECT_EQ(logged("Unable to allocate thread"), 1);
    // Nothing was sent and nothing is reported as failed: no thread ran.
    EXPECT_EQ(logged("H_FAILURE"), 0);
    EXPECT_TRUE(calls().empty());
}
