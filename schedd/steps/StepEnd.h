// The ways a dispatched step leaves its machines: vacated (back to Idle, or
// ended when it may not run again), rejected by a startd or by the schedd
// itself (back to Idle, held or cancelled at the reject limit), resumed
// after a preemption, removed on request, held, and ended as removed when
// it may not be restarted.
//
// Every operation runs under the step's write lock, held by its caller.
#pragma once

#include "schedd/support/OwnerMail.h"

class ScheddStep;
class ScheddSteps;

class StepEnd {
public:
    explicit StepEnd(ScheddSteps& steps) : steps_(steps) {}

    // Vacate Pending while a machine still runs the step; then Idle, or the
    // removal of a step that may not be restarted.
    void vacateStep(ScheddStep* record, int* value);
    // A startd refused the step on machine `index`: Reject Pending until
    // every machine has let it go, then Idle (held at the reject limit), or
    // cancelled at the limit.
    void rejectStep(ScheddStep* record, int index);
    // A start the schedd refuses: Not Run for an interactive job, else back
    // to Idle with the central manager told.  `counted` false: the refusal
    // is the schedd's own drain, which neither counts against the step's
    // reject limit nor mails its owner.
    void scheddRejectStep(ScheddStep* record, bool counted = true);
    // A resumed step runs again (Running) or waits for its machines
    // (Pending); unchanged while its machines disagree.
    void resumeStep(ScheddStep* record);
    // The removal of a step on request; nothing for a step whose end is
    // already under way.
    void doJobRemoveCommand(ScheddStep* record, int* value);
    // A step that may not go back to Idle ends as removed, its owner told
    // with mail kind `mail`.
    void completeNonRestartableJob(ScheddStep* record, OwnerMail::MailId mail);
    // Asks the central manager to put the step on hold (0 user, 1 system),
    // for jobs of its own scheduling only (StepOrders::holdStep).
    void holdStep(ScheddStep* record, int holdType);

private:
    // At the reject limit the step is cancelled (true: it is ended) or held,
    // its owner told either way.
    bool endAtRejectLimit(ScheddStep* record);

    ScheddSteps& steps_;
};
