// A client of the command interface's queries (a test tool only): asks the
// resource manager of the local cluster and prints what the answer holds.
//
//   tq_query_client jobs|machines|regions [-u USER...] [-h HOST...]
//                   [-j JOB...] [-s STEP...] [--flags N] [--class NAME...]
//
// One line per object: "job ID STEP,STEP..." (the steps the answer
// carries), "machine NAME", "region NAME"; then "ending N", the ending
// integer.  --flags replaces the query flags the filters made and --class
// adds class names (no filter of the interface names classes).  Exit 0
// when answered, 1 when the answer could not be received, 2 for other
// failures.
//
//   tq_query_client --absurd HOST PORT
//
// sends a job query whose job list announces 2,000 million entries, and
// exits 0 when the connection is closed without an answer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/cmdapi/CmdApiInternal.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

int absurd(const char* host, int port) {
    std::string why;
    int fd = tqsock::connectInet(host, port, TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect: %s\n", why.c_str());
        return 2;
    }
    TqStream* s = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s, 20000);
    XDR* x = tq_xdr(*s);
    int type = TQ_TYPE_QUERY_PARMS, id = TQS_QueryJobIds, array = TQ_ELEM_ARRAY, elem = TQ_ELEM_STRING;
    int count = 2000000000;
    int ok =
        tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, TQ_QUERY_JOBS_CODE), TQ_PROTOCOL_CURRENT) &&
        xdr_int(x, &type) && xdr_int(x, &id) && xdr_int(x, &array) && xdr_int(x, &elem) && xdr_int(x, &count) &&
        tqwire::endRecord(*s);
    if (!ok) return 2;
    std::vector<Element*> objects;
    int ending = -1;
    int answered = tq_read_query_answer(*s, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending);
    tq_release_query_objects(&objects);
    tqwire::closeStream(s);
    std::printf(answered ? "answered, ending %d\n" : "closed without an answer\n", ending);
    return answered ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && !std::strcmp(argv[1], "--absurd")) return absurd(argv[2], std::atoi(argv[3]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: tq_query_client jobs|machines|regions [options]\n");
        return 2;
    }
    int kind = !std::strcmp(argv[1], "jobs")       ? TQR_QUERY_JOBS
               : !std::strcmp(argv[1], "machines") ? TQR_QUERY_MACHINES
               : !std::strcmp(argv[1], "regions")  ? TQR_QUERY_REGIONS
                                                   : -1;
    if (kind < 0) {
        std::fprintf(stderr, "unknown kind %s\n", argv[1]);
        return 2;
    }
    std::vector<std::vector<char*>> lists(7);
    std::vector<char*> classes;
    int flags = -1;
    std::vector<char*>* into = nullptr;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-u")
            into = &lists[TQR_FILTER_USERS];
        else if (a == "-j")
            into = &lists[TQR_FILTER_JOBS];
        else if (a == "-s")
            into = &lists[TQR_FILTER_STEPS];
        else if (a == "-h")
            into = &lists[TQR_FILTER_HOSTS];
        else if (a == "--class")
            into = &classes;
        else if (a == "--flags" && i + 1 < argc)
            flags = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
        else if (into)
            into->push_back(argv[i]);
        else {
            std::fprintf(stderr, "unexpected %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<TqrQueryFilter> filters;
    for (int t : {TQR_FILTER_USERS, TQR_FILTER_JOBS, TQR_FILTER_STEPS, TQR_FILTER_HOSTS}) {
        if (lists[t].empty()) continue;
        lists[t].push_back(nullptr);
        filters.push_back({t, lists[t].data()});
    }
    TqrResmgrHandle* h = nullptr;
    TqError* err = nullptr;
    if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, &err) != 0) {
        std::fprintf(stderr, "%s", err ? err->explain().c_str() : "cannot open the interface\n");
        return 2;
    }
    TqrQuery* q = nullptr;
    if (tqr_query_set(h, &q, kind, static_cast<int>(filters.size()), filters.data(), &err) != 0) {
        std::fprintf(stderr, "%s", err->explain().c_str());
        return 2;
    }
    QueryParms* p = tqr_query_parms(q);
    if (flags >= 0) p->queryFlags = flags;
    for (char* c : classes) p->classes.insert(string(c));
    void** answer = nullptr;
    int rc = tqr_query_get_data(h, q, TQR_SOURCE_RESMGR, nullptr, &answer, &err);
    if (rc != 0) {
        std::fprintf(stderr, "rc %d: %s", rc, err ? err->explain().c_str() : "\n");
        return rc == 1 ? 1 : 2;
    }
    for (void** o = answer; o && *o; ++o) {
        if (kind == TQR_QUERY_JOBS) {
            Job* j = static_cast<Job*>(*o);
            std::string steps;
            UiList<Step>::cursor_t cur = nullptr;
            for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
                steps += (steps.empty() ? "" : ",") + std::string(st->id().c_str());
            std::printf("job %s %s\n", j->id().c_str(), steps.c_str());
        } else if (kind == TQR_QUERY_MACHINES) {
            std::printf("machine %s\n", static_cast<TqMachine*>(*o)->name().c_str());
        } else {
            std::printf("region %s\n", static_cast<TqRegion*>(*o)->name().c_str());
        }
    }
    std::printf("ending %d\n", tqr_query_admin_flag(q));
    tqr_query_free_data(h, &q, &err);
    tqr_free_resmgr(&h, &err);
    return 0;
}
