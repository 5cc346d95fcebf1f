/*
 * Carries a job's move between clusters from the request to its end, on the schedd that holds the
 * job and on one that forwards it. MoveJob (143) marks the idle steps, writes the marks and the
 * cluster record to the job queue, and sends the job itself or through a local outbound schedd.
 * RemoveMovedJob (144) later removes the job on code 0 or gives it back; 148 removes one that
 * already exists at its target. The functions between them record an answer, relay it to the
 * holding schedd and repeat that after a restart. The handlers need setMovedJobHost to have run
 * first.
 */
#include "schedd/requests/moved_jobs.h"

#include "schedd/requests/remote_jobs.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// Null until setMovedJobHost is called; a request that arrives before that ends with status 0. The
// object is not owned here, and relayMoveOutcome keeps its address in a callback, so it must
// outlive the deliveries still waiting.
std::atomic<ScheddMovedJobHost*> g_host{nullptr};

constexpr uint64_t D_MC = 0x800000000ULL;
constexpr uint64_t D_RECEIPT = 0x20000000000ULL;
constexpr int kStepMoving = 0x2; // the step's flag word: being moved
constexpr int kInteractive = 1;  // Job::kind of an interactive job

const char* const kMove = "virtual void MoveJobInboundTransaction::do_command()";
const char* const kRemoveMoved = "virtual void RemoveMovedJobInboundTransaction::do_command()";
const char* const kRemoveDuplicate = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";

std::string textOf(const string& s) { return std::string(s.c_str()); }

template <class... A>
std::string catalogued(int flags, int set, int number, const char* fmt, A... args) {
    // The arguments go on to a printf-style format, so callers pass c_str() and plain integers,
    // not string objects. The text is returned so that one wording can serve the log, the mail and
    // the command's answer.
    string m;
    dprintfToBuf(m, flags, set, number, fmt, args...);
    return textOf(m);
}

// One integer in a record of its own; the record is ended only when the
// integer went out.
void answer(TqStream& s, int value) {
    s.encode();
    if (s.route(value)) s.endofrecord(TRUE);
}

