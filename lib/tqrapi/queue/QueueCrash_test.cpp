// Kill -9 tests: a child process changes the store and tells the parent, over
// a pipe, of every change that has answered success; the parent kills it at a
// random moment and checks that the files open and hold every acknowledged
// change, each batch whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueStore.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace tq::queue {
namespace {

using testing::TempDir;
using Model = std::map<std::string, std::string>;

// Scrambles a 64-bit value; overflow wraps, as unsigned arithmetic does. Equal input gives equal
// output, which lets parent and child work out the same operations and contents from one seed.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Deterministic content, different for every key and version.
std::string payload(const std::string& key, uint64_t ver, size_t len) {
    // The key and version at the front are never cut, so a len shorter than them gives a longer
    // text than asked for. std::hash agrees on both sides because the child is a fork of the
    // parent.
    std::string s = key + ":" + std::to_string(ver) + ":";
    uint64_t x = mix(ver ^ std::hash<std::string>()(key));
    while (s.size() < len) {
        x = mix(x);
        s.push_back(char('a' + x % 26));
    }
    return s;
}

// One change to the store, as plain numbers that both applyModel and applyStore can carry out.
// index matters only to UpdateStep and steps only to StoreJob; Draw uses none of the fields
// besides type.
struct Op {
    enum Type { StoreJob, UpdateJob, UpdateStep, Terminate, PutShare, EraseShare, Draw } type;
    int key;
    int index;
    int steps;
    uint64_t ver;
    size_t len;
};

// Depends on seed and i alone, so the parent can rebuild operation i without being told what it
// was. Of 100 values of t, 30 store a job, 15 update one, 20 update a step, 12 terminate, 8 put a
// share, 5 erase one and 10 draw a number; t = 70, for example, terminates.
Op makeOp(uint64_t seed, uint32_t i) {
    uint64_t r = mix(seed * 1000003 + i);
    Op op{};
    int t = int(r % 100);
    op.type = t < 30   ? Op::StoreJob
              : t < 45 ? Op::UpdateJob
              : t < 65 ? Op::UpdateStep
              : t < 77 ? Op::Terminate
              : t < 85 ? Op::PutShare
              : t < 90 ? Op::EraseShare
                       : Op::Draw;
    // Just 16 keys, so that operations keep hitting the same jobs. Different bits of r feed the
    // fields: index and steps run from 0 to 3 and len from 10 to 3009.
    op.key = 1 + int((r >> 8) % 16);
    op.index = int((r >> 16) % 4);
    op.steps = int((r >> 20) % 4);
    op.ver = mix(r);
    op.len = 10 + (r >> 32) % 3000;
    return op;
}

// Applies the operation to the expected contents. It must match applyStore case by case, down to
// the payload arguments, or the comparison after a kill fails without any loss in the store.
void applyModel(Model& m, const Op& op) {
    auto eraseSteps = [&](int key) {
        std::string p = stepPrefix(key);
        // Keys with a common prefix are neighbours in the sorted map. erase answers the next
        // entry, which is why the loop has no step of its own.
        for (auto it = m.lower_bound(p); it != m.end() && it->first.compare(0, p.size(), p) == 0;) it = m.erase(it);
    };
    switch (op.type) {
        case Op::StoreJob:
            // Storing a job replaces its steps: after three steps and then a store with one, only
            // step 0 may remain.
            eraseSteps(op.key);
            m[jobKey(op.key)] = payload(jobKey(op.key), op.ver, op.len);
            for (int i = 0; i < op.steps; ++i) m[stepKey(op.key, i)] = payload(stepKey(op.key, i), op.ver, op.len / 2);
            break;
        case Op::UpdateJob: m[jobKey(op.key)] = payload(jobKey(op.key), op.ver, op.len); break;
        case Op::UpdateStep: m[stepKey(op.key, op.index)] = payload(stepKey(op.key, op.index), op.ver, op.len); break;
        case Op::Terminate:
            m.erase(jobKey(op.key));
            eraseSteps(op.key);
            break;
        case Op::PutShare: m[fairShareKey("g" + std::to_string(op.key))] = payload("F", op.ver, op.len); break;
        case Op::EraseShare: m.erase(fairShareKey("g" + std::to_string(op.key))); break;
        // A drawn number changes no record the model knows; contents() leaves out the header key
        // to match.
        case Op::Draw: break;
    }
}

// Carries out the operation on the real store and answers 0 on success. number is written only by
// Draw, so for other operations it keeps the caller's 0.
int applyStore(QueueStore& q, const Op& op, int* number) {
    switch (op.type) {
        case Op::StoreJob: {
            std::vector<std::string> steps;
            for (int i = 0; i < op.steps; ++i) steps.push_back(payload(stepKey(op.key, i), op.ver, op.len / 2));
            return q.storeJob(op.key, payload(jobKey(op.key), op.ver, op.len), steps);
        }
        case Op::UpdateJob: return q.updateJob(op.key, payload(jobKey(op.key), op.ver, op.len));
        case Op::UpdateStep: return q.updateStep(op.key, op.index, payload(stepKey(op.key, op.index), op.ver, op.len));
        case Op::Terminate: return q.terminateJob(op.key);
        case Op::PutShare: return q.put(fairShareKey("g" + std::to_string(op.key)), payload("F", op.ver, op.len));
        case Op::EraseShare: return q.erase(fairShareKey("g" + std::to_string(op.key)));
        case Op::Draw: *number = q.getCluster(); return *number > 0 ? 0 : -1;
    }
    return -1;
}

// One message on the pipe: the index of the finished operation and the number it drew, or 0 if it
// drew none.
struct Ack {
    uint32_t op;
    int32_t number;
};

Model contents(QueueStore& q, size_t* bad) {
    Model m;
    QueueStore::ScanStats st;
    q.scan(
        "",
        [&](std::string_view k, std::string_view v) {
            if (k != kHeaderKey) m.emplace(k, v);
            return 0;
        },
        &st);
    *bad = st.bad;
    return m;
}

// Runs `body` in a child that dies with its parent; answers its pid and the
// read end of its acknowledgement pipe.
template <class Body>
pid_t spawn(int* readFd, Body body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int rc = 5;
        try {
            // An exception must not leave this block, or the child would go on running the
            // parent's test code. It becomes exit status 4; other statuses are the body's own
            // answers.
            rc = body(fds[1]);
        } catch (...) {
            rc = 4;
        }
        ::_exit(rc);
    }
    ::close(fds[1]);
    *readFd = fds[0];
    return pid;
}

