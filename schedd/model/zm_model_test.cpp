// The schedd's job model classes: their makers, their fields per route
// word and their cluster lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/record/wire_stream.h"

namespace {

struct Allocators : ::testing::Test {
    void SetUp() override { install_schedd_allocators(); }
    void TearDown() override { remove_schedd_allocators(); }
};

std::vector<uint8_t> encodeUnder(Element* e, unsigned word) {
    WireEncoder enc;
    enc.s().setRouteFlag(word);
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    return enc.bytes();
}

Element* decodeUnder(const std::vector<uint8_t>& b, unsigned word) {
    WireDecoder dec(b);
    dec.s().setRouteFlag(word);
    Element* e = nullptr;
    EXPECT_TRUE(Element::route_decode(dec.s(), e));
    EXPECT_TRUE(dec.at_end());
    if (e && e->type() == TQ_ELEM_CONTEXT) static_cast<Context*>(e)->get_ref("test"); // decoded records start at 0
    return e;
}

int intAt(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int>((uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
                            uint32_t(b[off + 3]));
}

// A machine with a status appended to a machine set.
void addMachine(AttributedSet<StepMachine, Status>& set, const char* name, int state) {
    auto* m = new StepMachine(name);
    auto* st = new Status;
    st->state_ = state;
    set.list.insert_last(new AttributedSet<StepMachine, Status>::AttributedAssociation(*m, st));
}

StepMachine* cluster(const char* name) {
    auto* c = new StepMachine(name);
    c->get_ref("test");
    return c;
}

ZmStep* scaleAcrossStep() {
    auto* s = new ZmStep;
    s->get_ref("test");
    s->number = 3;
    s->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
    return s;
}

TEST_F(Allocators, LibraryBuildsTheScheddClasses) {
    Step* s = Step::allocate();
    Job* j = Job::allocate();
    Context* a = Context::allocate_context(TQ_TYPE_CLUSTER_ATTRIBUTE);
    EXPECT_NE(dynamic_cast<ZmStep*>(s), nullptr);
    EXPECT_NE(dynamic_cast<ZmJob*>(j), nullptr);
    EXPECT_NE(dynamic_cast<ZmClusterAttribute*>(a), nullptr);
    EXPECT_EQ(Machine::_allocFcn, &ScheddMachine::allocate);
    delete s;
    delete j;
    delete a;
    remove_schedd_allocators();
    Step* plain = Step::allocate();
    EXPECT_EQ(dynamic_cast<ZmStep*>(plain), nullptr);
    delete plain;
}

TEST_F(Allocators, JobExtrasTravelOnlyIntoTheJobQueue) {
    struct Case {
        unsigned word;
        bool kept;
    } cases[] = {{TQ_ROUTE_JOB_QUEUE, true}, {TQ_ROUTE_CM_JOB_LIST, false}, {TQ_ROUTE_QUERY_ANSWER, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        auto* j = new ZmJob;
        j->get_ref("test");
        j->jobFlags = 0x100000006LL; // above 32 bits: the field is 64-bit
        j->movespool_step_count = 7;
        j->number = 12;
        auto bytes = encodeUnder(j, c.word);
        Element* e = decodeUnder(bytes, c.word);
        auto* back = dynamic_cast<ZmJob*>(e);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->jobFlags, c.kept ? 0x100000006LL : 0);
        EXPECT_EQ(back->movespool_step_count, c.kept ? 7 : 0);
        back->rel_ref("test");
        j->rel_ref("test");
    }
}

TEST_F(Allocators, ScaleAcrossStepKeepsOnlyClustersWithAJobMapInTheQueue) {
    ZmStep* s = scaleAcrossStep();
    StepMachine* east = cluster("east");
    StepMachine* west = cluster("west");
    s->addStepCluster(east);
    s->addStepCluster(west);
    ZmStep::cursor_t cur = nullptr;
    s->stepCluster(string("east"), cur);
    ZmClusterAttribute* a = s->clusterAttribute(cur);
    a->stepState = Step::RUNNING;
    a->dispatchTime = 1700000000;
    a->setJobMap("jmap\0x", 6);
    a->setCredMap("cm", 2);
    addMachine(a->machineSet, "n1", Status::RUNNING);
    addMachine(a->machineSet, "n2", Status::PENDING);

    // The job queue drops the cluster without a job map on the way in.
    auto bytes = encodeUnder(s, TQ_ROUTE_JOB_QUEUE);
    auto* back = dynamic_cast<ZmStep*>(decodeUnder(bytes, TQ_ROUTE_JOB_QUEUE));
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->stepClusterList(), nullptr);
    ASSERT_EQ(back->stepClusterList()->list.size(), 1);
    ZmStep::cursor_t bc = nullptr;
    StepMachine* c = back->firstStepCluster(bc);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name.c_str(), "east");
    ZmClusterAttribute* ba = back->clusterAttribute(bc);
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(ba->stepState, Step::RUNNING);
    EXPECT_EQ(ba->dispatchTime, 1700000000);
    ASSERT_TRUE(ba->jobMapBuffer);
    EXPECT_EQ(std::string(ba->jobMapBuffer->begin(), ba->jobMapBuffer->end()), std::string("jmap\0x", 6));
    ASSERT_TRUE(ba->credMapBuffer);
    EXPECT_EQ(ba->credMapBuffer->size(), 2u);
    EXPECT_EQ(ba->machineSet.list.size(), 2);
    back->rel_ref("test");

