// Looking for processes by reading /proc directly (no ps, no shell).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Processes whose executable's file name is `exeName` and whose effective
// user is `euid`, in increasing pid order; the calling process is left out.
std::vector<pid_t> tq_find_processes(const std::string& exeName, uid_t euid, const std::string& procRoot = "/proc");

// The local master daemon: the first process whose executable is
// "Talvo_master" running with root's rights; 0 when there is none.
pid_t tq_find_master_pid(const std::string& procRoot = "/proc");
