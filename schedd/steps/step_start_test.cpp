// The step start as the central manager drives it: JobStart and
// ScaleAcrossDispatch through the request frame, the checks before the
// start, the step's move to Pending, the start order handed to the tree of
// startds, the exec start and the step's move to Running.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <string>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "schedd/model/ScheddOrders.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/central_manager.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kJobStart = 3;
constexpr int kScaleAcross = 110;

// What the central manager sends for a step: its machines, a node whose
// master task runs on `master` (the first machine unless given), the
// dispatch time.
struct CmStep {
    CmStep(std::vector<std::string> m, std::string ma = "") : machines(std::move(m)), master(std::move(ma)) {}
    std::vector<std::string> machines;
    std::string master; // "" = the first machine; "-" = no master task
    time_t dispatchTime = 1700000000;
    int flags = 0;
};

// One start order as the tree would have carried it.
struct SentOrder {
    std::vector<std::string> destinations;
    std::string stepId;
    std::string originator;
    bool startOrder = false;
};

class StepStartTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        // The machines the central manager names are machines of the cluster.
        for (const char* m : {"node2", "n1", "n2", "n3", "n4", "n5"}) Machine::get_machine(m)->setClusterMember(true);
        daemon_->hierSender().localName("schedhost");
        daemon_->hierSender().starter = [this](HierarchicalCommunique* hc) {
            SentOrder o;
            o.destinations = hc->destinations();
            o.originator = hc->originator();
            if (auto* order = dynamic_cast<ScheddJobStartOrder*>(hc->data())) {
                o.startOrder = true;
                o.stepId = order->stepId.c_str();
            }
            sent_.push_back(o);
            events_.push_back("order " + o.stepId);
            delete hc;
            return threadFails_ ? -1 : 0;
        };
        auto& h = daemon_->stepStates().hooks;
        h.forceReject = [this](ScheddStep* ss, StepMachine* m, const std::string& why) {
            rejected_.push_back(std::string(ss->id.c_str()) + " on " + (m ? m->name.c_str() : "?") + ": " + why);
        };
        h.updateJobQueue = [this](ZmStep* s) { stored_.push_back(s->id().c_str()); };
        // The Pending state is written without its sync, which the order's
        // sending waits for.
        h.writeJobQueue = [this](ZmStep* s) {
            stored_.push_back(s->id().c_str());
            events_.push_back("write " + std::string(s->id().c_str()));
            return ++tickets_;
        };
        daemon_->hierSender().waitDurable = [this](uint64_t ticket) {
            events_.push_back("sync " + std::to_string(ticket));
            return syncWorks_;
        };
        // Requests to the central manager stay queued where the test sees them.
        daemon_->drainNegotiator();
    }

    // Stores a job with one step in `state` (Idle by default).
    std::string addStep(int number, int state = Step::IDLE, int jobKind = 0) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->kind = jobKind;
        j->schedulerId = "_Talvoen_scheduler_ID_";
        j->id(string(("node1." + std::to_string(number)).c_str()));
        auto* s = new ZmStep;
        s->number = 0;
        s->state_ = state;
        j->addStep(s);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        std::string id = std::string(j->id().c_str()) + ".0";
        j->rel_ref("test");
        return id;
    }

    // The peer writes the whole request: header, step id, the cluster list
    // for 110, then the step unless `body` is false.
    void writeJobStart(nettest::StreamPair& p, int code, const std::string& stepId, const CmStep& cm, bool body = true,
                       const std::vector<std::string>& clusters = {}) {
        TqStream& s = *p.peer;
        tqwire::encode(s);
        ASSERT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, code), 204));
        string id(stepId.c_str());
        ASSERT_TRUE(s.route(id));
        if (code == kScaleAcross) {
            Vector<string> v(0, 5);
            for (auto& c : clusters) v.insert(string(c.c_str()));
            GenericVector& gv = v;
            ASSERT_TRUE(route_element(s, gv));
        }
        if (body) {
            Step* step = cmStep(cm);
            Element* e = step;
            ASSERT_TRUE(tq_route_item(s, e));
            step->rel_ref("test");
        }
        ASSERT_TRUE(tqwire::endRecord(s));
    }

    static Step* cmStep(const CmStep& cm) {
        auto* step = new Step;
        step->get_ref("test");
        step->number = 0;
        step->dispatchTime = cm.dispatchTime;
        step->flags = cm.flags;
        for (auto& m : cm.machines) step->addMachine(string(m.c_str()));
        if (cm.master != "-" && !cm.machines.empty()) {
            auto* node = new Node;
            auto* task = new Task;
            task->isMaster = 1;
            auto* inst = new TaskInstance;
            inst->machineName = (cm.master.empty() ? cm.machines.front() : cm.master).c_str();
            inst->get_ref("test");
            task->instances.insert_last(inst);
            task->get_ref("test");
            node->tasks.insert_last(task);
            step->addNode(node);
        }
        return step;
    }

    // Runs the request on our end; answers the integer the peer read back,
    // or -99 when nothing came.
    int serveJobStart(nettest::StreamPair& p, const char* from = "cmhost") {
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        CommandDriver<JobStartInboundTransaction>::run(*p.ours, Machine::get_machine(from), nullptr);
        if (!readable(*p.peer)) return -99;
        tqwire::decode(*p.peer);
        int v = -99;
        if (!p.peer->route(v)) return -99;
        tqwire::skipRecord(*p.peer);
        return v;
    }
    static bool readable(TqStream& s) {
        struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
        return ::poll(&pfd, 1, 200) > 0;
    }

    // The bytes of a whole JobStart request, as the central manager's end
    // sends them; a test writes them in parts.
    std::string requestBytes(const std::string& id, const CmStep& cm) {
        std::string bytes;
        nettest::StreamPair whole;
        EXPECT_TRUE(whole.ours && whole.peer);
        writeJobStart(whole, kJobStart, id, cm);
        char buf[4096];
        while (readable(*whole.ours)) {
            const ssize_t n = ::read(tqwire::fd(*whole.ours), buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, static_cast<size_t>(n));
        }
        EXPECT_GT(bytes.size(), 16u);
        return bytes;
    }

    // Until the request being served has read the step id and gone on to
    // read the step (the bound only keeps a lost request from hanging the
    // test).
    void waitForReading(const std::string& id) {
        const std::string received = "@@@ JOB_START: Step id " + id + " received from CM.";
        for (int waited = 0; logged(received) == 0 && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(logged(received), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // into its read
    }

    int start(const std::string& id, const CmStep& cm, int code = kJobStart) {
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        writeJobStart(p, code, id, cm);
        return serveJobStart(p);
    }

    // The step's state and its machines with their statuses.
    struct Seen {
        int state = -1;
        std::vector<std::pair<std::string, int>> machines;
        int records = 0;
    };
    Seen seen(const std::string& id) {
        Seen out;
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        if (!ss) return out;
        ss->ShareLock("test");
        out.state = ss->step->state();
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = ss->step->machineList().list.next(cur))
            out.machines.emplace_back(a->object->name.c_str(), a->attribute ? a->attribute->state() : -1);
        out.records = ss->machineCount();
        ss->UnLock("test");
        ss->rel_stepRef("test");
        return out;
    }
    // Requests queued to the central manager: job updates and resets.
    int negotiatorPending() {
        const PeerEndpoint& ep = daemon_->settings().negotiator;
        Machine* m = Machine::get_machine(ep.host.c_str());
        MachineQueue* q = m ? m->getQueue(ep.port, TQ_SOCK_STREAM) : nullptr;
        return daemon_->cmStreamQueue()->pending() + (q ? q->pending() : 0);
    }

    std::vector<SentOrder> sent_;
    std::vector<std::string> rejected_;
    std::vector<std::string> stored_;
    std::vector<std::string> events_; // writes, syncs and orders in turn
    uint64_t tickets_ = 0;
    bool syncWorks_ = true;
    bool threadFails_ = false;
};

