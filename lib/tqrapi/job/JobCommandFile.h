// The job command file: its parser (tqparseM) and the job built from it
// (tqparseV), shared by the submit command and the user proxy.
//
// Syntax, line by line:
//   - blank lines and lines whose first non-blank character is "#" are
//     ignored; a line ending in "\" continues on the next;
//   - script form: when any line begins with "#TQ ", only those lines are
//     settings (the text after "#TQ "), every other line is script, and the
//     file itself is the executable when no `executable` is given;
//   - a setting is "keyword = value"; keywords are letters and "_", case
//     ignored; the value is the rest of the line without surrounding
//     blanks; "yes", "no" and listed names are case-insensitive;
//   - "queue" alone ends a step; each step starts from a copy of the
//     previous step's settings;
//   - $(host), $(jobid), $(stepid) and $(user) are replaced in input,
//     output, error and initialdir;
//   - `arguments` is split into words at blanks and tabs; a part in double
//     quotes keeps its blanks, tabs and single quotes, `\"` and `\\` inside
//     double quotes stand for `"` and `\`, and nothing else is expanded;
//     `environment` holds "NAME=value" entries separated by ";", and a value
//     in double quotes may hold ";" and blanks (tqJcfSplitArguments,
//     tqJcfSplitEnvironment).  An unclosed quote is an error of its line.
// Errors read "line N: ...": an unknown keyword, an unclosed quote, a keyword twice within one
// step, a malformed value, settings after the last "queue", no "queue",
// a line longer than 4,095 bytes, text that is not printable, more than
// 1,024 steps.
#pragma once

#include <map>
#include <string>
#include <vector>

class Job;

// Bounds of a job command file.
constexpr int TQ_JCF_MAX_LINE = 4095;
constexpr int TQ_JCF_MAX_STEPS = 1024;
constexpr long TQ_JCF_MAX_BYTES = 4L << 20;

// The largest executable a schedd takes, the keyword that sets it and its
// default.  The value is a count of bytes, or of KiB, MiB or GiB with the
// suffix K, M or G; an unset or bad value gives the default.
constexpr const char* TQ_MAX_EXECUTABLE_KEY = "MAX_EXECUTABLE_SIZE";
constexpr long long TQ_DEFAULT_MAX_EXECUTABLE_BYTES = 1LL << 30;
long long tq_max_executable_bytes(const std::string& value);

// One step's settings: keyword (lower case) -> value, and the line of each.
struct TqJcfStep {
    std::map<std::string, std::string> values;
    std::map<std::string, int> lines;
    int queueLine = 0;
};

struct TqJcf {
    std::vector<TqJcfStep> steps;
    bool script = false; // the file itself is the executable when none is given
};

// What the job takes from the submitting side.
struct TqJcfContext {
    std::string jcfPath;     // the file (job name default; script executable)
    std::string submitDir;   // the working directory
    std::string submitHost;  // this machine
    std::string scheddHost;  // from GetJobid
    int jobNumber = 0;       // from GetJobid
    std::string user, group; // the real user and its primary group
    int uid = -1, gid = -1;
    int remote = 0; // remote submission (cluster list allowed)
};

// The words of an `arguments` value.  False, with the reason, for an
// unclosed double quote.
bool tqJcfSplitArguments(const std::string& text, std::vector<std::string>* words, std::string* why);
// The entries of an `environment` value, each "NAME=value": the name
// without blanks around it, the value without its unquoted blanks at either
// end and without its quotes.  Entries without "=" or without a name are
// left out.  False, with the reason, for an unclosed double quote.
bool tqJcfSplitEnvironment(const std::string& text, std::vector<std::string>* entries, std::string* why);

// Parses the text of a job command file.  0, else -1 with "line N: ..."
// in *error.
int tqparseM(const std::string& text, TqJcf* out, std::string* error);
// Fills an empty job from the parsed file: its identity, owner, steps and
// executables (absolute paths, resolved against the submit directory or
// the step's initial directory).  0, else -1 with "line N: ..." in *error.
int tqparseV(const TqJcf& jcf, const TqJcfContext& ctx, Job* job, std::string* error);