// Reads whole acknowledgements until `want` have arrived (or the pipe ends);
// false when nothing came for a long time.
bool readAcks(int fd, std::vector<Ack>* acks, size_t want) {
    static_assert(sizeof(Ack) == 8);
    // With want at 0 this returns at once without reading; with SIZE_MAX it reads until the pipe
    // ends.
    while (acks->size() < want) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to 20 seconds for each message; a timeout and a poll error both count as
        // failure.
        if (::poll(&p, 1, 20000) <= 0) return false;
        Ack a;
        ssize_t r = ::read(fd, &a, sizeof a); // pipe writes of 8 bytes are atomic
        if (r == 0) return true;
        if (r != sizeof a) return false;
        acks->push_back(a);
    }
    return true;
}

// Kills the child, collects what it acknowledged before it died, reaps it.
// False when it ended some other way than by the signal.
bool killAndReap(pid_t pid, int fd, std::vector<Ack>* acks, std::string* why) {
    ::kill(pid, SIGKILL);
    // Messages written before the kill are still in the pipe. They must be collected, since the
    // child may have gone well past the count the parent waited for.
    bool ok = readAcks(fd, acks, SIZE_MAX);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok) *why = "acknowledgements stopped arriving";
    // A child that exited by itself was not stopped mid-work: it had a failing store or pipe, or
    // ran out of operations. Its status replaces the earlier reason.
    if (!WIFSIGNALED(status)) {
        *why = "child ended with status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    return ok;
}

