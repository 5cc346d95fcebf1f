/*
 * Turns the machines of an answer into flat records, and gathers the two tallies behind the
 * summary: one entry per name of the cluster's machine list and one per architecture/operating
 * system pair. A machine's schedd counts and stanza values are read first, then copied into
 * malloc'd texts and plain numbers, so a record needs nothing from the machine once it is filled.
 * Filling a short record frees its old texts first, so it must start zeroed. The architecture
 * tally keeps its size in globals shared by the append and free functions, so one such array can
 * exist at a time.
 */
#include "commands/tqrstatus/MachRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/frame/CmdFrame.h"
#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/text/texthelpers.h"

// These three describe the array AppendToArchOpsysSummary builds: slots in use, slots allowed, and
// whether the next call must allocate. The allocation has max_len + 1 slots, so a null always
// follows the last entry.
int cur_len = 0;
int max_len = 128;
int arch_first_trip = 1;

namespace {

// An empty text becomes null, so a record tells "no value" by a null pointer. Use copyAlways where
// the reader needs a text in any case.
char* copyOf(const std::string& s) {
    if (s.empty()) return nullptr;
    char* c = strdupx(s.c_str());
    if (c == nullptr) OutOfMemory();
    return c;
}

char* copyAlways(const char* s) {
    char* c = strdupx(s ? s : "");
    if (c == nullptr) OutOfMemory();
    return c;
}

// Resetting the pointer lets the same record be freed or refilled again, since free does nothing
// on null.
void freeText(char*& p) {
    std::free(p);
    p = nullptr;
}

// "TRUE", "Yes" and "1" count as set; other texts, the empty one included, do not.
bool truthy(const std::string& v) {
    return stricmp(v.c_str(), "true") == 0 || stricmp(v.c_str(), "yes") == 0 || v == "1";
}

} // namespace

// The machine's own record wins; the local configuration is asked only when the key is missing
// there. If neither has it the result is false.
bool machine_config_value(const TqMachine& m, const char* key, std::string* value) {
    bool found = m.configValue(key, value);
    if (!found && TqNetProcess::theConfig != nullptr) {
        if (TqMachine* c = TqNetProcess::theConfig->findConfiguredMachine(std::string(m.name().c_str()))) {
            found = c->configValue(key, value);
            // The lookup handed out a reference, so it is given back whether or not the key was
            // found.
            c->rel_ref("machine_config_value");
        }
    }
    return found;
}

// The consumable resources the machine's stanza gives ("resources"), each
// once, joined by one blank within `limit` bytes.
char* machine_consumable_text(const TqMachine& m, size_t limit) {
    // Splits at blanks, tabs and commas outside parentheses: "a(1, 2) b,a(1, 2)" gives the items
    // "a(1, 2)", "b" and "a(1, 2)", and the result is "a(1, 2) b".
    std::string value;
    if (!machine_config_value(m, "resources", &value)) return nullptr;
    std::vector<std::string> texts;
    std::string item;
    int depth = 0;
    // Closes the current item. Empty items come from neighbouring separators and are dropped;
    // repeats are found by exact text, so "a(1)" and "a(2)" both stay, in the order first seen.
    auto take = [&]() {
        if (!item.empty() && std::find(texts.begin(), texts.end(), item) == texts.end()) texts.push_back(item);
        item.clear();
    };
    for (char c : value) {
        if (c == '(') ++depth;
        // A stray ")" leaves the depth at 0; going negative would stop the later separators from
        // splitting.
        if (c == ')' && depth > 0) --depth;
        if (depth == 0 && (c == ' ' || c == '\t' || c == ',')) {
            take();
            continue;
        }
        item += c;
    }
    // The last item has no separator behind it and must be closed here.
    take();
    // Null, not an empty text, is what tells the -R listing that the machine has no resources.
    if (texts.empty()) return nullptr;
    return join_bounded(texts, " ", limit);
}

ScheddCounts machine_schedd_counts(const TqMachine& m) {
    ScheddCounts c;
    c.state = m.get_schedd_state();
    c.total = m.get_schedd_total_jobs();
    c.pending = m.get_schedd_count(TqMachine::SCHEDD_PENDING);
    c.removePending = m.get_schedd_count(TqMachine::SCHEDD_REMOVE_PENDING);
    c.running = m.get_schedd_count(TqMachine::SCHEDD_RUNNING);
    c.starting = m.get_schedd_count(TqMachine::SCHEDD_STARTING);
    // Idle jobs are reported under two counts, and the listings want their sum.
    c.idle = m.get_schedd_count(TqMachine::SCHEDD_IDLE) + m.get_schedd_count(TqMachine::SCHEDD_IDLE15);
    c.held = m.get_schedd_count(TqMachine::SCHEDD_HELD);
    c.removed = m.get_schedd_count(TqMachine::SCHEDD_REMOVED);
    c.completed = m.get_schedd_count(TqMachine::SCHEDD_COMPLETED);
    // The schedd reports no task count: each running step counts once.
    c.runningTasks = c.running;
    return c;
}

