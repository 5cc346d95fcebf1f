/*
 * Checks a growable array and the form that adds stream routing to it. Writing through an index
 * extends the size and, when needed, the capacity, while the const index only reads; a growth of 0
 * forbids new room. A routed vector is sent as its count, its growth and then its elements, so a
 * decoded vector takes on the sender's growth. The wire tests compare with bytes built by hand,
 * decode them again, and feed counts that are negative, too large or not backed by data.
 */
#include <gtest/gtest.h>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

namespace {

TEST(SimpleVectorTest, IndexWritesGrowByDoubling) {
    SimpleVector<int> v;
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.data, nullptr);
    struct Step {
        int index;
        int capacity;
        int size;
    };
    // Doubling while the index stays below twice the capacity; an index at
    // or past that sets the capacity to the index + 1 at once.
    const Step steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {4, 8, 5}, {10, 16, 11}, {40, 41, 41}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.index);
        // The write itself extends the vector. Index 10 is below twice the capacity of 8, which
        // doubles to 16; index 40 is past twice 16, so the capacity becomes 41.
        v[s.index] = s.index * 10;
        EXPECT_EQ(v.capacity, s.capacity);
        EXPECT_EQ(v.size(), s.size);
        EXPECT_EQ(v[s.index], s.index * 10);
    }
    EXPECT_EQ(v[4], 40); // kept across growth
}

TEST(SimpleVectorTest, NegativeIndexYieldsSlotZeroWithoutChange) {
    SimpleVector<int> v;
    v.insert(5);
    v.insert(6);
    int cap = v.capacity;
    EXPECT_EQ(&v[-3], &v[0]);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.capacity, cap);
}

TEST(SimpleVectorTest, InsertAnswersTheIndex) {
    SimpleVector<string> v;
    EXPECT_EQ(v.insert(string("a")), 0);
    EXPECT_EQ(v.insert(string("b")), 1);
    EXPECT_EQ(v.insert(string("c")), 2);
    EXPECT_EQ(v[2], "c");
}

TEST(SimpleVectorTest, ResizeRules) {
    SimpleVector<int> v;
    for (int i = 0; i < 5; ++i) v.insert(i);
    ASSERT_EQ(v.capacity, 8);
    EXPECT_EQ(v.resize(2), 2);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.capacity, 8);
    // The capacity must exceed the requested size: asking for 8 with 8 slots doubles them to 16,
    // while asking for 2 above only lowered the size.
    EXPECT_EQ(v.resize(8), 8);
    EXPECT_EQ(v.capacity, 16);
    EXPECT_EQ(v.size(), 8);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v.resize(-1), -1);
    EXPECT_EQ(v.size(), 8);
}

TEST(SimpleVectorTest, ZeroGrowthRefusesAndOverwritesLastSlot) {
    SimpleVector<int> v(4, 0);
    for (int i = 0; i < 4; ++i) v[i] = i;
    // By the same rule 4 slots are too few for resize(4), and growth 0 forbids more, so the answer
    // is -1.
    EXPECT_EQ(v.resize(4), -1);
    v[4] = 99; // no room: the last allocated slot takes the write
    EXPECT_EQ(v.size(), 4);
    EXPECT_EQ(v.capacity, 4);
    EXPECT_EQ(v[3], 99);

    // No array at all and no growth: writes go nowhere, reads see defaults.
    SimpleVector<int> empty(0, 0);
    empty[0] = 5;
    EXPECT_EQ(empty.size(), 0);
    const SimpleVector<int>& ce = empty;
    EXPECT_EQ(ce[0], 0);
}

TEST(SimpleVectorTest, ConstIndexUsesCapacityNotCount) {
    SimpleVector<int> v;
    for (int i = 0; i < 5; ++i) v.insert(i + 1); // capacity 8
    v[5] = 6;
    // Lowers the count to 3 but clears nothing, so slot 5 still holds 6 for the const read.
    v.resize(3);
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[5], 6);      // between count and capacity: that slot
    EXPECT_EQ(&c[8], &c[0]); // at capacity: slot 0
    EXPECT_EQ(&c[-1], &c[0]);
    EXPECT_EQ(v.size(), 3);
}

