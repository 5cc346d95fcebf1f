// The start of a step on the machines the central manager chose: the
// JobStart request (3, 110), the checks before the start, the step's move
// to Pending with its machines, the start orders down the tree of startds,
// the exec start of a parallel step, and the step's move to Running once
// its startds report.
#pragma once

#include <functional>

#include <cstdint>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqstring.h"

class ScheddStep;
class ScheddSteps;
class StepMachine;
class TqStream;
class ZmStep;

class StepStart {
public:
    explicit StepStart(ScheddSteps& steps) : steps_(steps) {}

    // JobStart (3) and ScaleAcrossDispatch (110): reads the request from the
    // stream and writes the answer to it.  1 when an answer went back; 0
    // when the request could not be read (nothing is answered) or the
    // answer could not be sent.  Runs without the global control lock and
    // holds no lock while it reads the central manager's step or answers:
    // the checks and the start take the step's own lock.
    int jobStartCommand(TqStream& s);

    // The callers of the rest hold the step's write lock and a step
    // reference.
    // 1 started, -1 refused, -4 no job key range yet.
    int initiateStepStart(ScheddStep* record, ZmStep* step);
    // 1 the step and its machines are Pending, -1 refused.
    // `durable` non-null: the Pending state is written without waiting for
    // its sync, and `*durable` names the change (0 when it was synced, or
    // when nothing was written); the caller waits for it before the step's
    // machines hear of the step.
    int markStepPending(ScheddStep* record, uint64_t* durable = nullptr);
    // Running once an interactive job's machines are all ready or another
    // job's first machine runs; nothing otherwise.
    void markStepRunning(ScheddStep* record);
    int dispatchScaleAcross(TqStream& s, ScheddStep* record, ZmStep* step, Vector<string>& clusters);
    // The multi-cluster code's start order of a scale-across step (set by
    // the daemon; unset: the step starts on this cluster's machines).
    static std::function<int(TqStream&, ScheddStep*, ZmStep*, Vector<string>&)> scaleAcrossDispatch;
    // The exec start (64) to the step's first machine.
    void initiateExec(ScheddStep* record, StepMachine* first);

private:
    // Under the step's lock (shared will do).
    bool startable(ScheddStep* record, const string& stepId);
    static ZmStep* startCopy(ZmStep& stored);
    static void releaseCopy(ZmStep* decoded);
    static bool readStep(TqStream& s, ZmStep* decoded, const string& id);
    // Under the step's write lock: the decoded step's machines checked and
    // taken, and the start.
    int startDecoded(TqStream& s, ScheddStep* record, ZmStep& decoded, Vector<string>& clusters);

    ScheddSteps& steps_;
};

// The startd protocol version of a step: the lowest version its assigned
// machines last announced (a machine that announced none counts as this
// release's).
int scheddStepMachineVersion(ZmStep& step);
