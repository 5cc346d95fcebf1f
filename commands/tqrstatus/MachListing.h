// The column listings of tqrstatus: the standard short listing, the
// user-formatted (-f) and raw (-r) listings, the consumable resources (-R)
// and the multi-chip modules (-M), and the cluster summary that follows
// the short and -f listings.
#pragma once

#include <string>
#include <vector>

#include "commands/frame/DisplayRecord.h"
#include "commands/tqrstatus/MachRecords.h"

class ListingPrinter;

// The 27 column records.
extern DISPLAY_RECORD dispRecs[27];
void init_default_disp_recs();

// Listing flags: set once some machine needs them.
extern int ShortFormat_wide;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;
extern int F_FORMAT_load_avg_large;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;

// Where the listing lines go (set by the driver).
extern ListingPrinter* status_out;

// Category values of -f and -r.
enum : int {
    CAT_N = 1,
    CAT_SCA = 2,
    CAT_STA = 4,
    CAT_SCS = 8,
    CAT_STS = 16,
    CAT_INQ = 32,
    CAT_ACT = 64,
    CAT_L = 128,
    CAT_I = 256,
    CAT_O = 512,
    CAT_A = 1024,
    CAT_V = 4096,
    CAT_M = 8192,
    CAT_D = 16384,
    CAT_CPU = 32768,
    CAT_CM = 65536,
};
int CheckUserFormat(const char* name, const int* values, int count, int* out);

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayShortFormat(int type, const MACH_STATUS_SHORT* rec);
void DisplayUser_F_Format(int type, const int* values, int count, const MACH_STATUS_SHORT* rec);
void DisplayUser_R_Format(const int* values, int count, const MACH_STATUS_SHORT* rec);
void DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT* rec);
void DisplayMCMFormat(const MACH_STATUS_SHORT* rec);
// The cluster summary.
void DisplaySummary(MACH_STATUS_SUMMARY** entries, ARCH_OPSYS_SUMMARY** archs,
                    const std::vector<std::string>& notListed, const std::string& resourceManager);

const char* ShortenState(const char* state);
// qsort order: architecture, operating system, name.
int Name_Comp(const void* a, const void* b);
// The format of a load average: "%.2f" below 99.99, "%.1f" below 999.9,
// else "%.0f".
const char* p_ndec(double value);
const char* DoubleToChar(double value);
char* truncate_string(char* buffer, const char* text, int n);

// The texts joined in a buffer of 8192 bytes: after the first, each follows
// "\n" and 22 blanks (flag nonzero) or nothing (flag 0); joining stops
// before a text (with its separator) that would not fit.  New text.
char* VectorStringToChar3(const std::vector<std::string>* texts, int flag);

// Makes the listing state new (flags); tests and the driver's start.
void tqrstatus_listing_reset();
