#include "peers/lib/CmScheduler.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include "peers/lib/StartdInfo.h"
#include "tqrapi/machine/Machine.h"

namespace {

// The hold bits of a step's flags: moving, system hold, user hold, held
// for another reason.
constexpr int kHoldBits = 0x2 | 0x8 | 0x10 | 0x8000;

} // namespace

bool CmStep::held() const { return (flags & kHoldBits) != 0; }

// ---- machines -----------------------------------------------------------------------

CmScheduler::Machine& CmScheduler::machineOf(const std::string& name) {
    auto it = machines_.find(name);
    if (it != machines_.end()) return it->second;
    for (auto& [n, m] : machines_)
        if (::Machine::nameCompare(n.c_str(), name.c_str()) == 0) return m;
    Machine& m = machines_[name];
    m.name = name;
    return m;
}

const CmScheduler::Machine* CmScheduler::machine(const std::string& name) const {
    auto it = machines_.find(name);
    if (it != machines_.end()) return &it->second;
    for (const auto& [n, m] : machines_)
        if (::Machine::nameCompare(n.c_str(), name.c_str()) == 0) return &m;
    return nullptr;
}

void CmScheduler::configureMachine(const std::string& name, int maxStarters) {
    Machine& m = machineOf(name);
    m.configured = true;
    m.slots = maxStarters > 0 ? maxStarters : 1;
}

void CmScheduler::startdInfo(const StartdInfo& info, time_t now) {
    Machine& m = machineOf(info.name);
    m.reported = true;
    m.lastInfo = now;
    m.startdState = info.state;
    // The startd's own count wins over the configured one only when it
    // gives one.
    if (info.maxStarters > 0) m.slots = info.maxStarters;
}

void CmScheduler::startdShutdown(const std::string& name, time_t now) {
    Machine& m = machineOf(name);
    m.reported = true;
    m.lastInfo = now;
    m.startdState = "Down";
}

void CmScheduler::setDrained(const std::string& name, bool on) { machineOf(name).drained = on; }
void CmScheduler::setUnschedulable(const std::string& name, bool on) { machineOf(name).unschedulable = on; }
void CmScheduler::setDown(const std::string& name, bool on) { machineOf(name).down = on; }

bool CmScheduler::anyReported() const {
    for (const auto& [n, m] : machines_)
        if (m.reported) return true;
    return false;
}

bool CmScheduler::schedulable(const Machine& m, time_t now) const {
    if (m.drained || m.unschedulable || m.down) return false;
    if (!anyReported()) return m.configured;
    if (!m.reported || now - m.lastInfo > updateInterval_) return false;
    return m.startdState == "Idle" || m.startdState == "Running";
}

// ---- steps ------------------------------------------------------------------------------

void CmScheduler::takeSlots(CmStep& s) {
    for (const std::string& n : s.machines) ++machineOf(n).used;
}

void CmScheduler::freeSlots(CmStep& s) {
    for (const std::string& n : s.machines) {
        Machine& m = machineOf(n);
        if (m.used > 0) --m.used;
    }
    s.machines.clear();
}

void CmScheduler::dropJob(const std::string& schedd, const std::string& jobId) {
    for (auto it = steps_.begin(); it != steps_.end();) {
        if (it->second.jobId == jobId && ::Machine::nameCompare(it->second.schedd.c_str(), schedd.c_str()) == 0) {
            freeSlots(it->second);
            it = steps_.erase(it);
        } else {
            ++it;
        }
    }
}

void CmScheduler::jobArrived(const std::string& schedd, const std::string& jobId, std::vector<CmStep> steps) {
    dropJob(schedd, jobId);
    for (CmStep& s : steps) {
        s.schedd = schedd;
        s.jobId = jobId;
        if (s.state == CmStep::IDLE) s.machines.clear();
        // A step id another schedd holds stays that schedd's.
        if (auto old = steps_.find(s.id); old != steps_.end()) {
            if (::Machine::nameCompare(old->second.schedd.c_str(), schedd.c_str()) != 0) continue;
            freeSlots(old->second);
            steps_.erase(old);
        }
        // A started step holds the slots of its machines.
        takeSlots(s);
        steps_[s.id] = std::move(s);
    }
}

void CmScheduler::resetSchedd(const std::string& schedd, std::vector<CmStep> steps) {
    // A step whose start is on its way (not answered yet) stays as it is:
    // a list the schedd made before the start reached it still shows the
    // step Idle, and placing it again would start it twice.
    for (auto it = steps_.begin(); it != steps_.end();) {
        if (::Machine::nameCompare(it->second.schedd.c_str(), schedd.c_str()) == 0 &&
            it->second.state != CmStep::STARTING) {
            freeSlots(it->second);
            it = steps_.erase(it);
        } else {
            ++it;
        }
    }
    std::map<std::string, std::vector<CmStep>> byJob;
    for (CmStep& s : steps) {
        auto kept = steps_.find(s.id);
        if (kept != steps_.end()) {
            if (s.state == CmStep::IDLE) continue; // the start has not reached the schedd yet
            // The schedd has the start: its list holds from here on.
            freeSlots(kept->second);
            steps_.erase(kept);
        }
        byJob[s.jobId].push_back(std::move(s));
    }
    for (auto& [job, list] : byJob) jobArrived(schedd, job, std::move(list));
}

