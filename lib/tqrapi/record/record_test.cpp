/*
 * Checks how elements and records are turned into XDR bytes and back, and how records live and die
 * by their reference count. Person is the sample record: its encode and insert are driven by the
 * routing code, and its constructor and destructor keep a live count that the tests compare before
 * and after. Expected bytes are built by hand with WireBytes, so an encoder and decoder that share
 * the same mistake do not pass unnoticed.
 */
#include <gtest/gtest.h>

#include "tqrapi/record/Context.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

namespace {

constexpr int kPersonType = 4001;
constexpr auto kName = static_cast<TQ_Specification>(91001);
constexpr auto kAge = static_cast<TQ_Specification>(91002);

// Raised by each Person constructor and lowered by the destructor. Tests compare it with a value
// saved at their start, so a leak or a double delete shows as a difference.
int g_people_alive = 0;

// A small record with two fields in the plain framing.
class Person : public Context {
public:
    Person() { ++g_people_alive; }
    ~Person() override { --g_people_alive; }
    int sub_type() const override { return kPersonType; }
    // The order of the calls is the order on the wire, and a failed name stops the record before
    // age. The closing 0 item that the tests expect is not routed here.
    int encode(TqStream& s) override { return route_variable(s, kName) && route_variable(s, kAge); }
    Element* fetch(TQ_Specification id) override {
        if (id == kName) return Element::allocate_string(name);
        if (id == kAge) return Element::allocate_int(age);
        return nullptr;
    }
    // Takes over e: the value is copied out first and then deallocated, also when the id is
    // unknown. A null e leaves the field as it was, and the result is still 1.
    int insert(TQ_Specification id, Element* e) override {
        if (e && id == kName) e->to_string(name);
        if (e && id == kAge) e->to_int(age);
        if (e) e->deallocate();
        return 1;
    }
    string name;
    int age = 0;
};

Context* make_person() { return new Person; }

class RecordTest : public ::testing::Test {
protected:
    // Decoding into a null pointer needs this allocator to build a Person from type 4001, so it is
    // registered before the first test of the suite runs.
    static void SetUpTestSuite() { context_factory().add_context_allocator(kPersonType, make_person); }
};

// A new encoder for each call makes the bytes start at this element. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> encode_element(Element* e) {
    WireEncoder enc;
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    return enc.bytes();
}

TEST_F(RecordTest, ValueElementsHaveGoldenWireForms) {
    IntElement i(-7);
    StringElement str(string("abcde"));
    // Wider than 32 bits on purpose: the high word is 1 and the low word 0x23456789, so swapped or
    // lost halves would show.
    Int64Element big(0x123456789LL);
    FloatElement f(1.5);
    EXPECT_EQ(encode_element(&i), WireBytes().i(29).i(-7).bytes());
    EXPECT_EQ(encode_element(&str), WireBytes().i(55).s("abcde").bytes());
    EXPECT_EQ(encode_element(&big), WireBytes().i(58).h(0x123456789LL).bytes());
    // 1.5 as an IEEE double, big-endian.
    EXPECT_EQ(encode_element(&f), WireBytes().i(27).i(0x3ff80000).i(0).bytes());
    EXPECT_EQ(encode_element(nullptr), WireBytes().i(-1).bytes());

    SimpleVector<string> names;
    names.insert(string("s1"));
    names.insert(string("s2"));
    Element* arr = Element::allocate_array(TQ_ELEM_STRING, names);
    // The array's own type comes first, then the element type and the count 2. Each element still
    // carries its type again.
    EXPECT_EQ(encode_element(arr), WireBytes().i(56).i(55).i(2).str_elem("s1").str_elem("s2").bytes());
    arr->deallocate();
}

TEST_F(RecordTest, ValueElementsRoundTrip) {
    // -5000000000 does not fit in 32 bits, and -2.25 is exact in binary, so no rounding can blur
    // the comparison of the texts.
    Element* in[] = {Element::allocate_int(42), Element::allocate_string("text"),
                     Element::allocate_int64(-5000000000LL), Element::allocate_float(-2.25)};
    for (Element* e : in) {
        SCOPED_TRACE(e->type());
        WireDecoder dec(encode_element(e));
        Element* out = nullptr;
        ASSERT_TRUE(Element::route_decode(dec.s(), out));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->type(), e->type());
        string a, b;
        EXPECT_EQ(out->to_string(a), e->to_string(b));
        out->deallocate();
        e->deallocate();
    }
}

