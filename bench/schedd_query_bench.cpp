// One Query (31) for every queued job, answered in full, beside the plain
// encoding of the same jobs.  A schedd's trees are filled with jobs of two
// steps (an owner's credential, step variables with a class, account,
// directory, files and requirements); then
//   - the plain encoding: every job routed under the query answer's route
//     word into one memory buffer, nothing else;
//   - the query: the request (QUERY_ALL) from a user on a Unix connection,
//     run by the schedd's own handler, up to the last byte of its answer
//     (the ending integer) read by the requester, which only counts bytes.
// The ratio of the two is what answering adds to encoding (the tree walk,
// the job locks and references, the writes to the socket): at most 1.5,
// taken on the processor time of the thread that encodes (the schedd's
// handler, the plain encoding's loop), so that the requester's reading and
// the other load of the machine do not enter it; the wall-clock times are
// printed beside it.  Each size is measured five times and the best of each
// is taken.  Exits non-zero when
// a goal is missed or the answer does not hold every job.
//
//   schedd_query_bench [jobs ...]   (default 20000 100000)
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/query.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The calling thread's processor time.
double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Times {
    double wall = 1e9, cpu = 1e9;
    void best(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

void fill(ZmDaemon& d, int jobs, const std::string& owner, int uid) {
    for (int n = 1; n <= jobs; ++n) {
        auto* j = new ZmJob;
        j->get_ref("bench");
        j->submitHost = "node1";
        j->number = n;
        j->owner = owner.c_str();
        j->schedulerId = "_Talvoen_scheduler_ID_";
        j->submitTime = 1700000000 + n;
        j->id(string(("node1." + std::to_string(n)).c_str()));
        auto* c = new Credential;
        c->userName = string(owner.c_str());
        c->uid = uid;
        c->gid = uid;
        c->groupName = string("staff");
        j->credential(*c);
        for (int i = 0; i < 2; ++i) {
            auto* s = new ZmStep;
            s->number = i;
            StepVars& v = s->stepVars();
            v.className = "batch";
            v.account = "research";
            v.iwd = "/home/user/work";
            v.output = "/home/user/work/out.%d";
            v.error = "/home/user/work/err.%d";
            v.requirements = "node1 node2";
            j->addStep(s);
        }
        if (d.insertJob(j, 0) != 0) {
            std::fprintf(stderr, "schedd_query_bench: job %d could not be inserted\n", n);
            std::exit(2);
        }
        j->rel_ref("bench");
    }
}

// Every job routed into one memory buffer; the seconds into *t and the bytes.
void encodeAll(ZmDaemon& d, Times* t, long* bytes) {
    std::vector<ScheddJob*> jobs = d.trees().collectJobs({}, "bench");
    datum buf{nullptr, 0};
    const double t0 = now(), c0 = cpuNow();
    {
        TqStream s(&buf, XDR_ENCODE);
        s.setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
        for (ScheddJob* sj : jobs) {
            Element* e = sj->job;
            if (!tq_route_item(s, e)) {
                std::fprintf(stderr, "schedd_query_bench: a job could not be encoded\n");
                std::exit(2);
            }
        }
        s.xdrbuf_flush();
        *bytes = buf.dsize;
    }
    t->best(now() - t0, cpuNow() - c0);
    std::free(buf.dptr);
    for (ScheddJob* sj : jobs) sj->rel_ref("bench");
}

// The requester's side: the bytes of one record (record marking), counted,
// read in large pieces so that the requester is never the slower end;
// answers the bytes of the record, -1 when the connection ended first.
long readRecord(int fd) {
    std::vector<unsigned char> buf(1 << 20);
    long total = 0;
    size_t have = 0, at = 0; // bytes in buf, and where the next mark is
    long left = 0;           // bytes of the current fragment still to come
    bool last = false;
    for (;;) {
        if (at >= have) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return -1;
            have = static_cast<size_t>(n);
            at = 0;
        }
        if (left > 0) {
            const size_t take = std::min(static_cast<size_t>(left), have - at);
            left -= static_cast<long>(take);
            at += take;
            if (left == 0 && last) return total;
            continue;
        }
        // A mark: its four bytes may straddle two reads.
        unsigned char mark[4];
        for (int i = 0; i < 4; ++i) {
            if (at >= have) {
                ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n <= 0) return -1;
                have = static_cast<size_t>(n);
                at = 0;
            }
            mark[i] = buf[at++];
        }
        last = mark[0] & 0x80;
        left = (static_cast<long>(mark[0] & 0x7f) << 24) | (static_cast<long>(mark[1]) << 16) |
               (static_cast<long>(mark[2]) << 8) | mark[3];
        total += left;
        if (left == 0 && last) return total;
    }
}

