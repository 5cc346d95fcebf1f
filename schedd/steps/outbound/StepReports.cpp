/*
 * Picks the request code for a step's new state, builds the matching request and hands it to the
 * local queue or to a cluster's queue. tellCM and its completion, running and reject variants pass
 * gate first, so the code after it can rely on the step record being there. For a scale-across
 * step, tellClusterCMs calls the same function back once per cluster with the cluster's name; that
 * name routes the call to toCluster and so ends the recursion. The local report then leaves
 * through doTellCM. A request handed to a queue is not touched here again.
 */
#include "schedd/steps/outbound/StepReports.h"

#include "schedd/steps/state/StepStates.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"

namespace {

// A time of 0 is logged as UNKNOWN instead of as the epoch date. The std::string result copies the
// text before buf goes out of scope.
std::string timeText(time_t t) {
    if (t == 0) return "UNKNOWN";
    char buf[64];
    return NLS_Time_r(buf, sizeof buf, t);
}

// Step state and the code of its report to another cluster's central manager.
constexpr int kClusterCodes[][2] = {
    {Step::PENDING, 179},  {Step::RUNNING, 175}, {Step::COMPLETED, 178},
    {Step::REJECTED, 174}, {Step::REMOVED, 176}, {Step::VACATED, 177},
};

constexpr int kResumedCode = 99;

} // namespace

int scheddLocalReportCode(int state) {
    // codeForState gives 0 for a rejected step, so this case must come first; otherwise the 0
    // would become -1 below and tellCM would queue no rejection.
    if (state == Step::REJECTED) return 11; // CMReject
    const int c = JobStatusOutboundTransaction::codeForState(state);
    return c ? c : -1;
}

// A state outside the table gives -1. PREEMPTED, for instance, has the local code 98 but no
// cluster code, so tellCM with a cluster name logs that and queues nothing.
int scheddClusterReportCode(int state) {
    for (const auto& r : kClusterCodes)
        if (r[0] == state) return r[1];
    return -1;
}

// ---- the requests ----------------------------------------------------------------

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(int code, ScheddStep* ss, int completion)
    : JobStatusOutboundTransaction(code, ss, ss && ss->step ? ss->step->dispatchTime : 0), completion_(completion) {}

int CMCompletionOutboundTransaction::sendMore(TqStream& s) {
    // Runs inside do_command, before the end of the record. Returning 0 makes do_command skip the
    // end of record and set status 0.
    if (s.route(completion_)) return 1;
    dprintfx(D_ALWAYS,
             "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
             completion_, stepId().c_str());
    return 0;
}

CMRejectOutboundTransaction::CMRejectOutboundTransaction(int code, ScheddStep* ss, const string& machine)
    : JobStatusOutboundTransaction(code, ss, ss && ss->step ? ss->step->dispatchTime : 0), machine_(machine) {}

int CMRejectOutboundTransaction::sendMore(TqStream& s) {
    if (s.route(machine_)) return 1;
    dprintfx(D_ALWAYS,
             "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
             machine_.c_str(), stepId().c_str());
    return 0;
}

// ---- the reports -----------------------------------------------------------------

bool ScheddStepReporter::gate(ScheddStep* ss, const char* fn) {
    if (!ss || !ss->step) return false;
    Job* j = ss->step->job();
    // A step without a job, or whose job names no scheduler, passes the gate; only a different,
    // non-empty scheduler id stops the report.
    const char* sched = j ? j->schedulerId.c_str() : "";
    if (!*sched || strcmpx(sched, kScheddCmSchedulerId) == 0) return true;
    dprintfx(D_DAEMON, "%s: The step %s is not from Talvo scheduler.\n", fn, ss->id.c_str());
    return false;
}

