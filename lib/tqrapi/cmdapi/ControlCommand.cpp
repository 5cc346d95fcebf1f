/*
 * Carries out the client side of cluster control: it turns a keyword into a command number, checks
 * that the caller is a configured administrator, and either sends one request to a machine's
 * master or starts a program from an argument vector. The settings are copied from the
 * configuration once, at construction, and the methods work from that copy. The interface handle
 * is also kept in a pointer shared by this file, so the free function that asks the resource
 * manager works only while an object that opened the interface lives. sendTransaction does not
 * call verifyConfig; a caller that wants the administrator check first must make it itself.
 */
#include "tqrapi/cmdapi/ControlCommand.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "tq_build_info.h"
#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/process/TqProcess.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Goes into the route word of a request; a header with code 0 in its place ends the batch.
constexpr int kControl = 71;

// The interface the command object opened (the resource manager query of
// getClusterMachineNamesFromResd runs on it).
TqrResmgrHandle* g_handle = nullptr;

// Gives an empty string on any failure. A uid without an entry is one of them: getpwuid_r then
// returns 0 but leaves res null. The name points into buf, so it has to be copied out before the
// return.
std::string realUserName() {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name) return {};
    return res->pw_name;
}

// The machines the configuration names: the manager lists, the machine
// stanzas and machine_list, each once.
std::vector<std::string> configuredMachines(TqConfig* config) {
    struct Hosts {
        std::vector<std::string> centralManagers, resourceManagers, scheddHosts, clusterMachines;
    } h;
    std::vector<std::string> stanzas;
    if (config) {
        for (TqStanza* s : config->stanzas().of(TQ_STANZA_MACHINE_GROUP)) {
            // A stanza of another type gives null here and is passed over.
            auto* group = dynamic_cast<TqMachineGroup*>(s);
            if (!group) continue;
            for (TqMachine* m : group->machines())
                if (m) stanzas.emplace_back(m->name().c_str());
        }
    }
    tq_read_cluster_hosts([](const std::string& k) { return TqConfig::clusterValue(k); }, h, stanzas);
    return h.clusterMachines;
}

} // namespace

// The configurator path and the host name are set before the test for a configuration, so they are
// filled in even when haveConfig stays false. The other fields then keep the defaults of
// ControlSettings.
ControlSettings tq_control_settings_from_config() {
    ControlSettings s;
    s.configuratorPath = TqConfig::configuratorPath();
    s.localHost = tqsock::localHostName();
    formFullHostname(s.localHost);
    if (!TqNetProcess::theConfig || !TqConfig::this_cluster) return s;
    s.haveConfig = true;
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    s.admins = tq_split_config_list(get("TALVO_ADMIN"));
    s.securityMechanism = get("SEC_ENABLEMENT");
    s.secAdminGroup = get("SEC_ADMIN_GROUP");
    s.secServicesGroup = get("SEC_SERVICES_GROUP");
    s.machineAuthenticate = tq_lookup_bool(get, "MACHINE_AUTHENTICATE");
    s.machines = configuredMachines(TqNetProcess::theConfig);
    // BIN is read before MASTER because the fallback for MASTER is built from it: /opt/t/bin gives
    // /opt/t/bin/Talvo_master.
    std::string bin = tq_lookup_path(get, "BIN", TQ_DEFAULT_BIN);
    s.commandDir = bin;
    s.masterPath = tq_lookup_path(get, "MASTER", bin + "/Talvo_master");
    s.masterCoreDir = get("MASTER_COREDUMP_DIR");
    std::string rsh = get("TQ_RSH_COMMAND");
    s.rshCommand = rsh.empty() ? "default" : rsh;
    s.masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", 9616);
    s.mungeSocket = get("MUNGE_SOCKET");
    if (auto mc = TqNetProcess::theConfig->masterConfig()) s.sourceFlags = mc->sourceFlags;
    return s;
}

