// The external scheduler's start parameters on the wire and their check,
// and what such a start leaves on a step (its network usages, the CPUs of
// its task instances, its external start) through the job queue's route.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

namespace {

// The route flag is set before routing because the fields written depend on it. A failed route is
// only recorded as a test failure, and whatever bytes exist are still returned.
std::vector<uint8_t> encodeUnder(Context& rec, unsigned route) {
    WireEncoder enc;
    enc.s().setRouteFlag(route);
    Element* e = &rec;
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    return enc.bytes();
}

// Succeeds only if routing worked, the element pointer still names target, so no new object was
// put in its place, and every byte was consumed. The route must be the one used for encoding, or
// the two sides disagree on the fields.
bool decodeUnder(const std::vector<uint8_t>& bytes, unsigned route, Context& target) {
    WireDecoder dec(bytes);
    dec.s().setRouteFlag(route);
    Element* e = &target;
    const int ok = Element::route_decode(dec.s(), e);
    return ok && e == &target && dec.at_end();
}

// The count is passed separately and not taken from the task list, so that a test can build a
// machine whose two numbers disagree. Each object gets a reference before it goes into a list.
RmAssignedMachine* machine(const char* name, int count, std::vector<std::pair<int, std::vector<int>>> tasks) {
    auto* m = RmAssignedMachine::createNew();
    m->get_ref("test");
    m->name = name;
    m->taskCount = count;
    for (auto& [id, cpus] : tasks) {
        auto* t = RmAssignedTask::createNew();
        t->get_ref("test");
        t->taskId = id;
        for (int c : cpus) t->cpus.insert(c);
        m->tasks.insert_last(t);
    }
    return m;
}

} // namespace

TEST(RmStartJobStepParms, TravelsWholeAndIsChecked) {
    tq_job_model_init();
    RmStartJobStepParms p;
    p.stepId = "n1.4.0";
    p.startFlag = 1;
    p.hasAssignment = 1;
    p.resourceName = "gpu0";
    p.machines.insert_last(machine("n1", 2, {{0, {0, 1}}, {1, {2}}}));
    // A count of 1 with no task records is valid: the check limits the records to the count but
    // does not ask for one per task.
    p.machines.insert_last(machine("n2", 1, {}));
    auto* w = RmAssignedNetwork::createNew();
    w->get_ref("test");
    // 2 to the power 40 does not fit in 32 bits, so an id cut short on the way would show up
    // below.
    w->networkId = 1LL << 40;
    w->window = 9;
    w->text = "tcp";
    w->exclusive = 1;
    w->mode = 2;
    p.networks.insert_last(w);

    RmStartJobStepParms q;
    ASSERT_TRUE(decodeUnder(encodeUnder(p, 0x820000D9u), 0x820000D9u, q));
    EXPECT_EQ(q.verify_content(), 1);
    EXPECT_STREQ(q.stepId.c_str(), "n1.4.0");
    EXPECT_EQ(q.startFlag, 1);
    EXPECT_STREQ(q.resourceName.c_str(), "gpu0");
    ASSERT_EQ(q.machines.size(), 2);
    UiList<RmAssignedMachine>::cursor_t mc = nullptr;
    RmAssignedMachine* first = q.machines.next(mc);
    EXPECT_STREQ(first->name.c_str(), "n1");
    EXPECT_EQ(first->taskCount, 2);
    ASSERT_EQ(first->tasks.size(), 2);
    UiList<RmAssignedTask>::cursor_t tc = nullptr;
    RmAssignedTask* t0 = first->tasks.next(tc);
    // Task 0 was given CPUs 0 and 1, so index 1 holds CPU 1: both the values and their order
    // survive.
    ASSERT_EQ(t0->cpus.size(), 2);
    EXPECT_EQ(t0->cpus[1], 1);
    UiList<RmAssignedNetwork>::cursor_t wc = nullptr;
    RmAssignedNetwork* net = q.networks.next(wc);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->networkId, 1LL << 40);
    EXPECT_EQ(net->mode, 2);

    // What the check refuses: no step, no assignment, a machine without a
    // name, more task records than the machine's task count, a negative count.
    struct Case {
        const char* what;
        // Makes one change to a valid record, so a refusal can be traced to that change alone.
        std::function<void(RmStartJobStepParms&)> spoil;
    } cases[] = {
        {"no step id", [](RmStartJobStepParms& r) { r.stepId = ""; }},
        {"no assignment", [](RmStartJobStepParms& r) { r.hasAssignment = 0; }},
        {"a machine without a name", [](RmStartJobStepParms& r) { r.machines.insert_last(machine("", 1, {})); }},
        {"more tasks than the count",
         [](RmStartJobStepParms& r) {
             // One task record against a count of 0. The machine is added behind the valid n1 and
             // n2, so the check has to go through the whole list to find it.
             r.machines.insert_last(machine("n3", 0, {{0, {}}}));
         }},
        {"a negative count", [](RmStartJobStepParms& r) { r.machines.insert_last(machine("n3", -1, {})); }},
    };
    for (const Case& c : cases) {
        // Each case decodes a fresh copy of p, so changes do not add up and p itself stays valid.
        RmStartJobStepParms r;
        ASSERT_TRUE(decodeUnder(encodeUnder(p, 0x820000D9u), 0x820000D9u, r));
        c.spoil(r);
        EXPECT_EQ(r.verify_content(), 0) << c.what;
    }
}

