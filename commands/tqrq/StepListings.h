// The user-formatted (-f), raw (-r) and long (-l) listings of tqrq.
//
// The user-formatted listing prints the columns that the category list
// names, the raw listing the same fields of each step as one line of
// values joined by "!", the long listing a block of labelled lines per
// step.  All of them print through the listing's line printer
// (tqrq_out, set by the listing driver).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/frame/DisplayRecord.h"

class ListingPrinter;
struct TQQ_STEP;
struct TQQ_TASK_CPU;
struct TQQ_TASK_INST;

// Where the listings print (set by DisplayJobInfo for one run).
extern ListingPrinter* tqrq_out;

// The category values of -f and -r.
enum : int {
    TQRQ_CAT_JN = 1,
    TQRQ_CAT_SN = 2,
    TQRQ_CAT_ID = 4,
    TQRQ_CAT_O = 8,
    TQRQ_CAT_ST = 16,
    TQRQ_CAT_DQ = 32,
    TQRQ_CAT_DD = 64,
    TQRQ_CAT_DC = 256,
    TQRQ_CAT_DH = 512,
    TQRQ_CAT_CC = 1024,
    TQRQ_CAT_IS = 2048,
    TQRQ_CAT_JT = 4096,
    TQRQ_CAT_NH = 8192,
    TQRQ_CAT_NW = 16384,
    TQRQ_CAT_GL = 65536,
    TQRQ_CAT_GU = 131072,
    TQRQ_CAT_A = 262144,
    TQRQ_CAT_H = 524288,
};

// The column record of a category value (null for a value of none).
DISPLAY_RECORD* category_record(int value);
// Sets the category records to their defaults (init_default_disp_recs
// calls it after the standard columns).
void init_category_recs();

// The local time as "MM/DD hh:mm", or with `with_year` 1 as
// "MM/DD/YYYY hh:mm".  One buffer of 32 bytes, overwritten by the next call.
const char* CreateTimeString(int64_t when, int with_year);

// pass 1 header, 2 separator, 4 row (printed at once), 8 width pass.
void Display_F_Format(int pass, TQQ_STEP* step, const int* values, int count);
// One raw line.
void Display_R_Format(TQQ_STEP* step, const int* values, int count);

// The long listing of one step (pass 4 prints it).
void DisplayStepLong(int pass, TQQ_STEP* step);

// The adapter requirement texts joined by ","; a join of 1019 characters
// or more is cut to its first 1019 followed by "...)".
std::string FormatAdapterReqList(const std::vector<std::string>& requirements);
// Appends "," and each CPU's text.
void FormatCpuList(TQQ_TASK_CPU** cpus, int count, std::string& text);
// "machine:task:" (the machine up to its first ".", at most 48 characters,
// the 48th of a longer one becoming "-"; "null" without a machine) and the
// CPU list.
std::string FormatTaskInstance(const TQQ_TASK_INST* instance);

// One network usage of a step.
struct TqrqNetworkUsage {
    int64_t id = 0;
    int16_t first = 0;
    std::string text;
    bool ip = false;
    int16_t second = 0;
    int32_t value = 0;
};
// The usages, from the second one on preceded by 21 blanks, each ending
// with "),\n".
std::string FormatNetworkUsage(const std::vector<TqrqNetworkUsage>& usages);
