// The channel between the autonomous startd and the starter it runs for a
// step: two pipes, one line per message.
//
//   starter -> startd (the starter's standard output):
//     "running PID START"   the program was executed: its process (also its
//                           process group) and the start time (epoch seconds)
//     "refused TEXT"        nothing runs: the reason (one line)
//     "ended WAIT U US S SS RSS  U US S SS RSS"
//                           the program ended: its wait status, then its
//                           rusage (user and system seconds and
//                           microseconds, max rss) and the starter's own
//   startd -> starter (the starter's standard input):
//     "signal N"            send signal N to the program's process group
//   An end of file on the starter's input means the startd is gone: the
//   starter kills the program's process group and ends.
#pragma once

#include <sys/types.h>

#include <string>

class CpuUsage;

// A process's usage as the channel carries it.
struct ChannelUsage {
    int userSec = 0, userUsec = 0, sysSec = 0, sysUsec = 0;
    long long maxRss = 0;
};

struct StarterReport {
    enum Kind { NONE, RUNNING, REFUSED, ENDED } kind = NONE;
    pid_t pid = 0;             // RUNNING
    long long start = 0;       // RUNNING
    std::string reason;        // REFUSED
    int waitStatus = 0;        // ENDED
    ChannelUsage stepUsage;    // ENDED
    ChannelUsage starterUsage; // ENDED
};

std::string formatRunning(pid_t pid, long long start);
// The reason on one line, without control characters, at most 512 bytes.
std::string formatRefused(const std::string& reason);
std::string formatEnded(int waitStatus, const struct rusage& step, const struct rusage& starter);

// One line (without its newline); false for anything malformed: a pid
// that is not above 1 (never a process group the startd could not mean),
// missing or extra fields, numbers out of range.
bool parseStarterReport(const std::string& line, StarterReport* out);

std::string formatSignal(int sig);
// "signal N" with 0 < N < 65; false otherwise.
bool parseSignalLine(const std::string& line, int* sig);

// Writes the line and its newline whole; false when the other end is gone.
bool writeChannelLine(int fd, const std::string& line);

// The usage into the accounting record.
void cpuUsageFrom(const ChannelUsage& u, CpuUsage* out);
