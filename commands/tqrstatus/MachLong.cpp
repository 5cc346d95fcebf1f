/*
 * Turns a machine, its adapters or a region into a flat record of numbers and owned C strings, and
 * prints such records as text. The Create functions first release what the record held and then
 * store fresh copies, so a record has to be zeroed before its first use. The Display functions
 * read the record alone, build the whole text in one string and hand it to the printer in a single
 * call; a null record prints the separator line. The Free functions release the texts and leave
 * the record ready to be filled again.
 */
#include "commands/tqrstatus/MachLong.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrstatus/MachListing.h"
#include "commands/tqrstatus/MachRecords.h"
#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tqformats.h"

namespace {

// An empty text becomes null, so absent and empty values look alike in a record; the display code
// turns null back into an empty text through orEmpty. The copy belongs to the record and is
// released by freeText.
char* copyOf(const std::string& s) {
    if (s.empty()) return nullptr;
    char* c = strdupx(s.c_str());
    if (c == nullptr) OutOfMemory();
    return c;
}

// Takes the pointer by reference to clear it, so releasing a record a second time frees nothing
// twice.
void freeText(char*& p) {
    std::free(p);
    p = nullptr;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

std::string configText(const TqMachine& m, const char* key) {
    std::string v;
    return machine_config_value(m, key, &v) ? v : std::string();
}

// The default stands in for a key that is absent, empty or does not begin with a number. Text
// after the number is ignored, so 12abc gives 12, and a number beyond the int range is held at
// INT_MAX or INT_MIN.
int configInt(const TqMachine& m, const char* key, int dflt) {
    std::string v;
    if (!machine_config_value(m, key, &v) || v.empty()) return dflt;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str()) return dflt;
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// "name(count) " for every class of the stanza's class list, the count
// being the times the class is named, bounded by the startd being there
// and by the maximum of starters.
std::string configuredClasses(const TqMachine& m, int maxStarters) {
    // An upper bound of 0 empties the list while the startd is not running. A negative maximum
    // means no limit, and 0 hides every class. A list of small, large, small with a maximum of 5
    // gives "small(2) large(1) ", and with a maximum of 1 "small(1) large(1) ".
    const int upper = m.startdRunning() ? INT_MAX : 0;
    const int starters = maxStarters < 0 ? INT_MAX : maxStarters;
    std::vector<std::string> order;
    std::map<std::string, long> slots;
    for (const std::string& c : tq_split_config_list(configText(m, "class"))) {
        // The map iterates in sorted order, so the vector is what keeps the classes in the order
        // they were first named.
        if (slots.find(c) == slots.end()) order.push_back(c);
        ++slots[c];
    }
    std::string text;
    for (const std::string& c : order) {
        long n = slots[c];
        if (n > upper) n = upper;
        if (n > starters) n = starters;
        if (n == 0) continue;
        text += c + "(" + std::to_string(n) + ") ";
    }
    return text;
}

// The value is passed as text even where the message says %1$d or %1$f, so numbers have to be
// converted before the call.
void put(std::string& out, int number, const char* text, std::string_view value) {
    append_message(out, 15, number, text, value);
}

std::string kb(long long v) { return std::to_string(v) + " kb"; }
std::string mb(long long v) { return std::to_string(v) + " mb"; }
long long nonNeg(long long v) { return v < 0 ? 0 : v; }

std::string fmtDouble(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", v);
    return buf;
}

std::string timeText(long t) {
    char buf[NLS_TIME_BUFSIZE];
    return NLS_Time_r(buf, sizeof(buf), static_cast<time_t>(t));
}

void separator(ListingPrinter& out) {
    std::string line;
    append_message(line, 15, 74, "===============================================================================\n",
                   "");
    out.raw(line);
}

} // namespace

RegionHeartbeat region_heartbeat(TqRegion& region) {
    RegionHeartbeat h;
    region.get_name(h.name);
    region.get_activeRegMgr(h.active_region_manager);
    h.interval = region.get_adapterHeartbeatInterval();
    h.retries = region.get_adapterHeartbeatRetries();
    return h;
}

// r must not be null, and must be zeroed or filled by an earlier call, since its texts are freed
// first. region may be null; the heartbeat numbers are then 0, which keeps DisplayLongFormat from
// printing them.
void CreateMachStatusLong(const TqMachine& m, MACH_STATUS_LONG* r, const RegionHeartbeat* region) {
    FreeMachStatusLong(r);
    const ScheddCounts c = machine_schedd_counts(m);
    const std::string name = m.name().c_str();
    r->name = copyOf(name);
    r->schedd_avail = c.state == 7 ? 0 : 1;
    r->startd_avail = m.startdState() == "Down" ? 0 : 1;
    r->state = copyOf(m.startdState());
    r->opsys = copyOf(m.opsys());
    r->arch = copyOf(m.architecture());
    // A second copy and not the pointer stored in name, because FreeMachStatusLong frees both
    // fields.
    r->machine = copyOf(name);
    r->start_expr = copyOf(configText(m, "start"));
    r->suspend_expr = copyOf(configText(m, "suspend"));
    r->continue_expr = copyOf(configText(m, "continue"));
    r->vacate_expr = copyOf(configText(m, "vacate"));
    r->kill_expr = copyOf(configText(m, "kill"));
    r->machine_mode = copyOf(configText(m, "machine_mode"));
    r->virtual_memory = m.get_swap_space();
    r->entered_current_state = m.startdEnteredstate();
    r->disk = m.disk();
    r->keyboard_idle = m.keyboardIdle();
    r->tmp = m.tmp();
    r->load_avg = m.loadAverage();
    r->free_real_memory = m.freeRealMemory();
    r->pages_freed = m.pagesFreed();
    r->pages_scanned = m.pagesScanned();
    r->pages_paged_in = m.pagesPagedIn();
    r->pages_paged_out = m.pagesPagedOut();
    r->large_page_size = m.get_large_page_size();
    r->large_page_count = m.get_large_page_count();
    r->free_large_page_count = m.largePageFree();
    r->total_memory = m.get_total_real_memory();
    // Has to be stored before the next line, which uses it as the limit for each class. Without
    // the key it is 0 and no class is listed; a negative number is stored as it is and counts
    // there as no limit.
    r->max_starters = configInt(m, "max_starters", 0);
    r->configured_classes = copyOf(configuredClasses(m, r->max_starters));
    // Each number is followed by a blank, the last one too: pools 1 and 2 give "1 2 ". Without
    // pools the field is null.
    std::string pool;
    for (int p : m.get_pool_list()) pool += std::to_string(p) + " ";
    r->pool = copyOf(pool);
    r->fabric_connectivity = nullptr; // no machine of this release reports switch adapters
    r->adapter = nullptr;             // nor adapters
    std::string feature;
    for (const std::string& f : m.get_feature_list()) feature += f + " ";
    r->feature = copyOf(feature);
    // Stored without a copy: the record takes this text over, and FreeMachStatusLong releases it
    // with free.
    r->consumable_resources = machine_consumable_text(m, 2048);
    r->mcms = nullptr;
    r->rset_support_type = copyOf("RSET_NONE");
    r->memory = m.get_real_memory();
    // Unlike max_starters, a negative limit is stored as INT_MAX, and the listing shows that
    // number.
    const int dstg = configInt(m, "max_dstg_starters", 0);
    r->max_dstg_starters = dstg < 0 ? INT_MAX : dstg;
    r->prestarted_starters = configInt(m, "prestarted_starters", 0);
    // Depends on startd_avail set above: a machine whose startd is down gets 0 in place of its
    // reported time.
    r->config_time_stamp = r->startd_avail == 1 ? m.startdConfigtime() : 0;
    r->cpus = m.get_cpus();
    r->speed = m.get_machine_speed();
    r->subnet = copyOf(m.get_subnet());
    r->master_mach_priority = m.masterNodeExclusive() ? 1.0 : 0.0;
    r->custom_metric = m.customMetric();
    r->schedd_running = c.running;
    r->pending = c.pending;
    r->starting = c.starting;
    r->idle = c.idle;
    r->unexpanded = c.unexpanded;
    r->held = c.held;
    r->removed = c.removed;
    r->removed_pending = c.removePending;
    r->completed = c.completed;
    r->total_jobs = c.total;
    r->schedd_state = copyOf(schedd_state_name(c.state));
    r->time_stamp = 0;          // the answer carries no time stamp of the machine
    r->running_steps = nullptr; // the answer carries no class slots with their steps
    r->smt = copyOf("Not Supported");
    r->adapter_hb_interval = region ? region->interval : 0;
    r->adapter_hb_retries = region ? region->retries : 0;
    r->region = copyOf(configText(m, "region"));
}

// Each text the record owns has to be in this list, because the memset that follows clears the
// pointers and a field left out would leak. Afterwards the record is all zero and can be filled or
// freed again.
void FreeMachStatusLong(MACH_STATUS_LONG* r) {
    if (r == nullptr) return;
    for (char** t : {&r->name,
                     &r->state,
                     &r->opsys,
                     &r->arch,
                     &r->machine,
                     &r->start_expr,
                     &r->suspend_expr,
                     &r->continue_expr,
                     &r->vacate_expr,
                     &r->kill_expr,
                     &r->machine_mode,
                     &r->configured_classes,
                     &r->pool,
                     &r->fabric_connectivity,
                     &r->adapter,
                     &r->feature,
                     &r->consumable_resources,
                     &r->mcms,
                     &r->rset_support_type,
                     &r->subnet,
                     &r->schedd_state,
                     &r->running_steps,
                     &r->smt,
                     &r->region})
        freeText(*t);
    std::memset(r, 0, sizeof(*r));
}

// As with the machine record, r has to be zeroed or filled before the call. Without adapters the
// joined text is empty but not null, which DisplayAdapterLongFormat allows for.
void CreateAdapterStatusLong(const TqMachine& m, ADAPTER_STATUS_LONG* r) {
    FreeAdapterStatusLong(r);
    r->name = copyOf(m.name().c_str());
    // One line per interface the startd reported, with the heartbeat state
    // its region manager last reported: "eth0(n1) 10.0.0.1/255.255.255.0
    // READY HB_UP".
    std::vector<std::string> lines;
    for (const TqAdapterInfo& a : m.adapterList()) {
        const char* hb = a.heartbeat == HB_STATUS_UP              ? "HB_UP"
                         : a.heartbeat == HB_STATUS_DOWN          ? "HB_DOWN"
                         : a.heartbeat == HB_STATUS_NOT_MONITORED ? "HB_REGION_DOWN"
                                                                  : "HB_UNKNOWN";
        // The line break goes in front of the second and later lines, because VectorStringToChar3
        // adds no separator with flag 0 and would add 22 blanks with another flag. At its size
        // limit it leaves out whole lines, not parts of one.
        std::string line = (lines.empty() ? "" : "\n") + a.adapterName + "(" + a.interfaceName + ") " + a.address +
                           "/" + a.netmask + " " + (a.configState == 0 ? "READY" : "NOT READY") + " " + hb;
        lines.push_back(line);
    }
    r->adapters = VectorStringToChar3(&lines, 0);
}

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* r) {
    if (r == nullptr) return;
    freeText(r->name);
    freeText(r->adapters);
}

