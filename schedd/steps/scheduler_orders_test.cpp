// The external scheduler's requests through the request frame: the step
// start with its assignment (217) and the faults it refuses, preempt and
// resume (222, 221) with each of their answers, DeleteJob (204), JobIdle
// (205) and JobControlSigCmd (220); and the sender rule that admits them.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <variant>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/ScheddEvents.h"
#include "schedd/ZmRequestHost.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/step_orders_test_util.h"
#include "schedd/requests/schedulers.h"
#include "schedd/steps/SchedulerOrders.h"
#include "schedd/steps/StepPreempt.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/job/SchedulerRegistrations.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

namespace {

class SchedulerOrdersTest : public StepOrdersFixture {
protected:
    void SetUp() override {
        StepOrdersFixture::SetUp();
        for (const char* m : {"node1", "n2", "n3"}) Machine::get_machine(m)->setClusterMember(true);
        // The requests come from the resource manager's host.
        ScheddParams p = daemon_->params();
        p.resourceManagers = {"node1"};
        daemon_->setParams(p);
        daemon_->stepStates().hooks.writeJobQueue = [](ZmStep*) -> uint64_t { return 0; };
        daemon_->steps().preempt().hooks.queueToNegotiator = [this](OutboundTransAction* tx) {
            notice(tx);
            return 1;
        };
        daemon_->steps().preempt().hooks.store = [](ZmStep*) { return 0; };
    }
    void hierMessage(HierarchicalCommunique* hc) override {
        if (auto* c = dynamic_cast<HierJobCmd*>(hc->data())) {
            sent_ += std::to_string(c->command);
            if (c->hasArgument) sent_ += "(" + std::to_string(c->argument) + ")";
            sent_ += " ";
        } else {
            sent_ += "start ";
        }
    }

    // Job node1.N of carol, one step per state (running ones on node1),
    // scheduled by `scheduler`; answers the step records.
    std::vector<ScheddStep*> job(int n, const std::vector<int>& states, const char* scheduler = "ext") {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = n;
        j->schedulerId = scheduler;
        j->owner = "carol";
        j->id(string(("node1." + std::to_string(n)).c_str()));
        for (size_t k = 0; k < states.size(); ++k) {
            auto* s = new ZmStep;
            s->number = static_cast<int>(k);
            s->stepVars().restart = 1;
            auto* node = Node::createNew();
            Task* t = Task::createNew();
            t->taskVars()->executable(string("/bin/true"));
            node->addTask(t);
            s->addNode(node); // the step takes the new node's one reference
            // A step goes in with its state (an Idle one drops its machines),
            // an ended one as Idle, its end set afterwards.
            if (!ended(states[k])) s->state_ = states[k];
            if (states[k] != Step::IDLE) s->addMachine(string("node1"))->update(Status::RUNNING);
            j->addStep(s);
        }
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
        std::vector<ScheddStep*> out;
        for (size_t k = 0; k < states.size(); ++k) {
            const std::string id = "node1." + std::to_string(n) + "." + std::to_string(k);
            ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
            EXPECT_NE(ss, nullptr);
            if (!ss) continue;
            ss->Lock("test");
            ss->createMachineList();
            for (int i = 0; i < ss->machineCount(); ++i) ss->requeueOnMachine(i, Status::RUNNING);
            if (ended(states[k]))
                ss->step->state_ = states[k];
            else
                daemon_->stepStates().requeueStep(ss, states[k]);
            ss->UnLock("test");
            held_.push_back(ss);
            out.push_back(ss);
        }
        return out;
    }

    static bool ended(int state) { return state == Step::COMPLETED || state == Step::REMOVED; }

