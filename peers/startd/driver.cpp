// tq_startd_driver: the schedd's side of the startd tree, for the tests.
//
//   tq_startd_driver send --to N1[,N2...] --port P --command CODE --step ID
//                         [--dispatch T] [--machines M1,M2] [--originator NAME]
//                         [--connect-ms MS] [--answer-ms MS]
//     sends one HierarchicalMessage (103) down the tree through the class
//     library; CODE is a job command (55, 17, ...), "start" (a start order)
//     or "masterport".  Prints "FAILED NAME CODE TEXT" per failed node and
//     "failures N"; exit 0 once delivered, 2 on bad usage.
//
//   tq_startd_driver report --schedd HOST [--port P] --step ID --code C
//                           [--command 63|158|160|60] [--machines M=C,...]
//                           [--dispatch T] [--exit N] [--user-sec N]
//                           [--networks N] [--smt N] [--timeout-ms MS]
//     sends one status report to the schedd's status port (default 9606) as
//     the startd of this machine: JobStatus (63, the default) with status
//     code C; HierarchicalStatusCmd (158) or HierarchicalAcctCmd (160) with
//     the machines' statuses (--machines, by default this report's code for
//     the one machine "localhost"); AcctUpdate (60) with a usage of N user
//     seconds.  After an answer of 99 (63, 158) the number of networks N
//     (default 1) follows in a record of its own.  Prints "ack A" (and
//     "networks N" once sent); exit 0 when answered, 1 when not.  --smt N
//     puts the machines' SMT state in every status (-1 unknown, the default,
//     0 off, 1 on).
//
//   tq_startd_driver schedd [--port N] [--answer N] [--record F] [--port-file F] ...
//     listens on the schedd's status port (default 9606), records every
//     JobStatus (63), HierarchicalStatusCmd (158), HierarchicalAcctCmd (160)
//     and AcctUpdate (60) and answers it (default 1; 99 to a 63 also reads
//     the networks record); a HierarchicalFailure (102) from a relaying
//     startd is recorded with its failures ("failures=NAME:CODE/...") and
//     answered 1.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRequest.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/CommandDriver.h"

namespace {

std::vector<std::string> splitList(const std::string& t) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b <= t.size()) {
        size_t e = t.find(',', b);
        if (e == std::string::npos) e = t.size();
        if (e > b) out.push_back(t.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

int g_answer = 1;

class StatusPortDouble : public PeerDaemon {
public:
    StatusPortDouble()
        : PeerDaemon(TQ_KIND_SCHEDD, "tq_startd_driver", {{"status", "SCHEDD_STATUS_PORT", kScheddStatusDefaultPort}},
                     PeerOptionSet{{"status"}, false, false, false}) {}
    void initCommandTable() override;
    std::optional<int> answerFor(int code) override {
        if (code == STARTD_JOB_STATUS || code == 158 || code == 160 || code == 60) return g_answer;
        if (code == TQ_HIERARCHICAL_FAILURE) return 1;
        return std::nullopt;
    }
};

class JobStatusIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        if (!peerReadStepReport(s, items)) return false;
        Element* e = nullptr;
        if (!tq_route_item(s, e)) {
            if (e) tq_release_element(e);
            return false;
        }
        auto* st = dynamic_cast<Status*>(e);
        if (st) items += ",state=" + std::to_string(st->state()) + ",exit=" + std::to_string(st->exitStatus);
        if (st && st->smt != Status::SMT_UNKNOWN) items += ",smt=" + std::to_string(st->smt);
        if (e) tq_release_element(e);
        return st != nullptr;
    }
};

// After an answer of 99 the startd sends the number of its networks.
class JobStatusNetworksIn : public JobStatusIn {
public:
    using JobStatusIn::JobStatusIn;
    void do_command() override {
        JobStatusIn::do_command();
        if (g_answer != 99 || getStatus() == 0) return;
        TqStream& s = *stream();
        s.decode();
        int n = 0;
        PeerDaemon* d = PeerDaemon::current();
        if (!s.route(n)) {
            if (d)
                d->recorder().line("bad", STARTD_JOB_STATUS, "JobStatus networks", PeerDaemon::peerName(peer()), "",
                                   "closed");
            setStatus(0);
            return;
        }
        s.skiprecord();
        if (d)
            d->recorder().line("in", STARTD_JOB_STATUS, "JobStatus networks", PeerDaemon::peerName(peer()),
                               "networks=" + std::to_string(n), "");
    }
};

