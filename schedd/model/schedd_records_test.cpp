// Step records on their machines' queues, transactions, proxies and the
// job record's counters.
#include "schedd/model/schedd_test_util.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// Checks who holds references on step records, and how the counters of job and step records move.
// A test builds a job with its machines first and then either inserts it into trees, which queues
// the step by machine state, or wraps it in a record directly. Machine queues, transaction lists
// and lookups each hold references, so the tests compare display_ref() before and after a step and
// give back what they took. Callbacks without context, such as the queue scan and the proxy
// starter, reach their objects through globals.
class Records : public ScheddModelTest {
protected:
    // A step of job h.<n> on machines m0..m<count-1>, all with status `state`.
    ZmJob* jobOnMachines(int n, int count, int state) {
        ZmJob* j = makeJob("h", n, {0});
        ZmStep* s = stepOf(j, 0);
        // Names start at m0 for every job, so two jobs made here share machines: h.70 on m0 and
        // m1, h.71 on m0 alone.
        for (int i = 0; i < count; ++i) {
            Status* st = s->addMachine(string(std::string("m").append(std::to_string(i)).c_str()));
            st->state_ = state;
        }
        return j;
    }
    // Null when the object found is not the schedd's class, so callers check the result before
    // using it.
    static ScheddMachine* machine(const char* name) { return dynamic_cast<ScheddMachine*>(Machine::get_machine(name)); }
};

