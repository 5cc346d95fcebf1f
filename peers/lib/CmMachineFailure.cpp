// The central manager stand-in's watch over its machines: a machine whose
// startd has not sent StartdInfo for three machine update intervals while
// steps hold its slots is taken as failed, and each such step's schedd gets
// MachineFailure (2) naming the failed machines of that step.  The step's
// slots are freed at once; the step itself stays where it is until its
// schedd reports what became of it (Vacated, Removed, ...); a request the
// schedd did not take has its job list read again.  A failed
// machine takes steps again once its startd reports again.
#include <ctime>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmScheduler.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TqSocket.h"

std::vector<CmScheduler::Failure> CmScheduler::failedMachines(time_t now) {
    std::vector<Failure> out;
    const time_t late = 3 * static_cast<time_t>(updateInterval_);
    auto failed = [&](const std::string& name) {
        auto it = machines_.find(name);
        return it != machines_.end() && it->second.reported && it->second.used > 0 && now - it->second.lastInfo > late;
    };
    for (auto& [id, s] : steps_) {
        if (s.state == CmStep::IDLE) continue;
        Failure f;
        for (const std::string& m : s.machines)
            if (failed(m)) f.machines.push_back(m);
        if (f.machines.empty()) continue;
        f.step = id;
        f.schedd = s.schedd;
        freeSlots(s);
        out.push_back(std::move(f));
    }
    return out;
}

void AutonomousCm::checkMachineFailures() {
    std::vector<CmScheduler::Failure> failures;
    Settings set;
    {
        std::lock_guard<std::mutex> g(lock_);
        failures = core_.failedMachines(time(nullptr));
        set = settings_;
    }
    for (const CmScheduler::Failure& f : failures) {
        std::string names;
        for (const std::string& m : f.machines) {
            if (!names.empty()) names += ", ";
            names += m;
        }
        dprintfx(D_ALWAYS, "%s: No machine update from %s for three intervals: step %s is told failed there.\n",
                 daemon_.program().c_str(), names.c_str(), f.step.c_str());
        std::vector<PeerItem> items = {PeerItem::stringElement(f.step),
                                       PeerItem::list(PeerItem::STRING_LIST, f.machines)};
        auto r =
            sendPeerRequest(f.schedd, set.scheddPort, 2, TQ_KIND_CM, TQ_KIND_SCHEDD, items, true, set.requestTimeoutMs);
        bool taken;
        {
            std::lock_guard<std::mutex> g(r->lock);
            const std::string answer = !r->ok ? "closed" : r->answer ? "int:" + std::to_string(*r->answer) : "-";
            daemon_.recorder().line("out", 2, "MachineFailure", f.schedd, renderPeerItems(items), answer);
            taken = r->ok && r->answer && *r->answer == 1;
        }
        // Not taken (the schedd did not hear it, or holds the step
        // otherwise): its job list is read again, so that the step is not
        // kept here without its machines.
        if (!taken) resync(f.schedd);
    }
    if (!failures.empty()) wake();
}