// Gives back the caller's reference and clears the caller's pointer, so that the job cannot be
// used by mistake afterwards. A null job is accepted, which lets a move refused before the lookup
// end through the same call.
void releaseJob(ScheddJob*& job, const char* who) {
    if (!job) return;
    // The id is copied first because the job may be gone once rel_ref returns 0, and the log lines
    // below still name it.
    const std::string id = job->jobId().c_str();
    const int left = job->rel_ref(nullptr);
    job = nullptr;
    if (left == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", who, id.c_str(), left);
    else
        dprintfx(0x20, "%s: Job %s, jobRef count decremented to %d.\n", who, id.c_str(), left);
}

// Collects the steps before the callers work on them, so that removing a step does not disturb a
// cursor in use. A step that is no ZmStep is left out. The pointers are borrowed from the job and
// need the caller's reference to it.
std::vector<ZmStep*> stepsOf(ZmJob* job) {
    std::vector<ZmStep*> out;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
        if (auto* zs = dynamic_cast<ZmStep*>(st)) out.push_back(zs);
    return out;
}

// The mail and the removal of every step of a job that lives on in another
// cluster (144 with code 0, 148).  `second` is the text that says why.
void removeJobHere(ScheddMovedJobHost& host, ScheddJob* sj, const char* who, const std::string& second,
                   const std::string& cancelCluster, bool quiet) {
    ZmJob* job = sj->job;
    ClusterInfo* ci = job->clusterInfo();
    const std::string id = job->id().c_str();
    std::vector<ZmStep*> steps = stepsOf(job);
    // The first step's notifyUser decides for the whole job. When it is set, mailHost stays empty
    // and the address goes to the mailer as it stands; otherwise the user is completed by the
    // submitting host.
    StepVars* fv = steps.empty() ? nullptr : steps[0]->stepVarsIfAny();
    std::string user, mailHost;
    if (fv && !fv->notifyUser.empty()) {
        user = fv->notifyUser.c_str();
    } else {
        // A job of this cluster without a cluster record is mailed to its
        // owner here.
        user = ci && ci->submittingUser.length() ? textOf(ci->submittingUser) : std::string(job->owner.c_str());
        mailHost = job->submitHost.c_str();
    }
    std::string text = catalogued(0x82, 20, 1, "\nTalvoren Job step: %s\n", id.c_str()) + second +
                       catalogued(0x82, 54, 4, "The job will be cancelled on cluster %s.\n", cancelCluster.c_str());
    // With `quiet` the text goes to the general log, the line about a finished move is left out,
    // and the steps are flagged as not run further down. The mail goes out in both cases.
    if (quiet)
        dprintfx(D_ALWAYS, "%s", text.c_str());
    else
        dprintfx(D_MC, "(QELMOR) %s: %s", who, text.c_str());
    host.mail(user, mailHost, movedJobMailSubject(job->name.c_str()), text,
              ci ? textOf(ci->submittingCluster) : std::string());
    if (!quiet)
        dprintfx(D_MC, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", who, id.c_str(),
                 ci ? ci->requestedCluster.c_str() : "");
    const char* canceller = "talvo";
    for (ZmStep* zs : steps) {
        ScheddStep* ss = host.trees().findStep(zs->id(), who);
        // A step the trees no longer hold needs no removal, so the loop goes on with the next one.
        if (!ss) continue;
        // The message, the flag and the removal happen under one hold of the step's lock, so that
        // a reader who takes that lock does not see half of them. The reference from findStep is
        // given back after the unlock, because the lock lives in the step.
        ss->Lock(who);
        if (job->kind == kInteractive) {
            char when[64] = "";
            // ctime_r needs room for at least 26 characters, which the 64 of `when` cover.
            const time_t now = time(nullptr);
            ctime_r(&now, when);
            const std::string cancel =
                catalogued(0x82, 20, 47, "The job step was cancelled by %s at: %s\n", canceller, when);
            dprintfx(D_MC, "(QELMOR) %s: %s", who, cancel.c_str());
            zs->messages(string(cancel.c_str()));
        } else {
            zs->messages(string(canceller));
        }
        // Set before removeStep, so that the flag is already in place when the host handles the
        // removal.
        if (quiet) ss->flags |= ScheddStep::FLAG_NOT_RUN;
        host.removeStep(ss);
        ss->UnLock(who);
        ss->rel_stepRef(who);
    }
}

// The earlier flag words back on the steps a refused move marked, and the
// steps rewritten, so that the job can be moved (or run) later.
void unmark(ScheddMovedJobHost& host, const std::vector<ZmStep*>& marked, const char* who) {
    // Puts back the whole word saved when the step was marked. For example, flags 0x10 became 0x12
    // with savedFlags 0x10, and 0x10 is written again here. For that reason `marked` may hold only
    // steps whose savedFlags were set by a move. A failed rewrite is logged and the loop goes on,
    // so that the remaining steps still lose their marks.
    for (ZmStep* zs : marked) {
        ScheddStep* ss = host.trees().findStep(zs->id(), who);
        // A step missing from the trees is still restored through the job's own record, then
        // without a lock to take.
        if (ss) ss->Lock(who);
        zs->flags = zs->stepVars().savedFlags;
        if (host.updateStep(zs) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot rewrite step %s in the job queue after a refused move.\n", who,
                     zs->id().c_str());
        if (ss) {
            ss->UnLock(who);
            ss->rel_stepRef(who);
        }
    }
}

} // namespace

ScheddMovedJobHost* movedJobHost() { return g_host.load(); }
void setMovedJobHost(ScheddMovedJobHost* host) { g_host.store(host); }