TEST_F(StepStartTest, AnIdleStepOnOneMachineGoesPendingAndItsOrderLeavesOnce) {
    const std::string id = addStep(1);
    EXPECT_EQ(start(id, {{"node1"}}), 1);
    Seen s = seen(id);
    EXPECT_EQ(s.state, Step::PENDING);
    EXPECT_EQ(s.machines, (std::vector<std::pair<std::string, int>>{{"node1", Status::PENDING}}));
    EXPECT_EQ(s.records, 1);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].startOrder);
    EXPECT_EQ(sent_[0].stepId, id);
    EXPECT_EQ(sent_[0].destinations, (std::vector<std::string>{"node1"}));
    EXPECT_EQ(sent_[0].originator, "schedhost");
    EXPECT_EQ(stored_, (std::vector<std::string>{id}));
    // The order leaves only once the Pending state is on disk.
    EXPECT_EQ(events_, (std::vector<std::string>{"write " + id, "sync 1", "order " + id}));
    EXPECT_EQ(logged("@@@ JOB_START: Step id " + id + " received from CM."), 1);
    EXPECT_EQ(logged("JOB_START: Step " + id + " on (1) servers:"), 1);
    EXPECT_EQ(daemon_->stepCount(ScheddStepStates::PENDING_COUNT), 1);
    EXPECT_EQ(daemon_->stepCount(ScheddStepStates::IDLE_COUNT), 0);
    EXPECT_EQ(negotiatorPending(), 0);
}

