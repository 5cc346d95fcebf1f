// Throughput of the queue store.
//
//   queue_bench [directory] [jobs to store] [jobs to scan]
//
// Stores jobs of one ~1 KiB job record and two 600-byte step records, each
// acknowledged only once on disk, from 1 and from 8 threads, beside a plain
// loop that writes the same bytes to one file with an fdatasync per job; then
// scans stored jobs back from the compressed file beside checking and copying
// the same records held in memory.  The files live in `directory` (default a
// fresh directory under $TMPDIR or /tmp, removed afterwards): put it on the
// file system the spool will use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueStore.h"

using namespace tq::queue;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system's time during a run cannot distort a figure.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A linear congruential generator modulo 2^32, where unsigned wrap-around is well defined. The
// same length and seed give the same bytes in every run. The result may hold zero bytes, so its
// length has to come from size().
std::string filler(size_t len, unsigned seed) {
    std::string s(len, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        c = char(x >> 16);
    }
    return s;
}

// One job's data, shared read-only by all measurements: 1024 + 600 + 600 = 2224 bytes. Different
// seeds make the three records differ.
struct Payloads {
    std::string job = filler(1024, 1);
    std::vector<std::string> steps{filler(600, 2), filler(600, 3)};
};

// Works one level deep: unlink takes the plain files, and rmdir succeeds only once the directory
// is empty, so a subdirectory would keep it in place.
void removeTree(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

double plainLoop(const std::string& file, int jobs, const Payloads& p) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(file.c_str());
        std::exit(1);
    }
    // Joined before the clock starts, so each timed round is one write of 2224 bytes and one sync.
    std::string bytes = p.job + p.steps[0] + p.steps[1];
    auto t0 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        // A short write counts as a failure, since the rate holds only if each job's bytes were
        // written whole.
        if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fdatasync(fd) != 0) {
            std::perror("plain loop");
            std::exit(1);
        }
    }
    // Taken before close and unlink, which are not part of the cost per job.
    double s = secondsSince(t0);
    ::close(fd);
    ::unlink(file.c_str());
    return jobs / s;
}

// Stores the keys firstKey to firstKey + jobs - 1 once each and returns jobs per second. Starting
// the threads is part of the time measured.
double storeJobs(QueueStore& q, int firstKey, int jobs, int threads, const Payloads& p) {
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Threads take the jobs in strides and need no shared counter: of 8 threads, thread 0
            // stores 0, 8, 16 and thread 1 stores 1, 9, 17. With fewer jobs than threads, the
            // surplus threads do nothing.
            for (int i = t; i < jobs; i += threads)
                if (q.storeJob(firstKey + i, p.job, p.steps) != 0) ++failures;
        });
    // The threads hold references to this function's locals, so all must end before the failures
    // are read or the function returns.
    for (auto& th : pool) th.join();
    double s = secondsSince(t0);
    if (failures) {
        std::fprintf(stderr, "%d stores failed: %s\n", failures.load(), q.errorText().c_str());
        std::exit(1);
    }
    return jobs / s;
}

double scanJobs(QueueStore& q, int expect) {
    size_t jobs = 0;
    size_t bytes = 0;
    auto t0 = Clock::now();
    q.scanJobs([&](int, std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
        ++jobs;
        bytes += job.size();
        for (const auto& s : steps) bytes += s.data.size();
        return 0;
    });
    double s = secondsSince(t0);
    // A rate over any other number of jobs could not be set beside the other figures, so a wrong
    // count ends the run.
    if (jobs != size_t(expect)) {
        std::fprintf(stderr, "scan found %zu jobs, expected %d\n", jobs, expect);
        std::exit(1);
    }
    return jobs / s;
}

