// One job query (31, every job) of the resource manager over 20,000 and
// 100,000 queued jobs, answered in full: the daemon's query transaction
// (its command driver, as the listener runs it) on one end of a Unix stream
// connection, the command interface's answer reader on the other, which
// decodes every job into its objects up to the ending integer.
//
//   query_bench [--jobs N,N,...] [--rounds R] [--parts]
//
// The store holds jobs as the schedds' add-job events bring them: one idle
// step each, with its class, directories and files, the owner's credential
// and the schedd host.  Prints the time of each query (the best and the
// median of R rounds) and the time per job; the goals, on the best round:
// at most 0.12 s for the 20,000 jobs, and a time per job at 100,000 jobs
// within a quarter of that at 20,000 (time that grows linearly with the
// jobs).  --parts also times the encoding and the decoding apart, over
// memory.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrQuery.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

Job* queuedJob(int n) {
    Job* j = new Job;
    j->id(string(("n1.cluster.example." + std::to_string(n)).c_str()));
    j->number = n;
    j->name = "n1.cluster.example.";
    j->owner = "alice";
    j->group = "research";
    j->submitHost = "n1.cluster.example";
    j->submitDir = "/home/alice/runs";
    j->submitTime = 1798000000 + n;
    j->uid = 1001;
    j->gid = 1001;
    Credential* c = new Credential;
    c->userName = "alice";
    c->uid = 1001;
    c->gid = 1001;
    c->groupName = "alice";
    j->credential(*c);
    Step* st = new Step;
    st->number = 0;
    st->name = "0";
    st->priority = 50;
    StepVars& v = st->stepVars();
    v.className = "batch";
    v.account = "a-42";
    v.comment = "nightly run";
    v.iwd = "/home/alice/runs";
    v.input = "/dev/null";
    v.output = "/home/alice/runs/out.%j";
    v.error = "/home/alice/runs/err.%j";
    v.notifyUser = "alice";
    v.requirements = "(Arch == \"x86_64\")";
    j->addStep(st);
    return j;
}

struct Result {
    double seconds = 0;
    int jobs = -1;
    int ending = -1;
};

// One query on a fresh connection: the request, the daemon's answer, the
// answer decoded.
Result oneQuery() {
    Result r;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return r;
    TqStream* client = tqwire::openStream(fds[0]);
    TqStream* server = tqwire::openStream(fds[1]);
    tqwire::setTimeoutMs(*client, 60000);
    tqwire::setTimeoutMs(*server, 60000);
    auto* q = new QueryParms(TQ_QUERY_JOBS_CODE);
    q->get_ref("bench");
    q->queryFlags = QUERY_ALL;
    q->uid = static_cast<int>(getuid());
    q->userName = "root";

    auto start = std::chrono::steady_clock::now();
    std::thread daemon([&] {
        uint32_t route = 0;
        int version = 0;
        if (tqwire::readHeader(*server, &route, &version)) CommandDriver<QueryJobs>::run(*server, nullptr, nullptr);
    });
    Element* e = q;
    tqwire::writeHeader(*client, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, TQ_QUERY_JOBS_CODE), TQ_PROTOCOL_CURRENT);
    tq_route_item(*client, e);
    tqwire::endRecord(*client);
    std::vector<Element*> objects;
    int ending = -1;
    int ok = tq_read_query_answer(*client, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending);
    auto end = std::chrono::steady_clock::now();
    daemon.join();
    if (ok) {
        r.seconds = std::chrono::duration<double>(end - start).count();
        r.jobs = static_cast<int>(objects.size());
        r.ending = ending;
    }
    tq_release_query_objects(&objects);
    q->rel_ref("bench");
    tqwire::closeStream(client);
    tqwire::closeStream(server);
    return r;
}

// The two halves apart, over memory: every stored job encoded as the
// answer encodes it, and the bytes decoded as the reader decodes them.
void parts(const std::vector<Job*>& jobs) {
    datum d{nullptr, 0};
    auto t0 = std::chrono::steady_clock::now();
    {
        TqStream w(&d, XDR_ENCODE);
        w.setRouteFlag(TQ_ROUTE_RM_JOB_ANSWER);
        for (Job* j : jobs) {
            Element* e = j;
            tq_route_item(w, e);
        }
        w.xdrbuf_flush();
    }
    auto t1 = std::chrono::steady_clock::now();
    int n = 0;
    {
        TqStream r(&d, XDR_DECODE);
        r.setRouteFlag(TQ_ROUTE_RM_JOB_ANSWER);
        for (size_t i = 0; i < jobs.size(); ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(r, e) || !e) break;
            tq_release_element(e);
            ++n;
        }
    }
    auto t2 = std::chrono::steady_clock::now();
    std::printf("parts over %zu jobs: %u bytes, encode %.4f s, decode and free %.4f s (%d decoded)\n", jobs.size(),
                d.dsize, std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                n);
    std::free(d.dptr);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {20000, 100000};
    int rounds = 5;
    bool showParts = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) {
            sizes.clear();
            for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ",")) sizes.push_back(std::atoi(p));
        } else if (!std::strcmp(argv[i], "--parts")) {
            showParts = true;
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: query_bench [--jobs N,N,...] [--rounds R] [--parts]\n");
            return 2;
        }
    }
    // The answer reader's makers of the records, as in a command.
    tq_job_model_init();
    auto* d = new ResMgrDaemon();
    ResMgrParams p;
    p.comm = "/tmp/comm";
    d->setParams(p);
    setResMgrQuerySettings(ResMgrQuerySettings{"", "", {}});

    BenchGoals goals;
    std::vector<Job*> held;
    std::vector<double> perJob;
    int stored = 0;
    bool wrong = false;
    for (int n : sizes) {
        for (; stored < n; ++stored) {
            Job* j = queuedJob(stored);
            j->get_ref("bench");
            d->apiStore().addJob(j, "n1.cluster.example");
            held.push_back(j);
        }
        if (showParts) parts(held);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            Result res = oneQuery();
            if (res.jobs != n || res.ending != 0) {
                std::printf("query over %d jobs: the answer held %d jobs, ending integer %d\n", n, res.jobs,
                            res.ending);
                wrong = true;
                break;
            }
            times.push_back(res.seconds);
        }
        if (wrong) break;
        std::sort(times.begin(), times.end());
        double median = times[times.size() / 2];
        std::printf("query over %7d jobs: best %.4f s, median %.4f s, %.2f us per job (%d rounds)\n", n, times[0],
                    median, median / n * 1e6, rounds);
        // The best round is the figure: the machine is shared, and the
        // other rounds measure the neighbours as much as the query.
        perJob.push_back(times[0] / n);
        if (n == 20000) goals.atMost("one 31 over 20,000 jobs, best round (s)", times[0], 0.12, " s");
    }
    if (!wrong && perJob.size() >= 2)
        goals.atMost("time per job, largest over smallest store", perJob.back() / perJob.front(), 1.25);
    if (wrong) goals.atMost("answers holding every job", 1, 0);
    int rc = goals.finish();
    for (Job* j : held) {
        d->apiStore().deleteJob(j->id());
        j->rel_ref("bench");
    }
    setResMgrQuerySettings(std::nullopt);
    delete d;
    return rc;
}
