// The job and step stores: what find, enqueue and dequeue do to the
// stored records' reference counts, and the order of a walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resmgr/store/ResMgrStores.h"

namespace {

Job* newJob(const char* id) {
    Job* j = new Job;
    j->id(string(id));
    j->get_ref("test"); // the test's own reference
    return j;
}

std::vector<std::string> walk(ResMgrJobStore& store) {
    std::vector<std::string> ids;
    SimpleVector<BT_Path::PList> path(0, 5);
    store.lock_shared();
    for (Job* j = store.locate_first(path); j; j = store.locate_next(path)) ids.emplace_back(j->id().c_str());
    store.unlock();
    return ids;
}

} // namespace

// One row: an operation on the store, its key, the record it names (for
// enqueue), the answer it must give and the reference counts of the two
// records afterwards (the test holds one on each throughout).
TEST(ResMgrStores, FindEnqueueDequeueKeepTheReferenceRules) {
    ResMgrJobStore store(job_id_compare);
    Job* first = newJob("node1.4");
    Job* twin = newJob("node1.4"); // same identifier, another record
    enum Op { FIND, ENQUEUE, DEQUEUE };
    struct Row {
        const char* what;
        Op op;
        const char* key;
        Job* record;
        int answer; // enqueue/dequeue: 1 or 0; find: 1 found, 0 not
        int firstRefs, twinRefs;
    };
    const Row rows[] = {
        {"find in an empty store", FIND, "node1.4", nullptr, 0, 1, 1},
        {"dequeue an absent key", DEQUEUE, "node1.4", nullptr, 0, 1, 1},
        {"enqueue takes one reference", ENQUEUE, "node1.4", first, 1, 2, 1},
        {"a second record of the key is refused", ENQUEUE, "node1.4", twin, 0, 2, 1},
        {"find hands the caller a reference", FIND, "node1.4", nullptr, 1, 3, 1},
        {"find of another key changes nothing", FIND, "node1.40", nullptr, 0, 3, 1},
        {"dequeue drops the store's reference only", DEQUEUE, "node1.4", nullptr, 1, 2, 1},
        {"a second dequeue finds nothing", DEQUEUE, "node1.4", nullptr, 0, 2, 1},
        {"the key is free again", ENQUEUE, "node1.4", twin, 1, 2, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        string key(r.key);
        int answer = 0;
        switch (r.op) {
            case FIND: {
                Job* found = store.find(&key);
                answer = found ? 1 : 0;
                if (found) {
                    EXPECT_EQ(found, r.firstRefs == 3 ? first : twin);
                }
                break;
            }
            case ENQUEUE: answer = store.enqueue(r.record, &key); break;
            case DEQUEUE: answer = store.dequeue(&key); break;
        }
        EXPECT_EQ(answer, r.answer);
        EXPECT_EQ(first->display_ref(), r.firstRefs);
        EXPECT_EQ(twin->display_ref(), r.twinRefs);
    }
    // The reference that find handed out, then the test's own.
    first->rel_ref(nullptr);
    first->rel_ref("test");
    string key("node1.4");
    Job* stored = store.find(&key);
    ASSERT_EQ(stored, twin);
    stored->rel_ref(nullptr);
    EXPECT_EQ(store.dequeue(&key), 1);
    twin->rel_ref("test");
}

TEST(ResMgrStores, WalksInByteOrderOfTheIdentifiers) {
    ResMgrJobStore store(job_id_compare);
    EXPECT_TRUE(walk(store).empty());
    std::vector<Job*> jobs;
    for (const char* id : {"J9", "J10", "a.1", "J1", "B"}) {
        Job* j = newJob(id);
        string k(id);
        ASSERT_EQ(store.enqueue(j, &k), 1);
        jobs.push_back(j);
    }
    EXPECT_EQ(walk(store), (std::vector<std::string>{"B", "J1", "J10", "J9", "a.1"}));
    for (Job* j : jobs) {
        string k = j->id();
        EXPECT_EQ(store.dequeue(&k), 1);
        j->rel_ref("test");
    }
    EXPECT_TRUE(walk(store).empty());
}

TEST(ResMgrStores, StepsAreKeyedByTheirJobAndNumber) {
    ResMgrStepStore steps(step_id_compare);
    Job* job = newJob("node1.7");
    std::vector<Step*> made;
    for (int n : {10, 2}) {
        Step* s = new Step;
        s->number = n;
        s->setJob(job);
        s->get_ref("test");
        string k = s->id();
        ASSERT_EQ(steps.enqueue(s, &k), 1);
        made.push_back(s);
    }
    string key("node1.7.2");
    Step* found = steps.find(&key);
    ASSERT_EQ(found, made[1]);
    EXPECT_EQ(found->display_ref(), 3);
    found->rel_ref(nullptr);
    string missing("node1.7");
    EXPECT_EQ(steps.find(&missing), nullptr);
    for (Step* s : made) {
        string k = s->id();
        EXPECT_EQ(steps.dequeue(&k), 1);
        EXPECT_EQ(s->display_ref(), 1);
        s->setJob(nullptr);
        s->rel_ref("test");
    }
    job->rel_ref("test");
}