TEST(SimpleVectorTest, AssignMovesStorage) {
    // Starts a with capacity 0 and growth 7. Three inserts take the capacity through 1 and 2 to 4,
    // so the 7 is not added as a step.
    SimpleVector<string> a(0, 7), b;
    a.insert(string("x"));
    a.insert(string("y"));
    a.insert(string("z"));
    b.insert(string("old"));
    // The argument is the target: b loses "old" and takes over the array, capacity and growth,
    // while a is left empty with its growth unchanged.
    a.assign(&b);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity, 4);
    EXPECT_EQ(b.growth, 7);
    EXPECT_EQ(b[2], "z");
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.growth, 7);
}

TEST(SimpleVectorTest, InsertVectorAppendsInOrderGrowingOnce) {
    SimpleVector<string> a, b;
    for (const char* t : {"1", "2", "3"}) a.insert(string(t));
    for (const char* t : {"4", "5"}) b.insert(string(t));
    ASSERT_EQ(a.capacity, 4);
    a.insert(b);
    ASSERT_EQ(a.size(), 5);
    EXPECT_EQ(a.capacity, 8);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], string(i + 1));
}

TEST(SimpleVectorTest, CopyIsDeep) {
    SimpleVector<string> a;
    for (const char* t : {"p", "q", "r"}) a.insert(string(t));
    // Raises the capacity to 8; the next resize lowers only the size. The copy can then show that
    // it takes over the capacity and not just the room 3 elements need.
    a.resize(6);
    a.resize(3);
    ASSERT_EQ(a.capacity, 8);
    SimpleVector<string> b;
    b = a;
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity, 8);
    EXPECT_NE(b.data, a.data);
    b[0] = "changed";
    EXPECT_EQ(a[0], "p");
}

TEST(SimpleVectorTest, FindAndLocate) {
    SimpleVector<string> names;
    EXPECT_EQ(names.find(string("a")), 0);
    names.insert(string("a"));
    names.insert(string("b"));
    names.insert(string("a"));
    EXPECT_EQ(names.find(string("b")), 1);
    // find answers 0 both for a match in slot 0 and for no match; locate, which starts at the
    // given index, tells them apart with -1.
    EXPECT_EQ(names.find(string("c")), 0);
    EXPECT_EQ(names.locate(string("a"), 1), 2);
    EXPECT_EQ(names.locate(string("a"), 3), -1);
    EXPECT_EQ(names.locate(string("z"), 0), -1);
    // The comparison answers 0 for equal, as strcmp does, so "bxx" finds "b" by its first letter.
    auto first_char = [](const string& x, const string& y) { return x[0] == y[0] ? 0 : 1; };
    EXPECT_EQ(names.find(string("bxx"), first_char), 1);
}

TEST(VectorTest, WireFormAndRoundTrip) {
    Vector<string> v;
    v.insert(string("a"));
    v.insert(string("b"));
    WireEncoder enc;
    ASSERT_TRUE(v.route(enc.s()));
    const std::vector<uint8_t> want = WireBytes().i(2).i(5).s("a").s("b");
    EXPECT_EQ(enc.bytes(), want);

    Vector<string> back(0, 9);
    WireDecoder dec(want);
    ASSERT_TRUE(back.route(dec.s()));
    EXPECT_EQ(back.size(), 2);
    EXPECT_EQ(back.growth, 5);
    EXPECT_EQ(back[1], "b");
}

