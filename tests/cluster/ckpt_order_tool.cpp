// tq_ckptorder: sends one checkpoint order (CkptOrder 94) to a startd as
// the schedd sends it, for the cluster tests (a test tool only).
//
//   tq_ckptorder HOST PORT STEP TYPE good|none|forged|altered
//   tq_ckptorder HOST PORT STEP TYPE daemon SOURCE
//
// Run by root the tool holds the cluster key, so the connection proves a
// daemon of the cluster whatever the order carries: what differs is the
// order's own authenticity data.  "good" is the schedd's (the HMAC of the
// fields under the key), "none" carries nothing, "forged" eight random
// words, "altered" the good data for the same order before its checkpoint
// directory was changed to another.  "daemon" sends the order to a schedd
// as a daemon of the cluster orders a checkpoint (command source SOURCE,
// nobody waiting for the results).  Prints "sent" once the peer took the
// whole request, "failed: connect|exchange" otherwise.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

struct Client : TqSingleNetProcess {
    Client() : TqSingleNetProcess(0) {}
};

struct OrderTx : OutboundTransAction {
    CkptParms* parms;
    int failure = -1;
    bool sent = false;
    OrderTx(CkptParms* p, bool toSchedd) : OutboundTransAction(94, TQ_SOCK_STREAM), parms(p) {
        if (toSchedd)
            setKinds(TQ_KIND_CM, TQ_KIND_SCHEDD);
        else
            setKinds(TQ_KIND_SCHEDD, TQ_KIND_STARTD);
    }
    void do_command() override {
        TqStream& s = *stream();
        tqwire::encode(s);
        Element* e = parms;
        if (!tq_route_item(s, e) || !tqwire::endRecord(s)) {
            setStatus(0);
            return;
        }
        sent = true;
    }
    int reInit(int why) override {
        failure = why;
        return GIVE_UP;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: tq_ckptorder HOST PORT STEP TYPE good|none|forged|altered\n"
                 "       tq_ckptorder HOST PORT STEP TYPE daemon SOURCE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[5]) == "daemon")) return usage();
    std::string why;
    if (!TqNetProcess::loadClusterKey(&why)) {
        std::printf("no cluster key: %s\n", why.c_str());
        return 1;
    }
    const std::string how = argv[5];
    Client c;
    auto* p = CkptParms::createNew();
    p->get_ref("tq_ckptorder");
    p->stepId = argv[3];
    p->action = std::atoi(argv[4]);
    p->cmdType = 2;
    p->fileName = "";
    if (how == "good" || how == "altered") {
        if (tq_daemon_seal(p, &why) != 0) {
            std::printf("cannot seal: %s\n", why.c_str());
            return 1;
        }
        if (how == "altered") p->fileName = "/tmp/elsewhere";
    } else if (how == "forged") {
        for (int i = 0; i < TQ_DAEMON_SEAL_WORDS; ++i) {
            unsigned w = 0;
            if (getrandom(&w, sizeof w, 0) != static_cast<ssize_t>(sizeof w)) return 1;
            p->authenticity.insert(static_cast<int>(w));
        }
    } else if (how == "daemon") {
        p->cmdType = std::atoi(argv[6]);
        p->userName = "root";
        p->values.insert(-1);
    } else if (how != "none") {
        return usage();
    }
    auto* q = new MachineQueue(argv[1], std::atoi(argv[2]), TQ_SOCK_STREAM);
    q->setQueueParameters(5000, 0, 0, 5000);
    auto* tx = new OrderTx(p, how == "daemon");
    tx->get_ref("tq_ckptorder");
    q->enQueue(tx); // inline: done when it returns
    int rc = 0;
    if (tx->failure >= 0 || !tx->sent) {
        std::printf("failed: %s\n", tx->failure == OutboundTransAction::FAIL_CONNECT ? "connect" : "exchange");
        rc = 1;
    } else {
        std::printf("sent\n");
    }
    tx->rel_ref("tq_ckptorder");
    q->rel_ref("tq_ckptorder");
    p->rel_ref("tq_ckptorder");
    return rc;
}