// One QUERY_ALL through the handler: the seconds up to the answer's last
// byte read, and the handler's own processor time, into *t; the bytes.
void queryAll(const std::string& user, Times* t, long* bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::exit(2);
    TqStream* ours = tqwire::openStream(fds[0]);
    TqStream* peer = tqwire::openStream(fds[1]);
    tqwire::encode(*peer);
    tqwire::writeHeader(*peer, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 31), 204);
    auto* p = new QueryParms;
    p->get_ref("bench");
    p->queryFlags = SCHEDD_QUERY_ALL;
    p->uid = static_cast<int>(getuid());
    p->userName = string(user.c_str());
    Element* e = p;
    tq_route_item(*peer, e);
    p->rel_ref("bench");
    tqwire::endRecord(*peer);
    uint32_t route = 0;
    int version = 0;
    tqwire::readHeader(*ours, &route, &version);
    const double t0 = now(), c0 = cpuNow();
    std::atomic<long> read{-1};
    std::thread requester([&] { read = readRecord(fds[1]); });
    CommandDriver<QueryInboundTransaction>::run(*ours, nullptr, nullptr);
    const double cpu = cpuNow() - c0;
    requester.join();
    t->best(now() - t0, cpu);
    *bytes = read.load();
    tqwire::closeStream(ours);
    tqwire::closeStream(peer);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20000, 100000};
    std::string user = "tqtest";
    if (struct passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    BenchGoals goals;
    for (int jobs : sizes) {
        if (jobs <= 0) continue;
        auto* d = new ZmDaemon(1);
        fill(*d, jobs, user, static_cast<int>(getuid()));
        Times enc, query;
        long encBytes = 0, answerBytes = 0;
        for (int round = 0; round < 5; ++round) {
            encodeAll(*d, &enc, &encBytes);
            queryAll(user, &query, &answerBytes);
        }
        std::printf(
            "%d jobs: encoding %.3f s (%.3f s processor, %ld bytes); query answered in %.3f s, the schedd's "
            "processor %.3f s (%ld bytes); wall-clock ratio %.3f\n",
            jobs, enc.wall, enc.cpu, encBytes, query.wall, query.cpu, answerBytes, query.wall / enc.wall);
        // The answer holds every job: the jobs' bytes and the ending integer.
        char what[96];
        std::snprintf(what, sizeof what, "answer bytes beyond the encoding, %d jobs", jobs);
        goals.atMost(what, static_cast<double>(answerBytes - encBytes), 64.0, " B");
        goals.atLeast("(and no fewer)", static_cast<double>(answerBytes - encBytes), 0.0, " B");
        std::snprintf(what, sizeof what, "query / encoding alone (processor), %d jobs", jobs);
        goals.atMost(what, query.cpu / enc.cpu, 1.5);
        // The daemon logs every job it lets go: not part of the figures.
        const int saved = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        delete d;
        if (saved >= 0) ::dup2(saved, 2);
        if (null >= 0) ::close(null);
        if (saved >= 0) ::close(saved);
    }
    return goals.finish();
}