    // One request of `code` from the resource manager's host: the items
    // (or, for 217, the routed parameters), then the answers read back,
    // each in its own record (at most `most`).
    std::vector<int> request(int code, const std::vector<Item>& items, RmStartJobStepParms* parms = nullptr,
                             int most = 1) {
        nettest::StreamPair p;
        sendRequest(p, TQ_KIND_API, code, items, 204, parms);
        Machine* peer = Machine::get_machine("node1");
        switch (code) {
            case 204: CommandDriver<JobDeleteInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 205: CommandDriver<JobIdleInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 217: CommandDriver<RmStartJobStepInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 220: CommandDriver<JobControlSignalInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 221: CommandDriver<JobControlResumeInboundTransaction>::run(*p.ours, peer, nullptr); break;
            case 222: CommandDriver<JobControlPreemptInboundTransaction>::run(*p.ours, peer, nullptr); break;
            default: ADD_FAILURE() << "no class for " << code;
        }
        // Up to `most` answers: none when nothing came at all.
        std::vector<int> answers;
        if (!answerCame(p)) return answers;
        for (int k = 0; k < most; ++k) {
            int a = 0;
            if (!p.peer->route(a)) break;
            answers.push_back(a);
            p.peer->skiprecord();
        }
        return answers;
    }

    // A start's parameters: the step and its machines (name, task count,
    // task records of id and CPUs).
    struct M {
        std::string name;
        int count;
        std::vector<std::pair<int, std::vector<int>>> tasks;
    };
    static RmStartJobStepParms* parms(const std::string& step, const std::vector<M>& machines,
                                      const std::vector<std::pair<int, int>>& networks = {}) {
        auto* p = RmStartJobStepParms::createNew();
        p->get_ref("test");
        p->stepId = step.c_str();
        p->startFlag = 1;
        p->hasAssignment = 1;
        for (const M& m : machines) {
            auto* am = RmAssignedMachine::createNew();
            am->get_ref("test");
            am->name = m.name.c_str();
            am->taskCount = m.count;
            for (const auto& [id, cpus] : m.tasks) {
                auto* t = RmAssignedTask::createNew();
                t->get_ref("test");
                t->taskId = id;
                for (int c : cpus) t->cpus.insert(c);
                am->tasks.insert_last(t);
            }
            p->machines.insert_last(am);
        }
        for (const auto& [exclusive, mode] : networks) {
            auto* w = RmAssignedNetwork::createNew();
            w->get_ref("test");
            w->networkId = 77;
            w->window = 3;
            w->text = "tcp";
            w->exclusive = exclusive;
            w->mode = mode;
            p->networks.insert_last(w);
        }
        return p;
    }
    std::vector<int> start(RmStartJobStepParms* p) {
        std::vector<int> a = request(217, {}, p);
        p->rel_ref("test");
        return a;
    }
    // "node task:machine:id:cpus ..." of the step's nodes.
    static std::string layout(ZmStep* s) {
        std::string out;
        UiList<Node>::cursor_t nc = nullptr;
        while (Node* n = s->nodes.next(nc)) {
            out += "[" + std::to_string(n->minInstances) + "-" + std::to_string(n->maxInstances);
            UiList<Task>::cursor_t tc = nullptr;
            while (Task* t = n->tasks.next(tc)) {
                out += t->isMaster ? " M" : " T";
                UiList<TaskInstance>::cursor_t ic = nullptr;
                while (TaskInstance* i = t->instances.next(ic)) {
                    out += " " + std::string(i->machineName.c_str()) + ":" + std::to_string(i->taskId);
                    for (int c = 0; c < i->cpus.size(); ++c) out += (c ? "+" : "=") + std::to_string(i->cpus[c]);
                }
            }
            out += "]";
        }
        return out;
    }

    std::string sent_;
};

} // namespace

