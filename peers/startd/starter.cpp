// Talvo_starter: the starter side of the startd stand-in.
//
//   Talvo_starter run --schedd HOST --step ID --execute-dir DIR
//                 [--checkpriv PATH] [--port P]
//     the autonomous startd's starter: fetches the step, its executable and
//     its credential and runs the step as its owner, speaking the startd's
//     channel on its standard input and output (StarterChannel.h).
//
// The other modes send one request to the schedd per run, for the tests:
//
//   Talvo_starter step  --schedd HOST --step ID [--port P]
//     SendJobStep (88): prints "answer N", then "job ID" and "step ID" per
//     step of the job received; acknowledges with its own record.
//   Talvo_starter exec  --schedd HOST --step ID --out FILE [--port P]
//     SendExecutable (59): prints "answer N" (or "no answer") and, after 1,
//     "bytes N" once the file is written to FILE (mode 0700, never through
//     a link).
//   Talvo_starter cred  --schedd HOST --step ID [--port P]
//     SendCredentials (81): prints "credential TYPE" for the record received
//     and, for a Credential, "user NAME" (nothing else of it), or "no answer".
//   Talvo_starter acct  --schedd HOST --step ID --user-sec N [--port P]
//     AcctUpdate (60): a status whose dispatch usage has N user seconds;
//     prints "answer N".
//   Talvo_starter mpich-ready --schedd HOST --step ID --master-port N
//   Talvo_starter mpich-end   --schedd HOST --step ID --text TEXT
//     MpichReadyCmd (164), MpichTerminateStepCmd (166): no answer.
//   Talvo_starter failure --schedd HOST --step ID --command CODE
//                 --failed NAME:CODE[,NAME:CODE...] [--dispatch T] [--about start]
//     HierarchicalFailureCmd (102) with a job command as the payload (a
//     start order of the step with --about start); prints "answer N".
// Exit 0 once the exchange ran (whatever the schedd answered), 1 when the
// connection failed, 2 on bad usage.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "peers/startd/StarterFetch.h"
#include "peers/startd/StarterRun.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kScheddDefaultPort = 9605;

int usage(const char* why) {
    std::fprintf(stderr, "Talvo_starter: %s\n", why);
    std::fprintf(stderr,
                 "usage: Talvo_starter run|step|exec|cred|acct|mpich-ready|mpich-end|failure --schedd HOST --step ID "
                 "[--port P] [--execute-dir DIR] [--checkpriv PATH] [--out FILE] [--user-sec N] "
                 "[--master-port N] [--text T] [--command C] [--failed NAME:CODE,...] [--dispatch T]\n");
    return 2;
}

// Whether the schedd wrote anything within `ms`.
bool answered(TqStream& s, int ms) {
    struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLIN);
}

bool readInt(TqStream& s, int* v) {
    tqwire::decode(s);
    return s.skiprecord() && s.route(*v);
}

