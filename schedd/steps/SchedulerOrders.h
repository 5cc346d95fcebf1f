// The requests of a registered external scheduler on its jobs:
//
//   RmJobStepStartCmd (217)   start an Idle step on the machines, tasks and
//                             CPUs the scheduler chose;
//   JobControlPreempt (222)   preempt a step, or every step of a job;
//   JobControlResumeCmd (221) resume them;
//   DeleteJob (204)           delete a job none of whose steps runs;
//   JobIdle (205)             put vacated, rejected or held steps back to Idle;
//   JobControlSigCmd (220)    remove, vacate, vacate and hold, or signal steps.
//
// Each exchange reads its request from the stream, works on the steps one
// at a time (each looked up by its id, with a reference, under its write
// lock) and answers.  The callers (the request handlers) hold the global
// control lock.  A request that names a job works on the job's steps in
// the job's order; the job is referenced only while their ids are taken.
#pragma once

#include <string>
#include <vector>

#include "tqrapi/text/tqstring.h"

class RmStartJobStepParms;
class ScheddStep;
class ScheddSteps;
class TqStream;
class ZmStep;

class SchedulerOrders {
public:
    explicit SchedulerOrders(ScheddSteps& steps) : steps_(steps) {}

    // 217; `fenced`: the schedd's fence mark.
    void rmStartJobStep(TqStream& s, bool fenced);
    void jobControlPreempt(TqStream& s);
    void jobControlResume(TqStream& s);
    void jobDelete(TqStream& s);
    void jobIdle(TqStream& s);
    void jobControlSignal(TqStream& s);

    // Builds the step's nodes, tasks, machines and network usages from the
    // assignment (the caller holds the step's write lock and has checked
    // the step's type and machines).
    void assignResources(ZmStep* step, RmStartJobStepParms& parms);

    // How an id text turned into the ids of the steps to work on.
    enum IdList { ID_STEP, ID_JOB, ID_UNPARSABLE, ID_NO_JOB };
    // `prefix` names the request in the log ("IDLE", "PREEMPT" ...).
    IdList stepIds(const string& text, std::vector<string>& ids, const char* prefix, const char* jobPrefix);

private:
    // Why an assignment cannot be started ("" when it can).
    std::string assignmentFault(ZmStep* step, RmStartJobStepParms& parms);

    ScheddSteps& steps_;
};
