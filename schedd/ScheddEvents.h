// The schedd's registered schedulers and the job events it sends them.
//
// The resource manager passes the registrations on with 210 (the whole list
// after each ScheddReset, with its own registration first; then each
// registration made or withdrawn).  The schedd keeps them in one
// SchedulerRegistrationManager and sends every registered scheduler, the
// resource manager among them, the events of its jobs as RmApiEvent (203):
//   add job        a job taken in by the intake, once it is in the trees;
//   update step    a step whose start went out (its machines);
//   state change   a step's new state from the status machine, and the
//                  removal of a step that never ran;
//   delete job     a job leaving the trees;
//   all jobs       every job of the trees that a newly added registration
//                  may see (its scheduler's, or all for "NULL").
// With no registration nothing is built.
//
// Locks: "scheduler_registrations" is a leaf; it is taken for writing around
// each event queued, never while the tree lock is asked for (the all-jobs
// event's jobs are collected before it is taken).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tqrapi/job/SchedulerRegistrations.h"

class Job;
class Step;
class ScheddTrees;

// The process's list (made on first use).
SchedulerRegistrationManager& scheddRegistrations();

// The events.  Each is queued to the registrations it is for; none is built
// while no scheduler is registered.
void scheddAddJobEvent(Job* job);
void scheddUpdateStepEvent(Step* step);
// The step's state as it now is (its previous state, state time, completion
// date and exit code go with it).
void scheddStepStateEvent(Step* step);
void scheddDeleteJobEvent(Job* job);

// The schedd's current resource manager (the daemon installs it): only it
// may send the registration list.
void scheddSetResourceManagerSource(std::function<std::string()> source);
std::string scheddCurrentResourceManager();

// The change that a registration list (210) asks for, applied under the
// lock: 0 replace the list, 1 add, 2 remove.  Each added registration gets
// one all-jobs event with the jobs of `trees` it may see (none: no event).
// Answers 0, or -1 for an action that is none of the three (nothing
// changes).
int scheddApplyRegistrations(ContextList<SchedulerRegistration>& list, int action, ScheddTrees* trees);
