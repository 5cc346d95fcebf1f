// Where the startd stand-in's settings come from when the master starts it:
// the cluster configuration, in the keywords of its settings file.
#include <cstdio>
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/PeerOptions.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

} // namespace

// Collects settings under the keywords of the settings file. Apart from SPEED, which is set
// whenever a stanza matches localHost, a keyword appears only when the configuration yields a
// nonempty value for it, so a missing key means "not configured".
std::map<std::string, std::string> startdSettingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get,
                                                      const std::string& localHost) {
    std::map<std::string, std::string> s;
    auto copy = [&](const char* from, const char* to) {
        std::string v = get(from);
        if (!v.empty()) s[to] = v;
    };
    copy("EXECUTE", "EXECUTE");
    copy("STARTER", "STARTER");
    if (std::string bin = get("BIN"); !bin.empty()) s["CHECKPRIV"] = bin + "/tqcheckpriv";
    for (const char* key : {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "COLLECTOR_STREAM_PORT",
                            "RESOURCE_MGR_PORT", "MACHINE_UPDATE_INTERVAL"})
        copy(key, key);
    // Only the first entry of each list is used: a list of cm1 and cm2 gives CENTRAL_MANAGER =
    // cm1.
    if (auto cms = tq_split_config_list(get("central_manager_list")); !cms.empty()) s["CENTRAL_MANAGER"] = cms[0];
    if (auto rms = tq_split_config_list(get("resource_mgr_list")); !rms.empty()) s["RESOURCE_MGR"] = rms[0];

    // The schedds named outright go in first; the loop below then adds the machines whose stanza
    // marks them as schedd hosts.
    std::vector<std::string> schedds = tq_split_config_list(get("schedd_list"));
    std::vector<std::string> machines;
    for (const ConfiguredMachine& m : configuredMachines(stanzas)) {
        tq_add_unique(machines, {m.name});
        if (m.scheddHost) tq_add_unique(schedds, {m.name});
        // MACHINE_LIST and SCHEDD_LIST need every stanza, so this test has to stay below the two
        // additions. What follows describes the local machine alone.
        if (Machine::nameCompare(m.name.c_str(), localHost.c_str()) != 0) continue;
        if (!m.maxStarters.empty()) s["MAX_STARTERS"] = m.maxStarters;
        char speed[32];
        // Seventeen significant digits let a double survive the trip through text unchanged.
        std::snprintf(speed, sizeof speed, "%.17g", m.speed);
        s["SPEED"] = speed;
        if (!m.features.empty()) s["FEATURE"] = joined(m.features);
        std::vector<std::string> pools;
        for (int p : m.pools) pools.push_back(std::to_string(p));
        if (!pools.empty()) s["POOL_LIST"] = joined(pools);
    }
    if (!schedds.empty()) s["SCHEDD_LIST"] = joined(schedds);
    if (!machines.empty()) s["MACHINE_LIST"] = joined(machines);
    return s;
}

void StartdStandIn::configurationSettings(TqConfig& cfg, std::map<std::string, std::string>* s) {
    PeerDaemon::configurationSettings(cfg, s);
    // The rest only for the stage that runs steps: the recording stage
    // keeps to what its options say.
    bool on = sopts_.autonomous.value_or(false);
    // The settings map is asked only when the command line did not already turn the stage on, so
    // AUTONOMOUS cannot switch off an explicit option.
    if (auto it = s->find("AUTONOMOUS"); !on && it != s->end()) parsePeerBool(it->second, &on);
    if (!on) return;
    auto lookup = [](const std::string& k) { return TqConfig::clusterValue(k); };
    // emplace leaves existing keys alone, so whatever the base class put into the map above wins
    // over the cluster configuration. Assigning with [] would reverse that.
    for (auto& [k, v] : startdSettingsFrom(cfg.stanzas(), lookup, tqsock::localHostName())) s->emplace(k, v);
}