// One of the starter's fetches, printed.
int fetchOne(const std::string& what, std::map<std::string, std::string>& o, int port) {
    StarterConnection c;
    std::string why;
    if (!c.open(o["schedd"], port, &why)) {
        std::fprintf(stderr, "Talvo_starter: cannot reach %s: %s\n", o["schedd"].c_str(), why.c_str());
        return 1;
    }
    const std::string step = o["step"];
    int rc = 0;
    if (what == "step") {
        Job* job = nullptr;
        int answer = c.jobStep(step, &job, 3000);
        if (answer == -99) {
            std::printf("no answer\n");
        } else {
            std::printf("answer %d\n", answer);
            if (job) {
                std::printf("job %s\n", job->id().c_str());
                UiList<Step>::cursor_t cur = nullptr;
                while (Step* st = job->steps().next(cur)) std::printf("step %s\n", st->id().c_str());
                tq_release_element(job);
            }
        }
    } else if (what == "exec") {
        long long bytes = -1;
        int answer = c.executable(step, o["out"], &bytes, 3000);
        if (answer == -99) {
            std::printf("no answer\n");
        } else {
            std::printf("answer %d\n", answer);
            if (answer == 1 && bytes >= 0) {
                std::printf("bytes %lld\n", bytes);
            } else if (answer == 1) {
                std::fprintf(stderr, "Talvo_starter: the executable did not arrive whole in %s\n", o["out"].c_str());
                rc = 1;
            }
        }
    } else {
        // The record's type and the user it names: nothing else of a
        // credential is printed.
        if (Element* e = c.credentials(step, false, 3000)) {
            std::printf("credential %s\n", e->type_name());
            if (auto* cred = dynamic_cast<Credential*>(e)) std::printf("user %s\n", cred->userName.c_str());
            tq_release_element(e);
        } else {
            std::printf("no answer\n");
        }
    }
    std::fflush(stdout);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    // The starter speaks for its startd: it proves itself with the cluster
    // key when it can read it (as root); otherwise it proves nothing.
    TqNetProcess::loadClusterKey(nullptr);
    if (argc < 2) return usage("no request named");
    const std::string what = argv[1];
    // The master's version report runs every configured program with "-v".
    if (what == "-v") {
        TqNetProcess::printVersion("Talvo_starter");
        return 0;
    }
    std::map<std::string, std::string> o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage(("bad argument " + a).c_str());
        o[a.substr(2)] = argv[++i];
    }
    if (!o.count("schedd") || !o.count("step")) return usage("--schedd and --step are needed");
    const int port = o.count("port") ? std::atoi(o["port"].c_str()) : kScheddDefaultPort;
    if (what == "run") {
        if (!o.count("execute-dir") || o["execute-dir"].empty() || o["execute-dir"][0] != '/')
            return usage("run needs --execute-dir with an absolute directory");
        StarterRunOptions r;
        r.schedd = o["schedd"];
        r.port = port;
        r.stepId = o["step"];
        r.executeDir = o["execute-dir"];
        r.checkpriv = o.count("checkpriv") ? o["checkpriv"] : "";
        return starterRun(r);
    }
    if (what == "step" || what == "exec" || what == "cred") return fetchOne(what, o, port);
    static const std::map<std::string, int> codes = {{"step", 88},    {"exec", 59},         {"cred", 81},
                                                     {"acct", 60},    {"mpich-ready", 164}, {"mpich-end", 166},
                                                     {"failure", 102}};
    auto c = codes.find(what);
    if (c == codes.end()) return usage(("unknown request " + what).c_str());
    if (what == "exec" && !o.count("out")) return usage("exec needs --out");
    if (o.count("about") && o["about"] != "start") return usage("--about takes start");

    std::string why;
    int fd = tqsock::connectInet(o["schedd"].c_str(), port, TQ_SOCK_STREAM, 10000, &why);
    if (fd < 0) {
        std::fprintf(stderr, "Talvo_starter: cannot reach %s: %s\n", o["schedd"].c_str(), why.c_str());
        return 1;
    }
    TqStream* s = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s, 30000);
    if (!tqwire::askChallenge(*s, 10000, &why)) {
        std::fprintf(stderr, "Talvo_starter: cannot reach %s: %s\n", o["schedd"].c_str(), why.c_str());
        tqwire::closeStream(s);
        return 1;
    }
    const int sender = c->second == 60 || c->second == 102 ? TQ_KIND_STARTD : TQ_KIND_STARTER;
    tqwire::encode(*s);
    bool ok = tqwire::writeHeader(*s, tqRouteWord(sender, TQ_KIND_SCHEDD, c->second), TQ_PROTOCOL_CURRENT);
    string stepId(o["step"].c_str());
    if (c->second != 102) ok = ok && s->route(stepId);
    int rc = 0;
    if (what == "acct") {
        auto* st = new Status;
        st->get_ref("starter");
        auto* u = new DispatchUsage;
        u->stepUsage.userSec = std::atoi(o["user-sec"].c_str());
        st->dispatchUsage(u);
        Element* e = st;
        ok = ok && tq_route_item(*s, e);
        st->rel_ref("starter");
    } else if (what == "mpich-ready") {
        int p = std::atoi(o["master-port"].c_str());
        ok = ok && s->route(p);
    } else if (what == "mpich-end") {
        string t(o["text"].c_str());
        ok = ok && s->route(t);
    } else if (what == "failure") {
        HierarchicalData* about = nullptr;
        if (o.count("about") && o["about"] == "start") {
            auto* order = new JobStartOrder;
            order->stepId = stepId;
            about = order;
        } else {
            auto* cmd = new HierJobCmd;
            cmd->stepId = stepId;
            cmd->command = std::atoi(o["command"].c_str());
            cmd->dispatchTime = o.count("dispatch") ? std::atoll(o["dispatch"].c_str()) : 0;
            about = cmd;
        }
        about->get_ref("starter");
        Element* e = about;
        ok = ok && tq_route_item(*s, e);
        about->rel_ref("starter");
        std::vector<std::pair<std::string, int>> failed;
        const std::string list = o["failed"];
        size_t b = 0;
        while (b < list.size()) {
            size_t e2 = list.find(',', b);
            if (e2 == std::string::npos) e2 = list.size();
            std::string item = list.substr(b, e2 - b);
            size_t colon = item.rfind(':');
            if (colon == std::string::npos) return usage("--failed needs NAME:CODE");
            failed.emplace_back(item.substr(0, colon), std::atoi(item.c_str() + colon + 1));
            b = e2 + 1;
        }
        int n = static_cast<int>(failed.size());
        ok = ok && s->route(n);
        for (auto& [name, code] : failed) {
            string nm(name.c_str());
            int cd = code;
            ok = ok && s->route(nm) && s->route(cd);
        }
    }
    ok = ok && tqwire::endRecord(*s);
    if (!ok) {
        std::fprintf(stderr, "Talvo_starter: cannot send the request\n");
        tqwire::closeStream(s);
        return 1;
    }
    if (what == "mpich-ready" || what == "mpich-end") {
        std::printf("sent\n");
    } else if (!answered(*s, 3000)) {
        std::printf("no answer\n");
    } else {
        int answer = -99;
        if (!readInt(*s, &answer))
            std::printf("no answer\n");
        else
            std::printf("answer %d\n", answer);
    }
    std::fflush(stdout);
    tqwire::closeStream(s);
    return rc;
}
