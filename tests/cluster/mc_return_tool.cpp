// tq_mc_return: sends RemoteReturnCmd (136) to another cluster's schedd on
// its SSL port, the way a schedd of this cluster passes return data back,
// for the multi-cluster tests (a test tool only).
//
//   tq_mc_return SECDIR HOST PORT JOB_ID CODE FLAGS RC JOB_SCHEDD CLUSTER DEST_HOST DEST_PORT
//
// SECDIR is the security directory whose certificate the tool shows (the
// sending cluster's). The routed ReturnData names the job, the request code
// the data answer, their flags and result, the schedd that holds the job,
// the command's cluster, host and port. Prints "ack N", the schedd's
// answer, or "failed" (exit 1); exit 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tqrapi/job/ReturnData.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

int main(int argc, char** argv) {
    if (argc != 12) {
        std::fprintf(stderr,
                     "usage: tq_mc_return SECDIR HOST PORT JOB_ID CODE FLAGS RC JOB_SCHEDD CLUSTER DEST_HOST "
                     "DEST_PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[3]);
    if (port <= 0 || port > 65535) return 2;
    SslSecurity sec;
    std::string why;
    const int fd =
        sec.initializeSsl(argv[1], "") == 0 ? tqsock::connectInet(argv[2], port, TQ_SOCK_STREAM, 5000, &why) : -1;
    if (fd < 0) {
        std::printf("failed\n");
        return 1;
    }
    SslFileDesc d(fd, &sec, true);
    if (d.sslConnect(10) != 0) {
        std::printf("failed\n");
        return 1;
    }
    TqStream* s = SslFileDesc::makeStream(&d, false);
    auto* r = new ReturnData;
    r->get_ref("tq_mc_return");
    r->jobId = argv[4];
    r->code = std::atoi(argv[5]);
    r->flags = std::atoi(argv[6]);
    r->rc = std::atoi(argv[7]);
    r->jobScheddHost = argv[8];
    r->origCluster = argv[9];
    r->destHost = argv[10];
    r->socketPort = std::atoi(argv[11]);
    r->text = "Job has been submitted\n";
    tqwire::encode(*s);
    Element* e = r;
    int ack = -1;
    const bool sent = tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 136), 204) &&
                      tq_route_item(*s, e) && tqwire::endRecord(*s);
    if (sent) {
        tqwire::decode(*s);
        tqwire::routeInt(*s, ack);
    }
    r->rel_ref("tq_mc_return");
    delete s;
    if (!sent || ack == -1) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ack %d\n", ack);
    return 0;
}
