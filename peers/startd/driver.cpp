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
//                           [--dispatch T] [--exit N] [--networks N] [--timeout-ms MS]
//     sends one JobStatus (63) with status code C to the schedd's status port
//     (default 9606) as the startd of this machine; after an answer of 99
//     the number of networks N (default 1) in a record of its own.  Prints
//     "ack A" (and "networks N" once sent); exit 0 when answered, 1 when not.
//
//   tq_startd_driver schedd [--port N] [--answer N] [--record F] [--port-file F] ...
//     listens on the schedd's status port (default 9606), records every
//     JobStatus (63) and answers it (default 1; 99 also reads the networks
//     record).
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
        if (code == STARTD_JOB_STATUS) return g_answer;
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
            if (d) d->recorder().line("bad", STARTD_JOB_STATUS, "JobStatus networks", PeerDaemon::peerName(peer()),
                                      "", "closed");
            setStatus(0);
            return;
        }
        s.skiprecord();
        if (d)
            d->recorder().line("in", STARTD_JOB_STATUS, "JobStatus networks", PeerDaemon::peerName(peer()),
                               "networks=" + std::to_string(n), "");
    }
};

void StatusPortDouble::initCommandTable() {
    commands_.set(STARTD_JOB_STATUS, "JobStatus", &CommandDriver<JobStatusNetworksIn>::run);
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
        if (a == "--to") to = splitList(v);
        else if (a == "--machines") machines = splitList(v);
        else if (a == "--command") command = v;
        else if (a == "--step") step = v;
        else if (a == "--originator") originator = v;
        else if (a == "--dispatch" && parsePeerInt(v, &n)) dispatch = n;
        else if (a == "--argument" && parsePeerInt(v, &n)) argument = n;
        else if (a == "--adapter-preemptable" && parsePeerInt(v, &n)) preemptable = n;
        else if (a == "--port" && parsePeerInt(v, &n) && n > 0 && n < 65536) port = n;
        else if (a == "--connect-ms" && parsePeerInt(v, &n) && n > 0) connectMs = n;
        else if (a == "--answer-ms" && parsePeerInt(v, &n) && n > 0) answerMs = n;
        else return usage(("bad option " + a + " " + v).c_str());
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

// One scripted JobStatus (63) and, after 99, the networks record.
class ScriptedStatusTx : public OutboundTransAction {
public:
    ScriptedStatusTx(std::string step, int dispatch, int code, int exitStatus, int networks,
                     std::shared_ptr<PeerResult> result)
        : OutboundTransAction(STARTD_JOB_STATUS, TQ_SOCK_STREAM), step_(std::move(step)), dispatch_(dispatch),
          code_(code), exit_(exitStatus), networks_(networks), result_(std::move(result)) {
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
        string id(step_.c_str());
        auto* st = new Status;
        st->get_ref("ScriptedStatusTx");
        st->update(code_);
        st->exitStatus = exit_;
        Element* e = st;
        const bool sent = s.route(id) && s.route(dispatch_) && tq_route_item(s, e) && s.endofrecord(TRUE);
        st->rel_ref("ScriptedStatusTx");
        if (!sent) return;
        s.decode();
        int ack = 0;
        if (!s.route(ack)) return;
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(result_->lock);
            result_->sent = true;
            result_->answer = ack;
        }
        if (ack == 99) {
            s.encode();
            int n = networks_;
            if (!s.route(n) || !s.endofrecord(TRUE)) return;
            std::lock_guard<std::mutex> g(result_->lock);
            result_->reply.push_back(PeerItem::integer(n));
        }
        std::lock_guard<std::mutex> g(result_->lock);
        result_->ok = true;
        setStatus(1);
    }

private:
    std::string step_;
    int dispatch_, code_, exit_, networks_;
    std::shared_ptr<PeerResult> result_;
};

int reportMode(int argc, char** argv) {
    std::string schedd, step;
    int port = kScheddStatusDefaultPort, code = -1, dispatch = 0, exitStatus = 0, networks = 1, timeoutMs = 5000;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(("option " + a + " needs a value").c_str());
        std::string v = argv[++i];
        int n = 0;
        if (a == "--schedd") schedd = v;
        else if (a == "--step") step = v;
        else if (a == "--port" && parsePeerInt(v, &n) && n > 0 && n < 65536) port = n;
        else if (a == "--code" && parsePeerInt(v, &n) && n >= 0) code = n;
        else if (a == "--dispatch" && parsePeerInt(v, &n)) dispatch = n;
        else if (a == "--exit" && parsePeerInt(v, &n)) exitStatus = n;
        else if (a == "--networks" && parsePeerInt(v, &n)) networks = n;
        else if (a == "--timeout-ms" && parsePeerInt(v, &n) && n > 0) timeoutMs = n;
        else return usage(("bad option " + a + " " + v).c_str());
    }
    if (schedd.empty() || step.empty() || code < 0) return usage("report needs --schedd, --step and --code");
    auto result = std::make_shared<PeerResult>();
    runPeerRequest(schedd, port, new ScriptedStatusTx(step, dispatch, code, exitStatus, networks, result), *result,
                   timeoutMs);
    std::lock_guard<std::mutex> g(result->lock);
    if (result->answer) std::printf("ack %d\n", *result->answer);
    for (const PeerItem& i : result->reply) std::printf("networks %d\n", i.value);
    std::fflush(stdout);
    return result->ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "report") == 0) return reportMode(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return sendMode(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "schedd") == 0) return scheddMode(argc, argv);
    return usage("first argument: send, report or schedd");
}