// CREDENTIAL_PROXY (or CREDENTIAL_PROXY_ALL) marks every started step: its
// credential waits for a credential proxy.
TEST_F(StepStartTest, TheCredentialProxySettingsMarkTheStartedStep) {
    auto flagOf = [this](const std::string& id) {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        int f = ss && ss->step ? ss->step->flags : -1;
        if (ss) ss->rel_stepRef("test");
        return f;
    };
    const std::string plain = addStep(1);
    EXPECT_EQ(start(plain, {{"node1"}}), 1);
    EXPECT_EQ(flagOf(plain) & Step::FLAG_CREDENTIAL_PROXY, 0);
    for (int which = 0; which < 2; ++which) {
        ScheddParams p = daemon_->params();
        p.credentialProxy = which == 0;
        p.credentialProxyAll = which == 1;
        daemon_->setParams(p);
        const std::string id = addStep(2 + which);
        EXPECT_EQ(start(id, {{"node1"}}), 1);
        EXPECT_NE(flagOf(id) & Step::FLAG_CREDENTIAL_PROXY, 0) << which;
    }
}

// The central manager places the step; the program and its arguments stay
// the job's, also when the placement's tasks come without them (and a task
// that brings its own keeps those).
TEST_F(StepStartTest, TheStepKeepsItsProgramAndArgumentsWhenTheManagerSendsBareTasks) {
    const std::string id = addStep(1);
    {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        auto* node = new Node;
        auto* task = new Task;
        task->taskVars()->executable(string("/home/u/prog"));
        task->taskVars()->execArgs = "a b";
        node->addTask(task);
        ss->step->addNode(node);
        ss->UnLock("test");
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(start(id, {{"node1"}}), 1);
    ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
    ASSERT_NE(ss, nullptr);
    ss->ShareLock("test");
    Task* t = ss->step->masterTask();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->taskVars_, nullptr);
    EXPECT_STREQ(t->taskVars_->execArgs.c_str(), "a b");
    EXPECT_STREQ(t->taskVars_->executable().c_str(), "/home/u/prog");
    // The placement came with it: the master task's instance on node1.
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* ti = t->instances.next(ic);
    ASSERT_NE(ti, nullptr);
    EXPECT_STREQ(ti->machineName.c_str(), "node1");
    ss->UnLock("test");
    ss->rel_stepRef("test");
}

TEST_F(StepStartTest, FiveMachinesGetOneOrderAddressedToAllInTheirOrder) {
    const std::string id = addStep(1);
    const std::vector<std::string> five = {"n3", "n1", "n5", "n2", "n4"};
    EXPECT_EQ(start(id, {five}), 1);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].destinations, five);
    Seen s = seen(id);
    ASSERT_EQ(s.machines.size(), 5u);
    for (auto& [name, st] : s.machines) EXPECT_EQ(st, Status::PENDING) << name;
}