TEST(QueueCrashTest, AcknowledgedChangesSurviveKillAtAnyMoment) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    std::mt19937_64 rng(20261221);
    // Carried from one iteration to the next, as the files are, so each child continues on what
    // the earlier kills left behind.
    Model model;
    int maxNumber = 0;
    size_t killsDuringFold = 0;
    auto started = std::chrono::steady_clock::now();
    constexpr int kIterations = 200;
    for (int iter = 0; iter < kIterations; ++iter) {
        SCOPED_TRACE("iteration " + std::to_string(iter));
        // Drawn before the fork, so the child's copy of the seed is the one the parent replays
        // below.
        uint64_t seed = rng();
        int fd = -1;
        pid_t pid = spawn(&fd, [&](int out) {
            QueueStore q(path, O_RDWR | O_CREAT, 0660);
            q.setJournalLimit(24 * 1024); // fold often, so that kills land in folds too
            for (uint32_t i = 0; i < 100000; ++i) {
                Ack a{i, 0};
                if (applyStore(q, makeOp(seed, i), &a.number) != 0) return 3;
                // Sent only after the change has answered success. The next operation starts after
                // this write, so at most one change can be unacknowledged at the kill.
                if (::write(out, &a, sizeof a) != sizeof a) return 6;
            }
            return 0;
        });
        ASSERT_GT(pid, 0);
        size_t target = rng() % 30;
        std::vector<Ack> acks;
        bool ok = readAcks(fd, &acks, target);
        // In half of the rounds the child runs on for up to 4 ms more, so kills do not always
        // follow right after an acknowledgement.
        if (ok && rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        std::string why;
        ASSERT_TRUE(killAndReap(pid, fd, &acks, &why) && ok) << why;

        for (size_t i = 0; i < acks.size(); ++i) {
            ASSERT_EQ(acks[i].op, i);
            maxNumber = std::max(maxNumber, int(acks[i].number));
        }
        // Two outcomes are allowed. With 12 acknowledgements, for operations 0 to 11, the files
        // hold either those or those and operation 12 whole; a part of operation 12 matches
        // neither.
        Model done = model;
        for (uint32_t i = 0; i < acks.size(); ++i) applyModel(done, makeOp(seed, i));
        Model withNext = done;
        applyModel(withNext, makeOp(seed, uint32_t(acks.size())));

        // Looked at before the store is opened again, while the files are still as the kill left
        // them.
        if (::access((path + ".pag.tmp").c_str(), F_OK) == 0) ++killsDuringFold;
        std::unique_ptr<QueueStore> q;
        ASSERT_NO_THROW(q = std::make_unique<QueueStore>(path, O_RDWR, 0660));
        size_t bad = 0;
        Model actual = contents(*q, &bad);
        EXPECT_EQ(bad, 0u);
        if (actual == done) {
            model = done;
        } else if (actual == withNext) {
            model = withNext; // the change in flight had reached the journal whole
        } else {
            size_t missing = 0;
            size_t wrong = 0;
            for (const auto& [k, v] : done) {
                auto it = actual.find(k);
                if (it == actual.end())
                    ++missing;
                else if (it->second != v)
                    ++wrong;
            }
            FAIL() << "after " << acks.size() << " acknowledged changes: " << missing << " records missing, " << wrong
                   << " differ, " << actual.size() << " present, " << done.size() << " expected";
        }
        // This draw uses up a number as well, so it becomes the lower bound for the next child.
        int next = q->getCluster();
        ASSERT_GT(next, maxNumber);
        maxNumber = next;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("seconds", std::to_string(secs));
    RecordProperty("kills_during_fold", std::to_string(killsDuringFold));
    std::printf("%d kills in %.1f s, %zu of them while the journal was being folded\n", kIterations, secs,
                killsDuringFold);
    // An empty model at the end would mean that the comparisons had little to compare.
    EXPECT_FALSE(model.empty());
}

TEST(QueueCrashTest, NumbersNeverRepeatAfterKillWhileDrawing) {
    TempDir dir;
    const std::string path = dir.file("reservation_queue");
    std::mt19937_64 rng(7);
    int maxNumber = 0;
    for (int iter = 0; iter < 25; ++iter) {
        SCOPED_TRACE("iteration " + std::to_string(iter));
        int fd = -1;
        pid_t pid = spawn(&fd, [&](int out) {
            QueueStore q(path, O_RDWR | O_CREAT, 0660);
            q.setJournalLimit(4096);
            for (uint32_t i = 0; i < 1000000; ++i) {
                Ack a{i, q.getCluster()};
                if (a.number < 0) return 3;
                if (::write(out, &a, sizeof a) != sizeof a) return 6;
            }
            return 0;
        });
        ASSERT_GT(pid, 0);
        std::vector<Ack> acks;
        // Waits for 1 to 50 numbers, so each round has at least one to check.
        bool ok = readAcks(fd, &acks, 1 + rng() % 50);
        std::string why;
        ASSERT_TRUE(killAndReap(pid, fd, &acks, &why) && ok) << why;
        for (const Ack& a : acks) {
            ASSERT_GT(a.number, maxNumber); // increasing, never a repeat
            maxNumber = a.number;
        }
        QueueStore q(path, O_RDWR, 0660);
        // A number drawn but not acknowledged may leave a gap. Only the order is checked: after an
        // acknowledged 41, anything above 41 passes.
        int next = q.getCluster();
        ASSERT_GT(next, maxNumber);
        maxNumber = next;
    }
}

} // namespace
} // namespace tq::queue
