/*
 * Builds and checks the one-line messages that the startd and the starter exchange over their
 * pipes. The format functions return a line without its newline, writeChannelLine adds it, and the
 * parse functions expect it already cut off. Parsing is strict: a line splits at single blanks,
 * the number of words must match and each number has a range. The caller's output is written only
 * once the whole line has passed, and nothing is kept between calls.
 */
#include "peers/startd/StarterChannel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tqrapi/job/Usage.h"

namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < line.size()) {
        size_t e = line.find(' ', b);
        if (e == std::string::npos) e = line.size();
        if (e == b) return {}; // two blanks in a row: not ours
        out.push_back(line.substr(b, e - b));
        b = e + 1;
    }
    // A trailing blank escapes the loop: after the 9 in "signal 9 " b equals the size, so the
    // empty last word is not seen there.
    if (!line.empty() && line.back() == ' ') return {};
    return out;
}

bool number(const std::string& t, long long lo, long long hi, long long* v) {
    // Twenty characters hold the longest 64-bit value, a minus and 19 digits; strtoll reports a
    // value beyond the range through errno.
    if (t.empty() || t.size() > 20) return false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return false;
    errno = 0;
    long long r = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != 0 || r < lo || r > hi) return false;
    *v = r;
    return true;
}

void usageWords(std::ostringstream& o, const struct rusage& ru) {
    o << ' ' << ru.ru_utime.tv_sec << ' ' << ru.ru_utime.tv_usec << ' ' << ru.ru_stime.tv_sec << ' '
      << ru.ru_stime.tv_usec << ' ' << ru.ru_maxrss;
}

bool usageFrom(const std::vector<std::string>& w, size_t at, ChannelUsage* u) {
    long long v[5];
    for (int k = 0; k < 5; ++k) {
        // Microseconds stay below one second, and INT_MAX for the seconds keeps the int casts
        // below lossless. The caller has checked that w holds five words from at on.
        const long long hi = (k == 1 || k == 3) ? 999999 : (k == 4 ? LLONG_MAX / 2 : INT_MAX);
        if (!number(w[at + k], 0, hi, &v[k])) return false;
    }
    u->userSec = static_cast<int>(v[0]);
    u->userUsec = static_cast<int>(v[1]);
    u->sysSec = static_cast<int>(v[2]);
    u->sysUsec = static_cast<int>(v[3]);
    u->maxRss = v[4];
    return true;
}

} // namespace

std::string formatRunning(pid_t pid, long long start) {
    return "running " + std::to_string(pid) + " " + std::to_string(start);
}

std::string formatRefused(const std::string& reason) {
    std::string r;
    for (char c : reason) {
        if (r.size() >= 512) break;
        r += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    // parseStarterReport rejects "refused " with nothing after it, so an empty reason needs a
    // text.
    if (r.empty()) r = "refused";
    return "refused " + r;
}

std::string formatEnded(int waitStatus, const struct rusage& step, const struct rusage& starter) {
    std::ostringstream o;
    o << "ended " << waitStatus;
    usageWords(o, step);
    usageWords(o, starter);
    return o.str();
}

bool parseStarterReport(const std::string& line, StarterReport* out) {
    StarterReport r;
    // Handled before the split, since a reason may hold double or trailing blanks, which words()
    // rejects.
    if (line.rfind("refused ", 0) == 0 && line.size() > 8) {
        r.kind = StarterReport::REFUSED;
        r.reason = line.substr(8);
        for (char c : r.reason)
            if (static_cast<unsigned char>(c) < 0x20) return false;
        *out = r;
        return true;
    }
    std::vector<std::string> w = words(line);
    if (w.empty()) return false;
    long long v = 0;
    if (w[0] == "running" && w.size() == 3) {
        if (!number(w[1], 2, INT_MAX, &v)) return false;
        r.pid = static_cast<pid_t>(v);
        if (!number(w[2], 0, LLONG_MAX / 2, &r.start)) return false;
        r.kind = StarterReport::RUNNING;
    } else if (w[0] == "ended" && w.size() == 12) {
        // The wait status fits 16 bits: exit code 3 arrives as 3 << 8 = 768, death by signal 9 as
        // 9.
        if (!number(w[1], 0, 0xffff, &v)) return false;
        r.waitStatus = static_cast<int>(v);
        if (!usageFrom(w, 2, &r.stepUsage) || !usageFrom(w, 7, &r.starterUsage)) return false;
        r.kind = StarterReport::ENDED;
    } else {
        return false;
    }
    *out = r;
    return true;
}

// Goes on after short writes and interrupts. A vanished reader yields false only while SIGPIPE is
// ignored, as starterRun arranges; by default the signal would end the process.
bool writeChannelLine(int fd, const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
        ssize_t n = ::write(fd, l.data() + off, l.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string formatSignal(int sig) { return "signal " + std::to_string(sig); }

bool parseSignalLine(const std::string& line, int* sig) {
    std::vector<std::string> w = words(line);
    long long v = 0;
    if (w.size() != 2 || w[0] != "signal" || !number(w[1], 1, 64, &v)) return false;
    *sig = static_cast<int>(v);
    return true;
}

void cpuUsageFrom(const ChannelUsage& u, CpuUsage* out) {
    out->userSec = u.userSec;
    out->userUsec = u.userUsec;
    out->sysSec = u.sysSec;
    out->sysUsec = u.sysUsec;
    out->maxRss = u.maxRss;
}
