/*
 * Pins down the context list's wire forms and its handling of elements. Expected bytes are built
 * by hand for peers 204, 150 and 99 and compared with the encoder's output; received lists are
 * judged by names, values, reference counts and an event log that also fixes the order of steps. A
 * list either holds references on its elements or, with referenceElements off, leaves their end to
 * deleteElements. The fixture compares the number of live records before and after each test.
 */
#include <gtest/gtest.h>

#include "tqrapi/containers/ContextList.h"
#include "tqrapi/containers/list_test_records.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"

using namespace listtest;

namespace {

const char* const kEnd = ".end of context list.";

// Reading a routed record goes through route_decode, which reads the type
// that route() wrote first.
int read_into(TqStream& s, Element& target) {
    Element* t = &target;
    return Element::route_decode(s, t);
}

// Counts the hooks.
template <class T>
class HookedList : public ContextList<T> {
public:
    // Hooks write to the same log as the records' own reference and destruction events, so a test
    // can check their order against each other.
    void actionOnInsert(T* e) override { events().push_back("insert " + std::string(e->name.c_str())); }
    void actionOnDelete(T* e) override { events().push_back("delete " + std::string(e->name.c_str())); }
};

// The names in a list, in order.
template <class T>
std::vector<std::string> names(ContextList<T>& l) {
    std::vector<std::string> out;
    typename ContextList<T>::cursor_t c = nullptr;
    while (T* e = l.list.next(c)) out.push_back(e->name.c_str());
    return out;
}

// The plain form of one Item element inside a list.
WireBytes& item_plain(WireBytes& w, const char* name, int value) {
    return w.str_elem(name).i(kItemType).i(91101).str_elem(name).i(91102).int_elem(value).i(0);
}
WireBytes& item_fast(WireBytes& w, const char* name, int value, int type = kItemType) {
    return w.str_elem(name).i(type).s(name).i(value);
}

class ContextListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_test_types(); }
    void SetUp() override {
        events().clear();
        alive = items_alive();
    }
    void TearDown() override {
        // Registered records are deleted outright, whatever their reference count, so a list that
        // still held one here would be left with a dead pointer. The lists are locals of the tests
        // and are gone by now.
        for (auto& [n, p] : LocItem::known()) delete p;
        LocItem::known().clear();
        EXPECT_EQ(items_alive(), alive) << "records leaked or destroyed twice";
    }
    int alive = 0;
};

TEST_F(ContextListTest, PlainFormGolden) {
    struct Case {
        int peer;
        bool with_element;
    };
    for (Case c : {Case{204, false}, Case{99, false}, Case{204, true}}) {
        SCOPED_TRACE(c.peer * 10 + c.with_element);
        ContextList<Item> l;
        l.deleteElements = 0;
        l.referenceElements = false;
        Item x("x", 7);
        if (c.with_element) l.insert_last(&x);
        WireEncoder enc(c.peer);
        ASSERT_TRUE(l.route(enc.s()));
        WireBytes w;
        w.i(17);
        // A peer below 100 gets no locate item; the delete flag, the mode and the elements follow
        // in the same order for both.
        if (c.peer >= 100) w.i(5004).int_elem(1);
        w.i(5003).int_elem(0).i(5002).int_elem(1).i(5001);
        if (c.with_element) item_plain(w, "x", 7);
        w.str_elem(kEnd).i(0);
        EXPECT_EQ(enc.bytes(), w.bytes());
        // x is declared after l and so is destroyed first. Dropping the links here keeps l's
        // destructor from walking to a dead record.
        l.list.destroy();
    }
}

