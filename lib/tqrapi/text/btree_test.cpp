#include "tqrapi/text/BTree.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/BTreeManager.h"
#include "tqrapi/text/BitVector.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tqstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// A path vector of the shape the callers use (index operator, grows).
struct PathVec {
    std::vector<BT_Path::PList> v;
    BT_Path::PList& operator[](int i) {
        if (static_cast<size_t>(i) >= v.size()) v.resize(static_cast<size_t>(i) + 1);
        return v[static_cast<size_t>(i)];
    }
};

struct Rec {
    string id;
    int refs = 0;
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
};

// compare(element, key): the element's id against a key text.
int rec_compare(void* element, void* key) {
    int c = strcmpx(static_cast<Rec*>(element)->id.c_str(), static_cast<string*>(key)->c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int int_compare(void* element, void* key) {
    int a = *static_cast<int*>(element), b = *static_cast<int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> walk(BT_Path& cur) {
    PathVec p;
    std::vector<int> out;
    for (void* e = cur.locate_first(p); e; e = cur.locate_next(p)) out.push_back(*static_cast<int*>(e));
    return out;
}

// Inserts through locate + insert at the path, as the daemons do.
bool insert_value(BT_Path& cur, int* v) {
    PathVec p;
    if (cur.locate_value(p, v)) return false;
    return cur.insert_element(p, v) == 1;
}

TEST(BTree, SearchInsertDeleteAndOrderedWalk) {
    BTree tree(int_compare);
    BT_Path cur(&tree);
    EXPECT_TRUE(walk(cur).empty());
    PathVec p;
    int k = 5;
    EXPECT_EQ(cur.locate_value(p, &k), nullptr);
    EXPECT_EQ(cur.locate_next(p), nullptr);

    std::vector<int> values = {50, 20, 80, 10, 30, 70, 90, 25, 35, 5};
    for (int& v : values) ASSERT_TRUE(insert_value(cur, &v));
    int dup = 30;
    EXPECT_FALSE(insert_value(cur, &dup)); // the key is present
    EXPECT_EQ(tree.count(), 10);
    EXPECT_EQ(walk(cur), (std::vector<int>{5, 10, 20, 25, 30, 35, 50, 70, 80, 90}));
    EXPECT_TRUE(tree.verify());

    // A miss leaves the path at the insertion point: next is the successor.
    int probe = 31;
    EXPECT_EQ(cur.locate_value(p, &probe), nullptr);
    void* after = cur.locate_next(p);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*static_cast<int*>(after), 35);
    int low = 1, high = 95; // before the first, after the last
    EXPECT_EQ(cur.locate_value(p, &low), nullptr);
    EXPECT_EQ(*static_cast<int*>(cur.locate_next(p)), 5);
    EXPECT_EQ(cur.locate_value(p, &high), nullptr);
    EXPECT_EQ(cur.locate_next(p), nullptr);

    // Delete the root-ish node with two children, a leaf and a one-child node.
    for (int key : {50, 5, 80}) {
        SCOPED_TRACE(key);
        ASSERT_NE(cur.locate_value(p, &key), nullptr);
        EXPECT_EQ(cur.delete_element(p), 1);
        EXPECT_EQ(cur.delete_element(p), 0); // the path is no longer at an element
        EXPECT_TRUE(tree.verify());
    }
    EXPECT_EQ(walk(cur), (std::vector<int>{10, 20, 25, 30, 35, 70, 90}));
    int absent = 50;
    EXPECT_EQ(cur.locate_value(p, &absent), nullptr);
    EXPECT_EQ(cur.delete_element(p), 0);
}

TEST(BTree, DeletingWhileWalkingVisitsEveryOtherElementOnce) {
    BTree tree(int_compare);
    BT_Path cur(&tree);
    std::vector<int> values(200);
    for (int i = 0; i < 200; ++i) values[static_cast<size_t>(i)] = i;
    for (int& v : values) ASSERT_TRUE(insert_value(cur, &v));
    PathVec p;
    std::vector<int> seen;
    for (void* e = cur.locate_first(p); e; e = cur.locate_next(p)) {
        int v = *static_cast<int*>(e);
        seen.push_back(v);
        if (v % 2 == 0) {
            ASSERT_EQ(cur.delete_element(p), 1);
        }
    }
    EXPECT_EQ(seen.size(), 200u);
    std::vector<int> left = walk(cur);
    ASSERT_EQ(left.size(), 100u);
    for (int v : left) EXPECT_EQ(v % 2, 1);
    EXPECT_TRUE(tree.verify());
}

TEST(BTree, StalePathsAreRefusedNotFollowedIntoFreedNodes) {
    BTree tree(int_compare);
    BT_Path cur(&tree);
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(insert_value(cur, &a));
    ASSERT_TRUE(insert_value(cur, &c));
    PathVec stale;
    EXPECT_EQ(cur.locate_value(stale, &b), nullptr); // insertion point for 2
    ASSERT_TRUE(insert_value(cur, &b));              // someone else inserts 2
    EXPECT_EQ(cur.insert_element(stale, &b), 0);     // no duplicate through the old path
    EXPECT_EQ(tree.count(), 3);

    PathVec walker;
    ASSERT_EQ(cur.locate_value(walker, &b), &b);
    PathVec other;
    ASSERT_EQ(cur.locate_value(other, &b), &b);
    ASSERT_EQ(cur.delete_element(other), 1); // the walker's node is gone
    EXPECT_EQ(cur.locate_next(walker), nullptr);
    EXPECT_EQ(cur.delete_element(walker), 0);
    EXPECT_EQ(walk(cur), (std::vector<int>{1, 3}));

    // The freed place is used again for a new element: the old path still
    // names the place, but not the element, and removes nothing.
    int d = 4;
    ASSERT_TRUE(insert_value(cur, &d));
    EXPECT_EQ(cur.delete_element(walker), 0);
    EXPECT_EQ(cur.locate_next(walker), nullptr);
    EXPECT_EQ(walk(cur), (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(tree.verify());
}

TEST(BTree, RandomOperationsMatchAnOrderedSet) {
    BTree tree(int_compare);
    BT_Path cur(&tree);
    std::vector<std::unique_ptr<int>> storage;
    std::map<int, int*> model;
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        int key = static_cast<int>(rng() % 2000);
        PathVec p;
        void* found = cur.locate_value(p, &key);
        ASSERT_EQ(found != nullptr, model.count(key) == 1);
        if (rng() % 3 == 0) {
            if (found) {
                ASSERT_EQ(cur.delete_element(p), 1);
                model.erase(key);
            }
        } else if (!found) {
            storage.push_back(std::make_unique<int>(key));
            ASSERT_EQ(cur.insert_element(p, storage.back().get()), 1);
            model[key] = storage.back().get();
        }
    }
    EXPECT_TRUE(tree.verify());
    EXPECT_EQ(tree.count(), static_cast<int>(model.size()));
    std::vector<int> expect;
    for (auto& kv : model) expect.push_back(kv.first);
    EXPECT_EQ(walk(cur), expect);
}

TEST(BTree, HundredThousandElementsInsertFindAndDrain) {
    constexpr int N = 100000;
    BTree tree(int_compare);
    BT_Path cur(&tree);
    std::vector<int> values(N);
    for (int i = 0; i < N; ++i) values[static_cast<size_t>(i)] = i;
    std::vector<int> order(values);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int k : order) ASSERT_TRUE(insert_value(cur, &values[static_cast<size_t>(k)]));
    EXPECT_EQ(tree.count(), N);
    EXPECT_TRUE(tree.verify());
    PathVec p;
    for (int k = 0; k < N; k += 997) ASSERT_EQ(cur.locate_value(p, &k), &values[static_cast<size_t>(k)]);
    std::vector<int> w = walk(cur);
    ASSERT_EQ(w.size(), static_cast<size_t>(N));
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    for (int k : order) {
        ASSERT_NE(cur.locate_value(p, &k), nullptr);
        ASSERT_EQ(cur.delete_element(p), 1);
    }
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(cur.locate_first(p), nullptr);
}

TEST(BTree, WorksWithTheLibraryPathVectorAndTheCursorsOwnPath) {
    BTree tree(int_compare);
    BT_Path cur(&tree);
    int a = 3, b = 1, c = 2;
    SimpleVector<BT_Path::PList> path(0, 5); // as the daemons create it
    for (int* v : {&a, &b, &c}) {
        ASSERT_EQ(cur.locate_value(path, v), nullptr);
        ASSERT_EQ(cur.insert_element(path, v), 1);
    }
    std::vector<int> seen;
    auto& own = cur.own_path();
    for (void* e = cur.locate_first(own); e; e = cur.locate_next(own)) seen.push_back(*static_cast<int*>(e));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(BTreeManager, ReferencesFollowTheStoreRules) {
    BTreeManager<Rec, string> store(rec_compare);
    Rec j9{"J9"}, j10{"J10"}, twin{"J9"};
    string k9("J9"), k10("J10"), missing("J11");
    EXPECT_EQ(store.enqueue(&j9, &k9), 1);
    EXPECT_EQ(store.enqueue(&j10, &k10), 1);
    EXPECT_EQ(j9.refs, 1);
    // A duplicate key answers 0, keeps the first record and adds no reference.
    EXPECT_EQ(store.enqueue(&twin, &k9), 0);
    EXPECT_EQ(twin.refs, 0);
    EXPECT_EQ(store.count(), 2);

    EXPECT_EQ(store.find(&k9), &j9);
    EXPECT_EQ(j9.refs, 2);
    EXPECT_EQ(store.find(&missing), nullptr);

    // Shared walk with the caller's own path, in compare order (J10 first).
    store.lock_shared();
    PathVec p;
    std::vector<std::string> order;
    for (Rec* r = store.locate_first(p); r; r = store.locate_next(p)) order.emplace_back(r->id.c_str());
    store.unlock();
    EXPECT_EQ(order, (std::vector<std::string>{"J10", "J9"}));

    EXPECT_EQ(store.dequeue(&missing), 0);
    EXPECT_EQ(store.dequeue(&k9), 1);
    EXPECT_EQ(j9.refs, 1); // exactly one dropped: the finder's stays
    EXPECT_EQ(store.find(&k9), nullptr);

    // A null key makes the record its own key.
    BTreeManager<Rec, Rec> self_keyed(
        [](void* e, void* k) { return strcmpx(static_cast<Rec*>(e)->id.c_str(), static_cast<Rec*>(k)->id.c_str()); });
    EXPECT_EQ(self_keyed.enqueue(&twin, nullptr), 1);
    EXPECT_EQ(self_keyed.enqueue(&j9, nullptr), 0);
}

TEST(BitVector, SetClearTestAndBounds) {
    BitVector v(65536);
    EXPECT_EQ(v.size(), 65536);
    v += 0;
    v += 63;
    v += 64;
    v += 65535;
    v += 65536; // outside: no effect
    v += -1;
    EXPECT_EQ(v.count(), 4);
    EXPECT_EQ(v.test(63), 1);
    EXPECT_EQ(v.test(65536), 0);
    EXPECT_EQ(v.next_set(1), 63);
    EXPECT_EQ(v.next_set(65), 65535);
    v -= 63;
    EXPECT_EQ(v.test(63), 0);
    EXPECT_EQ(v.next_set(1), 64);

    BitVector small(70);
    small.set_all();
    EXPECT_EQ(small.count(), 70);
    small.resize(10); // bits beyond the new size are gone
    EXPECT_EQ(small.count(), 10);
    small.resize(100); // and do not come back when it grows
    EXPECT_EQ(small.count(), 10);
    EXPECT_EQ(small.test(50), 0);
    small.reset();
    EXPECT_EQ(small.count(), 0);
    EXPECT_EQ(small.next_set(), -1);
}

} // namespace
