// What the startd takes from the master of its machine besides the manager
// notices: suspend (48), the accounting event (61), the log and save-log
// switches (111, 112: an integer element, answered 1), the log dump (170)
// and the checkpoint updates (93: accepted 1, ended 3, failed 4), which are
// recorded with the step, the event, the return code and the text.  Only
// the master of this machine, proven, may send them; from anyone else they
// are read, logged and change nothing.
#include "config/ConfigKeys.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"

namespace {

class StartdMasterRequestIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        code_ = tqRouteCode(routeFlag());
        fromMaster_ = peer() && tqRouteSender(routeFlag()) == TQ_KIND_MASTER && tqwire::senderProven(s) &&
                      Machine::nameCompare(peer()->name().c_str(), tqsock::localHostName().c_str()) == 0;
        switch (code_) {
            case 111:
            case 112: {
                int v = 0;
                if (!tq_read_int_element_job(s, v)) return false;
                items = "value=" + std::to_string(v);
                break;
            }
            case 61:
            case 93: {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || !e) {
                    tq_release_element(e);
                    return false;
                }
                if (auto* u = dynamic_cast<CkptUpdateData*>(static_cast<Context*>(e)); code_ == 93 && u) {
                    items = "step=" + PeerRecorder::quote(u->stepId.c_str()) + ",event=" + std::to_string(u->event) +
                            ",rc=" + std::to_string(u->returnCode) + ",text=" + PeerRecorder::quote(u->text.c_str());
                    // The master's update goes on to the step's schedd.  A
                    // decoded record has no reference of its own: this one
                    // holds it while it is passed on, for the request that
                    // carries it may be sent and done with it first.
                    u->get_ref(TQ_FUNC);
                    if (auto* d = dynamic_cast<StartdStandIn*>(PeerDaemon::current()); d && fromMaster_)
                        d->forwardCkptUpdate(u);
                    u->rel_ref(TQ_FUNC); // frees it unless the request still has it
                    break;
                } else if (auto* c = dynamic_cast<CtlParms*>(static_cast<Context*>(e)); code_ == 61 && c) {
                    items = "user=" + PeerRecorder::quote(c->userName.c_str());
                } else {
                    tq_release_element(e);
                    return false;
                }
                tq_release_element(e);
                break;
            }
            default: break; // 48, 170: empty
        }
        if (!fromMaster_)
            dprintfx(D_ALWAYS, "Talvo_startd: Request %d from %s, which is not the master of this machine; ignored.\n",
                     code_, PeerDaemon::peerName(peer()).c_str());
        return true;
    }
    std::optional<int> answerFor(PeerDaemon&, int) override {
        if (fromMaster_ && (code_ == 111 || code_ == 112)) return 1;
        return std::nullopt;
    }

    int code_ = 0;
    bool fromMaster_ = false;
};

} // namespace

void StartdStandIn::registerMasterRequests(CommandTable& t) {
    t.set(48, "SuspendCommand", &CommandDriver<StartdMasterRequestIn>::run);
    t.set(61, "AcctEventCommand", &CommandDriver<StartdMasterRequestIn>::run);
    t.set(111, "BinaryControlCommand", &CommandDriver<StartdMasterRequestIn>::run);
    t.set(112, "BinaryControlCommand", &CommandDriver<StartdMasterRequestIn>::run);
    t.set(170, "DumplogsCommand", &CommandDriver<StartdMasterRequestIn>::run);
    t.set(93, "CkptUpdate", &CommandDriver<StartdMasterRequestIn>::run);
}
