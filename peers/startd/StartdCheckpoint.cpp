// The checkpoint orders of a step's schedd to the startd (CkptOrder 94: a
// routed CkptParms; no answer): the startd passes them on to the master of
// its machine as its own order (an OmbrigridCkptParms naming this machine,
// the step's job and the job's owner, and the checkpoint directory: the
// order's file name, else the step's execute directory), and the master's
// updates (93) come back to it (StartdMasterSet.cpp).  An order whose
// authenticity data is not the schedd's for its fields (made with the
// cluster key: a forged or altered order), for a step the startd does not
// run, or from another machine than the step's schedd, changes nothing.
#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

class StartdCkptOrderIn : public InboundTransAction {
public:
    StartdCkptOrderIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {
        auto* d = dynamic_cast<StartdStandIn*>(PeerDaemon::current());
        TqStream* s = stream();
        if (!d || !s) {
            setStatus(0);
            return;
        }
        const std::string who = PeerDaemon::peerName(peer());
        s->decode();
        Element* e = nullptr;
        const int rc = Element::route_decode(*s, e);
        auto* parms = rc && e ? dynamic_cast<CkptParms*>(static_cast<Context*>(e)) : nullptr;
        if (!parms) {
            tq_release_element(e);
            d->recorder().line("bad", 94, "CkptOrder", who, "", "closed");
            setStatus(0);
            return;
        }
        s->skiprecord();
        const std::string step = parms->stepId.c_str();
        const int type = parms->action;
        std::string dir = parms->fileName.c_str();
        std::string why;
        const bool vouched = tq_daemon_sealed(parms, &why);
        tq_release_element(e);
        const std::string items = "step=" + PeerRecorder::quote(step) + ",type=" + std::to_string(type);
        // The order must be the schedd's own, for exactly these fields: its
        // authenticity data, made with the cluster key, says so.
        if (!vouched) {
            dprintfx(D_ALWAYS, "%s: CkptOrder for step %s from %s is refused: %s.\n", d->program().c_str(),
                     step.c_str(), who.c_str(), why.c_str());
            d->recorder().line("in", 94, "CkptOrder", who, items, "refused");
            return;
        }
        std::optional<AutoStep> known = d->steps().find(step);
        if (!d->autonomous() || !d->admitted(peer(), stream()) || !known || known->ended || !peer() ||
            Machine::nameCompare(peer()->name().c_str(), known->schedd.c_str()) != 0) {
            dprintfx(D_ALWAYS, "%s: CkptOrder for step %s from %s: not a step of that schedd here; ignored.\n",
                     d->program().c_str(), step.c_str(), who.c_str());
            d->recorder().line("in", 94, "CkptOrder", who, items, "refused");
            return;
        }
        d->recorder().line("in", 94, "CkptOrder", who, items, "-");
        if (dir.empty()) dir = d->executeDir() + "/" + step;
        const std::string me = tqsock::localHostName();
        const int port =
            tq_lookup_port([](const std::string& k) { return TqConfig::clusterValue(k); }, "MASTER_STREAM_PORT", 9616);
        std::vector<std::string> fields = {step, std::to_string(type), known->jobId, dir, known->owner};
        auto r = sendPeerRequest(me, port, 94, TQ_KIND_STARTD, TQ_KIND_MASTER,
                                 {PeerItem::list(PeerItem::CKPT_ORDER, fields)}, false, 5000);
        std::lock_guard<std::mutex> g(r->lock);
        d->recorder().line("out", 94, "CkptOrder", me,
                           items + ",job=" + PeerRecorder::quote(known->jobId) +
                               ",user=" + PeerRecorder::quote(known->owner) + ",dir=" + PeerRecorder::quote(dir),
                           r->ok ? "-" : "closed");
    }
};

} // namespace

void StartdStandIn::registerCheckpointOrders(CommandTable& t) {
    t.set(94, "CkptOrder", &CommandDriver<StartdCkptOrderIn>::run);
}