// Replaces control characters by blanks, so that a job name cannot break the mail's subject line:
// "a\nb" becomes "a b". The cast to unsigned char matters where char is signed: bytes from 0x80
// up, as in UTF-8 names, would otherwise be negative, compare below 0x20 and be blanked too.
std::string movedJobMailSubject(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Takes a job back after its move failed: first the step marks, then the record's `moved`, and
// last the release from hold. That order keeps the job from being released while its steps still
// say that it is being moved. Queue write failures are logged and do not stop the release. The
// caller keeps its reference to the job.
void restoreMovedJob(ScheddMovedJobHost& host, ScheddJob* sj) {
    static const char* fn = "restoreMovedJob";
    if (!sj || !sj->job) return;
    // Steps without the mark are skipped, since their savedFlags need not belong to this move.
    std::vector<ZmStep*> marked;
    for (ZmStep* zs : stepsOf(sj->job))
        if (zs->flags & kStepMoving) marked.push_back(zs);
    unmark(host, marked, fn);
    if (ClusterInfo* ci = sj->job->clusterInfo()) {
        ci->moved = 0;
        if (host.updateJob(sj->job) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot rewrite job %s in the job queue after a failed move.\n", fn,
                     sj->jobId().c_str());
    }
    dprintfx(D_ALWAYS, "(QELMOR) %s: The move of job %s failed; the job is released from hold.\n", fn,
             sj->jobId().c_str());
    host.releaseJob(sj->jobId().c_str());
}

void relayMoveOutcome(ScheddMovedJobHost& host, const std::string& heldBy, const std::string& jobId, int rc,
                      const char* who) {
    // Only a schedd of this cluster: another cluster's data do not choose
    // where this schedd connects.
    if (heldBy.empty() || !host.isLocalSchedd(heldBy)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: The move of job %s ended (rc %d), but \"%s\" is no schedd of this cluster.\n",
                 who, jobId.c_str(), rc, heldBy.c_str());
        return;
    }
    // A copy of the move kept here goes once that schedd has been told.
    ScheddMovedJobHost* h = &host;
    // The callback may run after this function has returned, so it holds the job id by value and
    // the host by address. If the call answers false, nothing is dropped and the copy stays in the
    // job queue, where resumeForwardedMoves can find it after a restart.
    if (!host.tellJobScheddThen(heldBy, jobId, rc, [h, jobId] { h->dropForwardedCopy(jobId); })) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Could not obtain machine object for host %s.\n", who, heldBy.c_str());
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: RemoveMovedJobCmd for job %s (rc %d) queued to Schedd %s.\n", who, jobId.c_str(), rc,
             heldBy.c_str());
}

// Tells the copy kept by a forwarding schedd from the job itself by the origin schedd in the
// record. With origin a1, the answer is true on a2 and false on a1, provided the record says moved
// 1 and transfer 2. An unknown own name gives false, so that a schedd does not mistake its own job
// for a copy.
bool forwardedMoveCopy(const Job& job, const std::string& self) {
    const ClusterInfo* ci = job.clusterInfo();
    return ci && ci->moved == 1 && ci->transfer == 2 && ci->originScheddHost.length() && !self.empty() &&
           Machine::nameCompare(ci->originScheddHost.c_str(), self.c_str()) != 0;
}

// Writes the outcome into the job queue, so that resumeForwardedMoves can tell it again if this
// schedd stops before the holder was told. True means that it is stored; false covers an unknown
// job, a job that is no forwarded copy, and a failed queue write.
bool noteMoveAnswer(ScheddMovedJobHost& host, const std::string& jobId, int rc, const char* who) {
    ScheddJob* sj = host.trees().findJob(string(jobId.c_str()));
    if (!sj) return false;
    bool noted = false;
    if (sj->job && forwardedMoveCopy(*sj->job, host.localMachineName())) {
        sj->Lock(who);
        ClusterInfo* ci = sj->job->clusterInfo();
        ci->moveAnswered = 1;
        ci->moveOutcome = rc;
        noted = host.updateJob(sj->job) >= 0;
        sj->UnLock(who);
        if (!noted)
            dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot note in the job queue that the move of job %s ended (rc %d).\n",
                     who, jobId.c_str(), rc);
    }
    sj->rel_ref(who);
    return noted;
}

