// Job queue throughput over real, varied job records: jobs of one to four
// steps, with owners, names, classes, directories, environments and
// machines of varying lengths, stored through JobQueue::store (each on disk
// before it returns) and scanned back through JobQueue::scan.  Beside each, a
// plain loop over the same bytes: the same encoded records appended to one
// file with an fdatasync per job, and the same records read back from that
// file and built into the same jobs.  Prints jobs per second, the ratios to
// the plain loops beside their goal (at least 0.5), and exits non-zero when
// a goal is missed.
//
//   jobqueue_bench [dir] [jobs to store] [jobs to scan]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "tqrapi/queue/JobQueue.h"

namespace {

using StepRecords = std::vector<tq::queue::QueueStore::StepRecord>;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A job that differs from its neighbours in every text and in its shape.
Job* makeJob(int key) {
    static const char* const owners[] = {"alice", "bob", "carol-the-long-named-user", "d"};
    static const char* const classes[] = {"batch", "short", "interactive-large-memory"};
    Job* j = Job::allocate();
    j->get_ref("bench");
    j->id(string("submit") + string(key % 7) + string(".example.") + string(key));
    j->number = key;
    j->jobQueueKey = key;
    j->name = string("job-") + string(key * 2654435761u % 100000);
    j->owner = owners[key % 4];
    j->submitTime = 1700000000 + key;
    j->executables.insert(string("/home/") + string(owners[key % 4]) + string("/bin/prog") + string(key % 13));
    const int steps = 1 + key % 4;
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::allocate();
        s->number = i;
        s->name = string("step") + string(i);
        s->stepVars().className = classes[(key + i) % 3];
        s->stepVars().iwd = string("/home/") + string(owners[key % 4]) + string("/work/run") + string(key % 101);
        s->stepVars().environment = string(std::string(size_t(16 + (key * 7 + i) % 400), 'e').c_str());
        if ((key + i) % 3 == 0)
            s->addMachine((string("node") + string((key + i) % 64) + string(".example")).c_str())
                ->update(Status::RUNNING);
        j->addStep(s);
    }
    return j;
}

struct Encoded {
    std::string job;
    StepRecords steps;
};

Encoded encode(int key) {
    Job* j = makeJob(key);
    Encoded e{JobQueue::encodeRecord(*j), {}};
    for (int i = 0; i < j->steps().count; ++i) e.steps.push_back({i, JobQueue::encodeRecord(*j->stepAt(i))});
    j->rel_ref("bench");
    return e;
}

void cleanup(const std::string& path) {
    ::unlink((path + ".pag").c_str());
    ::unlink((path + ".dir").c_str());
}

bool writeAll(int fd, const std::string& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t w = ::write(fd, b.data() + done, b.size() - done);
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// A job's records, each after its length, as the plain loops keep them.
void appendPlain(std::string& b, const Encoded& e) {
    auto put = [&b](const std::string& r) {
        uint32_t n = uint32_t(r.size());
        b.append(reinterpret_cast<const char*>(&n), 4);
        b += r;
    };
    put(e.job);
    for (const auto& s : e.steps) put(s.data);
}

// The same bytes, one fdatasync per job.
double plainStore(const std::string& file, const std::vector<Encoded>& recs) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(1);
    double t0 = now();
    for (const Encoded& e : recs) {
        std::string b;
        appendPlain(b, e);
        if (!writeAll(fd, b) || ::fdatasync(fd) != 0) std::exit(1);
    }
    double t = now() - t0;
    ::close(fd);
    return t;
}

// Reads the plain file back and builds the same jobs.
double plainScan(const std::string& file, const std::vector<Encoded>& recs) {
    double t0 = now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::string all;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    ::close(fd);
    size_t at = 0;
    auto next = [&]() {
        uint32_t n = 0;
        std::memcpy(&n, all.data() + at, 4);
        at += 4;
        std::string r = all.substr(at, n);
        at += n;
        return r;
    };
    int built = 0;
    for (const Encoded& e : recs) {
        std::string job = next();
        StepRecords steps;
        for (size_t i = 0; i < e.steps.size(); ++i) steps.push_back({int(i), next()});
        Job* j = JobQueue::buildJob(job, steps);
        if (j) {
            ++built;
            j->rel_ref("bench");
        }
    }
    double t = now() - t0;
    if (built != int(recs.size())) std::exit(1);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int storeN = argc > 2 ? std::atoi(argv[2]) : 5000;
    int scanN = argc > 3 ? std::atoi(argv[3]) : 100000;
    if (storeN <= 0 || scanN <= 0) {
        std::fprintf(stderr, "usage: %s [dir] [jobs to store] [jobs to scan]\n", argv[0]);
        return 2;
    }
    std::string path = dir + "/jobqueue_bench." + std::to_string(::getpid());
    std::string flat = path + ".plain";
    BenchGoals goals;

    // 1. Store, each job on disk before the next, beside the plain loop.
    std::vector<Encoded> recs;
    for (int k = 1; k <= storeN; ++k) recs.push_back(encode(k));
    size_t bytes = 0;
    for (const Encoded& e : recs) {
        bytes += e.job.size();
        for (const auto& s : e.steps) bytes += s.data.size();
    }
    double plain = plainStore(flat, recs);
    cleanup(path);
    double stored = 0;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        double t0 = now();
        for (int k = 1; k <= storeN; ++k) {
            Job* j = makeJob(k);
            if (q.store(*j) != 0) {
                std::fprintf(stderr, "store failed at %d\n", k);
                return 1;
            }
            j->rel_ref("bench");
        }
        stored = now() - t0;
    }
    std::printf("store %d varied jobs (%zu bytes of records): %.0f jobs/s; plain write+fdatasync loop %.0f jobs/s\n",
                storeN, bytes, storeN / stored, storeN / plain);
    goals.atLeast("store: JobQueue / plain loop", plain / stored, 0.5);
    cleanup(path);
    ::unlink(flat.c_str());

    // 2. Scan many stored jobs from the compressed file, beside reading the
    //    same bytes from a flat file and building the same jobs.
    recs.clear();
    for (int k = 1; k <= scanN; ++k) recs.push_back(encode(k));
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        for (int k = 1; k <= scanN; ++k) {
            std::vector<std::string> st;
            for (const auto& s : recs[size_t(k - 1)].steps) st.push_back(s.data);
            if (q.store_().storeJob(k, recs[size_t(k - 1)].job, st) != 0) return 1;
        }
        if (q.compress() != 0) return 1;
    }
    {
        int fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        std::string b;
        for (const Encoded& e : recs) appendPlain(b, e);
        if (!writeAll(fd, b)) return 1;
        ::close(fd);
    }
    double best = 1e30, bestPlain = 1e30;
    int n = 0;
    for (int round = 0; round < 2; ++round) {
        double t0 = now();
        JobQueue q(path.c_str(), O_RDONLY, 0660, nullptr, nullptr, 2);
        n = q.scan(+[](Job* j) {
            j->get_ref("bench");
            j->rel_ref("bench");
            return 0;
        });
        best = std::min(best, now() - t0);
        bestPlain = std::min(bestPlain, plainScan(flat, recs));
    }
    if (n != scanN) {
        std::fprintf(stderr, "the scan found %d jobs of %d\n", n, scanN);
        return 1;
    }
    std::printf(
        "scan %d stored jobs (open included): %.0f jobs/s; plain read and build of the same bytes %.0f jobs/s\n", n,
        n / best, n / bestPlain);
    goals.atLeast("scan: JobQueue / plain loop", bestPlain / best, 0.5);
    cleanup(path);
    ::unlink(flat.c_str());
    return goals.finish();
}
