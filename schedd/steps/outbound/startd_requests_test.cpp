// The step requests to one startd (vacate, preempt, resume, complete the
// job, extend the wall-clock limits) and the state notice to an API job's
// process: what each writes and reads, what it does with the answer, how
// often it is retried and what a request that its queue drops leaves
// behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/steps/outbound/ApiEvent.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// One item the stand-in startd reads after the step id.
enum class Item { Hyper, Int };

class StartdRequestsTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        saved_ = StepRequestHooks::get();
        StepRequestHooks& h = StepRequestHooks::get();
        auto note = [this](const char* what) {
            return [this, what](ScheddStep*, int i) { calls_.push_back(std::string(what) + " " + std::to_string(i)); };
        };
        h.purgeIdle = note("purgeIdle");
        h.rejectStep = note("reject");
        h.forceIdle = note("forceIdle");
        h.forceRemove = note("forceRemove");
        h.forceRemoveByMachine = [this](ScheddStep*, const std::string& m) {
            calls_.push_back("forceRemoveByMachine " + m);
        };
    }
    void TearDown() override {
        StepRequestHooks::get() = saved_;
        if (ss_) ss_->rel_stepRef("test");
        ScheddRequestsTest::TearDown();
    }

    // A stored step of an API job (port `apiPort` on node1) on the machines.
    ScheddStep* addStep(const std::vector<std::string>& machines, int apiPort = 0, int state = Step::RUNNING) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = 7;
        j->apiFlag = apiPort ? 1 : 0;
        j->apiPort = apiPort;
        j->schedulerId = "_Talvoen_scheduler_ID_";
        j->id(string("node1.7"));
        auto* s = new ZmStep;
        s->number = 0;
        s->state_ = state;
        j->addStep(s);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
        ss_ = daemon_->trees().findStep(string("node1.7.0"), "test");
        EXPECT_NE(ss_, nullptr);
        ss_->Lock("test");
        for (auto& m : machines) ss_->step->addMachine(string(m.c_str()));
        ss_->createMachineList();
        ss_->UnLock("test");
        return ss_;
    }

    // Runs the request against a stand-in startd that reads the step id and
    // `items`, then answers `answer` (nullptr: answers nothing; with `close`
    // it shuts its end instead).  Returns what the startd read.
    std::string exchange(OutboundTransAction* tx, const std::vector<Item>& items, const int* answer,
                         bool close = false) {
        nettest::StreamPair p;
        std::string got;
        std::thread startd([&] {
            tqwire::decode(*p.peer);
            string id;
            if (!p.peer->route(id)) return;
            got = id.c_str();
            for (Item it : items) {
                if (it == Item::Hyper) {
                    long long v = 0;
                    if (!p.peer->route(v)) return;
                    got += " " + std::to_string(v);
                } else {
                    int v = 0;
                    if (!p.peer->route(v)) return;
                    got += " " + std::to_string(v);
                }
            }
            if (!tqwire::skipRecord(*p.peer)) got += " (no record end)";
            if (close) {
                ::shutdown(tqwire::fd(*p.peer), SHUT_RDWR);
                return;
            }
            if (!answer) return;
            tqwire::encode(*p.peer);
            int a = *answer;
            p.peer->route(a);
            tqwire::endRecord(*p.peer);
        });
        tx->get_ref("test");
        tx->executeCommand(p.ours);
        startd.join();
        return got;
    }

    StepRequestHooks saved_;
    std::vector<std::string> calls_;
    ScheddStep* ss_ = nullptr;
};

