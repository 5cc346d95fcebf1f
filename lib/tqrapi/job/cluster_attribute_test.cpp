// The library's cluster attribute: its list support, its reference traces
// and its machine set, which travels under 41502 and comes back whole.
#include <gtest/gtest.h>

#include "tqrapi/job/ClusterAttribute.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/record/wire_stream.h"

namespace {

void addMachine(TqClusterAttribute& a, const char* name, int state) {
    auto* m = new StepMachine(name);
    auto* st = new Status;
    st->state_ = state;
    a.machineSet.list.insert_last(new TqClusterAttribute::MachineSet::AttributedAssociation(*m, st));
}

std::vector<std::pair<std::string, int>> machinesOf(TqClusterAttribute& a) {
    std::vector<std::pair<std::string, int>> out;
    TqClusterAttribute::MachineSet::cursor_t cur = nullptr;
    while (auto* assoc = a.machineSet.list.next(cur))
        out.emplace_back(assoc->object->name.c_str(), assoc->attribute ? assoc->attribute->state() : -1);
    return out;
}

TEST(TqClusterAttributeTest, ListSupportAndType) {
    auto* a = new TqClusterAttribute;
    a->get_ref("test");
    EXPECT_EQ(a->sub_type(), 76);
    EXPECT_EQ(a->matches(nullptr), 0);
    EXPECT_EQ(a->enableRoute(), 1);
    Element* k = a->key();
    ASSERT_NE(k, nullptr);
    int v = -1;
    EXPECT_EQ(k->type(), TQ_ELEM_INT);
    EXPECT_TRUE(k->to_int(v));
    EXPECT_EQ(v, 0);
    k->deallocate();
    EXPECT_EQ(a->rel_ref("test"), 0);
}

// A decoded record of type 76 is the library's attribute, with the set the
// sender held (names, order and statuses); the set is answered by fetch
// itself, not a copy.
TEST(TqClusterAttributeTest, TheMachineSetTravelsWhole) {
    tq_job_model_init();
    auto* src = new TqClusterAttribute;
    src->get_ref("test");
    addMachine(*src, "node2", Status::RUNNING);
    addMachine(*src, "node1", Status::PENDING);
    EXPECT_EQ(src->fetch(static_cast<TQ_Specification>(TQS_ClusterAttrMachineSet)), &src->machineSet);

    WireEncoder enc;
    Element* e = src;
    ASSERT_TRUE(tq_route_item(enc.s(), e));
    WireDecoder dec(enc.bytes());
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(dec.s(), got));
    EXPECT_TRUE(dec.at_end());
    auto* back = dynamic_cast<TqClusterAttribute*>(got);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    const std::vector<std::pair<std::string, int>> want = {{"node2", Status::RUNNING}, {"node1", Status::PENDING}};
    EXPECT_EQ(machinesOf(*back), want);

    // Moving a machine first keeps its status and the other machine.
    StepMachine* n1 = back->machineSet.list.tail->element->object;
    StepMachine stranger("x");
    EXPECT_TRUE(back->moveMachineToFront(n1));
    EXPECT_FALSE(back->moveMachineToFront(&stranger));
    const std::vector<std::pair<std::string, int>> moved = {{"node1", Status::PENDING}, {"node2", Status::RUNNING}};
    EXPECT_EQ(machinesOf(*back), moved);
    EXPECT_EQ(n1->display_ref(), 1);
    back->rel_ref("test");
    src->rel_ref("test");
}

} // namespace
