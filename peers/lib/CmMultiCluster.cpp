/*
 * Acts as the central manager of one cluster towards a schedd of another: cmMultiClusterMain first
 * parses its whole argument list into two parallel vectors, codes and fields, then opens one
 * CmSslLink and sends the requests over it in the order given. The cmWrite functions each build
 * one record, and the cmRead functions take an answer up to the end of its record, so that the
 * stream stands at a record boundary when the next request is written. The first exchange that
 * does not come through whole ends the run with 1.
 */
#include "peers/lib/CmMultiCluster.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kRemoteSendAllJobs = 181;
constexpr int kRemoteEnableQueue = 182;
constexpr int kJobMapTag = 41503;
constexpr int kCredMapTag = 41504;
// The route word of the jobs the schedd sends back: the schedd to the
// central manager, RemoteSendAllJobs.
constexpr unsigned kAnswerRoute = 0x230000b5u;

// A map on the wire is a tag, followed by bytes only when the tag is not 0. A tag that is neither
// 0 nor the expected one fails before any bytes are read. Tag 41503 with 5 bytes sets *has and a
// text of five characters; tag 0 clears *has and leaves *into as it was.
bool readMap(TqStream& s, int tag, bool* has, std::string* into) {
    int t = -1;
    if (!s.route(t) || (t != 0 && t != tag)) return false;
    *has = t == tag;
    if (!*has) return true;
    // The datum starts without a buffer, and the one that comes back is this function's to free.
    // The text is assigned by length, so zero bytes within a map are kept.
    datum d{nullptr, 0};
    if (!s.route(d)) return false;
    if (d.dptr) into->assign(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return true;
}

int usage(const char* why) {
    std::fprintf(stderr, "Talvo_negotiator: %s\n", why);
    std::fprintf(stderr,
                 "usage: Talvo_negotiator --multicluster --cluster NAME --to HOST:PORT --ssl-dir DIR "
                 "[--record FILE] [--announce-version N] [--no-answer] 181|182|108:JOB:JOBMAP:CREDMAP|"
                 "109:STEP:DISPATCH:MACHINES...\n");
    return 2;
}

} // namespace

// The list has no length in front: jobs come, each followed by its job map and then its credential
// map, until an integer element ends the loop. That integer is stored as sent. On failure the jobs
// read so far stay in *out, and count keeps its -1 if the integer had not arrived.
bool cmReadRemoteJobList(TqStream& s, CmRemoteJobList* out, std::string* why, const std::function<void(Job&)>& each) {
    s.decode();
    // Set before the loop, so that every job is decoded under the answer's route word.
    s.setRouteFlag(kAnswerRoute);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            if (e) tq_release_element(e);
            *why = "the job list ended before its count";
            return false;
        }
        if (e->type() == TQ_ELEM_INT) {
            e->to_int(out->count);
            e->deallocate();
            break;
        }
        auto* j = dynamic_cast<Job*>(e);
        if (!j) {
            tq_release_element(e);
            *why = "an item of the job list is no job";
            return false;
        }
        CmRemoteJob rj;
        rj.id = j->id().c_str();
        rj.owner = j->owner.c_str();
        // The pair of calls holds the job while the callback looks at it; a callback that wants to
        // keep it must take a reference of its own. The id and owner are copied beforehand because
        // j must not be used after the release.
        j->get_ref("cmReadRemoteJobList");
        if (each) each(*j);
        j->rel_ref("cmReadRemoteJobList");
        if (!readMap(s, kJobMapTag, &rj.hasJobMap, &rj.jobMap) ||
            !readMap(s, kCredMapTag, &rj.hasCredMap, &rj.credMap)) {
            *why = "the maps of job " + rj.id + " did not arrive";
            return false;
        }
        // A job is listed only once both of its maps have been read, although the callback has
        // already seen it by then.
        out->jobs.push_back(std::move(rj));
    }
    if (!s.skiprecord()) {
        *why = "the job list's record did not end";
        return false;
    }
    return true;
}

// Ids and maps are built side by side, so the n-th pair belongs to the n-th id. Job a.1 with the
// job map x and no credential map, and job b.2 with neither, give jobs:["a.1","b.2"]
// maps:["x/-","-/-"] count:2. A map that is there but empty leaves its side of the slash empty
// instead of "-".
std::string cmRenderRemoteJobList(const CmRemoteJobList& l) {
    std::string ids, maps;
    for (const CmRemoteJob& j : l.jobs) {
        if (!ids.empty()) ids += ',';
        ids += PeerRecorder::quote(j.id);
        if (!maps.empty()) maps += ',';
        std::string pair = j.hasJobMap ? j.jobMap : std::string("-");
        pair += '/';
        pair += j.hasCredMap ? j.credMap : std::string("-");
        maps += PeerRecorder::quote(pair);
    }
    return "jobs:[" + ids + "] maps:[" + maps + "] count:" + std::to_string(l.count);
}

