// The job history file read back: one XDR record per ended step, each the
// step's job routed with that one step (route word 0x27000000).  Used by the
// schedd's recovery, the accounting merge and the history listing tool.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class Job;
class Step;

// A stretch of a history file that holds no whole record: where it starts
// and how many bytes it spans.  Readers report it and go on with the next
// whole record after it.
using HistoryDamageFn = std::function<void(off_t offset, off_t length)>;

// Hands each decoded job to `fn` (which may stop the read by answering
// false); the job is released after the call.  Bytes that hold no record
// that decodes (a record cut off in the middle of the file or at its end)
// are handed to `damage`, and the read goes on with the next whole record.
// Answers the number of records handed over, or -1 when the file cannot be
// opened.
int tq_read_history(const char* path, const std::function<bool(Job*)>& fn, const HistoryDamageFn& damage = {});

// The whole records of a history file from *offset on (record marking:
// 4-byte fragment headers, the top bit on a record's last fragment);
// *offset moves past the last whole record, so that a reader of a growing
// file can count on from there.  Damage followed by whole records is
// handed to `damage` and skipped; `broken` when the file ends inside a
// record (a writer may still be at it), and *offset then stays before it.
// It reads the framing only: a record whose bytes were overwritten in
// place is counted.
long tq_count_history_records(int fd, off_t* offset, bool* broken, const HistoryDamageFn& damage = {});

// Whether the file ends inside a record: the bytes after its last whole
// record (at *whole on return) are the start of one (a sane first fragment
// header and the type of a job, or fewer bytes than that), as a writer
// stopped in the middle leaves them.  A file whose end is anything else is
// not taken for a cut record.
bool tq_history_torn_tail(int fd, off_t* whole);

// What tells one run of a step apart in the history: its id, dispatch time
// and completion time.
std::string tq_history_run_key(const Step* step);

// The record in readable lines: job id, owner, steps with their state,
// start and end times, exit status and usage.
std::string tq_history_describe(Job* job);
