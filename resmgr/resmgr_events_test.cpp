// The resource manager's job and step store, RmApiEvent on the wire, the
// scheduler_registrations file and RegisterScheduler's acknowledgements.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "resmgr/ResMgrApiStore.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/text/test_tempdir.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Numbers the steps 0 to steps-1 and takes a reference under the name "test" for the caller, who
// must give it back with rel_ref("test"). That reference keeps the job readable after a store has
// dropped it.
Job* makeJob(const char* id, int steps, const char* scheduler = "") {
    Job* j = new Job;
    j->id(string(id));
    j->schedulerId = scheduler;
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step;
        s->number = i;
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

// Walks the step store from first to last under its shared lock; `path` keeps the position between
// locate_first and locate_next. The identifiers are copied into strings, so the result stays valid
// after the unlock. The order is the store's own, which the tests compare as it comes.
std::vector<std::string> stepIds(ResMgrStepStore& steps) {
    std::vector<std::string> ids;
    SimpleVector<BT_Path::PList> path(0, 5);
    steps.lock_shared();
    for (Step* s = steps.locate_first(path); s; s = steps.locate_next(path)) ids.emplace_back(s->id().c_str());
    steps.unlock();
    return ids;
}

// The two paths are declared before the store that is built on them: members are made in this
// order and destroyed in reverse, so the store goes first.
class ApiStore : public ::testing::Test {
protected:
    ResMgrStepStore steppath{step_id_compare};
    ResMgrJobStore jobpath{job_id_compare};
    ResMgrApiStore store{jobpath, steppath};
    std::vector<Job*> made;
    // Notes every job in `made`, including those the store refuses or replaces, so that TearDown
    // can release them all.
    Job* job(const char* id, int steps) {
        Job* j = makeJob(id, steps);
        made.push_back(j);
        return j;
    }
    void TearDown() override {
        // The deletes come first, while the test's references still keep each j->id() readable. A
        // job that is already gone gives -1 here, which is ignored.
        for (Job* j : made) store.deleteJob(j->id());
        for (Job* j : made) j->rel_ref("test");
    }
};

} // namespace

TEST_F(ApiStore, AddUpdateAndDeleteKeepJobsAndStepsTogether) {
    Job* a = job("n1.1", 3);
    EXPECT_EQ(store.addJob(a, "n1"), 0);
    EXPECT_EQ(stepIds(steppath), (std::vector<std::string>{"n1.1.0", "n1.1.1", "n1.1.2"}));
    EXPECT_STREQ(store.scheddHost("n1.1").c_str(), "n1");

    // A second add of the identifier keeps the stored job and its steps.
    Job* dup = job("n1.1", 1);
    // The refused job does not enter the store: its one step is not added, and findJob below still
    // gives `a`.
    EXPECT_EQ(store.addJob(dup, "n2"), -1);
    Job* stored = store.findJob("n1.1");
    EXPECT_EQ(stored, a);
    // findJob hands out a reference of its own; without this release the count of 1 at the end of
    // the test would not be reached.
    stored->rel_ref("test");
    EXPECT_EQ(stepIds(steppath).size(), 3u);

    // The all-jobs event's job of two steps replaces the one of three.
    Job* again = job("n1.1", 2);
    EXPECT_EQ(store.updateJob(again, "n1"), 0);
    // Step n1.1.2 of the replaced job must leave the step store too, or the walk would still find
    // it.
    EXPECT_EQ(stepIds(steppath), (std::vector<std::string>{"n1.1.0", "n1.1.1"}));
    stored = store.findJob("n1.1");
    EXPECT_EQ(stored, again);
    stored->rel_ref("test");

    // A running step keeps its job; the identifier is cut at "@".
    Step* s1 = store.findStep("n1.1.1");
    ASSERT_NE(s1, nullptr);
    s1->state(Step::RUNNING, 10);
    // -2 means the job is known but still has an active step. Both the job and its two steps stay
    // stored.
    EXPECT_EQ(store.deleteJob(string("n1.1@far")), -2);
    EXPECT_EQ(stepIds(steppath).size(), 2u);
    // The state is set on the step itself, not through changeStepState, so the refused delete is
    // not carried out here and the next deleteJob still finds the job and returns 0.
    s1->state(Step::COMPLETED, 20);
    s1->rel_ref("test");
    EXPECT_EQ(store.deleteJob(string("n1.1@far")), 0);
    EXPECT_TRUE(stepIds(steppath).empty());
    EXPECT_EQ(jobpath.count(), 0);
    // The third result of deleteJob: -1 for an identifier that is not stored.
    EXPECT_EQ(store.deleteJob(string("n1.1")), -1);
    EXPECT_EQ(again->display_ref(), 1) << "only the test holds the job";
}

