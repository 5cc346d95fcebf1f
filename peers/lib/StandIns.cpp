#include "peers/lib/StandIns.h"

#include <csignal>
#include <cstdio>

#include "config/ConfigKeys.h"
#include "peers/lib/PeerRequest.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TqSocket.h"

// ---- central manager -----------------------------------------------------------

NegotiatorStandIn::NegotiatorStandIn()
    : PeerDaemon(TQ_KIND_CM, "Talvo_negotiator",
                 {{"negotiator", "NEGOTIATOR_STREAM_PORT", 9614}, {"collector", "COLLECTOR_STREAM_PORT", 9612}},
                 PeerOptionSet{{"negotiator", "collector"}, true, false, false}) {}

void NegotiatorStandIn::initCommandTable() {
    // Both ports serve one table: the schedd sends each request to the port
    // its Part names, and a request on the other port is no harm.
    commands_.set(PEER_SCHEDD_INFO, "ScheddInfo", &CommandDriver<PeerMachineInfoIn>::run);
    commands_.set(PEER_SCHEDD_RESET, "ScheddReset", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDD_SHUTDOWN, "ScheddShutdown", &CommandDriver<PeerEmptyIn>::run);
}

std::optional<int> NegotiatorStandIn::answerFor(int code) {
    if (code == PEER_SCHEDD_INFO) return interval_.load();
    return std::nullopt;
}

bool NegotiatorStandIn::applySettings(const std::map<std::string, std::string>& s, bool, std::string* why) {
    int v = 0;
    if (opts_.interval) {
        interval_.store(*opts_.interval);
    } else if (auto it = s.find("FAIR_SHARE_INTERVAL"); it != s.end()) {
        if (!parsePeerInt(it->second, &v)) {
            *why = "FAIR_SHARE_INTERVAL = " + it->second + " is not an integer";
            return false;
        }
        interval_.store(v);
    } else {
        interval_.store(0);
    }
    return true;
}

// ---- resource manager ----------------------------------------------------------

ResourceManagerDouble::ResourceManagerDouble()
    : PeerDaemon(TQ_KIND_RESMGR, "tq_rm_double", {{"resmgr", "RESOURCE_MGR_PORT", 9618}},
                 PeerOptionSet{{"resmgr"}, false, true, false}) {}

void ResourceManagerDouble::initCommandTable() {
    commands_.set(PEER_SCHEDD_INFO, "ScheddInfo", &CommandDriver<PeerMachineInfoIn>::run);
    commands_.set(PEER_SCHEDD_RESET, "ScheddReset", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDD_SHUTDOWN, "ScheddShutdown", &CommandDriver<PeerEmptyIn>::run);
    commands_.set(PEER_SCHEDULER_REGISTRATION, "SchedulerRegistrationCmd", &CommandDriver<PeerSkippedBodyIn>::run);
}

std::optional<int> ResourceManagerDouble::answerFor(int code) {
    if (code == PEER_SCHEDD_RESET) return keyBase_.load();
    return std::nullopt;
}

bool ResourceManagerDouble::applySettings(const std::map<std::string, std::string>& s, bool, std::string* why) {
    int v = 0;
    if (opts_.keyBase) {
        keyBase_.store(*opts_.keyBase);
    } else if (auto it = s.find("JOB_KEY_BASE"); it != s.end()) {
        if (!parsePeerInt(it->second, &v)) {
            *why = "JOB_KEY_BASE = " + it->second + " is not an integer";
            return false;
        }
        keyBase_.store(v);
    } else {
        keyBase_.store(kDefaultKeyBase);
    }
    return true;
}

// ---- master --------------------------------------------------------------------

MasterDouble::MasterDouble()
    : PeerDaemon(TQ_KIND_MASTER, "Talvo_master", {{"master", "MASTER_STREAM_PORT", 9616}},
                 PeerOptionSet{{"master"}, false, false, true}) {}

void MasterDouble::initCommandTable() {
    commands_.set(PEER_CM_TIMEOUT, "CMtimeout", &CommandDriver<PeerOneStringIn>::run);
}

