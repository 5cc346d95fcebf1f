// The job listing of tqrq over 20,000 and 100,000 queued jobs.
//
// The resource manager's own query (QueryJobs over a job store of N idle
// one-step jobs) writes its answer once; the bytes are kept.  Each timed
// run is one child process that does what tqrq does after its start-up:
// it reads the answer from a socket with the command interface's reader,
// builds the job records, sorts and prints the standard listing and the
// summary to /dev/null, frees everything and exits.  The figure is the wall
// time from the fork to the child's end (the best of five runs); the
// program's exec and its configuration read (a few milliseconds) are not
// in it.  A run whose listing is not N rows and the summary fails the
// benchmark.  The long listing (-l) of the 20,000 jobs is timed the same
// way and may take at most twice the standard listing's time.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "commands/frame/CmdFrame.h"
#include "commands/tqrq/JobListing.h"
#include "config/ConfigStanzas.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrQuery.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

// The answer of QueryJobs (every job) as the resource manager writes it.
std::string answerBytes(ResMgrDaemon& daemon, int jobs) {
    std::vector<Job*> made;
    for (int i = 1; i <= jobs; ++i) {
        Job* j = new Job;
        j->get_ref("bench");
        char id[64];
        std::snprintf(id, sizeof(id), "c1.example.com.%d", i);
        j->id(string(id));
        j->number = i;
        j->owner = (i % 10) ? "alice" : "bob";
        j->group = "users";
        j->submitTime = 1772600760 + i;
        Step* st = new Step;
        st->number = 0;
        st->stepVars().className = "batch";
        j->addStep(st);
        if (daemon.apiStore().addJob(j, "c1.example.com") != 0) std::exit(2);
        made.push_back(j);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::exit(2);
    TqStream* server = tqwire::openStream(fds[0]);
    TqStream* client = tqwire::openStream(fds[1]);
    tqwire::writeHeader(*client, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, TQ_QUERY_JOBS_CODE), TQ_PROTOCOL_CURRENT);
    auto* q = new QueryParms(TQ_QUERY_JOBS_CODE);
    q->queryFlags = QUERY_ALL;
    q->userName = me().c_str();
    q->uid = static_cast<int>(getuid());
    Element* e = q;
    tq_route_item(*client, e);
    tqwire::endRecord(*client);
    uint32_t route = 0;
    int version = 0;
    if (!tqwire::readHeader(*server, &route, &version)) std::exit(2);
    std::thread t([&] {
        CommandDriver<QueryJobs>::run(*server, Machine::get_machine("c1.example.com"), nullptr);
        ::shutdown(tqwire::fd(*server), SHUT_RDWR);
    });
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(tqwire::fd(*client), buf, sizeof(buf));
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    t.join();
    tqwire::closeStream(server);
    tqwire::closeStream(client);
    for (Job* j : made) {
        daemon.apiStore().deleteJob(j->id());
        j->rel_ref("bench");
    }
    return bytes;
}

