/*
 * Builds the lines of the machine listings and prints the closing cluster summary. Titles and
 * widths sit in the shared table dispRecs and depend on global flags, so calls have an order: the
 * flag setters scan the records, init_default_disp_recs fills the table, and the column listings
 * are called with type 8 to fit the name column, type 1 for the heading and type 4 for each row.
 * Their lines go to status_out, or to dprintfx when it is null; the -M listing and the summary use
 * dprintfx directly. The raw listing needs neither table nor flags.
 */
#include "commands/tqrstatus/MachListing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

// Records 0 to 8 serve the short listing, 9 and 10 the -R listing and 11 to 26 the -f listing. The
// code addresses them by these fixed indexes, so inserting a record shifts the columns after it.
DISPLAY_RECORD dispRecs[27];
int ShortFormat_wide = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
ListingPrinter* status_out = nullptr;

namespace {

struct Category {
    const char* keyword;
    int value;
    int column;
};
// The columns must agree with init_default_disp_recs: m is 23, the Memory record, and d is 24, the
// FreeDisk record, although d stands first here. A new category also needs a case in the switches
// of both user-format functions, or its cells stay empty.
const Category kCategories[] = {
    {"n", CAT_N, 11},     {"sca", CAT_SCA, 12}, {"sta", CAT_STA, 13}, {"scs", CAT_SCS, 14},
    {"sts", CAT_STS, 15}, {"inq", CAT_INQ, 16}, {"act", CAT_ACT, 17}, {"l", CAT_L, 18},
    {"i", CAT_I, 19},     {"o", CAT_O, 20},     {"a", CAT_A, 21},     {"v", CAT_V, 22},
    {"d", CAT_D, 24},     {"m", CAT_M, 23},     {"cpu", CAT_CPU, 25}, {"cm", CAT_CM, 26},
};

int columnOf(int value) {
    for (const Category& c : kCategories)
        if (c.value == value) return c.column;
    return -1;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

void out(const std::string& line) {
    if (status_out)
        status_out->line(line);
    else
        dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.c_str());
}

std::string fmtInt(const char* f, long long v) {
    char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buf, sizeof(buf), f, v);
#pragma GCC diagnostic pop
    return buf;
}

std::string fmtDouble(const char* f, double v) {
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buf, sizeof(buf), f, v);
#pragma GCC diagnostic pop
    return buf;
}

// A 64-bit value of the -f listing.
std::string memoryValue(long long v, int flag) {
    // The flag is raised by Set_F_FORMAT_Flags once a machine reaches 2147483648 in this column.
    // With it clear, the low 32 bits are read back as a signed int, which leaves a value that fits
    // an int unchanged: 4096 stays 4096, and -1 becomes 0xffffffff and then -1 again.
    if (flag) return fmtInt("%lld", z_imax64(v, 0x7fffffffffffffffLL));
    return fmtInt("%lld", z_imax(static_cast<int>(static_cast<uint32_t>(v & 0xffffffff)), 2147483647));
}

// The -R and -M name: cut (and marked) to its column.
std::string decoratedName(const MACH_STATUS_SHORT* r, bool limited) {
    // A # marks a machine whose startd is not available, and a - tells that the name was cut.
    // Without W_option the result has at most 30 characters: a name of 35 becomes its first 29
    // plus "-", or its first 28 plus "-#". With W_option it is cut only if limited is set, to 128
    // characters with the # counted.
    std::string name = orEmpty(r->name);
    if (r->startd_avail) {
        if (W_option) return limited && name.size() > 128 ? name.substr(0, 128) : name;
        if (name.size() <= 30) return name;
        return name.substr(0, 29) + "-";
    }
    if (W_option || name.size() <= 29) return (limited && name.size() > 127 ? name.substr(0, 127) : name) + "#";
    return name.substr(0, 28) + "-#";
}

} // namespace

