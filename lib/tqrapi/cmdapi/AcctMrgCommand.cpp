/*
 * Collects the accounting histories of the cluster's schedds into one merged file on this machine.
 * `verifyConfig` decides whether the caller is a listed administrator, and `buildFileName` must
 * set the target before the first `sendTransaction`, since the file is opened by that name. Each
 * `sendTransaction` handles one schedd: it connects, and `exchange` asks for the history, appends
 * it and confirms it. The outcome is left in `result` and `bytes`, which the next call overwrites.
 * The schedd is told to empty its own file only after the merged copy has been synced to disk.
 */
#include "tqrapi/cmdapi/AcctMrgCommand.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kGetHistory = 49;
constexpr int kProtocolVersion = TQ_PROTOCOL_CURRENT;

// Syncing a file does not by itself make its new directory entry durable, so a newly created file
// needs this as well.
bool syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// This is the text the credential is made over, so the credential covers the flag. Nonzero values
// all read as 1.
std::string tq_gethistory_proof_text(int reservation) {
    return std::string("GetHistory reservation=") + (reservation ? "1" : "0");
}

AcctMrgSettings tq_acctmrg_settings_from_config() {
    AcctMrgSettings s;
    // Returns with `haveConfig` unset, which `verifyConfig` and `clusterMachineNames` report as
    // -1.
    if (!TqNetProcess::theConfig || !TqConfig::this_cluster) return s;
    s.haveConfig = true;
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    s.admins = tq_split_config_list(get("TALVO_ADMIN"));
    s.historyDir = get("GLOBAL_HISTORY");
    s.securityMechanism = get("SEC_ENABLEMENT");
    s.secAdminGroup = get("SEC_ADMIN_GROUP");
    s.comm = get("COMM").empty() ? TQ_DEFAULT_COMM : get("COMM");
    s.scheddPort = tq_lookup_port(get, "SCHEDD_STREAM_PORT", 9605);
    s.mungeSocket = get("MUNGE_SOCKET");
    for (const char* key : {"central_manager_list", "resource_mgr_list", "schedd_list", "machine_list"})
        tq_add_unique(s.clusterMachines, tq_split_config_list(get(key)));
    s.localHost = tqsock::localHostName();
    return s;
}

// A name that cannot be resolved is left as it was.
void formFullHostname(std::string& name) {
    std::string full = Machine::canonicalName(name.c_str());
    if (!full.empty()) name = full;
}

AcctMrgCommand::AcctMrgCommand(const char* program, bool reservation)
    : program_(program ? program : ""), reservation_(reservation) {
    TqError* err = nullptr;
    // On failure the `TqError` pointer itself is thrown, so callers must catch a pointer.
    if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &handle_, &err) != 0) throw err;
    settings_ = tq_acctmrg_settings_from_config();
    historyDir = settings_.historyDir;
    // The schedds of other machines take the caller from this munged.
    if (!settings_.mungeSocket.empty()) tq_munge_set_socket(settings_.mungeSocket);
}

// Works on settings handed in: it neither opens a resource manager handle nor sets the munge
// socket.
AcctMrgCommand::AcctMrgCommand(const char* program, bool reservation, AcctMrgSettings settings)
    : program_(program ? program : ""), reservation_(reservation), settings_(std::move(settings)) {
    historyDir = settings_.historyDir;
}

AcctMrgCommand::~AcctMrgCommand() {
    if (handle_) tqr_free_resmgr(&handle_);
}

// Answers -1 without a configuration, -2 without any administrators, and -3 when the caller has no
// account name or is not listed. The real user id counts, not the effective one.
int AcctMrgCommand::verifyConfig() {
    if (!settings_.haveConfig) return -1;
    if (settings_.admins.empty()) return -2;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name) return -3;
    const auto& a = settings_.admins;
    if (std::find(a.begin(), a.end(), std::string(res->pw_name)) == a.end()) return -3;
    return 0;
}

void AcctMrgCommand::buildFileName() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    // Local time down to the minute, so two runs within one minute share a file and the second
    // appends to it.
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    fileName = historyDir + "/" + (reservation_ ? "reservation_globalhist." : "globalhist.") + stamp;
}

// On -1 `out` is left untouched; otherwise its old contents are replaced.
int AcctMrgCommand::clusterMachineNames(std::vector<std::string>* out) const {
    if (!settings_.haveConfig) return -1;
    *out = settings_.clusterMachines;
    return 0;
}

