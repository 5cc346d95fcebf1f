/*
 * Writes the mail that tells a job's owner what became of a step. notifyUser filters state changes
 * and runs the tracker, sendMail checks the step's notification setting, picks a mailer and
 * recipient, and calls the body writer that belongs to the mail id; the writers append lines to
 * that mailer, and sendMail sends it at the end. The state being reported is kept in mailState_
 * while a body is written, because the step itself may not have reached it yet. sendUserMail is a
 * separate path for a ready-made message that has no step behind it.
 */
#include "schedd/support/OwnerMail.h"

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqMailer.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"

namespace {

constexpr int SET = 20;

// A catalogued line, formatted first and appended as plain text (so that
// a percent sign in a job's text is written as it stands).
template <typename... A>
void line(Mailer& mail, int number, const char* text, A... args) {
    ::string buf;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfToBuf(buf, D_PLAIN | D_CATALOG, SET, number, text, args...);
#pragma GCC diagnostic pop
    mail.append_line(buf);
}

// ctime_r's form: 24 characters and a newline.
::string ctimeText(time_t t) {
    char buf[64] = {0};
    // The fallback is a bare newline because formats such as "Submitted at: %s" have none of their
    // own and rely on the one in the time text.
    if (!ctime_r(&t, buf)) return ::string("\n");
    return ::string(buf);
}

// True when some machine's status has a message level above 1. machineStatus can be shorter than
// the machine count or hold nulls, and both are passed over as no error.
bool errorFlag(ScheddStep* ss) {
    for (int i = 0; i < ss->machineCount(); ++i) {
        Status* st = i < static_cast<int>(ss->machineStatus.size()) ? ss->machineStatus[i] : nullptr;
        if (st && st->messageLevel > 1) return true;
    }
    return false;
}

// Gives null for an index outside the list as well as for an empty slot, so callers need one
// check. mailJobMaxRejects relies on this when it passes rejectMachineIndex.
Status* statusAt(ScheddStep* ss, int i) {
    if (i < 0 || i >= static_cast<int>(ss->machineStatus.size())) return nullptr;
    return ss->machineStatus[i];
}

// Adds up the starter's seconds over every dispatch of every machine the step has usage for. Both
// results are reset first, so a step without usage reports 0 and earlier values in the arguments
// do not count.
void starterUsage(Step* s, int& user, int& sys) {
    user = sys = 0;
    UiList<MachineUsage>::cursor_t cur = nullptr;
    while (MachineUsage* u = s->machineUsages.next(cur)) {
        for (int i = 0; i < u->dispatchUsage.size(); ++i) {
            if (!u->dispatchUsage[i]) continue;
            user += u->dispatchUsage[i]->starterUsage.userSec;
            sys += u->dispatchUsage[i]->starterUsage.sysSec;
        }
    }
}

} // namespace

OwnerMail::OwnerMail() {
    // The default factory: a cluster name gives a remote mailer already bound to that cluster,
    // null gives a local one. A replacement may return null, in which case sendMail stops without
    // sending.
    makeMailer = [](const ::string* cluster) -> std::unique_ptr<Mailer> {
        if (cluster) {
            auto m = std::make_unique<RemoteMailer>();
            m->setCluster(*cluster);
            return m;
        }
        return std::make_unique<LocalMailer>();
    };
    now = [] { return time(nullptr); };
}

// Decides from the step's notification setting n whether this event is mailed. The two ids for
// non-restartable completion and too many rejects pass under both ERROR and COMPLETE, whatever the
// state, as does a step with the error flag.
bool OwnerMail::wanted(int n, int id, int state, int code, bool error) {
    switch (n) {
        case ALWAYS: return true;
        case ERROR:
            // The mask keeps the low seven bits, where a Unix wait status holds the terminating
            // signal: 0x0009 gives 9 and counts as an error, while 0x0100, a plain exit with 1,
            // gives 0 and does not.
            return id == MAIL_NONRESTARTABLE || id == MAIL_MAX_REJECTS || state == Step::NOT_RUN ||
                   (state == Step::COMPLETED && (code & 0x7f) != 0) || error;
        case COMPLETE:
            // Unlike ERROR, this takes any completed step without looking at its code. A removed
            // or vacated step still needs one of the two ids or the error flag.
            return id == MAIL_NONRESTARTABLE || id == MAIL_MAX_REJECTS || state == Step::COMPLETED ||
                   state == Step::NOT_RUN || error;
        default: return false; // start, never and unknown settings
    }
}

