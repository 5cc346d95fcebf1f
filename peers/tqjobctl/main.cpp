// tqjobctl: a user's remove, hold, release and priority requests for jobs
// and steps, sent to the central manager.
//
//   tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] remove ID...
//   tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] hold [-S] ID...
//   tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] release ID...
//   tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] prio N ID...
//
// An ID is a job ("host.12") or a step ("host.12.0").  The central manager
// is the first of the configuration's central_manager_list at its
// NEGOTIATOR_STREAM_PORT (9614), unless -s names one.  The request carries
// the user's MUNGE credential over its parameters (munged at MUNGE_SOCKET,
// or -m): the central manager takes the user from it, and lets the owner
// act on their own jobs and an administrator on any (a system hold, -S, and
// the release of one, only an administrator).  Exit 0 when the request
// reached every named step, 1 when the central manager refused it or did
// not answer (the reason is printed), 2 for bad usage.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/MasterConfigFile.h"
#include "config/TqConfig.h"
#include "tq_build_info.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

constexpr int kTimeoutMs = 30000;
constexpr int kNegotiatorPort = 9614;

int usage() {
    std::fprintf(stderr,
                 "usage: tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] remove ID...\n"
                 "       tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] hold [-S] ID...\n"
                 "       tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] release ID...\n"
                 "       tqjobctl [-s HOST[:PORT]] [-m MUNGE_SOCKET] prio N ID...\n");
    return 2;
}

bool number(const std::string& t) {
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "host.12.0" is a step, "host.12" a job; anything else is neither.
int idKind(const std::string& id) {
    const size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0 || !number(id.substr(last + 1))) return 0;
    const size_t prev = id.rfind('.', last - 1);
    if (prev != std::string::npos && prev > 0 && number(id.substr(prev + 1, last - prev - 1))) return 2;
    return 1;
}

// The central manager and its port from the cluster configuration.
void configured(std::string* host, int* port, std::string* munge) {
    struct stat sb;
    if (::lstat(tq_master_config_path().c_str(), &sb) != 0 && errno == ENOENT) return;
    TqConfig config;
    try {
        config.read();
    } catch (TqError* e) {
        delete e;
        return;
    }
    if (!TqConfig::this_cluster) return;
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    std::vector<std::string> cms = tq_split_config_list(get("central_manager_list"));
    if (!cms.empty()) *host = cms.front();
    *port = tq_lookup_port(get, "NEGOTIATOR_STREAM_PORT", *port);
    if (!get("MUNGE_SOCKET").empty()) *munge = get("MUNGE_SOCKET");
}

std::string explain(int answer, const std::string& what) {
    switch (answer) {
        case 0: return "no such job or step is known to the central manager";
        case -1:
            return what +
                   " not permitted: only the owner or an administrator may do it (a system hold, and "
                   "its release, only an administrator); nothing was changed";
        case -2: return "the central manager could not prove who you are (is munged running?); nothing was changed";
        case -3: return "the schedd of the job could not be told";
        default: return "the central manager answered " + std::to_string(answer);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf(TQ_VERSION_FORMAT, "tqjobctl", TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE, TQ_BUILD_SYSTEM,
                    TQ_PROTOCOL_VERSION);
        return 0;
    }
    std::string host, munge;
    int port = kNegotiatorPort;
    configured(&host, &port, &munge);
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if ((a != "-s" && a != "-m") || i + 1 >= argc || !*argv[i + 1]) return usage();
        std::string v = argv[++i];
        if (a == "-m") {
            munge = v;
            continue;
        }
        host = v;
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            if (colon == 0 || !number(host.substr(colon + 1))) return usage();
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
            if (port <= 0 || port > 65535) return usage();
        }
    }
    if (i >= argc) return usage();
    const std::string verb = argv[i++];
    TqJobCmdParms* parms = nullptr;
    int code = 0;
    if (verb == "remove") {
        parms = new TqCancelParms;
        code = 39;
    } else if (verb == "hold" || verb == "release") {
        auto* h = new TqHoldParms;
        h->holdType = verb == "release" ? 3 : 0;
        if (verb == "hold" && i < argc && std::string(argv[i]) == "-S") {
            h->holdType = 1;
            ++i;
        }
        parms = h;
        code = 40;
    } else if (verb == "prio") {
        if (i >= argc) return usage();
        char* end = nullptr;
        const long p = std::strtol(argv[i], &end, 10);
        if (!*argv[i] || *end || p < -2147483647L || p > 2147483647L) return usage();
        ++i;
        auto* pp = new TqPrioParms;
        pp->priority = static_cast<int>(p);
        parms = pp;
        code = 38;
    } else {
        return usage();
    }
    parms->get_ref("tqjobctl");
    if (i >= argc) return usage();
    for (; i < argc; ++i) {
        const std::string id = argv[i];
        const int kind = idKind(id);
        if (kind == 0) {
            std::fprintf(stderr, "tqjobctl: %s is neither a job (host.N) nor a step (host.N.M)\n", id.c_str());
            return 2;
        }
        (kind == 2 ? parms->steps : parms->jobs).insert(string(id.c_str()));
    }
    if (host.empty()) {
        std::fprintf(stderr, "tqjobctl: no central manager: name one with -s HOST\n");
        return 2;
    }
    if (!munge.empty()) tq_munge_set_socket(munge);
    parms->command = code;
    parms->time = static_cast<int>(time(nullptr));
    Vector<unsigned> sealed;
    if (enCryptData(parms, sealed) != 0) {
        std::fprintf(stderr, "tqjobctl: cannot prove who you are (is munged running?)\n");
        return 1;
    }
    std::string why;
    const int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, kTimeoutMs, &why);
    if (fd < 0) {
        std::fprintf(stderr, "tqjobctl: cannot reach the central manager %s:%d: %s\n", host.c_str(), port, why.c_str());
        return 1;
    }
    auto* desc = new FileDesc(fd);
    desc->set_timeout(kTimeoutMs / 1000);
    TqStream s(desc);
    Element* e = parms;
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_CM, code), TQ_PROTOCOL_CURRENT) ||
        !tq_route_item(s, e) || !s.endofrecord(TRUE)) {
        std::fprintf(stderr, "tqjobctl: cannot send the request to the central manager %s\n", host.c_str());
        return 1;
    }
    s.decode();
    int answer = -99;
    if (!s.route(answer) || !s.skiprecord()) {
        std::fprintf(stderr, "tqjobctl: the central manager %s did not answer\n", host.c_str());
        return 1;
    }
    parms->rel_ref("tqjobctl");
    if (answer > 0) {
        std::printf("%s: %d step%s\n", verb.c_str(), answer, answer == 1 ? "" : "s");
        return 0;
    }
    std::fprintf(stderr, "tqjobctl: %s\n", explain(answer, verb).c_str());
    return 1;
}
