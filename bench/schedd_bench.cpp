// The schedd's restart with a full job queue: a spool is filled with jobs of
// two steps through the schedd's own insert and store path, then a ZmDaemon
// is started in a process of its own on that spool and timed from config()
// until it answers a first request on its stream port (open, read-back,
// orphan sweep, insertion, per-state recovery and requeue pass, listeners),
// then from SIGTERM until the process is gone.  Beside it, a plain
// JobQueue::scan_all of the same files builds the same jobs without the
// schedd's trees: the ratio of the two, both from closed files (the scan's
// opening of the queue counted with it), is what the schedd adds.  The
// resident memory that the read-back adds, per queued job, is taken from
// VmRSS before and after.  Each figure is printed beside its goal (start to
// first answer 0.34 s at 20,000 jobs and linear in the jobs, stop 0.2 s at
// 20,000, 3 KB per queued job, restart at most 1.5 times the open and scan),
// and the program exits non-zero when one is missed.
//
//   schedd_bench [jobs (100000)] [directory ($TMPDIR or /tmp)]
//
// The fill and the scans run in child processes, so neither their heap nor
// their threads are in the daemon's figures.  The daemon's log goes to a file
// in the scratch directory, with the categories of its SchedLog.
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "schedd/requests/table.h"
#include "schedd/ZmDaemon.h"
#include "schedd/tools/ScheddJobFill.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/SignalThread.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "bench_goal.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A line of /proc/self/status in kB ("VmRSS:", "RssAnon:" ...), -1 when absent.
long statusKb(const char* key = "VmRSS:") {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}
long vmRssKb() { return statusKb(); }

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// One GetJobid request (30) on a new connection to the stream port; true
// when the schedd answered with its host name and a job number.
bool firstAnswer(int port, int* number) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    TqStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    unsigned word = (8u << 28) | (2u << 24) | 30u;
    int version = 204;
    if (!xdr_u_int(tq_xdr(s), &word) || !s.route(version) || !s.endofrecord(TRUE)) return false;
    s.decode();
    string host;
    int n = -1;
    if (!s.route(host) || !s.route(n)) return false;
    *number = n;
    return n > 0;
}