// The answers of the start, and the faults it refuses without touching the
// step: no machine in the assignment, a machine outside the cluster.
TEST_F(SchedulerOrdersTest, StepStartAnswersAndRefusals) {
    auto idle = job(1, {Step::IDLE});
    auto running = job(2, {Step::RUNNING});
    struct Case {
        const char* what;
        std::string step;
        std::vector<M> machines;
        std::vector<int> answers;
    } cases[] = {
        {"an unknown step", "node1.9.0", {{"node1", 1, {}}}, {-2}},
        {"a running step", "node1.2.0", {{"node1", 1, {}}}, {-3}},
        {"no machine at all", "node1.1.0", {}, {-1}},
        {"a machine outside the cluster", "node1.1.0", {{"stranger", 1, {}}}, {-1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(start(parms(c.step, c.machines)), c.answers) << c.what;
        EXPECT_EQ(idle[0]->step->state(), Step::IDLE) << c.what;
        EXPECT_EQ(idle[0]->step->machineCount(), 0) << c.what;
    }
    EXPECT_EQ(logged("the assignment names no machine"), 1);
    EXPECT_EQ(logged("stranger, which is not a machine of the cluster"), 1);
    EXPECT_EQ(running[0]->step->state(), Step::RUNNING);

    // A parameter record that does not hold together gets no answer.
    RmStartJobStepParms* bad = parms("node1.1.0", {{"node1", 1, {{0, {1}}, {1, {2}}}}});
    EXPECT_EQ(start(bad), std::vector<int>{});
    EXPECT_EQ(logged("Could not receive start job step parms"), 1);

    // A fenced schedd answers -5 before it looks for the step.
    const int received = logged("@@@ RmStartJobStep");
    nettest::StreamPair p;
    RmStartJobStepParms* f = parms("node1.1.0", {{"node1", 1, {}}});
    tqwire::encode(*p.peer);
    Element* e = f;
    ASSERT_TRUE(tq_route_item(*p.peer, e));
    ASSERT_TRUE(tqwire::endRecord(*p.peer));
    f->rel_ref("test");
    SchedulerOrders(daemon_->steps()).rmStartJobStep(*p.ours, true);
    tqwire::decode(*p.peer);
    int a = 0;
    ASSERT_TRUE(p.peer->route(a));
    EXPECT_EQ(a, -5);
    EXPECT_EQ(logged("@@@ RmStartJobStep"), received);
}

// A serial step takes its first machine only, with the first task record's
// CPUs; a parallel step's machines with the same task count share a node,
// and its networks take their marks and modes.
TEST_F(SchedulerOrdersTest, StepStartBuildsNodesTasksAndNetworks) {
    auto serial = job(1, {Step::IDLE});
    EXPECT_EQ(start(parms("node1.1.0", {{"node1", 1, {{4, {2, 3}}}}, {"n2", 1, {}}})), std::vector<int>{1});
    ZmStep* s = serial[0]->step;
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(layout(s), "[1-1 M node1:4=2+3]");
    EXPECT_EQ(s->machineCount(), 1);
    EXPECT_EQ(s->externalStart, 1);
    EXPECT_NE(s->dispatchTime, 0);
    EXPECT_EQ(take(sent_), "start");

    // A parallel step of an external scheduler takes a job key.
    daemon_->jobKeys().setJobKeyBase(1000);
    auto parallel = job(2, {Step::IDLE});
    parallel[0]->step->jobType = 1;
    {
        UiList<Node>::cursor_t nc = nullptr;
        UiList<Task>::cursor_t tc = nullptr;
        parallel[0]->step->nodes.next(nc)->tasks.next(tc)->addResourceReq("ConsumableCpus", 2);
    }
    RmStartJobStepParms* p =
        parms("node1.2.0", {{"node1", 2, {{0, {0}}, {1, {1}}}}, {"n2", 2, {{2, {0}}, {3, {1}}}}, {"n3", 1, {}}},
              {{1, 0}, {0, 1}, {0, 2}, {1, 7}});
    EXPECT_EQ(start(p), std::vector<int>{1});
    ZmStep* ps = parallel[0]->step;
    // node1 and n2 run two tasks each and share the first node (its master
    // task on node1); n3 has a node of its own with one unnamed task.
    EXPECT_EQ(layout(ps), "[2-2 T node1:0=0 node1:1=1 n2:2=0 n2:3=1 M node1:0][1-1 T n3:0]");
    EXPECT_EQ(ps->machineCount(), 3);
    // Every new task takes the template's resource requirements.
    int withReqs = 0, tasks = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = ps->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            ++tasks;
            UiList<TqResourceReq>::cursor_t rc = nullptr;
            TqResourceReq* r = t->resourceReqs.next(rc);
            if (r && r->amount == 2 && strcmpx(r->name.c_str(), "ConsumableCpus") == 0) ++withReqs;
        }
    }
    EXPECT_EQ(tasks, 3);
    EXPECT_EQ(withReqs, 3);
    std::string nets;
    UiList<TqNetworkUsage>::cursor_t wc = nullptr;
    while (TqNetworkUsage* u = ps->networkUsages.next(wc))
        nets += std::to_string(u->index) + ":" + std::to_string(u->exclusive) + std::to_string(u->shared) + "/" +
                std::to_string(u->mode) + " ";
    EXPECT_EQ(nets, "0:10/0 1:01/1 2:01/2 3:10/1 ");
}

