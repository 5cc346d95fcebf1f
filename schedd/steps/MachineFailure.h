// MachineFailure (2): the central manager tells the schedd that machines
// assigned to a step have failed.  Each named machine still running the
// step is set to 14 (vacated) there, the last of them gets the list of the
// failed machines as its message, the step is stored and the central
// manager answered; then the step status machine takes the last machine's
// new status as if that machine had reported it.  When the answer cannot
// be sent the change is undone and the step stored again, so that a
// central manager that did not hear the answer can send the request again.
//
// The answer: 1 changed and stored; 0 the job queue could not store the
// step (nothing changed); -1 the step is unknown or a named machine is not
// one of its machines (nothing changed); -2 no machine needed a change.
//
// The caller (the request handler) holds the global control lock; the
// exchange takes the step's reference and write lock itself.
#pragma once

#include <string>
#include <vector>

class ScheddStep;
class ScheddSteps;
class TqStream;

class StepMachineFailure {
public:
    explicit StepMachineFailure(ScheddSteps& steps) : steps_(steps) {}

    // Reads the request from `s`, changes the statuses and answers; `peer`
    // names the sender in the logs.  False when the request could not be
    // read or the answer not sent (the transaction failed).  With a
    // `cluster` (the central manager of that member cluster sent it) every
    // named machine must be one that cluster gave the scale-across step,
    // else the answer is -1 and nothing changes.
    bool command(TqStream& s, const char* peer, const std::string& cluster = std::string());

    // One machine whose status was changed: its index in the step and what
    // it was before.
    struct Changed {
        int index = -1;
        int previous = 0;
        int messageCount = 0;
        int messageLevel = 0;
    };
    // The change itself, under the step's write lock: fills `changed` and
    // `last` (the index of the last machine changed).
    int updateStatusObjects(ScheddStep* ss, const std::vector<std::string>& names, std::vector<Changed>* changed,
                            int* last);
    // Puts the changed statuses back as they were.
    static void undo(ScheddStep* ss, const std::vector<Changed>& changed);

private:
    ScheddSteps& steps_;
};
