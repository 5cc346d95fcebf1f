// The starter's run of one step as its owner: the user is resolved by name
// on this machine (never from wire ids), root and unknown users are
// refused, the program runs in a per-step directory under the execute
// directory, after tqcheckpriv has checked the step's files as the user,
// with exactly the step's arguments and environment and no shell.
// It forks and resolves groups in the child: call it from the starter, a
// process of one thread.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

struct StepRunSpec {
    std::string stepId;
    std::string user;         // the job's owner, by name
    std::string executeDir;   // the machine's execute directory
    std::string executable;   // program to run (absolute)
    std::vector<std::string> args;  // argv[1..]
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string iwd;          // initial directory ("" = the step directory)
    std::string input = "/dev/null", output = "/dev/null", error = "/dev/null";
    std::string checkpriv;    // tqcheckpriv ("" = no check)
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

StepRunResult runStepAsOwner(const StepRunSpec& spec);