TEST(VectorTest, NestedVectorsAndInts) {
    Vector<Vector<string>> outer;
    // Indexing creates both levels: slot 0 of outer becomes an empty vector, sent as count 0 and
    // growth 5, and slot 1 a vector with one string.
    outer[1][0] = "deep";
    Vector<unsigned int> u;
    u.insert(0xffffffffu);
    WireEncoder enc;
    ASSERT_TRUE(outer.route(enc.s()));
    ASSERT_TRUE(u.route(enc.s()));
    EXPECT_EQ(enc.bytes(), WireBytes().i(2).i(5).i(0).i(5).i(1).i(5).s("deep").i(1).i(5).i(-1).bytes());
    WireDecoder dec(enc.bytes());
    Vector<Vector<string>> o2;
    Vector<unsigned int> u2;
    ASSERT_TRUE(o2.route(dec.s()));
    ASSERT_TRUE(u2.route(dec.s()));
    EXPECT_EQ(o2[1][0], "deep");
    EXPECT_EQ(u2[0], 0xffffffffu);
}

TEST(VectorTest, ElementPointersTravelTypeFirst) {
    Vector<Element*> v;
    v.insert(Element::allocate_int(3));
    v.insert(nullptr);
    WireEncoder enc;
    ASSERT_TRUE(v.route(enc.s()));
    EXPECT_EQ(enc.bytes(), WireBytes().i(2).i(5).int_elem(3).none().bytes());
    Vector<Element*> back;
    WireDecoder dec(enc.bytes());
    ASSERT_TRUE(back.route(dec.s()));
    ASSERT_EQ(back.size(), 2);
    int x = 0;
    ASSERT_NE(back[0], nullptr);
    back[0]->to_int(x);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(back[1], nullptr);
    // Decoding made new elements, so those in back and the originals in v are deallocated
    // separately.
    back[0]->deallocate();
    v[0]->deallocate();
}

TEST(VectorTest, BadCountsFail) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        int result;
        int size;
    };
    const Case cases[] = {
        {"negative count", WireBytes().i(-1).i(5), 0, 0},
        {"zero count", WireBytes().i(0).i(5), 1, 0},
        {"count beyond the bound", WireBytes().i(2000000).i(5), 0, 0},
        {"count larger than the input", WireBytes().i(1000).i(5).i(1).i(2), 0, 3},
        {"missing growth", WireBytes().i(1), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vector<int> v;
        WireDecoder dec(c.wire);
        EXPECT_EQ(v.route(dec.s()), c.result);
        // Only an upper limit, since a failed read may keep what came before it: with 1000
        // announced and two ints present, up to 3 slots may count.
        EXPECT_LE(v.size(), c.size);
        if (c.result) {
            EXPECT_EQ(v.capacity, 0);
        }
    }
}

TEST(VectorTest, RouteSizeMakesRoomOnlyForTheFirstElements) {
    // Eight bytes announcing a million strings allocate no million slots; the
    // elements are appended as they are read.
    struct Case {
        int count;
        int room;
    };
    for (Case c : {Case{3, 3}, Case{0, 0}, Case{1000000, Vector<string>::kFirstChunk}}) {
        SCOPED_TRACE(c.count);
        Vector<string> v;
        v.insert(string("old"));
        WireDecoder dec(WireBytes().i(c.count).i(4));
        int announced = -1;
        ASSERT_TRUE(v.route_size(dec.s(), &announced));
        EXPECT_EQ(announced, c.count);
        // The old content is dropped, and the size stays 0 until elements are read, however many
        // were announced.
        EXPECT_EQ(v.size(), 0);
        EXPECT_EQ(v.capacity, c.room);
        EXPECT_EQ(v.growth, 4);
    }
    Vector<int> v;
    EXPECT_FALSE(v.route_size(WireDecoder(WireBytes().i(-1).i(4)).s()));
    EXPECT_FALSE(v.route_size(WireDecoder(WireBytes().i(TQ_MAX_WIRE_COUNT + 1).i(4)).s()));
}

TEST(VectorTest, PlainSimpleVectorRoutesNothing) {
    SimpleVector<int> v;
    v.insert(1);
    // Routing a SimpleVector through its base class succeeds but writes no bytes.
    GenericVector& g = v;
    WireEncoder enc;
    EXPECT_EQ(g.route(enc.s()), 1);
    EXPECT_TRUE(enc.bytes().empty());
}

} // namespace
