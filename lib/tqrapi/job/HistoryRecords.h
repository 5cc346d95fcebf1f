// The job history file read back: one XDR record per ended step, each the
// step's job routed with that one step (route word 0x27000000).  Used by the
// schedd's recovery, the accounting merge and the history listing tool.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class Job;
class Step;

// Hands each decoded job to `fn` (which may stop the read by answering
// false); the job is released after the call.  Answers the number of
// records read, or -1 when the file cannot be opened or a record is broken
// (the records before it were handed over).
int tq_read_history(const char* path, const std::function<bool(Job*)>& fn);

// The whole records of a history file from *offset on (record marking:
// 4-byte fragment headers, the top bit on a record's last fragment);
// *offset moves past the last whole record, so that a reader of a growing
// file can count on from there.  `broken` when the file ends inside a
// record (a writer may still be at it).
long tq_count_history_records(int fd, off_t* offset, bool* broken);

// What tells one run of a step apart in the history: its id, dispatch time
// and completion time.
std::string tq_history_run_key(const Step* step);

// The record in readable lines: job id, owner, steps with their state,
// start and end times, exit status and usage.
std::string tq_history_describe(Job* job);
