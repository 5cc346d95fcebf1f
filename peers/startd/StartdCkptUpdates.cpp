// The checkpoint updates (CkptUpdate 93) that the master of this machine
// sends for a step's checkpoint: the startd passes each on to the step's
// schedd as it came (the step, the event, the times, the return code and
// the text), recorded as "out 93".  An update for a step that does not run
// here is dropped.  The checkpoint start and end notices (215, 216) that
// the schedd sends down the tree are recorded with the job commands.
#include "peers/lib/PeerRecord.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

class StartdCkptUpdateTx : public StartdReportTx {
public:
    StartdCkptUpdateTx(std::string target, CkptUpdateData* u)
        : StartdReportTx(93, "CkptUpdate", std::move(target), u->stepId.c_str()), u_(u) {
        u_->get_ref(TQ_FUNC);
        setItems(",event=" + std::to_string(u_->event) + ",rc=" + std::to_string(u_->returnCode));
    }
    ~StartdCkptUpdateTx() override { u_->rel_ref("~StartdCkptUpdateTx"); }
    void do_command() override {
        TqStream* s = stream();
        Element* e = u_;
        if (!s) {
            setStatus(0);
            return;
        }
        tqwire::encode(*s);
        if (!tq_route_item(*s, e) || !tqwire::endRecord(*s)) {
            setStatus(0);
            return;
        }
        setStatus(1);
        record("-");
    }

private:
    CkptUpdateData* u_;
};

} // namespace

bool StartdStandIn::forwardCkptUpdate(CkptUpdateData* u) {
    const std::string id = u->stepId.c_str();
    std::optional<AutoStep> known = steps().find(id);
    if (!known || known->schedd.empty()) {
        dprintfx(D_ALWAYS, "%s: CkptUpdate for step %s, which does not run here: dropped.\n", program().c_str(),
                 id.c_str());
        recorder().line("drop", 93, "CkptUpdate", "", "step=" + PeerRecorder::quote(id), "unknown step");
        return false;
    }
    auto* tx = new StartdCkptUpdateTx(known->schedd, u);
    tx->retryWhileUnreachable();
    return enqueue(known->schedd, statusTarget(id).second, tx, id);
}