void AcctMrgCommand::sendTransaction(int daemon, const char* host) {
    bytes = 0;
    // Set first, so that each early return below already reports a missing connection.
    result = NO_CONNECTION;
    if (daemon != SCHEDD || !host || !*host) return;
    std::string why;
    // Both names are made canonical first, so a short and a full name of this host compare equal.
    const bool local = Machine::canonicalName(host) == Machine::canonicalName(settings_.localHost.c_str());
    int fd = -1;
    if (local) {
        std::string path = settings_.comm + "/" + TQ_SCHEDD_UNIX_STREAM;
        fd = tqsock::connectUnix(path.c_str(), TQ_SOCK_STREAM, settings_.timeoutMs, &why);
    }
    // Also the fallback for a local schedd whose Unix socket did not answer.
    if (fd < 0) fd = tqsock::connectInet(host, settings_.scheddPort, TQ_SOCK_STREAM, settings_.timeoutMs, &why);
    if (fd < 0) return;
    result = exchange(fd, local);
}

int AcctMrgCommand::exchange(int fd, bool local) {
    (void)local;
    auto* desc = new FileDesc(fd);
    // Rounds up to whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 rather than 0.
    desc->set_timeout((settings_.timeoutMs + 999) / 1000);
    TqStream s(desc);
    s.set_timeout((settings_.timeoutMs + 999) / 1000);

    // The request: the reservation flag and the caller's credential over it.
    int flag = reservation_ ? 1 : 0;
    std::string cred, why;
    std::string text = tq_gethistory_proof_text(flag);
    // A failed signing does not stop the request: it goes out with an empty credential, and the
    // schedd's answer decides.
    if (tq_munge_sign(text.data(), text.size(), &cred, &why) != 0) cred.clear();
    string c(cred.c_str());
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, kGetHistory), kProtocolVersion) ||
        !tqwire::routeInt(s, flag) || !s.route(c) || !tqwire::endRecord(s))
        return SEND_FAILED;

    int answer = 0;
    tqwire::decode(s);
    if (!tqwire::skipRecord(s) || !tqwire::routeInt(s, answer)) return RECEIVE_ERROR;
    // Only 1 is followed by a history. The other answers return before the merged file is opened,
    // so they never create one.
    switch (answer) {
        case 1: break;
        case -1: return EMPTY;
        case -2: return NO_FILE;
        case -3: return REFUSED;
        default: return RECEIVE_ERROR;
    }

    // The history goes onto the end of the merged file.
    int out = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return RECEIVE_ERROR;
    FileDesc outDesc(out);
    struct stat sb;
    if (fstat(out, &sb) != 0 || !S_ISREG(sb.st_mode)) return RECEIVE_ERROR;
    // The size to cut back to if this history does not arrive whole; earlier schedds' histories
    // lie below it.
    const off_t before = sb.st_size;
    // An empty file counts as new, so a failure removes it.
    const bool created = before == 0;
    struct statvfs vfs;
    uint64_t room = NetFile::DEFAULT_LIMIT;
    if (fstatvfs(out, &vfs) == 0) {
        uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        // Both numbers are unsigned: with 100 bytes free and 300 in reserve, a plain subtraction
        // would wrap to a huge value instead of giving 0.
        room = avail > settings_.reserveBytes ? avail - settings_.reserveBytes : 0;
    }
    NetFile nf(fileName.c_str(), &outDesc, s);
    int rc = nf.receiveFile(std::min<uint64_t>(room, NetFile::DEFAULT_LIMIT));
    // Saved at once, because the sync and truncate calls below may change `errno`.
    int err = errno;
    bool safe = rc == 0 && ::fsync(out) == 0 && (!created || syncDirectory(historyDir.empty() ? "." : historyDir));
    if (!safe) {
        // Only whole histories stay in the merged file; the schedd keeps its
        // own (no truncate flag is sent: it keeps the file whole).
        if (ftruncate(out, before) == 0) ::fsync(out);
        if (created) ::unlink(fileName.c_str());
        // NO_SPACE is reported only if the limit that was hit came from the disk's free room.
        // Hitting the default limit is a RECEIVE_ERROR.
        return rc != 0 && err == EFBIG && room < NetFile::DEFAULT_LIMIT ? NO_SPACE : RECEIVE_ERROR;
    }
    // Set only on success; after a failure it keeps the 0 from `sendTransaction`.
    bytes = nf.bytes();
    // The merged copy is on disk: the schedd may empty its file.
    int truncate = 1;
    tqwire::encode(s);
    if (!tqwire::routeInt(s, truncate) || !tqwire::endRecord(s)) {
        // The schedd keeps its history: the next run collects it again.
        return OK;
    }
    return OK;
}