// Numbers without a case, such as 5 and 6, come out as "Unknown".
const char* schedd_state_name(int state) {
    switch (state) {
        case 0: return "Avail";
        case 1: return "Drained";
        case 2: return "Draining";
        case 3: return "Flushed";
        case 4: return "Flushing";
        case 7: return "Down";
        default: return "Unknown";
    }
}

char* join_bounded(const std::vector<std::string>& texts, const char* sep, size_t limit) {
    std::string out;
    const size_t seplen = std::strlen(sep ? sep : "");
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator is charged to the text it precedes. With a one-byte separator and limit 5,
        // "ab", "cd", "ef" go 2, then 2+3=5, which still fits, then 5+3=8, which does not: the
        // result is "ab cd".
        const size_t add = texts[i].size() + (i > 0 ? seplen : 0);
        if (limit > 0 && out.size() + add > limit) {
            if (Cmd_Debug) {
                dprintfx(D_ALWAYS | D_PLAIN,
                         "Warning: buffer size of %zu bytes exceeded. The following string will be truncated.\n",
                         limit);
                dprintfx(D_ALWAYS | D_PLAIN, "%s\n", out.c_str());
            }
            // Joining stops at the first text that does not fit, even if a later, shorter one
            // would. Texts are left out whole, never cut in the middle.
            break;
        }
        if (i > 0) out += sep;
        out += texts[i];
    }
    // The result is non-null even when nothing was joined, and the caller frees it.
    return copyAlways(out.c_str());
}

void CreateMachStatusShort(const TqMachine& m, MACH_STATUS_SHORT* r) {
    // Frees the texts of an earlier fill, so the record must be zeroed or already filled;
    // uninitialised pointers would be passed to free.
    FreeMachStatusShort(r);
    const ScheddCounts c = machine_schedd_counts(m);
    r->name = copyOf(std::string(m.name().c_str()));
    // Only state 7 counts as unavailable; a drained or unknown schedd still gives 1.
    r->schedd_avail = c.state == 7 ? 0 : 1;
    r->startd_avail = m.startdState() == "Down" ? 0 : 1;
    r->schedd_state = copyAlways(schedd_state_name(c.state));
    r->jobs_in_queue = c.total;
    // A negative count is taken as 0 so that it cannot lower the sum: -1, 2, 3 and 0 give 5 active
    // jobs, not 4.
    auto pos = [](int v) { return v < 0 ? 0 : v; };
    r->active_jobs = pos(c.removePending) + pos(c.pending) + pos(c.running) + pos(c.starting);
    r->startd_state = copyOf(m.startdState());
    r->load_avg = m.loadAverage() < 0 ? 0 : m.loadAverage();
    // Idle time is capped at 9999, while a negative load average is raised to 0 above.
    r->keyboard_idle = m.keyboardIdle() > 9999 ? 9999 : m.keyboardIdle();
    r->arch = copyOf(m.architecture());
    r->opsys = copyOf(m.opsys());
    r->virtual_memory = m.get_swap_space();
    r->real_memory = m.get_real_memory();
    r->disk = m.disk();
    r->cpus = m.get_cpus();
    r->custom_metric = m.customMetric();
    // With -W the text is unlimited (0); otherwise it holds at most 2048 bytes.
    r->consumable_resources = machine_consumable_text(m, W_option ? 0 : 2048);
    r->mcms = nullptr; // no machine of this release reports multi-chip modules
}

// Releases the texts only: the numbers stay as they were and the record itself still belongs to
// the caller.
void FreeMachStatusShort(MACH_STATUS_SHORT* r) {
    if (r == nullptr) return;
    for (char** t :
         {&r->name, &r->schedd_state, &r->startd_state, &r->arch, &r->opsys, &r->consumable_resources, &r->mcms})
        freeText(*t);
}

MACH_STATUS_SUMMARY** CreateMachStatusSummary() {
    size_t cap = 128, n = 0;
    // One slot more than cap is allocated and zeroed, so the array ends in a null even when n
    // reaches cap.
    auto** a = static_cast<MACH_STATUS_SUMMARY**>(std::calloc(cap + 1, sizeof(MACH_STATUS_SUMMARY*)));
    if (a == nullptr) OutOfMemory();
    for (const std::string& name : tq_split_config_list(TqConfig::clusterValue("machine_list"))) {
        if (n == cap) {
            cap += 32;
            auto** b = static_cast<MACH_STATUS_SUMMARY**>(std::realloc(a, (cap + 1) * sizeof(MACH_STATUS_SUMMARY*)));
            if (b == nullptr) OutOfMemory();
            a = b;
            // realloc leaves the added part uninitialised, so it is cleared from n on. Growing
            // from 128 to 160 gives 161 slots, of which 33 are cleared, the new terminator among
            // them.
            std::memset(a + n, 0, (cap + 1 - n) * sizeof(MACH_STATUS_SUMMARY*));
        }
        // Zeroed, so an entry starts as neither submit-only nor present; UpdateMachStatusSummary
        // sets the latter.
        auto* e = static_cast<MACH_STATUS_SUMMARY*>(std::calloc(1, sizeof(MACH_STATUS_SUMMARY)));
        if (e == nullptr) OutOfMemory();
        // The configured machine gives its name and its submit-only mark; a
        // name that resolves to no machine keeps its own name and counts as
        // an ordinary machine.
        std::string shown = name;
        if (Machine* found = Machine::find_machine(name.c_str(), 1)) {
            shown = found->name().c_str();
            found->rel_ref("CreateMachStatusSummary");
        }
        if (TqNetProcess::theConfig != nullptr) {
            // Looked up by the name as listed, not by the name found above.
            if (TqMachine* c = TqNetProcess::theConfig->findConfiguredMachine(name)) {
                std::string v;
                if (c->configValue("submit_only", &v) && truthy(v)) e->submit_only = 1;
                c->rel_ref("CreateMachStatusSummary");
            }
        }
        e->name = copyAlways(shown.c_str());
        a[n++] = e;
    }
    return a;
}