// The machines of a hierarchical report as "M=CODE/..." with the user
// seconds of their usage when they carry one.
std::string renderMachineSet(AttributedSet<StepMachine, Status>& set) {
    std::string out;
    AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = set.list.next(cur)) {
        if (!a->object || !a->attribute) continue;
        if (!out.empty()) out += "/";
        out += std::string(a->object->name.c_str()) + "=" + std::to_string(a->attribute->state());
        if (DispatchUsage* u = a->attribute->dispatchUsage()) out += ":user=" + std::to_string(u->stepUsage.userSec);
    }
    return out;
}

// HierarchicalStatusCmd (158): step id, dispatch time, the machines' set;
// HierarchicalAcctCmd (160): step id, the machines' set with their usage;
// AcctUpdate (60): step id, the status with its usage.
class StatusReportIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        const int code = tqRouteCode(routeFlag());
        string id;
        if (!s.route(id)) return false;
        items = "step=" + PeerRecorder::quote(id.c_str());
        if (code == 158) {
            int dispatch = 0;
            if (!s.route(dispatch)) return false;
            items += ",dispatch=" + std::to_string(dispatch);
        }
        if (code == 158 || code == 160) {
            AttributedSet<StepMachine, Status> set;
            Element* e = &set;
            if (!tq_route_item(s, e)) return false;
            items += ",machines=" + renderMachineSet(set);
            return true;
        }
        Element* e = nullptr;
        const bool ok = tq_route_item(s, e) != 0;
        auto* st = dynamic_cast<Status*>(e);
        if (ok && st) {
            items += ",state=" + std::to_string(st->state());
            if (DispatchUsage* u = st->dispatchUsage()) items += ",user=" + std::to_string(u->stepUsage.userSec);
        }
        if (e) tq_release_element(e);
        return ok && st;
    }
};

// HierarchicalFailure (102): the payload, then the failed nodes as (name,
// code) pairs.
class FailureReportIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        Element* e = nullptr;
        int count = 0;
        const bool ok = tq_route_item(s, e) && dynamic_cast<HierarchicalData*>(e) && s.route_count(count);
        if (e) tq_release_element(e);
        if (!ok) return false;
        items = "failures=";
        for (int i = 0; i < count; ++i) {
            string name;
            int code = 0;
            if (!s.route(name) || !s.route(code)) return false;
            if (i) items += "/";
            items += std::string(name.c_str()) + ":" + std::to_string(code);
        }
        return true;
    }
};

void StatusPortDouble::initCommandTable() {
    commands_.set(TQ_HIERARCHICAL_FAILURE, "HierarchicalFailure", &CommandDriver<FailureReportIn>::run);
    commands_.set(STARTD_JOB_STATUS, "JobStatus", &CommandDriver<JobStatusNetworksIn>::run);
    commands_.set(158, "HierarchicalStatusCmd", &CommandDriver<StatusReportIn>::run);
    commands_.set(160, "HierarchicalAcctCmd", &CommandDriver<StatusReportIn>::run);
    commands_.set(60, "AcctUpdate", &CommandDriver<StatusReportIn>::run);
}

int usage(const char* why) {
    std::fprintf(stderr, "tq_startd_driver: %s\n", why);
    return 2;
}