// A step started this way keeps its network usages, its instances' CPUs and
// its external start in the job queue; a step without them stores nothing
// more than before.
TEST(RmStartJobStepParms, WhatTheStartLeavesOnAStepIsStored) {
    tq_job_model_init();
    Step plain;
    // Size of a step with nothing set, kept for the comparison at the end of the test.
    const size_t plainSize = encodeUnder(plain, TQ_ROUTE_JOB_QUEUE).size();

    Step s;
    s.externalStart = 1;
    s.assignedResource = "gpu0";
    auto* u = TqNetworkUsage::createNew();
    u->get_ref("test");
    u->networkId = 77;
    u->protocol = "tcp";
    u->shared = 1;
    u->mode = 1;
    s.networkUsages.insert_last(u);
    // The tree is put together from the bottom up, instance into task, task into node, node into
    // step; the CPUs hang on the instance, three levels below the step.
    auto* n = Node::createNew();
    Task* t = Task::createNew();
    auto* i = TaskInstance::createNew();
    i->machineName = "n1";
    i->cpus.insert(3);
    i->cpus.insert(4);
    t->addInstance(i);
    n->addTask(t);
    s.addNode(n);

    Step back;
    // Encoding and decoding both use the job queue route, since what is tested is what that route
    // stores.
    ASSERT_TRUE(decodeUnder(encodeUnder(s, TQ_ROUTE_JOB_QUEUE), TQ_ROUTE_JOB_QUEUE, back));
    EXPECT_EQ(back.externalStart, 1);
    EXPECT_STREQ(back.assignedResource.c_str(), "gpu0");
    ASSERT_EQ(back.networkUsages.size(), 1);
    UiList<TqNetworkUsage>::cursor_t wc = nullptr;
    TqNetworkUsage* bu = back.networkUsages.next(wc);
    EXPECT_EQ(bu->networkId, 77);
    EXPECT_STREQ(bu->protocol.c_str(), "tcp");
    UiList<Node>::cursor_t nc = nullptr;
    // Walks down the same levels again. Each cursor starts at null to get the first entry, and
    // each result is asserted before it is used, because next gives null on an empty list.
    Node* bn = back.nodes.next(nc);
    ASSERT_NE(bn, nullptr);
    UiList<Task>::cursor_t tc = nullptr;
    Task* bt = bn->tasks.next(tc);
    ASSERT_NE(bt, nullptr);
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* bi = bt->instances.next(ic);
    ASSERT_NE(bi, nullptr);
    ASSERT_EQ(bi->cpus.size(), 2);
    // CPUs 3 and 4 went in, in that order, so index 1 must be 4.
    EXPECT_EQ(bi->cpus[1], 4);

    Step again;
    // A step without usages, instances or an external start takes as many bytes as the one
    // measured first.
    EXPECT_EQ(encodeUnder(again, TQ_ROUTE_JOB_QUEUE).size(), plainSize);
}
