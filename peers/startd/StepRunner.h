// The starter's run of one step as its owner: the user is resolved by name
// on this machine (never from wire ids), root and unknown users are
// refused, the program runs in a per-step directory under the execute
// directory, after tqcheckpriv has checked the step's files as the user,
// with exactly the step's arguments and environment and no shell.
// It forks and resolves groups in the child: call it from the starter, a
// process of one thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct StepRunSpec {
    std::string stepId;
    std::string user;              // the job's owner, by name
    std::string executeDir;        // the machine's execute directory
    std::string executable;        // program to run (absolute)
    std::vector<std::string> args; // argv[1..]
    std::vector<std::string> env;  // the whole environment, "NAME=value"
    std::string iwd;               // initial directory ("" = the step directory)
    std::string input = "/dev/null", output = "/dev/null", error = "/dev/null";
    std::string checkpriv; // tqcheckpriv ("" = no check)
};

struct StepRunResult {
    // 11 the program ran and ended (wait status below); 12 refused or not
    // started, with the reason.
    int status = 12;
    int waitStatus = 0;
    struct rusage usage {};
    std::string reason;
    std::string stepDir;
};

// A step id that may name a directory: letters, digits, '.', '-', '_', and
// neither empty, "." nor "..".
bool stepIdIsPlainName(const std::string& id);

// The owner of a step, resolved by name in the local passwd.
struct StepOwner {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};
// False with the reason for a user unknown here or one of uid 0.
bool resolveStepOwner(const std::string& name, StepOwner* out, std::string* why);

// Makes executeDir/stepId afresh for a run: whatever was there is removed
// first (links are removed, never followed); the new directory is root's,
// mode 0700, until handStepDirectory gives it to the owner.
bool makeStepDirectory(const std::string& executeDir, const std::string& stepId, std::string* path, std::string* why);
// Gives the step directory to its owner, mode 0700; refuses a path that is
// a link or not a directory.
bool handStepDirectory(const std::string& path, const StepOwner& owner, std::string* why);

// The step's program started as its owner: `pid` is the program's process
// (also its process group and session) once it was executed; -1 with the
// reason when it was refused or could not be executed (nothing runs then).
struct StepStart {
    pid_t pid = -1;
    std::string reason;
    std::string stepDir;
};
StepStart startStepAsOwner(const StepRunSpec& spec);

// start, then wait for the end.
StepRunResult runStepAsOwner(const StepRunSpec& spec);
