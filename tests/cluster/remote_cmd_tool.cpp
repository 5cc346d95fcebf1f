// tq_remote_cmd: a user's command on a job of another cluster, as a command
// of that kind sends it, and the waiting command's port that takes the
// answers (a test tool only).
//
//   tq_remote_cmd --listen [--answers N] [--wait SECONDS]
//
// is the waiting command's port: it prints "port P", then one line per
// answer that comes to it (RemoteReturnCmd, 136, each answered 1):
//
//   answer rc=RC type=T code=C flags=F ints=[..] texts=[..] texts2=[..] text=TEXT
//
// until N answers came (default 1) or SECONDS passed (default 60; then "no
// answer").  Run by root it holds the cluster key and checks the schedd's
// seal on what comes.  Exit 0 when N answers came, else 1.
//
//   tq_remote_cmd COMM_DIR CLUSTER cancel|hold|release|prio=N|modify|ckpt|ckpt-wait
//                 STEP --port P [--port-host NAME] [--claim USER] [--target HOST]
//   tq_remote_cmd COMM_DIR CLUSTER query=CODE NAMES --port P [--flags N] [--target HOST]
//
// (a query of code CODE, its step list the comma-separated NAMES or "-" for
// none, the flag word N and the target host; an answer that carries records
// adds " records=KIND:N[name,...]" and, for the multi-cluster status,
// " version=TEXT").
//
// sends RemoteCmd (135) to the schedd of this machine on its Unix socket in
// COMM_DIR (the kernel tells the schedd who runs it): the parameters of the
// command (a cancel, a hold, a release, a priority change, a modify or a
// checkpoint of step STEP) with their remote part naming CLUSTER and port P.
// A checkpoint names HOST as the host of the job's schedd; ckpt-wait waits
// for the checkpoint's updates (each one an answer at port P), ckpt only for
// the order's delivery.  --claim puts USER
// into the parameters' user name, --port-host a host into their origin host
// (the schedd must use neither).  Prints "ack N", the schedd's answer; exit
// 0 for the answer 0, 1 otherwise, 2 for bad usage.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/QueryReturnData.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

struct Client : TqSingleNetProcess {
    Client() : TqSingleNetProcess(0) {}
};

int usage() {
    std::fprintf(stderr,
                 "usage: tq_remote_cmd COMM_DIR CLUSTER cancel|hold|release|prio=N|modify|ckpt|ckpt-wait STEP\n"
                 "                     --port P [--port-host NAME] [--claim USER] [--target HOST]\n"
                 "       tq_remote_cmd COMM_DIR CLUSTER query=CODE NAMES|- --port P [--flags N] [--target HOST]\n"
                 "       tq_remote_cmd --listen [--answers N] [--wait SECONDS]\n");
    return 2;
}

int listenAny(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t l = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

template <class T>
std::string list(const Vector<T>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        if constexpr (std::is_same_v<T, int>)
            out += std::to_string(v[i]);
        else
            out += v[i].c_str();
    }
    return out + "]";
}

std::string oneLine(const std::string& t) {
    std::string out;
    for (char c : t) out += c == '\n' ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string names(const std::vector<Context*>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        if (auto* st = dynamic_cast<TqStanza*>(v[i]))
            out += st->name();
        else if (auto* j = dynamic_cast<Job*>(v[i]))
            out += j->id().c_str();
    }
    return out + "]";
}

// The records a query's answer carries.
std::string records(ReturnData* d) {
    std::string out;
    auto add = [&](const char* kind, const std::vector<Context*>& v) {
        out += std::string(" records=") + kind + ":" + std::to_string(v.size()) + names(v);
    };
    if (auto* m = dynamic_cast<QmachineReturnData*>(d)) {
        add("machines", m->machines);
        add("groups", m->groups);
    } else if (auto* c = dynamic_cast<QclusterReturnData*>(d)) {
        add("clusters", c->clusters);
    } else if (auto* k = dynamic_cast<QclassReturnData*>(d)) {
        out += " records=classes:" + list(k->classNames) + " slots:" + list(k->maximumSlots) + "/" +
               list(k->freeSlots) + " local:" + list(k->localClassNames);
    } else if (auto* mc = dynamic_cast<QMclusterReturnData*>(d)) {
        add("mclusters", mc->mclusters);
        out += " version=" + oneLine(mc->version.c_str());
    } else if (auto* j = dynamic_cast<QJobReturnData*>(d)) {
        add("jobs", j->jobs);
    }
    return out;
}