// A failure to open throws before g_handle is set, and the destructor does not run for an object
// whose constructor threw. With two such objects alive, the later one supplies g_handle.
ControlCommand::ControlCommand(const char* program) : program_(program ? program : "") {
    TqError* err = nullptr;
    if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &handle_, &err) != 0) throw err;
    g_handle = handle_;
    settings_ = tq_control_settings_from_config();
    // The masters of other machines take the caller from this munged.
    if (!settings_.mungeSocket.empty()) tq_munge_set_socket(settings_.mungeSocket);
}

// handle_ stays null, so clusterMachineNames answers from the settings alone and the destructor
// has nothing to free.
ControlCommand::ControlCommand(const char* program, ControlSettings settings)
    : program_(program ? program : ""), settings_(std::move(settings)) {}

ControlCommand::~ControlCommand() {
    // Another object may have put its own handle here since, and that one must stay. Clearing
    // comes before the free so that no query can pick up a freed handle.
    if (g_handle == handle_) g_handle = nullptr;
    if (handle_) tqr_free_resmgr(&handle_);
}

// The first check that fails decides the answer: a caller who is no administrator, on a machine
// without the master program, gets -8 and not -3.
int ControlCommand::verifyConfig() {
    if (!settings_.haveConfig) return -1;
    if (settings_.admins.empty()) return -2;
    struct stat sb;
    if (settings_.masterPath.empty() || ::stat(settings_.masterPath.c_str(), &sb) != 0) {
        missingFile = settings_.masterPath;
        return -8;
    }
    // The real user: a set-user-id caller cannot pass for another.
    const std::string me = realUserName();
    const auto& a = settings_.admins;
    // The test for an empty name keeps a failed lookup from matching an empty entry of the list.
    if (me.empty() || std::find(a.begin(), a.end(), me) == a.end()) return -3;
    return 0;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
    // Set first, so that every early return leaves -1 behind; only a decoded answer changes it.
    transactionStatus = STATUS_FAILED;
    if (!parms || daemon != MASTER || !host || !*host) return 0;
    std::string why;
    int fd = tqsock::connectInet(host, settings_.masterPort, TQ_SOCK_STREAM, settings_.timeoutMs, &why);
    if (fd < 0) {
        dprintfx(D_PROGRESS, "%s: cannot connect to the master on %s: %s\n", program_.c_str(), host, why.c_str());
        return 0;
    }
    TqStream* s = tqwire::openStream(fd);
    if (!s) return 0;
    // The connect had its own limit. This one covers the exchange, so a master that accepts and
    // then stays silent cannot hold the command for ever.
    tqwire::setTimeoutMs(*s, settings_.timeoutMs);

    // Who asks is what munged proves; the uid and name are claims beside it.
    parms->uid = static_cast<int>(getuid());
    parms->userName = realUserName().c_str();
    parms->hostName = settings_.localHost.c_str();
    Vector<unsigned> auth;
    // A failure is only logged and the request still goes out, so the caller gets the master's own
    // answer.
    if (enCryptData(parms, auth) != 0)
        dprintfx(D_PROGRESS, "%s: no MUNGE credential for the request; the master will refuse it\n", program_.c_str());

    int rc = 0;
    Element* e = parms;
    if (tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_MASTER, kControl), TQ_PROTOCOL_CURRENT) &&
        tq_route_item(*s, e) && tqwire::endRecord(*s)) {
        int answer = 0;
        tqwire::decode(*s);
        if (tqwire::skipRecord(*s) && tqwire::routeInt(*s, answer)) {
            // 1 means that an answer came, not that the master agreed: an answer of -1 returns 1
            // with STATUS_REFUSED, and an answer of 7 returns 1 with STATUS_BAD_ANSWER.
            rc = 1;
            transactionStatus = answer == 0 ? STATUS_OK : answer == -1 ? STATUS_REFUSED : STATUS_BAD_ANSWER;
            // The end of the batch: the master closes the connection quietly.
            tqwire::encode(*s);
            if (tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_MASTER, 0), TQ_PROTOCOL_CURRENT))
                tqwire::endRecord(*s);
        }
    }
    tqwire::closeStream(s);
    return rc;
}

