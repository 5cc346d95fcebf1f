// The external scheduler stand-in's scheduling: the machines it knows, the
// steps announced to it, their starts first fit and the slots they hold.
#include <algorithm>
#include <cstring>

#include "peers/extsched/ExtScheduler.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

constexpr int kStartCode = 217;
constexpr const char* kProgram = "tq_ext_scheduler";

// The states after which a step holds no machine.
bool freesSlots(int state) {
    // IDLE is listed because a step back in that state holds no machine. A state not named here
    // keeps the slots taken.
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETED:
        case Step::REJECTED:
        case Step::REMOVED:
        case Step::VACATED:
        case Step::CANCELED:
        case Step::NOT_RUN:
        case Step::TERMINATED:
        case Step::SUBMISSION_ERR:
        case Step::HOLD: return true;
        default: return false;
    }
}

// The schedd of a job: the host part of its id.
std::string scheddOf(const std::string& jobId) {
    std::string copy = jobId;
    PROC_ID pid;
    if (!ConvertToProcId(copy.data(), &pid) || !pid.host) return "";
    return pid.host;
}

bool sameMachine(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

} // namespace

bool ExtSchedulerStandIn::eventSender(const std::string& from) const {
    // The resource manager's host: its named host, or this machine for its
    // Unix socket or by default.
    std::string rm = resmgr_;
    // Without a host name the resource manager is taken to run on this machine, so its events come
    // from the local host.
    if (rm.empty() || rm[0] == '/') rm = tqsock::localHostName();
    if (sameMachine(from, rm)) return true;
    if (schedds_.empty()) return sameMachine(from, tqsock::localHostName());
    for (const std::string& s : schedds_)
        if (sameMachine(from, s)) return true;
    return false;
}

void ExtSchedulerStandIn::takeEvent(RmEvent& ev, const std::string&) {
    // Events addressed to another scheduler are not this one's.
    if (ev.addressed() && std::strcmp(ev.schedulerId.c_str(), id_.c_str()) != 0) return;
    // wakeStarter takes lock_ itself and the mutex is not recursive, so the cases only note that a
    // pass is due and the call follows the locked block.
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        switch (ev.code) {
            case RmEvent::ALL_MACHINES:
                for (int i = 0; i < ev.machines.size(); ++i) {
                    auto& slots = machines_[ev.machines[i].c_str()];
                    // Only an empty entry is filled, so a machine announced again keeps its taken
                    // slots. With --slots 2 a new machine gets {false, false}; one at {true,
                    // false} stays as it is.
                    if (slots.empty()) slots.assign(static_cast<size_t>(slots_), false);
                }
                wake = true;
                break;
            case RmEvent::MACHINE_CONFIG:
            case RmEvent::MACHINE_UPDATE:
                if (!ev.machineName.empty()) {
                    auto& slots = machines_[ev.machineName.c_str()];
                    if (slots.empty()) slots.assign(static_cast<size_t>(slots_), false);
                    wake = true;
                }
                break;
            // The slots go with the machine while placed_ may still name them; freeStep allows for
            // that. Losing a machine makes no waiting step fit, so there is no wake.
            case RmEvent::MACHINE_DOWN: machines_.erase(ev.machineName.c_str()); break;
            case RmEvent::ADD_JOB: {
                auto* a = dynamic_cast<AddJobRmEvent*>(&ev);
                Job* job = a ? a->job() : nullptr;
                if (!job || std::strcmp(job->schedulerId.c_str(), id_.c_str()) != 0) break;
                const std::string schedd = scheddOf(job->id().c_str());
                UiList<Step>::cursor_t cur = nullptr;
                for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
                    const std::string sid = st->id().c_str();
                    // The id is remembered before the state is looked at, so a job announced again
                    // does not queue the same step twice.
                    if (!announced_.insert(sid).second) continue;
                    if (st->state() != Step::IDLE || st->isHeld()) continue;
                    Waiting w;
                    w.stepId = sid;
                    w.schedd = schedd;
                    UiList<Node>::cursor_t nc = nullptr;
                    Node* n = st->nodes.next(nc);
                    if (st->jobType == 1) {
                        // Only the first node and its first task are read, and a missing or
                        // non-positive count becomes 1. A minimum of 3 nodes with 4 task instances
                        // asks for 3 machines with 4 tasks each.
                        w.machines = n && n->minInstances > 0 ? n->minInstances : 1;
                        UiList<Task>::cursor_t tc = nullptr;
                        Task* t = n ? n->tasks.next(tc) : nullptr;
                        w.tasksPerMachine = t && t->numInstances > 0 ? t->numInstances : 1;
                    }
                    waiting_.push_back(w);
                    wake = true;
                }
                break;
            }
            case RmEvent::JOB_STEP_STATE_CHANGE:
                if (freesSlots(ev.state)) {
                    freeStep(ev.stepId.c_str());
                    wake = true;
                }
                break;
            case RmEvent::DELETE_JOB: {
                // The closing dot keeps the match to this job: for h.1 the prefix h.1. matches
                // h.1.0 but not h.12.0.
                const std::string prefix = std::string(ev.jobId.c_str()) + ".";
                for (auto it = placed_.begin(); it != placed_.end();) {
                    // freeStep erases the entry `it` points at, so the following one must be
                    // fetched first.
                    auto next = std::next(it);
                    if (it->first.rfind(prefix, 0) == 0) freeStep(it->first);
                    it = next;
                }
                waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                              [&](const Waiting& w) { return w.stepId.rfind(prefix, 0) == 0; }),
                               waiting_.end());
                wake = true;
                break;
            }
            default: break;
        }
    }
    if (wake) wakeStarter();
}