// The names are taken by position: job, target cluster, origin cluster, origin host, port. With
// fewer than two nothing is routed and the result is 0.
int cmRouteMoveJobParms(TqStream& s, const std::vector<std::string>& names) {
    if (names.size() < 2) return 0;
    auto* p = new MoveJobParms;
    p->get_ref(TQ_FUNC);
    p->cmdType = 143;
    p->jobId = names[0].c_str();
    p->targetCluster = names[1].c_str();
    // The remote parameters need all three further names, so three or four names act like two. The
    // target cluster serves a second time as the remote cluster.
    if (names.size() >= 5) {
        auto* r = new RemoteCmdParms;
        r->origCluster = names[2].c_str();
        r->remoteCluster = names[1].c_str();
        r->origHost = names[3].c_str();
        r->socketPort = std::atoi(names[4].c_str());
        r->origCmd = 143;
        p->remote(r);
    }
    Element* e = p;
    const int ok = tq_route_item(s, e);
    p->rel_ref(TQ_FUNC);
    return ok;
}

// ---- the SSL link and the two reports -----------------------------------------------------

CmSslLink::~CmSslLink() {
    // The stream owns the descriptor once it is made.
    if (stream_)
        stream_.reset();
    else
        delete desc_;
}

// The steps depend on each other: security material, connection, handshake, then the stream. The
// stream is set only on success, so stream() must not be called after a false result, while
// close() then simply returns.
bool CmSslLink::open(const std::string& sslDir, const std::string& host, int port, int timeoutMs, std::string* why) {
    if (sec_.initializeSsl(sslDir.c_str(), "") != 0) {
        *why = "the security material of " + sslDir + " cannot be used";
        return false;
    }
    const int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, timeoutMs, why);
    if (fd < 0) return false;
    desc_ = new SslFileDesc(fd, &sec_, true);
    // The handshake limit is in whole seconds: 10000 ms becomes 10, and anything below 1000 ms
    // becomes 1 rather than 0.
    if (desc_->sslConnect(std::max(1, timeoutMs / 1000)) != 0) {
        *why = "the handshake with " + host + " failed";
        delete desc_;
        // The destructor deletes the descriptor when there is no stream, so the pointer has to be
        // cleared here to keep it from being deleted twice.
        desc_ = nullptr;
        return false;
    }
    stream_.reset(SslFileDesc::makeStream(desc_, true));
    return true;
}

// The end record has to go out before the shutdown, as nothing can be sent after it. The shutdown
// is done even when the header could not be written.
void CmSslLink::close() {
    if (!stream_) return;
    if (tqwire::writeHeader(*stream_, 0, tqAnnouncedVersion())) stream_->endofrecord(TRUE);
    desc_->sslShutdown();
}

// With a job map of 3 bytes and no credential map the record holds the cluster, the job, flag 1,
// the 3 bytes and flag 0. After the first failure nothing more is routed.
bool cmWriteJobMap(TqStream& s, const std::string& cluster, const std::string& job, const std::string* jobMap,
                   const std::string* credMap) {
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 108), tqAnnouncedVersion())) return false;
    string c(cluster.c_str()), j(job.c_str());
    bool ok = s.route(c) && s.route(j);
    for (const std::string* m : {jobMap, credMap}) {
        int flag = m ? 1 : 0;
        ok = ok && s.route(flag);
        if (ok && m) {
            datum d{const_cast<char*>(m->data()), static_cast<int>(m->size())};
            ok = s.route(d);
        }
    }
    return ok && s.endofrecord(TRUE);
}

bool cmWriteLocalResources(TqStream& s, const std::string& step, const std::string& cluster, int dispatch,
                           const std::vector<std::string>& machines) {
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 109), tqAnnouncedVersion())) return false;
    string st(step.c_str()), c(cluster.c_str());
    int t = dispatch;
    bool ok = s.route(st) && s.route(c) && s.route(t);
    // The step goes under the resources' own route word.
    const unsigned word = s.routeFlag();
    s.setRouteFlag(0x3200006D);
    ok = ok && peerRouteStartStep(s, machines, false) != 0;
    // The earlier word is put back whether or not the step went out, so that the resources' word
    // does not stay on the stream.
    s.setRouteFlag(word);
    return ok && s.endofrecord(TRUE);
}

// The integer may already be stored when the end of the record fails, so *v counts only after a
// true result.
bool cmReadIntAnswer(TqStream& s, int* v) {
    s.decode();
    return s.route(*v) && s.skiprecord();
}