ControlRun ControlCommand::run(const std::vector<std::string>& argv) {
    ControlRun r;
    if (argv.empty() || argv[0].empty()) return r;
    ArgList args;
    for (const std::string& w : argv)
        if (args.add(w.c_str()) != 0) return r;
    Process p;
    if (p.spawnv(nullptr, 0, nullptr, argv[0].c_str(), args.argv()) != 0) return r;
    r.started = true;
    // The exit code exists only once the child has ended, so the wait must come first.
    p.wait();
    r.exitCode = p.exitCode();
    return r;
}

int ControlCommand::clusterMachineNames(std::vector<std::string>* out) {
    out->clear();
    if (!settings_.haveConfig) return -1;
    std::vector<std::string> a, b;
    // The result is not checked: a failed query leaves the list empty, and the loop below then
    // adds the configured machines.
    if (handle_) getClusterMachineNamesFromResd(out, &a, &b, 0);
    // The machines of the configuration that the resource manager did not
    // name (all of them while it is not there: a cluster being started).
    for (const std::string& m : settings_.machines) {
        // The search covers names added by this loop too, so a machine configured twice goes in
        // once. With a and b from the resource manager and b and c configured, the list becomes a,
        // b, c.
        bool named = false;
        for (const std::string& o : *out)
            if (Machine::nameCompare(o.c_str(), m.c_str()) == 0) named = true;
        if (!named) out->push_back(m);
    }
    return 0;
}

int ControlCommand::registeredHostNames(std::vector<std::string>* out) {
    *out = settings_.machines;
    return static_cast<int>(out->size());
}

// ---- argument vectors ------------------------------------------------------------

std::string tq_shell_quote(const std::string& word) {
    // Only the quote needs work, since a shell takes everything else between single quotes
    // literally. The word it's becomes 'it'\''s', and an empty word becomes '' and so still counts
    // as an argument.
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

// One character outside the set discards the whole value: en_US.UTF-8 passes, "en US" gives C. The
// word travels unquoted, so nothing a shell would interpret may remain in it.
std::string tq_remote_lang(const char* value) {
    if (!value || !*value) return "C";
    for (const char* p = value; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char may hold.
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == '-')) return "C";
    }
    return value;
}

// tq_remote_argv does not call this, so its caller has to. node-1 passes, -node does not.
bool tq_remote_host_ok(const std::string& host) {
    if (host.empty() || host[0] == '-') return false;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    return true;
}

// Words beyond the end of `bare` are quoted. For host n1 with noInput, words LANG=C and /b/tqrctl,
// and bare {true}, the result is rsh n1 -n -- LANG=C '/b/tqrctl'. The assignment has to be bare
// because a shell takes a quoted one for a command name.
std::vector<std::string> tq_remote_argv(const std::string& rsh, const std::string& host, bool noInput,
                                        const std::vector<std::string>& words, const std::vector<bool>& bare) {
    std::vector<std::string> v{rsh, host};
    if (noInput) v.emplace_back("-n");
    v.emplace_back("--");
    for (size_t i = 0; i < words.size(); ++i)
        v.push_back(i < bare.size() && bare[i] ? words[i] : tq_shell_quote(words[i]));
    return v;
}

// ---- host lists --------------------------------------------------------------------