// What each request writes, what it reads back and what the answer does.
TEST_F(StartdRequestsTest, EachRequestWritesItsRecordAndActsOnTheAnswer) {
    ScheddStep* ss = addStep({"node1", "node2", "node3"});
    const int zero = 0, one = 1, minus = -1, big = 7;
    struct Case {
        const char* what;
        std::function<OutboundTransAction*()> make;
        std::vector<Item> items;
        const int* answer;
        bool close;
        std::string read;
        int status;
        std::vector<std::string> calls;
        const char* log;
    };
    const std::string id = "node1.7.0";
    const std::vector<Case> cases = {
        {"vacate answered 0",
         [&] { return new StartdVacateOutboundTransaction(ss, 1); },
         {},
         &zero,
         false,
         id,
         1,
         {},
         "VACATE_FRGN_JOB: Step node1.7.0 enqueued to Startd on node2."},
        {"vacate refused: a reject on that machine",
         [&] { return new StartdVacateOutboundTransaction(ss, 2); },
         {},
         &minus,
         false,
         id,
         1,
         {"reject 2"},
         nullptr},
        {"vacate with no answer: requeued",
         [&] { return new StartdVacateOutboundTransaction(ss, 1); },
         {},
         nullptr,
         true,
         id,
         0,
         {},
         "VACATE_FRGN_JOB: Step node1.7.0 cannot receive ack from machine node2. Will requeue."},
        {"preempt: the id only, nothing read",
         [&] { return new StartdPreemptOutboundTransaction(ss, 0); },
         {},
         nullptr,
         false,
         id,
         1,
         {},
         "PREEMPT_JOB: Step node1.7.0 enqueued to Startd on node1."},
        {"resume: the id only, nothing read",
         [&] { return new StartdResumeOutboundTransaction(ss, 2); },
         {},
         nullptr,
         false,
         id,
         1,
         {},
         "RESUME_JOB: Step node1.7.0 enqueued to Startd on node3."},
        {"complete job known to the startd",
         [&] { return new CompleteJobOutboundTransaction(ss, 1); },
         {},
         &one,
         false,
         id,
         1,
         {},
         "COMPLETE_JOB: Step node1.7.0 transmitting step id to Startd at node2."},
        {"complete job of a step the startd does not know",
         [&] { return new CompleteJobOutboundTransaction(ss, 1); },
         {},
         &zero,
         false,
         id,
         1,
         {"forceRemoveByMachine node2"},
         "COMPLETE_JOB: Startd cannot find step node1.7.0 on node2. Calling forceRemoveByMachine."},
        {"complete job with no answer",
         [&] { return new CompleteJobOutboundTransaction(ss, 0); },
         {},
         nullptr,
         true,
         id,
         0,
         {},
         "COMPLETE_JOB: Step node1.7.0 cannot receive ack from Startd at node1."},
        {"wall-clock limits: seconds as a hyper, then hard and soft",
         [&] { return new ExtendWallClockLimitsOutboundTransaction(ss, 5000000000LL, 1, 0, "node1"); },
         {Item::Hyper, Item::Int, Item::Int},
         nullptr,
         false,
         id + " 5000000000 1 0",
         1,
         {},
         "EXTEND_WALLCLOCK_LIMIT: inc_sec 5000000000 enqueued to Startd on node1."},
        {"a vacate answered with any other value",
         [&] { return new StartdVacateOutboundTransaction(ss, 0); },
         {},
         &big,
         false,
         id,
         1,
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        OutboundTransAction* tx = c.make();
        EXPECT_EQ(exchange(tx, c.items, c.answer, c.close), c.read);
        EXPECT_EQ(tx->getStatus(), c.status);
        EXPECT_EQ(tqRouteSender(tx->routeFlag()), TQ_KIND_SCHEDD);
        EXPECT_EQ(tqRouteReceiver(tx->routeFlag()), TQ_KIND_STARTD);
        EXPECT_EQ(calls_, c.calls);
        if (c.log) {
            EXPECT_EQ(logged(c.log), 1) << c.log;
        }
        tx->rel_ref("test");
    }
    // The wall-clock request's route word is the one the startd expects.
    ExtendWallClockLimitsOutboundTransaction w(ss, 1, 0, 0, "node1");
    EXPECT_EQ(w.routeFlag(), 0x24000023u);
    // A refused vacate leaves the machine's status as it was (15 is not a
    // code the step stores).
    ss->ShareLock("test");
    EXPECT_EQ(ss->step->machineStatus(string("node3"))->state(), Status::NONE);
    ss->UnLock("test");
}

// How often each request is retried before it gives up, and what giving
// up does.
TEST_F(StartdRequestsTest, RetryLimitsAndWhatGivingUpDoes) {
    ScheddStep* ss = addStep({"node1", "node2"});
    struct Case {
        const char* what;
        std::function<OutboundTransAction*()> make;
        int retries; // answers RETRY this many times, then GIVE_UP; -1: never gives up
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"vacate, counted: 3 retries then the machine goes idle",
         [&] { return new StartdVacateOutboundTransaction(ss, 1); },
         3,
         {"forceIdle 1"}},
        {"vacate, not counted: retried without limit",
         [&] { return new StartdVacateOutboundTransaction(ss, 1, OutboundStepTransAction::REQUEUE_DEFAULT); },
         -1,
         {}},
        {"complete job: 5 retries then removed on the machine",
         [&] { return new CompleteJobOutboundTransaction(ss, 1); },
         5,
         {"forceRemove 1"}},
        {"preempt: without limit", [&] { return new StartdPreemptOutboundTransaction(ss, 0); }, -1, {}},
        {"resume: without limit", [&] { return new StartdResumeOutboundTransaction(ss, 0); }, -1, {}},
        {"wall-clock: without limit",
         [&] { return new ExtendWallClockLimitsOutboundTransaction(ss, 60, 1, 1, "node1"); },
         -1,
         {}},
        {"API notice: 2 retries", [&] { return new PqeEventOutboundTransaction(ss); }, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        OutboundTransAction* tx = c.make();
        tx->get_ref("test");
        const int tries = c.retries < 0 ? 20 : c.retries;
        for (int i = 0; i < tries; ++i) ASSERT_EQ(tx->reInit(0), OutboundTransAction::RETRY) << "attempt " << i + 1;
        EXPECT_TRUE(calls_.empty());
        if (c.retries >= 0) {
            EXPECT_EQ(tx->reInit(0), OutboundTransAction::GIVE_UP);
        }
        EXPECT_EQ(calls_, c.calls);
        tx->rel_ref("test");
    }
    EXPECT_EQ(logged("VACATE_FRGN_JOB: Step node1.7.0 retrying vacate request to node2."), 3 + 20);
    EXPECT_EQ(logged("VACATE_FRGN_JOB: Step node1.7.0 cannot contact Startd on node2. Purging vacate request."), 1);
    EXPECT_EQ(logged("COMPLETE_JOB: Step node1.7.0 tried to send to Startd on node2 6 times. Giving up."), 1);
    EXPECT_EQ(
        logged("API_EVENT: Maximum retries exceeded for step node1.7.0 on node1 to port 0. Cancelling notification."),
        1);
    EXPECT_EQ(logged("API_EVENT: Step node1.7.0 cannot notify API on node1 port 0. Retrying notification."), 2);
}

// A request its queue drops unsent: the vacate settles its machine as idle,
// the others leave nothing behind; every one gives its step reference back.
TEST_F(StartdRequestsTest, DroppedRequestsSettleTheVacatedMachineOnly) {
    ScheddStep* ss = addStep({"node1", "node2"});
    const int refs = ss->display_ref();
    auto* q = new MachineQueue("node2", 1, TQ_SOCK_STREAM);
    q->drain();
    ASSERT_EQ(q->enQueue(new StartdVacateOutboundTransaction(ss, 1)), 1);
    ASSERT_EQ(q->enQueue(new StartdPreemptOutboundTransaction(ss, 1)), 1);
    ASSERT_EQ(q->enQueue(new CompleteJobOutboundTransaction(ss, 1)), 1);
    ASSERT_EQ(q->enQueue(new ExtendWallClockLimitsOutboundTransaction(ss, 1, 1, 1, "node2")), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 4);
    EXPECT_EQ(ss->display_ref(), refs + 4);
    q->shutdown();
    EXPECT_EQ(calls_, (std::vector<std::string>{"purgeIdle 1"}));
    EXPECT_EQ(logged("VACATE_FRGN_JOB: Calling purgeIdle for step node1.7.0."), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->display_ref(), refs);
    q->rel_ref("test");
}

// The vacate order of a step: one request per machine, to that machine's
// startd; a machine no queue takes is settled at once, after the step's
// shared hold is gone (the settling takes the step's lock).
TEST_F(StartdRequestsTest, TheVacateOrderGoesToEveryMachineOfTheStep) {
    ScheddStep* ss = addStep({"node1", "node2", "node3"});
    const int port = 20099;
    for (const char* m : {"node1", "node2", "node3"}) Machine::get_machine(m)->getQueue(port, TQ_SOCK_STREAM)->drain();
    Machine::get_machine("node3")->getQueue(port, TQ_SOCK_STREAM)->shutdown();
    StepRequestHooks::get().purgeIdle = [this](ScheddStep* s, int i) {
        // Would hang here if the order still held the step shared.
        s->Lock("test purgeIdle");
        s->UnLock("test purgeIdle");
        calls_.push_back("purgeIdle " + std::to_string(i));
    };
    queueStartdVacate(ss, port);
    EXPECT_EQ(Machine::get_machine("node1")->getQueue(port, TQ_SOCK_STREAM)->pending(), 1);
    EXPECT_EQ(Machine::get_machine("node2")->getQueue(port, TQ_SOCK_STREAM)->pending(), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"purgeIdle 2"}));
    EXPECT_EQ(logged("REJECT_PROC: node1.7.0 unable to queue vacate order to node3."), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 2);
    for (const char* m : {"node1", "node2"}) Machine::get_machine(m)->getQueue(port, TQ_SOCK_STREAM)->shutdown();
    EXPECT_EQ(ss->activeTransactionCount(), 0);
}

