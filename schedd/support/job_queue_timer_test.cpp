// The queue compression timer: its threshold clamp, the compression rule
// and the period it adapts to.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/model/schedd_test_util.h"
#include "schedd/support/JobQueueTimer.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace {

// Drives the queue timer by hand: each test sets a period, calls IntervalAction() directly instead
// of waiting, then reads back the period and the state of the queues. Most of the checks use an
// in-memory queue whose efficiency and size are given, so the compression rule can be tested to
// the byte. A log sink collects the timer's messages for comparison. The last test runs the same
// steps on a real queue file and fetches the surviving jobs afterwards.
struct FakeQueue : CompressibleQueue {
    FakeQueue(int e, long long f) : eff(e), fsize(f) {}
    int efficiency() const override { return eff; }
    long long fileSize() const override { return fsize; }
    long long dataSize() const override { return fsize * eff / 100; }
    int compress() override {
        ++compressions;
        // The size must be reduced before eff is reset, because it uses the old percentage:
        // 1000000 bytes at 20 become 200000. dataSize() then still gives 200000, now at 100
        // percent.
        fsize = fsize * eff / 100;
        eff = 100;
        return 0;
    }
    std::string path() const override { return "/spool/job_queue"; }
    int eff;
    long long fsize;
    int compressions = 0;
};

// Holds the process-wide log sink for its lifetime. The lock covers lines_ both in the sink and in
// the readers, so a message logged from another thread cannot disturb a read.
class LogCapture {
public:
    LogCapture() {
        dprintf_set_sink([this](uint64_t, const char* t) {
            std::lock_guard<std::mutex> g(m_);
            lines_.emplace_back(t);
        });
    }
    // The sink captured this object, so it has to be replaced before the members go away.
    ~LogCapture() { dprintf_set_sink({}); }
    std::string last() {
        std::lock_guard<std::mutex> g(m_);
        return lines_.empty() ? std::string() : lines_.back();
    }
    // Counts lines, not occurrences: a line containing the needle twice adds one.
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& l : lines_) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

TEST(JobQueueTimer, ThresholdIsClampedToTenThroughNinety) {
    const int cases[][2] = {{5, 10}, {9, 10}, {10, 10}, {75, 75}, {90, 90}, {95, 90}, {-3, 10}};
    for (const auto& c : cases) {
        JobQueueTimer t(c[0]);
        EXPECT_EQ(t.threshold(), c[1]) << "constructed with " << c[0];
    }
    JobQueueTimer t(75);
    t.setThreshold(5); // the daemon's direct setting is not clamped
    EXPECT_EQ(t.threshold(), 5);
}

TEST(JobQueueTimer, CompressesByTheRuleAndAdaptsItsPeriod) {
    struct Q {
        int eff;
        long long size;
        bool compressed;
    };
    struct Case {
        const char* what;
        // In milliseconds, as the division by 1000 in the log check shows; 43200000 is 12 hours.
        int period;
        std::vector<Q> queues;
        // Growth adds the integer half: 1431655763 + 715827881 = 2147483644. A shrink keeps two
        // thirds, so 5000000 would give 3333333 and is raised to the 3600000 floor.
        int next;
    } cases[] = {
        {"60% dead but exactly 20000 bytes: neither compressed nor calm", 43200000, {{40, 20000, false}}, 43200000},
        {"one byte more is compressed; 40% live is not below 25%", 43200000, {{40, 20001, true}}, 43200000},
        {"20% live of 1 MB shrinks the period to two thirds", 43200000, {{20, 1000000, true}}, 28800000},
        {"a second shrink", 28800000, {{20, 1000000, true}}, 19200000},
        {"never below one hour", 5000000, {{20, 1000000, true}}, 3600000},
        {"two shrinking queues shrink once", 43200000, {{10, 900000, true}, {20, 1000000, true}}, 28800000},
        {"all calm: the period grows by half",
         43200000,
         {{80, 1000000, false}, {80, 1000000, false}, {80, 5000, false}},
         64800000},
        {"two calm and one at 60% live: no change",
         43200000,
         {{80, 1000000, false}, {80, 1000000, false}, {60, 1000000, false}},
         43200000},
        {"75% live is not calm (25 is not below 25)", 43200000, {{75, 1000000, false}}, 43200000},
        {"no queues count as calm", 43200000, {}, 64800000},
        {"the growth is capped", 1431655764, {}, INT_MAX},
        {"just below the cap still grows", 1431655763, {}, 2147483644},
    };
    for (Case& c : cases) {
        LogCapture log;
        JobQueueTimer t(50);
        std::vector<FakeQueue> qs;
        qs.reserve(c.queues.size());
        for (const Q& q : c.queues) qs.emplace_back(q.eff, q.size);
        // Pointers are taken only once qs is complete, so no later insertion can move a queue the
        // timer refers to.
        for (FakeQueue& q : qs) t.add(&q);
        t.update_interval(c.period);
        t.IntervalAction();
        EXPECT_EQ(t.interval(), c.next) << c.what;
        for (size_t i = 0; i < qs.size(); ++i)
            EXPECT_EQ(qs[i].compressions, c.queues[i].compressed ? 1 : 0) << c.what << ", queue " << i;
        EXPECT_EQ(log.last(), "virtual void JobQueueTimer::IntervalAction(): Queues will be re-examined in " +
                                  std::to_string(c.next / 1000) + " seconds.\n")
            << c.what;
        EXPECT_EQ(log.count("compression interval being changed"), c.next != c.period ? 1 : 0) << c.what;
        // qs is declared after t and therefore destroyed first; the timer is stopped while its
        // queues still exist.
        t.stop();
    }
}