// The schedd's delete can come before its step's last state change: the job
// then goes once that change is in, not never.
TEST_F(ApiStore, ADeleteBeforeTheLastStepEndsIsCarriedOutAtThatEnd) {
    Job* a = job("n1.3", 1);
    ASSERT_EQ(store.addJob(a, "n1"), 0);
    Step* s = store.findStep("n1.3.0");
    ASSERT_NE(s, nullptr);
    s->state(Step::RUNNING, 10);
    // The step is released before the delete, so no reference of the test plays a part in what
    // follows.
    s->rel_ref("test");
    // Refused for now because the step is running, but the store remembers the request;
    // changeStepState below completes it.
    EXPECT_EQ(store.deleteJob(string("n1.3")), -2);
    EXPECT_EQ(jobpath.count(), 1);
    tqr_state_change_event_data d;
    d.state = Step::COMPLETED;
    // step_id is a plain char*, so a literal needs the cast.
    d.step_id = const_cast<char*>("n1.3.0");
    d.completion_date = 1;
    d.completion_code = 0;
    // The return value tells only that the step was found and changed. That the waiting delete was
    // done shows in the two counts below.
    EXPECT_EQ(store.changeStepState(&d), 0);
    EXPECT_EQ(jobpath.count(), 0) << "the delete that came first is done at the step's end";
    EXPECT_TRUE(stepIds(steppath).empty());
}

TEST_F(ApiStore, UpdateStepTakesTheOldOnesPlaceAndStateChangesKeepCompletion) {
    Job* a = job("n1.2", 3);
    ASSERT_EQ(store.addJob(a, "n1"), 0);
    Step* fresh = new Step;
    fresh->number = 1;
    // The test's own reference keeps `fresh` usable through all the checks below; it is given back
    // at the end.
    fresh->get_ref("test");
    fresh->state(Step::PENDING, 5);
    // The step to replace is named by the second argument. The result must keep three steps, with
    // `fresh` second, between steps 0 and 2.
    EXPECT_EQ(store.updateStep(fresh, string("n1.2.1")), 0);
    std::vector<Step*> order;
    // A null cursor starts the walk at the head of the list; each call moves it on.
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* s = a->getFirstJobStep(cur); s; s = a->getNextJobStep(cur)) order.push_back(s);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[1], fresh) << "the new step stands where the old one stood";
    Step* found = store.findStep("n1.2.1");
    EXPECT_EQ(found, fresh);
    found->rel_ref("test");
    EXPECT_EQ(store.updateStep(fresh, string("n1.2.7")), -1) << "an unknown step changes nothing";

    // The rows build on each other: each starts from the state the row before left. Pending goes
    // to Running (previous Pending), Running again leaves previous at Pending, and Completed makes
    // previous Running.
    struct Row {
        const char* what;
        int state;
        int wantState, wantPrevious;
        int code;
    } rows[] = {
        {"a new state moves the step on", Step::RUNNING, Step::RUNNING, Step::PENDING, 0},
        {"the same state changes only the completion", Step::RUNNING, Step::RUNNING, Step::PENDING, 7},
        {"an end state", Step::COMPLETED, Step::COMPLETED, Step::RUNNING, 3},
    };
    for (const Row& r : rows) {
        tqr_state_change_event_data d;
        d.state = r.state;
        // The part from "@" on is cut before the lookup, so this still names step n1.2.1.
        d.step_id = const_cast<char*>("n1.2.1@cluster");
        // A date that differs per row, 1000, 1007 and 1003, shows that each event stores its own
        // completion, even when the state stays the same.
        d.completion_date = 1000 + r.code;
        d.completion_code = r.code;
        EXPECT_EQ(store.changeStepState(&d), 0) << r.what;
        EXPECT_EQ(fresh->state(), r.wantState) << r.what;
        EXPECT_EQ(fresh->previousState, r.wantPrevious) << r.what;
        EXPECT_EQ(fresh->exitCode, r.code) << r.what;
        EXPECT_EQ(fresh->completionDate, 1000 + r.code) << r.what;
    }
    tqr_state_change_event_data unknown;
    unknown.step_id = const_cast<char*>("n9.9.9");
    EXPECT_EQ(store.changeStepState(&unknown), -1);
    EXPECT_EQ(store.changeJobMgr(string("n1.2"), string("n3")), 0);
    // The job was added with host "n1", so "n3" can only come from the changeJobMgr call above.
    EXPECT_STREQ(store.scheddHost("n1.2").c_str(), "n3");
    EXPECT_EQ(store.changeJobMgr(string("n1.9"), string("n3")), -1);
    fresh->rel_ref("test");
}