int getClusterMachineNamesFromResd(std::vector<std::string>* names, std::vector<std::string>* unused1,
                                   std::vector<std::string>* unused2, int flags) {
    // Cleared before the arguments are checked, so these two are empty on failure as well, while
    // `names` keeps its contents when `flags` is wrong.
    if (unused1) unused1->clear();
    if (unused2) unused2->clear();
    if (!names || flags != 0) return -1;
    names->clear();
    TqrResmgrHandle* h = g_handle;
    if (!h) return -1;
    TqrQuery* q = nullptr;
    TqError* err = nullptr;
    if (tqr_query_set(h, &q, TQR_QUERY_MACHINES, 0, nullptr, &err) != 0) {
        delete err;
        return -1;
    }
    void** answer = nullptr;
    int rc = tqr_query_get_data(h, q, TQR_SOURCE_RESMGR, nullptr, &answer, &err);
    delete err;
    // The pointer is used again below; without the reset the deleted error would be deleted a
    // second time.
    err = nullptr;
    if (rc == 0) {
        for (void** p = answer; p && *p; ++p) {
            auto* m = static_cast<TqMachine*>(*p);
            // Copied as text because the answer is released below. Only exact duplicates are
            // dropped, so a short and a full name of one machine both stay.
            std::string n = m->name().c_str();
            if (!n.empty() && std::find(names->begin(), names->end(), n) == names->end()) names->push_back(n);
        }
    }
    // Needed after a failed fetch too, since the query exists once tqr_query_set has succeeded.
    tqr_query_free_data(h, &q, &err);
    delete err;
    return rc == 0 ? 0 : -1;
}

void free_ptp_hostlist(char*** list) {
    if (!list || !*list) return;
    for (char** p = *list; *p; ++p) std::free(*p);
    std::free(*list);
    *list = nullptr;
}

void set_ptp_hostlist(char*** list, const char* name, int count) {
    if (!list) return;
    // `name` must not point into the old list, which is gone before the copy is made.
    free_ptp_hostlist(list);
    *list = static_cast<char**>(std::calloc(2, sizeof(char*)));
    // The two zeroed slots are the name and the closing null. With a count of 0 the list is
    // allocated but empty.
    if (!*list) return;
    if (count == 1 && name) (*list)[0] = strdup(name);
}

// ---- keywords ------------------------------------------------------------------------

int setResmgrCtlParms(CtlParms* parms, int argc, char** argv, int first) {
    if (!parms || !argv || first < 0 || first >= argc || !argv[first]) return -1;
    struct Keyword {
        const char* word;
        int number;
        const char* argument; // the one argument it takes (with its own number), or null
        int argumentNumber;
    };
    static const Keyword kKeywords[] = {
        {"version", TQR_CTL_VERSION, nullptr, 0},
        {"start", TQR_CTL_START, nullptr, 0},
        {"stop", TQR_CTL_STOP, nullptr, 0},
        {"recycle", TQR_CTL_RECYCLE, nullptr, 0},
        {"reconfig", TQR_CTL_RECONFIG, nullptr, 0},
        {"dumplogs", TQR_CTL_DUMPLOGS, nullptr, 0},
        {"drain", TQR_CTL_DRAIN, "jobmgr", TQR_CTL_DRAIN_SCHEDD},
        {"resume", TQR_CTL_RESUME, "jobmgr", TQR_CTL_RESUME_SCHEDD},
        {"capture", TQR_CTL_CAPTURE, nullptr, 0},
        {"ckconfig", TQR_CTL_CKCONFIG, nullptr, 0},
        {"rmshm", TQR_CTL_RMSHM, nullptr, 0},
    };
    const char* word = argv[first];
    // For {tqrctl, drain, jobmgr} with first = 1, extra is 1 and args[0] is jobmgr, which selects
    // number 6; drain alone selects 4.
    const int extra = argc - first - 1;
    char** args = argv + first + 1;
    for (const Keyword& k : kKeywords) {
        if (std::strcmp(word, k.word) != 0) continue;
        // Happens once the keyword matches, before its arguments are checked: a rejected call
        // leaves the arguments empty and the command number as it was.
        parms->arguments.clear();
        if (k.number == TQR_CTL_CAPTURE) {
            // An empty event name counts as a missing one.
            if (extra < 1 || !args[0] || !*args[0]) return -2;
            if (extra > 1) return -1;
            parms->command = k.number;
            parms->arguments.insert(string(args[0]));
            return 0;
        }
        if (extra == 0) {
            parms->command = k.number;
            return 0;
        }
        if (extra == 1 && k.argument && args[0] && std::strcmp(args[0], k.argument) == 0) {
            parms->command = k.argumentNumber;
            parms->arguments.insert(string(args[0]));
            return 0;
        }
        return -1;
    }
    return -1;
}