// Arguments are checked completely before the record file is opened or a connection is made, so
// bad usage returns 2 without sending anything.
int cmMultiClusterMain(int argc, char** argv) {
    std::string cluster, to, sslDir, record;
    std::vector<int> codes;
    std::vector<std::vector<std::string>> args; // the fields of each request
    bool noAnswer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the option's value, so that the loop does not read it again as an argument
        // of its own. It gives null at the end of the list.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--multicluster") continue;
        if (a == "--no-answer") {
            noAnswer = true;
            continue;
        }
        if (a == "--cluster" || a == "--to" || a == "--ssl-dir" || a == "--record" || a == "--announce-version") {
            const char* v = value();
            if (!v || !*v) return usage((a + " needs a value").c_str());
            if (a == "--cluster") cluster = v;
            if (a == "--to") to = v;
            if (a == "--ssl-dir") sslDir = v;
            if (a == "--record") record = v;
            if (a == "--announce-version") {
                int n = 0;
                if (!parsePeerInt(v, &n) || n < 1) return usage("--announce-version needs a version number");
                tqAnnounceVersion(n);
            }
        } else if (a == "181" || a == "182") {
            codes.push_back(std::atoi(a.c_str()));
            // The empty entry keeps args in step with codes, since the sending loop uses one index
            // for both.
            args.emplace_back();
        } else if (a.rfind("108:", 0) == 0 || a.rfind("109:", 0) == 0) {
            // 108:JOB:JOBMAP:CREDMAP ("-" none), 109:STEP:DISPATCH:MACHINE[,MACHINE...]
            std::vector<std::string> f;
            // "108:j1:-:abc" gives the four fields 108, j1, - and abc. A trailing colon adds no
            // field, so "108:j1:-:" has three and is turned down, as is a map with a colon in it,
            // which makes five.
            std::istringstream in(a);
            for (std::string t; std::getline(in, t, ':');) f.push_back(t);
            int n = 0;
            if (f.size() != 4 || (f[0] == "109" && !parsePeerInt(f[2], &n)))
                return usage(("not a request: '" + a + "'").c_str());
            codes.push_back(std::atoi(f[0].c_str()));
            args.push_back(f);
        } else {
            return usage(("unknown argument '" + a + "'").c_str());
        }
    }
    std::string host;
    int port = 0;
    if (cluster.empty() || to.empty() || sslDir.empty() || codes.empty())
        return usage("--cluster, --to, --ssl-dir and a request are needed");
    if (!parsePeerTarget(to, &host, &port) || port <= 0) return usage("--to needs HOST:PORT (the SSL port)");
    PeerRecorder recorder;
    std::string why;
    if (!recorder.open(record, &why)) {
        std::fprintf(stderr, "Talvo_negotiator: cannot open the record file %s\n", why.c_str());
        return 1;
    }
    CmSslLink link;
    if (!link.open(sslDir, host, port, 10000, &why)) {
        std::printf("handshake failed\n");
        recorder.line("out", -1, "handshake", host, "", "refused");
        return 1;
    }
    TqStream* s = &link.stream();
    tqwire::setTimeoutMs(*s, 30000);
    int rc = 0;
    for (size_t k = 0; k < codes.size(); ++k) {
        const int code = codes[k];
        const std::vector<std::string>& f = args[k];
        const char* name = code == kRemoteSendAllJobs ? "RemoteSendAllJobs"
                           : code == 108              ? "SendJobMapCmd"
                           : code == 109              ? "LocalResourcesTx"
                                                      : "RemoteEnableNegotiatorQueue";
        const uint32_t route = tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, code);
        // The answer stays "closed" until one has been read whole, so a failed write and a failed
        // read end alike: the line is recorded and rc becomes 1.
        std::string items, answer = "closed";
        bool ok;
        if (code == kRemoteSendAllJobs) {
            string c(cluster.c_str());
            items = "string=" + PeerRecorder::quote(cluster);
            ok = tqwire::writeHeader(*s, route, tqAnnouncedVersion()) != 0 && s->route(c) && s->endofrecord(TRUE);
        } else if (code == 108) {
            items = "job=" + PeerRecorder::quote(f[1]);
            ok = cmWriteJobMap(*s, cluster, f[1], f[2] == "-" ? nullptr : &f[2], f[3] == "-" ? nullptr : &f[3]);
        } else if (code == 109) {
            items = "step=" + PeerRecorder::quote(f[1]);
            std::vector<std::string> machines;
            std::istringstream in(f[3]);
            // Empty names are dropped: "m1,,m2" stands for two machines.
            for (std::string m; std::getline(in, m, ',');)
                if (!m.empty()) machines.push_back(m);
            ok = cmWriteLocalResources(*s, f[1], cluster, std::atoi(f[2].c_str()), machines);
        } else {
            ok = tqwire::writeHeader(*s, route, tqAnnouncedVersion()) != 0 && s->endofrecord(TRUE);
        }
        if (ok && noAnswer) {
            answer.assign(1, '-'); // not = "-": g++ 12 at -O3 warns of a restrict overlap there
        } else if (ok && code == kRemoteSendAllJobs) {
            CmRemoteJobList l;
            if (cmReadRemoteJobList(*s, &l, &why))
                answer = cmRenderRemoteJobList(l);
            else
                std::fprintf(stderr, "Talvo_negotiator: %s\n", why.c_str());
        } else if (ok) {
            int v = 0;
            if (cmReadIntAnswer(*s, &v)) answer = "int:" + std::to_string(v);
        }
        if (answer == "closed") rc = 1;
        recorder.line("out", code, name, host, items, answer);
        std::printf("%d %s %s\n", code, name, answer.c_str());
        std::fflush(stdout);
        // After a failed exchange the position in the stream is not known, so the remaining
        // requests are neither sent nor recorded and the link gets no end of batch.
        if (rc) break;
    }
    // The end of the batch, as a queue ends one.
    if (!rc) link.close();
    return rc;
}