void OwnerMail::notifyUser(ScheddStep* ss, int id, int state) {
    if (!ss || !ss->step) return;
    Step* s = ss->step;
    Job* j = s->job();
    // Comes before the tracker calls, so a job with this flag gets neither a tracker run nor mail.
    if (j && j->apiFlag == 1) return;
    StepVars* v = s->stepVarsIfAny();
    const bool tracker = v && v->tracker.length() > 0;
    // A start is reported to the tracker alone; no mail is written for it, even under ALWAYS.
    if (state == Step::RUNNING) {
        if (tracker && invokeTracker) invokeTracker(ss, state);
        return;
    }
    if (state != Step::COMPLETED && state != Step::REJECTED && state != Step::REMOVED && state != Step::VACATED &&
        state != Step::NOT_RUN)
        return;
    // The tracker runs ahead of the next test, so steps that get no mail because of their flag or
    // job type are still tracked. The notification setting does not affect it either, as sendMail
    // reads that later.
    if (tracker && invokeTracker) invokeTracker(ss, state);
    if ((ss->flags & ScheddStep::FLAG_REMOVE_NOT_RUNNING) || s->jobType == 3) return;
    sendMail(ss, id, state);
}

void OwnerMail::sendMail(ScheddStep* ss, int id, int state) {
    Step* s = ss->step;
    Job* j = s->job();
    const string sid = s->id();
    dprintfx(D_PROGRESS, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", sid.c_str(), id,
             state, static_cast<unsigned>(s->exitCode));
    StepVars* v = s->stepVarsIfAny();
    // A step without step variables is treated as if it had asked for all mail.
    const int n = v ? v->notification : ALWAYS;
    if (!wanted(n, id, state, s->exitCode, errorFlag(ss))) return;

    ::string user = j ? j->owner : ::string();
    std::unique_ptr<Mailer> mail;
    ClusterInfo* ci = j ? j->clusterInfo() : nullptr;
    // A non-empty cluster list marks a step that came from another cluster. The owner's name is
    // then replaced by the submitting user, and the mail goes through the submitting cluster.
    if (ci && ci->clusterList.size() > 0) {
        user = ci->submittingUser;
        dprintfx(D_MULTICLUSTER,
                 "(QELMOR) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer object for "
                 "cluster %s.\n",
                 user.c_str(), ci->submittingCluster.c_str());
        mail = makeMailer(&ci->submittingCluster);
    } else {
        mail = makeMailer(nullptr);
    }
    if (!mail) return;
    const ::string subject = j ? j->name : ::string();
    // An address given by the user replaces both the owner and the submit host, for local and
    // remote steps alike, so the host is passed empty.
    if (v && v->notifyUser.length() > 0)
        mail->initialize(v->notifyUser, ::string(""), subject);
    else
        mail->initialize(user, j ? j->submitHost : ::string(), subject);
    // mailJobCompletion reads this to choose between "Completed at" and "Exited at". It is put
    // back to -1 after the body so that the state does not carry over into a later notice.
    mailState_ = state;
    switch (id) {
        case MAIL_COMPLETION: mailJobCompletion(ss, *mail, nullptr); break;
        case MAIL_NONRESTARTABLE: mailCompleteNonrestartable(ss, *mail); break;
        case MAIL_NOT_RUNNABLE: mailJobNotRunnable(ss, *mail); break;
        case MAIL_MAX_REJECTS: mailJobMaxRejects(ss, *mail, state); break;
        default: break;
    }
    mailState_ = -1;
    mail->send();
}

// Finds the task whose executable and arguments the mail names. A null result has a meaning for
// the callers: stepHeader then writes the interactive heading, and mailJobNotRunnable leaves the
// heading out.
TaskVars* OwnerMail::masterTaskVars(ScheddStep* ss) {
    Step* s = ss->step;
    Task* t = s->masterTask();
    if (!t) {
        // A serial or PVM batch step has one task, not marked as master.
        Job* j = s->job();
        // Tested before the fallback, since taking the first task of a kind 1 job would give it
        // the batch heading.
        if (j && j->kind == 1) return nullptr;
        UiList<Node>::cursor_t nc = nullptr;
        if (Node* node = s->nodes.next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            t = node->tasks.next(tc);
        }
    }
    return t ? t->taskVars() : nullptr;
}

// line1 is a format that must hold exactly one %s, for the step id. It is used only when task
// variables are found; otherwise the fixed interactive line is written.
void OwnerMail::stepHeader(ScheddStep* ss, Mailer& mail, const char* line1) {
    const string sid = ss->step->id();
    if (TaskVars* tv = masterTaskVars(ss)) {
        line(mail, 1, line1, sid.c_str());
        line(mail, 10, "\tExecutable: %s\n", tv->executable().c_str());
        line(mail, 11, "\tExecutable arguments: %s\n", tv->execArgs.c_str());
    } else {
        line(mail, 44, "\nInteractive Talvoren Job Step: %s\n", sid.c_str());
    }
}

