// The resource manager's side of HeartbeatStatus (206): the region
// manager's report is read whole into scratch records before any machine
// changes, and of each record only what the region manager decides is
// taken: the machine's heartbeat status and the heartbeat states of its
// interfaces (with the interface list).  The other values of the record are
// the region manager's copy of the startd's enrolment and would undo the
// startd's later reports.
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

bool decodeRecord(TqStream& s, TqMachine* m) {
    TqMachineRecord rec(m);
    Element* e = &rec;
    if (!Element::route_decode(s, e) || e != &rec) {
        if (e && e != &rec) tq_release_element(e);
        return false;
    }
    return true;
}

} // namespace

bool resMgrHeartbeatReport(const datum& d, std::vector<TqMachine*>* out) {
    std::vector<TqMachine*> got;
    TqStream s(const_cast<datum*>(&d), XDR_DECODE);
    int count = 0;
    bool ok = s.route_count(count) != 0;
    for (int i = 0; ok && i < count; ++i) {
        string name;
        ok = s.route(name) && name.length() > 0;
        if (!ok) break;
        auto* m = new TqMachine(name.c_str());
        m->get_ref(TQ_FUNC);
        got.push_back(m);
        ok = decodeRecord(s, m);
    }
    if (!ok) {
        for (TqMachine* m : got) m->rel_ref(TQ_FUNC);
        return false;
    }
    *out = std::move(got);
    return true;
}

void resMgrTakeHeartbeat(TqMachine& machine, const TqMachine& report) {
    machine.setAdapterList(report.adapterList());
    machine.setMachineHeartbeatStatusValue(report.machineHeartbeatStatusValue());
    if (report.startdState() == "Down") machine.set_startd_state("Down");
}
