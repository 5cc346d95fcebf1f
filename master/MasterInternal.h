// What the files of the master share: its message identifiers and log
// flags, the lists of commands, and small helpers for children and mail.
// Private to the master's sources.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/ConfigFileReader.h"
#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "master/MasterCommands.h"
#include "thread/Semaphore.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/text/tqopen.h"

extern char** environ;

// The source file that the master's error log entries name (Master.cpp's).
extern const char* const kMasterSource;

namespace master_detail {

constexpr uint32_t kErrorId = 0x7E329831u;
constexpr uint32_t kStartFlagId = 0xAF2764D6u;
constexpr uint64_t kLogFlags = D_ALWAYS | D_DAEMON;

inline const char* kVrmfResmgr = "/opt/zorvanetq/Talvo/resmgr/vrmfFile";
inline const char* kVrmfScheduler = "/opt/zorvanetq/Talvo/scheduler/vrmfFile";
inline const char* kResmgrCommandDir = "/opt/zorvanetq/Talvo/resmgr/full/bin";

inline const char* const kCommands[] = {
    "tqacctmrg", "tqacctval",     "tqbind",     "tqcancel",    "tqcheckpriv", "tqchres",    "tqclass", "tqclusterauth",
    "tqconfig",  "tqctl",         "tqfavorjob", "tqfavoruser", "tqfs",        "tqhold",     "tqmkres", "tqmodify",
    "tqmovejob", "tqmovespool",   "tqpreempt",  "tqprio",      "tqq",         "tqqres",     "tqrmres", "tqrunscheduler",
    "tqspawn",   "tqspawn.stdio", "tqstatus",   "tqsubmit",    "tqsummary",   "tquserproxy"};
inline const char* const kResmgrCommands[] = {"tqracctmrg",   "tqrclusterauth", "tqrconfig", "tqrctl",
                                              "tqrmovespool", "tqrq",           "tqrstatus"};

inline void errorLog(uint32_t id, int line, const char* text) { ZentixErrorLog(id, kMasterSource, line, text); }

// The first line of a file with its line end; false when it cannot be
// opened or is empty.
inline bool firstLine(const char* path, std::string* out) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char buf[8192];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (ok) *out = buf;
    return ok && !out->empty();
}

// A child that runs a program as the real user of the process.
class UserProcess : public Process {
public:
    explicit UserProcess(bool asRoot) : asRoot_(asRoot) {}
    int initialize() override {
        if (asRoot_) return 0;
        gid_t g = getgid();
        uid_t u = getuid();
        return setgid(g) == 0 && setuid(u) == 0 ? 0 : -1;
    }

private:
    bool asRoot_;
};

// Formatted text; the library's string does the formatting.
template <class... A>
inline std::string formatText(const char* fmt, A... a) {
    return ::string::format(fmt, a...).c_str();
}

// Pieces of a mail body are literal text, never a format.
inline void addText(LocalMailer& mail, const std::string& text) { mail.append_line(::string(text.c_str())); }

// The mail program takes the subject on one line.
inline std::string subjectLine(const char* subject) {
    std::string s = subject ? subject : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

} // namespace master_detail

using namespace master_detail;