// The width flags are read at the time of the call, so this has to run after the flag setters. It
// also has to run before the type 8 calls, because it sets the name columns anew.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "Name", 15, 213, 25);
    set_disp_rec(&dispRecs[1], "Schedd", 15, 214, 6);
    // Four places for InQ and three for Act match the thresholds in Set_ShortFormat_Flags: 10000
    // queued or 1000 active jobs no longer fit, and either one widens both columns.
    set_disp_rec(&dispRecs[2], "InQ", 15, 215, ShortFormat_wide ? 6 : 4);
    set_disp_rec(&dispRecs[3], "Act", 15, 216, ShortFormat_wide ? 6 : 3);
    set_disp_rec(&dispRecs[4], "Startd", 15, 217, 6);
    set_disp_rec(&dispRecs[5], "LdAvg", 15, 219, 5);
    set_disp_rec(&dispRecs[6], "Idle", 15, 220, 4);
    set_disp_rec(&dispRecs[7], "Arch", 15, 221, 9);
    set_disp_rec(&dispRecs[8], "OpSys", 15, 222, 9);
    set_disp_rec(&dispRecs[9], "Machine", 15, 225, 30);
    set_disp_rec(&dispRecs[10], "Consumable Resource(Total)", 15, 227, -49);
    set_disp_rec(&dispRecs[11], "Name", 15, 56, 25);
    set_disp_rec(&dispRecs[12], "ScA", 15, 57, 4);
    set_disp_rec(&dispRecs[13], "StA", 15, 58, 4);
    set_disp_rec(&dispRecs[14], "Schedd", 15, 59, 8);
    set_disp_rec(&dispRecs[15], "Startd", 15, 60, 8);
    set_disp_rec(&dispRecs[16], "InQ", 15, 61, 7);
    set_disp_rec(&dispRecs[17], "Act", 15, 62, 7);
    set_disp_rec(&dispRecs[18], "LdAvg", 15, 64, F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&dispRecs[19], "Idle", 15, 65, 5);
    set_disp_rec(&dispRecs[20], "OpSys", 15, 66, 8);
    set_disp_rec(&dispRecs[21], "Arch", 15, 67, 8);
    // Twenty places hold the largest signed 64-bit number, which has 19 digits; twelve are enough
    // for the 10 digits of 2147483647.
    set_disp_rec(&dispRecs[22], "FreeVMemory", 15, 68, F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[23], "Memory", 15, 69, F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[24], "FreeDisk", 15, 70, F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&dispRecs[25], "Cpus", 15, 72, 5);
    set_disp_rec(&dispRecs[26], "CustMetric", 15, 73, 12);
}

// Matching is exact and case-sensitive. An unknown or null name returns -1 and stores -1 in *out.
// A keyword already among the first count values returns -2 but still stores its value, so a
// caller has to test the result to notice a duplicate. The new value is not added to values here.
int CheckUserFormat(const char* name, const int* values, int count, int* out) {
    for (const Category& c : kCategories) {
        if (name == nullptr || std::strcmp(name, c.keyword) != 0) continue;
        *out = c.value;
        for (int i = 0; i < count; ++i)
            if (values[i] == c.value) return -2;
        return 0;
    }
    *out = -1;
    return -1;
}