void CreateRegionStatus(TqRegion& region, REGION_STATUS* r) {
    FreeRegionStatus(r);
    std::string name, manager;
    region.get_name(name);
    region.get_activeRegMgr(manager);
    r->name = copyOf(name);
    r->active_region_manager = copyOf(manager);
}

void FreeRegionStatus(REGION_STATUS* r) {
    if (r == nullptr) return;
    freeText(r->name);
    freeText(r->active_region_manager);
}

// The order of the calls below is the order of the printed lines, and nothing reaches the printer
// until the last one has been added.
void DisplayLongFormat(ListingPrinter& printer, const MACH_STATUS_LONG* r) {
    if (r == nullptr) {
        separator(printer);
        return;
    }
    std::string out;
    out.reserve(4096);
    auto d = [](long long v) { return std::to_string(v); };
    put(out, 8, "Name                = %1$s\n", orEmpty(r->name));
    put(out, 9, "Machine             = %1$s\n", orEmpty(r->machine));
    put(out, 10, "Arch                = %1$s\n", orEmpty(r->arch));
    put(out, 11, "OpSys               = %1$s\n", orEmpty(r->opsys));
    // A negative size prints as 0 kb here, while Disk and Tmp print as stored.
    put(out, 116, "VirtualMemory       = %1$s\n", kb(nonNeg(r->virtual_memory)));
    put(out, 117, "Disk                = %1$s\n", kb(r->disk));
    put(out, 16, "KeyboardIdle        = %1$d\n", d(r->keyboard_idle));
    put(out, 118, "Tmp                 = %1$s\n", kb(r->tmp));
    put(out, 18, "LoadAvg             = %1$f\n", fmtDouble(r->load_avg));
    put(out, 19, "ConfiguredClasses   = %1$s\n", orEmpty(r->configured_classes));
    put(out, 23, "Pool                = %1$s\n", orEmpty(r->pool));
    put(out, 92, "FabricConnectivity  = %1$s\n", orEmpty(r->fabric_connectivity));
    put(out, 24, "Adapter             = %1$s\n", orEmpty(r->adapter));
    put(out, 25, "Feature             = %1$s\n", orEmpty(r->feature));
    put(out, 26, "Max_Starters        = %1$d\n", d(r->max_starters));
    put(out, 245, "Max_Dstg_Starters   = %1$d\n", d(r->max_dstg_starters));
    put(out, 131, "Prestarted_Starters = %1$d\n", d(r->prestarted_starters));
    put(out, 130, "Total Memory        = %1$s\n", mb(nonNeg(r->total_memory)));
    put(out, 119, "Memory              = %1$s\n", mb(nonNeg(r->memory)));
    put(out, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory));
    const long long size = r->large_page_size;
    // A page size of 0 or less prints as undefined, and both memory lines then format 0, since
    // nonNeg makes the factor 0. Otherwise they format count times size: 4 pages of 16777216 give
    // 67108864.
    put(out, 127, "LargePageSize       = %1$s\n", size <= 0 ? "undefined" : AbbreviatedByteFormat2(size).c_str());
    const long long psize = nonNeg(size);
    put(out, 128, "LargePageMemory     = %1$s\n", AbbreviatedByteFormat2(nonNeg(r->large_page_count) * psize).c_str());
    put(out, 129, "FreeLargePageMemory = %1$s\n",
        AbbreviatedByteFormat2(nonNeg(r->free_large_page_count) * psize).c_str());
    put(out, 121, "PagesFreed          = %1$lld\n", d(r->pages_freed));
    put(out, 122, "PagesScanned        = %1$lld\n", d(r->pages_scanned));
    put(out, 123, "PagesPagedIn        = %1$lld\n", d(r->pages_paged_in));
    put(out, 124, "PagesPagedOut       = %1$lld\n", d(r->pages_paged_out));
    put(out, 98, "ConsumableResources = %1$s\n", orEmpty(r->consumable_resources));
    put(out, 28, "ConfigTimeStamp     = %1$s\n", timeText(r->config_time_stamp));
    put(out, 29, "Cpus                = %1$d\n", d(r->cpus));
    append_format(out, "RSetSupportType     = %s\n", orEmpty(r->rset_support_type));
    // The module line belongs to this one support type; a record from CreateMachStatusLong carries
    // RSET_NONE and goes without it.
    if (r->rset_support_type && std::strcmp(r->rset_support_type, "RSET_MCM_AFFINITY") == 0) {
        out += "Mcms                = ";
        append_format(out, "%s\n", orEmpty(r->mcms));
    }
    put(out, 30, "Speed               = %1$f\n", fmtDouble(r->speed));
    put(out, 31, "Subnet              = %1$s\n", orEmpty(r->subnet));
    put(out, 32, "MasterMachPriority  = %1$f\n", fmtDouble(r->master_mach_priority));
    put(out, 33, "CustomMetric        = %1$d\n", d(r->custom_metric));
    put(out, 34, "StartdAvail         = %1$d\n", d(r->startd_avail));
    put(out, 35, "State               = %1$s\n", orEmpty(r->state));
    put(out, 36, "EnteredCurrentState = %1$s\n", timeText(r->entered_current_state));
    put(out, 37, "START               = %1$s\n", orEmpty(r->start_expr));
    put(out, 38, "SUSPEND             = %1$s\n", orEmpty(r->suspend_expr));
    put(out, 39, "CONTINUE            = %1$s\n", orEmpty(r->continue_expr));
    put(out, 40, "VACATE              = %1$s\n", orEmpty(r->vacate_expr));
    put(out, 41, "KILL                = %1$s\n", orEmpty(r->kill_expr));
    put(out, 82, "Machine Mode        = %1$s\n", orEmpty(r->machine_mode));
    put(out, 43, "ScheddAvail         = %1$d\n", d(r->schedd_avail));
    put(out, 44, "ScheddState         = %1$s\n", orEmpty(r->schedd_state));
    put(out, 45, "ScheddRunning       = %1$d\n", d(r->schedd_running));
    put(out, 46, "Pending             = %1$d\n", d(r->pending));
    put(out, 47, "Starting            = %1$d\n", d(r->starting));
    put(out, 48, "Idle                = %1$d\n", d(r->idle));
    put(out, 49, "Unexpanded          = %1$d\n", d(r->unexpanded));
    put(out, 50, "Held                = %1$d\n", d(r->held));
    put(out, 51, "Removed             = %1$d\n", d(r->removed));
    put(out, 52, "RemovedPending      = %1$d\n", d(r->removed_pending));
    put(out, 53, "Completed           = %1$d\n", d(r->completed));
    put(out, 54, "TotalJobs           = %1$d\n", d(r->total_jobs));
    put(out, 132, "Running Steps       = %1$s\n", orEmpty(r->running_steps));
    put(out, 211, "SMT                 = %1$s\n", orEmpty(r->smt));
    put(out, 251, "Region              = %1$s\n", orEmpty(r->region));
    put(out, 55, "TimeStamp           = %1$s\n", timeText(r->time_stamp));
    // The interval decides for both lines, so retries without an interval are not shown. It is 0
    // when CreateMachStatusLong was given no region.
    if (r->adapter_hb_interval != 0) {
        put(out, 247, "AdapterHBInterval   = %1$d\n", d(r->adapter_hb_interval));
        put(out, 248, "AdapterHBRetries    = %1$d\n", d(r->adapter_hb_retries));
    }
    printer.raw(out);
}

void DisplayAdapterLongFormat(ListingPrinter& printer, const ADAPTER_STATUS_LONG* r) {
    if (r == nullptr) {
        separator(printer);
        return;
    }
    std::string out;
    append_format(out, "%s\n", orEmpty(r->name));
    // Both kinds of nothing are tested: null in a zeroed record, and the empty text
    // CreateAdapterStatusLong stores for a machine without adapters.
    if (r->adapters && r->adapters[0])
        append_format(out, "%s\n", r->adapters);
    else
        put(out, 250, "No adapters are available.\n\n", "");
    printer.raw(out);
}

// Prints one line such as "r1: n5"; without an active manager the line ends after the colon and
// its blank.
void DisplayRegionFormat(ListingPrinter& printer, const REGION_STATUS* r) {
    if (r == nullptr) {
        separator(printer);
        return;
    }
    std::string out = orEmpty(r->name);
    out += ": ";
    out += orEmpty(r->active_region_manager);
    out += '\n';
    printer.raw(out);
}