// A request the schedd cannot take: the answer, what is queued to the
// central manager, and that the stored step is left as it was.
TEST_F(StepStartTest, RefusedStartsAnswerMinusOneAndChangeNothing) {
    const std::string idle = addStep(1), running = addStep(2, Step::RUNNING);
    struct Case {
        const char* what;
        std::string id;
        CmStep cm;
        int pending; // requests queued to the central manager
    } cases[] = {
        {"unknown step", "node1.99.0", {{"node1"}}, 1},
        {"running step", running, {{"node1"}}, 1},
        {"no machine", idle, {{}}, 0},
        {"empty machine name", idle, {{"node1", ""}}, 0},
        {"name with a slash", idle, {{"node1", "../x"}}, 0},
        {"master task elsewhere", idle, {{"node1", "node2"}, "node2"}, 0},
        {"no master task", idle, {{"node1"}, "-"}, 0},
    };
    int queued = 0;
    for (const Case& c : cases) {
        const Seen before = seen(c.id);
        EXPECT_EQ(start(c.id, c.cm), -1) << c.what;
        queued += c.pending;
        EXPECT_EQ(negotiatorPending(), queued) << c.what;
        const Seen after = seen(c.id);
        EXPECT_EQ(after.state, before.state) << c.what;
        EXPECT_EQ(after.machines, before.machines) << c.what;
    }
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(stored_.empty());
    EXPECT_EQ(logged("JobStatusOutboundTransAction instantiated with STRING step id = node1.99.0."), 1);
    EXPECT_EQ(logged("JOB_START:  Step node1.99.0 cannot be found in Schedd."), 1);
    EXPECT_EQ(logged("JOB_START:  CM sent start order for Step " + running + " whose state is Running."), 1);
    EXPECT_EQ(logged("JOB_START:  ScheddReset is being sent to CM."), 1);
    EXPECT_EQ(logged("MACHINELIST IS CORRUPTED! ABORTING."), 5);
}

// ---- the control lock ----------------------------------------------------------------

// Whether `what`, run on a thread of its own, ends while the caller waits.
// The bound only keeps a wait for a lock from hanging the test; what is
// waited for ends long before it.
static bool endsWhileWaiting(std::function<void()> what, std::thread& t) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    t = std::thread([what, ended] {
        what();
        *ended = true;
    });
    for (int waited = 0; !*ended && waited < 20000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *ended;
}