// The notice to an API job's process: job id, step id, the step itself;
// it holds the job record while it exists.
TEST_F(StartdRequestsTest, TheApiNoticeCarriesJobStepAndTheStep) {
    ScheddStep* ss = addStep({"node1"}, 20100);
    ScheddJob* job = ss->job;
    const int jobRefs = job->display_ref();
    auto* tx = new PqeEventOutboundTransaction(ss);
    EXPECT_EQ(job->display_ref(), jobRefs + 1);
    EXPECT_EQ(tx->routeFlag(), tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_API, 29));
    nettest::StreamPair p;
    std::string jobId, stepId;
    int stepState = -1;
    std::thread api([&] {
        tqwire::decode(*p.peer);
        string j, s;
        if (!p.peer->route(j) || !p.peer->route(s)) return;
        jobId = j.c_str();
        stepId = s.c_str();
        Element* e = nullptr;
        if (tq_route_item(*p.peer, e) && e) {
            if (auto* st = dynamic_cast<Step*>(e)) stepState = st->state();
            tq_release_element(e);
        }
        tqwire::skipRecord(*p.peer);
        tqwire::encode(*p.peer);
        int a = 1;
        p.peer->route(a);
        tqwire::endRecord(*p.peer);
    });
    tx->get_ref("test");
    tx->executeCommand(p.ours);
    api.join();
    EXPECT_EQ(tx->getStatus(), 1);
    EXPECT_EQ(jobId, "node1.7");
    EXPECT_EQ(stepId, "node1.7.0");
    EXPECT_EQ(stepState, Step::RUNNING);
    tx->rel_ref("test");
    EXPECT_EQ(job->display_ref(), jobRefs);
}