// The same records held in memory: checksum verification and a copy of the
// payload, which is what a scan does besides reading the file.
double decodeFromMemory(int jobs, const Payloads& p) {
    struct Stored {
        std::string key;
        std::string rec;
    };
    std::vector<Stored> recs;
    recs.reserve(size_t(jobs) * 3);
    // Keys start at 1, as in main's calls of storeJobs, so these are the records the store was
    // given. Encoding them stays outside the timed loop.
    for (int k = 1; k <= jobs; ++k) {
        recs.push_back({jobKey(k), encodeRecord(jobKey(k), p.job)});
        for (int i = 0; i < 2; ++i) recs.push_back({stepKey(k, i), encodeRecord(stepKey(k, i), p.steps[size_t(i)])});
    }
    size_t bytes = 0;
    std::string copy;
    auto t0 = Clock::now();
    for (const Stored& s : recs) {
        std::string_view payload;
        if (checkRecord(s.key, s.rec, &payload) != RecordCheck::Ok) std::exit(1);
        // The string keeps its capacity from the first 1024-byte payload on, so the loop measures
        // copying and not allocation.
        copy.assign(payload);
        bytes += copy.size();
    }
    double secs = secondsSince(t0);
    if (bytes == 0) std::exit(1);
    return jobs / secs;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool ownDir = false;
    if (argc > 1) {
        dir = argv[1];
    } else {
        // An empty TMPDIR is treated like an unset one.
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/queue_bench_XXXXXX";
        // mkdtemp writes the final name over the X characters in place, so tmpl is copied to dir
        // only afterwards.
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
        ownDir = true;
    }
    int storeCount = argc > 2 ? std::atoi(argv[2]) : 10000;
    int scanCount = argc > 3 ? std::atoi(argv[3]) : 100000;
    // atoi answers 0 for text that is no number, which is refused here too. Counts can only follow
    // a directory argument, so no temporary directory has been made when this returns.
    if (storeCount <= 0 || scanCount <= 0) {
        std::fprintf(stderr, "usage: %s [directory] [jobs to store] [jobs to scan]\n", argv[0]);
        return 2;
    }
    Payloads p;
    std::printf("queue store benchmark in %s: jobs of %zu + 2 x %zu bytes\n", dir.c_str(), p.job.size(),
                p.steps[0].size());

    BenchGoals goals;
    // Runs first because later ratios divide by it, and in the same directory so that both sides
    // use one file system.
    double plain = plainLoop(dir + "/plain_loop", storeCount, p);
    std::printf("%-44s %10.0f jobs/s\n", "plain write+fdatasync loop, 1 thread", plain);

    {
        QueueStore q(dir + "/store1", O_RDWR | O_CREAT | O_TRUNC, 0660);
        double r = storeJobs(q, 1, storeCount, 1, p);
        auto st = q.stats();
        // Above 1, commits shared syncs: 10000 commits in 2500 syncs print 4.00. The divisor falls
        // back to 1 when no sync was counted.
        std::printf("%-44s %10.0f jobs/s  (%.2f x plain, %.2f commits per sync)\n", "storeJob, 1 thread", r, r / plain,
                    double(st.commits) / double(st.syncs ? st.syncs : 1));
        // The only figure held to a goal; the others are just printed. With plain at 2000 and r at
        // 1200 jobs/s, the ratio is 0.60 against the 0.5 asked.
        goals.atLeast("storeJob, 1 thread / plain loop", r / plain, 0.5);
    }
    {
        QueueStore q(dir + "/store8", O_RDWR | O_CREAT | O_TRUNC, 0660);
        double r = storeJobs(q, 1, storeCount, 8, p);
        auto st = q.stats();
        std::printf("%-44s %10.0f jobs/s  (%.2f x plain, %.2f commits per sync)\n", "storeJob, 8 threads", r, r / plain,
                    double(st.commits) / double(st.syncs ? st.syncs : 1));
        // Scans the store while it is still open, with no compress() call in between.
        double s = scanJobs(q, storeCount);
        std::printf("%-44s %10.0f jobs/s\n",
                    ("scan of " + std::to_string(storeCount) + " jobs from the journal").c_str(), s);
    }
    {
        QueueStore q(dir + "/store_scan", O_RDWR | O_CREAT | O_TRUNC, 0660);
        double r = storeJobs(q, 1, scanCount, 8, p);
        std::printf("%-44s %10.0f jobs/s  (%llu folds on the way)\n",
                    ("storeJob of " + std::to_string(scanCount) + " jobs, 8 threads").c_str(), r,
                    (unsigned long long)q.stats().checkpoints);
        auto t0 = Clock::now();
        if (q.compress() != 0) {
            std::fprintf(stderr, "compress failed: %s\n", q.errorText().c_str());
            return 1;
        }
        std::printf("%-44s %10.2f s  (file %lld bytes, %d%% live)\n", "compress (fold) of them", secondsSince(t0),
                    (long long)q.fileSize(), q.efficiency());
    }
    {
        auto t0 = Clock::now();
        // Opens without O_CREAT or O_TRUNC, since it needs the file the previous block filled and
        // compressed. That block's store object is destroyed by now.
        QueueStore q(dir + "/store_scan", O_RDWR, 0660);
        double opened = secondsSince(t0);
        double s = scanJobs(q, scanCount);
        // Uses the same job count as the scan, so s / m compares equal work: 0.50 means the scan
        // runs at half the speed of memory.
        double m = decodeFromMemory(scanCount, p);
        std::printf("%-44s %10.2f s\n", "open of the compressed file", opened);
        std::printf("%-44s %10.0f jobs/s\n",
                    ("scan of " + std::to_string(scanCount) + " jobs from the compressed file").c_str(), s);
        std::printf("%-44s %10.0f jobs/s  (scan is %.2f x this)\n", "check and copy of the same records in memory", m,
                    s / m);
    }
    // Removes the stores by name, because a directory given by the user is itself kept. plainLoop
    // has already removed its own file.
    for (const char* f : {"store1", "store8", "store_scan"}) {
        ::unlink((dir + "/" + f + ".pag").c_str());
        ::unlink((dir + "/" + f + ".dir").c_str());
    }
    if (ownDir) removeTree(dir);
    return goals.finish();
}