// Runs `fn` in a child process; the figures it gives come back through a
// pipe.  False when the child failed.
bool inChild(const std::function<bool(std::vector<double>&)>& fn, std::vector<double>& out) {
    int p[2];
    if (::pipe(p) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(p[0]);
        std::vector<double> r;
        bool ok = false;
        try {
            ok = fn(r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "schedd_bench: %s\n", e.what());
        }
        const char* b = reinterpret_cast<const char*>(r.data());
        size_t left = r.size() * sizeof(double);
        while (ok && left > 0) {
            ssize_t w = ::write(p[1], b, left);
            if (w <= 0) break;
            b += w;
            left -= static_cast<size_t>(w);
        }
        std::fflush(stdout);
        ::_exit(ok ? 0 : 1);
    }
    ::close(p[1]);
    out.clear();
    double v;
    while (::read(p[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) out.push_back(v);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void logTo(const std::string& path, uint64_t flags) {
    auto* file = new PrinterToFile(path.c_str(), 0, false);
    if (!file->ok()) {
        delete file;
        std::fprintf(stderr, "schedd_bench: cannot open %s; the log goes to standard error\n", path.c_str());
        return;
    }
    Printer::setDefPrinter(new Printer(file, flags));
}

} // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
    if (jobs <= 0) {
        std::fprintf(stderr, "usage: schedd_bench [jobs] [directory]\n");
        return 2;
    }
    std::string dir = base + "/schedd_bench_XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("schedd_bench: mkdtemp");
        return 1;
    }
    const std::string spool = dir + "/spool";
    auto cleanup = [&dir] {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "schedd_bench: could not remove %s\n", dir.c_str());
    };

    // 1. The fill: jobs of two Idle steps, each stored whole before the next.
    std::vector<double> r;
    bool ok = inChild(
        [&](std::vector<double>& out) {
            logTo(dir + "/fill.log", D_ALWAYS);
            ScheddJobFill fill(spool, "bench.example");
            fill.keepInTrees(false);
            FillJob spec;
            spec.owner = "alice";
            spec.steps = {FillStep{}, FillStep{}};
            double t0 = now();
            for (int i = 0; i < jobs; ++i)
                if (!fill.store(spec)) {
                    std::fprintf(stderr, "schedd_bench: job %d: %s\n", i, fill.error().c_str());
                    return false;
                }
            out.push_back(now() - t0);
            return true;
        },
        r);
    if (!ok || r.size() != 1) {
        std::fprintf(stderr, "schedd_bench: the fill failed\n");
        cleanup();
        return 1;
    }
    std::printf("fill    %d jobs (2 steps each): %.3f s, %.0f jobs/s (each on disk before the next)\n", jobs, r[0],
                jobs / r[0]);

    // 2. The plain scan of the same files, building the same (schedd) jobs.
    //    Each run is a fresh process, like the daemon below: a second scan in
    //    the same process would reuse the heap the first one faulted in.  The
    //    best of two runs, so the page cache is warm for it as for the daemon.
    double openTime = 0, scan = 0, listBytes = 0;
    std::vector<double> runs;
    for (int round = 0; round < 2; ++round) {
        ok = inChild(
            [&](std::vector<double>& out) {
                logTo(dir + "/scan.log", D_ALWAYS);
                install_schedd_allocators();
                const double o0 = now();
                JobQueue q((spool + "/job_queue").c_str(), O_RDONLY, 0660, nullptr, nullptr, 2);
                out.push_back(now() - o0);
                UiList<Job> list;
                const long before = statusKb("RssAnon:");
                double t0 = now();
                int n = q.scan_all(list);
                double t1 = now();
                out.push_back(static_cast<double>(statusKb("RssAnon:") - before));
                out.push_back(t1 - t0);
                if (n != jobs) {
                    std::fprintf(stderr, "schedd_bench: the scan found %d jobs\n", n);
                    return false;
                }
                return true;
            },
            r);
        if (!ok || r.size() != 3) {
            std::fprintf(stderr, "schedd_bench: the scan failed\n");
            cleanup();
            return 1;
        }
        runs.push_back(r[2]);
        if (round == 0 || r[0] + r[2] < openTime + scan) {
            openTime = r[0];
            scan = r[2];
            listBytes = r[1] * 1024.0 / jobs;
        }
    }
    std::printf(
        "scan    %d jobs (JobQueue::scan_all, each run in a fresh process): %.3f s (runs %.3f s, %.3f s; "
        "opening the queue %.3f s before), %.0f jobs/s; the list of jobs holds %.0f bytes (RssAnon) per job\n",
        jobs, scan, runs[0], runs[1], openTime, jobs / scan, listBytes);

    // 3. The restart: a daemon on the spool in a process of its own, as the
    //    master starts it, from config() to its first answer (a GetJobid
    //    request on the stream port); then SIGTERM until the process is gone.
    const int streamPort = freePort(), statusPort = freePort();
    if (streamPort <= 0 || statusPort <= 0 || streamPort == statusPort) {
        std::fprintf(stderr, "schedd_bench: no free ports\n");
        cleanup();
        return 1;
    }
    int figures[2];
    if (::pipe(figures) != 0) {
        std::perror("schedd_bench: pipe");
        cleanup();
        return 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t daemonPid = ::fork();
    if (daemonPid < 0) {
        std::perror("schedd_bench: fork");
        cleanup();
        return 1;
    }
    if (daemonPid == 0) {
        ::close(figures[0]);
        SignalThread::blockAllSignals();
        logTo(dir + "/SchedLog", D_ALWAYS | D_NOTICE | D_DAEMON | D_PROGRESS | D_MULTICLUSTER);
        const long rss0 = vmRssKb(), anon0 = statusKb("RssAnon:");
        auto* d = new ZmDaemon(1);
        fillScheddCommandTable(d->commandTable()); // what initialize() does in the program
        ScheddParams p;
        p.spool = spool;
        p.logDir = dir;
        p.comm = dir;
        p.streamPort = streamPort;
        p.statusPort = statusPort;
        p.housekeepingMs = 3600 * 1000;
        d->setParams(p);
        d->setNoticeWaitMs(0);
        const double t0 = now();
        d->config();
        const double t1 = now();
        const long rssOpen = vmRssKb();
        d->set_sigs();
        d->startThreads();
        const double t2 = now();
        int tries = 0;
        int number = -1;
        while (!firstAnswer(streamPort, &number) && ++tries < 20000)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double t3 = now();
        const long rss1 = vmRssKb(), anon1 = statusKb("RssAnon:");
        const double out[] = {t1 - t0,
                              t2 - t1,
                              t3 - t2,
                              double(d->trees().jobCount()),
                              double(d->trees().stepCount()),
                              double(number),
                              double(rss0),
                              double(rssOpen),
                              double(rss1),
                              double(anon0),
                              double(anon1)};
        if (::write(figures[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(1);
        ::close(figures[1]);
        // SIGTERM from the parent ends the process through the daemon's own
        // shut-down, as in the schedd program.
        SignalThread::instance().run();
        ::_exit(3); // the signal loop ended without the shut-down
    }
    ::close(figures[1]);
    double in[11] = {};
    size_t got = 0;
    while (got < sizeof in) {
        ssize_t n = ::read(figures[0], reinterpret_cast<char*>(in) + got, sizeof in - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(figures[0]);
    const int readJobs = int(in[3]), readSteps = int(in[4]);
    if (got != sizeof in || readJobs != jobs || readSteps != 2 * jobs || in[5] <= 0) {
        std::fprintf(stderr, "schedd_bench: the daemon read %d jobs, %d steps, and answered %s\n", readJobs, readSteps,
                     in[5] > 0 ? "the request" : "no request");
        ::kill(daemonPid, SIGKILL);
        ::waitpid(daemonPid, nullptr, 0);
        std::printf("the last lines of the daemon's log:\n");
        std::fflush(stdout);
        const std::string tail = "tail -n 8 '" + dir + "/SchedLog'";
        if (std::system(tail.c_str()) != 0) std::fprintf(stderr, "schedd_bench: no log\n");
        cleanup();
        return 1;
    }
    const double s0 = now();
    ::kill(daemonPid, SIGTERM);
    int status = 0;
    ::waitpid(daemonPid, &status, 0);
    const double stop = now() - s0;
    const bool stoppedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    const double restart = in[0] + in[1] + in[2];
    std::printf(
        "restart %d jobs (%d steps): %.3f s to the first answer (config %.3f s, startThreads %.3f s, "
        "first answer %.3f s after)\n",
        readJobs, readSteps, restart, in[0], in[1], in[2]);
    std::printf("stop    SIGTERM to exit: %.3f s (%s)\n", stop, stoppedCleanly ? "exit status 0" : "FAILED");
    // Both sides start from the closed files: the restart's config() opens
    // the queue files, so the scan's opening of them counts as well.
    const double plain = openTime + scan;
    std::printf("ratio   restart / (open + scan) %.2f; restart / scan alone %.2f\n", restart / plain, restart / scan);
    const double perJob = (in[8] - in[6]) * 1024.0 / jobs;
    std::printf(
        "memory  VmRSS %.0f kB before, %.0f kB after: %.0f bytes per queued job (%.0f of them with the queue "
        "files open, before the read-back)\n",
        in[6], in[8], perJob, (in[7] - in[6]) * 1024.0 / jobs);
    // VmRSS counts the pages of the queue files that the queue maps; the
    // anonymous part is the memory of the records themselves.
    std::printf("memory  RssAnon %.0f kB before, %.0f kB after: %.0f bytes per queued job\n", in[9], in[10],
                (in[10] - in[9]) * 1024.0 / jobs);

    // The goals: start to first answer 0.34 s at 20,000 jobs and linear in
    // the jobs above, stop 0.2 s at 20,000 (linear likewise above), at most 3 KB
    // per queued job, and the restart at most 1.5 times the plain open and
    // scan of the same files.
    const double scale = jobs > 20000 ? jobs / 20000.0 : 1.0;
    BenchGoals goals;
    goals.atMost("start to first answer", restart, 0.34 * scale, " s");
    goals.atMost("SIGTERM to exit", stop, 0.2 * scale, " s");
    goals.atMost("memory per queued job (VmRSS)", perJob / 1000.0, 3.0, " KB");
    goals.atMost("restart / (open + scan)", restart / plain, 1.5);
    if (!stoppedCleanly) std::printf("the daemon did not exit cleanly on SIGTERM\n");
    std::fflush(stdout);
    cleanup();
    const int rc = goals.finish();
    return stoppedCleanly ? rc : 1;
}