TEST_F(ContextListTest, FastPathGoldenByPeerVersion) {
    struct Case {
        int peer;
        std::vector<uint8_t> want;
    };
    // Locate flag 1, delete flag 0, mode 1; element "x" (7); "off" is not
    // routed.
    WireBytes v204, v150, v99;
    // Peer 150 gets a count of 1 after the mode, with the disabled record left out, and no end
    // marker. Peer 99 gets the same without the leading locate flag.
    v204.i(1).i(0).i(1);
    item_fast(v204, "x", 7).str_elem(kEnd);
    v150.i(1).i(0).i(1).i(1);
    item_fast(v150, "x", 7);
    v99.i(0).i(1).i(1);
    item_fast(v99, "x", 7);
    const Case cases[] = {{204, v204}, {150, v150}, {99, v99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        ContextList<Item> l;
        l.deleteElements = 0;
        l.referenceElements = false;
        Item x("x", 7), off("off", 1);
        off.enabled = 0;
        l.insert_last(&off);
        l.insert_last(&x);
        WireEncoder enc(c.peer);
        events().clear();
        ASSERT_TRUE(l.routeFastPath(enc.s()));
        EXPECT_EQ(enc.bytes(), c.want);
        // Each written element under its read lock, the key taken before.
        EXPECT_EQ(events(), (std::vector<std::string>{"lock x", "unlock x"}));
        l.list.destroy();
    }
}

TEST_F(ContextListTest, EmptyListsInEachForm) {
    ContextList<Item> l;
    struct Case {
        int peer;
        std::vector<uint8_t> want;
    };
    // The flags and the mode are 1 by default. An empty list still sends its header and then the
    // marker, or a count of 0 to the older peers.
    const Case cases[] = {
        {204, WireBytes().i(1).i(1).i(1).str_elem(kEnd)},
        {150, WireBytes().i(1).i(1).i(1).i(0)},
        {99, WireBytes().i(1).i(1).i(0)},
    };
    for (const Case& c : cases) {
        WireEncoder enc(c.peer);
        ASSERT_TRUE(l.encodeFastPath(enc.s()));
        EXPECT_EQ(enc.bytes(), c.want) << c.peer;
    }
}

TEST_F(ContextListTest, FlagsSentFollowTheStreamSettings) {
    struct Case {
        int setting;
        int own;
        int sent;
    };
    // Setting 0 sends 0 even for a flag of 1, setting 2 passes the list's own flag on, and other
    // values such as 7 count as 1.
    const Case cases[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 0}, {2, 1, 1}, {7, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting * 10 + c.own);
        ContextList<Item> l;
        l.locateElements = c.own;
        l.deleteElements = c.own;
        WireEncoder enc;
        tq_list_locate_setting(enc.s()) = c.setting;
        tq_list_delete_setting(enc.s()) = c.setting;
        ASSERT_TRUE(l.encodeFastPath(enc.s()));
        EXPECT_EQ(enc.bytes(), WireBytes().i(c.sent).i(c.sent).i(1).str_elem(kEnd).bytes());
        // The write must not leave a changed setting behind on the stream, where the next list
        // would pick it up.
        EXPECT_EQ(tq_list_locate_setting(enc.s()), c.setting);
        WireEncoder plain;
        tq_list_locate_setting(plain.s()) = c.setting;
        tq_list_delete_setting(plain.s()) = c.setting;
        ASSERT_TRUE(l.route(plain.s()));
        EXPECT_EQ(plain.bytes(), WireBytes()
                                     .i(17)
                                     .i(5004)
                                     .int_elem(c.sent)
                                     .i(5003)
                                     .int_elem(c.sent)
                                     .i(5002)
                                     .int_elem(1)
                                     .i(5001)
                                     .str_elem(kEnd)
                                     .i(0)
                                     .bytes());
        EXPECT_EQ(tq_list_locate_setting(plain.s()), c.setting);
    }
}

// Receiving list X(1), Y(2); received list: X(10) and Z(30), sent with
// the given mode.
struct MergeCase {
    int mode;
    int delete_flag;
    std::vector<std::string> names;
    // What the receiver's original X holds afterwards: 10 when the received X was read into it, 1
    // when a new record was made instead.
    int x_value;
    std::vector<std::string> events;
};

class ContextListMergeTest : public ContextListTest,
                             public ::testing::WithParamInterface<std::tuple<MergeCase, bool>> {};