// The child: what tqrq does with the answer, its output to `out`.
[[noreturn]] void listing(const char* answer, const char* out, int format) {
    std::string bytes;
    {
        FILE* f = std::fopen(answer, "rb");
        if (!f) std::_Exit(7);
        struct stat st {};
        if (::fstat(fileno(f), &st) == 0) bytes.reserve(static_cast<size_t>(st.st_size));
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) std::_Exit(3);
    ::close(fd);
    char name[] = "tqrq";
    char* argv[] = {name, nullptr};
    const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER, nullptr, nullptr};
    if (cmd_frame_start(1, argv, spec) != -1) std::_Exit(4);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::_Exit(5);
    std::thread writer([&] {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    TqStream* s = tqwire::openStream(fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Element*> objects;
    int ending = -1;
    if (tq_read_query_answer(*s, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending) != 1) std::_Exit(6);
    writer.join();
    std::vector<Job*> jobs;
    jobs.reserve(objects.size() + 1);
    for (Element* e : objects)
        if (auto* j = dynamic_cast<Job*>(static_cast<Context*>(e))) jobs.push_back(j);
    jobs.push_back(nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    init_default_disp_recs();
    DisplayJobInfo(jobs.data(), static_cast<int>(jobs.size()) - 1, nullptr, 0, format);
    const auto t2 = std::chrono::steady_clock::now();
    tq_release_query_objects(&objects);
    const auto t3 = std::chrono::steady_clock::now();
    if (std::getenv("TQRQ_BENCH_PHASES"))
        std::fprintf(stderr, "read %.3f list %.3f free %.3f\n", std::chrono::duration<double>(t1 - t0).count(),
                     std::chrono::duration<double>(t2 - t1).count(), std::chrono::duration<double>(t3 - t2).count());
    tqwire::closeStream(s);
    tqrq_listing_reset();
    std::exit(cmd_frame_end());
}

double runOnce(const char* answer, const char* out, bool longListing = false) {
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(2);
    if (pid == 0) {
        char self[] = "/proc/self/exe", mode[] = "--list", longMode[] = "--list-long";
        char* argv[] = {self, longListing ? longMode : mode, const_cast<char*>(answer), const_cast<char*>(out),
                        nullptr};
        ::execv(self, argv);
        std::_Exit(8);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tqrq_bench: the listing child failed (status %d)\n", status);
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The listing of N jobs is N rows between the header and the summary.
bool listingIsWhole(const char* path, int jobs) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    int lines = 0;
    char last[512] = "", line[512];
    while (std::fgets(line, sizeof(line), f)) {
        ++lines;
        std::strcpy(last, line);
    }
    std::fclose(f);
    char want[512];
    std::snprintf(want, sizeof(want),
                  "%d job step(s) in queue, %d waiting, 0 pending, 0 running, 0 held, 0 preempted\n", jobs, jobs);
    return lines == jobs + 4 && std::strcmp(last, want) == 0;
}

// The long listing of N jobs is N blocks and the summary.
bool longListingIsWhole(const char* path, int jobs) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    int blocks = 0;
    std::string last;
    char line[4096];
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "=============== Job Step ", 25) == 0) ++blocks;
        last = line;
    }
    std::fclose(f);
    char want[512];
    std::snprintf(want, sizeof(want),
                  "%d job step(s) in queue, %d waiting, 0 pending, 0 running, 0 held, 0 preempted\n", jobs, jobs);
    return blocks == jobs && last == want;
}

} // namespace

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    if (argc == 4 && std::strcmp(argv[1], "--list") == 0) listing(argv[2], argv[3], TQRQ_FORMAT_STANDARD);
    if (argc == 4 && std::strcmp(argv[1], "--list-long") == 0) listing(argv[2], argv[3], TQRQ_FORMAT_LONG);
    tq_register_config_records();
    TqMachineRecord::registerAllocator();
    ResMgrDaemon daemon;
    ResMgrParams p;
    p.comm = "/tmp";
    p.clusterMachines = {"c1.example.com"};
    daemon.setParams(p);
    setResMgrQuerySettings(ResMgrQuerySettings{"", "", {}});

    BenchGoals goals;
    const int sizes[] = {20000, 100000};
    double best[2] = {0, 0};
    double bestLong = 0;
    char check[] = "/tmp/tqrq_bench_XXXXXX";
    char answer[] = "/tmp/tqrq_bench_answer_XXXXXX";
    const int cfd = mkstemp(check);
    const int afd = mkstemp(answer);
    if (cfd < 0 || afd < 0) return 2;
    ::close(cfd);
    for (int k = 0; k < 2; ++k) {
        size_t size = 0;
        {
            const std::string bytes = answerBytes(daemon, sizes[k]);
            size = bytes.size();
            if (::ftruncate(afd, 0) != 0 || ::pwrite(afd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
                return 2;
        }
        if (const char* keep = std::getenv("TQRQ_BENCH_KEEP_ANSWER")) {
            // For profiling one listing: the answer of 20,000 jobs is kept.
            const std::string cmd = std::string("cp ") + answer + " " + keep;
            return std::system(cmd.c_str()) == 0 ? 0 : 2;
        }
        runOnce(answer, check);
        if (!listingIsWhole(check, sizes[k])) {
            std::printf("tqrq_bench: the listing of %d jobs is not whole\n", sizes[k]);
            ::unlink(check);
            ::unlink(answer);
            return 1;
        }
        best[k] = 1e9;
        for (int r = 0; r < 5; ++r) best[k] = std::min(best[k], runOnce(answer, "/dev/null"));
        std::printf("tqrq standard listing of %6d queued jobs: %.3f s (answer %zu bytes)\n", sizes[k], best[k], size);
        if (k == 0) {
            runOnce(answer, check, true);
            if (!longListingIsWhole(check, sizes[k])) {
                std::printf("tqrq_bench: the long listing of %d jobs is not whole\n", sizes[k]);
                ::unlink(check);
                ::unlink(answer);
                return 1;
            }
            bestLong = 1e9;
            for (int r = 0; r < 5; ++r) bestLong = std::min(bestLong, runOnce(answer, "/dev/null", true));
            std::printf("tqrq long listing (-l) of %6d queued jobs: %.3f s\n", sizes[k], bestLong);
        }
    }
    ::close(afd);
    ::unlink(check);
    ::unlink(answer);
    goals.atMost("tqrq listing, 20,000 jobs", best[0], 0.15, " s");
    // Linear: 100,000 jobs take at most 5 times as long, with 30 % room.
    goals.atMost("tqrq listing, 100,000 / 20,000 jobs", best[1] / best[0], 5.0 * 1.3);
    goals.atMost("tqrq -l / standard listing, 20,000 jobs", bestLong / best[0], 2.0);
    return goals.finish();
}