// Splits seconds into days, hours, minutes and seconds: 93784 is 1 day with 7384 left, then 2
// hours with 184 left, and prints as "1 02:03:04" after the label. Labels are right-aligned to 25
// columns so that the times line up.
void OwnerMail::mailFormatTime(Mailer& mail, const char* label, int seconds) {
    const int days = seconds / 86400;
    int rest = seconds % 86400;
    const int hours = rest / 3600;
    rest %= 3600;
    mail.append_line("%25s %3d %02d:%02d:%02d\n", label, days, hours, rest / 60, rest % 60);
}

// Writes the full report: heading, machine messages, dispatch counts, dates, then the step's and
// the starter's times. extra is a message for a step that has no machines, and it is ignored when
// there are some.
void OwnerMail::mailJobCompletion(ScheddStep* ss, Mailer& mail, const ::string* extra) {
    Step* s = ss->step;
    Job* j = s->job();
    stepHeader(ss, mail, "\nTalvoren Job Step: %s\n");
    for (int i = 0; i < ss->machineCount(); ++i) {
        Status* st = statusAt(ss, i);
        // A machine with nothing to say gets no "State for machine" line at all.
        if (!st || st->messages.size() < 1) continue;
        const char* name = ss->machines[i] ? ss->machines[i]->name.c_str() : "";
        line(mail, 29, "\tState for machine: %s\n", name);
        for (int k = 0; k < st->messages.size(); ++k) mail.append_line(::string("\t") + st->messages[k] + "\n");
    }
    if (ss->machineCount() <= 0 && extra) mail.append_line(::string("\t") + *extra + "\n");
    // The cast is unchecked, so each step that reaches this report must really be a ZmStep.
    line(mail, 30, "This job step was dispatched to run %d time(s).\n", static_cast<ZmStep*>(s)->runCount);
    line(mail, 31, "This job step was rejected by Starter %d time(s).\n", ss->reject_count);
    const time_t submitted = j ? j->submitTime : 0;
    line(mail, 13, "Submitted at: %s", ctimeText(submitted).c_str());
    if (s->startDate != 0) line(mail, 14, "Started at: %s", ctimeText(s->startDate).c_str());
    // For a step being removed, the stored messages supply the words after "canceled by". They are
    // cleared once written, so that they are not read again as messages of the step.
    if (s->state() == Step::REMOVE_PENDING) {
        string text;
        s->getMessages(text);
        line(mail, 47, "The job step was canceled by %s at: %s\n", text.c_str(), ctimeText(s->completionDate).c_str());
        s->clearMessages();
    }
    // Without a completion date there is no end to report, so both the date line and the real time
    // are left out.
    if (s->completionDate != 0) {
        // The notice comes before the step is moved to its final state.
        if (s->state() == Step::COMPLETED || mailState_ == Step::COMPLETED)
            line(mail, 15, "Completed at: %s", ctimeText(s->completionDate).c_str());
        else
            line(mail, 16, "Exited at: %s", ctimeText(s->completionDate).c_str());
        ::string label;
        dprintfToBuf(label, D_PLAIN | D_CATALOG, SET, 17, "Real Time:");
        // Real time counts from submission, not from the start, so time spent waiting is included:
        // submitted at second 1000, started at 1600 and completed at 2000 gives 1000 seconds,
        // shown as 00:16:40.
        mailFormatTime(mail, label.c_str(), static_cast<int>(s->completionDate - submitted));
    }
    // The label is looked up in the catalog first and then handed to mailFormatTime as data, so a
    // translated label is padded in the same way.
    auto labelled = [&](int number, const char* text, int seconds) {
        ::string label;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        dprintfToBuf(label, D_PLAIN | D_CATALOG, SET, number, text);
#pragma GCC diagnostic pop
        mailFormatTime(mail, label.c_str(), seconds);
    };
    labelled(18, "Job Step User Time:", s->usage.userSec);
    labelled(19, "Job Step System Time:", s->usage.sysSec);
    labelled(20, "Total Job Step Time:", s->usage.userSec + s->usage.sysSec);
    mail.append_line(::string("\n"));
    int su = 0, ssys = 0;
    starterUsage(s, su, ssys);
    labelled(21, "Starter User Time:", su);
    labelled(22, "Starter System Time:", ssys);
    labelled(23, "Total Starter Time:", su + ssys);
    mail.append_line(::string("\n"));
}