void MasterDouble::handleSigint() {
    recordSignal(SIGINT, "SIGINT");
    if (!opts_.stay) shutdown();
}

void MasterDouble::handleSigterm() {
    recordSignal(SIGTERM, "SIGTERM");
    if (!opts_.stay) shutdown();
}

bool MasterDouble::sendShape(int code, const PeerOptions& o, std::vector<PeerItem>* items, bool* expectAnswer,
                             const char** name) {
    items->clear();
    *expectAnswer = false;
    switch (code) {
    case 45: *name = "DrainCommand"; return true;
    case 46: *name = "ResumeCommand"; return true;
    case 47: *name = "FlushCommand"; return true;
    case 170: *name = "DumplogsCommand"; return true;
    case 67:
        *name = "CMnotify";
        items->push_back(PeerItem::str(o.sendString.value_or(tqsock::localHostName())));
        return true;
    case 193:
        *name = "MasterString";
        items->push_back(PeerItem::str(o.sendString.value_or("")));
        return true;
    case 111:
    case 112:
        *name = "BinaryControlCommand";
        items->push_back(PeerItem::element(o.sendInt.value_or(1)));
        *expectAnswer = true;
        return true;
    case 113:
    case 145:
        *name = "MasterIntegerCommand";
        items->push_back(PeerItem::element(o.sendInt.value_or(1)));
        *expectAnswer = true;
        return true;
    default: return false;
    }
}

int MasterDouble::sendMode() {
    std::vector<PeerItem> items;
    bool expect = false;
    const char* name = "";
    if (!sendShape(opts_.sendCode, opts_, &items, &expect, &name)) {
        std::fprintf(stderr, "%s: --send %d is not a request the master double sends\n", program().c_str(),
                     opts_.sendCode);
        return 2;
    }
    std::string why;
    if (!recorder_.open(opts_.recordFile, &why)) {
        std::fprintf(stderr, "%s: cannot open the record file %s\n", program().c_str(), why.c_str());
        return 1;
    }
    std::map<std::string, std::string> s;
    if (!opts_.configFile.empty() && !readPeerSettings(opts_.configFile, &s, &why)) {
        std::fprintf(stderr, "%s: %s\n", program().c_str(), why.c_str());
        return 1;
    }
    std::string host = "localhost";
    int port = 9605;
    // The drain, resume and flush requests go where only the local master
    // can send them: the schedd's Unix socket in COMM.
    const bool local = opts_.sendCode == 45 || opts_.sendCode == 46 || opts_.sendCode == 47;
    if (local && opts_.to.empty()) {
        std::string comm = opts_.comm;
        if (auto it = s.find("COMM"); comm.empty() && it != s.end()) comm = it->second;
        if (comm.empty()) comm = TQ_DEFAULT_COMM;
        host = comm + "/" + TQ_SCHEDD_UNIX_STREAM;
    }
    if (auto it = s.find("SCHEDD_STREAM_PORT"); it != s.end() && !parsePeerInt(it->second, &port)) {
        std::fprintf(stderr, "%s: SCHEDD_STREAM_PORT = %s is not a port\n", program().c_str(), it->second.c_str());
        return 1;
    }
    if (!opts_.to.empty()) {
        host = opts_.to;
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            if (!parsePeerInt(host.substr(colon + 1), &port) || port <= 0 || port > 65535) {
                std::fprintf(stderr, "%s: --to %s: not HOST:PORT\n", program().c_str(), opts_.to.c_str());
                return 2;
            }
            host.erase(colon);
        }
    }
    auto r = sendPeerRequest(host, port, opts_.sendCode, TQ_KIND_MASTER, TQ_KIND_SCHEDD, items, expect, 10000);
    std::string answer;
    bool ok;
    {
        std::lock_guard<std::mutex> g(r->lock);
        ok = r->ok;
        answer = !ok ? "closed" : r->answer ? "int:" + std::to_string(*r->answer) : "-";
    }
    recorder_.line("out", opts_.sendCode, name, host, renderPeerItems(items), answer);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}
