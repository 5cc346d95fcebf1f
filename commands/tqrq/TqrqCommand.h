// The tqrq program: its start-up, both option passes, the checks between
// options, the query filters, the query and the end of the run.
#pragma once

class CmdQuerySource;

// The category check of "-f" and "-r" (exact keywords, case counts): the
// value of `name`, -1 unknown, -2 already among `values`; *out the value
// to store.
int TqrqCheckUserFormat(const char* name, const int* values, int count, int* out);

// Runs tqrq over the arguments, asking `src`; answers the exit code (the
// error paths end the process at once).
int tqrq_main(int argc, char** argv, CmdQuerySource& src);