// A start is served while another transaction (an intake) holds the global
// control lock, and while it waits for the rest of the central manager's
// step it holds neither that lock nor the step's: the schedd's other
// requests and the step's own go on.
TEST_F(StepStartTest, AStartIsServedWhileTheControlLockIsHeldAndWaitsForTheManagerWithoutLocks) {
    const std::string held = addStep(1);
    {
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        writeJobStart(p, kJobStart, held, {{"node1"}});
        tqtrans::gainControl();
        int answer = -99;
        std::thread t;
        EXPECT_TRUE(endsWhileWaiting([&] { answer = serveJobStart(p); }, t));
        tqtrans::loseControl();
        t.join();
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(seen(held).state, Step::PENDING);
    }

    // The whole request, as the central manager's end would send it, goes
    // in two parts: the end of the step waits until the locks are tried.
    const std::string slow = addStep(2);
    const std::string bytes = requestBytes(slow, {{"node1"}});
    const size_t first = bytes.size() - 8;
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    ASSERT_EQ(::write(tqwire::fd(*p.peer), bytes.data(), first), static_cast<ssize_t>(first));
    std::atomic<int> answer{-99};
    std::thread serving([&] { answer = serveJobStart(p); });
    waitForReading(slow);
    std::thread control, lock;
    EXPECT_TRUE(endsWhileWaiting(
        [] {
            tqtrans::gainControl();
            tqtrans::loseControl();
        },
        control));
    ScheddStep* ss = daemon_->trees().findStep(string(slow.c_str()), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_TRUE(endsWhileWaiting(
        [ss] {
            ss->Lock("test");
            ss->UnLock("test");
        },
        lock));
    // Both went while the request still waited for the rest of its step.
    EXPECT_EQ(answer, -99);
    EXPECT_EQ(ss->step->state(), Step::IDLE);
    ASSERT_EQ(::write(tqwire::fd(*p.peer), bytes.data() + first, bytes.size() - first),
              static_cast<ssize_t>(bytes.size() - first));
    serving.join();
    control.join();
    lock.join();
    ss->rel_stepRef("test");
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(seen(slow).state, Step::PENDING);
}

// Two orders for one step: the second comes whole while the first still
// waits for the end of its step.  The first, once read, finds the step
// started and is refused; the step keeps the second's machines.
TEST_F(StepStartTest, AnOrderWhoseStepStartedWhileItWasReadIsRefused) {
    const std::string id = addStep(1);
    const std::string bytes = requestBytes(id, {{"node1"}});
    const size_t first = bytes.size() - 8;
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    ASSERT_EQ(::write(tqwire::fd(*p.peer), bytes.data(), first), static_cast<ssize_t>(first));
    int answer = -99;
    std::thread serving([&] { answer = serveJobStart(p); });
    waitForReading(id);
    EXPECT_EQ(start(id, {{"node2"}}), 1);
    ASSERT_EQ(::write(tqwire::fd(*p.peer), bytes.data() + first, bytes.size() - first),
              static_cast<ssize_t>(bytes.size() - first));
    serving.join();
    EXPECT_EQ(answer, -1);
    const Seen s = seen(id);
    EXPECT_EQ(s.state, Step::PENDING);
    EXPECT_EQ(s.machines, (std::vector<std::pair<std::string, int>>{{"node2", Status::PENDING}}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].destinations, (std::vector<std::string>{"node2"}));
    EXPECT_EQ(logged("JOB_START:  CM sent start order for Step " + id + " whose state is Pending."), 1);
}

TEST_F(StepStartTest, AnUnreadableStepAnswersMinusOneAndLeavesTheStepIdle) {
    const std::string id = addStep(1);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    writeJobStart(p, kJobStart, id, {{"node1"}}, false);
    EXPECT_EQ(serveJobStart(p), -1);
    EXPECT_EQ(logged("JOB_START: Cannot receive step " + id + " from CM."), 1);
    EXPECT_EQ(seen(id).state, Step::IDLE);
    EXPECT_TRUE(seen(id).machines.empty());
    EXPECT_TRUE(sent_.empty());
}

TEST_F(StepStartTest, AnUnreadableStepIdOrClusterListIsNotAnswered) {
    const std::string id = addStep(1);
    {
        nettest::StreamPair p;
        arrive(p, TQ_KIND_CM, kJobStart);
        CommandDriver<JobStartInboundTransaction>::run(*p.ours, Machine::get_machine("cmhost"), nullptr);
        EXPECT_FALSE(readable(*p.peer));
        EXPECT_EQ(logged("JOB_START: Cannot receive step id from CM."), 1);
    }
    {
        // 110 reads a cluster list after the step id; the record ends first.
        nettest::StreamPair p;
        arrive(p, TQ_KIND_CM, kScaleAcross, {id});
        CommandDriver<JobStartInboundTransaction>::run(*p.ours, Machine::get_machine("cmhost"), nullptr);
        EXPECT_FALSE(readable(*p.peer));
        EXPECT_EQ(logged("JOB_START: Cannot receive cluster list for step " + id + " from CM."), 1);
    }
    EXPECT_EQ(seen(id).state, Step::IDLE);
}

TEST_F(StepStartTest, ScaleAcrossDispatchReadsTheClusterListAndJobStartNever) {
    const std::string a = addStep(1), b = addStep(2);
    nettest::StreamPair p;
    writeJobStart(p, kScaleAcross, a, {{"node1"}}, true, {"far", "near"});
    EXPECT_EQ(serveJobStart(p), 1);
    // JobStart followed by what would be a cluster list: the list is read as
    // the step and refused.
    nettest::StreamPair q;
    {
        TqStream& s = *q.peer;
        tqwire::encode(s);
        ASSERT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, kJobStart), 204));
        string id(b.c_str());
        ASSERT_TRUE(s.route(id));
        Vector<string> v(0, 5);
        v.insert(string("far"));
        GenericVector& gv = v;
        ASSERT_TRUE(route_element(s, gv));
        ASSERT_TRUE(tqwire::endRecord(s));
    }
    EXPECT_EQ(serveJobStart(q), -1);
    EXPECT_EQ(seen(a).state, Step::PENDING);
    EXPECT_EQ(seen(b).state, Step::IDLE);
}

