/*
 * Runs one thread that inserts and removes records against another that walks the store, then
 * checks the tree and the reference counts left behind. The writer takes the exclusive lock inside
 * each enqueue and dequeue, while the walker holds the shared lock over its whole walk, so a walk
 * sees an unchanging tree.
 */
#include "tqrapi/text/BTreeManager.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tqstring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct PathVec {
    std::vector<BT_Path::PList> v;
    BT_Path::PList& operator[](int i) {
        if (static_cast<size_t>(i) >= v.size()) v.resize(static_cast<size_t>(i) + 1);
        return v[static_cast<size_t>(i)];
    }
};

struct Rec {
    string id;
    int refs = 0; // changed only under the store's exclusive lock
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
};

int rec_compare(void* element, void* key) {
    return strcmpx(static_cast<Rec*>(element)->id.c_str(), static_cast<string*>(key)->c_str());
}

TEST(BTreeManager, ConcurrentFindersAndWritersKeepCounts) {
    BTreeManager<Rec, string> store(rec_compare);
    constexpr int N = 200;
    std::vector<Rec> recs(N);
    std::vector<string> keys(N);
    for (int i = 0; i < N; ++i) {
        keys[static_cast<size_t>(i)] = string::format("S%04d", i);
        recs[static_cast<size_t>(i)].id = keys[static_cast<size_t>(i)];
    }
    std::thread writer([&] {
        for (int round = 0; round < 20; ++round) {
            // From the second round on only the even records are missing, so enqueue answers 0 for
            // the odd ones and adds no reference.
            for (int i = 0; i < N; ++i) store.enqueue(&recs[static_cast<size_t>(i)], &keys[static_cast<size_t>(i)]);
            for (int i = 0; i < N; i += 2) store.dequeue(&keys[static_cast<size_t>(i)]);
        }
    });
    std::thread walker([&] {
        for (int round = 0; round < 50; ++round) {
            store.lock_shared();
            PathVec p;
            string last;
            for (Rec* r = store.locate_first(p); r; r = store.locate_next(p)) {
                EXPECT_LT(last, r->id);
                last = r->id;
            }
            store.unlock();
        }
    });
    writer.join();
    walker.join();
    EXPECT_TRUE(store.tree().verify());
    // After the last round the odd records hold the store's one reference; the even ones were
    // dequeued and are back at 0.
    for (int i = 0; i < N; ++i) EXPECT_EQ(recs[static_cast<size_t>(i)].refs, i % 2 ? 1 : 0) << i;
}

} // namespace