// The schedd's events of a start that is refused: the update-step event
// of the start (Pending, with its machine), then the state change back to
// Idle, which at the schedd has dropped the machines.  The copy is Idle
// without machines (not "(alloc)"), and a step that stays active keeps its
// machines.
TEST_F(ApiStore, AStepBackInIdleLosesTheMachinesOfItsStart) {
    Job* a = job("n1.4", 2);
    ASSERT_EQ(store.addJob(a, "n1"), 0);
    // The third row uses step 0 again, which the first row left Idle. Its updateStep puts a new
    // Pending step with one machine there, so the row does not depend on the old one.
    struct Row {
        const char* what;
        int number, state, wantMachines;
    } rows[] = {
        {"back in Idle", 0, Step::IDLE, 0},
        {"back in Idle (the second idle state)", 1, Step::IDLE2, 0},
        {"running on", 0, Step::RUNNING, 1},
    };
    for (const Row& r : rows) {
        const std::string id = "n1.4." + std::to_string(r.number);
        // A new step for every row, since the one before now belongs to the store. Its number has
        // to match the last part of the identifier, as in n1.4.1 for number 1.
        Step* started = new Step;
        started->number = r.number;
        started->get_ref("test");
        started->state(Step::PENDING, 5);
        started->addMachine("m1");
        started->dispatchTime = 5;
        ASSERT_EQ(store.updateStep(started, string(id.c_str())), 0) << r.what;
        tqr_state_change_event_data d;
        d.state = r.state;
        d.step_id = const_cast<char*>(id.c_str());
        d.completion_date = 0;
        d.completion_code = 0;
        EXPECT_EQ(store.changeStepState(&d), 0) << r.what;
        // The step is looked up again rather than read through `started`, so the checks see what
        // the store holds.
        Step* found = store.findStep(string(id.c_str()));
        ASSERT_NE(found, nullptr) << r.what;
        EXPECT_EQ(found->state(), r.state) << r.what;
        EXPECT_EQ(found->machineCount(), r.wantMachines) << r.what;
        // The dispatch time goes with the machines: back to 0 in both idle states, still 5 when
        // the step runs on.
        EXPECT_EQ(found->dispatchTime, r.wantMachines ? 5 : 0) << r.what;
        found->rel_ref("test");
        started->rel_ref("test");
    }
}

namespace {

// One RmApiEvent as a schedd writes it; the handler runs on the other end.
int sendEvent(int type, RmEvent* ev, int* ack) {
    // Both ends run in this one thread, one after the other: the whole record is written first,
    // then the handler reads it, then the acknowledgement is read.
    nettest::StreamPair sp;
    // Both ends get the protocol version by hand, as nothing here exchanges it.
    tqwire::setRemoteVersion(*sp.ours, TQ_PROTOCOL_CURRENT);
    tqwire::setRemoteVersion(*sp.peer, TQ_PROTOCOL_CURRENT);
    tqwire::encode(*sp.peer);
    // The type goes ahead of the event's body, so the handler can refuse it before it reads
    // anything more. With a null `ev` the type is all that is sent.
    tqwire::routeInt(*sp.peer, type);
    if (ev) ev->routeFastPath(*sp.peer);
    tqwire::endRecord(*sp.peer);
    tqwire::decode(*sp.ours);
    RmdEventInboundTransaction tx(*sp.ours, Machine::get_machine("n1"));
    tx.do_command();
    *ack = -1;
    // A refused event gets no acknowledgement, so reading one would find nothing; *ack then stays
    // -1.
    if (tx.getStatus()) {
        tqwire::decode(*sp.peer);
        tqwire::routeInt(*sp.peer, *ack);
    }
    return tx.getStatus();
}

} // namespace