// Preempt and resume: every answer of each, for steps, jobs and ids that
// name nothing.
TEST_F(SchedulerOrdersTest, PreemptAndResumeAnswerEachOfTheirCodes) {
    auto one = job(1, {Step::RUNNING});
    auto three = job(2, {Step::RUNNING, Step::COMPLETED, Step::RUNNING});
    auto idle = job(3, {Step::IDLE});
    auto cm = job(4, {Step::RUNNING}, "_Talvoen_scheduler_ID_");
    auto locked = job(5, {Step::RUNNING});
    locked[0]->step->preemptable = 0;

    struct Case {
        const char* what;
        int code;
        std::vector<Item> items;
        int answer;
    } cases[] = {
        {"preempt a running step", 222, {"node1.1.0", "node1.9.0", 1}, 1},
        {"preempt a job whose second step is Completed", 222, {"node1.2", "node1.9.0", 0}, -3},
        {"preempt an Idle step", 222, {"node1.3.0", "", 5}, -3},
        {"preempt a step not held", 222, {"node1.8.0", "", 0}, -2},
        {"preempt an id that is none", 222, {"garbage", "", 0}, -2},
        {"preempt a job not held", 222, {"node1.8", "", 0}, -2},
        {"preempt a non-preemptable step", 222, {"node1.5.0", "", 0}, -3},
        {"preempt a central manager's job without the preemption function", 222, {"node1.4.0", "", 0}, -3},
        {"resume as another user", 221, {"node1.1.0", "dave"}, -3},
        {"resume as the owner", 221, {"node1.1.0", "carol"}, 1},
        {"resume an Idle step", 221, {"node1.3.0", ""}, -4},
        {"resume a step not held", 221, {"node1.8.0", ""}, -2},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.code, c.items), std::vector<int>{c.answer}) << c.what;
    // The preempted step was resumed: Resume Pending, no preempting step.
    EXPECT_EQ(one[0]->step->state(), Step::RESUME_PENDING);
    EXPECT_STREQ(one[0]->step->preemptingStepId.c_str(), "");
    EXPECT_NE(one[0]->step->preemptTime, 0);
    // The job stopped at its Completed step: the third is untouched.
    EXPECT_EQ(three[0]->step->state(), Step::PREEMPT_PENDING);
    EXPECT_STREQ(three[0]->step->preemptingStepId.c_str(), "node1.9.0");
    EXPECT_EQ(three[2]->step->state(), Step::RUNNING);
    // A refused step keeps the request's adapter flag in memory.
    EXPECT_EQ(idle[0]->step->adapterPreemptable, 1);
    EXPECT_EQ(idle[0]->step->state(), Step::IDLE);
    EXPECT_EQ(cm[0]->step->state(), Step::RUNNING);
    EXPECT_EQ(logged("Step node1.4.0: Preemption function is not available."), 1);
    EXPECT_EQ(locked[0]->step->state(), Step::RUNNING);
    EXPECT_EQ(take(notices_), "8:node1.8.0 8:node1.8.0");
    EXPECT_EQ(take(sent_), "95 95 96");

    // With the function and process tracking, the central manager's job is
    // preempted too; a message that cannot be made answers -4 and -5.
    ScheddParams p = daemon_->params();
    p.preemptionAvailable = p.processTracking = true;
    daemon_->setParams(p);
    EXPECT_EQ(request(222, {"node1.4.0", "", 0}), std::vector<int>{1});
    daemon_->steps().preempt().hooks.sendHierCmd = [](const std::string&, int, const Vector<string>&, int) {
        return false;
    };
    EXPECT_EQ(request(222, {"node1.2.2", "", 0}), std::vector<int>{-4});
    EXPECT_EQ(three[2]->step->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(request(221, {"node1.4.0", ""}), std::vector<int>{-5});
    EXPECT_EQ(logged("H_JOB_RESUME: Step node1.4.0 unable to create HierarchicalCommunique Object."), 1);
}

