/*
 * Checks an attributed list byte by byte and by effect: hand-built wire images are compared with
 * what the encoder writes, and decoded lists are judged by names, values and reference counts.
 * Shared records live in the LocItem registry, which holds one reference on each, so a list's own
 * hold shows as a count of 2. The fixture counts live records before a test and again after the
 * registry is emptied, so a test's lists must be gone when its body ends. Peers 204, 150 and 99
 * give three different header shapes.
 */
#include <gtest/gtest.h>

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/list_test_records.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

using namespace listtest;

namespace {

const char* const kEnd = ".end of attributed list.";
using List = AttributedList<LocItem, Tag>;
using Assoc = List::AttributedAssociation;

int read_into(TqStream& s, Element& target) {
    Element* t = &target;
    return Element::route_decode(s, t);
}

std::vector<std::string> names(List& l) {
    std::vector<std::string> out;
    List::cursor_t c = nullptr;
    while (Assoc* a = l.list.next(c)) out.push_back(a->object->name.c_str());
    return out;
}

// A string key comes first, then two records, object and attribute, each as its type number, its
// numbered fields and a closing 0.
WireBytes& assoc_plain(WireBytes& w, const char* name, int value, int level) {
    w.str_elem(name).i(kLocItemType).i(91101).str_elem(name).i(91102).int_elem(value).i(0);
    return w.i(kTagType).i(91102).int_elem(level).i(0);
}
// The fast form keeps the key and the object's type, then sends bare values without field numbers
// or a closing 0.
WireBytes& assoc_fast(WireBytes& w, const char* name, int value, int level) {
    return w.str_elem(name).i(kLocItemType).s(name).i(value).i(level);
}

class AttributedListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_test_types(); }
    void SetUp() override {
        events().clear();
        alive = items_alive();
    }
    void TearDown() override {
        // Releasing the registry's reference frees a record only if it was the last one, so a
        // reference leaked by a list shows up as a surviving record in the count below.
        for (auto& [n, p] : LocItem::known()) p->rel_ref("registry");
        LocItem::known().clear();
        EXPECT_EQ(items_alive(), alive) << "records leaked or destroyed twice";
    }
    // A shared record that the registry holds.
    LocItem* shared(const char* name, int value) {
        auto* m = new LocItem(name, value);
        m->get_ref("registry");
        LocItem::known()[name] = m;
        return m;
    }
    void add(List& l, LocItem* m, int level) {
        auto* a = new Assoc(*m);
        a->attribute->level = level;
        l.list.insert_last(a);
    }
    int alive = 0;
};

TEST_F(AttributedListTest, WireFormsGolden) {
    LocItem* m1 = shared("m1", 4);
    LocItem* off = shared("off", 0);
    off->enabled = 2; // only exactly 1 is written
    List l;
    add(l, off, 9);
    add(l, m1, 3);
    struct Case {
        int peer;
        bool fast;
        std::vector<uint8_t> want;
    };
    // Peer 99 gets no locate item (2003 in the plain form, the first integer in the fast one). On
    // the fast path peers 150 and 99 get a count instead of the end marker, and it must be 1
    // although the list has two links, because the disabled record is not written.
    WireBytes plain204, plain99, fast204, fast150, fast99;
    assoc_plain(plain204.i(17).i(2003).int_elem(1).i(2002).int_elem(1).i(2001), "m1", 4, 3).str_elem(kEnd).i(0);
    assoc_plain(plain99.i(17).i(2002).int_elem(1).i(2001), "m1", 4, 3).str_elem(kEnd).i(0);
    assoc_fast(fast204.i(1).i(1), "m1", 4, 3).str_elem(kEnd);
    assoc_fast(fast150.i(1).i(1).i(1), "m1", 4, 3);
    assoc_fast(fast99.i(1).i(1), "m1", 4, 3);
    const Case cases[] = {
        {204, false, plain204}, {99, false, plain99}, {204, true, fast204}, {150, true, fast150}, {99, true, fast99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer * 10 + c.fast);
        WireEncoder enc(c.peer);
        ASSERT_TRUE(c.fast ? l.routeFastPath(enc.s()) : l.route(enc.s()));
        EXPECT_EQ(enc.bytes(), c.want);
        EXPECT_EQ(tq_list_locate_setting(enc.s()), 2);
        if (!c.fast) continue;
        // Every fast form reads back, the older peers' forms included.
        List got;
        // The decoder needs the peer version too, since it decides whether a count or a marker
        // ends the items.
        WireDecoder dec(c.want, c.peer);
        ASSERT_TRUE(got.routeFastPath(dec.s()));
        EXPECT_TRUE(dec.at_end());
        EXPECT_EQ(got.list.count, 1);
    }
}