TEST_F(RecordTest, ArrayConvertsToVectors) {
    SimpleVector<string> names;
    names.insert(string("alpha"));
    names.insert(string("beta"));
    Element* arr = Element::allocate_array(TQ_ELEM_STRING, names);
    WireDecoder dec(encode_element(arr));
    Element* out = nullptr;
    ASSERT_TRUE(Element::route_decode(dec.s(), out));
    SimpleVector<string> back;
    ASSERT_TRUE(out->to_vector(back));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1], "beta");
    out->deallocate();
    arr->deallocate();
}

TEST_F(RecordTest, ElementDefaults) {
    Person p;
    int v = 17;
    long long w = 18;
    double d = 1.0;
    // A conversion that the record does not support answers 0 and leaves the caller's variable
    // alone, here still 17.
    EXPECT_EQ(p.to_int(v), 0);
    EXPECT_EQ(v, 17);
    EXPECT_EQ(p.to_int64(w), 0);
    EXPECT_EQ(p.to_float(d), 0);
    string t("x");
    EXPECT_EQ(p.to_string(t), "");
    EXPECT_EQ(p.copy(), &p);
    EXPECT_EQ(p.unary_minus(), nullptr);
    // type() gives the general context code 17; the record's own 4001 comes from sub_type().
    EXPECT_EQ(p.type(), 17);
    EXPECT_STREQ(static_cast<const Person&>(p).type_name(), "Context");
    EXPECT_EQ(p.verify_content(), 1);
    EXPECT_EQ(p.fetch_reference(nullptr), nullptr);
    // deallocate leaves a record alive.
    int before = g_people_alive;
    p.deallocate();
    EXPECT_EQ(g_people_alive, before);
}

TEST_F(RecordTest, RecordTravelsTypeFirstWithPlainFraming) {
    Person p;
    p.name = "ann";
    p.age = 31;
    WireEncoder enc;
    Element* e = &p;
    ASSERT_TRUE(tq_route_item(enc.s(), e));
    // The record's type, then pairs of field id and typed value, then a 0 in place of the next id
    // to end the record.
    const std::vector<uint8_t> want = WireBytes().i(kPersonType).i(91001).str_elem("ann").i(91002).int_elem(31).i(0);
    EXPECT_EQ(enc.bytes(), want);

    // Into a new object made by the registered allocator.
    WireDecoder dec(want);
    Element* out = nullptr;
    ASSERT_TRUE(Element::route_decode(dec.s(), out));
    auto* q = dynamic_cast<Person*>(out);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->name, "ann");
    EXPECT_EQ(q->age, 31);
    // The decoded record has to go through its reference count, since deallocate would leave it
    // alive.
    tq_release_element(q);

    // Into a given target.
    Person target;
    Element* t = &target;
    WireDecoder again(want);
    ASSERT_TRUE(Element::route_decode(again.s(), t));
    EXPECT_EQ(t, &target);
    EXPECT_EQ(target.age, 31);
}

TEST_F(RecordTest, UnknownItemsAreReadAndDropped) {
    // An item the record does not know, holding a nested record, between two
    // known ones: the reader drops it and frees what it built.
    int alive = g_people_alive;
    // The first 0 ends the nested record and the second ends the outer one. The nested age 5 must
    // not reach the outer record, whose own age 40 follows, so reading 40 also proves that the
    // reader found its place again after the dropped item.
    const std::vector<uint8_t> wire = WireBytes()
                                          .i(kPersonType)
                                          .i(91001)
                                          .str_elem("bob")
                                          .i(99999)
                                          .i(kPersonType)
                                          .i(91002)
                                          .int_elem(5)
                                          .i(0)
                                          .i(91002)
                                          .int_elem(40)
                                          .i(0);
    WireDecoder dec(wire);
    Element* out = nullptr;
    ASSERT_TRUE(Element::route_decode(dec.s(), out));
    auto* q = static_cast<Person*>(out);
    EXPECT_EQ(q->name, "bob");
    EXPECT_EQ(q->age, 40);
    tq_release_element(q);
    EXPECT_EQ(g_people_alive, alive);
}

