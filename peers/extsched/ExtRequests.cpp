/*
 * Sends one request to a peer and gathers its integer answers, and handles the machine lists that
 * a job start carries. extSendRequest runs a transaction in which the caller's function writes the
 * record; the lock in the shared PeerResult guards the outcome and the answers alike. Machine
 * lists come from text through extParseMachine or from a slot table through extFirstFit, and go on
 * to extStartParms for the parameter objects or to extRenderMachines for printing.
 */
#include "peers/extsched/ExtRequests.h"

#include <algorithm>
#include <cstdlib>

#include "peers/lib/PeerOptions.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The transaction holds shares of both result objects, so they last until the later of the
// transaction and the waiting caller lets go.
class ExtRequestTx : public OutboundTransAction {
public:
    ExtRequestTx(int code, std::function<bool(TqStream&)> body, int answers, std::shared_ptr<PeerResult> result,
                 std::shared_ptr<ExtAnswers> out)
        : OutboundTransAction(code, TQ_SOCK_STREAM),
          body_(std::move(body)),
          answers_(answers),
          result_(std::move(result)),
          out_(std::move(out)) {
        setKinds(TQ_KIND_API, TQ_KIND_SCHEDD);
    }
    // Reports the end on every path, also when do_command returned early or never ran; finished
    // without ok therefore means failure.
    ~ExtRequestTx() override {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->finished = true;
        result_->cv.notify_all();
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream* s = stream();
        if (!s) return;
        tqwire::encode(*s);
        // The record is ended here, so the caller's function writes only the fields. If either
        // step fails, sent and ok both stay false.
        if (!body_(*s) || !tqwire::endRecord(*s)) return;
        {
            std::lock_guard<std::mutex> g(result_->lock);
            out_->sent = true;
        }
        tqwire::decode(*s);
        // A negative count reads until a read fails, 0 reads nothing, and a positive count is an
        // upper limit.
        for (int i = 0; answers_ < 0 || i < answers_; ++i) {
            int v = 0;
            // A failed read ends the loop without being an error, so a caller that needs a certain
            // number of answers must count them.
            if (!tqwire::routeInt(*s, v)) break;
            s->skiprecord();
            // Locked only to store the value: holding the lock during the read would block the
            // waiting caller for as long as the peer is silent.
            std::lock_guard<std::mutex> g(result_->lock);
            out_->ints.push_back(v);
        }
        std::lock_guard<std::mutex> g(result_->lock);
        result_->ok = true;
    }

private:
    std::function<bool(TqStream&)> body_;
    int answers_;
    std::shared_ptr<PeerResult> result_;
    std::shared_ptr<ExtAnswers> out_;
};

} // namespace

ExtAnswers extSendRequest(const std::string& host, int port, int code, std::function<bool(TqStream&)> body, int answers,
                          int timeoutMs) {
    auto result = std::make_shared<PeerResult>();
    auto out = std::make_shared<ExtAnswers>();
    runPeerRequest(host, port, new ExtRequestTx(code, std::move(body), answers, result, out), *result, timeoutMs);
    // The copy is made under the lock because the transaction adds its answers under the same one.
    std::lock_guard<std::mutex> g(result->lock);
    return *out;
}

RmStartJobStepParms* extStartParms(const std::string& stepId, const std::vector<ExtMachine>& machines, int startFlag) {
    auto* p = RmStartJobStepParms::createNew();
    // This reference is still held on return, so releasing it falls to the caller.
    p->get_ref("extStartParms");
    p->stepId = stepId.c_str();
    p->startFlag = startFlag;
    p->hasAssignment = 1;
    for (const ExtMachine& m : machines) {
        auto* am = RmAssignedMachine::createNew();
        am->get_ref("extStartParms");
        am->name = m.name.c_str();
        am->taskCount = m.taskCount;
        for (const auto& [id, cpus] : m.tasks) {
            auto* t = RmAssignedTask::createNew();
            t->get_ref("extStartParms");
            t->taskId = id;
            for (int c : cpus) t->cpus.insert(c);
            am->tasks.insert_last(t);
        }
        p->machines.insert_last(am);
    }
    return p;
}