TEST(ResMgrEvents, RmApiEventIsAckedAndAppliedAndOnlyEventTypesAreMade) {
    Machine::clearIndex();
    // The transaction is given no daemon, yet its events land in the stores of this one. It
    // therefore has to exist before the first event is sent.
    auto* d = new ResMgrDaemon();
    {
        AddJobRmEvent add;
        // The job goes over the wire, so the daemon stores its own decoded copy with two steps.
        // The sender's job is released at the end of the block.
        Job* j = makeJob("n1.5", 2);
        add.job(j);
        add.jobId = j->id();
        int ack = -1;
        EXPECT_EQ(sendEvent(TQ_TYPE_ADD_JOB_EVENT, &add, &ack), 1);
        EXPECT_EQ(ack, 0);
        EXPECT_EQ(d->jobpath().count(), 1);
        EXPECT_EQ(d->steppath().count(), 2);
        j->rel_ref("test");
    }
    {
        DeleteJobRmEvent del;
        // The identifier alone is enough for a delete; no job is sent with it.
        del.jobId = string("n1.5");
        int ack = -1;
        EXPECT_EQ(sendEvent(TQ_TYPE_DELETE_JOB_EVENT, &del, &ack), 1);
        EXPECT_EQ(d->jobpath().count(), 0);
        EXPECT_EQ(d->steppath().count(), 0);
    }
    // A sender may name no record type but an event's: a job key set, a
    // job or an unknown type is refused before anything is built.
    for (int type :
         std::vector<int>{TQ_TYPE_JOB_KEY_SET, TQ_TYPE_JOB, TQ_TYPE_SCHEDULER_REGISTRATION, 185, 207, 4000, -3}) {
        // Both results are checked: status 0 for the refusal and an untouched -1, which shows that
        // no acknowledgement was written.
        int ack = -1;
        EXPECT_EQ(sendEvent(type, nullptr, &ack), 0) << type;
        EXPECT_EQ(ack, -1) << type;
    }
    EXPECT_TRUE(RmdEventInboundTransaction::eventType(TQ_TYPE_ALL_JOBS_EVENT));
    EXPECT_FALSE(RmdEventInboundTransaction::eventType(TQ_TYPE_JOB_KEY_SET));
    delete d;
    Machine::clearIndex();
}

namespace {

// The login name of the user running the test, or an empty string when the user id has no password
// entry.
std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// RegisterScheduler over a Unix socket pair: its peer is the test's own
// user, the parameters and the registration as a scheduler sends them.
int registerScheduler(int action, const char* id, const char* user, bool garbleParms) {
    nettest::StreamPair sp;
    tqwire::setRemoteVersion(*sp.ours, TQ_PROTOCOL_CURRENT);
    tqwire::setRemoteVersion(*sp.peer, TQ_PROTOCOL_CURRENT);
    tqwire::encode(*sp.peer);
    // A lone integer stands where the parameters should be, and no registration follows it, so the
    // handler fails on the first thing it reads.
    if (garbleParms) {
        int junk = 12345;
        tqwire::routeInt(*sp.peer, junk);
    } else {
        RmRegistrationParms p;
        p.userName = string(user);
        p.uid = static_cast<int>(getuid());
        p.action = action;
        // tq_route_item is given an Element* variable, not the address itself.
        Element* e = &p;
        tq_route_item(*sp.peer, e);
        SchedulerRegistration r;
        r.schedulerId = string(id);
        r.host = string("sched.example");
        r.port = 7001;
        // The registration follows the parameters in the same record, so the handler has to read
        // them in this order.
        r.routeFastPath(*sp.peer);
    }
    tqwire::endRecord(*sp.peer);
    tqwire::decode(*sp.ours);
    RmRegistrationInboundTransaction tx(*sp.ours, nullptr);
    tx.do_command();
    // Unlike sendEvent, the acknowledgement is read in every case: a refused registration is
    // answered too, with a code above 0.
    int ack = -1;
    tqwire::decode(*sp.peer);
    tqwire::routeInt(*sp.peer, ack);
    return ack;
}

} // namespace