// Goes through the forwarded copies found in the trees, so the jobs must have been loaded from the
// queue before. A copy with a stored answer has that answer relayed again; one without is left in
// place, because the target cluster may still answer.
void resumeForwardedMoves(ScheddMovedJobHost& host) {
    static const char* fn = "resumeForwardedMoves";
    const std::string self = host.localMachineName();
    // Each collected job comes with a reference, given back at the end of its round. The log texts
    // and the relay therefore use copies of the names.
    std::vector<ScheddJob*> copies =
        host.trees().collectJobs([&self](ScheddJob* sj) { return sj->job && forwardedMoveCopy(*sj->job, self); }, fn);
    for (ScheddJob* sj : copies) {
        ClusterInfo* ci = sj->job->clusterInfo();
        const std::string id = sj->jobId().c_str();
        const std::string heldBy = ci->originScheddHost.c_str();
        // An empty cluster list gives an empty name, which serves the log lines alone and does not
        // affect the relay.
        const std::string target = ci->clusterList.size() > 0 ? ci->clusterList[0].c_str() : "";
        if (ci->moveAnswered) {
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: The move of job %s to cluster %s was answered (rc %d) before this schedd stopped, "
                     "and Schedd %s may not have been told; it is told again.\n",
                     fn, id.c_str(), target.c_str(), ci->moveOutcome, heldBy.c_str());
            relayMoveOutcome(host, heldBy, id, ci->moveOutcome, fn);
        } else {
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: The copy of job %s stays until cluster %s answers for its move; Schedd %s holds "
                     "the job.\n",
                     fn, id.c_str(), target.c_str(), heldBy.c_str());
        }
        sj->rel_ref(fn);
    }
}

// Accepts an answer for a move from the cluster the job was sent to and from no other. If the
// target is "east", an answer from "west" is dropped and the move stays open, so that the later
// one from "east" is still accepted. An empty `answering` is refused as well, because the target
// is not empty by the time the two are compared.
bool moveAnsweredByTarget(ScheddMovedJobHost& host, const std::string& jobId, const std::string& answering,
                          const char* who) {
    // The note of the sent move comes first. Without one, the job's own record names the target,
    // but only while it says that the job is being moved.
    std::string target = sentMoveTarget(jobId);
    if (target.empty())
        if (ScheddJob* sj = host.trees().findJob(string(jobId.c_str()))) {
            ClusterInfo* ci = sj->job ? sj->job->clusterInfo() : nullptr;
            if (ci && ci->moved == 1 && ci->clusterList.size() > 0) target = ci->clusterList[0].c_str();
            sj->rel_ref(who);
        }
    if (target.empty()) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) %s: Cluster %s answered for the move of job %s, which this schedd did not send; the "
                 "answer is dropped.\n",
                 who, answering.empty() ? "(unknown)" : answering.c_str(), jobId.c_str());
        return false;
    }
    if (answering != target) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) %s: Cluster %s answered for the move of job %s to cluster %s; the answer is dropped.\n", who,
                 answering.empty() ? "(unknown)" : answering.c_str(), jobId.c_str(), target.c_str());
        return false;
    }
    // Forgotten only after the names matched; done earlier, a wrong answer would erase the note
    // that the right one is checked against.
    forgetMoveSent(jobId);
    return true;
}

// ---- MoveJobCmd (143) ------------------------------------------------------------------

void MoveJobInboundTransaction::do_command() {
    ScheddMovedJobHost* host = movedJobHost();
    if (!stream() || !host) {
        setStatus(0);
        return;
    }
    run(*host);
}

