// tqrctl, the control command: starts, stops, drains, resumes and
// reconfigures the daemons of this machine, of one machine (-h) or of every
// machine of the cluster (-g).
//
// The whole run after the frame's start-up is tqrctl_run, so that the unit
// tests drive it with a command object of their own (programs recorded,
// control requests answered as they choose).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tqrapi/cmdapi/ControlCommand.h"

struct TqrctlHooks {
    // Makes the command object (may throw a TqError*).
    std::function<ControlCommand*(const char* program)> makeCommand;
    // The pause after a host (100 ms).
    std::function<void()> pause;
    // Whether a path names an existing file (TQ_RSH_COMMAND).
    std::function<bool(const std::string& path)> exists;
    // Runs a program before any command object exists (the local "rmshm").
    std::function<ControlRun(const std::vector<std::string>& argv)> runEarly;
    // The LANG of the environment (null: not set).
    const char* lang = nullptr;
};

// The hooks of the program: the real command object, a 100 ms sleep, stat,
// fork and exec, getenv("LANG").
TqrctlHooks tqrctl_default_hooks();

// Runs the command line after the frame has started (printers, the text
// check).  Answers the exit code.
int tqrctl_run(int argc, char** argv, const TqrctlHooks& hooks);