TEST_P(ContextListMergeTest, MergesByMode) {
    const auto& [c, fast] = GetParam();
    std::vector<uint8_t> wire;
    {
        ContextList<Item> sent;
        sent.deleteElements = c.delete_flag;
        sent.referenceElements = false;
        Item x("X", 10), z("Z", 30);
        sent.insert_last(&x);
        sent.insert_last(&z);
        WireEncoder enc;
        tq_list_mode(enc.s()) = c.mode;
        ASSERT_TRUE(fast ? sent.routeFastPath(enc.s()) : sent.route(enc.s()));
        wire = enc.bytes();
        // Both stack records go before sent does, and with a delete flag of 1 sent would also try
        // to delete them; freeing the links alone avoids both.
        sent.list.destroy();
    }
    // X is shared (someone else holds a reference too); Y is held by the
    // list alone.
    auto* x = new Item("X", 1);
    auto* y = new Item("Y", 2);
    // This brings X to one reference, and the insert below to two; Y gets its single one from the
    // list. Dropping both therefore destroys Y but not X.
    x->get_ref("test");
    {
        HookedList<Item> l;
        l.insert_last(x);
        l.insert_last(y);
        events().clear();
        WireDecoder dec(wire);
        ASSERT_TRUE(fast ? l.routeFastPath(dec.s()) : read_into(dec.s(), l));
        EXPECT_EQ(names(l), c.names);
        // The plain form restores the stream's mode; the fast path keeps the
        // last mode read.
        EXPECT_EQ(tq_list_mode(dec.s()), fast ? c.mode : 1);
        // The receiver's flags come from the sender.
        EXPECT_EQ(l.deleteElements, c.delete_flag);
        EXPECT_EQ(x->value, c.x_value);
        EXPECT_EQ(events(), c.events);
        events().clear();
    }
    // The shared record outlived the list, whatever the delete flag said.
    EXPECT_EQ(x->display_ref(), 1);
    x->rel_ref("test");
}

// Ten runs, five merge cases in both forms. The two replace cases differ in the delete flag alone
// and expect the same log, since with references held the flag does not decide an element's end.
// The update cases expect no hook for X because it never leaves the list.
INSTANTIATE_TEST_SUITE_P(
    Modes, ContextListMergeTest,
    ::testing::Combine(::testing::Values(
                           // Replace: X and Y dropped first through their references (Y,
                           // held by the list alone, goes), then X and Z arrive as new
                           // records.
                           MergeCase{0,
                                     1,
                                     {"X", "Z"},
                                     1,
                                     {"delete X", "-ref X", "delete Y", "-ref Y", "del Y", "insert X", "+ref X",
                                      "insert Z", "+ref Z"}},
                           MergeCase{0,
                                     0,
                                     {"X", "Z"},
                                     1,
                                     {"delete X", "-ref X", "delete Y", "-ref Y", "del Y", "insert X", "+ref X",
                                      "insert Z", "+ref Z"}},
                           // Update: X in place without hooks, Z appended.
                           MergeCase{1, 0, {"X", "Y", "Z"}, 10, {"insert Z", "+ref Z"}},
                           // Update existing only: Z read and dropped.
                           MergeCase{2, 0, {"X", "Y"}, 10, {"del Z"}},
                           // Any other mode: everything received is added without matching.
                           MergeCase{3, 0, {"X", "Y", "X", "Z"}, 1, {"insert X", "+ref X", "insert Z", "+ref Z"}}),
                       ::testing::Bool()));

TEST_F(ContextListTest, RoundTripsAtPeerVersions) {
    struct Case {
        int peer;
        bool fast;
    };
    const Case cases[] = {{204, false}, {204, true}, {150, false}, {150, true}, {99, false}, {99, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer * 10 + c.fast);
        ContextList<Item> sent;
        // The list holds the single reference on each new record and so frees them. Values are
        // squares, which makes the last one, n4, 16 in the check below.
        for (int i = 0; i < 5; ++i) sent.insert_last(new Item(("n" + std::to_string(i)).c_str(), i * i));
        WireEncoder enc(c.peer);
        tq_list_mode(enc.s()) = 0;
        ASSERT_TRUE(c.fast ? sent.routeFastPath(enc.s()) : sent.route(enc.s()));
        ContextList<Item> got;
        WireDecoder dec(enc.bytes(), c.peer);
        ASSERT_TRUE(c.fast ? got.routeFastPath(dec.s()) : read_into(dec.s(), got));
        EXPECT_TRUE(dec.at_end());
        EXPECT_EQ(names(got), names(sent));
        EXPECT_EQ(got.list.tail->element->value, 16);
    }
}

TEST_F(ContextListTest, OlderPeerCountStopsTheReader) {
    // Count 2: two elements and nothing read after them; count 0: nothing
    // after the header.
    WireBytes two;
    two.i(1).i(1).i(1).i(2);
    item_fast(two, "a", 1);
    item_fast(two, "b", 2);
    // 12345 stands behind the list. A reader that took one more key after the count ran out would
    // consume it, and the check at the end would not find it.
    two.i(12345);
    for (auto [wire, n] : {std::pair{two.bytes(), 2}, std::pair{WireBytes().i(1).i(1).i(1).i(0).i(12345).bytes(), 0}}) {
        ContextList<Item> got;
        WireDecoder dec(wire, 150);
        ASSERT_TRUE(got.decodeFastPath(dec.s()));
        EXPECT_EQ(got.list.count, n);
        int rest = 0;
        ASSERT_TRUE(xdr_int(tq_xdr(dec.s()), &rest));
        EXPECT_EQ(rest, 12345);
    }
}