void ScheddStepReporter::toCluster(const string& cluster, OutboundTransAction* tx) {
    if (queueCluster) {
        queueCluster(cluster, tx);
        return;
    }
    dprintfx(D_DAEMON, "tellCM: No queue to the central manager of cluster %s; command %d for it is dropped.\n",
             cluster.c_str(), tx->command());
    // No queue took the request, so taking and giving back one reference here is what releases it.
    // The log line above must come first because it still reads the command.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}

template <class F>
void ScheddStepReporter::eachCluster(ScheddStep* ss, F f) {
    ZmStep::cursor_t cur = nullptr;
    // The names are copied before f runs, so the cursor walk over the step's clusters is finished
    // by the time requests are built and queued.
    std::vector<string> names;
    for (StepClusterObject* c = ss->step->firstStepCluster(cur); c; c = ss->step->nextStepCluster(cur))
        names.push_back(c->name);
    for (const string& n : names) f(n);
}

void ScheddStepReporter::tellCM(ScheddStep* ss, int state, const string* cluster) {
    if (!gate(ss, "tellCM")) return;
    // The cluster pointer selects the code set: COMPLETED becomes 178 for a cluster and 10 for the
    // local central manager. The check for -1 comes before any request is allocated, so the early
    // return has nothing to release.
    const int code = cluster ? scheddClusterReportCode(state) : scheddLocalReportCode(state);
    if (code < 0) {
        // No report carries this state: nothing is queued.
        dprintfx(D_ALWAYS, "tellCM: Step %s: the state %s has no report to the central manager; none is sent.\n",
                 ss->id.c_str(), Step::stateName(state));
        return;
    }
    // A rejection reported through here carries an empty machine name, because the receiver
    // expects the machine field in the record; tellCMReject fills it in.
    OutboundTransAction* tx = state == Step::REJECTED
                                  ? new CMRejectOutboundTransaction(code, ss, string())
                                  : new JobStatusOutboundTransaction(code, ss, ss->step->dispatchTime);
    if (cluster) {
        toCluster(*cluster, tx);
        return;
    }
    // The cluster reports are queued before the local one. The nested calls get a cluster name and
    // return above, so they never reach this line.
    if (ss->step->isScaleAcross()) tellClusterCMs(ss, state);
    doTellCM(tx, ss, state);
}

void ScheddStepReporter::tellCMCompletion(ScheddStep* ss, int state, int completionCode, const string* cluster) {
    if (!gate(ss, "tellCM")) return;
    if (state != Step::COMPLETED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 ss->id.c_str());
        return;
    }
    if (cluster) {
        // 178 is the cluster code of COMPLETED, as in kClusterCodes; the local report below uses
        // 10, as codeForState does. Change them together.
        toCluster(*cluster, new CMCompletionOutboundTransaction(178, ss, completionCode));
        return;
    }
    if (ss->step->isScaleAcross()) tellClusterCMs(ss, state, completionCode);
    doTellCM(new CMCompletionOutboundTransaction(10, ss, completionCode), ss, state);
}

void ScheddStepReporter::tellCMRunning(ScheddStep* ss, int state, int previous) {
    if (!gate(ss, "tellCM")) return;
    if (state != Step::RUNNING) {
        dprintfx(
            D_ALWAYS,
            "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
            ss->id.c_str());
        return;
    }
    // The previous state tells a resume from a first start: RESUME_PENDING to RUNNING sends 99,
    // any other previous state sends 9.
    const int code = previous == Step::RESUME_PENDING ? kResumedCode : scheddLocalReportCode(Step::RUNNING);
    doTellCM(new JobStatusOutboundTransaction(code, ss, ss->step->dispatchTime), ss, state);
}

void ScheddStepReporter::tellCMReject(ScheddStep* ss, int state, const string& rejectMachine, const string* cluster) {
    if (!gate(ss, "tellCM")) return;
    if (state != Step::REJECTED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 ss->id.c_str());
        return;
    }
    if (cluster) {
        toCluster(*cluster, new CMRejectOutboundTransaction(174, ss, rejectMachine));
        return;
    }
    // Each cluster gets its own request with the same rejecting machine, since every queue takes
    // over the request it is given.
    if (ss->step->isScaleAcross()) tellClusterCMs(ss, state, rejectMachine);
    doTellCM(new CMRejectOutboundTransaction(11, ss, rejectMachine), ss, state);
}

void ScheddStepReporter::tellClusterCMs(ScheddStep* ss, int state) {
    if (!gate(ss, "tellClusterCMs")) return;
    eachCluster(ss, [&](const string& c) { tellCM(ss, state, &c); });
}

void ScheddStepReporter::tellClusterCMs(ScheddStep* ss, int state, int completionCode) {
    if (!gate(ss, "tellClusterCMs")) return;
    eachCluster(ss, [&](const string& c) { tellCMCompletion(ss, state, completionCode, &c); });
}

void ScheddStepReporter::tellClusterCMs(ScheddStep* ss, int state, const string& rejectMachine) {
    if (!gate(ss, "tellClusterCMs")) return;
    eachCluster(ss, [&](const string& c) { tellCMReject(ss, state, rejectMachine, &c); });
}

void ScheddStepReporter::doTellCM(OutboundTransAction* tx, ScheddStep* ss, int state) {
    std::string text = Step::stateName(state);
    // Only tellCMRunning builds a request with the resumed code, so a RUNNING report from tellCM
    // keeps the plain state name and does not call tellAPI. The command is read before the request
    // is queued.
    if (state == Step::RUNNING && tx->command() == kResumedCode) {
        text = "JOB_RESUMED";
        if (scheddIsApiJob(ss->step->job()) && tellAPI) tellAPI(ss, state);
    }
    dprintfx(1ULL << 41, "doTellCM: (%s)%s to CM\n", ss->id.c_str(), text.c_str());
    dprintfx(D_PROGRESS, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             ss->id.c_str(), timeText(ss->step->dispatchTime).c_str(), text.c_str(), ss->step->machineCount());
    // The queue's return value is ignored: the request belongs to it whatever the result, so
    // nothing may be released after this call.
    if (queueLocal) {
        queueLocal(tx);
        return;
    }
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
}