// The scan ends at count or at the first null entry. The flag is only raised here, so a later
// listing keeps the wide columns unless tqrstatus_listing_reset runs in between.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (count <= 0 || recs == nullptr || recs[0] == nullptr) return;
    for (int i = 0; i < count && recs[i]; ++i)
        if (recs[i]->jobs_in_queue > 9999 || recs[i]->active_jobs >= 1000) ShortFormat_wide = 1;
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (count <= 0 || recs == nullptr || recs[0] == nullptr) return;
    // This is 2 to the power 31, the first value a 32-bit int cannot hold; memoryValue relies on
    // the flag being set from there on.
    constexpr long long big = 2147483648LL;
    for (int i = 0; i < count && recs[i]; ++i) {
        const MACH_STATUS_SHORT* r = recs[i];
        if (r->virtual_memory >= big) F_FORMAT_virt_mem_64 = 1;
        if (r->real_memory >= big) F_FORMAT_real_mem_64 = 1;
        if (r->disk >= big) F_FORMAT_exe_disk_64 = 1;
        // The normal column has seven places, which -999.99 fills exactly.
        if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

const char* p_ndec(double v) {
    if (v < 99.99) return "%.2f";
    if (v < 999.9) return "%.1f";
    return "%.0f";
}

// Type 1 writes the heading, type 4 a row, and type 8 prints nothing but fits the name column to
// one record. The type 8 calls belong before the heading, or heading and rows may be laid out with
// different widths.
void DisplayShortFormat(int type, const MACH_STATUS_SHORT* r) {
    if (type == 1) {
        out(listing_header_line(dispRecs, nullptr, 9));
        return;
    }
    if (type == 8) {
        resize_disp_rec(&dispRecs[0], r ? orEmpty(r->name) : "");
        return;
    }
    if (type != 4 || r == nullptr) return;
    std::string line;
    append_cell(line, &dispRecs[0], orEmpty(r->name));
    line += ' ';
    append_cell(line, &dispRecs[1], ShortenState(r->schedd_state));
    line += ' ';
    append_cell(line, &dispRecs[2], fmtInt("%lld", p_imax(r->jobs_in_queue, 999999)), true);
    line += ' ';
    append_cell(line, &dispRecs[3], fmtInt("%lld", p_imax(r->active_jobs, 999999)), true);
    line += ' ';
    append_cell(line, &dispRecs[4], ShortenState(r->startd_state));
    line += ' ';
    append_cell(line, &dispRecs[5], fmtDouble(p_ndec(r->load_avg), p_dmax(r->load_avg, 99999)));
    line += ' ';
    append_cell(line, &dispRecs[6], fmtInt("%lld", p_imax(r->keyboard_idle, 9999)), true);
    line += ' ';
    append_cell(line, &dispRecs[7], orEmpty(r->arch));
    line += ' ';
    append_cell(line, &dispRecs[8], orEmpty(r->opsys));
    out(line);
}

void DisplayUser_F_Format(int type, const int* values, int count, const MACH_STATUS_SHORT* r) {
    if (values == nullptr) return;
    if (type == 1) {
        // The loop stops at the 32 places of this array; the table has 16 categories, so a list
        // without duplicates fits.
        int cols[32];
        int n = 0;
        for (int i = 0; i < count && i < 32; ++i) {
            const int c = columnOf(values[i]);
            if (c >= 0) cols[n++] = c;
        }
        out(listing_header_line(dispRecs, cols, n));
        return;
    }
    if (type == 8) {
        for (int i = 0; i < count; ++i)
            if (values[i] == CAT_N && r) resize_disp_rec(&dispRecs[11], orEmpty(r->name));
        return;
    }
    if (type != 4 || r == nullptr) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int col = columnOf(values[i]);
        // Skipped before the blank is added, so an unknown value leaves no gap and the row stays
        // in step with the heading, which drops the same values.
        if (col < 0) continue;
        std::string v;
        switch (values[i]) {
            case CAT_N: v = orEmpty(r->name); break;
            case CAT_SCA: v = fmtInt("%lld", r->schedd_avail); break;
            case CAT_STA: v = fmtInt("%lld", r->startd_avail); break;
            case CAT_SCS: v = ShortenState(r->schedd_state); break;
            case CAT_STS: v = ShortenState(r->startd_state); break;
            case CAT_INQ: v = fmtInt("%lld", p_imax(r->jobs_in_queue, 999999)); break;
            case CAT_ACT: v = fmtInt("%lld", p_imax(r->active_jobs, 999999)); break;
            case CAT_L:
                // Only large positive loads turn exponential: with the flag set, 1500 prints as
                // 1.50e+03 and -1500 as -1500.00, both within the eleven places the flag gives the
                // column.
                v = fmtDouble(F_FORMAT_load_avg_large && r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg);
                break;
            case CAT_I: v = fmtInt("%lld", p_imax(r->keyboard_idle, 9999)); break;
            case CAT_O: v = orEmpty(r->opsys); break;
            case CAT_A: v = orEmpty(r->arch); break;
            case CAT_V: v = memoryValue(r->virtual_memory, F_FORMAT_virt_mem_64); break;
            case CAT_M: v = memoryValue(r->real_memory, F_FORMAT_real_mem_64); break;
            case CAT_D: v = memoryValue(r->disk, F_FORMAT_exe_disk_64); break;
            case CAT_CPU: v = fmtInt("%lld", z_imax(r->cpus, 9999)); break;
            case CAT_CM: v = fmtInt("%lld", r->custom_metric); break;
            default: break;
        }
        if (!line.empty()) line += ' ';
        append_cell(line, &dispRecs[col], v);
    }
    out(line);
}

