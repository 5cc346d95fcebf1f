// Lists through a connected socket pair, at the peer versions in use.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/containers/list_test_records.h"
#include "tqrapi/stream/TqStream.h"

using namespace listtest;

namespace {

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writer = new TqStream(new FileDesc(fds[0]));
        reader = new TqStream(new FileDesc(fds[1]));
        writer->set_timeout(20);
        reader->set_timeout(20);
    }
    ~SocketPair() {
        delete writer;
        delete reader;
    }
    TqStream* writer;
    TqStream* reader;
};

// Writes with `write` on one end (in its own thread, the socket buffer
// being smaller than a long list), ends the record, reads with `read` on
// the other end and checks that the whole record was consumed by reading
// one more int that follows it.
template <class W, class R>
void exchange(int peer, W write, R read) {
    SocketPair p;
    p.writer->setRemoteVersion(peer);
    p.reader->setRemoteVersion(peer);
    int write_rc = 0;
    std::thread t([&] {
        p.writer->encode();
        int tail = 777;
        write_rc = write(*p.writer) && p.writer->route(tail) && p.writer->endofrecord(1);
    });
    p.reader->decode();
    EXPECT_TRUE(read(*p.reader));
    int tail = 0;
    EXPECT_TRUE(p.reader->route(tail));
    EXPECT_EQ(tail, 777);
    t.join();
    EXPECT_TRUE(write_rc);
}

int read_into(TqStream& s, Element& target) {
    Element* t = &target;
    return Element::route_decode(s, t);
}

class ListSocketTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    static void SetUpTestSuite() { register_test_types(); }
    void SetUp() override {
        recording() = false;
        alive = items_alive();
    }
    void TearDown() override {
        for (auto& [n, p] : LocItem::known()) p->rel_ref("registry");
        LocItem::known().clear();
        recording() = true;
        EXPECT_EQ(items_alive(), alive);
    }
    int alive = 0;
};

TEST_P(ListSocketTest, ContextListRoundTrip) {
    const auto [peer, fast] = GetParam();
    ContextList<Item> sent;
    for (int i = 0; i < 2000; ++i) sent.insert_last(new Item(std::string("item").append(std::to_string(i)).c_str(), i));
    sent.list.head->element->enabled = 0; // not sent
    ContextList<Item> got;
    got.insert_last(new Item("item7", -1)); // updated in place (mode 1)
    exchange(
        peer, [&](TqStream& s) { return fast ? sent.routeFastPath(s) : sent.route(s); },
        [&](TqStream& s) { return fast ? got.routeFastPath(s) : read_into(s, got); });
    ASSERT_EQ(got.list.count, 1999);
    EXPECT_EQ(got.list.head->element->value, 7);
    EXPECT_EQ(got.list.tail->element->name, "item1999");
    EXPECT_EQ(got.list.tail->element->value, 1999);
}

TEST_P(ListSocketTest, AttributedListRoundTrip) {
    const auto [peer, fast] = GetParam();
    AttributedList<LocItem, Tag> sent;
    for (int i = 0; i < 50; ++i) {
        auto* m = new LocItem(std::string("m").append(std::to_string(i)).c_str(), i);
        auto* a = new AttributedList<LocItem, Tag>::AttributedAssociation(*m);
        a->attribute->level = 100 + i;
        sent.list.insert_last(a);
        // The receiver knows every machine by name.
        auto* known = new LocItem(m->name.c_str(), 0);
        known->get_ref("registry");
        LocItem::known()[m->name.c_str()] = known;
    }
    AttributedList<LocItem, Tag> got;
    exchange(
        peer, [&](TqStream& s) { return fast ? sent.routeFastPath(s) : sent.route(s); },
        [&](TqStream& s) { return fast ? got.routeFastPath(s) : read_into(s, got); });
    ASSERT_EQ(got.list.count, 50);
    auto* last = got.list.tail->element;
    EXPECT_EQ(last->object, LocItem::known()["m49"]);
    EXPECT_EQ(last->object->value, 49);
    EXPECT_EQ(last->attribute->level, 149);
}

// The plain form at every version; the fast path at 150 (count first, no
// marker) and 204.  A writer for a peer below 100 leaves out the locate
// flag, which only such an old reader expects; its bytes are checked in
// the golden tests.
INSTANTIATE_TEST_SUITE_P(Versions, ListSocketTest,
                         ::testing::Values(std::tuple{99, false}, std::tuple{150, false}, std::tuple{204, false},
                                           std::tuple{150, true}, std::tuple{204, true}));

TEST(ListSocketFailure, RecordCutShortFailsTheReadCleanly) {
    register_test_types();
    int alive = items_alive();
    SocketPair p;
    // The header and one key, then the record ends and the writer goes away.
    p.writer->encode();
    int header[] = {1, 1, 1};
    for (int& h : header) ASSERT_TRUE(p.writer->route(h));
    Element* key = Element::allocate_string("a");
    ASSERT_TRUE(tq_route_item(*p.writer, key));
    key->deallocate();
    ASSERT_TRUE(p.writer->endofrecord(1));
    delete p.writer;
    p.writer = nullptr;
    p.reader->decode();
    ContextList<Item> got;
    EXPECT_EQ(got.routeFastPath(*p.reader), 0);
    EXPECT_EQ(got.list.count, 0);
    EXPECT_EQ(items_alive(), alive);
}

} // namespace