int sendMode(int argc, char** argv) {
    std::vector<std::string> to, machines;
    std::string command, step, originator = "tq_startd_driver";
    long long dispatch = 0;
    std::optional<int> argument;
    int preemptable = 0;
    int port = kStartdDefaultPort, connectMs = 3000, answerMs = 30000;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(("option " + a + " needs a value").c_str());
        std::string v = argv[++i];
        int n = 0;
        if (a == "--to")
            to = splitList(v);
        else if (a == "--machines")
            machines = splitList(v);
        else if (a == "--command")
            command = v;
        else if (a == "--step")
            step = v;
        else if (a == "--originator")
            originator = v;
        else if (a == "--dispatch" && parsePeerInt(v, &n))
            dispatch = n;
        else if (a == "--argument" && parsePeerInt(v, &n))
            argument = n;
        else if (a == "--adapter-preemptable" && parsePeerInt(v, &n))
            preemptable = n;
        else if (a == "--port" && parsePeerInt(v, &n) && n > 0 && n < 65536)
            port = n;
        else if (a == "--connect-ms" && parsePeerInt(v, &n) && n > 0)
            connectMs = n;
        else if (a == "--answer-ms" && parsePeerInt(v, &n) && n > 0)
            answerMs = n;
        else
            return usage(("bad option " + a + " " + v).c_str());
    }
    if (to.empty() || command.empty()) return usage("send needs --to and --command");
    installStartdPayloads();
    HierarchicalData* payload = nullptr;
    int flag = 0;
    if (command == "start") {
        auto* p = new StartdStartOrder;
        p->stepId = step.c_str();
        payload = p;
    } else if (command == "masterport") {
        auto* p = new StartdMasterPort;
        p->stepId = step.c_str();
        p->port = 4711;
        p->host = to.front().c_str();
        payload = p;
        flag = 1;
    } else {
        int code = 0;
        if (!parsePeerInt(command, &code) || code <= 0) return usage("--command needs a code, start or masterport");
        auto* p = new StartdJobCmd;
        p->stepId = step.c_str();
        p->command = code;
        p->dispatchTime = static_cast<time_t>(dispatch);
        for (const auto& m : machines) p->nodeList.insert(string(m.c_str()));
        if (argument) {
            p->argument = *argument;
            p->hasArgument = 1;
        }
        p->adapter_preemptable = preemptable;
        payload = p;
    }
    HierarchicalCommunique::setTimeouts(connectMs, answerMs);
    payload->get_ref("sendMode");
    {
        HierarchicalCommunique hc(TQ_KIND_SCHEDD, TQ_KIND_STARTD, flag);
        hc.destination(to);
        hc.port(port);
        hc.originator(originator);
        hc.data(payload);
        hc.rootSend();
    }
    string name, text;
    int code = 0, i = 0;
    for (; payload->getErrorMachine(i, name, code); ++i)
        std::printf("FAILED %s 0x%x %s\n", name.c_str(), code, HierarchicalData::hicErrorString(code, text).c_str());
    std::printf("failures %d\n", i);
    std::fflush(stdout);
    payload->rel_ref("sendMode");
    return 0;
}

int scheddMode(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--answer") == 0) {
            if (i + 1 >= argc || !parsePeerInt(argv[i + 1], &g_answer)) return usage("--answer needs an integer");
            ++i;
            continue;
        }
        rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    installStartdPayloads();
    StatusPortDouble d;
    return d.run(static_cast<int>(rest.size()) - 1, rest.data());
}

// One scripted status report and, after 99, the networks record.
struct ScriptedReport {
    int command = STARTD_JOB_STATUS;
    std::string step;
    int dispatch = 0, code = 0, exitStatus = 0, userSec = 0, networks = 1;
    int smt = Status::SMT_UNKNOWN;                     // the machines' SMT state (-1 unknown, 0 off, 1 on)
    std::vector<std::pair<std::string, int>> machines; // 158, 160
};

class ScriptedStatusTx : public OutboundTransAction {
public:
    ScriptedStatusTx(ScriptedReport r, std::shared_ptr<PeerResult> result)
        : OutboundTransAction(r.command, TQ_SOCK_STREAM), r_(std::move(r)), result_(std::move(result)) {
        setKinds(TQ_KIND_STARTD, TQ_KIND_SCHEDD);
    }
    ~ScriptedStatusTx() override {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->finished = true;
        result_->cv.notify_all();
    }
    void set_thread_control() override {}
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream& s = *stream();
        setStatus(0);
        s.encode();
        if (!sendBody(s) || !s.endofrecord(TRUE)) return;
        s.decode();
        int ack = 0;
        if (!s.route(ack)) return;
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(result_->lock);
            result_->sent = true;
            result_->answer = ack;
        }
        if (ack == 99 && (r_.command == STARTD_JOB_STATUS || r_.command == kHierStatus)) {
            s.encode();
            int n = r_.networks;
            if (!s.route(n) || !s.endofrecord(TRUE)) return;
            std::lock_guard<std::mutex> g(result_->lock);
            result_->reply.push_back(PeerItem::integer(n));
        }
        std::lock_guard<std::mutex> g(result_->lock);
        result_->ok = true;
        setStatus(1);
    }
    static constexpr int kHierStatus = 158, kHierAcct = 160, kAcctUpdate = 60;