TEST_F(StepStartTest, ADrainedScheddRejectsTheStartAndTellsTheCentralManager) {
    const std::string id = addStep(1);
    daemon_->control().drainCommand(false);
    EXPECT_EQ(start(id, {{"node1", "node2"}}), -1);
    EXPECT_EQ(logged("JOB_START: Step " + id + " rejected. Schedd flushed or drained."), 1);
    Seen s = seen(id);
    EXPECT_EQ(s.state, Step::IDLE);
    EXPECT_TRUE(s.machines.empty());
    EXPECT_EQ(s.records, 0);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(negotiatorPending(), 1); // the reject notice

    // An interactive step does not run: its process is told (here it has no
    // port) and the central manager takes it as removed.
    const std::string inter = addStep(2, Step::IDLE, 1);
    EXPECT_EQ(start(inter, {{"node1"}}), -1);
    // (A Not Run step ends its job on a thread of its own: the log says it.)
    EXPECT_EQ(logged("TQ: Step " + inter + ": state change Idle(old)->Idle(cur)->Not Run(new)"), 1);
    EXPECT_EQ(logged("tellAPI: Unable to send state Not Run to node1."), 1);
    EXPECT_EQ(negotiatorPending(), 2);
}

// A start order that names a machine outside the cluster is refused whole:
// the step stays Idle with no machines, and nothing is sent anywhere.
TEST_F(StepStartTest, AStartOrderNamingAMachineOutsideTheClusterIsRefused) {
    const std::string id = addStep(1);
    EXPECT_EQ(start(id, {{"node1", "stranger"}}), -1);
    EXPECT_EQ(logged("JOB_START: Step " + id + " names stranger, which is not a machine of the cluster"), 1);
    Seen s = seen(id);
    EXPECT_EQ(s.state, Step::IDLE);
    EXPECT_TRUE(s.machines.empty());
    EXPECT_TRUE(sent_.empty());
    // The same step named on machines of the cluster starts.
    EXPECT_EQ(start(id, {{"node1", "node2"}}), 1);
    EXPECT_EQ(seen(id).state, Step::PENDING);
}

// An MPICH step needs machines of protocol 140 or later: at 139 it is
// rejected with the log line and the step's message; at 140 it starts.
TEST_F(StepStartTest, AnMpichStepNeedsMachinesOfTheCurrentRelease) {
    for (int version : {139, 140}) {
        SCOPED_TRACE(version);
        const std::string id = addStep(version);
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        ss->step->stepVars().flags |= 0x40;
        ss->rel_stepRef("test");
        Machine::get_machine("node2")->setLastKnownVersion(version);
        const int before = negotiatorPending();
        EXPECT_EQ(start(id, {{"node1", "node2"}}), version == 139 ? -1 : 1);
        ss = daemon_->trees().findStep(string(id.c_str()), "test");
        string text;
        const std::string messages = ss->step->getMessages(text).c_str();
        ss->rel_stepRef("test");
        if (version == 139) {
            EXPECT_EQ(logged("JOB_START: Step " + id +
                             " rejected. All nodes assigned are not running Talvo 3.4 or higher to run MPICH jobs."),
                      1);
            EXPECT_NE(messages.find("This MPICH Job is not run"), std::string::npos);
            Seen s = seen(id);
            EXPECT_EQ(s.state, Step::IDLE);
            EXPECT_TRUE(s.machines.empty());
            EXPECT_TRUE(sent_.empty());
            EXPECT_EQ(negotiatorPending(), before + 1); // the reject notice
        } else {
            EXPECT_EQ(seen(id).state, Step::PENDING);
            EXPECT_EQ(sent_.size(), 1u);
        }
    }
    // A step that is not MPICH does not care.
    const std::string plain = addStep(141);
    EXPECT_EQ(start(plain, {{"node2"}}), 1);
}

