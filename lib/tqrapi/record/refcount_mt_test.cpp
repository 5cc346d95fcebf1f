// Reference counts changed from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqrapi/record/Context.h"

namespace {

// Atomic because the destructor runs on whichever thread drops the last reference.
std::atomic<int> g_deleted{0};

class Counted : public Context {
public:
    ~Counted() override { ++g_deleted; }
};

TEST(RefCountMt, ConcurrentPairsKeepTheCountAndTheLastReleaseDeletesOnce) {
    g_deleted = 0;
    auto* c = new Counted;
    // Holds the count at 1 or more while the workers run. Without it, a worker's release could
    // reach 0 and delete the object under the others.
    c->get_ref("owner");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([c] {
            for (int i = 0; i < 20000; ++i) {
                c->get_ref("worker");
                c->rel_ref("worker");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(g_deleted, 0);

    // Many holders letting go at once: exactly one of them deletes.
    for (int t = 0; t < 8; ++t) c->get_ref("holder");
    threads.clear();
    for (int t = 0; t < 8; ++t) threads.emplace_back([c] { c->rel_ref("holder"); });
    // The ninth reference goes while the eight holders let go, so any thread may be the last and c
    // is off limits from here.
    c->rel_ref("owner");
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_deleted, 1);
}

} // namespace
