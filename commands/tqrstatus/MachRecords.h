// The machine records of tqrstatus.
//
// tqrstatus never lists the machine objects of an answer: each becomes a
// flat record of texts (owned, malloc'd) and numbers first, and the
// listings print only these records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TqMachine;

// What a listing needs of a machine's schedd: its state number and its job
// counts, as the schedd last reported them to the resource manager.
struct ScheddCounts {
    int state = 0; // 0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing, 7 Down
    int total = 0, pending = 0, removePending = 0, running = 0, starting = 0;
    int idle = 0, unexpanded = 0, held = 0, removed = 0, completed = 0;
    int runningTasks = 0;
};
// A value of the machine's stanza (the answer's record, else the local
// configuration's machine of that name).
bool machine_config_value(const TqMachine& m, const char* key, std::string* value);
// The consumable resources of the machine's stanza ("resources"), each
// once, joined by one blank within `limit` bytes (0: no limit); null for none.
char* machine_consumable_text(const TqMachine& m, size_t limit);

// The schedd values of a machine of an answer.
ScheddCounts machine_schedd_counts(const TqMachine& m);

struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int jobs_in_queue;
    int active_jobs;
    char* startd_state;
    double load_avg;
    int keyboard_idle;
    char* arch;
    char* opsys;
    int64_t virtual_memory;
    int64_t real_memory;
    int64_t disk;
    int cpus;
    int custom_metric;
    char* consumable_resources;
    char* mcms;
};

// One entry per name of the cluster's machine list.
struct MACH_STATUS_SUMMARY {
    char* name;
    int submit_only;
    int present;
};

// One entry per distinct architecture/operating system.
struct ARCH_OPSYS_SUMMARY {
    char* key;
    int machines;
    int jobs;
    int running_tasks;
};

// The architecture/operating-system entries: a null-terminated array of
// cur_len entries with room for max_len; first_trip while none is counted.
extern int cur_len;
extern int max_len;
extern int arch_first_trip;

// The schedd state's name by its number.
const char* schedd_state_name(int state);

void CreateMachStatusShort(const TqMachine& m, MACH_STATUS_SHORT* rec);
void FreeMachStatusShort(MACH_STATUS_SHORT* rec);

// The entries of the local cluster's machine list (null-terminated).
MACH_STATUS_SUMMARY** CreateMachStatusSummary();
// Marks the record's machine present, or records its name as not listed.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** entries,
                             std::vector<std::string>& notListed);
// Counts the machine under its architecture/operating system; answers 0.
int AppendToArchOpsysSummary(const TqMachine& m, ARCH_OPSYS_SUMMARY*** array);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** entries);
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** array);

// The texts joined with `sep` up to `limit` bytes in all (separators
// counted; 0: no limit); a text that would pass the limit ends the joining
// (with Cmd_Debug a warning says so).  New malloc'd text.
char* join_bounded(const std::vector<std::string>& texts, const char* sep, size_t limit);
