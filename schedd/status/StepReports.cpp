/*
 * Tells the local central manager, and the managers of the clusters a step spans, that a job step
 * changed state. A reporter method filters the step through gate, picks a command code, builds a
 * transaction and hands it to queueLocal or queueCluster; do_command later writes the record and
 * reads the acknowledgement. For a scale-across step, most reports first call themselves once per
 * cluster with a cluster name, then report locally. Without a queue callback the transaction is
 * discarded.
 */
#include "schedd/status/StepReports.h"

#include "schedd/model/StepStates.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqformats.h"
#include "tqrapi/trans/TransThread.h"

namespace {

std::string timeText(time_t t) {
  // Zero stands for a step with no dispatch time, so it must not be formatted as a date in 1970.
  if (t == 0) return "UNKNOWN";
  char buf[64];
  return NLS_Time_r(buf, sizeof buf, t);
}

// Step state, local code, cluster code.
constexpr int kReportCodes[][3] = {
    {Step::PENDING, 114, 179},  {Step::RUNNING, 9, 175},  {Step::COMPLETED, 10, 178}, {Step::REJECTED, 11, 174},
    {Step::REMOVED, 8, 176},    {Step::VACATED, 12, 177}, {Step::PREEMPTED, 98, -1},
};

// Kept out of the table because the state alone cannot select it: a resumed step is RUNNING too,
// and only its previous state tells the two apart.
constexpr int kResumedCode = 99;

}  // namespace

int scheddLocalReportCode(int state) {
  for (const auto& r : kReportCodes)
    if (r[0] == state) return r[1];
  return -1;
}

// PREEMPTED has a row but no cluster code, so it gives -1 just as an unlisted state does, while
// its local code is 98.
int scheddClusterReportCode(int state) {
  for (const auto& r : kReportCodes)
    if (r[0] == state) return r[2];
  return -1;
}

// ---- the requests ----------------------------------------------------------------

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, ScheddStep* ss)
    : OutboundTransAction(code, TQ_SOCK_STREAM) {
  setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
  // Everything do_command needs from the step is taken here; it does not go back to the ScheddStep
  // when the record is sent.
  if (ss) {
    stepId_ = ss->id;
    if (ss->step) dispatchTime_ = static_cast<int>(ss->step->dispatchTime);
  }
  dprintfx(0x100000, "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
           stepId_.c_str(), timeText(dispatchTime_).c_str());
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string& stepId)
    : OutboundTransAction(code, TQ_SOCK_STREAM), stepId_(stepId) {
  setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
  dprintfx(0x100000, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId_.c_str());
}

void JobStatusOutboundTransaction::set_thread_control() { tqtrans::loseControl(); }

// Adds fields between the dispatch time and the end of the record; false makes do_command give up
// with status 0. Here only command 12, the local VACATED report, has one, and only for a peer
// above version 201: version 201 gets two fields, version 202 gets three. The cluster's vacate
// code, 177, adds none.
bool JobStatusOutboundTransaction::sendExtra(TqStream& s) {
  if (command() != 12 || remoteVersion() <= 201) return true;
  if (s.route(vacateHold_)) return true;
  dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix(), stepId_.c_str());
  return false;
}

void JobStatusOutboundTransaction::do_command() {
  TqStream* s = stream();
  const std::string when = timeText(dispatchTime_);
  const char* id = stepId_.c_str();
  dprintfx(0x100000, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", prefix(), id,
           when.c_str());
  // Failure is the starting assumption, so every early return below leaves status 0; only a
  // complete exchange reaches the 1 at the end.
  setStatus(0);
  if (!s) return;
  s->encode();
  if (!s->route(stepId_)) {
    dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix(), id);
    return;
  }
  if (!s->route(dispatchTime_)) {
    dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
             prefix(), when.c_str(), id);
    return;
  }
  if (!sendExtra(*s)) return;
  if (!s->endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", prefix(), id);
    return;
  }
  // The stream changes direction here: the record must be ended before the reply can be read from
  // the same stream.
  s->decode();
  int ack = 0;
  // The arrival of the reply is what counts, not the value in ack; the rest of its record is
  // skipped as well.
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
             prefix(), id);
    return;
  }
  setStatus(1);
}

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(int code, ScheddStep* ss, int completion)
    : JobStatusOutboundTransaction(code, ss), completion_(completion) {}

bool CMCompletionOutboundTransaction::sendExtra(TqStream& s) {
  if (s.route(completion_)) return true;
  dprintfx(D_ALWAYS, "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
           completion_, stepId_.c_str());
  return false;
}

CMRejectOutboundTransaction::CMRejectOutboundTransaction(int code, ScheddStep* ss, const string& machine)
    : JobStatusOutboundTransaction(code, ss), machine_(machine) {}

// The machine name is sent even when empty, as it is for a rejection reported through tellCM, so
// the record keeps its three fields.
bool CMRejectOutboundTransaction::sendExtra(TqStream& s) {
  if (s.route(machine_)) return true;
  dprintfx(D_ALWAYS, "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
           machine_.c_str(), stepId_.c_str());
  return false;
}

// ---- the reports -----------------------------------------------------------------

