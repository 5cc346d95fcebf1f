/*
 * Resolves the user of a Credential, takes on that user's ids and executes a program as that user.
 * The steps build on each other: setUserEuid looks up the ids, setCredentials collects the groups
 * for them, and setGroups and setProcessCredentials apply the result to the process. The later
 * steps refuse to run while localUid_ is negative. tqsetpenv comes last and does not switch
 * anything itself; it checks that the process already is the user, builds the environment and
 * calls execve. Failures come back as a Code, which errorMsg turns into text.
 */
#include "tqrapi/security/UserSwitch.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tqrapi/job/Credential.h"
#include "tqrapi/process/TqProcess.h"

namespace {

enum Code : int {
    kOk = 0,
    kNoName = 1,
    kUnknownUser = 2,
    kRoot = 3,
    kNotResolved = 4,
    kNotRoot = 5,
    kGroups = 6,
    kIds = 7,
};

// The strings in pw point into buf, so the caller must keep buf alive and unchanged while it reads
// them.
bool lookUp(const char* name, struct passwd* pw, std::vector<char>& buf) {
    struct passwd* res = nullptr;
    buf.assign(16384, 0);
    return getpwnam_r(name, pw, buf.data(), buf.size(), &res) == 0 && res != nullptr;
}

} // namespace

// Changes no id of the process: it only looks the user up and keeps the uid, gid, home and shell
// for the later steps. An empty name, an unknown user and root are each refused before anything is
// stored.
int Credential::setUserEuid() {
    errno_ = 0;
    if (userName.length() == 0) return kNoName;
    struct passwd pw;
    std::vector<char> buf;
    if (!lookUp(userName.c_str(), &pw, buf)) return kUnknownUser;
    if (pw.pw_uid == 0) return kRoot;
    localUid_ = static_cast<int>(pw.pw_uid);
    localGid_ = static_cast<int>(pw.pw_gid);
    home_ = pw.pw_dir ? pw.pw_dir : "";
    shell_ = pw.pw_shell ? pw.pw_shell : "";
    return kOk;
}

int Credential::setCredentials() {
    if (localUid_ < 0) return kNotResolved;
    groups_ = tq_user_groups(static_cast<uid_t>(localUid_), static_cast<gid_t>(localGid_));
    return kOk;
}

int Credential::setGroups() {
    if (localUid_ < 0) return kNotResolved;
    // Asked before setgroups so that a missing privilege gets its own code, instead of kGroups
    // with an errno.
    if (geteuid() != 0) return kNotRoot;
    if (::setgroups(groups_.size(), groups_.data()) != 0) {
        errno_ = errno;
        return kGroups;
    }
    return kOk;
}

int Credential::setProcessCredentials(int) {
    if (localUid_ < 0) return kNotResolved;
    // The C library's calls change the ids of every thread of the process
    // (tq_linux_setpcred makes the kernel's calls, for a child between fork
    // and exec, which change the calling thread only).
    const uid_t u = static_cast<uid_t>(localUid_);
    const gid_t g = static_cast<gid_t>(localGid_);
    // The order matters: once the uids are given up, the process may no longer change its groups
    // or gid. All three ids of each kind are set, because a saved uid of 0 would let the process
    // return to root.
    if (::setgroups(groups_.size(), groups_.data()) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) {
        errno_ = errno ? errno : EPERM;
        return kIds;
    }
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    // Reads the ids back instead of relying on the return values alone. The attempts to become
    // root come last and must fail; if one succeeds, the switch counts as failed.
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != u || eu != u || su != u || rg != g ||
        eg != g || sg != g || setuid(0) == 0 || seteuid(0) == 0) {
        errno_ = EPERM;
        return kIds;
    }
    return kOk;
}

// Only the texts for kGroups and kIds use errno_, which the failing call stored. Text beyond the
// 512-byte buffer is cut off.
void Credential::errorMsg(int code, const char* program, string& text) const {
    const char* who = program ? program : "";
    char buf[512];
    switch (code) {
        case kNoName: std::snprintf(buf, sizeof buf, "%s: The credential names no user.", who); break;
        case kUnknownUser:
            std::snprintf(buf, sizeof buf, "%s: User %s is not known on this machine.", who, userName.c_str());
            break;
        case kRoot:
            std::snprintf(buf, sizeof buf, "%s: User %s is root; nothing is done as root.", who, userName.c_str());
            break;
        case kNotResolved:
            std::snprintf(buf, sizeof buf, "%s: The user of the credential was not resolved.", who);
            break;
        case kNotRoot: std::snprintf(buf, sizeof buf, "%s: Only root can take on another user's identity.", who); break;
        case kGroups:
            std::snprintf(buf, sizeof buf, "%s: The groups of user %s cannot be set, errno = %d (%s).", who,
                          userName.c_str(), errno_, std::strerror(errno_));
            break;
        case kIds:
            std::snprintf(buf, sizeof buf, "%s: The ids of user %s cannot be taken on, errno = %d (%s).", who,
                          userName.c_str(), errno_, std::strerror(errno_));
            break;
        default: std::snprintf(buf, sizeof buf, "%s: Unknown credential error %d.", who, code); break;
    }
    text = buf;
}

void Credential::mailMsg(const char*, string& text) const { text = ""; }

// Accepts only an empty setting; anything else is answered with -1.
int Credential::getNewToks(const string& setting, const string&) { return setting.length() == 0 ? 0 : -1; }

int tqsetpenv(const char* user, int, char* const* env, char* const* argv) {
    if (!user || !*user || !argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    struct passwd pw;
    std::vector<char> buf;
    // Root is ruled out before the look-up, and both the real and the effective uid must be the
    // named user's. A process that has switched only one of them is refused.
    if (getuid() == 0 || geteuid() == 0 || !lookUp(user, &pw, buf) || pw.pw_uid != getuid() || pw.pw_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // Root must be gone for good before anything runs as the user.
    if (setuid(0) == 0 || seteuid(0) == 0) {
        errno = EPERM;
        return -1;
    }
    std::vector<std::string> entries;
    // Entries keep their order, and an entry without "=" is dropped unless it is the marker.
    // Duplicates are not merged: "USRENVIRON:" followed by "PATH=/opt/bin" passes on two PATH
    // entries, the default first. A null env gives an empty environment.
    for (char* const* e = env; e && *e; ++e) {
        if (std::strcmp(*e, "USRENVIRON:") == 0) {
            entries.push_back(std::string("HOME=") + (pw.pw_dir ? pw.pw_dir : "/"));
            entries.push_back(std::string("USER=") + pw.pw_name);
            entries.push_back(std::string("LOGNAME=") + pw.pw_name);
            entries.push_back(std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"));
            entries.push_back("PATH=/usr/bin:/bin");
        } else if (std::strchr(*e, '=')) {
            entries.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    // The pointers are taken only once entries is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a path to the program. It returns only on
    // failure.
    execve(argv[0], argv, envp.data());
    return -1;
}
