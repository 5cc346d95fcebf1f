// Tests of the orders that travel down the tree of startds: their wire
// forms, round trips and the makers a daemon installs for them.
#include <gtest/gtest.h>

#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

namespace {

// Encodes under route word 0, which decodeInto sets as well. The record stays the caller's, so
// objects on the stack can be passed.
std::vector<uint8_t> encodeOf(Context& rec) {
    WireEncoder enc;
    enc.s().setRouteFlag(0);
    Element* e = &rec;
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    return enc.bytes();
}

// The wire forms as they were before the orders became hierarchical
// payloads: they must not change.
TEST(HierOrdersWire, GoldenForms) {
    // Each form opens with the number of the record kind, gives a field number before each value
    // and closes with 0. This order has no job, and its form holds just the step id and the
    // command.
    JobStartOrder o;
    o.stepId = "h.1.0";
    o.command = 7;
    EXPECT_EQ(encodeOf(o), WireBytes().i(149).i(21702).str_elem("h.1.0").i(21703).int_elem(7).i(0).bytes());

    HierMasterPort mp;
    mp.port = 4711;
    mp.host = "n1";
    mp.stepId = "h.2.0";
    EXPECT_EQ(
        encodeOf(mp),
        WireBytes().i(151).i(21721).int_elem(4711).i(21722).str_elem("n1").i(21723).str_elem("h.2.0").i(0).bytes());

    HierJobCmd c;
    c.stepId = "h.3.0";
    c.command = 55;
    c.dispatchTime = 1766350000;
    // After its field number the list is written as two numbers, its count and then its strings: a
    // count of 1 and n1 here, a count of 0 and no strings in the older form further down.
    c.nodeList.insert(string("n1"));
    c.argument = 9;
    // adapter_preemptable is left alone and still goes out, as 0 under 21715, so a field at its
    // default is not skipped.
    c.hasArgument = 1;
    // The fields a command had before keep their place; the new ones follow.
    EXPECT_EQ(encodeOf(c), WireBytes()
                               .i(150)
                               .i(21711)
                               .str_elem("h.3.0")
                               .i(21712)
                               .int_elem(55)
                               .i(21713)
                               .int_elem(1766350000)
                               .i(21714)
                               .i(56)
                               .i(55)
                               .i(1)
                               .str_elem("n1")
                               .i(21715)
                               .int_elem(0)
                               .i(21716)
                               .int_elem(9)
                               .i(21717)
                               .int_elem(1)
                               .i(0)
                               .bytes());
}

// Fills the caller's object rather than a new one. The function returns void because ASSERT_TRUE
// needs that; a failed assertion leaves only this helper, and the calling test goes on with its
// own checks.
template <class R>
void decodeInto(const std::vector<uint8_t>& bytes, R* target) {
    WireDecoder dec(bytes);
    dec.s().setRouteFlag(0);
    Element* e = target;
    ASSERT_TRUE(Element::route_decode(dec.s(), e));
    // An unchanged pointer proves the record was decoded in place and not replaced by a new
    // object.
    EXPECT_EQ(e, target);
    // Bytes left over would mean that reader and writer disagree about the length of the form.
    EXPECT_TRUE(dec.at_end());
}

TEST(HierOrdersWire, JobCommandsRoundTripWithAndWithoutTheirOptionalParts) {
    struct Case {
        const char* name;
        int command;
        std::vector<std::string> nodes;
        int argument, hasArgument, preemptable;
    };
    // The argument counts only together with hasArgument: the files case and the signal 0 case
    // both carry argument 0, and the flag alone tells them apart.
    const Case cases[] = {
        {"verify with bystanders", 55, {"n1", "n2"}, 0, 0, 0},
        {"files, no node list", 17, {}, 0, 0, 0},
        {"signal 0 is an argument", 219, {}, 0, 1, 0},
        {"signal 15", 219, {"n3"}, 15, 1, 0},
        {"preempt with adapters", 95, {}, 0, 0, 1},
        {"negative argument", 219, {}, -1, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HierJobCmd c;
        c.stepId = "sched.7.0";
        c.command = k.command;
        c.dispatchTime = 1766350001;
        for (const auto& n : k.nodes) c.nodeList.insert(string(n.c_str()));
        c.argument = k.argument;
        c.hasArgument = k.hasArgument;
        c.adapter_preemptable = k.preemptable;
        HierJobCmd back;
        // No case uses 77, so a decoder that skipped the argument would be caught even where the
        // expected value is 0.
        back.argument = 77; // decoding overwrites every field it carries
        decodeInto(encodeOf(c), &back);
        EXPECT_EQ(back.stepId, "sched.7.0");
        EXPECT_EQ(back.command, k.command);
        EXPECT_EQ(back.dispatchTime, 1766350001);
        // The loop below indexes the decoded list by the number of nodes sent, so a wrong size
        // must end the test first.
        ASSERT_EQ(back.nodeList.size(), static_cast<int>(k.nodes.size()));
        for (size_t i = 0; i < k.nodes.size(); ++i) EXPECT_EQ(back.nodeList[static_cast<int>(i)], k.nodes[i].c_str());
        EXPECT_EQ(back.argument, k.argument);
        EXPECT_EQ(back.hasArgument, k.hasArgument);
        EXPECT_EQ(back.adapter_preemptable, k.preemptable);
    }
}

TEST(HierOrdersWire, ACommandFromAnOlderSenderHasNoArgument) {
    // The record closes right after the empty node list, without fields 21715 to 21717. The
    // decoder must accept that and leave those members at the 0 a new command starts with.
    auto old = WireBytes()
                   .i(150)
                   .i(21711)
                   .str_elem("h.3.0")
                   .i(21712)
                   .int_elem(55)
                   .i(21713)
                   .int_elem(5)
                   .i(21714)
                   .i(56)
                   .i(55)
                   .i(0)
                   .i(0)
                   .bytes();
    HierJobCmd c;
    decodeInto(old, &c);
    EXPECT_EQ(c.command, 55);
    EXPECT_EQ(c.hasArgument, 0);
    EXPECT_EQ(c.argument, 0);
    EXPECT_EQ(c.adapter_preemptable, 0);
    EXPECT_EQ(c.nodeList.size(), 0);
}

// Checked at compile time: an order that no longer derives from HierarchicalData breaks the build,
// not a test run.
static_assert(std::is_base_of_v<HierarchicalData, JobStartOrder> && std::is_base_of_v<HierarchicalData, HierJobCmd> &&
              std::is_base_of_v<HierarchicalData, HierMasterPort>);

TEST(HierOrdersWire, TheNewCommandFieldsAnswerFetchAndHaveNames) {
    HierJobCmd c;
    HierMasterPort mp;
    // The constructor's argument becomes the command, which is also how the maker below passes its
    // number on.
    JobStartOrder o(3);
    EXPECT_EQ(o.command, 3);
    c.argument = 6;
    c.hasArgument = 1;
    c.adapter_preemptable = 1;
    // Each fetch hands out an element that the caller must deallocate, so the loop gives it back
    // once the value is read.
    for (int id : {21715, 21716, 21717}) {
        Element* e = c.fetch(static_cast<TQ_Specification>(id));
        ASSERT_NE(e, nullptr) << id;
        int v = 0;
        e->to_int(v);
        // Only 21716 is the argument, set to 6 above; the other two are the flags set to 1.
        EXPECT_EQ(v, id == 21716 ? 6 : 1) << id;
        e->deallocate();
    }
    EXPECT_STREQ(specification_name(21716), "hier_job_cmd_argument");
}

// ---- the makers a daemon installs ---------------------------------------------

struct MyStartOrder : JobStartOrder {
    explicit MyStartOrder(int n) : JobStartOrder(n) {}
    // The counters are static because the makers capture nothing and have nowhere else to record a
    // call. SetUp does not reset them, so a second test that decodes through the makers would
    // upset the exact counts expected below.
    static int made;
    static int lastArg;
};
int MyStartOrder::made = 0;
// Starts at -1 so that the 0 the decoder passes can be told from a maker that was never called.
int MyStartOrder::lastArg = -1;
struct MyJobCmd : HierJobCmd {
    static int made;
};
int MyJobCmd::made = 0;
struct MyMasterPort : HierMasterPort {
    static int made;
};
int MyMasterPort::made = 0;

class HierAllocTest : public testing::Test {
protected:
    // The makers are static members shared by the whole process. They are installed before each
    // test of this fixture and must be cleared afterwards, or tests elsewhere in the program would
    // decode into these types.
    void SetUp() override {
        tq_job_model_init();
        JobStartOrder::_allocFcn = [](int n) -> JobStartOrder* {
            ++MyStartOrder::made;
            MyStartOrder::lastArg = n;
            return new MyStartOrder(n);
        };
        HierJobCmd::_allocFcn = []() -> HierJobCmd* {
            ++MyJobCmd::made;
            return new MyJobCmd;
        };
        HierMasterPort::_allocFcn = []() -> HierMasterPort* {
            ++MyMasterPort::made;
            return new MyMasterPort;
        };
    }
    // Only stores null pointers, so it may run twice: the test calls it midway and the framework
    // again at the end.
    void TearDown() override {
        JobStartOrder::_allocFcn = nullptr;
        HierJobCmd::_allocFcn = nullptr;
        HierMasterPort::_allocFcn = nullptr;
    }
    // Decodes a record of unknown kind, as the message handlers do.
    static Element* decodeFresh(const std::vector<uint8_t>& bytes) {
        WireDecoder dec(bytes);
        // With no target given, the kind read from the bytes decides which maker is called. The
        // caller owns the result and has to release it.
        Element* e = nullptr;
        EXPECT_TRUE(Element::route_decode(dec.s(), e));
        return e;
    }
};

TEST_F(HierAllocTest, DecodedOrdersComeFromTheInstalledMakers) {
    HierJobCmd c;
    c.stepId = "s.1.0";
    c.command = 219;
    c.argument = 15;
    c.hasArgument = 1;
    HierMasterPort mp;
    mp.port = 4711;
    JobStartOrder o;
    o.stepId = "s.2.0";
    o.command = 4;
    Job* j = Job::allocate();
    j->get_ref("test");
    // The order takes its own reference to the job, on top of the one the test holds.
    o.setJob(j);

    Element* e = decodeFresh(encodeOf(c));
    auto* mc = dynamic_cast<MyJobCmd*>(e);
    // The cast succeeds only if the installed maker built the object; a plain HierJobCmd would
    // give null here.
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->argument, 15);
    EXPECT_EQ(mc->hasArgument, 1);
    tq_release_element(e);

    e = decodeFresh(encodeOf(mp));
    auto* mm = dynamic_cast<MyMasterPort*>(e);
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->port, 4711);
    tq_release_element(e);

