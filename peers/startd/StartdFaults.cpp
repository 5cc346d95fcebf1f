// The startd stand-in's test faults: a startd that ignores or refuses the
// schedd's StartdVacate (56) and CompleteJob (89), and one that dies
// (SIGKILL) under a running step, for the schedd's forced transitions.
#include <signal.h>
#include <unistd.h>

#include "peers/startd/StartdStandIn.h"
#include "tqrapi/log/dprintf.h"

bool takeStartdFaultOption(const std::string& arg, const std::function<bool(std::string*)>& value, StartdOptions* out,
                           std::string* why) {
    using F = StartdOptions::RequestFault;
    if (arg == "--die-running") {
        out->dieRunning = true;
        return true;
    }
    if (arg != "--on-vacate" && arg != "--on-complete") return false;
    std::string v;
    F f;
    if (!value(&v)) v.clear();
    if (v == "answer")
        f = F::ANSWER;
    else if (v == "ignore")
        f = F::IGNORE;
    else if (v == "refuse")
        f = F::REFUSE;
    else {
        *why = arg + " needs answer, ignore or refuse";
        return true;
    }
    (arg == "--on-vacate" ? out->onVacate : out->onComplete) = f;
    return true;
}

std::optional<bool> startdRequestFault(const StartdOptions& o, int code, int* answer) {
    using F = StartdOptions::RequestFault;
    F f = code == STARTD_VACATE ? o.onVacate : code == STARTD_COMPLETE ? o.onComplete : F::ANSWER;
    if (f == F::ANSWER) return std::nullopt;
    if (f == F::IGNORE) return true;
    // The refusals: the startd does not know the step.
    *answer = code == STARTD_VACATE ? -1 : 0;
    return false;
}

void startdDieIfAsked(const StartdOptions& o, const std::string& program, const std::string& step) {
    if (!o.dieRunning) return;
    dprintfx(D_ALWAYS, "%s: step %s runs; the startd dies now (--die-running).\n", program.c_str(), step.c_str());
    // The running report is on its way to the schedd; give it a moment.
    ::sleep(1);
    ::kill(::getpid(), SIGKILL);
}