TEST_F(AttributedListTest, EmptyListsAndLocateSetting) {
    List l;
    l.locateObjects = 0;
    struct Case {
        int setting;
        int sent;
    };
    // The list's own flag is 0, so setting 2 sends 0 where setting 1 forces a 1; the setting
    // itself must survive the write.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}}) {
        WireEncoder enc;
        tq_list_locate_setting(enc.s()) = c.setting;
        ASSERT_TRUE(l.encodeFastPath(enc.s()));
        EXPECT_EQ(enc.bytes(), WireBytes().i(c.sent).i(1).str_elem(kEnd).bytes());
        EXPECT_EQ(tq_list_locate_setting(enc.s()), c.setting);
    }
    WireEncoder old(150);
    ASSERT_TRUE(l.encodeFastPath(old.s()));
    EXPECT_EQ(old.bytes(), WireBytes().i(0).i(1).i(0).bytes());
}

// Receiving list pairs M1 (attribute 1) and M2 (2); the received list holds
// M1 (value 10, level 11) and M3 (30, 33).
struct MergeCase {
    int mode;
    int locate;
    std::vector<std::string> names;
    // True when M3's incoming 30 and 33 must show up in the list; in mode 2 they are read and
    // dropped.
    bool m3_read;
};

class AttributedMergeTest : public AttributedListTest,
                            public ::testing::WithParamInterface<std::tuple<MergeCase, bool>> {};