TEST_F(ContextListTest, StringKeyOtherThanTheMarkerIsAKey) {
    WireBytes w;
    w.i(1).i(1).i(1);
    // The comparison is with this list's exact marker, so the marker text of another list kind is
    // an ordinary key and an ordinary name.
    item_fast(w, ".end of attributed list.", 3).str_elem(kEnd);
    ContextList<Item> got;
    WireDecoder dec(w);
    ASSERT_TRUE(got.decodeFastPath(dec.s()));
    EXPECT_EQ(names(got), (std::vector<std::string>{".end of attributed list."}));
}

TEST_F(ContextListTest, LocateAndAllocate) {
    // Known records are looked up (and referenced once by the list); with
    // locateElements 0 the plain reader makes them by key before reading.
    auto* known = new LocItem("K", 1);
    known->get_ref("registry");
    LocItem::known()["K"] = known;
    WireBytes plain_body;
    // Fed to decode below as the elements part alone: no list type, no header items, and a record
    // whose body sets the value but not the name.
    plain_body.str_elem("K").i(kLocItemType).i(91102).int_elem(50).i(0);
    plain_body.str_elem(kEnd);
    {
        ContextList<LocItem> l;
        events().clear();
        WireDecoder dec(plain_body);
        ASSERT_TRUE(l.decode(TQS_ContextListElements, dec.s()));
        ASSERT_EQ(l.list.count, 1);
        EXPECT_EQ(l.list.head->element, known);
        EXPECT_EQ(known->value, 50);
        EXPECT_EQ(known->display_ref(), 2); // the registry's and the list's
        // The lookup takes a reference for the caller, the list adds its own and the lookup's is
        // given back: 1 + 1 + 1 - 1 leaves 2.
        EXPECT_EQ(events(), (std::vector<std::string>{"+ref K", "+ref K", "-ref K"}));
        l.deleteElements = 0;
    }
    EXPECT_EQ(known->display_ref(), 1);
    {
        ContextList<LocItem> l;
        l.locateElements = 0;
        events().clear();
        WireDecoder dec(plain_body);
        ASSERT_TRUE(l.decode(TQS_ContextListElements, dec.s()));
        ASSERT_EQ(l.list.count, 1);
        // The registry has a K, yet with the lookup switched off a new record must be made and
        // read; it gets the list's reference alone.
        EXPECT_NE(l.list.head->element, known);
        EXPECT_EQ(l.list.head->element->value, 50);
        EXPECT_EQ(events(), (std::vector<std::string>{"allocate K", "+ref K"}));
    }
    {
        // A record found by lookup entered the list before its read; it stays
        // when the read fails.
        ContextList<LocItem> l;
        l.deleteElements = 0;
        WireDecoder dec(WireBytes().str_elem("K").i(kLocItemType).i(91102));
        EXPECT_EQ(l.decode(TQS_ContextListElements, dec.s()), 0);
        EXPECT_EQ(l.list.count, 1);
    }
}