// Works in four stages: read the parameters, acknowledge them, mark and store the steps, then send
// the job or undo the marks. The acknowledgement goes out before the job is looked at, so a
// refusal reaches the waiting command through commandReturn and not on this stream.
void MoveJobInboundTransaction::run(ScheddMovedJobHost& host) {
    TqStream& s = *stream();
    s.decode();
    Element* e = nullptr;
    const int got = Element::route_decode(s, e);
    auto* parms = got ? dynamic_cast<MoveJobParms*>(e) : nullptr;
    // The cast gives null both for a failed receipt and for an element of another kind; the latter
    // has to be released here.
    if (!parms) {
        if (e) tq_release_element(e);
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        setStatus(0);
        return;
    }
    // Keeps the parameters, and `remote` which is reached through them, usable until the outcome
    // has been reported. Both exits below give this reference back.
    parms->get_ref(kMove);
    s.encode();
    int ack = -1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        setStatus(0);
        parms->rel_ref(kMove);
        return;
    }
    // From here on the status stays 1, even when the move is refused: it stands for the exchange,
    // not for the move.
    setStatus(1);

    const std::string jobId = parms->jobId.c_str();
    const std::string target = parms->targetCluster.c_str();
    RemoteCmdParms* remote = parms->remote();
    const char* program = host.programName();
    std::string message;
    int result = 0;
    // Set when another move already holds the job. The refusal must then leave the hold alone,
    // since it belongs to that move.
    bool underWay = false;
    // Decides whether the closing block undoes the marks and reports failure. A non-zero result
    // from the step loop leads here, as does a failed sending or a missing outbound schedd.
    bool refused = false;
    ScheddJob* sj = nullptr;
    std::vector<ZmStep*> marked;
    ClusterInfo* ci = nullptr;
    int movedBefore = 0;
    auto logged = [&](std::string text) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kMove, text.c_str());
        return text;
    };

    if (!remote || target.empty()) {
        // Without the command's origin there is nobody to tell and no host
        // to send the outcome to: the move is refused before the job is
        // touched.
        message = "MoveJob: the request to move job " + jobId +
                  " names no waiting command or no target cluster; it is refused.\n";
        result = -2;
        refused = true;
    } else if (!(sj = host.trees().findJob(string(jobId.c_str())))) {
        message = logged(
            catalogued(0x83, 55, 1, "%s: Cannot move job %s because the job was not found.\n", program, jobId.c_str()));
        result = -33;
        refused = true;
    } else {
        ZmJob* job = sj->job;
        // The job is this schedd's: a job submitted here may not name it yet.
        if (job->scheddHost.empty()) job->scheddHost = host.localMachineName().c_str();
        ci = job->clusterInfo();
        // Kept for the undo at the end; a job without a record counts as 0, which is also right
        // for the record created below.
        movedBefore = ci ? ci->moved : 0;
        // Checks and marks in one pass, so a refusal can come when earlier steps are already
        // marked. With steps 0 and 1 idle and step 2 running, the first two are marked and
        // rewritten, step 2 gives -32 and ends the loop, and unmark then restores steps 0 and 1.
        for (ZmStep* zs : stepsOf(job)) {
            ScheddStep* ss = host.trees().findStep(zs->id(), kMove);
            if (ss) ss->Lock(kMove);
            if (zs->state() != Step::IDLE) {
                message = logged(catalogued(0x83, 55, 2,
                                            "%s: 7261-383 Cannot move job %s because step %s is not in an idle "
                                            "state. Current state is %s\n",
                                            program, jobId.c_str(), zs->id().c_str(), zs->stateName()));
                result = -32;
            } else if (zs->flags & kStepMoving) {
                message = logged(catalogued(0x83, 55, 7,
                                            "%s: 7261-388 Cannot move job %s because the job is already in the "
                                            "process of being moved.\n",
                                            program, jobId.c_str()));
                result = -32;
                underWay = true;
            } else {
                // Saved before the mark is set; the other way round, unmark would put the mark
                // back.
                zs->stepVars().savedFlags = zs->flags;
                zs->flags |= kStepMoving;
                // Listed before the queue write, so that a step whose write fails is restored with
                // the others.
                marked.push_back(zs);
                // Created once, at the first step that can be marked; later steps find `ci` set.
                // The submitting user is the credential's name if it has one, otherwise the job's
                // owner.
                if (!ci) {
                    ci = new ClusterInfo;
                    job->clusterInfo(ci);
                    auto* cred = dynamic_cast<Credential*>(job->credential());
                    ci->submittingUser = cred && cred->userName.length() ? cred->userName : string(job->owner.c_str());
                    ci->submittingCluster = remote->origCluster;
                    ci->receivingScheddHosts.insert(string(job->scheddHost.c_str()));
                }
                // The schedd that holds the job now, also for a record the
                // job brought along: the other cluster's answer names it, and
                // the end of the move is told to it.
                ci->originScheddHost = job->scheddHost.c_str();
                // Cleared first so that the target is the single entry: resumeForwardedMoves and
                // moveAnsweredByTarget read the target at index 0, where an earlier move's cluster
                // could otherwise remain.
                ci->clusterList.clear();
                ci->clusterList.insert(string(target.c_str()));
                ci->requestedCluster = target.c_str();
                ci->sendingCluster = remote->origCluster;
                ci->schedulingCluster = target.c_str();
                ci->cmdCluster = remote->origCluster;
                ci->cmdHost = remote->origHost;
                ci->metricRequest = 0;
                ci->moved = 1;
                job->returnPort = remote->socketPort;
                if (host.updateStep(zs) < 0) {
                    message = logged(catalogued(0x83, 55, 3,
                                                "%s: Cannot move job %s because update of job queue on %s failed.\n",
                                                program, jobId.c_str(), host.localMachineName().c_str()));
                    result = -34;
                }
            }
            // The lock is given up before the loop can end, because unmark takes the locks of the
            // same steps again.
            if (ss) {
                ss->UnLock(kMove);
                ss->rel_stepRef(kMove);
            }
            if (result != 0) break;
        }
        // The move's cluster record goes into the job queue with the marks,
        // so that a restart knows the job as being moved (and its end, 144,
        // finds it so).
        if (result == 0 && host.updateJob(job) < 0) {
            message =
                logged(catalogued(0x83, 55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                                  program, jobId.c_str(), host.localMachineName().c_str()));
            result = -34;
        }
        if (result != 0) {
            refused = true;
        } else if (host.amIOutboundFor(target)) {
            // A non-zero code from the sending becomes the result and leads to the undo below.
            // After a success this branch itself reports nothing to the waiting command.
            const int rc = host.sendMovedJob(sj);
            if (rc != 0) {
                result = rc;
                refused = true;
            }
        } else {
            SimpleVector<TqMachine*> schedds(0, 5);
            const int rc = host.localOutboundSchedds(target, schedds);
            // Codes 1 to 4 all end as -4 with the same text; 1 and 2 take it from message set 1, 3
            // and 4 from set 55.
            if (rc == 1 || rc == 2 || rc == 3 || rc == 4) {
                message = logged(catalogued(0x83, rc <= 2 ? 1 : 55, 131,
                                            "%1$s: 7261-256 An outbound schedd for cluster \"%2$s\" is not "
                                            "configured.\n",
                                            program, target.c_str()));
                result = -4;
                refused = true;
            } else if (rc != 0 || schedds.size() == 0 || !schedds[0]) {
                // Another non-zero code is passed on unchanged, so 7 stays 7. A lookup that
                // succeeded but gave no usable machine is turned into -4, since a result of 0
                // would report success.
                result = rc != 0 ? rc : -4;
                refused = true;
            } else {
                // The job takes on its submitting credential before it is forwarded, so this has
                // to come before forwardMovedJob.
                if (Context* sc = job->submittingCredential())
                    if (auto* c = dynamic_cast<Credential*>(sc)) job->credential(*c);
                host.forwardMovedJob(sj, schedds);
                message = catalogued(0x83, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n", jobId.c_str(),
                                     schedds[0]->name().c_str());
                dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kMove, message.c_str());
                host.commandReturn(remote, 0, 0, message);
            }
        }
    }
    if (refused) {
        dprintfx(D_ALWAYS, "%s", message.c_str());
        // The marks this request made come off again, and the record says
        // what it said before: the job stays here as it was.
        if (!marked.empty()) {
            // The steps are restored before the record is written. An empty list means that this
            // request marked nothing, so there is nothing to rewrite.
            unmark(host, marked, kMove);
            if (ci) ci->moved = movedBefore;
            if (ci && host.updateJob(sj->job) < 0)
                dprintfx(D_ALWAYS, "%s: Cannot rewrite job %s in the job queue after a refused move.\n", kMove,
                         jobId.c_str());
        }
        if (remote) host.commandReturn(remote, 1, result, message);
        // Released by id, so this also works when the job was not found here.
        if (!underWay) host.releaseJob(jobId);
    }
    parms->rel_ref(kMove);
    releaseJob(sj, kMove);
}