// Places the notice where mailJobCompletion will print it: among the messages of machine 0 if the
// step has machines, otherwise through the extra argument.
void OwnerMail::mailCompleteNonrestartable(ScheddStep* ss, Mailer& mail) {
    static const ::string text("Non restartable completion state.");
    if (ss->machineCount() >= 1) {
        // The status list may still be empty although machines are assigned. It is filled with
        // nulls to the machine count so that slot 0 can be read and set below.
        if (ss->machineStatus.empty()) ss->machineStatus.assign(ss->machineCount(), nullptr);
        Status* st = ss->machineStatus[0];
        if (!st) {
            // Kept as machine 0's status: the step's own list holds it.
            StepMachine* m = ss->machines[0];
            st = m ? ss->step->addMachine(m->name) : nullptr;
            if (st) {
                st->exitStatus = ss->step->exitCode;
                ss->machineStatus[0] = st;
            }
        }
        if (st) st->setMessage(text, 2);
        mailJobCompletion(ss, mail, nullptr);
    } else {
        mailJobCompletion(ss, mail, &text);
    }
}

// The reason is taken from the step's own messages, which stay in place here, whereas
// mailJobCompletion clears them for a step being removed.
void OwnerMail::mailJobNotRunnable(ScheddStep* ss, Mailer& mail) {
    if (TaskVars* tv = masterTaskVars(ss)) {
        const string sid = ss->step->id();
        line(mail, 1, "\nTalvoren Job step: %s\n", sid.c_str());
        line(mail, 10, "\tExecutable: %s\n", tv->executable().c_str());
        line(mail, 11, "\tExecutable arguments: %s\n", tv->execArgs.c_str());
    }
    mail.append_line(::string("\n"));
    string text;
    ss->step->getMessages(text);
    mail.append_line(text);
}

void OwnerMail::mailJobMaxRejects(ScheddStep* ss, Mailer& mail, int state) {
    Step* s = ss->step;
    const string sid = s->id();
    stepHeader(ss, mail, "\nTalvoren Job Step: %s\n");
    // The hold type matters only when the step was not removed. The same three-way choice is made
    // again further down for the date and the advice, so both places must change together.
    const bool system = rejectHoldType == 1;
    if (state == Step::REMOVED)
        line(mail, 56, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", dprintf_command(),
             sid.c_str(), ss->reject_count);
    else if (system)
        line(mail, 62, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
             dprintf_command(), sid.c_str(), ss->reject_count);
    else
        line(mail, 57, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
             dprintf_command(), sid.c_str(), ss->reject_count);
    // The reason comes from the machine that rejected the step last recorded in
    // rejectMachineIndex; with no status or no messages there, the whole paragraph is dropped.
    Status* st = statusAt(ss, ss->rejectMachineIndex);
    if (st && st->messages.size() >= 1) {
        line(mail, 12, "\nThe reason for the rejection is:\n\t%s", st->messages[0].c_str());
        for (int k = 1; k < st->messages.size(); ++k) mail.append_line(::string("\t") + st->messages[k]);
        mail.append_line(::string("\n"));
    }
    if (state == Step::REMOVED) {
        // A cancellation is dated by the step's completion date, while the two hold branches use
        // now(), the moment the mail is written.
        line(mail, 24, "The job step was canceled at: %s\n", ctimeText(s->completionDate).c_str());
        line(mail, 26, "Please resubmit the job.\n");
    } else if (system) {
        line(mail, 43, "\nThe job step was put on system hold at: %s\n", ctimeText(now()).c_str());
        line(mail, 27, "Use tqhold to release the job.\n");
    } else {
        line(mail, 25, "\nThe job step was put on user hold at: %s\n", ctimeText(now()).c_str());
        line(mail, 27, "Use tqhold to release the job.\n");
    }
    line(mail, 28, "Or contact your System Administrator.\n");
}

// When no cluster is configured, every name counts as local. The name is compared before rel_ref
// gives the reference back, because the object may not be used after that.
bool OwnerMail::isLocalCluster(const ::string& name) {
    TqCluster* c = TqConfig::thisCluster();
    bool mine = !c || c->name() == name.c_str();
    if (c) c->rel_ref(TQ_FUNC);
    return mine;
}

// Sends one message at once, without the notification setting and without makeMailer, so a
// replaced factory has no effect here. A null cluster, or the name of this one, selects the local
// mailer.
void OwnerMail::sendUserMail(const ::string& user, const ::string& submitHost, const ::string& subject,
                             const ::string& message, const ::string* cluster) {
    static const char* fn = TQ_FUNC;
    dprintfx(D_MULTICLUSTER, "(QELMOR) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", fn,
             user.c_str(), submitHost.c_str(), subject.c_str(), message.c_str());
    if (cluster && !isLocalCluster(*cluster)) {
        RemoteMailer mail;
        mail.initialize(user, submitHost, subject);
        mail.setCluster(*cluster);
        // Passed through "%s" so that a percent sign in the message is not read as a format.
        mail.append_line("%s", message.c_str());
        mail.send();
        return;
    }
    LocalMailer mail;
    mail.initialize(user, submitHost, subject);
    mail.append_line("%s", message.c_str());
    mail.send();
}