// A step that ran once and may not be restarted is not started again: it
// ends as removed, and the central manager hears so.
TEST_F(StepStartTest, ANonRestartableStepThatRanIsRemovedNotStarted) {
    const std::string id = addStep(1);
    ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
    ss->step->runCount = 1;
    ss->step->stepVars().restart = 0;
    ss->rel_stepRef("test");
    const int before = negotiatorPending();
    EXPECT_EQ(start(id, {{"node1"}}), -1);
    EXPECT_EQ(logged("COMPLETE_NONRESTARTABLE_JOB: Step " + id + " Completing."), 1);
    // (A removed step ends its job on a thread of its own: the log says it.)
    EXPECT_EQ(logged("TQ: Step " + id + ": state change Removed(old)->Remove Pending(cur)->Removed(new)"), 1);
    for (const SentOrder& o : sent_) EXPECT_FALSE(o.startOrder) << "a start order left for " << o.stepId;
    EXPECT_GT(negotiatorPending(), before);
}

// A step that allocates no machines gets no start order: it is removed
// once it is due to start.
TEST_F(StepStartTest, ANoAllocateStepIsRemovedInsteadOfStarted) {
    const std::string id = addStep(1);
    CmStep cm({});
    cm.master = "-";
    cm.flags = 0x20000;
    EXPECT_EQ(start(id, cm), 1);
    EXPECT_EQ(logged("JOB_START: Step " + id + " starting remove for NO_ALLOCATE job."), 1);
    EXPECT_TRUE(sent_.empty());
    // (A removed step ends its job on a thread of its own: the log says it.)
    EXPECT_EQ(logged("TQ: Step " + id + ": state change Removed(old)->Remove Pending(cur)->Removed(new)"), 1);
}

TEST_F(StepStartTest, ARefusedPeerIsNeitherReadNorAnswered) {
    const std::string id = addStep(1);
    for (const char* from : {"node1", "stranger"}) {
        nettest::StreamPair p;
        writeJobStart(p, kJobStart, id, {{"node1"}});
        EXPECT_EQ(serveJobStart(p, from), -99) << from;
    }
    EXPECT_EQ(logged("@@@ JOB_START"), 0);
    EXPECT_EQ(seen(id).state, Step::IDLE);
    EXPECT_TRUE(sent_.empty());
}

// A Pending state whose sync fails stays the job queue's to write again; the
// order goes as it did when the synced write failed, and the log says why.
TEST_F(StepStartTest, AnOrderWhosePendingStateCouldNotBeSyncedStillLeavesAndIsLogged) {
    const std::string id = addStep(1);
    syncWorks_ = false;
    EXPECT_EQ(start(id, {{"node1"}}), 1);
    EXPECT_EQ(events_, (std::vector<std::string>{"write " + id, "sync 1", "order " + id}));
    EXPECT_EQ(logged("H_JOB_START: The job queue could not be synced before the start order of step " + id +
                     "; the queue writes the step again once it can."),
              1);
    EXPECT_EQ(seen(id).state, Step::PENDING);
}

TEST_F(StepStartTest, AnOrderThreadThatCannotStartRejectsTheStep) {
    const std::string id = addStep(1);
    threadFails_ = true;
    EXPECT_EQ(start(id, {{"node2", "node1"}}), 1);
    ASSERT_EQ(rejected_.size(), 1u);
    EXPECT_EQ(rejected_[0].rfind(id + " on node2: ", 0), 0u) << rejected_[0];
}

