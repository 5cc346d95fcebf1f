// The central manager stand-in's watch over its machines: a machine whose
// startd has not sent StartdInfo for three machine update intervals while
// steps hold its slots is taken as failed, and each such step's schedd gets
// MachineFailure (2) naming the failed machines of that step.  The step's
// slots are freed at once; the step itself stays where it is until its
// schedd reports what became of it (Vacated, Removed, ...); a request the
// schedd did not take has its job list read again.  A failed
// machine takes steps again once its startd reports again.
//
// A copy of another cluster's scale-across step (its job was sent here from
// its own cluster) belongs to its job's schedd there: the failure goes to
// that schedd's SSL port with this cluster's certificate, as the step's
// reports (108, 109) do, and is not asked again here when it is not taken
// (the copy's job list is the inbound schedd's, which does not hold the
// step).
#include <ctime>
#include <map>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/CmScaleAcross.h"
#include "peers/lib/CmScheduler.h"
#include "peers/lib/PeerRecord.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// MachineFailure (2) on the other cluster's SSL link: the step id element,
// the machines' list; the schedd's one integer is the answer.
bool sendRemoteMachineFailure(const CmScaleAcrossSettings& set, const std::string& host, const std::string& step,
                              const std::vector<std::string>& machines, int* answer, std::string* why) {
    CmSslLink link;
    if (!link.open(set.sslDirectory, host, set.sslPort, set.timeoutMs, why)) return false;
    TqStream& s = link.stream();
    tqwire::setTimeoutMs(s, set.timeoutMs);
    bool ok = tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 2), tqAnnouncedVersion()) != 0;
    if (ok) {
        Element* e = Element::allocate_string(step.c_str());
        ok = e && e->route(s) != 0;
        if (e) e->deallocate();
    }
    if (ok) {
        Vector<string> v(0, 5);
        for (const std::string& m : machines) v.insert(string(m.c_str()));
        GenericVector& gv = v;
        ok = route_element(s, gv) != 0 && s.endofrecord(TRUE);
    }
    ok = ok && cmReadIntAnswer(s, answer);
    if (ok)
        link.close();
    else
        *why = "the request or its answer did not pass";
    return ok;
}

} // namespace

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
    // The failures of other clusters' steps, by step: their job's schedd.
    std::map<std::string, std::string> remote;
    Settings set;
    {
        std::lock_guard<std::mutex> g(lock_);
        failures = core_.failedMachines(time(nullptr));
        set = settings_;
        for (const CmScheduler::Failure& f : failures) {
            const CmStep* st = core_.step(f.step);
            std::string why;
            if (st && cmScaleAcrossRole(*st, set.scaleAcross, &why) == CmSaRole::REMOTE) remote[f.step] = st->jobSchedd;
        }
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
        if (auto it = remote.find(f.step); it != remote.end()) {
            int answer = 0;
            std::string why;
            const bool sent = sendRemoteMachineFailure(set.scaleAcross, it->second, f.step, f.machines, &answer, &why);
            if (!sent)
                dprintfx(D_ALWAYS, "%s: Cannot tell the schedd %s of step %s its failed machines: %s.\n",
                         daemon_.program().c_str(), it->second.c_str(), f.step.c_str(), why.c_str());
            daemon_.recorder().line("out", 2, "MachineFailure", it->second, renderPeerItems(items),
                                    sent ? "int:" + std::to_string(answer) : "closed");
            continue;
        }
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