void UpdateMachStatusSummary(const MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** entries,
                             std::vector<std::string>& notListed) {
    if (rec == nullptr) return;
    const char* name = rec->name ? rec->name : "";
    if (entries != nullptr) {
        for (MACH_STATUS_SUMMARY** e = entries; *e; ++e) {
            // The first matching entry is marked and the search ends, so a name listed twice has
            // only its first entry marked.
            if (Machine::nameCompare((*e)->name, name) == 0) {
                (*e)->present = 1;
                return;
            }
        }
    }
    // Also reached when there are no entries at all; a record without a name is noted as an empty
    // text.
    notListed.emplace_back(name);
}

int AppendToArchOpsysSummary(const TqMachine& m, ARCH_OPSYS_SUMMARY*** array) {
    const ScheddCounts c = machine_schedd_counts(m);
    // Machines are grouped by this text, for example "X/Y" for architecture X and system Y. Two
    // such machines with 3 and 4 jobs end as one entry with 2 machines and 7 jobs.
    const std::string key = m.architecture() + "/" + m.opsys();
    auto entry = [](const char* k, int machines, int jobs, int tasks) {
        auto* e = static_cast<ARCH_OPSYS_SUMMARY*>(std::calloc(1, sizeof(ARCH_OPSYS_SUMMARY)));
        if (e == nullptr) OutOfMemory();
        e->key = copyAlways(k);
        e->machines = machines;
        e->jobs = jobs;
        e->running_tasks = tasks;
        return e;
    };
    ARCH_OPSYS_SUMMARY** a = *array;
    // The first call allocates the array and fills slot 0 with "Unknown Arch" at zero counts,
    // before the machine itself is counted.
    if (arch_first_trip || a == nullptr) {
        a = static_cast<ARCH_OPSYS_SUMMARY**>(std::calloc(static_cast<size_t>(max_len) + 1, sizeof(*a)));
        if (a == nullptr) OutOfMemory();
        a[0] = entry("Unknown Arch", 0, 0, 0);
        cur_len = 1;
        if (!m.architecture().empty() || !m.opsys().empty()) {
            a[cur_len++] = entry(key.c_str(), 1, c.total, c.runningTasks);
        } else {
            a[0]->machines += 1;
            a[0]->jobs += c.total;
            a[0]->running_tasks += c.runningTasks;
        }
        arch_first_trip = 0;
        *array = a;
        return 0;
    }
    // A known key only adds to its entry; the array and the caller's pointer stay unchanged.
    for (int i = 0; i < cur_len; ++i) {
        if (a[i] && std::strcmp(a[i]->key, key.c_str()) == 0) {
            a[i]->machines += 1;
            a[i]->jobs += c.total;
            a[i]->running_tasks += c.runningTasks;
            return 0;
        }
    }
    if (cur_len >= max_len) {
        const int old = max_len;
        max_len += 32;
        auto** b = static_cast<ARCH_OPSYS_SUMMARY**>(std::realloc(a, (static_cast<size_t>(max_len) + 1) * sizeof(*a)));
        if (b == nullptr) OutOfMemory();
        a = b;
        // Here cur_len equals the old max_len, so clearing from there covers the old terminator
        // slot and the new ones.
        std::memset(a + old, 0, (static_cast<size_t>(max_len) + 1 - static_cast<size_t>(old)) * sizeof(*a));
    }
    a[cur_len++] = entry(key.c_str(), 1, c.total, c.runningTasks);
    *array = a;
    return 0;
}

void FreeMachStatusSummary(MACH_STATUS_SUMMARY** entries) {
    if (entries == nullptr) return;
    // The walk relies on the null terminator; the name goes before the entry that points to it.
    for (MACH_STATUS_SUMMARY** e = entries; *e; ++e) {
        std::free((*e)->name);
        std::free(*e);
    }
    std::free(entries);
}

void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** array) {
    if (array != nullptr) {
        // Goes by cur_len, so the array must be the one the globals describe at this moment.
        for (int i = 0; i < cur_len; ++i) {
            if (array[i] == nullptr) continue;
            std::free(array[i]->key);
            std::free(array[i]);
        }
        std::free(array);
    }
    // Reset even for a null array, so that the next tally allocates afresh at the starting size.
    cur_len = 0;
    max_len = 128;
    arch_first_trip = 1;
}