// The exec start on the wire: the step id out, one integer back.  A
// negative answer vacates the step; a request its queue drops rejects the
// step on its machine.
TEST_F(StepStartTest, ExecStartAnswersAndDrops) {
    const std::string id = addStep(1);
    ASSERT_EQ(start(id, {{"node1"}}), 1);
    ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
    ASSERT_NE(ss, nullptr);
    std::vector<int> vacated;
    StepRequestHooks::get().vacateStep = [&](ScheddStep*) { vacated.push_back(1); };
    for (int answer : {0, -1}) {
        nettest::StreamPair p;
        auto* tx = new InitiateExecOutboundTransaction(ss, 0);
        tx->get_ref("test");
        std::thread startd([&] {
            tqwire::decode(*p.peer);
            string got;
            p.peer->route(got);
            tqwire::skipRecord(*p.peer);
            EXPECT_EQ(std::string(got.c_str()), id);
            tqwire::encode(*p.peer);
            int a = answer;
            p.peer->route(a);
            tqwire::endRecord(*p.peer);
        });
        tx->executeCommand(p.ours);
        startd.join();
        EXPECT_EQ(tx->getStatus(), 1);
        EXPECT_EQ(tx->answer(), answer);
        tx->rel_ref("test");
    }
    EXPECT_EQ(vacated.size(), 1u);
    EXPECT_EQ(logged("EXEC_START: Step " + id + " Startd unable to process exec start on"), 1);

    // Dropped unsent: the queue to a port nobody serves is shut down.
    auto* q = new MachineQueue("node1", 1, TQ_SOCK_STREAM);
    q->drain();
    ASSERT_EQ(q->enQueue(new InitiateExecOutboundTransaction(ss, 0)), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 1);
    const int refs = ss->display_ref();
    std::vector<int> rejectedAt;
    StepRequestHooks::get().purgeReject = [&](ScheddStep*, int index) { rejectedAt.push_back(index); };
    q->shutdown();
    EXPECT_EQ(rejectedAt, (std::vector<int>{0}));
    EXPECT_EQ(logged("EXEC_START: Rejecting job step " + id + "."), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->display_ref(), refs - 1); // the request's step reference is gone with it
    q->rel_ref("test");
    ss->rel_stepRef("test");
}

TEST_F(StepStartTest, RunningFollowsTheFirstMachineOrAllMachinesOfAnInteractiveJob) {
    const std::string batch = addStep(1), inter = addStep(2, Step::IDLE, 1);
    ASSERT_EQ(start(batch, {{"node1", "node2"}}), 1);
    ASSERT_EQ(start(inter, {{"node1", "node2"}}), 1);
    auto setStatus = [&](const std::string& id, const char* m, int st) {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        ss->Lock("test");
        ss->step->machineStatus(string(m))->update(st);
        daemon_->markStepRunning(ss);
        ss->UnLock("test");
        ss->rel_stepRef("test");
    };
    setStatus(batch, "node1", Status::READY);
    EXPECT_EQ(seen(batch).state, Step::PENDING);
    const int before = negotiatorPending();
    setStatus(batch, "node1", Status::RUNNING);
    EXPECT_EQ(seen(batch).state, Step::RUNNING);
    EXPECT_EQ(negotiatorPending(), before + 1); // Running told once
    setStatus(batch, "node2", Status::RUNNING);
    EXPECT_EQ(negotiatorPending(), before + 1);

    setStatus(inter, "node1", Status::READY);
    EXPECT_EQ(seen(inter).state, Step::PENDING);
    setStatus(inter, "node2", Status::READY);
    EXPECT_EQ(seen(inter).state, Step::RUNNING);
}

TEST_F(StepStartTest, TheRemovedStepNoticeCarriesTheIdAndDispatchTimeZero) {
    nettest::StreamPair p;
    auto* tx = new JobStatusOutboundTransaction(string("node1.5.0"));
    tx->get_ref("test");
    EXPECT_EQ(tx->command(), 8);
    std::thread cm([&] {
        tqwire::decode(*p.peer);
        string id;
        int when = -1;
        EXPECT_TRUE(p.peer->route(id));
        EXPECT_TRUE(p.peer->route(when));
        tqwire::skipRecord(*p.peer);
        EXPECT_EQ(std::string(id.c_str()), "node1.5.0");
        EXPECT_EQ(when, 0);
        tqwire::encode(*p.peer);
        int ack = 1;
        p.peer->route(ack);
        tqwire::endRecord(*p.peer);
    });
    tx->executeCommand(p.ours);
    cm.join();
    EXPECT_EQ(tx->getStatus(), 1);
    tx->rel_ref("test");
}

} // namespace
