// tq_remote_job_receiver: the receiving schedd's side of RemoteJobCmd (137),
// scripted, as a test tool: it listens on the SSL port of a host that stands
// for another cluster's inbound schedd (with that host's certificate) and
// answers each connection by the next mode of its script, then ends.
//
//   tq_remote_job_receiver SECDIR PORT [OPTION...] MODE...
//     --version N        the version it speaks (default 204): below 180 the
//                        sender sends no distributing flag and reads no third
//                        acknowledgement
//     --hello HOST       first tells HOST's schedd (on its SSL port PORT)
//                        this version: one request header alone, code 0
//     --ready FILE       created once the port listens
//   MODE, one per connection in order:
//     close              the handshake, then closed before any answer
//     ack:N              record 1 read, first acknowledgement N, closed
//     take               1, the executables and the command file, 1, then
//                        (version 180 or above) the third acknowledgement 0
//     take-nothird       1, the files, 1, then closed without the third
//
// Prints one line a connection: "conn=K mode=M job=ID flag=0|1|none
// files=ok|failed|- after=closed|eot|more" (after: what the sender did once
// the script was done); exit 0 once every mode ran, 1 when it could not
// start.  A connection that does not come within 300 seconds ends it (exit 1).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/stream/netfile_test_util.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

#include <fcntl.h>

namespace {

using nettest::receiveInto;

// What the sender does once the script is done: ends the batch (code 0),
// closes, or sends more.
const char* afterwards(TqStream& s) {
    tqwire::RequestLimits limits;
    limits.firstWaitMs = 5000;
    uint32_t route = 0;
    int version = 0;
    std::string why;
    const int got = tqwire::readRequest(s, limits, &route, &version, &why);
    if (got == tqwire::REQUEST_OK) return tqRouteCode(route) == 0 ? "eot" : "more";
    return got == tqwire::REQUEST_TIMED_OUT ? "silent" : "closed";
}

int hello(SslSecurity& sec, const std::string& host, int port, int version) {
    std::string why;
    const int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, 5000, &why);
    if (fd < 0) return 0;
    auto* d = new SslFileDesc(fd, &sec, true);
    if (d->sslConnect(10) != 0) {
        delete d;
        return 0;
    }
    TqStream s(d);
    const int ok =
        tqwire::writeHeader(s, tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 0), version) && tqwire::endRecord(s);
    // The schedd closes the connection at the end of the batch.
    char b;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) (void)d->read(&b, 1);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tq_remote_job_receiver SECDIR PORT [OPTION...] MODE...\n");
        return 2;
    }
    const std::string secdir = argv[1];
    const int port = std::atoi(argv[2]);
    int version = 204;
    std::string helloHost, ready;
    std::vector<std::string> modes;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version" && i + 1 < argc)
            version = std::atoi(argv[++i]);
        else if (a == "--hello" && i + 1 < argc)
            helloHost = argv[++i];
        else if (a == "--ready" && i + 1 < argc)
            ready = argv[++i];
        else
            modes.push_back(a);
    }
    if (port <= 0 || port > 65535 || modes.empty()) return 2;
    install_schedd_allocators();
    // A sender that hangs up first is what some modes wait for.
    ::signal(SIGPIPE, SIG_IGN);
    SslSecurity sec;
    if (sec.initializeSsl(secdir.c_str(), "") != 0) {
        std::printf("no security material\n");
        return 1;
    }
    std::string why;
    int bound = 0;
    const int listener = tqsock::listenInet(port, TQ_SOCK_STREAM, &bound, &why);
    if (listener < 0) {
        std::printf("cannot listen: %s\n", why.c_str());
        return 1;
    }
    if (!helloHost.empty() && !hello(sec, helloHost, port, version)) {
        std::printf("hello to %s failed\n", helloHost.c_str());
        return 1;
    }
    if (!ready.empty()) std::ofstream(ready) << bound << "\n";
    char tmpl[] = "/tmp/tq_receiver_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string spool = tmpl;

    int conn = 0;
    for (const std::string& mode : modes) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 300000) <= 0) {
            std::printf("conn=%d mode=%s: no connection came\n", conn + 1, mode.c_str());
            return 1;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 1;
        ++conn;
        auto* d = new SslFileDesc(fd, &sec, true);
        if (d->sslAccept(10) != 0) {
            std::printf("conn=%d mode=%s: handshake failed\n", conn, mode.c_str());
            delete d;
            continue;
        }
        TqStream s(d);
        tqwire::setTimeoutMs(s, 30000);
        std::string job = "-", flag = "-", files = "-", after = "-";
        if (mode == "close") {
            std::printf("conn=%d mode=%s job=%s flag=%s files=%s after=%s\n", conn, mode.c_str(), job.c_str(),
                        flag.c_str(), files.c_str(), after.c_str());
            std::fflush(stdout);
            continue; // the stream closes the connection
        }
        tqwire::RequestLimits limits;
        uint32_t route = 0;
        int theirs = 0;
        ZmJob* j = nullptr;
        int distributing = 0;
        RemoteJobExchange x(s, version);
        const int got = tqwire::readRequest(s, limits, &route, &theirs, &why);
        if (got != tqwire::REQUEST_OK || tqRouteCode(route) != RemoteJobExchange::CODE ||
            !x.receiveJob(j, distributing)) {
            std::printf("conn=%d mode=%s: no record 1 (%d, code %d: %s)\n", conn, mode.c_str(), got, tqRouteCode(route),
                        why.c_str());
            std::fflush(stdout);
            continue;
        }
        job = j->id().c_str();
        flag = x.versionedItems() ? std::to_string(distributing) : "none";
        if (mode.rfind("ack:", 0) == 0) {
            x.sendAck(std::atoi(mode.c_str() + 4));
            after = afterwards(s);
        } else if (mode == "take" || mode == "take-nothird") {
            x.sendAck(REMOTE_JOB_ACCEPTED);
            RemoteJobExchange::FileSinks k;
            const int key = 900 + conn;
            k.executables = [&](TqStream& st, Job* jb) {
                for (int i = 0; i < jb->executables.size(); ++i) {
                    if (i > 0) st.skiprecord();
                    if (!receiveInto(st, ScheddRecovery::executablePath(spool, key, i))) return 0;
                }
                return 1;
            };
            k.jobCommandFile = [&](TqStream& st, Job*) {
                return receiveInto(st, ScheddRecovery::jcfPath(spool, key)) ? 1 : 0;
            };
            const int got = x.receiveFiles(*j, k);
            files = got ? "ok" : "failed";
            x.sendAck(got ? 1 : 0);
            if (got && mode == "take") x.sendThirdAck(REMOTE_JOB_PROCESSED);
            after = mode == "take" ? afterwards(s) : "-";
        }
        j->rel_ref("receiver");
        std::printf("conn=%d mode=%s job=%s flag=%s files=%s after=%s\n", conn, mode.c_str(), job.c_str(), flag.c_str(),
                    files.c_str(), after.c_str());
        std::fflush(stdout);
    }
    ::close(listener);
    std::system(("rm -rf '" + spool + "'").c_str());
    return 0;
}