// Under lock_.
void ExtSchedulerStandIn::freeStep(const std::string& stepId) {
    auto it = placed_.find(stepId);
    if (it == placed_.end()) return;
    for (const auto& [machine, slot] : it->second) {
        auto m = machines_.find(machine);
        // MACHINE_DOWN may have erased the machine since the step was placed, so the name and the
        // slot number are both checked before the write.
        if (m != machines_.end() && slot < static_cast<int>(m->second.size()))
            m->second[static_cast<size_t>(slot)] = false;
    }
    placed_.erase(it);
}

void ExtSchedulerStandIn::wakeStarter() {
    std::lock_guard<std::mutex> g(lock_);
    // The flag keeps the request while startLoop is busy with a schedd; a notification alone would
    // be lost then.
    pass_ = true;
    wake_.notify_all();
}

void ExtSchedulerStandIn::startLoop() {
    for (;;) {
        Waiting w;
        std::vector<ExtMachine> chosen;
        std::vector<std::pair<std::string, int>> held;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [this] { return pass_ || stopping_; });
            if (stopping_) return;
            // Cleared under lock_ before the scan, so an event during the exchange below sets it
            // again and brings another pass.
            pass_ = false;
            // The first waiting step that fits, machines in name order.
            bool found = false;
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                // A step that does not fit is passed over and stays queued. With one machine free,
                // a step needing two is skipped and a later one needing one is started.
                if (!extFirstFit(machines_, it->machines, it->tasksPerMachine, &chosen, &held)) continue;
                found = true;
                w = *it;
                waiting_.erase(it);
                // Noted before the request goes out, so an end or delete event arriving during the
                // exchange finds the slots to free.
                placed_[w.stepId] = held;
                // More may fit after this one.
                pass_ = true;
                break;
            }
            if (!found) continue;
        }
        // lock_ is not held from here on: the exchange may wait up to 5 seconds, and takeEvent
        // must not be held up by it.
        RmStartJobStepParms* p = extStartParms(w.stepId, chosen, 1);
        ExtAnswers a = extSendRequest(
            w.schedd, scheddPort_, kStartCode,
            [p](TqStream& s) {
                Element* e = p;
                return tq_route_item(s, e) != 0;
            },
            1, 5000);
        p->rel_ref("extStartParms");
        const int answer = a.ints.empty() ? 0 : a.ints[0];
        recorder_.line("out", kStartCode, "RmJobStepStartCmd", w.schedd,
                       "step=\"" + w.stepId + "\" machines=" + extRenderMachines(chosen),
                       a.ints.empty() ? "closed" : "int:" + std::to_string(answer));
        // Only an answer of 1 counts as started. The step has already left waiting_ and is not put
        // back; its slots are freed and a new pass offers them to others.
        if (a.ints.empty() || answer != 1) {
            dprintfx(D_ALWAYS, "%s: The schedd %s did not start step %s (%s); it is dropped.\n", kProgram,
                     w.schedd.c_str(), w.stepId.c_str(), a.ints.empty() ? "no answer" : std::to_string(answer).c_str());
            std::lock_guard<std::mutex> g(lock_);
            freeStep(w.stepId);
            pass_ = true;
        }
    }
}
