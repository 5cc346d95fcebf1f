// The requests the external scheduler stand-in sends a schedd: its own
// step starts (RmJobStepStartCmd, 217) and, from a test script, DeleteJob
// (204), JobIdle (205), JobControlSigCmd (220), JobControlResumeCmd (221)
// and JobControlPreempt (222).  Each goes from an application interface
// process (sender kind 8) to the schedd (2) and reads back integer
// answers, each in a record of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/lib/PeerRequest.h"

class RmStartJobStepParms;
class TqStream;

// What one exchange gave: the integers read, in order.
struct ExtAnswers {
    bool sent = false;
    std::vector<int> ints;
};

// Sends one request to host:port (a path: that Unix socket): `body` writes
// the items; up to `answers` integers are read back (a negative count: until
// the schedd ends the connection).  Waits at most `timeoutMs`.
ExtAnswers extSendRequest(const std::string& host, int port, int code, std::function<bool(TqStream&)> body, int answers,
                          int timeoutMs);

// One machine of a step start, as a script or the first fit names it.
struct ExtMachine {
    std::string name;
    int taskCount = 0;
    std::vector<std::pair<int, std::vector<int>>> tasks; // task id, CPU numbers
};

// The parameters of a start (one reference for the caller).
RmStartJobStepParms* extStartParms(const std::string& stepId, const std::vector<ExtMachine>& machines, int startFlag);
// The machines as the record file shows them: [NAME:COUNT{ID=CPU+CPU,...},...].
std::string extRenderMachines(const std::vector<ExtMachine>& machines);
// Parses "NAME[:COUNT[:ID=CPU+CPU,ID=CPU...]]"; false for anything else.
bool extParseMachine(const std::string& text, ExtMachine* out);

// First fit: the first `machines` machines in name order that have a free
// slot, each running `tasks` tasks (task ids from 0 across the step, the
// slot's number as the CPU of each).  Takes the slots and answers true, or
// answers false and takes nothing when fewer machines have one free.
// `slots` holds each machine's slots, true while taken; `held` gets the
// (machine, slot) pairs taken.
bool extFirstFit(std::map<std::string, std::vector<bool>>& slots, int machines, int tasks,
                 std::vector<ExtMachine>* chosen, std::vector<std::pair<std::string, int>>* held);
