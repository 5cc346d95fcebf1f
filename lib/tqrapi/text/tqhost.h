// Host names and job step identifiers of the commands.
#pragma once

#include <string>

// The local host's official name, filled by the programs that need it
// (empty until then).
extern char OfficialHostname[256];

// A host name as the system compares it: ASCII letters in lower case and a
// trailing "." dropped.  No name service is asked.
void adjustHostName(std::string& name);

// One job step identifier.  An array of them ends with an entry whose
// cluster (job number) is 0.
struct PROC_ID {
    int cluster = 0;      // job number
    int proc = 0;         // step number; -1: the whole job
    char* host = nullptr; // host name (not owned)
};

// Parses "host.job" (proc -1) or "host.job.step".  A host name may hold
// dots itself: the last one or two parts that are decimal numbers are the
// job and step numbers, so "a.b.5.2" is step 2 of job 5 of host "a.b".  The
// host of the answer points into `text`, which is cut in place after the
// host.  False for anything else (no host, a job number of 0 or below, a
// number out of range, a text of more than 1023 characters).
bool ConvertToProcId(char* text, PROC_ID* id);
