// The workload query (31 with object kind 3) at the startd stand-in: the
// CPU and memory use of the step the query names (or of every step that
// runs here when it names none), read from the processes of the step's
// process group in /proc.  A step that does not run here, a stand-in
// that runs no steps and a requester from outside the cluster get an
// answer without statistics.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CommandTable;
class WlmStat;

void registerWlmQuery(CommandTable& t);

// Adds the use of the processes of group `pgid` (under procRoot, "/proc")
// to *out: CPU time in ms (the processes' own and the children they
// waited for), resident, most resident, virtual, most virtual and huge
// page memory in KiB.  False when no process of the group was found.
bool startdAddGroupUsage(pid_t pgid, WlmStat* out, const std::string& procRoot = "/proc");
// The CPU snapshot: percent of one CPU over `elapsedMs` for `cpuMs`,
// within 0 and the int range.
int startdCpuPercent(long long cpuMs, long long elapsedMs);