// Takes answers until `want` came or the time is up; the count taken.
int takeAnswers(int fd, int want, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int got = 0;
    while (got < want && std::chrono::steady_clock::now() < end) {
        if (tqsock::waitReadable(fd, 200) != 1) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        TqStream* s = tqwire::openStream(c);
        tqwire::setTimeoutMs(*s, 10000);
        tqwire::RequestLimits limits;
        for (;;) {
            uint32_t route = 0;
            int version = 0;
            std::string why;
            int r = tqwire::readRequest(*s, limits, &route, &version, &why);
            if (r == tqwire::REQUEST_CHALLENGED) continue;
            if (r != tqwire::REQUEST_OK || tqRouteCode(route) == 0) break;
            if (tqRouteCode(route) != 136) {
                std::printf("unexpected request %d\n", tqRouteCode(route));
                break;
            }
            tqwire::decode(*s);
            Element* e = nullptr;
            if (!Element::route_decode(*s, e) || !e) break;
            auto* d = dynamic_cast<ReturnData*>(e);
            if (d) {
                std::printf("answer rc=%d type=%d code=%d flags=%d ints=%s texts=%s texts2=%s text=%s%s\n", d->rc,
                            d->dataType, d->code, d->flags, list(d->modifyInts).c_str(), list(d->modifyTexts).c_str(),
                            list(d->modifyTexts2).c_str(), oneLine(d->text.c_str()).c_str(), records(d).c_str());
                std::fflush(stdout);
                ++got;
            }
            tq_release_element(e);
            int one = 1;
            tqwire::encode(*s);
            tqwire::routeInt(*s, one);
            tqwire::endRecord(*s);
        }
        tqwire::closeStream(s);
    }
    return got;
}

} // namespace

int main(int argc, char** argv) {
    Client c;
    tq_register_config_records(); // the answers of queries carry such records
    int answers = 1, wait = 60, sendPort = 0, queryFlags = 0;
    std::string portHost, claim, target;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--answers" || a == "--wait" || a == "--port-host" || a == "--claim" || a == "--port" ||
            a == "--flags" || a == "--target") {
            const char* v = value();
            if (!v) return usage();
            if (a == "--port") sendPort = std::atoi(v);
            if (a == "--answers") answers = std::atoi(v);
            if (a == "--wait") wait = std::atoi(v);
            if (a == "--port-host") portHost = v;
            if (a == "--claim") claim = v;
            if (a == "--flags") queryFlags = static_cast<int>(std::strtol(v, nullptr, 0));
            if (a == "--target") target = v;
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() == 1 && pos[0] == "--listen") {
        std::string why;
        if (geteuid() == 0 && !TqNetProcess::loadClusterKey(&why)) std::printf("no cluster key: %s\n", why.c_str());
        int port = 0;
        int lfd = listenAny(&port);
        if (lfd < 0) {
            std::printf("cannot listen\n");
            return 1;
        }
        std::printf("port %d\n", port);
        std::fflush(stdout);
        const int got = takeAnswers(lfd, answers, wait);
        if (got < answers) std::printf("no answer\n");
        return got >= answers ? 0 : 1;
    }
    if (pos.size() != 4 || sendPort <= 0) return usage();
    const std::string comm = pos[0], cluster = pos[1], what = pos[2], step = pos[3];
    CmdParms* p = nullptr;
    if (what == "cancel") {
        p = new TqCancelParms;
    } else if (what == "hold" || what == "release") {
        auto* h = new TqHoldParms;
        h->holdType = what == "hold" ? 0 : 3;
        p = h;
    } else if (what.rfind("prio=", 0) == 0) {
        auto* pr = new TqPrioParms;
        pr->priority = std::atoi(what.c_str() + 5);
        p = pr;
    } else if (what.rfind("query=", 0) == 0) {
        auto* q = new QueryParms;
        q->queryFlags = queryFlags;
        if (step != "-")
            for (size_t at = 0; at <= step.size();) {
                size_t comma = step.find(',', at);
                if (comma == std::string::npos) comma = step.size();
                q->stepIds.insert(string(step.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        p = q;
    } else if (what == "modify") {
        auto* m = new TqModifyParms;
        m->kinds.insert(1);
        m->addValue(Element::allocate_int(10));
        m->steps.insert(string(step.c_str()));
        p = m;
    } else if (what == "ckpt" || what == "ckpt-wait") {
        // A checkpoint of the step; the wait flag is the port the order
        // names for its results (-1: the command does not wait for them).
        auto* c = new CkptParms;
        c->stepId = step.c_str();
        c->action = 1;
        c->values.insert(what == "ckpt-wait" ? sendPort : -1);
        p = c;
    } else {
        return usage();
    }
    p->get_ref("tq_remote_cmd");
    if (auto* j = dynamic_cast<TqJobCmdParms*>(p)) j->steps.insert(string(step.c_str()));
    if (!claim.empty()) {
        p->userName = claim.c_str();
        p->uid = 0;
    }
    auto* r = new RemoteCmdParms;
    r->remoteCluster = cluster.c_str();
    r->origCluster = "forged-cluster";
    r->origHost = portHost.c_str();
    r->socketPort = sendPort;
    if (what.rfind("query=", 0) == 0) r->origCmd = std::atoi(what.c_str() + 6);
    r->destHost = target.c_str();
    p->remote(r);

    std::string why;
    int fd = tqsock::connectUnix((comm + "/" + TQ_SCHEDD_UNIX_STREAM).c_str(), TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) {
        std::printf("failed: connect: %s\n", why.c_str());
        return 1;
    }
    TqStream* s = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s, 20000);
    Element* e = p;
    int ack = -99;
    bool ok = tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 135), TQ_PROTOCOL_CURRENT) &&
              tq_route_item(*s, e) && tqwire::endRecord(*s);
    if (ok) {
        tqwire::decode(*s);
        ok = tqwire::routeInt(*s, ack);
    }
    tqwire::closeStream(s);
    p->rel_ref("tq_remote_cmd");
    if (!ok) {
        std::printf("failed: exchange\n");
        return 1;
    }
    std::printf("ack %d\n", ack);
    return ack == 0 ? 0 : 1;
}
