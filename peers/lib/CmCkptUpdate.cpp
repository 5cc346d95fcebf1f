// CkptUpdate (93) at the central manager stand-ins: a schedd's report of a
// step's checkpoint (accepted, ended, failed).  The update is decoded whole
// and recorded with the step, the event, the return code and the text;
// nothing is answered (the schedd reads no answer).  The record changes
// nothing at the central manager, whoever sent it.
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"

namespace {

class CmCkptUpdateIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            return false;
        }
        auto* u = dynamic_cast<CkptUpdateData*>(static_cast<Context*>(e));
        if (!u) {
            tq_release_element(e);
            return false;
        }
        items = "step=" + PeerRecorder::quote(u->stepId.c_str()) + ",event=" + std::to_string(u->event) +
                ",rc=" + std::to_string(u->returnCode) + ",text=" + PeerRecorder::quote(u->text.c_str());
        tq_release_element(e);
        return true;
    }
    std::optional<int> answerFor(PeerDaemon&, int) override { return std::nullopt; }
};

} // namespace

CommandDriverFn cmCkptUpdateDriver() { return &CommandDriver<CmCkptUpdateIn>::run; }