    e = decodeFresh(encodeOf(o));
    auto* mo = dynamic_cast<MyStartOrder*>(e);
    ASSERT_NE(mo, nullptr);
    EXPECT_EQ(mo->stepId, "s.2.0");
    EXPECT_EQ(mo->command, 4); // the decoded field, not the maker's argument
    ASSERT_NE(mo->job(), nullptr);
    tq_release_element(e);
    // The order's reference is dropped first, so the count of 1 checked next is the test's own and
    // nothing else.
    o.setJob(nullptr);
    EXPECT_EQ(j->display_ref(), 1); // the decoded order's job went with it
    j->rel_ref("test");

    EXPECT_EQ(MyJobCmd::made, 1);
    EXPECT_EQ(MyMasterPort::made, 1);
    EXPECT_EQ(MyStartOrder::made, 1);
    // The maker runs before the command is read and so gets 0, although the order carries 4.
    EXPECT_EQ(MyStartOrder::lastArg, 0);

    // Without a maker the library's own records come back.
    TearDown();
    e = decodeFresh(encodeOf(c));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dynamic_cast<MyJobCmd*>(e), nullptr);
    // The base type still matches: without a maker, decoding works but yields the plain record.
    EXPECT_NE(dynamic_cast<HierJobCmd*>(e), nullptr);
    tq_release_element(e);
}

} // namespace