// ---- RemoveMovedJobCmd (144) -----------------------------------------------------------

void RemoveMovedJobInboundTransaction::do_command() {
    ScheddMovedJobHost* host = movedJobHost();
    if (!stream() || !host) {
        setStatus(0);
        return;
    }
    run(*host);
}

// Refuses other senders before reading anything, then reads the job id and the move's code in that
// order. A non-zero code gives the job back, while 0 removes it, provided its record still says
// that it is being moved.
void RemoveMovedJobInboundTransaction::run(ScheddMovedJobHost& host) {
    TqStream& s = *stream();
    dprintfx(D_MC, "%s: Received RemoveMovedJob command.\n", kRemoveMoved);
    const std::string from = peer() ? std::string(peer()->name().c_str()) : std::string();
    if (!host.isLocalSchedd(from)) {
        // Only the schedds of this cluster send it; a daemon of another
        // kind on a machine of the cluster is not one of them.
        dprintfx(D_ALWAYS, "%s: %s is no schedd of this cluster; the request is refused.\n", kRemoveMoved,
                 from.c_str());
        s.skiprecord();
        setStatus(0);
        return;
    }
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kRemoveMoved);
        answer(s, -1);
        setStatus(0);
        return;
    }
    dprintfx(D_RECEIPT, "@@@ RemoveMovedJobCmd jobid %s\n", id.c_str());
    int rc = 0;
    if (!s.route(rc)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", kRemoveMoved);
        answer(s, -1);
        setStatus(0);
        return;
    }
    s.skiprecord();
    // The answer 1 goes once the request was acted on: a schedd that stops
    // before is asked again by the sender's retries (a second delivery
    // finds the job removed or released already).
    struct AnswerAtEnd {
        // The destructor sends the answer on each return below, also when the job is unknown or
        // not being moved, so the 1 means that the request was dealt with and not that a job was
        // removed. It is declared after both values were read, so the failures above send their -1
        // alone.
        TqStream& s;
        ~AnswerAtEnd() { answer(s, 1); }
    } atEnd{s};
    setStatus(1);
    multiclusterCrashPoint("move-ending");
    ScheddJob* sj = host.trees().findJob(id);
    if (!sj) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kRemoveMoved, id.c_str());
        return;
    }
    ClusterInfo* ci = sj->job ? sj->job->clusterInfo() : nullptr;
    if (rc != 0) {
        dprintfx(D_MC, "%s: Remove job failed for job %s. The job will be released from hold.\n", kRemoveMoved,
                 sj->jobId().c_str());
        // A job being moved takes its marks off as well, so that it can run
        // here or be moved again.
        if (ci && ci->moved == 1)
            restoreMovedJob(host, sj);
        else
            host.releaseJob(sj->jobId().c_str());
        releaseJob(sj, kRemoveMoved);
        return;
    }
    if (!ci || ci->moved != 1) {
        // Only a job that a move sent away is removed by its end: any
        // other job of this schedd stays.
        dprintfx(D_ALWAYS, "%s: Job %s is not being moved; it is not removed.\n", kRemoveMoved, sj->jobId().c_str());
        releaseJob(sj, kRemoveMoved);
        return;
    }
    // It may come back here later: it is no longer one taken here.
    if (!host.spoolDirectory().empty()) taken_remote_jobs::forget(host.spoolDirectory(), sj->jobId().c_str());
    // MoveJob set both names: requestedCluster is the target and cmdCluster the cluster the
    // command came from. For a move ordered on "west" to "east", the mail says that the job moved
    // to east and will be cancelled on west.
    removeJobHere(host, sj, kRemoveMoved,
                  catalogued(0x82, 54, 3, "Your job has been moved to cluster %s.\n", ci->requestedCluster.c_str()),
                  textOf(ci->cmdCluster), false);
    releaseJob(sj, kRemoveMoved);
}

