// The labelled listings of tqrstatus: the long listing of a machine (-l),
// its adapters (-a) and the regions with their region managers (-d).
#pragma once

#include <cstdint>
#include <string>

class TqMachine;
class TqRegion;
class ListingPrinter;

struct MACH_STATUS_LONG {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* state;
    char* opsys;
    char* arch;
    char* machine;
    char* start_expr;
    char* suspend_expr;
    char* continue_expr;
    char* vacate_expr;
    char* kill_expr;
    char* machine_mode;
    int64_t virtual_memory;
    long entered_current_state;
    int64_t disk;
    int keyboard_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed, pages_scanned, pages_paged_in, pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t free_large_page_count;
    int64_t total_memory;
    char* configured_classes;
    char* pool;
    char* fabric_connectivity;
    char* adapter;
    char* feature;
    char* consumable_resources;
    char* mcms;
    char* rset_support_type;
    int64_t memory;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    long config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_priority;
    int custom_metric;
    int schedd_running, pending, starting, idle, unexpanded, held, removed, removed_pending, completed, total_jobs;
    char* schedd_state;
    long time_stamp;
    char* running_steps;
    char* smt;
    int adapter_hb_interval;
    int adapter_hb_retries;
    char* region;
};

struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapters;
};

struct REGION_STATUS {
    char* name;
    char* active_region_manager;
};

// What the long listing keeps of a region of the answer (read through the
// region's accessors, under its lock).
struct RegionHeartbeat {
    std::string name;
    std::string active_region_manager;
    int interval = 0;
    int retries = 0;
};
RegionHeartbeat region_heartbeat(TqRegion& region);

// Fills the record (freeing what it held); `region` is the region whose
// active region manager the machine is, or null.
void CreateMachStatusLong(const TqMachine& m, MACH_STATUS_LONG* rec, const RegionHeartbeat* region);
void FreeMachStatusLong(MACH_STATUS_LONG* rec);
void CreateAdapterStatusLong(const TqMachine& m, ADAPTER_STATUS_LONG* rec);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec);
// Copies of the region's name and active region manager.
void CreateRegionStatus(TqRegion& region, REGION_STATUS* rec);
void FreeRegionStatus(REGION_STATUS* rec);

// Each prints through `out`; without a record the separator line.
void DisplayLongFormat(ListingPrinter& out, const MACH_STATUS_LONG* rec);
void DisplayAdapterLongFormat(ListingPrinter& out, const ADAPTER_STATUS_LONG* rec);
void DisplayRegionFormat(ListingPrinter& out, const REGION_STATUS* rec);