TEST(JobQueueTimer, RepeatedCalmExaminationsGrowToTheCap) {
    JobQueueTimer t(50);
    t.update_interval(43200000);
    int last = t.interval();
    // Ten rounds are just enough: the ninth gives about 1660 million, and the tenth would exceed
    // INT_MAX. An overflow would show up as a falling period.
    for (int i = 0; i < 10; ++i) {
        t.IntervalAction();
        EXPECT_GE(t.interval(), last);
        last = t.interval();
    }
    EXPECT_EQ(t.interval(), INT_MAX);
    t.stop();
}

TEST(JobQueueTimer, ForgottenQueuesAreNoLongerTouched) {
    JobQueueTimer t(50);
    FakeQueue q(10, 1000000);
    t.add(&q);
    // A null queue is ignored, so the count below stays at one.
    t.add(static_cast<CompressibleQueue*>(nullptr));
    EXPECT_EQ(t.queueCount(), 1u);
    t.clearQueues();
    t.update_interval(43200000);
    t.IntervalAction();
    EXPECT_EQ(q.compressions, 0);
    t.stop();
}

} // namespace

namespace {

using JobQueueFileTimer = ScheddModelTest;

// A real queue file whose jobs were mostly removed is compressed and comes
// back smaller, with all its live jobs.
TEST_F(JobQueueFileTimer, CompressesARealQueueFileAndKeepsItsJobs) {
    tq::queue::testing::TempDir dir;
    JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr, 2);
    std::vector<ZmJob*> jobs;
    for (int i = 1; i <= 300; ++i) {
        ZmJob* j = makeJob("sub1", i, {0, 1});
        j->jobQueueKey = i;
        // The long names alone bring 300 records to 120000 bytes, and removing 280 of them leaves
        // mostly dead space.
        j->name = string(std::string(400, 'n').c_str());
        ASSERT_EQ(q.store(*j), 0) << i;
        jobs.push_back(j);
    }
    for (int i = 0; i < 280; ++i) ASSERT_EQ(q.terminate(*jobs[i]), 0);
    const long long before = q.fileSize();
    const int eff = q.efficiency();
    // Both conditions for a compression are checked first; without them the size comparison below
    // would prove nothing.
    ASSERT_GT(before, JobQueueTimer::MIN_FILE);
    ASSERT_LT(eff, 50) << "the removals left no dead space to compress";

    JobQueueTimer t(50);
    t.add(&q);
    t.update_interval(43200000);
    t.IntervalAction();
    t.stop();
    EXPECT_LT(q.fileSize(), before);
    EXPECT_GT(q.efficiency(), eff);
    // Keys start at 1 and indexes at 0, so these are jobs 281 to 300, the ones not terminated.
    for (int i = 280; i < 300; ++i) {
        Job* back = q.fetch(jobs[i]->jobQueueKey);
        EXPECT_NE(back, nullptr) << "job " << i + 1 << " lost by the compression";
        // A fetched job carries a reference of its own, separate from those released at the end.
        if (back) back->rel_ref(nullptr);
    }
    EXPECT_EQ(q.fetch(jobs[0]->jobQueueKey), nullptr);
    for (ZmJob* j : jobs) j->rel_ref("test");
}

} // namespace