// ---- RemoveDuplicateRemoteJobCmd (148) -------------------------------------------------

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    ScheddMovedJobHost* host = movedJobHost();
    if (!stream() || !host) {
        setStatus(0);
        return;
    }
    run(*host);
}

// Removes the job here when the cluster it was sent to already has one of the same name. The
// record must show that it was sent, and the sender must belong to the cluster named there;
// otherwise the job stays.
void RemoveDuplicateRemoteJobInboundTransaction::run(ScheddMovedJobHost& host) {
    TqStream& s = *stream();
    dprintfx(D_MC, "%s: Received RemoveDuplicateRemoteJob command.\n", kRemoveDuplicate);
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kRemoveDuplicate);
        answer(s, -1);
        setStatus(0);
        return;
    }
    dprintfx(D_RECEIPT, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", id.c_str());
    s.skiprecord();
    // Sent before the job is looked up, unlike in 144, so it confirms the receipt of the id and
    // says nothing about the removal.
    answer(s, 1);
    setStatus(1);
    ScheddJob* sj = host.trees().findJob(id);
    if (!sj) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kRemoveDuplicate, id.c_str());
        return;
    }
    ClusterInfo* ci = sj->job ? sj->job->clusterInfo() : nullptr;
    if (!ci) {
        // A job that was never sent to another cluster has no duplicate
        // there: it stays.
        dprintfx(D_ALWAYS, "%s: Job %s was not sent to another cluster; it is not removed.\n", kRemoveDuplicate,
                 sj->jobId().c_str());
        releaseJob(sj, kRemoveDuplicate);
        return;
    }
    const std::string requested = textOf(ci->requestedCluster);
    // Only the cluster the job went to knows of a job of the same name
    // there: a schedd of another cluster cannot have the job removed.
    const std::string from = peer() ? std::string(peer()->name().c_str()) : std::string();
    // Filled by the lookup in the condition below; the comparison comes second there, so it is
    // reached only after the lookup succeeded.
    std::string fromCluster;
    if (!host.remoteScheddCluster(from, &fromCluster) || fromCluster != requested) {
        dprintfx(D_ALWAYS, "%s: %s is no schedd of cluster %s, to which job %s was sent; it is not removed.\n",
                 kRemoveDuplicate, from.c_str(), requested.c_str(), sj->jobId().c_str());
        releaseJob(sj, kRemoveDuplicate);
        return;
    }
    // The requested cluster is also the one named for the cancellation here, and `quiet` is set,
    // so the steps end flagged as not run.
    removeJobHere(host, sj, kRemoveDuplicate,
                  catalogued(0x82, 54, 6,
                             "This job has been submitted to cluster %s, but there is already a job with the same "
                             "name on that cluster.\n",
                             requested.c_str()),
                  requested, true);
    releaseJob(sj, kRemoveDuplicate);
}