namespace {
// Gives each test a directory of its own in dir_, used here as the spool directory.
class ResMgrRegistration : public tqtest::TempDirTest {};
} // namespace

TEST_F(ResMgrRegistration, AcknowledgementsAndTheSpoolFile) {
    Machine::clearIndex();
    auto* d = new ResMgrDaemon();
    ResMgrParams p;
    p.spool = dir_;
    p.administrators = {me()};
    d->setParams(p);
    d->registrations().spoolDirectory(string(dir_.c_str()));
    // The rows run in order on one daemon, and `registered` counts what all rows so far have left.
    // ext1 makes it 1, the refusals keep it at 1, and the last row brings it to 0.
    struct Row {
        const char* what;
        int action;
        const char* id;
        std::string user;
        bool garble;
        int ack;
        int registered; // registrations afterwards
    } rows[] = {
        {"an administrator registers", 0, "ext1", me(), false, 0, 1},
        {"again: the registration is replaced, not doubled", 0, "ext1", me(), false, 0, 1},
        {"the empty id is the resource manager's own", 0, "", me(), false, 4, 1},
        {"a name that is not the proven user's", 0, "ext2", "nosuchuser_x", false, 1, 1},
        {"unreadable parameters", 0, "ext2", me(), true, 4, 1},
        {"unregistering an unknown id", 1, "ext9", me(), false, 3, 1},
        {"unregistering", 1, "ext1", me(), false, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(registerScheduler(r.action, r.id, r.user.c_str(), r.garble), r.ack) << r.what;
        EXPECT_EQ(d->registrations().count(), r.registered) << r.what;
    }
    // What the file holds is what a new daemon loads.
    EXPECT_EQ(registerScheduler(0, "ext3", me().c_str(), false), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/scheduler_registrations").c_str(), &st), 0);
    // The exact mode matters: under a umask of 022 a plain create with 0660 would end up as 0640.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    {
        // A second manager shares no memory with the daemon's, so whatever it finds came from the
        // file.
        rmdSchedulerRegistrationManager other;
        other.spoolDirectory(string(dir_.c_str()));
        ASSERT_EQ(other.loadSchedulerRegistrations(), 0);
        ASSERT_EQ(other.count(), 1);
        SchedulerRegistration* r = other.getSchedulerRegistration(string("ext3"));
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->host.c_str(), "sched.example");
        EXPECT_EQ(r->port, 7001);
        EXPECT_GT(r->registrationTime, 0);
    }
    // Not an administrator.
    ResMgrParams none = p;
    none.administrators = {"someoneelse"};
    d->setParams(none);
    EXPECT_EQ(registerScheduler(0, "ext4", me().c_str(), false), 2);
    d->setParams(p);
    // A registration that cannot be written is not made (ack 4).
    d->registrations().spoolDirectory(string((dir_ + "/missing").c_str()));
    EXPECT_EQ(registerScheduler(0, "ext5", me().c_str(), false), 4);
    // Memory must not run ahead of the file: ext5 is not kept, and ext3 below is not dropped, when
    // the save fails.
    EXPECT_EQ(d->registrations().getSchedulerRegistration(string("ext5")), nullptr);
    EXPECT_EQ(registerScheduler(1, "ext3", me().c_str(), false), 4) << "nor is an unregistration";
    EXPECT_NE(d->registrations().getSchedulerRegistration(string("ext3")), nullptr);
    delete d;
    Machine::clearIndex();
}

