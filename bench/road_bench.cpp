// The road of one job, timed: from the start of the submit command to the
// job's record in the schedd's history file.  Run inside the sandbox, as
// root, by bench/road_bench.sh.
//
//   road_bench latency UID GID DIR SUBMIT COMM HISTORY N GOAL_MS GOAL_P95_MS
//       N jobs one after the other: each starts SUBMIT (tqsubmit) as the
//       user UID:GID in DIR with "-c COMM one.jcf", and waits until HISTORY
//       holds one more whole record.  Prints the median and the 95th
//       percentile; they must be at most GOAL_MS and GOAL_P95_MS.
//   road_bench throughput UID GID DIR SUBMIT COMM HISTORY N LOOPS
//       N jobs from LOOPS submitters at once; jobs completed per second
//       from the first submission to the N-th new record, which must be at
//       least half the floor measured right after: N runs of /bin/true
//       forked and reaped through 32 slots (bench_floor.h).
//
// A record is counted when it stands whole in the file (the schedd syncs
// the file right after the write).  Exits 1 when a submission fails, the
// records do not come within the time-out (or the schedd ended, see
// RecordCounter::waitFor), or a goal is missed.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_floor.h"
#include "bench_goal.h"
#include "tqrapi/job/HistoryRecords.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole records of a history file, counted on from where the last call
// stopped.
class RecordCounter {
public:
    explicit RecordCounter(const char* path) : path_(path) {}
    ~RecordCounter() {
        if (fd_ >= 0) close(fd_);
    }
    long count() {
        if (fd_ < 0) {
            fd_ = open(path_, O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return records_;
        }
        bool broken = false; // a record being written is counted next time
        records_ += tq_count_history_records(fd_, &offset_, &broken);
        return records_;
    }
    // Waits until at least `want` records stand in the file; false after
    // `limit` seconds, or at once when the file ROAD_SCHEDD_GONE names
    // appears (the script makes it when the schedd has ended: its records
    // would never come).
    bool waitFor(long want, double limit) {
        const auto end = Clock::now() + std::chrono::duration<double>(limit);
        const char* gone = std::getenv("ROAD_SCHEDD_GONE");
        for (int round = 0; count() < want; ++round) {
            if (Clock::now() > end) return false;
            if (gone && *gone && round % 200 == 0 && access(gone, F_OK) == 0) {
                std::fprintf(stderr, "road_bench: the schedd ended before its history records came\n");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }

private:
    const char* path_;
    int fd_ = -1;
    off_t offset_ = 0;
    long records_ = 0;
};

struct Submit {
    uid_t uid;
    gid_t gid;
    const char* dir;
    const char* submit;
    const char* comm;
};

// Starts one tqsubmit as the user; answers its pid, or -1.
pid_t startSubmit(const Submit& s) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setresgid(s.gid, s.gid, s.gid) != 0 || setresuid(s.uid, s.uid, s.uid) != 0 ||
        chdir(s.dir) != 0)
        _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl(s.submit, "tqsubmit", "-c", s.comm, "one.jcf", static_cast<char*>(nullptr));
    _exit(127);
}

bool finished(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Seconds since the epoch, for the trace lines that are put beside the
// stand-ins' record files.
double epoch() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

int latency(const Submit& s, const char* history, int n, double goalMs, double goalP95Ms) {
    RecordCounter records(history);
    long have = records.count();
    std::vector<double> took;
    // ROAD_TRACE_JOBS=FILE: one line per job, "N START SUBMITTED RECORDED"
    // (seconds since the epoch), to be laid beside the stand-ins' records.
    FILE* trace = nullptr;
    if (const char* t = std::getenv("ROAD_TRACE_JOBS"); t && *t) trace = std::fopen(t, "w");
    for (int i = 0; i < n; ++i) {
        const double e0 = epoch();
        const auto t0 = Clock::now();
        const pid_t pid = startSubmit(s);
        if (pid < 0 || !finished(pid)) {
            std::fprintf(stderr, "road_bench: submission %d failed\n", i + 1);
            return 1;
        }
        const double e1 = epoch();
        if (!records.waitFor(have + 1, 30)) {
            std::fprintf(stderr, "road_bench: no history record for job %d within 30 s\n", i + 1);
            return 1;
        }
        took.push_back(ms(t0, Clock::now()));
        if (trace) std::fprintf(trace, "%d %.6f %.6f %.6f\n", i + 1, e0, e1, epoch());
        have = records.count();
    }
    if (trace) std::fclose(trace);
    std::sort(took.begin(), took.end());
    const double median = took[took.size() / 2];
    const double p95 = took[std::min(took.size() - 1, took.size() * 95 / 100)];
    std::printf("jobs %d, one at a time: median %.1f ms, 95th percentile %.1f ms, fastest %.1f ms, slowest %.1f ms\n",
                n, median, p95, took.front(), took.back());
    BenchGoals goals;
    goals.atMost("submission to history record, median", median, goalMs, " ms");
    goals.atMost("submission to history record, 95th pct", p95, goalP95Ms, " ms");
    return goals.finish();
}

int throughput(const Submit& s, const char* history, int n, int loops) {
    RecordCounter records(history);
    const long have = records.count();
    const auto t0 = Clock::now();
    std::vector<pid_t> loopers;
    for (int l = 0; l < loops; ++l) {
        const int mine = n / loops + (l < n % loops ? 1 : 0);
        const pid_t p = fork();
        if (p == 0) {
            for (int i = 0; i < mine; ++i) {
                const pid_t pid = startSubmit(s);
                if (pid < 0 || !finished(pid)) _exit(1);
            }
            _exit(0);
        }
        loopers.push_back(p);
    }
    bool ok = true;
    for (pid_t p : loopers) ok = finished(p) && ok;
    const double submitted = ms(t0, Clock::now()) / 1000;
    if (!ok) {
        std::fprintf(stderr, "road_bench: a submission failed\n");
        return 1;
    }
    if (!records.waitFor(have + n, 600)) {
        std::fprintf(stderr, "road_bench: %ld of %d history records within 600 s\n", records.count() - have, n);
        return 1;
    }
    const double s_all = ms(t0, Clock::now()) / 1000;
    std::printf("jobs %d from %d submitters: all submitted after %.2f s, all recorded after %.2f s\n", n, loops,
                submitted, s_all);
    const double floor = benchfloor::forkTrueFloor(n, 32);
    if (floor <= 0) {
        std::fprintf(stderr, "road_bench: the floor loop failed\n");
        return 1;
    }
    std::printf("figure  %-44s %10.3f jobs/s\n", "floor: /bin/true forked and reaped, 32 slots", floor);
    std::printf("figure  %-44s %10.3f\n", "jobs completed / floor", n / s_all / floor);
    BenchGoals goals;
    goals.atLeast("jobs completed per second", n / s_all, 0.5 * floor, " jobs/s");
    return goals.finish();
}

} // namespace

int main(int argc, char** argv) {
    const bool lat = argc == 11 && std::string(argv[1]) == "latency";
    if (!lat && (argc != 10 || std::string(argv[1]) != "throughput")) {
        std::fprintf(stderr,
                     "usage: road_bench latency UID GID DIR SUBMIT COMM HISTORY N GOAL_MS GOAL_P95_MS\n"
                     "       road_bench throughput UID GID DIR SUBMIT COMM HISTORY N LOOPS\n");
        return 2;
    }
    const Submit s{static_cast<uid_t>(std::atoi(argv[2])), static_cast<gid_t>(std::atoi(argv[3])), argv[4], argv[5],
                   argv[6]};
    const int n = std::atoi(argv[8]);
    if (n <= 0) return 2;
    if (lat) return latency(s, argv[7], n, std::atof(argv[9]), std::atof(argv[10]));
    const int loops = std::atoi(argv[9]);
    return loops > 0 ? throughput(s, argv[7], n, loops) : 2;
}
