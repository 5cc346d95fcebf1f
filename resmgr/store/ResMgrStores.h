// The resource manager's stores of the jobs and steps that the schedds'
// events report: "jobpath" keyed by job identifier and "steppath" (traced
// as "global_steppath") keyed by step identifier.  Both are ordered by the
// byte order of the identifiers, so "J10" comes before "J9".
#pragma once

#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/text/BTreeManager.h"
#include "tqrapi/text/tqstring.h"

// Compare a stored job's (step's) identifier with a key string: 0 when
// equal, -1 when the record's identifier sorts first, 1 otherwise.
int job_id_compare(void* stored_job, void* key);
int step_id_compare(void* stored_step, void* key);

using ResMgrJobStore = BTreeManager<Job, string>;
using ResMgrStepStore = BTreeManager<Step, string>;