TEST_P(AttributedMergeTest, MergesByMode) {
    const auto& [c, fast] = GetParam();
    LocItem* m1 = shared("M1", 1);
    LocItem* m2 = shared("M2", 2);
    LocItem* m3 = shared("M3", 3);
    std::vector<uint8_t> wire;
    {
        // The sender's own records, with the same keys.
        auto* s1 = new LocItem("M1", 10);
        // Neither of the sender's records enters the registry, so a lookup of "M3" during the read
        // finds the receiver's m3 with value 3, not this one. The sending list holds their single
        // references and destroys them at the end of this block.
        auto* s3 = new LocItem("M3", 30);
        List sent;
        sent.locateObjects = c.locate;
        add(sent, s1, 11);
        add(sent, s3, 33);
        WireEncoder enc;
        tq_list_mode(enc.s()) = c.mode;
        ASSERT_TRUE(fast ? sent.routeFastPath(enc.s()) : sent.route(enc.s()));
        wire = enc.bytes();
    }
    List l;
    add(l, m1, 1);
    add(l, m2, 2);
    events().clear();
    WireDecoder dec(wire);
    // The plain form starts with the list's type number, which route_decode consumes; the fast
    // form has none and goes straight to the list.
    ASSERT_TRUE(fast ? l.routeFastPath(dec.s()) : read_into(dec.s(), l));
    EXPECT_TRUE(dec.at_end());
    EXPECT_EQ(names(l), c.names);
    EXPECT_EQ(l.locateObjects, c.locate);
    Assoc* last = l.list.tail->element;
    // Mode 1 updates the matching association in place: M1 goes from 1 to 10 and its attribute
    // from 1 to 11.
    if (c.mode == 1) {
        EXPECT_EQ(m1->value, 10);
        EXPECT_EQ(l.list.head->element->attribute->level, 11);
    }
    if (c.m3_read) {
        EXPECT_EQ(last->object->value, 30);
        EXPECT_EQ(last->attribute->level, 33);
        // Located: the shared record itself; allocated: a new one.
        EXPECT_EQ(last->object == m3, c.locate == 1);
    } else {
        EXPECT_EQ(m3->value, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AttributedMergeTest,
                         ::testing::Combine(::testing::Values(MergeCase{1, 1, {"M1", "M2", "M3"}, true},
                                                              MergeCase{1, 0, {"M1", "M2", "M3"}, true},
                                                              MergeCase{2, 1, {"M1", "M2"}, false},
                                                              MergeCase{0, 1, {"M1", "M3"}, true}),
                                            ::testing::Bool()));

TEST_F(AttributedListTest, ReplaceReleasesAllFirst) {
    LocItem* m1 = shared("M1", 1);
    List l;
    add(l, m1, 1);
    EXPECT_EQ(m1->display_ref(), 2);
    // Mode 0 followed at once by the end marker: the old associations must go because of the mode,
    // even though no element arrives to replace them.
    WireDecoder dec(WireBytes().i(17).i(2002).int_elem(0).i(2001).str_elem(kEnd).i(0));
    ASSERT_TRUE(read_into(dec.s(), l));
    EXPECT_EQ(l.list.count, 0);
    EXPECT_EQ(m1->display_ref(), 1);
}

TEST_F(AttributedListTest, UnmatchedKeyWithoutLookupFails) {
    // Neither a registry entry (locate) nor a maker for this kind of record.
    AttributedList<Item, Tag> l;
    WireBytes w;
    w.i(1).i(1);
    w.str_elem("zz").i(kItemType).s("zz").i(1).i(2).str_elem(kEnd);
    WireDecoder dec(w);
    EXPECT_EQ(l.decodeFastPath(dec.s()), 0);
    EXPECT_EQ(l.list.count, 0);
    List located;
    WireDecoder again(w);
    EXPECT_EQ(located.decodeFastPath(again.s()), 0); // locate finds nothing
}

TEST_F(AttributedListTest, LookedUpObjectStaysWhenItsReadFails) {
    shared("M1", 1);
    List l;
    // The bytes stop after the name, so the value is missing. The association entered the list
    // before the read and is not taken out again.
    WireDecoder dec(WireBytes().i(1).i(1).str_elem("M1").i(kLocItemType).s("M1"));
    EXPECT_EQ(l.decodeFastPath(dec.s()), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{"M1"}));
}

TEST_F(AttributedListTest, OlderPeerCountAndTruncation) {
    shared("A", 1);
    shared("B", 2);
    WireBytes w;
    w.i(1).i(1).i(2);
    assoc_fast(w, "A", 5, 6);
    assoc_fast(w, "B", 7, 8);
    List l;
    WireDecoder dec(w, 150);
    ASSERT_TRUE(l.decodeFastPath(dec.s()));
    EXPECT_EQ(names(l), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(dec.at_end());
    List cut;
    WireDecoder short_dec(WireBytes().i(1).i(1).i(2), 150);
    EXPECT_EQ(cut.decodeFastPath(short_dec.s()), 0);
}

TEST_F(AttributedListTest, FindWrapsOnceFromTheCursor) {
    LocItem* a = shared("a", 0);
    LocItem* b = shared("b", 0);
    LocItem* c = shared("c", 0);
    LocItem* d = shared("d", 0);
    List l;
    List::cursor_t cur = nullptr;
    EXPECT_EQ(l.find(*a, cur), 0);
    add(l, a, 0);
    add(l, b, 0);
    add(l, c, 0);
    EXPECT_EQ(l.find(*b, cur), 1); // null cursor: from the head
    EXPECT_EQ(cur->element->object, b);
    EXPECT_EQ(l.find(*b, cur), 1); // under the cursor: no move
    EXPECT_EQ(cur->element->object, b);
    // The search runs from b over c, wraps and stops at a.
    EXPECT_EQ(l.find(*a, cur), 1); // wraps to the head
    EXPECT_EQ(cur->element->object, a);
    List::cursor_t start = l.list.tail;
    cur = start;
    // d is registered but not listed: the search goes round once from the tail, finds nothing and
    // leaves the cursor where it was.
    EXPECT_EQ(l.find(*d, cur), 0);
    EXPECT_EQ(cur, start);
}

TEST_F(AttributedListTest, FetchAndInsert) {
    List l;
    EXPECT_EQ(l.insert(TQS_AttributedListLocate, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateObjects, 0);
    EXPECT_EQ(l.insert(TQS_AttributedListMode, Element::allocate_int(5)), 1);
    EXPECT_EQ(l.locateObjects, 0);
    Element* e = l.fetch(TQS_AttributedListLocate);
    ASSERT_NE(e, nullptr);
    int v = 7;
    e->to_int(v);
    EXPECT_EQ(v, 0);
    e->deallocate();
    EXPECT_EQ(l.fetch(TQS_AttributedListAssociations), nullptr);
}

TEST_F(AttributedListTest, DestructionReleasesAttributeThenObject) {
    LocItem* a = shared("a", 0);
    LocItem* b = shared("b", 0);
    {
        List l;
        add(l, a, 0);
        add(l, b, 0);
        EXPECT_EQ(a->display_ref(), 2);
        events().clear();
    }
    // One release per association, from head to tail, and no destruction, because the registry
    // still holds both records.
    EXPECT_EQ(events(), (std::vector<std::string>{"-ref a", "-ref b"}));
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    // The set behaves the same.
    {
        AttributedSet<LocItem, Tag> s;
        s.list.insert_last(new Assoc(*a, new Tag));
        EXPECT_EQ(a->display_ref(), 2);
    }
    EXPECT_EQ(a->display_ref(), 1);
}

TEST(RoutableContainerTest, BaseRoutesNothing) {
    RoutableContainerBase<std::vector<int*>, int*> v;
    v.push_back(nullptr);
    WireEncoder enc;
    EXPECT_EQ(v.route(enc.s()), 0);
    EXPECT_TRUE(enc.bytes().empty());
}

} // namespace
