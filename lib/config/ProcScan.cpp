/*
 * Walks the numeric entries of a /proc tree and keeps the pids whose exe link's last component and
 * effective uid both match. Processes that vanish or cannot be inspected during the walk are
 * skipped, so an empty result can also mean that the directory could not be opened. The master
 * lookup is the same scan with a fixed name and uid 0, taking the lowest pid.
 */
#include "config/ProcScan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The effective uid from /proc/<pid>/status ("Uid: real effective ...").
bool effective_uid(const std::string& dir, uid_t* uid) {
    std::ifstream in(dir + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream ls(line.substr(4));
        unsigned long real, eff;
        if (!(ls >> real >> eff)) return false;
        *uid = static_cast<uid_t>(eff);
        return true;
    }
    return false;
}

} // namespace

std::vector<pid_t> tq_find_processes(const std::string& exeName, uid_t euid, const std::string& procRoot) {
    std::vector<pid_t> out;
    DIR* d = opendir(procRoot.c_str());
    if (!d) return out;
    pid_t self = getpid();
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid == self) continue;
        std::string dir = procRoot + "/" + e->d_name;
        char target[PATH_MAX];
        // readlink writes no terminating NUL, so n alone marks the end. Kernel threads and
        // processes that ended since readdir give no target and are passed over.
        ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string exe(target, static_cast<size_t>(n));
        // Linux appends this suffix once the running binary has been unlinked, so a daemon whose
        // file was replaced still matches by name.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        size_t slash = exe.rfind('/');
        std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
        if (base != exeName) continue;
        uid_t uid = 0;
        if (!effective_uid(dir, &uid) || uid != euid) continue;
        out.push_back(pid);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

pid_t tq_find_master_pid(const std::string& procRoot) {
    std::vector<pid_t> pids = tq_find_processes("Talvo_master", 0, procRoot);
    return pids.empty() ? 0 : pids.front();
}