    // Another route word keeps every cluster the list brings.
    {
        WireDecoder dec(bytes);
        dec.s().setRouteFlag(TQ_ROUTE_CM_JOB_LIST);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(dec.s(), e));
        auto* other = dynamic_cast<ZmStep*>(e);
        ASSERT_NE(other, nullptr);
        other->get_ref("test");
        ASSERT_NE(other->stepClusterList(), nullptr);
        EXPECT_EQ(other->stepClusterList()->list.size(), 2);
        other->rel_ref("test");
    }
    east->rel_ref("test");
    west->rel_ref("test");
    s->rel_ref("test");
}

// The mark of a cluster's distributed copy is a field of the job queue's
// form of the attribute only: it round-trips there, keeps a cluster without
// a job map in the step (pending or taken), and leaves the other routes'
// bytes as they were.  A record written before the field (no mark) reads as
// none, and so does a value this schedd never writes.
TEST_F(Allocators, TheCopyMarkOfAClusterIsKeptInTheJobQueueOnly) {
    struct Case {
        const char* what;
        int state;    // written
        bool jobMap;  // the cluster holds a job map
        int readBack; // the state read back; -1: the cluster is dropped
    } cases[] = {
        {"no mark, no job map (a record before the field)", ZmClusterAttribute::COPY_NONE, false, -1},
        {"no mark, a job map", ZmClusterAttribute::COPY_NONE, true, ZmClusterAttribute::COPY_NONE},
        {"copy pending", ZmClusterAttribute::COPY_PENDING, false, ZmClusterAttribute::COPY_PENDING},
        {"copy taken, no job map yet", ZmClusterAttribute::COPY_TAKEN, false, ZmClusterAttribute::COPY_TAKEN},
        {"copy pending, a job map", ZmClusterAttribute::COPY_PENDING, true, ZmClusterAttribute::COPY_PENDING},
        {"a value never written, no job map", 7, false, -1},
        {"a value never written, a job map", 7, true, ZmClusterAttribute::COPY_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmStep* s = scaleAcrossStep();
        StepMachine* east = cluster("east");
        s->addStepCluster(east);
        ZmStep::cursor_t cur = nullptr;
        s->firstStepCluster(cur);
        ZmClusterAttribute* a = s->clusterAttribute(cur);
        a->dispatchTime = 1700000000;
        if (c.jobMap) a->setJobMap("jm", 2);

        // The other routes and the record without a mark: the same bytes
        // with and without it.
        std::vector<std::vector<uint8_t>> unmarked;
        for (unsigned word : {TQ_ROUTE_JOB_QUEUE, TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_QUERY_ANSWER})
            unmarked.push_back(encodeUnder(s, word));
        a->copyState = c.state;
        EXPECT_EQ(encodeUnder(s, TQ_ROUTE_CM_JOB_LIST), unmarked[1]);
        EXPECT_EQ(encodeUnder(s, TQ_ROUTE_QUERY_ANSWER), unmarked[2]);
        auto bytes = encodeUnder(s, TQ_ROUTE_JOB_QUEUE);
        EXPECT_EQ(bytes == unmarked[0], c.state == ZmClusterAttribute::COPY_NONE);

        auto* back = dynamic_cast<ZmStep*>(decodeUnder(bytes, TQ_ROUTE_JOB_QUEUE));
        ASSERT_NE(back, nullptr);
        ZmStep::cursor_t bc = nullptr;
        StepMachine* kept = back->firstStepCluster(bc);
        if (c.readBack < 0) {
            EXPECT_EQ(kept, nullptr);
        } else {
            ASSERT_NE(kept, nullptr);
            EXPECT_STREQ(kept->name.c_str(), "east");
            ZmClusterAttribute* ba = back->clusterAttribute(bc);
            ASSERT_NE(ba, nullptr);
            EXPECT_EQ(ba->copyState, c.readBack);
            EXPECT_EQ(ba->dispatchTime, 1700000000);
            EXPECT_EQ(static_cast<bool>(ba->jobMapBuffer), c.jobMap);
        }
        // The record as it was before the field: a mark of none.
        auto* old = dynamic_cast<ZmStep*>(decodeUnder(unmarked[0], TQ_ROUTE_JOB_QUEUE));
        ASSERT_NE(old, nullptr);
        ZmStep::cursor_t oc = nullptr;
        if (old->firstStepCluster(oc)) {
            EXPECT_EQ(old->clusterAttribute(oc)->copyState, ZmClusterAttribute::COPY_NONE);
        }
        old->rel_ref("test");
        back->rel_ref("test");
        east->rel_ref("test");
        s->rel_ref("test");
    }
}

TEST_F(Allocators, ClusterListWrittenOnlyForScaleAcrossSteps) {
    ZmStep* withList = scaleAcrossStep();
    ZmStep* plain = scaleAcrossStep();
    ZmStep* notSa = scaleAcrossStep();
    notSa->stepVars().flags = 0;
    StepMachine* c = cluster("east");
    notSa->addStepCluster(c);
    withList->addStepCluster(c);
    auto sizeOf = [](ZmStep* s) { return encodeUnder(s, TQ_ROUTE_JOB_QUEUE).size(); };
    // A scale-across step without a list and a plain step with one write
    // their step fields only (the two differ only in a flag value).
    EXPECT_EQ(sizeOf(plain), sizeOf(notSa));
    EXPECT_GT(sizeOf(withList), sizeOf(plain));
    c->rel_ref("test");
    withList->rel_ref("test");
    plain->rel_ref("test");
    notSa->rel_ref("test");
}

// Under the CM job list and the query answer a step writes its extras after
// the step fields, just before the record's end mark.
TEST_F(Allocators, CmAndQueryExtrasFollowTheStepFields) {
    ZmStep* s = scaleAcrossStep();
    StepMachine* c = cluster("east");
    s->addStepCluster(c);
    ZmStep::cursor_t cur = nullptr;
    s->firstStepCluster(cur);
    ZmClusterAttribute* a = s->clusterAttribute(cur);
    auto* node = new Node;
    node->initiators = 2;
    node->addMachine(string("n1"), 3);
    node->addMachine(string("n2"), 1);
    s->addNode(node);

    for (unsigned word : {TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_QUERY_ANSWER}) {
        SCOPED_TRACE(word);
        a->jobMapBuffer.reset();
        auto base = encodeUnder(s, word);
        a->setJobMap("m", 1);
        auto full = encodeUnder(s, word);
        // Without a job map nothing is added.
        ASSERT_GT(full.size(), base.size());
        size_t off = base.size() - 4;
        EXPECT_EQ(std::memcmp(base.data(), full.data(), off), 0);
        EXPECT_EQ(intAt(full, off), TQS_StepClusters);
        EXPECT_EQ(intAt(full, full.size() - 4), 0); // the record still ends
        if (word == TQ_ROUTE_CM_JOB_LIST) {
            // machine count 2, initiator total (3 + 1) * 2 = 8
            EXPECT_EQ(intAt(full, full.size() - 28), TQS_StepMachineCount);
            EXPECT_EQ(intAt(full, full.size() - 20), 2);
            EXPECT_EQ(intAt(full, full.size() - 16), TQS_StepInitiatorTotal);
            EXPECT_EQ(intAt(full, full.size() - 8), 8);
        }
    }
    c->rel_ref("test");
    s->rel_ref("test");
}

TEST(ZmStepClusters, AddIsIdempotentAndRemoveReleases) {
    ZmStep* s = scaleAcrossStep();
    StepMachine* c = cluster("east");
    s->addStepCluster(c);
    int refs = c->display_ref();
    s->addStepCluster(c);
    EXPECT_EQ(s->stepClusterList()->list.size(), 1);
    EXPECT_EQ(c->display_ref(), refs);
    s->removeStepCluster(string("east"));
    EXPECT_EQ(s->stepClusterList()->list.size(), 0);
    EXPECT_EQ(c->display_ref(), 1);
    c->rel_ref("test");
    s->rel_ref("test");
}

TEST(ZmStepClusters, StartdNodesOneVectorPerClusterWithAnAttribute) {
    ZmStep* s = scaleAcrossStep();
    StepMachine* c1 = cluster("a");
    StepMachine* c2 = cluster("b");
    StepMachine* c3 = cluster("c");
    s->addStepCluster(c1);
    s->getStepClusters().list.insert_last(new StepClusterList::AttributedAssociation(*c2, nullptr));
    s->addStepCluster(c3);
    ZmStep::cursor_t cur = nullptr;
    s->stepCluster(string("a"), cur);
    for (const char* n : {"a1", "a2", "a3"}) addMachine(s->clusterAttribute(cur)->machineSet, n, 0);
    s->stepCluster(string("c"), cur);
    for (const char* n : {"c1", "c2"}) addMachine(s->clusterAttribute(cur)->machineSet, n, 0);

    std::vector<std::vector<string>> nodes;
    s->getStartdNodes(nodes);
    ASSERT_EQ(nodes.size(), 2u);
    ASSERT_EQ(nodes[0].size(), 3u);
    ASSERT_EQ(nodes[1].size(), 2u);
    EXPECT_STREQ(nodes[0][2].c_str(), "a3");
    EXPECT_STREQ(nodes[1][0].c_str(), "c1");

    // Every mismatching cluster counts, not only the first.
    s->dispatchTime = 100;
    s->stepCluster(string("a"), cur);
    s->clusterAttribute(cur)->dispatchTime = 100;
    EXPECT_TRUE(s->matchingDispatchTimes()) << "the walk stops at the cluster without an attribute";
    s->removeStepCluster(c2);
    s->stepCluster(string("c"), cur);
    s->clusterAttribute(cur)->dispatchTime = 99;
    EXPECT_FALSE(s->matchingDispatchTimes());

    for (auto* c : {c1, c2, c3}) c->rel_ref("test");
    s->rel_ref("test");
}

// The schedd's attribute is the library's with more: the set of a query
// answer reads back as the library's attribute, in the same encoding.
TEST_F(Allocators, TheScheddsMachineSetIsTheLibrarysEncoding) {
    auto* a = new ZmClusterAttribute;
    a->get_ref("test");
    a->stepState = Step::RUNNING;
    addMachine(a->machineSet, "n1", Status::RUNNING);
    addMachine(a->machineSet, "n2", Status::PENDING);
    auto bytes = encodeUnder(a, TQ_ROUTE_QUERY_ANSWER);
    remove_schedd_allocators(); // a reader without the schedd's classes
    auto* back = dynamic_cast<TqClusterAttribute*>(decodeUnder(bytes, TQ_ROUTE_QUERY_ANSWER));
    install_schedd_allocators();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dynamic_cast<ZmClusterAttribute*>(back), nullptr);
    ASSERT_EQ(back->machineSet.list.size(), 2);
    EXPECT_STREQ(back->machineSet.list.head->element->object->name.c_str(), "n1");
    EXPECT_EQ(back->machineSet.list.tail->element->attribute->state(), Status::PENDING);
    auto* lib = new TqClusterAttribute;
    lib->get_ref("test");
    addMachine(lib->machineSet, "n1", Status::RUNNING);
    addMachine(lib->machineSet, "n2", Status::PENDING);
    EXPECT_EQ(encodeUnder(lib, TQ_ROUTE_QUERY_ANSWER), bytes);
    lib->rel_ref("test");
    back->rel_ref("test");
    a->rel_ref("test");
}

