// Tests of the job model records: which fields each route carries, round
// trips, references, step locks and messages, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "tqrapi/containers/ContextList.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"
#include <random>

namespace {

// Encodes a record under a route word and answers the bytes.
std::vector<uint8_t> encodeUnder(Context& rec, unsigned route) {
    // The route word has to be set before the item is routed, because each record chooses the
    // fields it writes by that word.
    WireEncoder enc;
    enc.s().setRouteFlag(route);
    Element* e = &rec;
    // An EXPECT rather than an ASSERT, since a googletest ASSERT can only stand in a function
    // returning void. After a failure the caller still gets whatever bytes were written.
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    return enc.bytes();
}

// Decodes into a fresh record of the same class.
template <class R>
R* decodeUnder(const std::vector<uint8_t>& bytes, unsigned route, R* target) {
    WireDecoder dec(bytes);
    // The decoder is told the route by hand, so a caller must pass the word the bytes were encoded
    // under.
    dec.s().setRouteFlag(route);
    Element* e = target;
    // Because e already points at target, the record is filled in place. The check that follows
    // would catch a decode that swapped in another object.
    EXPECT_TRUE(Element::route_decode(dec.s(), e));
    EXPECT_EQ(e, target);
    // Bytes left over would mean that reader and writer disagree about the form, even where the
    // fields read so far look right.
    EXPECT_TRUE(dec.at_end());
    return target;
}

// The top-level identifiers a record writes under a route (nested records
// are skipped whole by reading them back as elements).
std::set<int> topLevelIds(const std::vector<uint8_t>& bytes) {
    std::set<int> ids;
    WireDecoder dec(bytes);
    XDR* x = tq_xdr(dec.s());
    int type = 0;
    // A record opens with its type word. After that come pairs of identifier and element, until an
    // identifier of 0.
    EXPECT_TRUE(xdr_int(x, &type));
    for (;;) {
        int id = 0;
        // Zero closes the field list. The walk also ends when no further int can be read.
        if (!xdr_int(x, &id) || id == 0) break;
        ids.insert(id);
        if (id == TQS_StepMachineList) { // an attributed list reads only into one
            // A local list takes the machines, as only the identifier is wanted. The continue
            // keeps this item away from the general path below, which decodes with a null target.
            AttributedList<StepMachine, Status> machines;
            Element* into = &machines;
            EXPECT_TRUE(Element::route_decode(dec.s(), into));
            continue;
        }
        // With a null target the decode builds the element itself, so each one read here has to be
        // released again.
        Element* e = nullptr;
        if (!Element::route_decode(dec.s(), e)) {
            ADD_FAILURE() << "item " << id << " unreadable";
            // After a failed item the position in the stream is unknown, so the next int could not
            // be taken for an identifier.
            break;
        }
        // Record lists: the element was the count; the records follow.
        int n = 0;
        bool list = id == TQS_JobSteps || id == TQS_StepNodes || id == TQS_StepMachineUsages;
        // The count must be taken out before the element is released. For sampleJob's steps n
        // becomes 2 and the loop reads two Step records; left unread, the type word of the first
        // would be taken for the next identifier.
        if (list) e->to_int(n);
        tq_release_element(e);
        for (int i = 0; i < n; ++i) {
            Element* r = nullptr;
            EXPECT_TRUE(Element::route_decode(dec.s(), r));
            tq_release_element(r);
        }
    }
    return ids;
}

// Builds a running step on two machines with a value in most kinds of field, so that a field lost
// on a route shows up as a difference. No reference is taken: the caller calls get_ref or hands
// the step to a job or list.
Step* sampleStep(int number) {
    Step* s = Step::allocate();
    s->number = number;
    s->name = string("step") + string(number);
    s->state(Step::RUNNING, 1000);
    s->flags = Step::FLAG_USER_HOLD;
    s->dispatchTime = 900;
    s->startDate = 950;
    // Needs 33 bits, so a key cut down to 32 bits on the way would not compare equal.
    s->acctKey = 0x123456789LL;
    s->ckptFile = "/spool/ckpt";
    // Each call appends, so the two give "first second", the text the round-trip tests look for.
    s->messages("first ");
    s->messages("second");
    s->stepVars().flags = TQ_STEPVARS_SCALE_ACROSS;
    s->stepVars().className = "batch";
    // A made-up secret: the tests check that it stays out of the answers other users can get.
    s->stepVars().environment = "SECRET=1";
    Status* st = s->addMachine("node1");
    st->update(Status::RUNNING);
    st->setMessage("started");
    // The 7 here and the 5 in the machine usage below differ on purpose of telling them apart:
    // recalcUsageTotal() has to give 5, so the total comes from the machine usages and not from
    // the status.
    st->dispatchUsage()->stepUsage.userSec = 7;
    // The event lands in the status's dispatch usage, where the round-trip test expects exactly
    // one.
    st->addVacateEvent(960);
    s->addMachine("node2")->update(Status::PENDING);
    MachineUsage* mu = s->findMachineUsage("node1");
    auto* du = new DispatchUsage;
    du->stepUsage.userSec = 5;
    du->stepUsage.sysUsec = 250000;
    mu->addDispatchUsage(du);
    auto* n = new Node;
    n->name = "n0";
    n->initiators = 2;
    auto* t = new Task;
    // masterTask() has to find a task on the decoded step, and this is the one marked as master.
    t->isMaster = 1;
    // The path is split on setting: "/bin/prog" gives the execName "prog".
    t->taskVars()->executable(string("/bin/prog"));
    auto* ti = new TaskInstance;
    ti->machineName = "node1";
    t->addInstance(ti);
    n->addTask(t);
    n->addMachine("node1", 2);
    s->addNode(n);
    return s;
}

// Builds a job with two sample steps, a cluster record and a credential, again without taking a
// reference. Callers either take one and release it, which deletes the job, or hand the job to
// another record.
Job* sampleJob() {
    Job* j = Job::allocate();
    // A step's id is this text with its number added, so step 1 answers "host.example.12.1".
    j->id("host.example.12");
    j->number = 12;
    j->jobQueueKey = 7;
    j->schedulerId = "_Talvoen_scheduler_ID_";
    j->name = "job12";
    j->owner = "alice";
    j->submitTime = 12345;
    j->executables.insert("/bin/a");
    j->returnHost = "submit.example";
    // Bit 40 lies above the low 32 bits, so a narrowed copy of the flags would read back as 0.
    j->flags64 = 1LL << 40;
    auto* ci = new ClusterInfo;
    ci->submittingCluster = "east";
    // ClusterInfo answers this entry as submittingHost(), which the round-trip test reads back.
    ci->hostList.insert("submit.example");
    j->clusterInfo(ci);
    auto* cred = new Credential;
    cred->userName = "alice";
    cred->uid = 1001;
    cred->gid = 100;
    cred->groupName = "users";
    // The setter takes a reference on the object passed to it, and the job lets it go when it is
    // deleted, so the credential is not deleted here.
    j->credential(*cred);
    j->addStep(sampleStep(0));
    j->addStep(sampleStep(1));
    return j;
}

// ---- route word -> fields ---------------------------------------------------

struct RouteCase {
    // Serves both in the failure messages and, with its spaces replaced, as the name of the
    // generated test, so it must be unique within the table.
    const char* what;
    unsigned route;
    // Identifiers listed neither here nor in absent are not checked, so a new field does not fail
    // a case until it is added to one of the sets.
    std::set<int> present;
    std::set<int> absent;
};

class JobRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(JobRouteTest, JobFieldsFollowTheRouteWord) {
    const RouteCase& c = GetParam();
    Job* j = sampleJob();
    // The reference keeps the job alive over the encoding. The matching rel_ref below brings the
    // count back to 0 and deletes it.
    j->get_ref("test");
    std::set<int> ids = topLevelIds(encodeUnder(*j, c.route));
    for (int id : c.present) EXPECT_TRUE(ids.count(id)) << c.what << ": missing " << specification_name(id);
    for (int id : c.absent) EXPECT_FALSE(ids.count(id)) << c.what << ": unexpected " << specification_name(id);
    j->rel_ref("test");
}

// The credential is expected in the job queue form and under the route called "other", and has to
// be missing from history, the job list and both query answers. Steps are the reverse for the job
// queue: that form of the job leaves them out, while the other five routes carry them.
INSTANTIATE_TEST_SUITE_P(
    Routes, JobRouteTest,
    ::testing::Values(
        RouteCase{
            "job queue",
            TQ_ROUTE_JOB_QUEUE,
            {TQS_JobId, TQS_JobQueueKey, TQS_JobExecutables, TQS_JobFlags64, TQS_JobClusterInfo, TQS_JobCredential},
            {TQS_JobSteps}},
        RouteCase{"history", TQ_ROUTE_HISTORY, {TQS_JobId, TQS_JobExecutables, TQS_JobSteps}, {TQS_JobCredential}},
        RouteCase{"cm job list",
                  TQ_ROUTE_CM_JOB_LIST,
                  {TQS_JobId, TQS_JobOwner, TQS_JobSteps},
                  {TQS_JobQueueKey, TQS_JobExecutables, TQS_JobReturnHost, TQS_JobFlags64, TQS_JobClusterInfo,
                   TQS_JobCredential}},
        RouteCase{"query answer",
                  TQ_ROUTE_QUERY_ANSWER,
                  {TQS_JobId, TQS_JobQueueKey, TQS_JobClusterInfo, TQS_JobSteps},
                  {TQS_JobExecutables, TQS_JobReturnHost, TQS_JobFlags64, TQS_JobCredential}},
        RouteCase{"rm query answer",
                  TQ_ROUTE_RM_QUERY_ANSWER,
                  {TQS_JobId, TQS_JobSteps},
                  {TQS_JobExecutables, TQS_JobCredential}},
        RouteCase{"other",
                  0x2200000Au,
                  {TQS_JobId, TQS_JobExecutables, TQS_JobReturnHost, TQS_JobSteps, TQS_JobCredential},
                  {}}),
    [](const auto& info) {
        // googletest accepts only letters, digits and underscores in a parameter name, so "cm job
        // list" becomes "cm_job_list".
        std::string n = info.param.what;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

struct StepRouteCase {
    const char* what;
    unsigned route;
    std::set<int> present;
    std::set<int> absent;
};

class StepRouteTest : public ::testing::TestWithParam<StepRouteCase> {};

// Here the step is the outermost record, so these sets speak of its own fields and not of those
// the job around it would write.
TEST_P(StepRouteTest, StepFieldsFollowTheRouteWord) {
    const StepRouteCase& c = GetParam();
    Step* s = sampleStep(3);
    s->get_ref("test");
    std::set<int> ids = topLevelIds(encodeUnder(*s, c.route));
    for (int id : c.present) EXPECT_TRUE(ids.count(id)) << c.what << ": missing " << specification_name(id);
    for (int id : c.absent) EXPECT_FALSE(ids.count(id)) << c.what << ": unexpected " << specification_name(id);
    s->rel_ref("test");
}

// The two reduced forms drop different things: the job list keeps the nodes and loses the
// messages, the query answer keeps the messages and loses the nodes. Neither carries the account
// key or the machine usages, which the job queue and history both keep.
INSTANTIATE_TEST_SUITE_P(
    Routes, StepRouteTest,
    ::testing::Values(StepRouteCase{"job queue",
                                    TQ_ROUTE_JOB_QUEUE,
                                    {TQS_StepState, TQS_StepAcctKey, TQS_StepCkptFile, TQS_StepMessages, TQS_StepNodes,
                                     TQS_StepMachineList, TQS_StepMachineUsages, TQS_StepVarsRecord},
                                    {}},
                      StepRouteCase{"cm job list",
                                    TQ_ROUTE_CM_JOB_LIST,
                                    {TQS_StepState, TQS_StepNodes, TQS_StepMachineList},
                                    {TQS_StepAcctKey, TQS_StepMessages, TQS_StepMachineUsages, TQS_StepCkptFile}},
                      StepRouteCase{"query answer",
                                    TQ_ROUTE_QUERY_ANSWER,
                                    {TQS_StepState, TQS_StepMessages, TQS_StepMachineList},
                                    {TQS_StepAcctKey, TQS_StepNodes, TQS_StepMachineUsages}},
                      StepRouteCase{"history", TQ_ROUTE_HISTORY, {TQS_StepAcctKey, TQS_StepMachineUsages}, {}}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// The parts of a step, each encoded alone: record kind x route -> fields.
struct PartRouteCase {
    // Used as the test name without any replacement, so it has to be written with underscores from
    // the start.
    const char* what;
    // A function rather than a ready object, so that each test gets a record of its own, which it
    // can take a reference on and delete.
    Context* (*make)();
    unsigned route;
    std::set<int> present;
    std::set<int> absent;
};

// Fills the fields the status cases tell apart. unprocessed, for one, is expected in the job queue
// form and has to be missing from the other three.
Context* makeStatus() {
    auto* st = new Status;
    st->update(Status::RUNNING);
    st->unprocessed = 1;
    st->setMessage("m");
    // The result is dropped. The getter hands out a usage without one having been set, as
    // sampleStep also relies on, so this call is enough to have one in the status before it is
    // encoded.
    st->dispatchUsage();
    return st;
}
Context* makeStepVars() {
    auto* v = new StepVars;
    v->environment = "TOKEN=x";
    return v;
}
// The two argument texts are set because the resource manager's answer must leave them out while
// the job list form keeps execArgs.
Context* makeTaskVars() {
    auto* t = new TaskVars;
    t->executable(string("/bin/prog"));
    t->execArgs = "-a";
    t->taskExecArgs = "-b";
    return t;
}
Context* makeReservation() { return new Reservation; }

class PartRouteTest : public ::testing::TestWithParam<PartRouteCase> {};

// The same check as for jobs and steps, made through the Context base so that one body serves
// records of different classes.
TEST_P(PartRouteTest, FieldsFollowTheRouteWord) {
    const PartRouteCase& c = GetParam();
    Context* rec = c.make();
    rec->get_ref("test");
    std::set<int> ids = topLevelIds(encodeUnder(*rec, c.route));
    for (int id : c.present) EXPECT_TRUE(ids.count(id)) << c.what << ": missing " << specification_name(id);
    for (int id : c.absent) EXPECT_FALSE(ids.count(id)) << c.what << ": unexpected " << specification_name(id);
    rec->rel_ref("test");
}

// Of the stepvars rows, only the queue and "other" ones expect the environment; the query, job
// list and history rows require it to be missing.
INSTANTIATE_TEST_SUITE_P(
    Routes, PartRouteTest,
    ::testing::Values(
        PartRouteCase{"status_queue",
                      makeStatus,
                      TQ_ROUTE_JOB_QUEUE,
                      {TQS_StatusState, TQS_StatusUnprocessed, TQS_StatusMessages, TQS_StatusDispatchUsage},
                      {}},
        PartRouteCase{"status_history",
                      makeStatus,
                      TQ_ROUTE_HISTORY,
                      {TQS_StatusState, TQS_StatusDispatchUsage},
                      {TQS_StatusUnprocessed}},
        PartRouteCase{"status_cm",
                      makeStatus,
                      TQ_ROUTE_CM_JOB_LIST,
                      {TQS_StatusState},
                      {TQS_StatusUnprocessed, TQS_StatusMessages, TQS_StatusDispatchUsage}},
        PartRouteCase{"status_query",
                      makeStatus,
                      TQ_ROUTE_QUERY_ANSWER,
                      {TQS_StatusState, TQS_StatusMessages},
                      {TQS_StatusUnprocessed, TQS_StatusDispatchUsage}},
        PartRouteCase{"stepvars_queue",
                      makeStepVars,
                      TQ_ROUTE_JOB_QUEUE,
                      {TQS_StepVarsFlags, TQS_StepVarsEnvironment, TQS_StepVarsCkptDir},
                      {}},
        PartRouteCase{"stepvars_other", makeStepVars, 0x2200000Au, {TQS_StepVarsEnvironment}, {}},
        PartRouteCase{"stepvars_query",
                      makeStepVars,
                      TQ_ROUTE_QUERY_ANSWER,
                      {TQS_StepVarsFlags, TQS_StepVarsIwd},
                      {TQS_StepVarsEnvironment, TQS_StepVarsCkptDir}},
        PartRouteCase{"stepvars_cm",
                      makeStepVars,
                      TQ_ROUTE_CM_JOB_LIST,
                      {TQS_StepVarsClass},
                      {TQS_StepVarsEnvironment, TQS_StepVarsIwd, TQS_StepVarsComment}},
        PartRouteCase{"stepvars_history", makeStepVars, TQ_ROUTE_HISTORY, {TQS_StepVarsIwd}, {TQS_StepVarsEnvironment}},
        PartRouteCase{"taskvars_query",
                      makeTaskVars,
                      TQ_ROUTE_RM_QUERY_ANSWER,
                      {TQS_TaskVarsExecutable},
                      {TQS_TaskVarsExecArgs, TQS_TaskVarsTaskExecArgs}},
        PartRouteCase{
            "taskvars_cm", makeTaskVars, TQ_ROUTE_CM_JOB_LIST, {TQS_TaskVarsExecutable, TQS_TaskVarsExecArgs}, {}},
        PartRouteCase{"reservation_queue",
                      makeReservation,
                      TQ_ROUTE_JOB_QUEUE,
                      {TQS_ResId, TQS_ResUsers, TQS_ResActualEndTime},
                      {}}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- round trips ------------------------------------------------------------

// The resource manager's job answers leave out what holds its default: a
// job decoded from them, encoded again in full, gives the bytes of the job
// decoded from the full query answer, for a busy job and a fresh one.
TEST(JobRoundTrip, TheLeanQueryAnswerLosesNothing) {
    for (int fresh = 0; fresh < 2; ++fresh) {
        SCOPED_TRACE(fresh ? "a fresh job" : "a running job");
        // The fresh job gets nothing but an id and an untouched step, so nearly everything in it
        // is at its default. The busy one checks that values away from their defaults are still
        // sent.
        Job* j = fresh ? Job::allocate() : sampleJob();
        if (fresh) {
            j->id("host.example.13");
            j->addStep(Step::allocate());
        }
        j->get_ref("test");
        auto lean = encodeUnder(*j, TQ_ROUTE_RM_QUERY_ANSWER);
        auto full = encodeUnder(*j, TQ_ROUTE_QUERY_ANSWER);
        // Strictly smaller: if the lean form left nothing out, the comparisons below would prove
        // nothing.
        EXPECT_LT(lean.size(), full.size());
        Job* a = Job::allocate();
        Job* b = Job::allocate();
        a->get_ref("test");
        b->get_ref("test");
        decodeUnder(lean, TQ_ROUTE_RM_QUERY_ANSWER, a);
        decodeUnder(full, TQ_ROUTE_QUERY_ANSWER, b);
        // A field the lean form left out keeps in a the value its constructor gave, while b read
        // that value from the bytes. The two agree only if the default that is skipped in writing
        // equals the one set in construction, so both have to be changed together.
        EXPECT_EQ(encodeUnder(*a, TQ_ROUTE_QUERY_ANSWER), encodeUnder(*b, TQ_ROUTE_QUERY_ANSWER));
        // The lean form also has to be stable: the decoded job leaves out the same fields as the
        // first one did.
        EXPECT_EQ(encodeUnder(*a, TQ_ROUTE_RM_QUERY_ANSWER), lean);
        a->rel_ref("test");
        b->rel_ref("test");
        j->rel_ref("test");
    }
}

TEST(JobRoundTrip, JobWithStepsComesBackWholeOnEveryRouteThatCarriesThem) {
    // The job queue route is not in this loop because its form of the job has no steps to compare.
    for (unsigned route : {TQ_ROUTE_HISTORY, 0x2200000Au}) {
        Job* j = sampleJob();
        j->get_ref("test");
        auto bytes = encodeUnder(*j, route);
        Job* back = Job::allocate();
        back->get_ref("test");
        decodeUnder(bytes, route, back);
        EXPECT_EQ(back->id(), j->id());
        EXPECT_EQ(back->jobQueueKey, 7);
        EXPECT_EQ(back->flags64, 1LL << 40);
        // The size is asserted first because the next line indexes the list.
        ASSERT_EQ(back->executables.size(), 1);
        EXPECT_EQ(back->executables[0], "/bin/a");
        ASSERT_NE(back->clusterInfo(), nullptr);
        EXPECT_EQ(back->clusterInfo()->submittingHost(), "submit.example");
        ASSERT_EQ(back->steps().size(), 2);
        Step* s = back->stepAt(1);
        // The link to the parent is set up anew in decoding: it points at back, not at the job
        // that was encoded.
        EXPECT_EQ(s->job(), back);
        EXPECT_EQ(s->id(), "host.example.12.1");
        EXPECT_EQ(s->state(), Step::RUNNING);
        EXPECT_EQ(s->acctKey, 0x123456789LL);
        string m;
        EXPECT_EQ(s->getMessages(m), "first second");
        EXPECT_EQ(s->stepVars().className, "batch");
        EXPECT_EQ(s->machineCount(), 2);
        Status* st = s->machineStatus("node1");
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->state(), Status::RUNNING);
        ASSERT_EQ(st->messages.size(), 1);
        EXPECT_EQ(st->dispatchUsage()->stepUsage.userSec, 7);
        EXPECT_EQ(st->dispatchUsage()->events.size(), 1);
        EXPECT_EQ(s->findMachineUsage("node1")->dispatchUsage.size(), 1);
        // The total is worked out from the decoded machine usages, so this call has to come before
        // usage is read.
        s->recalcUsageTotal();
        EXPECT_EQ(s->usage.userSec, 5);
        ASSERT_EQ(s->nodes.size(), 1);
        EXPECT_EQ(s->masterTask()->taskVars()->execName, "prog");
        EXPECT_EQ(s->verifyMasterMachine(), 1);
        back->rel_ref("test");
        j->rel_ref("test");
    }
}

// Two lowercase digits a byte, high half first: 0x1e gives "1e". The case matters, as the result
// is compared as text with the stored record.
std::string tq_hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::vector<uint8_t> tq_unhex(const std::string& h) {
    std::vector<uint8_t> out;
    // The condition i + 1 < size drops a single digit left at the end instead of reading past the
    // text.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The bytes of the old record below, as the schedd wrote them before jobs
// carried a credential.
const std::string kOldJobQueueRecord =
    "0000001e00004e2100000037000000046e312e3300004e220000001d0000000300004e230000001d0000000300004e24"
    "000000370000000000004e25000000370000000000004e260000001d0000000000004e270000001d0000000000004e33"
    "0000001d0000000000004e28000000370000000000004e290000001d0000000000004e2a000000370000000000004e2b"
    "00000038000000370000000000004e2c000000370000000000004e2d0000001d0000000000004e2e0000003700000003"
    "626f620000004e2f000000370000000000004e350000001d000003ea00004e360000001dffffffff00004e300000003a"
    "000000000000000000000000";

// The owner's credential is kept in the job queue and travels with the
// whole job (to a starter); a queue record written before jobs carried one
// still reads, without it.
TEST(JobRoundTrip, TheCredentialIsStoredAndAnOldRecordWithoutItStillReads) {
    // These are the two routes that carry the credential.
    for (unsigned route : {TQ_ROUTE_JOB_QUEUE, 0x2200000Au}) {
        SCOPED_TRACE(route);
        Job* j = sampleJob();
        j->get_ref("test");
        Job* back = Job::allocate();
        back->get_ref("test");
        decodeUnder(encodeUnder(*j, route), route, back);
        // The getter answers a more general type. The cast gives null for a missing credential as
        // well as for a record of another class, so the assertion covers both.
        auto* c = dynamic_cast<Credential*>(back->credential());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->userName, "alice");
        EXPECT_EQ(c->uid, 1001);
        EXPECT_EQ(c->gid, 100);
        EXPECT_EQ(c->groupName, "users");
        EXPECT_EQ(c->flags, 0);
        // The submitting credential is a separate slot, and reading the owner's must not fill it.
        EXPECT_EQ(back->submittingCredential(), nullptr);
        back->rel_ref("test");
        j->rel_ref("test");
    }

    // A job queue record as the schedd wrote it before: id, number, key,
    // name, owner, uid, no credential.
    Job* old = Job::allocate();
    old->get_ref("test");
    old->id("n1.3");
    old->number = 3;
    old->jobQueueKey = 3;
    old->owner = "bob";
    old->uid = 1002;
    // A job with no credential has to write the old bytes exactly. A new field that the queue form
    // always writes would break this comparison, so such a field has to be left out while unset.
    const std::vector<uint8_t> oldBytes = encodeUnder(*old, TQ_ROUTE_JOB_QUEUE);
    old->rel_ref("test");
    EXPECT_EQ(tq_hex(oldBytes), kOldJobQueueRecord);
    Job* back = Job::allocate();
    back->get_ref("test");
    // Decoded from the stored text rather than from oldBytes, so the reading is tested even if the
    // writer has changed.
    decodeUnder(tq_unhex(kOldJobQueueRecord), TQ_ROUTE_JOB_QUEUE, back);
    EXPECT_EQ(back->id(), "n1.3");
    EXPECT_EQ(back->jobQueueKey, 3);
    EXPECT_EQ(back->owner, "bob");
    EXPECT_EQ(back->uid, 1002);
    EXPECT_EQ(back->credential(), nullptr);
    back->rel_ref("test");
}

// A record of another type where the credential stands fails the read.
TEST(JobDecode, ACredentialOfAnotherTypeIsRefused) {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id("n1.4");
    auto* notCred = new ClusterInfo;
    // The setter accepts any Context, so the wrong type gets into the bytes without complaint and
    // it is the decoder that has to notice it.
    j->credential(*notCred);
    const std::vector<uint8_t> bytes = encodeUnder(*j, TQ_ROUTE_JOB_QUEUE);
    j->rel_ref("test");
    Job* back = Job::allocate();
    back->get_ref("test");
    // Decoded by hand, since decodeUnder would report the failure wanted here as an error.
    WireDecoder dec(bytes);
    dec.s().setRouteFlag(TQ_ROUTE_JOB_QUEUE);
    Element* e = back;
    EXPECT_FALSE(Element::route_decode(dec.s(), e));
    // The refused record must not be left behind in the job.
    EXPECT_EQ(back->credential(), nullptr);
    back->rel_ref("test");
}

// A bound on the thread refuses a job on its step count, before any step
// is read: a job announcing 100,000 steps with none behind the count is
// refused for the count, not for the missing steps.  Under the list bound
// alone the decoder goes on to the steps.
TEST(JobDecode, TheStepBoundRefusesOnTheCountBeforeAnyStep) {
    // Answers a job holding one reference, which the caller releases. The steps are bare but for
    // their numbers.
    auto jobOf = [](int steps) {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->id("n1.4");
        for (int i = 0; i < steps; ++i) {
            Step* st = Step::allocate();
            st->number = i;
            j->addStep(st);
        }
        return j;
    };
    auto decode = [](const std::vector<uint8_t>& bytes, int bound, int* refused) {
        Job* back = Job::allocate();
        back->get_ref("test");
        WireDecoder dec(bytes);
        dec.s().setRouteFlag(0x82000022u);
        Element* e = back;
        // The bound holds as long as this object lives, so it has to stand before the decode and
        // in the same scope. refusedCount() is read while it still does.
        Job::StepDecodeLimit limit(bound > 0 ? bound : TQ_MAX_LIST_RECORDS);
        const bool ok = Element::route_decode(dec.s(), e);
        *refused = Job::StepDecodeLimit::refusedCount();
        back->rel_ref("test");
        return ok;
    };
    struct Case {
        int steps;
        int bound; // 0: only the list bound of every record
        bool decodes;
        int refused;
    };
    // The bound itself is allowed: 1024 steps pass under 1024, and 1025 are refused with that
    // number reported. The third row comes after a refusal and expects 0, so the refused count
    // must start afresh with each limit.
    for (const Case& c : std::vector<Case>{{1024, 1024, true, 0}, {1025, 1024, false, 1025}, {1025, 0, true, 0}}) {
        Job* j = jobOf(c.steps);
        // Starts at -1, a value no row expects, so a result that was not written cannot pass for
        // 0.
        int refused = -1;
        EXPECT_EQ(decode(encodeUnder(*j, 0x82000022u), c.bound, &refused), c.decodes) << c.steps << "/" << c.bound;
        EXPECT_EQ(refused, c.refused) << c.steps << "/" << c.bound;
        j->rel_ref("test");
    }

    // One step on the wire, its count made 100,000 and the steps cut off.
    Job* j = jobOf(1);
    std::vector<uint8_t> bytes = encodeUnder(*j, 0x82000022u);
    j->rel_ref("test");
    // XDR ints are four bytes, highest first: 100000 is 0x000186A0 and gives 00 01 86 A0.
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    const std::vector<uint8_t> id = be32(TQS_JobSteps), one = be32(1);
    auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
    ASSERT_NE(at, bytes.end());
    // The search for the count starts behind the four bytes of the identifier and stops 16 bytes
    // from its start, so that a 1 somewhere inside the step cannot be taken for it.
    auto count = std::search(at + 4, std::min(at + 16, bytes.end()), one.begin(), one.end());
    // A failed search answers the end of its window, not the end of the bytes, so that is what the
    // result is compared with.
    ASSERT_NE(count, std::min(at + 16, bytes.end()));
    const std::vector<uint8_t> many = be32(100000);
    // Written over the old count in place, so the bytes before and after it do not move.
    std::copy(many.begin(), many.end(), count);
    bytes.erase(count + 4, bytes.end());
    int refused = -1;
    EXPECT_FALSE(decode(bytes, 1024, &refused));
    EXPECT_EQ(refused, 100000);
    // Without the tighter bound the decode still fails, but for want of steps. The 0 that follows
    // shows the count itself was let through, which needs TQ_MAX_LIST_RECORDS to be at least
    // 100000.
    EXPECT_FALSE(decode(bytes, 0, &refused));
    EXPECT_EQ(refused, 0);
}

TEST(JobRoundTrip, SecretsStayOutOfAnswersToOtherUsers) {
    Step* s = sampleStep(0);
    s->get_ref("test");
    for (unsigned route : {TQ_ROUTE_QUERY_ANSWER, TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_HISTORY}) {
        Step* back = Step::allocate();
        back->get_ref("test");
        decodeUnder(encodeUnder(*s, route), route, back);
        // The fresh step begins with an empty environment, so text found here could only have come
        // over the wire.
        EXPECT_TRUE(back->stepVars().environment.empty()) << std::hex << route;
        back->rel_ref("test");
    }
    s->rel_ref("test");
}

TEST(JobRoundTrip, ParameterEventAndOrderRecordsRoundTrip) {
    QueryParms q(0);
    q.owners.insert("alice");
    q.queryFlags = 5;
    auto* rc = new RemoteCmdParms;
    rc->origCluster = "west";
    q.remote(rc);
    QueryParms qb(0);
    decodeUnder(encodeUnder(q, 0), 0, &qb);
    EXPECT_EQ(qb.queryFlags, 5);
    ASSERT_EQ(qb.owners.size(), 1);
    ASSERT_NE(qb.remote(), nullptr);
    EXPECT_EQ(qb.remote()->origCluster, "west");
    // The port was not set on the sending side, so this is the constructor's -1 surviving the
    // trip.
    EXPECT_EQ(qb.remote()->socketPort, -1);

    CkptParms c;
    c.limit.hard = 10;
    c.stepId = "h.1.0";
    CkptParms cb;
    decodeUnder(encodeUnder(c, 0), 0, &cb);
    EXPECT_EQ(cb.sub_type(), TQ_TYPE_CKPT_PARMS);
    EXPECT_EQ(cb.limit.hard, 10);
    EXPECT_EQ(cb.stepId, "h.1.0");

    Reservation r;
    r.id("h.3.0");
    r.users.insert("bob");
    r.duration = 60;
    Reservation rb;
    decodeUnder(encodeUnder(r, TQ_ROUTE_JOB_QUEUE), TQ_ROUTE_JOB_QUEUE, &rb);
    EXPECT_EQ(rb.id(), "h.3.0");
    EXPECT_EQ(rb.duration, 60);

    AddJobRmEvent ev;
    // No get_ref here: the job is left to the event and the order it is handed to, both of which
    // live to the end of the test.
    Job* j = sampleJob();
    ev.job(j);
    ev.time = 77;
    AddJobRmEvent evb;
    decodeUnder(encodeUnder(ev, 0), 0, &evb);
    EXPECT_EQ(evb.time, 77);
    ASSERT_NE(evb.job(), nullptr);
    EXPECT_EQ(evb.job()->steps().size(), 2);

    JobStartOrder o;
    o.stepId = "h.12.0";
    o.setJob(j);
    JobStartOrder ob;
    decodeUnder(encodeUnder(o, 0), 0, &ob);
    EXPECT_EQ(ob.stepId, "h.12.0");
    ASSERT_NE(ob.job(), nullptr);
    // The job was built by the decode, and the order it belongs to holds the one reference to it.
    EXPECT_EQ(ob.job()->display_ref(), 1);

    JobIdChangedRmEvent idc;
    EXPECT_EQ(idc.code, 13);
    EXPECT_STREQ(idc.eventName(), "TQR_JOB_ID_CHANGE_EVENT");
    idc.schedulerId = "ext";
    idc.oldStepIds.insert("a.1.0");
    idc.newStepIds.insert("b.7.0");
    JobIdChangedRmEvent idb;
    decodeUnder(encodeUnder(idc, 0), 0, &idb);
    EXPECT_EQ(idb.schedulerId, "ext");
    ASSERT_EQ(idb.newStepIds.size(), 1);
    EXPECT_EQ(idb.newStepIds[0], "b.7.0");
    struct C {
        int code;
        int expect;
    };
    // Each class sets its own code on construction. The numbers are spelled out so that a
    // reordering of the codes is noticed.
    for (C c : {C{DeleteJobRmEvent().code, 1}, C{MachineDownRmEvent().code, 5}, C{ResourceManagerUpRmEvent().code, 6},
                C{ResourceManagerDownRmEvent().code, 7}, C{JobMgrUpRmEvent().code, 8}, C{JobMgrDownRmEvent().code, 9}})
        EXPECT_EQ(c.code, c.expect);

    HierJobCmd h;
    h.command = 17;
    h.nodeList.insert("node1");
    HierJobCmd hb;
    decodeUnder(encodeUnder(h, 0), 0, &hb);
    EXPECT_EQ(hb.command, 17);
    EXPECT_EQ(hb.sub_type(), 150);
}

TEST(JobRoundTrip, RecordsAreBuiltByTheirTypeAllocators) {
    // The allocators by type number have to be in place before allocate_context is asked for a
    // record.
    tq_job_model_init();
    struct Case {
        int type;
        const char* name;
    };
    for (Case c : {Case{30, "Job"}, Case{50, "Step"}, Case{100, "Reservation"}, Case{149, "JobStartOrder"},
                   Case{150, "HierJobCmd"}, Case{151, "HierMasterPort"}, Case{186, "SchedulerRegistration"},
                   Case{187, "AddJobRmEvent"}, Case{203, "UpdateStepRmEvent"}, Case{204, "JobIdChangedRmEvent"}}) {
        Context* rec = Context::allocate_context(c.type);
        ASSERT_NE(rec, nullptr) << c.name;
        EXPECT_EQ(rec->sub_type(), c.type) << c.name;
        auto bytes = encodeUnder(*rec, 0);
        // Even an untouched record must carry enough to be rebuilt: with a null target, the class
        // is picked from the type in the bytes alone.
        WireDecoder dec(bytes);
        Element* e = nullptr;
        EXPECT_TRUE(Element::route_decode(dec.s(), e)) << c.name;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->sub_type(), c.type) << c.name;
        tq_release_element(e);
        // A new record has no references, and releasing one it does not have ends the process.
        // Going up to 1 and back to 0 deletes it properly.
        rec->get_ref("test");
        rec->rel_ref("test");
    }
}

// ---- installed makers ---------------------------------------------------------

struct MyStep : Step {
    // Counts the steps the installed maker built.
    static int made;
};
int MyStep::made = 0;

TEST(JobAlloc, DecodedStepsComeFromTheInstalledMaker) {
    Job* j = sampleJob();
    j->get_ref("test");
    auto bytes = encodeUnder(*j, 0);
    // Installed only after sampleJob() has made its own steps and the job is encoded, so the two
    // counted below both come from the decode.
    Step::_allocFcn = [] {
        ++MyStep::made;
        return static_cast<Step*>(new MyStep);
    };
    Job* back = Job::allocate();
    back->get_ref("test");
    decodeUnder(bytes, 0, back);
    // The hook is shared by the whole process. Left in place, it would give later tests MyStep
    // objects.
    Step::_allocFcn = nullptr;
    EXPECT_EQ(MyStep::made, 2);
    EXPECT_NE(dynamic_cast<MyStep*>(back->stepAt(0)), nullptr);
    back->rel_ref("test");
    j->rel_ref("test");
}

// ---- references, locks and messages -----------------------------------------

TEST(JobRefs, SettersHoldOneReferenceEach) {
    Job* a = Job::allocate();
    Job* b = Job::allocate();
    a->get_ref("test");
    b->get_ref("test");
    {
        JobStartOrder o;
        o.setJob(a);
        EXPECT_EQ(a->display_ref(), 2);
        // Setting the job already held must leave the count at 2: one reference for the test and
        // one for the order.
        o.setJob(a);
        EXPECT_EQ(a->display_ref(), 2);
        // A change of job moves the reference: a falls back to 1 and b rises to 2.
        o.setJob(b);
        EXPECT_EQ(a->display_ref(), 1);
        EXPECT_EQ(b->display_ref(), 2);
        o.setJob(nullptr);
        EXPECT_EQ(b->display_ref(), 1);
        o.setJob(b);
    }
    EXPECT_EQ(b->display_ref(), 1); // the order's reference went with it
    Context cred;
    // The credential lives on the stack. The test's own reference keeps its count above 0 when the
    // job lets go, so nothing tries to delete it.
    cred.get_ref("test");
    a->credential(cred);
    a->credential(cred);
    EXPECT_EQ(cred.display_ref(), 2);
    a->rel_ref("test"); // deletes the job, which lets the credential go
    EXPECT_EQ(cred.display_ref(), 1);
    b->rel_ref("test");
    Reservation first, second;
    // As with the credential above, this reference keeps an object on the stack from being deleted
    // by the last setter call.
    first.get_ref("test");
    second.setFirstOccurrence(&first);
    second.setFirstOccurrence(&first);
    EXPECT_EQ(first.display_ref(), 2);
    second.setFirstOccurrence(nullptr);
    EXPECT_EQ(first.display_ref(), 1);
}

TEST(JobRefs, ReleaseBelowZeroEndsTheProcess) {
    // The statement runs in a child process, and the empty pattern accepts whatever it prints. A
    // new step has a count of 0, so the release would take it to -1.
    EXPECT_DEATH(
        {
            Step* s = new Step;
            s->rel_ref("test");
        },
        "");
}

TEST(StepLocks, HistoryStreamTakesNoLockOtherStreamsDo) {
    Step* s = sampleStep(0);
    s->get_ref("test");
    WireEncoder hist;
    hist.s().setRouteFlag(TQ_ROUTE_HISTORY);
    // For a history stream the call takes no lock, which the thread below proves: were the lock
    // held, its join would never return.
    s->contextLock(&hist.s());
    // No lock is held: another thread can take it at once.
    std::thread([&] {
        s->contextLock(nullptr);
        s->contextUnLock(nullptr);
    }).join();
    // Lock and unlock look at the stream to decide whether there is a lock to handle, so both have
    // to be given the same one.
    s->contextUnLock(&hist.s());
    WireEncoder other;
    other.s().setRouteFlag(TQ_ROUTE_JOB_QUEUE);
    // A read lock is enough to keep a writer out, so the thread below has to wait.
    s->contextReadLock(&other.s());
    bool got = false;
    std::thread t([&] {
        s->contextLock(nullptr);
        got = true;
        s->contextUnLock(nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    // Has to come before the join: the thread is waiting for this lock, and joining first would
    // hang for good.
    s->contextUnLock(&other.s());
    t.join();
    EXPECT_TRUE(got);
    s->rel_ref("test");
}

TEST(StepLocks, NoStepOnlyTracesAndAStepOutlivingItsJobForgetsIt) {
    // The static forms take the step as an argument and must accept a null one.
    Step::contextLock(nullptr, nullptr);
    Step::contextReadLock(nullptr, nullptr);
    Step::contextUnLock(nullptr, nullptr);
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id("h.5");
    Step* s = Step::allocate();
    s->number = 2;
    j->addStep(s);
    // This second reference lets the step survive the deletion of its job below.
    s->get_ref("test");
    EXPECT_EQ(s->id(), "h.5.2");
    j->rel_ref("test");
    // A job that goes away clears the link in its steps. From then on the id is the bare number,
    // "2" instead of "h.5.2".
    EXPECT_EQ(s->job(), nullptr);
    EXPECT_EQ(s->id(), "2");
    s->rel_ref("test");
}

TEST(StepMachines, MachinesAreFoundByNameAndReachTheirIndexRecord) {
    // A fixed table of names, so that the result does not depend on the name service of the host
    // running the test.
    Machine::setTestResolver({{"node1", "node1.example"}});
    Step s;
    Status* a = s.addMachine("node1");
    // Adding a name that is already there answers the existing status and adds no second entry.
    EXPECT_EQ(s.addMachine("node1"), a);
    EXPECT_EQ(s.machineCount(), 1);
    StepMachine* m = s.getFirstMachine();
    ASSERT_NE(m, nullptr);
    // With false the call only looks; with true it makes the index record, which later lookups
    // then find.
    EXPECT_EQ(m->machineRecord(false), nullptr);
    Machine* rec = m->machineRecord(true);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(m->machineRecord(false), rec);
    // The index and the resolver belong to the process, so both are put back before other tests
    // run.
    Machine::clearIndex();
    Machine::clearTestResolver();
    s.removeDispatchData();
    EXPECT_EQ(s.machineCount(), 0);
    EXPECT_EQ(s.machineStatus("node1"), nullptr);
}

TEST(StepBasics, MessagesStateNamesAndSingleStepWalk) {
    Step s;
    s.messages("a");
    s.messages("b");
    string m;
    EXPECT_EQ(s.getMessages(m), "ab");
    s.clearMessages();
    EXPECT_EQ(s.getMessages(m), "");
    UiLink<JobStep>* cur = nullptr;
    // A single step can be walked like a list of steps: it answers itself first, then null, and
    // its size is 1.
    EXPECT_EQ(s.getFirstJobStep(cur), &s);
    EXPECT_EQ(s.getNextJobStep(cur), nullptr);
    EXPECT_EQ(s.size(), 1);
    struct N {
        int s;
        const char* n;
    };
    // 15 gives the same name as 0. Numbers off either end, such as -1 and 99, must answer
    // "Unknown" instead of reading outside the names.
    for (N c : {N{0, "Idle"}, N{4, "Complete Pending"}, N{7, "Vacate Pending"}, N{13, "Not Run"}, N{15, "Idle"},
                N{20, "Preempted"}, N{22, "Resume Pending"}, N{23, "Unknown"}, N{99, "Unknown"}, N{-1, "Unknown"}})
        EXPECT_STREQ(Step::stateName(c.s), c.n) << c.s;
    s.flags = Step::FLAG_MOVING;
    // A step being moved counts as held although no hold flag is set, while FLAG_READ_BACK alone
    // does not hold it.
    EXPECT_TRUE(s.isHeld());
    s.flags = Step::FLAG_READ_BACK;
    EXPECT_FALSE(s.isHeld());
    EXPECT_STREQ(Status::stateName(Status::REMOVED_BY_SYSTEM), "REMOVED BY SYSTEM");
    Status st;
    st.update(Status::COMPLETE);
    EXPECT_TRUE(st.isTerminated());
    // Being terminated follows the current state, so a status can leave it again.
    st.update(Status::RUNNING);
    EXPECT_FALSE(st.isTerminated());
}

TEST(TaskVarsCopy, CopiesFieldsButNotTheRecordPart) {
    TaskVars a;
    a.get_ref("test");
    a.executable(string("/usr/bin/prog"));
    a.taskExecutable(string("helper"));
    a.execArgs = "-x";
    a.execSize = 3;
    // The original has one reference at this point. The copy must start at 0, since nobody holds
    // it yet; a copied count would keep it from being deleted in time.
    TaskVars b(a);
    EXPECT_EQ(b.display_ref(), 0);
    EXPECT_EQ(b.execDir, "/usr/bin");
    EXPECT_EQ(b.execName, "prog");
    EXPECT_EQ(b.taskExecName, "helper");
    // A name without a slash has no directory part, so the directory stays empty.
    EXPECT_EQ(b.taskExecDir, "");
    EXPECT_EQ(b.execArgs, "-x");
    EXPECT_EQ(b.execSize, 3);
}

TEST(ParmDefaults, ConstructionDefaults) {
    RemoteCmdParms r;
    EXPECT_EQ(r.socketPort, -1);
    EXPECT_EQ(r.origCmd, -1);
    QueryParms q(0);
    EXPECT_EQ(q.dataFilter, -1);
    EXPECT_EQ(q.endTime, -1);
    EXPECT_EQ(q.version, 0);
    EXPECT_EQ(q.owners.size(), 0);
    SchedulerRegistration* sr = SchedulerRegistration::createNew();
    EXPECT_EQ(sr->port, 0);
    EXPECT_EQ(sr->registrationTime, 0);
    EXPECT_EQ(sr->flags, 1);
    // No reference was ever taken on it, so a plain delete is the right way to end it.
    delete sr;
    ClusterInfo ci;
    EXPECT_EQ(ci.moved, 0);
    EXPECT_EQ(ci.clusterList.size(), 0);
}

TEST(JobKeysTest, KeysWaitForTheBaseAndNeverRepeatWhileInUse) {
    JobKeys k;
    Step s;
    // Until the base is known no key is given out, and the caller gets NOT_READY instead.
    EXPECT_EQ(k.createJobKey(&s), JobKeys::NOT_READY);
    k.setJobKeyBase(500000);
    int a = k.createJobKey(&s);
    EXPECT_EQ(a, 500000);
    // The new key is also written into the step, if one was passed; a null step still uses up a
    // key.
    EXPECT_EQ(s.jobKey, a);
    int b = k.createJobKey(nullptr);
    EXPECT_NE(a, b);
    k.returnJobKey(a);
    EXPECT_FALSE(k.inUse(a));
    // b was given out above and not returned. The call answers 0 and counts a duplicate, unlike
    // the -1 for a key outside the range.
    EXPECT_EQ(k.recordJobKey(&s, b), 0); // already in use: a duplicate
    EXPECT_EQ(k.duplicateCount(), 1);
    // 12 lies below the base of 500000 and so belongs to no key of this range.
    EXPECT_EQ(k.recordJobKey(&s, 12), -1);
}

// The keys stay inside the schedd's range: the next schedd's range starts
// 0x10000 further on.
TEST(JobKeysTest, KeysStayInsideTheRangeTheResourceManagerGave) {
    JobKeys k;
    k.setJobKeyBase(0x10000);
    int last = 0;
    // 0x10000 keys from 0x10000 on end at 0x10000 + 0xFFFF = 0x1FFFF, the last one of the range.
    for (int i = 0; i < 0x10000; ++i) last = k.createJobKey(nullptr);
    EXPECT_EQ(last, 0x1FFFF);
    EXPECT_EQ(k.createJobKey(nullptr), -1) << "the range is full";
    EXPECT_EQ(k.recordJobKey(nullptr, 0x20000), -1) << "the next schedd's first key";
}

TEST(ReservationIds, CompareByHostThenNumbers) {
    // The parts are compared as numbers: as text, "10" would sort before "2". The last line of the
    // test shows the host deciding before the numbers do.
    EXPECT_LT(reservation_id_compare("h.2.0", "h.10.0"), 0);
    EXPECT_EQ(reservation_id_compare("h.2.1", "h.2.1"), 0);
    EXPECT_GT(reservation_id_compare("h.2.3", "h.2.1"), 0);
    EXPECT_LT(reservation_id_compare("a.9.0", "b.1.0"), 0);
}

// Occurrences every hour from t=1000; the next one is strictly later than
// the time asked, the index is the occurrence under way.
TEST(RecurringSchedules, NextOccurrenceIndexAndStart) {
    const RecurringSchedule every{1000, 3600};
    struct Case {
        time_t now;
        time_t next;
        int index; // indexAtTime(now)
    } cases[] = {
        {0, 1000, -1},                    // before the first: the first
        {999, 1000, -1}, {1000, 4600, 0}, // at a start: the one after
        {1001, 4600, 0}, {4599, 4600, 0}, {4600, 8200, 1}, {1000 + 3600 * 1000 + 5, 1000 + 3600 * 1001, 1000},
    };
    // The index is the number of whole periods since the start, and the next occurrence begins one
    // period after that. At 4599 it is 3599 / 3600 = 0, so the next is 4600; at 4600 it is 1, so
    // the next is 8200. Before the start the index is -1.
    for (const Case& c : cases) {
        EXPECT_EQ(every.nextOccurrence(c.now), c.next) << c.now;
        EXPECT_EQ(every.indexAtTime(c.now), c.index) << c.now;
    }
    EXPECT_EQ(every.timeAtIndex(0), 1000);
    EXPECT_EQ(every.timeAtIndex(3), 1000 + 3 * 3600);
    EXPECT_EQ(every.timeAtIndex(-1), -1);
    EXPECT_EQ(every.indexAtTime(every.timeAtIndex(7)), 7);
    // No period, or a negative one: no recurrence at all.
    for (int period : {0, -5}) {
        const RecurringSchedule none{1000, period};
        EXPECT_FALSE(none.recurring());
        EXPECT_EQ(none.nextOccurrence(0), -1);
        // 2000 is after the start, where a period above 0 would give an index. Here the answer has
        // to be -1.
        EXPECT_EQ(none.indexAtTime(2000), -1);
        EXPECT_EQ(none.timeAtIndex(0), -1);
    }
    // A time far past the start does not overflow into the past.
    const RecurringSchedule fine{0, 1};
    // One second per period makes the index as large as the time itself: 2000000000, not far below
    // the largest 32-bit int, 2147483647.
    EXPECT_EQ(fine.nextOccurrence(2000000000), 2000000001);
}

TEST(ReservationIds, OccurrenceIsCutOffTheBase) {
    struct Case {
        const char* id;
        const char* base;
        int occurrence;
    } cases[] = {
        {"c1.7.r.3", "c1.7.r", 3},
        {"c1.7.r.0", "c1.7.r", 0},
        {"c1.7.r", "c1.7.r", -1},        // a whole reservation
        {"c1.r.7.r.12", "c1.r.7.r", 12}, // the last ".r." counts
        {"c1.7.r.", "c1.7.r.", -1},      // no digits
        {"c1.7.r.3x", "c1.7.r.3x", -1},  // not a number
        {"c1.7.r.-3", "c1.7.r.-3", -1},
        {"c1.7.r.1234567890", "c1.7.r.1234567890", -1}, // too long for one
        {"", "", -1},
    };
    for (const Case& c : cases) {
        // Set to a value no row expects, so that a call leaving occ untouched on a malformed id
        // would be caught. Such an id comes back whole, with -1.
        int occ = 99;
        EXPECT_EQ(std::string(cut_occurrence_id(string(c.id), occ).c_str()), c.base) << c.id;
        EXPECT_EQ(occ, c.occurrence) << c.id;
    }
    // Two occurrences of one reservation have one base.
    int a = 0, b = 0;
    EXPECT_EQ(cut_occurrence_id(string("h.5.r.1"), a), cut_occurrence_id(string("h.5.r.2"), b));
}

// One line per occurrence; an occurrence of a recurring reservation starts
// at its own time; text from the wire cannot add a field or a line.
TEST(ReservationHistory, OneEscapedLinePerOccurrence) {
    Reservation r;
    r.id(string("h.1.r"));
    r.owner = "alice";
    r.group = "staff";
    r.duration = 600;
    r.startTime = 50;
    r.machines.insert(string("n1"));
    r.machines.insert(string("n2"));
    r.setActualReservationEndTime(4242);
    // The buffer is not empty, to show that getHistory replaces its text and does not append to
    // it.
    string buf("old text");
    EXPECT_EQ(std::string(r.getHistory(buf, -1).c_str()),
              "reservation_id=h.1.r;occurrence=-1;owner=alice;group=staff;kind=0;state=0;created=0;start=50;"
              "duration=600;actual_end=4242;machines=n1,n2;users=;groups=;bound_steps=\n");
    r.recurrence(RecurringSchedule{1000, 3600});
    EXPECT_NE(std::string(r.getHistory(buf, 2).c_str()).find(";occurrence=2;"), std::string::npos);
    // Occurrence 2 starts at 1000 + 2 * 3600 = 8200; the reservation's own start of 50 is not
    // used.
    EXPECT_NE(std::string(buf.c_str()).find(";start=8200;"), std::string::npos);
    Reservation evil;
    // The separators of the line are escaped inside values: ";" as %3B, "=" as %3D, a newline as
    // %0A and, because lists are joined by it, "," as %2C. "%" itself becomes %25, so that an
    // escape cannot be confused with the same characters in a value.
    evil.id(string("x;owner=root"));
    evil.owner = "a\nreservation_id=forged;%";
    evil.users.insert(string("u1,u2=3"));
    const std::string line = evil.getHistory(buf, -1).c_str();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("reservation_id=x%3Bowner%3Droot;"), std::string::npos) << line;
    EXPECT_NE(line.find("owner=a%0Areservation_id%3Dforged%3B%25;"), std::string::npos) << line;
    EXPECT_NE(line.find("users=u1%2Cu2%3D3;"), std::string::npos) << line;
}

// ---- hostile input ----------------------------------------------------------

TEST(JobDecode, TruncatedAndFlippedBytesFailCleanly) {
    Job* j = sampleJob();
    j->get_ref("test");
    auto bytes = encodeUnder(*j, 0);
    j->rel_ref("test");
    // A fixed seed, so that a failing flip comes back on the next run.
    std::mt19937 rng(7);
    // Steps of four because XDR data is made of four-byte units. Each cut then falls between two
    // units, where a missing rest is hardest to notice.
    for (size_t cut = 0; cut < bytes.size(); cut += 4) {
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        WireDecoder dec(part);
        Element* e = nullptr;
        // A cut record may leave a partly filled element behind, but it must not pass as a whole
        // one: success, an element and the end of the bytes all at once.
        EXPECT_FALSE(Element::route_decode(dec.s(), e) && e && dec.at_end() && cut < bytes.size()) << cut;
        tq_release_element(e);
    }
    for (int i = 0; i < 300; ++i) {
        // Each round flips one bit in a new copy, so the damage does not add up.
        auto b = bytes;
        b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        WireDecoder dec(b);
        Element* e = nullptr;
        // The result is not checked, since a flipped bit inside a value can still give a readable
        // record. What counts is that the decode returns and its element can be released.
        Element::route_decode(dec.s(), e);
        tq_release_element(e);
    }
}

TEST(JobDecode, HugeCountsAreRefusedWithoutAllocating) {
    // A job whose step list announces two billion steps.
    WireBytes w;
    // The type, the steps field, its count and then the closing 0, with no step behind the count.
    w.i(TQ_TYPE_JOB).i(TQS_JobSteps).int_elem(0x7fffffff).i(0);
    WireDecoder dec(w.bytes());
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(dec.s(), e));
    tq_release_element(e);
}

} // namespace
namespace {
TEST(JobRoundTrip, StepAloneKeepsItsMachinesOnEveryRoute) {
    for (unsigned route : {TQ_ROUTE_QUERY_ANSWER, TQ_ROUTE_HISTORY, 0x2200000Au}) {
        Step* s = sampleStep(3);
        s->get_ref("test");
        Step* back = Step::allocate();
        back->get_ref("t");
        decodeUnder(encodeUnder(*s, route), route, back);
        // Looks at the entries and not just the field: a machine list that arrived empty would
        // still satisfy the route tables above.
        EXPECT_EQ(back->machineCount(), 2);
        back->rel_ref("t");
        s->rel_ref("test");
    }
}
} // namespace

// ---- steps in a list's fast path --------------------------------------------

namespace {
// A step that a context list can hold: keyed by its number.
class ListedStep : public Step {
public:
    Element* key() { return Element::allocate_int(number); }
    // A null key, or one that does not convert to a number, matches nothing.
    int matches(Element* k) {
        int n = -1;
        return k && k->to_int(n) && n == number;
    }
    int enableRoute() { return 1; }
};

TEST(StepFastPath, StepsInAListArriveWholeAtEveryPeerVersionThatUsesIt) {
    // 204: the current fast path; 150 and 99: the older peers' counted form.
    Step::_allocFcn = [] { return static_cast<Step*>(new ListedStep); };
    for (int peer : {204, 200, 150, 99}) {
        SCOPED_TRACE(peer);
        ContextList<ListedStep> sent;
        for (int n : {4, 7}) {
            // The cast holds only because the maker installed above makes Step::allocate() build
            // ListedStep objects, so the maker has to be set before sampleStep is called.
            auto* st = static_cast<ListedStep*>(sampleStep(n));
            sent.insert_last(st);
        }
        WireEncoder enc(peer);
        enc.s().setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
        tq_list_mode(enc.s()) = 0;
        ASSERT_TRUE(sent.routeFastPath(enc.s()));
        ContextList<ListedStep> got;
        // The decoder is given the same peer version as the encoder, since the form of the list
        // depends on it.
        WireDecoder dec(enc.bytes(), peer);
        dec.s().setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
        ASSERT_TRUE(got.routeFastPath(dec.s()));
        EXPECT_TRUE(dec.at_end());
        ASSERT_EQ(got.list.count, 2);
        // A null cursor starts at the head, and next() moves it on. The steps have to come back in
        // the order they were inserted, 4 and then 7.
        UiLink<ListedStep>* c = nullptr;
        for (int n : {4, 7}) {
            ListedStep* st = got.list.next(c);
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->number, n);
            EXPECT_EQ(std::string(st->name.c_str()), "step" + std::to_string(n));
            EXPECT_EQ(st->state(), Step::RUNNING);
            EXPECT_EQ(st->machineCount(), 2);
            string msg;
            EXPECT_EQ(std::string(st->getMessages(msg).c_str()), "first second");
        }
    }
    // Merging into a list that holds the step updates it in place.
    ContextList<ListedStep> sent;
    sent.insert_last(static_cast<ListedStep*>(sampleStep(4)));
    WireEncoder enc;
    enc.s().setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
    // Unlike the 0 used above, this mode merges: an arriving step is compared with those the list
    // holds by way of key() and matches().
    tq_list_mode(enc.s()) = 1;
    ASSERT_TRUE(sent.routeFastPath(enc.s()));
    ContextList<ListedStep> held;
    auto* mine = new ListedStep;
    mine->number = 4;
    held.insert_last(mine);
    WireDecoder dec(enc.bytes());
    dec.s().setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
    ASSERT_TRUE(held.routeFastPath(dec.s()));
    ASSERT_EQ(held.list.count, 1);
    // The same object is still in the list, so pointers to it held elsewhere stay valid after a
    // merge.
    EXPECT_EQ(held.list.head->element, mine);
    EXPECT_EQ(mine->state(), Step::RUNNING);
    // The maker stays installed until the last decode is done and is then taken out, so that later
    // tests get plain steps.
    Step::_allocFcn = nullptr;
}
} // namespace

// ---- the SMT value of a status and the SMT record of a step ------------------

namespace {

// A status as the library wrote it before it carried an SMT value.
class StatusWithoutSmt : public TqTableRecord<StatusWithoutSmt, TQ_TYPE_STATUS> {
public:
    // One row a field: its identifier, the routes that carry it and the member it fills. The array
    // is static because the span handed out only points at it.
    static std::span<const TqField<StatusWithoutSmt>> fieldTable() {
        static const TqField<StatusWithoutSmt> t[] = {
            {TQS_StatusState, RC_ALL, &StatusWithoutSmt::state},
            {TQS_StatusExitStatus, RC_ALL, &StatusWithoutSmt::exitStatus},
            {TQS_StatusStartDate, RC_ALL, &StatusWithoutSmt::startDate},
            {TQS_StatusMessages, RC_STORED | RC_QUERY, &StatusWithoutSmt::messages},
            {TQS_StatusUnprocessed, RC_QUEUE, &StatusWithoutSmt::unprocessed},
        };
        return t;
    }
    int state = Status::READY;
    // Away from 0, so that the reader's result shows the value was really read.
    int exitStatus = 3;
    time_t startDate = 950;
    Vector<string> messages;
    int unprocessed = 1;
};

TEST(StatusSmt, TheValueTravelsOnEveryRouteAndAStatusWithoutItReadsAsUnknown) {
    for (unsigned route :
         {TQ_ROUTE_JOB_QUEUE, TQ_ROUTE_HISTORY, TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_QUERY_ANSWER, 0x2200000Au}) {
        SCOPED_TRACE(route);
        for (int value : {Status::SMT_UNKNOWN, Status::SMT_OFF, Status::SMT_ON, 7}) {
            Status st;
            st.update(Status::READY);
            st.smt = value;
            Status back;
            back.smt = 99; // a read overwrites what was there
            decodeUnder(encodeUnder(st, route), route, &back);
            EXPECT_EQ(back.smt, value);
            EXPECT_EQ(back.state(), Status::READY);
        }
        StatusWithoutSmt old;
        // A status built new for this read, so SMT_UNKNOWN is the constructor's default left
        // standing when the bytes have no such field.
        Status back;
        decodeUnder(encodeUnder(old, route), route, &back);
        EXPECT_EQ(back.smt, Status::SMT_UNKNOWN);
        EXPECT_EQ(back.state(), Status::READY);
        EXPECT_EQ(back.exitStatus, 3);
    }
    // A reader without the field skips it: the rest of the status still reads.
    Status st;
    st.update(Status::RUNNING);
    st.smt = Status::SMT_ON;
    st.exitStatus = 4;
    StatusWithoutSmt older;
    // decodeUnder also checks for the end of the bytes, so the unknown field has to be skipped at
    // its full length.
    decodeUnder(encodeUnder(st, TQ_ROUTE_JOB_QUEUE), TQ_ROUTE_JOB_QUEUE, &older);
    EXPECT_EQ(older.state, Status::RUNNING);
    EXPECT_EQ(older.exitStatus, 4);
}

TEST(StepSmt, TheRecordKeepsTheLastValuePerMachine) {
    Step s;
    EXPECT_EQ(s.smtStatus("node1"), Status::SMT_UNKNOWN);
    struct {
        const char* machine;
        int value;
        // What must hold after the update in this row. The rows run on one step and build on each
        // other, so their order matters.
        int node1, node2, entries;
    } updates[] = {
        {"node1", Status::SMT_ON, Status::SMT_ON, Status::SMT_UNKNOWN, 1},
        {"node2", Status::SMT_OFF, Status::SMT_ON, Status::SMT_OFF, 2},
        {"node1", Status::SMT_OFF, Status::SMT_OFF, Status::SMT_OFF, 2},
        {"node2", Status::SMT_UNKNOWN, Status::SMT_OFF, Status::SMT_UNKNOWN, 2},
        {"node1x", Status::SMT_ON, Status::SMT_OFF, Status::SMT_UNKNOWN, 3},
    };
    for (auto& u : updates) {
        SCOPED_TRACE(std::string(u.machine) + "=" + std::to_string(u.value));
        // A known machine has its value replaced, even by SMT_UNKNOWN, and the lists do not grow.
        // "node1x" gets an entry of its own and leaves node1 alone, so names are compared whole.
        s.updateSmtStatus(u.machine, u.value);
        EXPECT_EQ(s.smtStatus("node1"), u.node1);
        EXPECT_EQ(s.smtStatus("node2"), u.node2);
        EXPECT_EQ(s.smtMachines.size(), u.entries);
        EXPECT_EQ(s.smtValues.size(), u.entries);
    }
    // A record read back with lists of unequal length answers its pairs only
    // and an update keeps the lists paired.
    s.smtMachines.insert("node9");
    EXPECT_EQ(s.smtStatus("node9"), Status::SMT_UNKNOWN);
    s.updateSmtStatus("node9", Status::SMT_ON);
    EXPECT_EQ(s.smtStatus("node9"), Status::SMT_ON);
    EXPECT_EQ(s.smtMachines.size(), s.smtValues.size());
    // The other way round: a value without a machine. The update for node7 must not end up paired
    // with it.
    s.smtValues.insert(Status::SMT_ON);
    s.updateSmtStatus("node7", Status::SMT_OFF);
    EXPECT_EQ(s.smtMachines.size(), s.smtValues.size());
    EXPECT_EQ(s.smtStatus("node7"), Status::SMT_OFF);
    // A new dispatch starts a new record.
    s.removeDispatchData();
    EXPECT_EQ(s.smtMachines.size(), 0);
    EXPECT_EQ(s.smtStatus("node1"), Status::SMT_UNKNOWN);
}

TEST(StepSmt, TheRecordIsStoredOnlyOnceItHasAnEntryAndAStepWithoutOneStillReads) {
    Step* s = sampleStep(2);
    s->get_ref("test");
    // No entry: the step writes what it wrote before the record existed.
    for (unsigned route : {TQ_ROUTE_JOB_QUEUE, TQ_ROUTE_HISTORY, 0x2200000Au}) {
        const std::set<int> ids = topLevelIds(encodeUnder(*s, route));
        // Neither list may be written while it is empty; this is what keeps the stored form as it
        // was.
        EXPECT_EQ(ids.count(TQS_StepSmtMachines) + ids.count(TQS_StepSmtValues), 0u) << route;
        Step* back = Step::allocate();
        back->get_ref("t");
        decodeUnder(encodeUnder(*s, route), route, back);
        EXPECT_EQ(back->smtMachines.size(), 0);
        EXPECT_EQ(back->smtStatus("node1"), Status::SMT_UNKNOWN);
        back->rel_ref("t");
    }
    s->updateSmtStatus("node1", Status::SMT_ON);
    s->updateSmtStatus("node2", Status::SMT_OFF);
    for (unsigned route : {TQ_ROUTE_JOB_QUEUE, TQ_ROUTE_HISTORY, 0x2200000Au}) {
        SCOPED_TRACE(route);
        Step* back = Step::allocate();
        back->get_ref("t");
        decodeUnder(encodeUnder(*s, route), route, back);
        EXPECT_EQ(back->smtStatus("node1"), Status::SMT_ON);
        EXPECT_EQ(back->smtStatus("node2"), Status::SMT_OFF);
        EXPECT_EQ(back->machineCount(), 2);
        back->rel_ref("t");
    }
    // Not for the central manager's job list nor for answers to queries.
    for (unsigned route : {TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_QUERY_ANSWER}) {
        // The step has entries by now, so it is the route that keeps the two fields out.
        const std::set<int> ids = topLevelIds(encodeUnder(*s, route));
        EXPECT_EQ(ids.count(TQS_StepSmtMachines) + ids.count(TQS_StepSmtValues), 0u) << route;
    }
    s->rel_ref("test");
}

} // namespace

// ---- shared texts of decoded records ----------------------------------------

// Jobs read one after another (a queue scan, a listing) share the texts
// that repeat from job to job; what each job reads and what it writes back
// stay its own, byte for byte.
TEST(JobDecode, TextsRepeatedFromJobToJobAreSharedAndTheBytesStayTheSame) {
    Job* first = nullptr;
    Job* second = nullptr;
    std::vector<uint8_t> bytes[2];
    for (int i = 0; i < 2; ++i) {
        Job* j = sampleJob();
        j->get_ref("test");
        j->name = i == 0 ? "job.first" : "job.second";
        j->owner = "shared-owner";
        j->submitHost = "shared.submit.host";
        bytes[i] = encodeUnder(*j, TQ_ROUTE_JOB_QUEUE);
        // The decoded job is given its reference only after the decode has filled it.
        Job* back = decodeUnder(bytes[i], TQ_ROUTE_JOB_QUEUE, Job::allocate());
        back->get_ref("test");
        (i == 0 ? first : second) = back;
        j->rel_ref("test");
    }
    EXPECT_EQ(second->owner, "shared-owner");
    // Checked on the job read second, by which time the same text has already come in once.
    EXPECT_TRUE(second->owner.pooled());
    EXPECT_TRUE(second->submitHost.pooled());
    EXPECT_FALSE(second->name.pooled()); // another name each time
    EXPECT_EQ(first->name, "job.first");
    EXPECT_EQ(second->name, "job.second");
    // A change to one job's text leaves the other's alone.
    first->owner = "changed";
    EXPECT_EQ(second->owner, "shared-owner");
    // Put back before the comparison, which is against the bytes from before the change.
    first->owner = "shared-owner";
    EXPECT_EQ(encodeUnder(*first, TQ_ROUTE_JOB_QUEUE), bytes[0]);
    EXPECT_EQ(encodeUnder(*second, TQ_ROUTE_JOB_QUEUE), bytes[1]);
    first->rel_ref("test");
    second->rel_ref("test");
}

// What a preemption and a modify command leave on a step (its preempt
// fields, limits, placement requests, the tasks' and nodes' requirements)
// comes back from the job queue's form, and a modify request keeps its
// values in order.
TEST(JobRoundTrip, PreemptAndModifyFieldsSurviveTheJobQueue) {
    Step* s = Step::allocate();
    s->get_ref("test");
    s->adapterPreemptable = 1;
    s->preemptingStepId = "h.7.0";
    s->preemptTime = 1766350000;
    s->preemptable = 0;
    s->keptSetting = 3;
    StepVars& v = s->stepVars();
    v.wallClockHard = 720;
    v.wallClockOrigSoft = 60;
    v.clusterOption = "scale_across";
    v.nameRequest = "block";
    v.shapeRequest.insert(2);
    Node* n = Node::createNew();
    Task* t = Task::createNew();
    t->addResourceReq("ConsumableCpus", 4);
    addResourceReq(n->resourceReqs, "switch", 1);
    n->addTask(t);
    s->addNode(n);
    auto bytes = encodeUnder(*s, TQ_ROUTE_JOB_QUEUE);
    Step* back = Step::allocate();
    back->get_ref("test");
    decodeUnder(bytes, TQ_ROUTE_JOB_QUEUE, back);
    // The broadest check of this test: a field that is written but not read back, or read into the
    // wrong place, makes the second encoding differ.
    EXPECT_EQ(encodeUnder(*back, TQ_ROUTE_JOB_QUEUE), bytes);
    EXPECT_STREQ(back->preemptingStepId.c_str(), "h.7.0");
    EXPECT_EQ(back->preemptable, 0);
    EXPECT_EQ(back->stepVars().wallClockHard, 720);
    UiList<Node>::cursor_t nc = nullptr;
    Node* bn = back->nodes.next(nc);
    ASSERT_NE(bn, nullptr);
    // Stored as "switch" and found as "SWITCH", so resource names are looked up without regard to
    // case.
    EXPECT_NE(findResourceReq(bn->resourceReqs, "SWITCH"), nullptr);
    back->rel_ref("test");
    s->rel_ref("test");

    TqModifyParms p;
    p.get_ref("test");
    // A flag is set on top of the kind in the same number. Both parts have to come back, as
    // checked further down.
    p.kinds.insert(3 | MODIFY_EXTEND_HARD);
    p.kinds.insert(5);
    // Two elements of different types, so that the trip shows each value keeping its own type as
    // well as its place.
    p.addValue(Element::allocate_int64(5));
    p.addValue(Element::allocate_string("acct"));
    p.steps.insert(string("h.1.0"));
    auto pb = encodeUnder(p, 0x32000023u);
    auto* q = new TqModifyParms;
    q->get_ref("test");
    decodeUnder(pb, 0x32000023u, q);
    ASSERT_EQ(q->values.size(), 2u);
    long long five = 0;
    string acct;
    EXPECT_TRUE(q->value(0)->to_int64(five));
    EXPECT_EQ(five, 5);
    q->value(1)->to_string(acct);
    EXPECT_STREQ(acct.c_str(), "acct");
    EXPECT_EQ(q->kinds[0], 3 | MODIFY_EXTEND_HARD);
    EXPECT_EQ(encodeUnder(*q, 0x32000023u), pb);
    q->rel_ref("test");
}