// A machine n1 with count 2, task 0 on CPU 3 and task 1 on CPUs 3 and 4 gives "[n1:2{0=3,1=3+4}]";
// an empty list gives "[]".
std::string extRenderMachines(const std::vector<ExtMachine>& machines) {
    std::string out = "[";
    for (size_t i = 0; i < machines.size(); ++i) {
        if (i) out += ",";
        out += machines[i].name + ":" + std::to_string(machines[i].taskCount) + "{";
        for (size_t k = 0; k < machines[i].tasks.size(); ++k) {
            if (k) out += ",";
            out += std::to_string(machines[i].tasks[k].first) + "=";
            const auto& cpus = machines[i].tasks[k].second;
            for (size_t c = 0; c < cpus.size(); ++c) {
                if (c) out += '+';
                out += std::to_string(cpus[c]);
            }
        }
        out += "}";
    }
    return out + "]";
}

// Reads NAME[:COUNT[:ID=CPU+CPU,...]], for example "n1:2:0=3,1=3+4". The result is written only on
// success, and the count is not compared with the number of tasks listed.
bool extParseMachine(const std::string& text, ExtMachine* out) {
    ExtMachine m;
    const size_t c1 = text.find(':');
    m.name = text.substr(0, c1);
    if (m.name.empty()) return false;
    if (c1 != std::string::npos) {
        const size_t c2 = text.find(':', c1 + 1);
        if (!parsePeerInt(text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), &m.taskCount))
            return false;
        if (c2 != std::string::npos) {
            std::string rest = text.substr(c2 + 1);
            size_t pos = 0;
            // The end position is included so that an empty task, as after a trailing comma or in
            // "n1:2:", is looked at and refused for its missing "=".
            while (pos <= rest.size()) {
                size_t comma = rest.find(',', pos);
                std::string task = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                const size_t eq = task.find('=');
                int id = 0;
                if (eq == std::string::npos || !parsePeerInt(task.substr(0, eq), &id)) return false;
                std::vector<int> cpus;
                std::string list = task.substr(eq + 1);
                size_t p = 0;
                // An empty list is allowed: "0=" gives task 0 without CPUs.
                while (p <= list.size() && !list.empty()) {
                    size_t plus = list.find('+', p);
                    int cpu = 0;
                    if (!parsePeerInt(list.substr(p, plus == std::string::npos ? std::string::npos : plus - p), &cpu))
                        return false;
                    cpus.push_back(cpu);
                    if (plus == std::string::npos) break;
                    p = plus + 1;
                }
                m.tasks.emplace_back(id, cpus);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
    }
    *out = m;
    return true;
}

// Takes the first free slot on each machine in name order. With a = {used, free}, b = {used}, c =
// {free}, 2 machines and 2 tasks, a gets tasks 0 and 1 on slot 1, b is passed over, and c gets
// tasks 2 and 3 on slot 0.
bool extFirstFit(std::map<std::string, std::vector<bool>>& slots, int machines, int tasks,
                 std::vector<ExtMachine>* chosen, std::vector<std::pair<std::string, int>>* held) {
    chosen->clear();
    held->clear();
    int taskId = 0;
    for (auto& [name, inUse] : slots) {
        if (static_cast<int>(chosen->size()) >= machines) break;
        auto free = std::find(inUse.begin(), inUse.end(), false);
        if (free == inUse.end()) continue;
        const int slot = static_cast<int>(free - inUse.begin());
        ExtMachine m;
        m.name = name;
        m.taskCount = tasks;
        for (int k = 0; k < tasks; ++k) m.tasks.push_back({taskId++, {slot}});
        chosen->push_back(m);
        held->emplace_back(name, slot);
    }
    // All or nothing: the slots are marked only after this check, so a failed search leaves the
    // table as it was.
    if (static_cast<int>(chosen->size()) < machines) {
        chosen->clear();
        held->clear();
        return false;
    }
    for (const auto& [name, slot] : *held) slots[name][static_cast<size_t>(slot)] = true;
    return true;
}
