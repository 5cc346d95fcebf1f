// Single-threaded behaviour of the semaphores and the configuration lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread/Semaphore.h"
#include "thread/threadtest_util.h"

namespace {

// One row of the table: how the lock is built, the steps applied to it and what it must report at
// the end. Each step needs its own entry in results, since the loop reads both with one index.
struct LockCase {
    const char* what;
    // 1 makes a lock, 0 a counting semaphore without tokens.
    int value;
    // Shared holds the lock is built with; no thread took them through pr().
    int shared;
    std::vector<std::string> ops; // p pr v P(pr_promote) U(promote) D(demote) T(try_p)
    std::vector<int> results;
    const char* state;
    int count;
};

// Maps a step's letter to the call and passes its result on. An unknown letter fails the test, and
// -99 matches no result in the table.
int apply(Semaphore& s, const std::string& op) {
    if (op == "p") return s.p();
    if (op == "pr") return s.pr();
    if (op == "v") return s.v();
    if (op == "P") return s.pr_promote();
    if (op == "U") return s.promote();
    if (op == "D") return s.demote();
    if (op == "T") return s.try_p();
    ADD_FAILURE() << "bad op " << op;
    return -99;
}

// Runs each row on a fresh semaphore. For "posted once, taken once", v adds a token and answers 0,
// the first T takes it and answers 0, and the second finds none and answers -1.
TEST(SemaphoreStates, SequencesEndInTheExpectedState) {
    const std::vector<LockCase> cases = {
        {"new lock", 1, 0, {}, {}, "Unlocked", 0},
        {"exclusive", 1, 0, {"p"}, {0}, "Locked Exclusive", 0},
        {"two readers", 1, 0, {"pr", "pr"}, {0, 0}, "Shared Lock", 2},
        {"reader leaves", 1, 0, {"pr", "pr", "v"}, {0, 0, 0}, "Shared Lock", 1},
        {"writer leaves", 1, 0, {"p", "v"}, {0, 0}, "Unlocked", 0},
        {"release of an unlocked lock is refused", 1, 0, {"v"}, {-1}, "Unlocked", 0},
        {"second release refused", 1, 0, {"p", "v", "v"}, {0, 0, -1}, "Unlocked", 0},
        {"promotion", 1, 0, {"P", "U"}, {0, 0}, "Locked Exclusive", 0},
        {"promotion then release", 1, 0, {"P", "U", "v"}, {0, 0, 0}, "Unlocked", 0},
        {"demotion", 1, 0, {"p", "D"}, {0, 0}, "Shared Lock", 1},
        {"demote without the write hold", 1, 0, {"pr", "D"}, {0, -1}, "Shared Lock", 1},
        {"promote without a shared hold", 1, 0, {"U"}, {-1}, "Unlocked", 0},
        {"promotable hold is shared", 1, 0, {"P", "pr"}, {0, 0}, "Shared Lock", 2},
        {"try while shared", 1, 0, {"pr", "T"}, {0, -1}, "Shared Lock", 1},
        {"try while free", 1, 0, {"T"}, {0}, "Locked Exclusive", 0},
        {"held for read by three", 1, 3, {}, {}, "Shared Lock", 3},
        {"three anonymous readers leave", 1, 3, {"v", "v", "v", "v"}, {0, 0, 0, -1}, "Unlocked", 0},
        {"counting: no token", 0, 0, {"T"}, {-1}, "Locked Exclusive", 0},
        {"counting: posted once, taken once", 0, 0, {"v", "T", "T"}, {0, 0, -1}, "Locked Exclusive", 0},
        {"counting: tokens add up", 0, 0, {"v", "v", "v", "p"}, {0, 0, 0, 0}, "Unlocked", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Semaphore s(c.value, c.shared, Semaphore::SEM_DEFAULT);
        EXPECT_EQ(s.counting(), c.value == 0);
        for (size_t i = 0; i < c.ops.size(); ++i) EXPECT_EQ(apply(s, c.ops[i]), c.results[i]) << "op " << i;
        EXPECT_STREQ(s.state(), c.state);
        // For a lock this is the number of shared holds, for a counting semaphore the tokens left:
        // three posts and one take give 2, and the state then reads "Unlocked". With no token it
        // reads "Locked Exclusive".
        EXPECT_EQ(s.shared_count(), c.count);
    }
}

// The override counts the call and then passes it to the base class. One counted release shows
// that post_ready() went through the virtual v(), and the final state shows that the base release
// took place.
TEST(SemaphoreStates, PostReadyReleasesThroughTheVirtualRelease) {
    struct Counting : Semaphore {
        int releases = 0;
        int v() override {
            ++releases;
            return Semaphore::v();
        }
    } s;
    s.p();
    s.post_ready();
    EXPECT_EQ(s.releases, 1);
    EXPECT_STREQ(s.state(), "Unlocked");
}

// Acquiring writes two lines, the attempt and the success, and releasing writes one, so the five
// calls give 2 + 1 + 2 + 2 + 1 = 8.
TEST(SemaphoreTraces, NamedLocksTraceEveryStep) {
    TraceCapture cap;
    Semaphore s(1, 0);
    s.p("void f()", "spoolErrorLock");
    s.v("void f()", "spoolErrorLock");
    s.pr("int g(int)", "TqUser");
    s.pr("int g(int)", "TqUser");
    s.v("int g(int)", "TqUser");
    const std::vector<std::string> expected = {
        "LOCK: (void f()) Attempting to lock spoolErrorLock for write.  Current state is Unlocked, 0 shared locks\n",
        "void f() : Got spoolErrorLock write lock.  state = Locked Exclusive, 0 shared locks\n",
        "LOCK: (void f()) Releasing lock on spoolErrorLock.  state = Locked Exclusive, 0 shared locks\n",
        "LOCK: (int g(int)) Attempting to lock TqUser for read.  Current state is Unlocked, 0 shared locks\n",
        "int g(int) : Got TqUser read lock.  state = Shared Lock, 1 shared locks\n",
        "LOCK: (int g(int)) Attempting to lock TqUser for read.  Current state is Shared Lock, 1 shared locks\n",
        "int g(int) : Got TqUser read lock.  state = Shared Lock, 2 shared locks\n",
        "LOCK: (int g(int)) Releasing lock on TqUser.  state = Shared Lock, 2 shared locks\n",
    };
    auto lines = cap.lines();
    // Stops the test on a different length, so the loop cannot index past the expected lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].first, D_LOCK);
        EXPECT_EQ(lines[i].second, expected[i]);
    }
    EXPECT_STREQ(s.state(), "Shared Lock");
    // The last trace line still says 2 shared locks because a release is traced before it is done;
    // one hold remains afterwards.
    EXPECT_EQ(s.shared_count(), 1);
}

// The same calls without a function and lock name must work silently.
TEST(SemaphoreTraces, UntracedFormsWriteNothing) {
    TraceCapture cap;
    Semaphore s(1, 0);
    s.p();
    s.v();
    s.pr();
    s.v();
    EXPECT_TRUE(cap.lines().empty());
}

// A refused release answers -1 and changes neither state nor count, so that a stray v() cannot
// upset later users of the lock.
TEST(ConfigLock, ReleaseWithoutAHoldIsRefusedAndCountsStay) {
    TraceCapture cap;
    SemaphoreConfig c;
    EXPECT_EQ(c.v("void ZmDaemon::shutdown()"), -1);
    EXPECT_STREQ(c.state(), "Unlocked");
    EXPECT_EQ(c.shared_count(), 0);
    // The refusal is logged once under the caller's name, without the line that an actual release
    // writes.
    EXPECT_EQ(cap.count("void ZmDaemon::shutdown()"), 1);
    EXPECT_EQ(cap.count("Unlocked Configuration"), 0); // no release was done

    c.pr();
    c.pr();
    EXPECT_EQ(c.my_shared(), 2);
    EXPECT_EQ(c.v(), 0);
    EXPECT_EQ(c.v(), 0);
    EXPECT_EQ(c.v(), -1); // a third release would have made the count negative
    EXPECT_EQ(c.shared_count(), 0);
    EXPECT_STREQ(c.state(), "Unlocked");
    // The lock still works after the refusals.
    c.p();
    // A count gone wrong in the refusals above would show here, as the exclusive request needs a
    // lock without holds.
    EXPECT_STREQ(c.state(), "Locked Exclusive");
    EXPECT_EQ(c.v(), 0);
    EXPECT_STREQ(c.state(), "Unlocked");
}

// A thread cannot turn its shared hold into an exclusive one in a single step here: it releases,
// then asks anew, and goes back the same way. The first pr() has no name and leaves no trace, so
// the four named calls give 1 + 2 + 1 + 2 = 6 lines.
TEST(ConfigLock, TradingSharedForExclusiveTracesEachStep) {
    TraceCapture cap;
    SemaphoreConfig c;
    c.pr(); // the hold every transaction thread starts with
    c.v("drain");
    c.p("drain");
    EXPECT_EQ(c.my_exclusive(), 1);
    EXPECT_EQ(c.my_shared(), 0);
    c.v("drain");
    c.pr("drain");
    EXPECT_EQ(c.my_shared(), 1);
    const std::vector<std::string> expected = {
        "LOCK: drain: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
        "LOCK: drain: Attempting to lock Configuration for write, (Current state is Unlocked)\n",
        "drain: Got Configuration write lock, (Current state is Locked Exclusive)\n",
        "LOCK: drain: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
        "LOCK: drain: Attempting to lock Configuration for read, (Current state is Unlocked)\n",
        "drain: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n",
    };
    // Unlike the plain semaphore, the configuration lock traces a release after it is done, so its
    // lines already read "Unlocked" with 0 remaining.
    EXPECT_EQ(cap.texts(D_LOCK), expected);
    c.v();
}

// Exclusive holds are given back before shared ones. Two exclusive and one shared go from 2 to 1
// to 0 exclusive in two releases, which leaves "Shared Lock", and the third release frees the
// lock.
TEST(ConfigLock, HoldsNestWithinOneThread) {
    SemaphoreConfig c;
    c.p();
    c.p();  // re-entrant exclusive
    c.pr(); // a shared hold under the own exclusive one does not wait
    EXPECT_EQ(c.my_exclusive(), 2);
    EXPECT_EQ(c.v(), 0);
    EXPECT_EQ(c.v(), 0);
    EXPECT_STREQ(c.state(), "Shared Lock");
    EXPECT_EQ(c.v(), 0);
    EXPECT_STREQ(c.state(), "Unlocked");

    // A shared holder asking for the exclusive hold is not kept out by itself.
    c.pr();
    c.p();
    // The thread now has one hold of each kind, hence the two releases that follow.
    EXPECT_STREQ(c.state(), "Locked Exclusive");
    c.v();
    c.v();
    EXPECT_STREQ(c.state(), "Unlocked");
}

// yield_shared() answers how many holds it gave up, and that number must go to retake_shared() to
// restore the same depth.
TEST(ConfigLock, ReleaseMineAndYieldGiveHoldsBack) {
    SemaphoreConfig c;
    c.pr();
    c.pr();
    EXPECT_EQ(c.yield_shared(), 2);
    EXPECT_EQ(c.shared_count(), 0);
    c.retake_shared(2);
    EXPECT_EQ(c.shared_count(), 2);
    c.p();
    EXPECT_EQ(c.yield_shared(), 0); // an exclusive holder keeps everything
    // The thread has two shared holds and one exclusive. The answer counts just the shared ones,
    // but the exclusive hold is gone too, as the state shows.
    EXPECT_EQ(c.release_mine(), 2);
    EXPECT_STREQ(c.state(), "Unlocked");
    EXPECT_EQ(c.shared_count(), 0);
    EXPECT_EQ(c.v(), -1);
}

// Yield takes no lock as argument and works on the global one, so the test has to use that as
// well. The inner block ends the object's life, and its destructor takes the hold back.
TEST(ConfigLock, YieldGivesTheProcessHoldsUpForItsLifetime) {
    SemaphoreConfig& g = SemaphoreConfig::global();
    g.pr();
    {
        SemaphoreConfig::Yield y;
        EXPECT_EQ(y.given(), 1);
        EXPECT_EQ(g.my_shared(), 0);
        EXPECT_STREQ(g.state(), "Unlocked");
    }
    EXPECT_EQ(g.my_shared(), 1);
    // The global lock outlives this test, so the hold must be returned or later tests in the
    // process would find it taken.
    EXPECT_EQ(g.v(), 0);
}

} // namespace