TEST_F(Records, NewRecordQueuesTheStepOnMachinesInAQueueingState) {
    ScheddTrees t;
    ZmJob* running = jobOnMachines(70, 2, Status::RUNNING);    // 4: queued
    ZmJob* idle = jobOnMachines(71, 1, Status::RUNNING_FIRST); // 3: no change
    ASSERT_EQ(t.insertJob(running, 0), 0);
    ASSERT_EQ(t.insertJob(idle, 0), 0);
    ScheddMachine* m0 = machine("m0");
    ScheddMachine* m1 = machine("m1");
    ASSERT_NE(m0, nullptr);
    // Both jobs name m0, but only h.70 is queued there; state 3 of h.71 leaves the queue alone.
    EXPECT_EQ(m0->queuedCount(), 1);
    EXPECT_EQ(m1->queuedCount(), 1);
    ScheddStep* ss = t.findStep(string("h.70.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->machineCount(), 2);
    // Tree, two machine queues, this lookup.
    EXPECT_EQ(ss->display_ref(), 4);
    // The pointer stays usable after this: of the 4 references 3 remain, deleteJob takes the
    // tree's, and the two dequeues below take the last ones. After the second dequeue it must not
    // be touched.
    ss->rel_stepRef("test");

    // Leaving the trees does not free a step that machines still queue.
    t.deleteJob(running);
    EXPECT_EQ(m0->queuedCount(), 1);
    m0->dequeueStep(ss);
    m1->dequeueStep(ss); // the last reference: the record goes
    EXPECT_EQ(m0->queuedCount(), 0);
    t.deleteJob(idle);
    running->rel_ref("test");
    idle->rel_ref("test");
}

TEST_F(Records, QueueingByState) {
    ScheddTrees t;
    // A state that does not queue, so the machine's queue is empty when the table starts.
    ZmJob* j = jobOnMachines(72, 1, Status::NONE);
    ASSERT_EQ(t.insertJob(j, 0), 0);
    ScheddStep* ss = t.findStep(string("h.72.0"), "test");
    ScheddMachine* m = machine("m0");
    Status* st = stepOf(j, 0)->machineStatus(string("m0"));
    ASSERT_NE(st, nullptr);
    struct Case {
        int state;
        int answer;
        int queued;
    } cases[] = {
        {0, 0, 0}, {11, 11, 0}, {13, 13, 0}, // state only
        {1, 1, 1}, {4, 4, 1},   {20, 20, 1}, // state and queue
        {3, 0, 0}, {15, 0, 0},  {21, 0, 0},  // nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Every case starts from status 0, whatever the one before it left.
        st->update(0);
        const int before = ss->display_ref();
        // The answer is the state that was taken, or 0 when the call changed nothing. State 20
        // answers 20 and queues, 21 answers 0; state 0 also answers 0, though it is one of those
        // that are set.
        EXPECT_EQ(ss->enqueueStep(0, c.state), c.answer);
        EXPECT_EQ(m->queuedCount(), c.queued);
        // Each queue entry holds exactly one reference on the record, and the dequeue gives it
        // back.
        EXPECT_EQ(ss->display_ref(), before + c.queued);
        ss->dequeueStep(0);
        EXPECT_EQ(m->queuedCount(), 0);
        EXPECT_EQ(ss->display_ref(), before);
    }
    // Queued twice: on the list twice, off it after two dequeues.
    ss->enqueueStep(0, 4);
    ss->enqueueStep(0, 4);
    EXPECT_EQ(m->queuedCount(), 2);
    // State 15 does not queue, so the requeue only takes one of the two entries off and adds none.
    EXPECT_EQ(ss->requeueOnMachine(0, 15), 0); // one left, status back to 0
    EXPECT_EQ(m->queuedCount(), 1);
    m->dequeueStep(ss);
    m->dequeueStep(ss); // not there: no reference given back
    EXPECT_EQ(m->queuedCount(), 0);
    // Indexes outside the list.
    EXPECT_EQ(ss->enqueueStep(5, 4), ScheddStep::NO_MACHINE);
    EXPECT_EQ(logged("enqueueStep: Unable to find machine object, index(5) for non-idle step h.72.0."), 1);
    ss->rel_stepRef("test");
    t.deleteJob(j);
    j->rel_ref("test");
}

// The scan's callback receives only the step, so the machine and the call count are kept here.
ScheddMachine* g_scanned = nullptr;
int g_scanCalls = 0;
// A vacate-like callback: locks the step and takes it off the machine.
void lockAndDequeue(ScheddStep* ss) {
    ++g_scanCalls;
    ss->Lock("test");
    g_scanned->dequeueStep(ss);
    ss->UnLock("test");
}

// The scan may lock each step and change the machine's queue: it holds no
// machine lock while it calls back.
TEST_F(Records, ScanCallsBackWithoutTheMachineLock) {
    ScheddTrees t;
    ZmJob* a = jobOnMachines(77, 1, Status::RUNNING);
    ZmJob* b = jobOnMachines(78, 1, Status::PENDING);
    ASSERT_EQ(t.insertJob(a, 0), 0);
    ASSERT_EQ(t.insertJob(b, 0), 0);
    g_scanned = machine("m0");
    ASSERT_EQ(g_scanned->queuedCount(), 2);
    g_scanCalls = 0;
    // Each callback removes its own step from the queue being scanned, and both steps must still
    // be visited: 2 calls, 0 left.
    g_scanned->scanQueuedSteps(&lockAndDequeue);
    EXPECT_EQ(g_scanCalls, 2);
    EXPECT_EQ(g_scanned->queuedCount(), 0);
    ScheddStep* ss = t.findStep(string("h.77.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->display_ref(), 2); // the tree's and this lookup's only
    ss->rel_stepRef("test");
    t.deleteJob(a);
    t.deleteJob(b);
    a->rel_ref("test");
    b->rel_ref("test");
}

// Only counts its purges, so a test can tell which transactions a purge reached.
class CountedTx : public OutboundTransAction {
public:
    CountedTx() : OutboundTransAction(0, static_cast<SocketType>(1)) {}
    void do_command() override {}
    void purge() override { ++purged; }
    int purged = 0;
};

TEST_F(Records, TransactionsPurgedOnceAndLateDequeuesIgnored) {
    ZmJob* j = makeJob("h", 73, {0});
    auto* ss = new ScheddStep(stepOf(j, 0));
    // The record is in no tree; this reference is what keeps it until the release at the end.
    ss->get_stepRef("test");
    auto* a = new CountedTx;
    auto* b = new CountedTx;
    a->get_ref("test");
    b->get_ref("test");
    ss->enqueued(a);
    ss->enqueued(b);
    EXPECT_EQ(a->display_ref(), 2);
    // The list's reference goes back, 2 to 1, and the purge below no longer reaches b.
    ss->dequeued(b);
    EXPECT_EQ(b->display_ref(), 1);
    ss->purgeTransActions();
    EXPECT_EQ(a->purged, 1);
    EXPECT_EQ(b->purged, 0);
    EXPECT_EQ(a->display_ref(), 1);
    // The purge already gave back the list's reference. A second release here would take the
    // test's own, and the rel_ref below would be one too many.
    ss->dequeued(a); // already off the list
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    a->rel_ref("test");
    b->rel_ref("test");
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

// Lives on the test's stack: the reference calls only count and never delete, so the count can
// still be read after the record is gone.
class FakeProxy : public StepProxyProcess {
public:
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override { return --refs; }
    int kill(int sig) override {
        signals.push_back(sig);
        return 0;
    }
    int refs = 1; // the starter's reference for its caller
    std::vector<int> signals;
};

FakeProxy* g_proxy = nullptr;
int g_starts = 0;
// Hands over the reference the proxy was born with, without adding one; the record takes it as its
// own and the count stays at 1.
StepProxyProcess* startFake(ZmJob*, ZmStep*) {
    ++g_starts;
    return g_proxy;
}

TEST_F(Records, OneProxyPerStepTerminatedWithTheRecord) {
    FakeProxy p;
    g_proxy = &p;
    g_starts = 0;
    ScheddStep::proxyStarter = &startFake;
    ZmJob* j = makeJob("h", 74, {0});
    auto* ss = new ScheddStep(stepOf(j, 0));
    ss->get_stepRef("test");
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(p.refs, 1); // the record's
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(p.refs, 1);
    // The last reference destroys the record, which signals its proxy with 15 and then holds it no
    // longer: 1 to 0.
    ss->rel_stepRef("test");
    EXPECT_EQ(p.signals, std::vector<int>{15});
    EXPECT_EQ(p.refs, 0);

    // With no proxy to return, the starter fails and startProxy must answer -1 and log it.
    g_proxy = nullptr;
    auto* failing = new ScheddStep(stepOf(j, 0));
    failing->get_stepRef("test");
    EXPECT_EQ(failing->startProxy(), -1);
    EXPECT_EQ(logged("ScheddStep::startProxy failed to start proxy for job step h.74.0."), 1);
    failing->rel_stepRef("test");
    // The starter is static and would otherwise stay set for the tests that follow.
    ScheddStep::proxyStarter = nullptr;
    j->rel_ref("test");
}

TEST_F(Records, CompletedCountIsNotClampedAndRestoreResets) {
    ZmJob* j = makeJob("h", 75, {0, 1});
    j->movespool_step_count = 3;
    auto* sj = new ScheddJob(j);
    sj->get_ref(nullptr);
    // The call returns the steps still to complete: with two steps 1, then 0 for the last one,
    // then -1 for a call too many.
    EXPECT_EQ(sj->incrementCompletedCount(), 1);
    EXPECT_EQ(sj->incrementCompletedCount(), 0);
    EXPECT_EQ(sj->incrementCompletedCount(), -1);
    sj->restoreJobToIdle();
    EXPECT_EQ(sj->completedStepCount, 0);
    EXPECT_EQ(j->movespool_step_count, 0);
    EXPECT_GT(j->submitTime, 0);
    sj->rel_ref(nullptr);
    j->rel_ref("test");
}

TEST_F(Records, PrimaryMachineIsTheMasterTasksFirstInstance) {
    ZmJob* j = makeJob("h", 76, {0});
    ZmStep* s = stepOf(j, 0);
    // The worker is added first, so a choice by position in the machine list would give the wrong
    // name.
    s->addMachine(string("worker"));
    s->addMachine(string("boss"));
    auto* n = new Node;
    auto* plain = new Task;
    auto* ti0 = new TaskInstance;
    ti0->machineName = "worker";
    plain->addInstance(ti0);
    n->addTask(plain);
    s->addNode(n);
    ScheddStep ss0(s);
    EXPECT_EQ(ss0.getPrimaryMachine(), nullptr); // no master task yet
    auto* master = new Task;
    master->isMaster = 1;
    auto* ti = new TaskInstance;
    ti->machineName = "boss";
    // Not 0, so the plain task's instance, which keeps its default id, is the one the API check at
    // the end finds.
    ti->taskId = 1;
    master->addInstance(ti);
    n->addTask(master);
    ScheddStep ss(s);
    ASSERT_NE(ss.getPrimaryMachine(), nullptr);
    EXPECT_STREQ(ss.getPrimaryMachine()->name.c_str(), "boss");
    // An API job takes the instance with task id 0, master or not.
    j->apiFlag = 1;
    ASSERT_NE(ss.getPrimaryMachine(), nullptr);
    EXPECT_STREQ(ss.getPrimaryMachine()->name.c_str(), "worker");
    j->rel_ref("test");
}

} // namespace
