// The listing driver of tqrq and its standard listing.
//
// DisplayJobInfo turns the jobs of an answer into job query records, counts
// the steps by state, drives the chosen listing over them and ends with the
// summary line.  The standard listing prints one row per step (Id, Owner,
// Submitted, ST, Class, Running On), sorted by state (Running, Starting,
// Pending, Idle, ... Completed) and then by submission time.
#pragma once

#include "commands/frame/DisplayRecord.h"

class Job;
struct TQQ_STEP;

// Display formats (bits).
enum : int {
    TQRQ_FORMAT_LONG = 1,
    TQRQ_FORMAT_STANDARD = 2,
    TQRQ_FORMAT_USER = 4,
    TQRQ_FORMAT_RAW = 8,
};

// Set by the command before the listing starts.
extern int first_trip;
extern int query_all_jobs;

// The six columns of the standard listing.
enum { TQRQ_COL_ID, TQRQ_COL_OWNER, TQRQ_COL_SUBMITTED, TQRQ_COL_ST, TQRQ_COL_CLASS, TQRQ_COL_RUNNING_ON, TQRQ_COLS };
extern DISPLAY_RECORD standard_recs[TQRQ_COLS];
void init_default_disp_recs();

// Step counts of one listing.
struct TqrqCounts {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
};

// Lists the `count` jobs of `jobs` (a null array ends the program with
// status 1).  Answers the counts of the summary line.
TqrqCounts DisplayJobInfo(Job** jobs, int count, const int* categories, int ncategories, int format);

// pass 1 header, 2 separator, 4 row (collected), 8 width pass.
void DisplayStepStandard(int pass, TQQ_STEP* step);
// Sorts and prints the collected rows.
void DisplayQueryStatusLines();

// Frees what a listing left (the rows) and makes the driver's state new;
// the command calls it at its end, tests between runs.
void tqrq_listing_reset();
