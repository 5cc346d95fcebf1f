#include "peers/startd/InteractiveStep.h"

#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"

bool jobIsInteractive(const Job& job) { return job.kind == 1; }

bool interactiveProgram(Step& step, std::string* path, std::string* why) {
    Task* t = step.masterTask();
    if (!t) {
        UiList<Node>::cursor_t nc = nullptr;
        while (!t) {
            Node* n = step.nodes.next(nc);
            if (!n) break;
            UiList<Task>::cursor_t tc = nullptr;
            t = n->tasks.next(tc);
        }
    }
    const std::string p = t && t->taskVars() ? t->taskVars()->executable().c_str() : "";
    // The owner's program by its full name: a relative name would be looked
    // up wherever the starter happens to run.
    if (p.empty() || p[0] != '/') {
        *why = p.empty() ? "the interactive step names no program" : "the program " + p + " is not an absolute path";
        return false;
    }
    *path = p;
    return true;
}
