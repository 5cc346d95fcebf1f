// Talvo_starter's run of a step for the autonomous startd: it fetches the
// step, its executable and its credential from the schedd, writes the
// executable into the step's directory and runs it as the owner, speaking
// the startd's channel (StarterChannel.h) on its standard input and output.
#pragma once

#include <string>
#include <vector>

class Job;
class Step;
struct StepRunSpec;

struct StarterRunOptions {
    std::string schedd; // the schedd that ordered the step
    int port = 9605;    // its stream port
    std::string stepId;
    std::string executeDir;
    std::string checkpriv; // tqcheckpriv, run as the owner
    int in = 0, out = 1;   // the channel: commands in, reports out
};

// The whole run; the exit code of the starter (0 once a last report went out).
int starterRun(const StarterRunOptions& o);

// The step's arguments: words separated by blanks and tabs (no quoting,
// nothing expanded).
std::vector<std::string> splitStepArguments(const std::string& text);
// The step's environment "A=1; B=2": entries separated by ';', blanks
// around them dropped; an entry without '=' or with an empty name is left
// out.
std::vector<std::string> splitStepEnvironment(const std::string& text);

// What the step of `job` named `stepId` asks to run, with the executable at
// `executable`; false with the reason when the job has no such step.
bool stepRunSpecFor(Job& job, const std::string& stepId, const std::string& executable, StepRunSpec* out,
                    std::string* why);
// The step's first task's executable name when it can name a file in the
// step directory, else "executable".
std::string stepExecutableName(Step& step);
// The step named `stepId` in the job, or null.
Step* findJobStep(Job& job, const std::string& stepId);