// Joins the fields with exclamation marks, without heading, padding or numeric bounds: a machine
// n1 with 4 cpus gives n1!4. States keep their full names, where the -f listing shortens them. An
// unknown category yields an empty field here and is not skipped.
void DisplayUser_R_Format(const int* values, int count, const MACH_STATUS_SHORT* r) {
    if (r == nullptr || values == nullptr) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        std::string v;
        switch (values[i]) {
            case CAT_N: v = orEmpty(r->name); break;
            case CAT_SCA: v = fmtInt("%lld", r->schedd_avail); break;
            case CAT_STA: v = fmtInt("%lld", r->startd_avail); break;
            case CAT_SCS: v = orEmpty(r->schedd_state); break;
            case CAT_STS: v = orEmpty(r->startd_state); break;
            case CAT_INQ: v = fmtInt("%lld", r->jobs_in_queue); break;
            case CAT_ACT: v = fmtInt("%lld", r->active_jobs); break;
            case CAT_I: v = fmtInt("%lld", r->keyboard_idle); break;
            case CAT_L: v = fmtDouble(r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg); break;
            case CAT_O: v = orEmpty(r->opsys); break;
            case CAT_A: v = orEmpty(r->arch); break;
            case CAT_V: v = fmtInt("%lld", r->virtual_memory); break;
            case CAT_M: v = fmtInt("%lld", r->real_memory); break;
            case CAT_D: v = fmtInt("%lld", r->disk); break;
            case CAT_CPU: v = fmtInt("%lld", r->cpus); break;
            case CAT_CM: v = fmtInt("%lld", r->custom_metric); break;
            default: break;
        }
        // Each value is bounded as its 1024-byte buffer bounds it.
        if (v.size() > 1023) v.resize(1023);
        line += v;
        line += '!';
    }
    // Each field ends in a mark, so one is surplus; removing just that one keeps an empty last
    // field recognizable.
    if (!line.empty()) line.pop_back();
    out(line);
}

void DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT* r) {
    static const int cols[] = {9, 10};
    switch (type) {
        case 1: out(listing_header_line(dispRecs, cols, 2)); return;
        case 2: out(listing_separator_line(dispRecs, cols, 2, 15, 212)); return;
        case 8:
            if (r) resize_disp_rec(&dispRecs[9], decoratedName(r, true).c_str());
            return;
        case 4: break;
        default: return;
    }
    if (r == nullptr) return;
    std::string line;
    append_cell(line, &dispRecs[9], decoratedName(r, true));
    line += ' ';
    append_cell(line, &dispRecs[10], orEmpty(r->consumable_resources));
    out(line);
}

// A null record asks for the heading. For a machine, the name stands on a line of its own with the
// module text below it.
void DisplayMCMFormat(const MACH_STATUS_SHORT* r) {
    if (r == nullptr) {
        dprintfx(D_ALWAYS | D_PLAIN, "Machine               MCM details \n");
        dprintfx(D_ALWAYS | D_PLAIN, "--------------------- -------------------------------------------------\n");
        return;
    }
    std::string name = decoratedName(r, false);
    if (name.size() > 1023) name.resize(1023);
    dprintfx(D_ALWAYS | D_PLAIN, "%s\n", name.c_str());
    dprintfx(D_ALWAYS | D_PLAIN, "%s\n", orEmpty(r->mcms));
}