// A job key set list decoded into one that already holds a set of the same
// schedd: merging (mode 1) appends, updating (mode 2) keeps the list as it
// is, replacing (mode 0) empties it first.  A set's plain form carries
// nothing.
TEST(JobKeySetList, DecodeModesNeverMatchAStoredSet) {
    context_factory().add_context_allocator(TQ_TYPE_JOB_KEY_SET, []() -> Context* { return JobKeySet::createNew(); });
    struct Row {
        int mode;
        int count;
    } rows[] = {{1, 2}, {2, 1}, {0, 1}};
    for (const Row& r : rows) {
        JobKeySetList sent;
        // Both sets have the same name but different starts, 0x20000 sent and 0x10000 held, so the
        // first element tells which set survived.
        sent.insert_last(new JobKeySet(string("n1"), 0x20000));
        JobKeySetList have;
        have.insert_last(new JobKeySet(string("n1"), 0x10000));
        nettest::StreamPair sp;
        tqwire::setRemoteVersion(*sp.ours, TQ_PROTOCOL_CURRENT);
        tqwire::setRemoteVersion(*sp.peer, TQ_PROTOCOL_CURRENT);
        tqwire::encode(*sp.peer);
        // The mode is set on the sending stream alone; the receiver learns it from the record.
        tq_list_mode(*sp.peer) = r.mode;
        ASSERT_EQ(sent.routeFastPath(*sp.peer), 1);
        tqwire::endRecord(*sp.peer);
        tqwire::decode(*sp.ours);
        ASSERT_EQ(have.routeFastPath(*sp.ours), 1) << r.mode;
        // One held and one sent set: merging gives 1 + 1 = 2, updating drops the arriving one and
        // replacing drops the held one.
        EXPECT_EQ(have.list.count, r.count) << "mode " << r.mode;
        UiList<JobKeySet>::cursor_t cur = nullptr;
        JobKeySet* first = have.list.next(cur);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->_job_key_range_start, r.mode == 0 ? 0x20000 : 0x10000) << "mode " << r.mode;
    }
    nettest::StreamPair sp;
    JobKeySet k(string("n1"), 0x10000);
    EXPECT_EQ(k.encode(*sp.peer), 0);
}

// A save replaces the file whole (a new file renamed over the old one), so a
// crash leaves one whole list; an open that waited for the lock on the old
// file takes the new one.
TEST_F(ResMgrRegistration, ASaveReplacesTheFileWholeAndAWaitingOpenTakesTheNewOne) {
    const std::string path = dir_ + "/scheduler_registrations";
    rmdSchedulerRegistrationManager m;
    m.spoolDirectory(string(dir_.c_str()));
    // Loading from an empty directory makes the file, so there is an inode to compare with.
    ASSERT_EQ(m.loadSchedulerRegistrations(), 0);
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    SchedulerRegistration* r = SchedulerRegistration::createNew();
    r->schedulerId = string("ext1");
    r->get_ref("test");
    ASSERT_EQ(m.persistSchedulerRegistration(r), 0);
    r->rel_ref("test");
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    // The new file is written while the old one still exists, so the two cannot have the same
    // inode number. Equal numbers would mean a write in place.
    EXPECT_NE(first.st_ino, second.st_ino) << "the file was written in place";
    EXPECT_EQ(second.st_mode & 0777, 0660u);
    EXPECT_NE(::access((dir_ + "/.scheduler_registrations.new").c_str(), F_OK), 0) << "a new file is left";

    const SpoolListFile::Texts texts = {"a: ", "a: ", "new\n", "load\n", "save\n", "e\n", "e\n", "e\n", "e\n"};
    SpoolListFile holder("scheduler_registrations", texts), waiter("scheduler_registrations", texts);
    holder.directory(dir_);
    waiter.directory(dir_);
    // Both stores live in this process, and the lock still has to keep the waiter out.
    ASSERT_TRUE(holder.open());
    bool saved = false;
    // While the waiter waits for the lock, the holder saves a new list and
    // lets go.
    SpoolListFile::setLockWait([&](int) {
        // Guards against a second wait: the holder is closed by then and must not save again.
        if (saved) return;
        saved = true;
        ContextList<SchedulerRegistration> l;
        SchedulerRegistration* n = SchedulerRegistration::createNew();
        n->schedulerId = string("ext2");
        l.insert_last(n);
        EXPECT_TRUE(holder.save(l));
        holder.close();
    });
    const bool opened = waiter.open();
    // The wait function is static and refers to locals of this test, so it is taken out before the
    // first assertion that could leave the function.
    SpoolListFile::setLockWait({});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(saved);
    ContextList<SchedulerRegistration> got;
    ASSERT_TRUE(waiter.load(got));
    ASSERT_EQ(got.list.count, 1);
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    // The old file, already replaced under its name, holds ext1. A waiter that kept its first
    // descriptor would read that.
    EXPECT_STREQ(got.list.next(cur)->schedulerId.c_str(), "ext2") << "the waiter read the replaced file";
    waiter.close();
}
