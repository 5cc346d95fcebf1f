// The workload statistics of running steps (-w): what each startd that
// runs a step reports of its CPU and memory use.
#pragma once

#include "tqrapi/cmdapi/WlmStat.h"

class CmdQuerySource;
class Job;

// With "-h" and one step: asks that host's startd only.  Answers the result
// of DisplayWlmStatInfo or the failing call's status.
int ProcessWlmStat(CmdQuerySource& src, char** hosts, char** steps);
// For every running step of the jobs (a null-terminated array), asks the
// startd of each of its machines.  Answers 0, or -1 without jobs or when a
// query cannot be prepared.  Every failure sets the exit status to 1.
int ProcessJobsForWlmStat(CmdQuerySource& src, Job** jobs);
// Prints one host's block (the first entry of a workload answer); -1
// (nothing printed) without statistics.
int DisplayWlmStatInfo(const char* host, const WlmStat* stat);
