// The steps of an interactive job (job kind 1) on the autonomous startd:
// nothing of such a job is spooled, so the starter runs the program that
// the step's executable line names, as the owner, without fetching it; and
// the step's end is reported (11) only once the schedd's CompleteJob (89),
// which follows the job's own process's, asks for it (StepTable).
#pragma once

#include <string>

class Job;
class Step;

// Whether the job is interactive.
bool jobIsInteractive(const Job& job);
// The program an interactive step runs: the absolute path of its first
// task's executable; false with the reason when it names none.
bool interactiveProgram(Step& step, std::string* path, std::string* why);