// DeleteJob: 0 deleted (out of the trees), 1 unknown, 2 another user, 3 a
// step still running; the job stays in the last two.
TEST_F(SchedulerOrdersTest, DeleteJobAnswersZeroToThree) {
    job(1, {Step::IDLE, Step::COMPLETED});
    job(2, {Step::IDLE, Step::RUNNING});
    struct Case {
        const char* what;
        std::vector<Item> items;
        int answer;
        const char* job;
        bool stays;
    } cases[] = {
        {"another user", {"node1.1", "dave"}, 2, "node1.1", true},
        {"a running step", {"node1.2", ""}, 3, "node1.2", true},
        {"the owner, nothing running", {"node1.1", "carol"}, 0, "node1.1", false},
        {"a job not held", {"node1.1", ""}, 1, "node1.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(204, c.items), std::vector<int>{c.answer}) << c.what;
        ScheddJob* sj = daemon_->trees().findJob(string(c.job));
        EXPECT_EQ(sj != nullptr, c.stays) << c.what;
        if (sj) sj->rel_ref("test");
    }
    EXPECT_EQ(logged("Job node1.2 not deleted because step node1.2.1 in Running state"), 1);
}

// JobIdle: the steps of a job in turn until one is not vacated, rejected or
// held; steps not held count -4 with a notice; another user -2.
TEST_F(SchedulerOrdersTest, JobIdleTakesBackVacatedStepsOnly) {
    auto steps = job(1, {Step::VACATED, Step::IDLE, Step::HOLD});
    steps[0]->step->preemptingStepId = "node1.7.0";
    EXPECT_EQ(request(205, {"node1.1", ""}), std::vector<int>{-3});
    EXPECT_EQ(steps[0]->step->state(), Step::IDLE);
    EXPECT_STREQ(steps[0]->step->preemptingStepId.c_str(), "");
    EXPECT_EQ(steps[2]->step->state(), Step::HOLD);

    EXPECT_EQ(request(205, {"node1.1.2", "dave"}), std::vector<int>{-2});
    EXPECT_EQ(steps[2]->step->state(), Step::HOLD);
    EXPECT_EQ(request(205, {"node1.1.2", "carol"}), std::vector<int>{1});
    EXPECT_EQ(steps[2]->step->state(), Step::IDLE);
    EXPECT_EQ(request(205, {"node1.9.0", ""}), std::vector<int>{-4});
    EXPECT_EQ(request(205, {"node1.9", ""}), std::vector<int>{-4});
    EXPECT_EQ(request(205, {"bad id", ""}), std::vector<int>{-4});
    EXPECT_EQ(take(notices_), "8:node1.9.0");
}

// JobControlSigCmd: one answer per step; a signal goes as command 219 with
// its number, a signal request without one answers -4 and sends nothing.
TEST_F(SchedulerOrdersTest, SignalAnswersPerStepAndSendsTheSignal) {
    auto steps = job(1, {Step::RUNNING, Step::RUNNING});
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::vector<int> answers;
        std::string sent;
    } cases[] = {
        {"signal 9 to a job", {"node1.1", "carol", 4, "", 9, 1}, {1, 1}, "219(9) 219(9)"},
        {"a signal request without a signal", {"node1.1.0", "carol", 4, "", 9, 0}, {-4}, ""},
        {"another verify user", {"node1.1", "dave", 4, "dave", 9, 1}, {-3}, ""},
        {"an empty id", {"", "carol", 4, "", 9, 1}, {-1}, ""},
        {"an id that is none", {"garbage", "carol", 4, "", 9, 1}, {-2}, ""},
        {"a step not held", {"node1.1.7", "carol", 4, "", 9, 1}, {-2}, ""},
        {"a truncated request", {"node1.1.0", "carol", 4}, {-1}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(220, c.items, nullptr, static_cast<int>(c.answers.size())), c.answers) << c.what;
        EXPECT_EQ(take(sent_), c.sent) << c.what;
    }
    // A vacate passes the signal with the order; a vacate and hold does not.
    EXPECT_EQ(request(220, {"node1.1.0", "carol", 1, "carol", 15, 1}), std::vector<int>{1});
    EXPECT_EQ(take(sent_), "56(15)");
    EXPECT_EQ(steps[0]->step->state(), Step::VACATE_PENDING);
    EXPECT_EQ(request(220, {"node1.1.1", "carol", 2, "", 15, 1}), std::vector<int>{1});
    EXPECT_EQ(take(sent_), "56");
    EXPECT_TRUE(steps[1]->step->flags & Step::FLAG_USER_HOLD);
}