TEST_F(RecordTest, HostileInputFailsCleanly) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
    };
    WireBytes deep;
    // Each round opens an array of arrays with one element, which is the array of the next round:
    // 200 levels, with the input ending inside the innermost.
    for (int i = 0; i < 200; ++i) deep.i(56).i(56).i(1);
    // Each case must give 0, whether the input ends early, names an unknown type or claims too
    // much. The count 0x7fffffff is far above TQ_MAX_WIRE_COUNT, and the string of 1000 bytes has
    // only four behind it.
    const Case cases[] = {
        {"empty input", {}},
        {"truncated int", WireBytes().i(29).bytes()},
        {"unknown type", WireBytes().i(3999).i(1).bytes()},
        {"negative array count", WireBytes().i(56).i(29).i(-1).bytes()},
        {"huge array count", WireBytes().i(56).i(29).i(0x7fffffff).int_elem(1).bytes()},
        {"string longer than the input", WireBytes().i(55).i(1000).i(0).bytes()},
        {"huge string length", WireBytes().i(55).i(0x7ffffff0).bytes()},
        {"record without end", WireBytes().i(kPersonType).i(91002).int_elem(3).bytes()},
        {"record item without value", WireBytes().i(kPersonType).i(91002).bytes()},
        {"nesting without end", deep.bytes()},
    };
    int alive = g_people_alive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireDecoder dec(c.wire);
        Element* out = nullptr;
        EXPECT_EQ(Element::route_decode(dec.s(), out), 0);
        // Gives up whatever a failed decode left in out, so that the live count after the loop
        // covers half-read records too.
        tq_release_element(out);
    }
    EXPECT_EQ(g_people_alive, alive);
}

TEST_F(RecordTest, TargetOfAnotherTypeIsRefused) {
    Person target;
    Element* t = &target;
    // An integer element cannot fill a Person. The target belongs to the caller, so the refusal
    // must neither free nor replace it.
    WireDecoder dec(WireBytes().int_elem(3));
    EXPECT_EQ(Element::route_decode(dec.s(), t), 0);
    EXPECT_EQ(t, &target);
}

TEST_F(RecordTest, NoElementIsSuccessWithoutObject) {
    WireDecoder dec(WireBytes().none());
    Element* out = nullptr;
    // Success alone does not promise an object: the -1 marker gives 1 with a null pointer, so
    // callers have to test both.
    EXPECT_EQ(Element::route_decode(dec.s(), out), 1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RecordTest, FactoryAnswersRegisteredTypesOnly) {
    Context* c = Context::allocate_context(kPersonType);
    ASSERT_NE(dynamic_cast<Person*>(c), nullptr);
    // No reference was ever taken on this record, so a plain delete is right here.
    delete c;
    EXPECT_EQ(Context::allocate_context(3998), nullptr);
    EXPECT_EQ(Context::allocate_context(-5), nullptr);
    // kMaxType is itself outside the accepted range, so registering it answers 0.
    EXPECT_EQ(context_factory().add_context_allocator(ContextFactory::kMaxType, make_person), 0);
}

TEST_F(RecordTest, FetchByNameUsesTheIdentifierTable) {
    // Overriding fetch by id hides the overload that takes a name, hence the using declaration.
    // The lookup by name ends in this override once the name is resolved.
    class Flags : public Context {
    public:
        Element* fetch(TQ_Specification id) override {
            return id == TQS_ContextListMode ? Element::allocate_int(7) : nullptr;
        }
        using Context::fetch;
    } f;
    Element* e = f.fetch(specification_name(TQS_ContextListMode));
    ASSERT_NE(e, nullptr);
    int v = 0;
    e->to_int(v);
    EXPECT_EQ(v, 7);
    e->deallocate();
    EXPECT_EQ(f.fetch("no such field"), nullptr);
}

TEST_F(RecordTest, ReferenceCountDeletesAtZero) {
    int alive = g_people_alive;
    auto* p = new Person;
    // The count starts at 0 and each call returns the new value. The label may be null.
    EXPECT_EQ(p->get_ref("a"), 1);
    EXPECT_EQ(p->get_ref(nullptr), 2);
    EXPECT_EQ(p->display_ref(), 2);
    EXPECT_EQ(p->rel_ref("a"), 1);
    EXPECT_EQ(g_people_alive, alive + 1);
    // This release deletes the record, so p must not be used afterwards; only the global counter
    // is read.
    EXPECT_EQ(p->rel_ref("a"), 0);
    EXPECT_EQ(g_people_alive, alive);
}

TEST_F(RecordTest, FreshRecordGoesWithOneReferencePair) {
    int alive = g_people_alive;
    // A new record has count 0, and a release without a prior reference would take it below zero.
    // Taking one and dropping it reaches 0 the regular way and deletes the record.
    tq_release_element(new Person);
    EXPECT_EQ(g_people_alive, alive);
}

using RecordDeathTest = RecordTest;

TEST_F(RecordDeathTest, ReleaseBelowZeroAborts) {
    // The threadsafe style runs the test binary again for the dying statement instead of only
    // forking, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Person p;
            p.rel_ref("too many");
        },
        "fell to -1, label too many");
}

} // namespace