bool ScheddStepReporter::gate(ScheddStep* ss, const char* fn) {
  if (!ss || !ss->step) return false;
  Job* j = ss->step->job();
  const char* sched = j ? j->schedulerId.c_str() : "";
  // A step with no job or an empty scheduler id passes as well; only a different, named scheduler
  // is turned away. Callers rely on a true result to use ss->step without a check.
  if (!*sched || strcmpx(sched, kScheddCmSchedulerId) == 0) return true;
  dprintfx(0x20000, "%s: The step %s is not from Talvo scheduler.\n", fn, ss->id.c_str());
  return false;
}

void ScheddStepReporter::toCluster(const string& cluster, OutboundTransAction* tx) {
  if (queueCluster) {
    queueCluster(cluster, tx);
    return;
  }
  dprintfx(0x20000, "tellCM: No queue to the central manager of cluster %s; command %d for it is dropped.\n",
           cluster.c_str(), tx->command());
  // The transaction was never queued, so it is disposed of through its reference count, not with
  // delete.
  tx->get_ref(nullptr);
  tx->rel_ref(nullptr);
}

template <class F>
void ScheddStepReporter::eachCluster(ScheddStep* ss, F f) {
  ZmStep::cursor_t cur = nullptr;
  // Names are gathered before f runs, so the cursor walk is over by the time reports are built and
  // queued.
  std::vector<string> names;
  for (StepClusterObject* c = ss->step->firstStepCluster(cur); c; c = ss->step->nextStepCluster(cur))
    names.push_back(c->name);
  for (const string& n : names) f(n);
}

// A null cluster means the local manager and the local code column; a name selects the cluster
// column. REJECTED thus gives 11 or 174, and needs the reject transaction in both cases because
// its record has an extra field.
void ScheddStepReporter::tellCM(ScheddStep* ss, int state, const string* cluster) {
  if (!gate(ss, "tellCM")) return;
  const int code = cluster ? scheddClusterReportCode(state) : scheddLocalReportCode(state);
  OutboundTransAction* tx = state == Step::REJECTED
                                ? new CMRejectOutboundTransaction(code, ss, string())
                                : new JobStatusOutboundTransaction(code, ss);
  // Returning here ends the recursion: tellClusterCMs calls back with a name, and that call must
  // not fan out again.
  if (cluster) {
    toCluster(*cluster, tx);
    return;
  }
  if (ss->step->isScaleAcross()) tellClusterCMs(ss, state);
  doTellCM(tx, ss, state);
}

void ScheddStepReporter::tellCMCompletion(ScheddStep* ss, int state, int completionCode, const string* cluster) {
  if (!gate(ss, "tellCM")) return;
  if (state != Step::COMPLETED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
             ss->id.c_str());
    return;
  }
  if (cluster) {
    // 178 here and 10 below are the cluster and local codes of the table's COMPLETED row.
    toCluster(*cluster, new CMCompletionOutboundTransaction(178, ss, completionCode));
    return;
  }
  if (ss->step->isScaleAcross()) tellClusterCMs(ss, state, completionCode);
  doTellCM(new CMCompletionOutboundTransaction(10, ss, completionCode), ss, state);
}

void ScheddStepReporter::tellCMRunning(ScheddStep* ss, int state, int previous) {
  if (!gate(ss, "tellCM")) return;
  if (state != Step::RUNNING) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
             ss->id.c_str());
    return;
  }
  // A step coming from RESUME_PENDING is reported with 99, any other with 9. This report goes to
  // the local manager only.
  const int code = previous == Step::RESUME_PENDING ? kResumedCode : scheddLocalReportCode(Step::RUNNING);
  doTellCM(new JobStatusOutboundTransaction(code, ss), ss, state);
}

void ScheddStepReporter::tellCMReject(ScheddStep* ss, int state, const string& rejectMachine, const string* cluster) {
  if (!gate(ss, "tellCM")) return;
  if (state != Step::REJECTED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
             ss->id.c_str());
    return;
  }
  if (cluster) {
    toCluster(*cluster, new CMRejectOutboundTransaction(174, ss, rejectMachine));
    return;
  }
  if (ss->step->isScaleAcross()) tellClusterCMs(ss, state, rejectMachine);
  doTellCM(new CMRejectOutboundTransaction(11, ss, rejectMachine), ss, state);
}

void ScheddStepReporter::tellClusterCMs(ScheddStep* ss, int state) {
  if (!gate(ss, "tellClusterCMs")) return;
  // The non-null name sends the call into tellCM's cluster branch; the two overloads below do the
  // same for completions and rejections.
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
  // Both a start and a resume arrive as RUNNING, so the command code decides. Only a resume
  // changes the logged text and, for an API job, notifies the API process, before the report is
  // queued.
  if (state == Step::RUNNING && tx->command() == kResumedCode) {
    text = "JOB_RESUMED";
    if (scheddIsApiJob(ss->step->job()) && tellAPI) tellAPI(ss, state);
  }
  dprintfx(1ULL << 41, "doTellCM: (%s)%s to CM\n", ss->id.c_str(), text.c_str());
  dprintfx(0x100000, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
           ss->id.c_str(), timeText(ss->step->dispatchTime).c_str(), text.c_str(), ss->step->machineCount());
  if (queueLocal) {
    queueLocal(tx);
    return;
  }
  tx->get_ref(nullptr);
  tx->rel_ref(nullptr);
}