CmStep* CmScheduler::step(const std::string& id) {
    auto it = steps_.find(id);
    return it == steps_.end() ? nullptr : &it->second;
}

std::vector<std::string> CmScheduler::stepsNamed(const std::string& name) const {
    std::vector<const CmStep*> found;
    for (const auto& [id, s] : steps_)
        if (id == name || s.jobId == name) found.push_back(&s);
    std::sort(found.begin(), found.end(), [](const CmStep* a, const CmStep* b) { return a->number < b->number; });
    std::vector<std::string> out;
    for (const CmStep* s : found) out.push_back(s->id);
    return out;
}

int CmScheduler::moveJob(const std::string& jobId, const std::string& from, const std::string& to) {
    int moved = 0;
    for (auto& [id, s] : steps_)
        if (s.jobId == jobId && ::Machine::nameCompare(s.schedd.c_str(), from.c_str()) == 0) {
            s.schedd = to;
            ++moved;
        }
    return moved;
}

void CmScheduler::setFlags(const std::string& stepId, int flags) {
    if (CmStep* s = step(stepId)) s->flags = flags;
}

// ---- the pass ------------------------------------------------------------------------------

std::vector<CmScheduler::Decision> CmScheduler::pass(time_t now) {
    // Jobs of one second go in the order of their numbers ("host.9" before
    // "host.10"), not of their ids as texts; each key is made once.
    using Key = std::tuple<time_t, std::string_view, long long, std::string_view, int>;
    std::vector<std::pair<Key, CmStep*>> order;
    for (auto& [id, s] : steps_) {
        if (s.state != CmStep::IDLE || s.held() || s.notRunSent || s.notBefore > now) continue;
        const std::string_view job = s.jobId;
        const size_t dot = job.rfind('.');
        const std::string_view host = dot == std::string_view::npos ? job : job.substr(0, dot);
        const long long n = dot == std::string_view::npos ? 0 : std::atoll(s.jobId.c_str() + dot + 1);
        order.emplace_back(Key{s.queueDate, host, n, job, s.number}, &s);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Decision> out;
    for (auto& [key, s] : order) {
        const int need = s->nodeMin > 0 ? s->nodeMin : 1;
        auto named = [&](const Machine& m) {
            if (s->candidates.empty()) return true;
            for (const std::string& c : s->candidates)
                if (::Machine::nameCompare(c.c_str(), m.name.c_str()) == 0) return true;
            return false;
        };
        std::vector<std::string> chosen;
        int possible = 0, named_ = 0;
        for (auto& [n, m] : machines_) {
            if (!named(m)) continue;
            ++named_;
            if (s->rejectedBy.count(m.name)) continue;
            ++possible;
            if (static_cast<int>(chosen.size()) < need && m.used < m.slots && schedulable(m, now) &&
                (!placementRule || placementRule(*s, m.name, now)))
                chosen.push_back(m.name);
        }
        if (possible < need && named_ >= need) {
            // Only the machines that refused it could take it: a refusal may
            // have been passing (its schedd was down while the starter asked
            // for the program), so they are forgotten and the step tried
            // again after a short wait (at most the retry interval); the schedd's
            // reject limit ends a step
            // that is refused every time.
            s->rejectedBy.clear();
            s->notBefore = now + std::min(retryInterval_, kRefusedRetrySeconds);
            continue;
        }
        if (possible < need) {
            s->notRunSent = true;
            Decision d;
            d.kind = Decision::NOT_RUN;
            d.step = s->id;
            d.schedd = s->schedd;
            out.push_back(std::move(d));
            continue;
        }
        if (static_cast<int>(chosen.size()) < need) continue;
        s->machines = chosen;
        s->state = CmStep::STARTING;
        takeSlots(*s);
        Decision d;
        d.step = s->id;
        d.schedd = s->schedd;
        d.machines = std::move(chosen);
        d.parallel = s->parallel;
        out.push_back(std::move(d));
    }
    return out;
}

void CmScheduler::startAnswered(const std::string& stepId, int answer, time_t now) {
    CmStep* s = step(stepId);
    if (!s || s->state != CmStep::STARTING) return;
    if (answer == -1 || answer == -4) {
        freeSlots(*s);
        s->state = CmStep::IDLE;
        s->notBefore = now + retryInterval_;
        return;
    }
    s->state = CmStep::PENDING;
}

bool CmScheduler::report(int code, const std::string& stepId, const std::string& rejecter, bool* freed) {
    *freed = false;
    CmStep* s = step(stepId);
    if (!s) return false;
    switch (code) {
        case 114: s->state = CmStep::PENDING; break;
        case 9:
        case 99:
        case 98: s->state = CmStep::RUNNING; break;
        case 10:
        case 8:
            *freed = !s->machines.empty();
            freeSlots(*s);
            steps_.erase(stepId);
            break;
        case 11:
            if (!rejecter.empty()) {
                const Machine* m = machine(rejecter);
                s->rejectedBy.insert(m ? m->name : rejecter);
            }
            [[fallthrough]];
        case 12:
            *freed = !s->machines.empty();
            freeSlots(*s);
            s->state = CmStep::IDLE;
            break;
        default: break;
    }
    return true;
}