// The notice of a step that allocates no machines, when its queue's
// machine is one of the step's: the job's last notice is marked and the
// step removed there, however the request ends.
TEST_F(StartdRequestsTest, TheNoAllocateNoticeEndsTheStepOnItsMachine) {
    ScheddStep* ss = addStep({"node1"}, 20103);
    auto* q = new MachineQueue("node1", 20103, TQ_SOCK_STREAM);
    q->drain();
    ASSERT_EQ(q->enQueue(new APINotifyOutboundTransaction(ss)), 1);
    EXPECT_EQ(ss->job->finalNotice.load(), 0);
    q->shutdown();
    EXPECT_EQ(calls_, (std::vector<std::string>{"forceRemove 0"}));
    EXPECT_EQ(ss->job->finalNotice.load(), 1);
    q->rel_ref("test");
    // Through another machine's queue: nothing more.
    calls_.clear();
    auto* other = new MachineQueue("node2", 20103, TQ_SOCK_STREAM);
    other->drain();
    ASSERT_EQ(other->enQueue(new APINotifyOutboundTransaction(ss)), 1);
    other->shutdown();
    EXPECT_TRUE(calls_.empty());
    other->rel_ref("test");
}

// tellAPI queues the notice to the job's port on its submitting host; a
// job without a usable port, or from a host outside the cluster, gets none.
TEST_F(StartdRequestsTest, TellApiQueuesToTheJobsPortOnly) {
    ScheddStep* ss = addStep({"node1"}, 20101);
    MachineQueue* q = Machine::get_machine("node1")->getQueue(20101, TQ_SOCK_STREAM);
    q->drain();
    EXPECT_TRUE(scheddTellAPI(ss));
    EXPECT_EQ(q->pending(), 1);
    EXPECT_EQ(logged("tellAPI: Sent state Running to node1."), 1);
    for (int bad : {0, -5, 70000}) {
        ss->step->job()->apiPort = bad;
        EXPECT_FALSE(scheddTellAPI(ss)) << bad;
    }
    EXPECT_EQ(logged("tellAPI: Unable to send state Running to node1."), 3);
    EXPECT_EQ(q->pending(), 1);
    q->shutdown();
    // The submitting host comes with the job: a host outside the cluster is
    // never connected to.
    ss->step->job()->apiPort = 20101;
    ss->step->job()->submitHost = "stranger";
    MachineQueue* sq = Machine::get_machine("stranger")->getQueue(20101, TQ_SOCK_STREAM);
    sq->drain();
    EXPECT_FALSE(scheddTellAPI(ss));
    EXPECT_FALSE(scheddTellISS(ss));
    EXPECT_EQ(sq->pending(), 0);
    EXPECT_EQ(logged("tellAPI: Unable to send state Running to stranger."), 1);
    EXPECT_EQ(logged("tellISS: Unable to queue APINotifyOutboundTx to stranger."), 1);
    sq->shutdown();
}

} // namespace