// Only the resource manager's host or a registered scheduler's, and only
// with the proof of a daemon.
TEST_F(SchedulerOrdersTest, OnlyTheResourceManagerOrARegisteredSchedulerMaySend) {
    ScheddParams p = daemon_->params();
    p.resourceManagers = {"cmhost"};
    daemon_->setParams(p);
    SchedulerRegistrationManager& m = scheddRegistrations();
    m.lock().p("test", "scheduler_registrations");
    auto* r = SchedulerRegistration::createNew();
    r->schedulerId = string("ext");
    r->host = string("node1");
    r->port = 9690;
    m.addSchedulerRegistration(r);
    m.lock().v("test", "scheduler_registrations");
    ScheddRequestHost* host = ScheddRequestHost::installed();
    struct Case {
        const char* peer;
        bool proven;
        bool admitted;
    } cases[] = {{"cmhost", true, true}, {"node1", true, true}, {"node1", false, false}, {"stranger", true, false}};
    for (const Case& c : cases)
        EXPECT_EQ(scheddSenderAdmitted(host, ScheddSender::Scheduler, Machine::get_machine(c.peer), 0, c.proven),
                  c.admitted)
            << c.peer << " " << c.proven;
    m.lock().p("test", "scheduler_registrations");
    m.destroySchedulerRegistrations();
    m.lock().v("test", "scheduler_registrations");
}

// A job without steps: preempt, resume and idle answer 1 and touch nothing;
// the signal request, which answers once per step, writes no answer.
TEST_F(SchedulerOrdersTest, AJobWithoutStepsIsAnsweredAsItsStepsAre) {
    job(6, {});
    ScheddJob* sj = daemon_->trees().findJob(string("node1.6"));
    ASSERT_NE(sj, nullptr);
    sj->rel_ref("test");
    EXPECT_EQ(request(222, {"node1.6", "", 0}), std::vector<int>{1});
    EXPECT_EQ(request(221, {"node1.6", ""}), std::vector<int>{1});
    EXPECT_EQ(request(205, {"node1.6", ""}), std::vector<int>{1});
    EXPECT_EQ(request(220, {"node1.6", "carol", 4, "", 9, 1}), std::vector<int>{});
    EXPECT_EQ(take(sent_), "");
    EXPECT_EQ(take(notices_), "");
}