// The entries array ends with a null pointer, while archs is read up to the global cur_len and may
// contain null gaps. Either array may be null itself; the totals are then 0, or the list counts as
// complete.
void DisplaySummary(MACH_STATUS_SUMMARY** entries, ARCH_OPSYS_SUMMARY** archs,
                    const std::vector<std::string>& notListed, const std::string& resourceManager) {
    int machines = 0, jobs = 0, tasks = 0;
    if (archs != nullptr) {
        for (int i = 0; i < cur_len; ++i) {
            const ARCH_OPSYS_SUMMARY* a = archs[i];
            if (a == nullptr) continue;
            if (i == 0 && std::strcmp(a->key, "Unknown Arch") == 0 && a->machines == 0) continue;
            dprintfx(CMD_MSG, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a->key,
                     a->machines, a->jobs, a->running_tasks);
            machines += a->machines;
            jobs += a->jobs;
            tasks += a->running_tasks;
        }
    }
    dprintfx(CMD_MSG, 15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
             jobs, tasks);
    NewLine();

    // activeResd owns its text, so the old copy is freed before the host known to the API process
    // replaces it. Without a process, or with an empty host name, the earlier value stays.
    if (ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess) {
        if (!p->resourceManagerHost().empty()) {
            std::free(activeResd);
            activeResd = strdupx(p->resourceManagerHost().c_str());
            if (activeResd == nullptr) OutOfMemory();
        }
    }
    const char* active = activeResd ? activeResd : "";
    if (strcmpx(active, resourceManager.c_str()) != 0) {
        dprintfx(D_ALWAYS | D_PLAIN, "The Resource Manager is defined on %1$s, but is unusable\n",
                 resourceManager.c_str());
        dprintfx(D_ALWAYS | D_PLAIN, "Alternate Resource Manager is serving from %s\n", active);
        NewLine();
    } else {
        dprintfx(D_ALWAYS | D_PLAIN, "The Resource Manager is defined on %1$s\n\n", active);
    }

    if (entries == nullptr || entries[0] == nullptr) {
        dprintfx(CMD_MSG, 15, 2, "All machines on the machine_list are present.\n");
    } else {
        std::vector<const char*> submitOnly, absent;
        for (MACH_STATUS_SUMMARY** e = entries; *e; ++e) {
            // Submit-only is tested first, so such a machine is not also listed as absent. The
            // active resource manager is left out of the absent list even if its entry is not
            // marked present.
            if ((*e)->submit_only)
                submitOnly.push_back((*e)->name);
            else if (!(*e)->present && Machine::nameCompare((*e)->name, active) != 0)
                absent.push_back((*e)->name);
        }
        if (!submitOnly.empty()) {
            if (submitOnly.size() == 1)
                dprintfx(CMD_MSG, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
            else
                dprintfx(CMD_MSG, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
            for (const char* n : submitOnly) dprintfx(CMD_MSG, 15, 6, "%1$s\n", n);
            NewLine();
        }
        if (absent.empty()) {
            dprintfx(CMD_MSG, 15, 2, "All machines on the machine_list are present.\n");
        } else {
            if (absent.size() == 1)
                dprintfx(CMD_MSG, 15, 80, "The following machine is absent\n");
            else
                dprintfx(CMD_MSG, 15, 81, "The following %1$d machines are marked absent\n",
                         static_cast<int>(absent.size()));
            for (const char* n : absent) dprintfx(CMD_MSG, 15, 6, "%1$s\n", n);
            NewLine();
        }
    }
    if (!notListed.empty()) {
        NewLine();
        if (notListed.size() == 1)
            dprintfx(CMD_MSG, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(CMD_MSG, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(notListed.size()));
        for (const std::string& n : notListed) dprintfx(CMD_MSG, 15, 6, "%1$s\n", n.c_str());
    }
}

// Compares without regard to case and returns literals, which the caller must not free. The short
// names have at most six characters, the width of the state columns in the short listing: Draining
// becomes Drning.
const char* ShortenState(const char* s) {
    // The backslashes keep the last three characters from forming a trigraph, which older C++
    // standards replace by a bracket.
    if (s == nullptr) return "(?\?\?)";
    static const struct {
        const char* name;
        const char* shortName;
    } table[] = {
        {"Avail", "Avail"},     {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    for (const auto& t : table)
        if (stricmp(s, t.name) == 0) return t.shortName;
    return "(?\?\?)";
}

// The sorted array holds pointers, so each argument is a pointer to a record pointer. A difference
// in an earlier key decides before the later ones are looked at.
int Name_Comp(const void* pa, const void* pb) {
    const MACH_STATUS_SHORT* a = *static_cast<MACH_STATUS_SHORT* const*>(pa);
    const MACH_STATUS_SHORT* b = *static_cast<MACH_STATUS_SHORT* const*>(pb);
    if (a == nullptr || b == nullptr) return 0;
    if (a->arch && b->arch) {
        const int c = strcmpx(a->arch, b->arch);
        if (c != 0) return c;
    }
    if (a->opsys && b->opsys) {
        const int c = strcmpx(a->opsys, b->opsys);
        if (c != 0) return c;
    }
    if (a->name && b->name) return strcmpx(a->name, b->name);
    return 0;
}

// Returns a static buffer that the next call overwrites, so a caller needing two results has to
// copy the first.
const char* DoubleToChar(double v) {
    static char buf[32];
    // The bound keeps the text inside the buffer: 1e25 has 26 digits, and sign, point and two
    // decimals make it 30 characters plus the terminator.
    if (v > 1e25) v = 1e25;
    if (v < -1e25) v = -1e25;
    std::snprintf(buf, sizeof(buf), "%-27.2f", v);
    // The padding stands on the right, so cutting at the first blank leaves the number: 1.5 gives
    // 1.50.
    if (char* blank = std::strchr(buf, ' ')) *blank = '\0';
    return buf;
}

// The buffer needs n + 1 bytes, as the terminator follows up to n characters: abcdef with n 4
// gives abcd. A null text or an n below 1 empties the buffer and returns null.
char* truncate_string(char* buffer, const char* text, int n) {
    if (buffer == nullptr) return nullptr;
    if (text == nullptr || n < 1) {
        buffer[0] = '\0';
        return nullptr;
    }
    const size_t len = std::strlen(text);
    const size_t take = len < static_cast<size_t>(n) ? len : static_cast<size_t>(n);
    std::memcpy(buffer, text, take);
    buffer[take] = '\0';
    return buffer;
}

// The caller owns the result and releases it with free. A null vector gives null, but an empty one
// gives an allocated empty text.
char* VectorStringToChar3(const std::vector<std::string>* texts, int flag) {
    if (texts == nullptr) return nullptr;
    constexpr size_t kBuffer = 8192, kRoom = 8190;
    const std::string sep = flag ? "\n" + std::string(22, ' ') : std::string();
    std::string joined;
    joined.reserve(kBuffer);
    for (size_t i = 0; i < texts->size(); ++i) {
        // The separator is counted with the text it precedes.
        const size_t add = (*texts)[i].size() + (i > 0 ? sep.size() : 0);
        // With 8150 bytes joined and the 23-byte separator, a text of 20 would make 8193 and is
        // refused whole. Joining ends there, so later, shorter texts are not tried; the warning
        // appears only with Cmd_Debug set.
        if (joined.size() + add > kRoom) {
            if (Cmd_Debug) {
                dprintfx(D_ALWAYS | D_PLAIN,
                         "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(D_ALWAYS | D_PLAIN, "%s\n", joined.c_str());
            }
            break;
        }
        if (i > 0) joined += sep;
        joined += (*texts)[i];
    }
    char* c = strdupx(joined.c_str());
    if (c == nullptr) OutOfMemory();
    return c;
}

// Clears flags only: dispRecs keeps its widths until init_default_disp_recs runs again, and
// status_out keeps its target.
void tqrstatus_listing_reset() {
    ShortFormat_wide = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
    F_FORMAT_load_avg_large = resources_from_startd = resource_generated = some_startd_is_down = 0;
}