private:
    // A status of `code` (with a usage for the accounting reports).
    Status* makeStatus(int code) const {
        auto* st = new Status;
        st->get_ref("ScriptedStatusTx");
        st->update(code);
        st->exitStatus = r_.exitStatus;
        st->smt = r_.smt;
        if (r_.command == kHierAcct || r_.command == kAcctUpdate) {
            auto* u = new DispatchUsage;
            u->stepUsage.userSec = r_.userSec;
            st->dispatchUsage(u);
        }
        return st;
    }
    bool sendBody(TqStream& s) {
        string id(r_.step.c_str());
        int dispatch = r_.dispatch;
        if (!s.route(id)) return false;
        if ((r_.command == STARTD_JOB_STATUS || r_.command == kHierStatus) && !s.route(dispatch)) return false;
        if (r_.command == STARTD_JOB_STATUS || r_.command == kAcctUpdate) {
            Status* st = makeStatus(r_.code);
            Element* e = st;
            const bool ok = tq_route_item(s, e) != 0;
            st->rel_ref("ScriptedStatusTx");
            return ok;
        }
        AttributedSet<StepMachine, Status> set;
        for (const auto& [name, code] : r_.machines) {
            auto* a =
                new AttributedSet<StepMachine, Status>::AttributedAssociation(*new StepMachine(string(name.c_str())));
            a->attribute->update(code);
            a->attribute->exitStatus = r_.exitStatus;
            a->attribute->smt = r_.smt;
            if (r_.command == kHierAcct) {
                auto* u = new DispatchUsage;
                u->stepUsage.userSec = r_.userSec;
                a->attribute->dispatchUsage(u);
            }
            set.list.insert_last(a);
        }
        Element* e = &set;
        return tq_route_item(s, e) != 0;
    }

    ScriptedReport r_;
    std::shared_ptr<PeerResult> result_;
};

int reportMode(int argc, char** argv) {
    std::string schedd, machines;
    ScriptedReport r;
    r.code = -1;
    int port = kScheddStatusDefaultPort, timeoutMs = 5000;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(("option " + a + " needs a value").c_str());
        std::string v = argv[++i];
        int n = 0;
        if (a == "--schedd")
            schedd = v;
        else if (a == "--step")
            r.step = v;
        else if (a == "--machines")
            machines = v;
        else if (a == "--command" && parsePeerInt(v, &n) &&
                 (n == STARTD_JOB_STATUS || n == ScriptedStatusTx::kHierStatus || n == ScriptedStatusTx::kHierAcct ||
                  n == ScriptedStatusTx::kAcctUpdate))
            r.command = n;
        else if (a == "--port" && parsePeerInt(v, &n) && n > 0 && n < 65536)
            port = n;
        else if (a == "--code" && parsePeerInt(v, &n) && n >= 0)
            r.code = n;
        else if (a == "--dispatch" && parsePeerInt(v, &n))
            r.dispatch = n;
        else if (a == "--exit" && parsePeerInt(v, &n))
            r.exitStatus = n;
        else if (a == "--user-sec" && parsePeerInt(v, &n) && n >= 0)
            r.userSec = n;
        else if (a == "--networks" && parsePeerInt(v, &n))
            r.networks = n;
        else if (a == "--smt" && parsePeerInt(v, &n) && n >= Status::SMT_UNKNOWN && n <= Status::SMT_ON)
            r.smt = n;
        else if (a == "--timeout-ms" && parsePeerInt(v, &n) && n > 0)
            timeoutMs = n;
        else
            return usage(("bad option " + a + " " + v).c_str());
    }
    if (schedd.empty() || r.step.empty() || r.code < 0) return usage("report needs --schedd, --step and --code");
    for (const std::string& m : splitList(machines)) {
        const size_t eq = m.find('=');
        int code = r.code;
        if (eq == 0 || (eq != std::string::npos && !parsePeerInt(m.substr(eq + 1), &code)))
            return usage(("bad machine " + m).c_str());
        r.machines.emplace_back(m.substr(0, eq), code);
    }
    if (r.machines.empty()) r.machines.emplace_back("localhost", r.code);
    auto result = std::make_shared<PeerResult>();
    runPeerRequest(schedd, port, new ScriptedStatusTx(std::move(r), result), *result, timeoutMs);
    std::lock_guard<std::mutex> g(result->lock);
    if (result->answer) std::printf("ack %d\n", *result->answer);
    for (const PeerItem& i : result->reply) std::printf("networks %d\n", i.value);
    std::fflush(stdout);
    return result->ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // As the daemons it stands for: with the cluster key when it can be read.
    TqNetProcess::loadClusterKey(nullptr);
    if (argc >= 2 && std::strcmp(argv[1], "report") == 0) return reportMode(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return sendMode(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "schedd") == 0) return scheddMode(argc, argv);
    return usage("first argument: send, report or schedd");
}