TEST(ZmClusterAttributes, MoveMachineToFront) {
    auto* a = new ZmClusterAttribute;
    a->get_ref("test");
    addMachine(a->machineSet, "m1", 1);
    addMachine(a->machineSet, "m2", 2);
    auto& l = a->machineSet.list;
    StepMachine* m1 = l.head->element->object;
    StepMachine* m2 = l.tail->element->object;
    StepMachine stranger("x");
    EXPECT_TRUE(a->moveMachineToFront(m1));
    EXPECT_EQ(l.head->element->object, m1);
    EXPECT_FALSE(a->moveMachineToFront(&stranger));
    EXPECT_TRUE(a->moveMachineToFront(m2));
    ASSERT_EQ(l.size(), 2);
    EXPECT_EQ(l.head->element->object, m2);
    EXPECT_EQ(l.head->element->attribute->state(), 2); // the status moves along
    EXPECT_EQ(m2->display_ref(), 1);
    // The embedded set is answered itself; releasing it leaves it alone.
    Element* set = a->fetch(static_cast<TQ_Specification>(TQS_ClusterAttrMachineSet));
    EXPECT_EQ(set, &a->machineSet);
    set->deallocate();
    EXPECT_EQ(a->machineSet.list.size(), 2);
    a->rel_ref("test");
}

} // namespace