TEST_F(ContextListTest, ReadFailuresKeepWhatWasRead) {
    WireBytes good;
    good.i(1).i(1).i(1);
    item_fast(good, "a", 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        // Elements left in the list after the failure: the complete "a" stays, the item that
        // failed does not, and a cut header leaves none.
        int kept;
    };
    const Case cases[] = {
        {"truncated after one element", good.bytes(), 1},
        {"element cut short", WireBytes(good).str_elem("b").i(kItemType).s("b").bytes(), 1},
        {"type without allocator", WireBytes(good).str_elem("c").i(3997).i(0).bytes(), 1},
        {"record of another list's type", WireBytes(good).str_elem("d").i(kTagType).i(0).bytes(), 1},
        {"header cut short", WireBytes().i(1).bytes(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContextList<Item> l;
        WireDecoder dec(c.wire);
        EXPECT_EQ(l.decodeFastPath(dec.s()), 0);
        EXPECT_EQ(l.list.count, c.kept);
    }
    // The plain reader: a new object whose read failed is not appended.
    ContextList<Item> l;
    WireBytes plain;
    plain.i(17).i(5002).int_elem(1).i(5001);
    item_plain(plain, "a", 1);
    // b's field number arrives without its value, so the half-read record must be destroyed, which
    // the fixture's count of live records confirms.
    plain.str_elem("b").i(kItemType).i(91102);
    WireDecoder dec(plain);
    EXPECT_EQ(read_into(dec.s(), l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{"a"}));
}

TEST_F(ContextListTest, ModeItemMustBeAnInteger) {
    ContextList<Item> l;
    // The string "0" is refused for its kind, although its text is a number, and the stream's mode
    // stays at 1.
    WireDecoder dec(WireBytes().str_elem("0"));
    EXPECT_EQ(l.decode(TQS_ContextListMode, dec.s()), 0);
    EXPECT_EQ(tq_list_mode(dec.s()), 1);
}

TEST_F(ContextListTest, ReferencesAndHooks) {
    auto* a = new Item("a");
    auto* b = new Item("b");
    a->get_ref("test");
    HookedList<Item> l;
    l.insert_last(a);
    l.insert_last(b);
    EXPECT_EQ(a->display_ref(), 2);
    Item stranger("s");
    EXPECT_EQ(l.delete_elem(&stranger), nullptr);
    events().clear();
    // delete_elem gives the element back, releasing only the list's hold.
    EXPECT_EQ(l.delete_elem(a), a);
    EXPECT_EQ(events(), (std::vector<std::string>{"delete a", "-ref a"}));
    EXPECT_EQ(a->display_ref(), 1);
    events().clear();
    l.clearList();
    // The hook comes before the release, while the element is still alive; b had the list's
    // reference alone and is destroyed by losing it.
    EXPECT_EQ(events(), (std::vector<std::string>{"delete b", "-ref b", "del b"}));
    a->rel_ref("test");
}

TEST_F(ContextListTest, FetchAndInsertOfTheFlags) {
    ContextList<Item> l;
    EXPECT_EQ(l.insert(TQS_ContextListDelete, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.deleteElements, 0);
    EXPECT_EQ(l.insert(TQS_ContextListLocate, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateElements, 0);
    // An unknown identifier is accepted and ignored: the answer is 1 as for a known one.
    EXPECT_EQ(l.insert(static_cast<TQ_Specification>(91999), Element::allocate_int(5)), 1);
    Element* e = l.fetch(TQS_ContextListLocate);
    ASSERT_NE(e, nullptr);
    int v = 9;
    e->to_int(v);
    EXPECT_EQ(v, 0);
    e->deallocate();
    // The mode belongs to the stream, not to the list, so there is nothing to fetch.
    EXPECT_EQ(l.fetch(TQS_ContextListMode), nullptr);
    // An unknown item inside a received list is read and ignored.
    WireDecoder dec(WireBytes().i(17).i(91999).int_elem(3).i(5001).str_elem(kEnd).i(0));
    EXPECT_TRUE(read_into(dec.s(), l));
}

TEST_F(ContextListTest, InsertOfTheElementsIdentifierStops) {
    // The insert ends the process. In the threadsafe style gtest runs it in a child started
    // afresh, so the parent's tests go on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ContextList<Item> l;
    EXPECT_DEATH(l.insert(TQS_ContextListElements, nullptr), "");
}

TEST_F(ContextListTest, ListWithoutReferencesDestroysByTheDeleteFlag) {
    Item held("held");
    {
        ContextList<Item> l;
        l.referenceElements = false;
        l.deleteElements = 0;
        l.insert_last(&held);
    }
    auto* owned = new Item("owned");
    ContextList<Item> l;
    l.referenceElements = false;
    // deleteElements keeps its default of 1 here, so clearing the list destroys the record, and
    // without references the log has no -ref entry.
    l.insert_last(owned);
    events().clear();
    l.clearList();
    EXPECT_EQ(events(), (std::vector<std::string>{"del owned"}));
}

TEST_F(ContextListTest, DestructorReleasesReferencedElements) {
    auto* a = new Item("a");
    a->get_ref("test");
    // Either delete flag must give back exactly the list's reference, taking the count from 2 to 1
    // with a still held by the test.
    for (int del : {0, 1}) {
        {
            ContextList<Item> l;
            l.deleteElements = del;
            l.insert_last(a);
            EXPECT_EQ(a->display_ref(), 2);
        }
        EXPECT_EQ(a->display_ref(), 1) << del;
    }
    {
        ContextList<Item> l;
        l.insert_last(a);
        // Leaves the list with the last reference, so its destructor must destroy a.
        a->rel_ref("test");
        events().clear();
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"-ref a", "del a"}));
}

} // namespace
