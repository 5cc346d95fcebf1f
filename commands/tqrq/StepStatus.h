// How tqrq names a step's state and identifies a step.
#pragma once

struct TQQ_STEP;

// The state name: the long one for form 1, the short one otherwise.  Sets
// *active for Pending, Starting and Running and *idle for the idle states.
// The name lives in one buffer of 64 bytes that the next call overwrites;
// a longer name (a preemption text) is cut to fit.
const char* GetStepStatus(int state, int flags, int form, int* active, int* idle, const char* preemption);

// The step identifier "host.job.step@schedd" of a listing: host without its
// domain; unless W_option is set, host and id are cut (the last kept
// character of each becoming "-") so that both fit into width - 1.  The
// text lives in one buffer of 1024 bytes that the next call overwrites.
const char* CreateIdString(const TQQ_STEP* step, int width, int host_limit, int id_limit);

// The standard listing's sort rank of a state.
int StepSortRank(int state);