namespace {

// What the schedd writes to its job queue file comes back as its own
// classes with its own fields, the cluster list already pruned.
TEST_F(Allocators, JobQueueFileKeepsTheScheddFields) {
    char dir[] = "/tmp/h12queueXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/job_queue";
    Job* back = nullptr;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "qh";
        j->number = 5;
        j->id(string("qh.5"));
        j->jobQueueKey = 5;
        j->jobFlags = 4;
        ZmStep* s = scaleAcrossStep();
        j->addStep(s);
        s->rel_ref("test"); // the job holds it
        StepMachine* keep = cluster("keep");
        StepMachine* drop = cluster("drop");
        s->addStepCluster(keep);
        s->addStepCluster(drop);
        ZmStep::cursor_t cur = nullptr;
        s->stepCluster(string("keep"), cur);
        s->clusterAttribute(cur)->setJobMap("jm", 2);
        ASSERT_EQ(q.store(*j), 0);
        back = q.fetch(5);
        keep->rel_ref("test");
        drop->rel_ref("test");
        j->rel_ref("test");
    }
    auto* zj = dynamic_cast<ZmJob*>(back);
    ASSERT_NE(zj, nullptr);
    EXPECT_EQ(zj->jobFlags, 4);
    ASSERT_EQ(zj->steps().size(), 1);
    auto* zs = dynamic_cast<ZmStep*>(zj->stepAt(0));
    ASSERT_NE(zs, nullptr);
    ASSERT_NE(zs->stepClusterList(), nullptr);
    EXPECT_EQ(zs->stepClusterList()->list.size(), 1);
    back->rel_ref("test");
    std::string rm = std::string("rm -rf '") + dir + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
}

} // namespace