namespace {

// The daemon's own settling of the machines: a dropped vacate feeds idle
// (15) into the status machine, a refused one rejects the step there.
class StartdRequestsWiredTest : public StartdRequestsTest {
protected:
    void SetUp() override {
        StartdRequestsTest::SetUp();
        StepRequestHooks::get() = saved_; // the daemon's wiring
    }
    void setStatuses(int stepState, int machineState) {
        ss_->Lock("test");
        ss_->step->state_ = stepState;
        for (int i = 0; i < ss_->machineCount(); ++i) ss_->requeueOnMachine(i, machineState);
        ss_->UnLock("test");
    }
    // The settling runs on the daemon's threads: the force threads and the
    // vacate orders the rejection sends to the startds, whose failures come
    // back to the step.  Both end before the test looks.
    void settle() { EXPECT_TRUE(daemon_->waitForStepWork(60000)); }
    std::string state() {
        ss_->ShareLock("test");
        std::string out = ss_->step->stateName();
        for (int i = 0; i < ss_->machineCount(); ++i)
            out += " " + std::to_string(ss_->step->machineStatus(ss_->machines[i]->name)->state());
        ss_->UnLock("test");
        return out;
    }
};

TEST_F(StartdRequestsWiredTest, ADroppedVacateIdlesTheMachineARefusedOneRejectsTheStep) {
    addStep({"node1", "node2"});
    setStatuses(Step::VACATE_PENDING, Status::RUNNING);
    auto* q = new MachineQueue("node2", 1, TQ_SOCK_STREAM);
    q->drain();
    ASSERT_EQ(q->enQueue(new StartdVacateOutboundTransaction(ss_, 0)), 1);
    ASSERT_EQ(q->enQueue(new StartdVacateOutboundTransaction(ss_, 1)), 1);
    q->shutdown();
    q->rel_ref("test");
    settle();
    EXPECT_EQ(logged("VACATE_FRGN_JOB: Calling purgeIdle for step node1.7.0."), 2);
    // Neither machine still runs the step: the vacate is complete.
    EXPECT_EQ(state(), "Idle") << state();

    // A startd that refuses the vacate: the step is rejected on its machine
    // and leaves Running.
    ss_->Lock("test");
    for (const char* m : {"node1", "node2"}) ss_->step->addMachine(string(m));
    ss_->createMachineList();
    ss_->UnLock("test");
    setStatuses(Step::RUNNING, Status::RUNNING);
    const int minus = -1;
    auto* tx = new StartdVacateOutboundTransaction(ss_, 1);
    exchange(tx, {}, &minus);
    tx->rel_ref("test");
    settle();
    EXPECT_EQ(logged("forceRejectThread: Step node1.7.0 on node2 set to status 12."), 1);
    EXPECT_NE(state().rfind("Running", 0), 0u) << state();
}

// The complete-job request with the daemon's force code: a startd that
// cannot be reached six times has the step removed on its machine, with
// the explanation; an answer 0 (the startd does not know the step) forces
// the same, except for a machine where the step is removed already.
TEST_F(StartdRequestsWiredTest, CompleteJobUnreachableOrUnknownRemovesTheStepThere) {
    addStep({"node1", "node2"});
    setStatuses(Step::COMPLETE_PENDING, Status::RUNNING);
    const std::string forced = "forceRemoveThread: Step node1.7.0 on node2 set to status 13.";
    auto* unreachable = new CompleteJobOutboundTransaction(ss_, 1);
    unreachable->get_ref("test");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(unreachable->reInit(0), OutboundTransAction::RETRY);
    settle();
    EXPECT_EQ(logged(forced), 0);
    EXPECT_EQ(unreachable->reInit(0), OutboundTransAction::GIVE_UP);
    unreachable->rel_ref("test");
    settle();
    EXPECT_EQ(logged("COMPLETE_JOB: Removing job step."), 1);
    EXPECT_EQ(logged(forced), 1);
    EXPECT_NE(state().rfind("Complete Pending", 0), 0u) << state();

    const int zero = 0;
    auto* tx = new CompleteJobOutboundTransaction(ss_, 1);
    exchange(tx, {}, &zero);
    tx->rel_ref("test");
    settle();
    EXPECT_EQ(logged("COMPLETE_JOB: Startd cannot find step node1.7.0 on node2. Calling forceRemoveByMachine."), 1);
    EXPECT_EQ(logged(forced), 1);
}

// A parallel step whose machines but the first are preempted: the first
// machine's startd is asked to preempt too, on its startd port.
TEST_F(StartdRequestsWiredTest, APartlyPreemptedParallelStepPreemptsItsFirstMachine) {
    addStep({"node1", "node2", "node3"});
    ss_->step->jobType = 1;
    const int port = daemon_->params().startdPort;
    for (const char* m : {"node1", "node2"}) Machine::get_machine(m)->getQueue(port, TQ_SOCK_STREAM)->drain();
    ss_->Lock("test");
    ss_->requeueOnMachine(0, Status::RUNNING);
    ss_->requeueOnMachine(1, Status::PREEMPTED);
    ss_->requeueOnMachine(2, Status::PREEMPTED);
    daemon_->stepStates().switchToPreempted(ss_);
    ss_->UnLock("test");
    EXPECT_EQ(Machine::get_machine("node1")->getQueue(port, TQ_SOCK_STREAM)->pending(), 1);
    EXPECT_EQ(Machine::get_machine("node2")->getQueue(port, TQ_SOCK_STREAM)->pending(), 0);
    EXPECT_EQ(ss_->activeTransactionCount(), 1);
    Machine::get_machine("node1")->getQueue(port, TQ_SOCK_STREAM)->shutdown();
    EXPECT_EQ(ss_->activeTransactionCount(), 0);
}

// The end of an API job's step reaches its process.
TEST_F(StartdRequestsWiredTest, TheEndOfAnApiStepIsToldToItsProcess) {
    addStep({"node2"}, 20104);
    MachineQueue* q = Machine::get_machine("node1")->getQueue(20104, TQ_SOCK_STREAM);
    q->drain();
    ss_->Lock("test");
    daemon_->completeStep(ss_, Step::COMPLETED);
    ss_->UnLock("test");
    EXPECT_EQ(q->pending(), 1);
    EXPECT_EQ(logged("tellAPI: Sent state Completed to node1."), 1);
    q->shutdown();
}

// A step of an API job that allocates no machines: the job's process is
// told, and the step is removed instead of started.
TEST_F(StartdRequestsWiredTest, ANoAllocateApiStepTellsItsProcessAndIsRemoved) {
    addStep({}, 20102, Step::IDLE);
    MachineQueue* q = Machine::get_machine("node1")->getQueue(20102, TQ_SOCK_STREAM);
    q->drain();
    ss_->Lock("test");
    ss_->step->flags |= 0x20000;
    EXPECT_EQ(daemon_->initiateStepStart(ss_, ss_->step), 1);
    EXPECT_EQ(ss_->step->state(), Step::REMOVED);
    ss_->UnLock("test");
    EXPECT_EQ(q->pending(), 1);
    EXPECT_EQ(logged("tellISS: Sending APINotifyOutboundTx to node1."), 1);
    q->shutdown();
}

} // namespace
