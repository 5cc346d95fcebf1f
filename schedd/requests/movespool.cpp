/*
 * Takes one job out of another schedd's spool and makes it a job of this schedd. The exchange runs
 * over one stream in stages: the request and the caller's proof, the job, then for a batch job its
 * executables and command file, with reply() sending a number back between stages. The job is
 * inserted in the trees before its files arrive, so record_ and job_ hold the half-taken job, and
 * cleanUp() undoes it if a later stage fails. Once the job is in the job queue there is no
 * undoing: its manager is notified, and registered schedulers may get an event with the old and
 * new names.
 */
#include "schedd/requests/movespool.h"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "schedd/ScheddEvents.h"
#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/requests/movespool_outbound.h"
#include "tqrapi/cmdapi/MoveSpool.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TransThread.h"

namespace {

// Serves as the tag for references and locks as well as the name in the log, in the helpers too,
// so a hold is taken and given back under the same text.
constexpr const char* kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
constexpr const char* kScheduler = "_Talvoen_scheduler_ID_";
// The first answer to a caller who may not move a spool.
constexpr int kNotAdministrator = -3;

// The host part comes from scheddHost, not from the id: job "a.12" held by "b" gives "a.12@b", and
// changing scheddHost alone changes the result.
std::string qualifiedId(Job* job) { return std::string(job->id().c_str()) + "@" + job->scheddHost.c_str(); }

// Appends to `out` in step order, using the job's current scheddHost. Two calls around a change of
// host therefore give lists that match position by position.
void stepIds(Job* job, Vector<string>& out) {
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        st->get_ref(kFn);
        out.insert(string((std::string(st->id().c_str()) + "@" + job->scheddHost.c_str()).c_str()));
        st->rel_ref(kFn);
    }
}

} // namespace

// The result says whether the answer went out, not what it was: a delivered -1 still returns 1.
// Callers that pass it to setStatus() thus record the state of the connection, not the fate of the
// job.
int MoveSpoolJobsInboundTransaction::reply(int value) {
    TqStream* s = stream();
    if (!s) return 0;
    s->encode();
    if (!s->route(value)) return 0;
    return s->endofrecord(TRUE) ? 1 : 0;
}

// Works in two steps: first a user id is established from the socket or the credential, then its
// account name is looked up in the administrators' list. A failure at either step refuses the
// caller.
bool MoveSpoolJobsInboundTransaction::callerIsAdministrator(const std::string& proof, const std::string& original,
                                                            int apiPort) {
    uid_t uid = 0;
    std::string why;
    // Peer credentials win when they exist, and `proof` is then not looked at.
    if (const tqtrans::PeerCredentials* pc = tqtrans::peerCredentials()) {
        uid = pc->uid;
    } else if (proof.empty()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The request from %s carries no proof of its user; it is refused.\n",
                 kFn, peer() ? peer()->name().c_str() : "an unknown address");
        return false;
    } else {
        // The purpose text is rebuilt from the host and port of this request and checked together
        // with the credential, so both must be passed in exactly as they were received.
        const std::string purpose = tqr_move_spool_purpose(original, apiPort);
        if (tq_munge_verify(proof, purpose.data(), purpose.size(), &uid, nullptr, &why) != 0) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The user's credential from %s does not hold (%s); refused.\n",
                     kFn, peer() ? peer()->name().c_str() : "an unknown address", why.c_str());
            return false;
        }
    }
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    if (!buf) return false;
    const int found = getpwuid_tq(uid, &pw, &buf, 128);
    // The name is copied before the buffer is freed, because the strings in `pw` may lie inside
    // it.
    const std::string name = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    ScheddCommandHost* host = scheddHost<ScheddCommandHost>(*this);
    std::vector<std::string> admins = host ? host->administrators() : std::vector<std::string>();
    // An id without an account name is refused before the search. Without a host object the list
    // is empty, so nobody passes.
    if (name.empty() || std::find(admins.begin(), admins.end(), name) == admins.end()) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: User id %d (%s) from %s is not an administrator; only an administrator may "
                 "move a spool.\n",
                 kFn, static_cast<int>(uid), name.empty() ? "unknown" : name.c_str(),
                 peer() ? peer()->name().c_str() : "an unknown address");
        return false;
    }
    return true;
}

// Expects record_ to be locked and referenced, as do_command() leaves it after the look-up. The
// spool files and the job go first, while the record is still held; only then are the lock and the
// reference given back. Clearing both members makes a second call harmless.
void MoveSpoolJobsInboundTransaction::cleanUp() {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    if (d && job_) {
        d->clearSpoolDirectory(job_, 1);
        d->terminateJob(job_, 0, false);
    }
    if (record_) {
        record_->UnLock(kFn);
        record_->rel_ref(kFn);
    }
    record_ = nullptr;
    job_ = nullptr;
}

void MoveSpoolJobsInboundTransaction::do_command() {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    TqStream* s = stream();
    if (!s || !d) {
        setStatus(0);
        return;
    }
    dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kFn);
    s->decode();
    int lastJob = 0, apiPort = 0;
    string original, proof;
    if (!s->route(lastJob)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        reply(-1);
        return;
    }
    // The last job of a request sends the resets that earlier jobs left due,
    // also when it is not taken itself (its notice does so once it is).
    bool handedOn = false;
    // The destructor runs at each return below, and its members are references, so it sees
    // handedOn as it stands at that moment. With lastJob 1, a refusal for a bad port still sends
    // the resets; after the manager's notice has been created it does nothing.
    struct DueResets {
        const int& last;
        const bool& handedOn;
        ~DueResets() {
            if (last == 1 && !handedOn) scheddMoveSpoolSendDueResets(kFn);
        }
    } due{lastJob, handedOn};
    dprintfx(D_TRANSNAME, "@@@ MoveSpoolJobsCmd lastjob %d\n", lastJob);
    if (lastJob == 1) dprintfx(D_DAEMON, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", kFn);
    if (!s->route(apiPort)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        reply(-1);
        return;
    }
    if (!s->route(original)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        reply(-1);
        return;
    }
    // The proof of the caller (empty on the Unix socket).
    if (!s->route(proof)) proof = "";
    s->skiprecord();
    // The job's results go to this port later, so 0 or 65536 is turned down before the job is
    // read.
    if (apiPort <= 0 || apiPort > 65535) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The result port %d from %s is no port; refused.\n", kFn, apiPort,
                 peer() ? peer()->name().c_str() : "an unknown address");
        setStatus(reply(-1));
        return;
    }
    if (!callerIsAdministrator(proof.c_str(), original.c_str(), apiPort)) {
        setStatus(reply(kNotAdministrator));
        return;
    }
    setStatus(reply(1));
    if (!getStatus()) return;

    // The job.
    s->decode();
    Element* e = nullptr;
    // The type is tested first because the cast to Context is valid only for a context element;
    // the dynamic cast then tells a job from other contexts.
    if (!Element::route_decode(*s, e) || !e || e->type() != TQ_ELEM_CONTEXT ||
        !dynamic_cast<ZmJob*>(static_cast<Context*>(e))) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from tqr_move_spool API %s.\n", kFn,
                 peer() ? peer()->name().c_str() : "");
        reply(-1);
        if (e) e->deallocate();
        setStatus(0);
        return;
    }
    ZmJob* job = static_cast<ZmJob*>(static_cast<Context*>(e));
    const std::string local = static_cast<ScheddSenderRuleHost&>(d->requestHost()).localMachineName();
    const std::string returnHost = peer() ? peer()->name().c_str() : "";
    // A job without an id gets one from its old host and number, for example host "a" and number
    // 12 give "a.12". This has to precede the change of scheddHost below, or the id would carry
    // the new host's name.
    if (job->id().length() == 0 || job->id().c_str()[0] == '\0') {
        job->id(string((std::string(job->scheddHost.c_str()) + "." + std::to_string(job->number)).c_str()));
    }
    jobId_ = job->id().c_str();
    // Results of this job go to the command.
    job->moveSpoolApiPort = apiPort;
    job->moveSpoolApiHost = returnHost.c_str();

    // From here on a refusal has two parts: a number on the stream (2, 3 or 4 in the next checks)
    // and a message with its own code sent through scheddMoveSpoolResult(), which needs the port
    // and host set above.
    const int drain = d->drainState();
    if (drain == 1 || drain == 2) {
        setStatus(reply(2));
        char text[512];
        std::snprintf(text, sizeof text,
                      "tqrmovespool: 7261-726 The Talvo_schedd on host %s is in the drained state.\n", local.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kFn, text);
        scheddMoveSpoolResult(job, -38, text);
        job->get_ref(kFn);
        job->rel_ref(kFn);
        return;
    }
    // This reference keeps the job usable through the insertion and look-up, so the failure
    // branches can still report on it before letting it go.
    job->get_ref(kFn);
    if (d->insertJob(job, 0) != 0) {
        setStatus(reply(3));
        char text[512];
        std::snprintf(text, sizeof text,
                      "tqrmovespool: 7261-731 The Talvo_schedd on host %s is already managing a job that has the same "
                      "job identifier as job %s.\n",
                      local.c_str(), jobId_.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", kFn, text);
        scheddMoveSpoolResult(job, -1, text);
        job->rel_ref(kFn);
        return;
    }
    ScheddJob* record = d->trees().findJob(string(jobId_.c_str()));
    if (!record) {
        setStatus(reply(4));
        char text[512];
        std::snprintf(text, sizeof text,
                      "tqrmovespool: 7288-843 The Schedd cannot find the recently arrived job %s in the job tree. No "
                      "further processing of the job will occur.\n",
                      jobId_.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kFn, text);
        scheddMoveSpoolResult(job, -33, text);
        // Takes back the insertion made above; the handler's own reference is dropped only
        // afterwards.
        d->deleteJob(job);
        job->rel_ref(kFn);
        return;
    }
    job->rel_ref(kFn);
    record_ = record;
    job_ = job;
    // Once the record is locked and both members are set, failures must go through cleanUp() so
    // that the lock, the reference and the inserted job are all dealt with.
    record->Lock(kFn);

    // A new home: this schedd's key and host; the job id stays.
    const int key = d->createCluster();
    if (key < 0) {
        reply(-1);
        char text[512];
        std::snprintf(text, sizeof text, "tqrmovespool: 7261-373 Failure storing job %s in JobQueue.\n",
                      jobId_.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kFn, text);
        scheddMoveSpoolResult(job, -34, text);
        setStatus(0);
        cleanUp();
        return;
    }
    job->jobQueueKey = key;
    // The old names must be taken before scheddHost is overwritten. Job "a.12" moving from "a" to
    // "b" goes from "a.12@a" to "a.12@b", and the event at the end needs both.
    const std::string oldQualified = qualifiedId(job);
    Vector<string> oldSteps{0, 5}, newSteps{0, 5};
    stepIds(job, oldSteps);
    job->scheddHost = local.c_str();
    const std::string newQualified = qualifiedId(job);
    stepIds(job, newSteps);

    // An interactive job has no files to receive here: after the next answer it goes straight to
    // the job queue.
    const bool interactive = job->apiFlag == 1;
    if (!interactive) s->skiprecord();
    reply(1);
    // The result is sent before cleanUp(), which terminates the job that the message is about.
    auto refuse = [&](int code, const std::string& text) {
        setStatus(reply(-1));
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kFn, text.c_str());
        scheddMoveSpoolResult(job, code, text);
        cleanUp();
    };
    if (!interactive) {
        s->decode();
        if (!d->receiveSubmitExecutables(*s, job)) {
            char text[1024];
            std::snprintf(
                text, sizeof text,
                "tqrmovespool: 7261-727 The Talvo_schedd on host %s cannot receive the executables for job %s "
                "into the spool directory %s.\n",
                local.c_str(), jobId_.c_str(), d->spoolDirectory().c_str());
            return refuse(-6, text);
        }
        s->skiprecord();
        reply(1);
        s->decode();
        // The sender says whether a command file follows: zero means none, and the job is stored
        // without one.
        int flag = 0;
        setStatus(s->route(flag) ? 1 : 0);
        if (!getStatus()) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "tqrmovespool: 7261-728 The Talvo_schedd on host %s cannot receive the user's job command "
                          "file for job %s.\n",
                          local.c_str(), jobId_.c_str());
            return refuse(-6, text);
        }
        if (flag != 0) {
            s->skiprecord();
            if (!d->receiveSubmitUsersJCF(*s, job)) {
                char text[512];
                std::snprintf(text, sizeof text,
                              "tqrmovespool: 7261-728 The Schedd %s cannot receive the user's job command file for job "
                              "%s.\n",
                              local.c_str(), jobId_.c_str());
                return refuse(-6, text);
            }
        }
    }
    // Storing comes after the files, so a job whose transfer broke off is not written to the queue
    // by this step. A failure here is still undone through refuse().
    if (!d->jobQueue() || d->jobQueue()->store(*job, 1) < 0) {
        char text[512];
        std::snprintf(text, sizeof text, "tqrmovespool: 7261-373 Failure storing job %s in JobQueue.\n",
                      jobId_.c_str());
        return refuse(-34, text);
    }
    setStatus(reply(1));
    record->UnLock(kFn);
    {
        // The count may have reached zero, so the message uses jobId_ and not the record.
        const int left = record->rel_ref(kFn);
        dprintfx(left == 0 ? D_ALWAYS : D_LOCK,
                 left == 0 ? "%s: Job %s, jobRef count decremented to %d. Job deleted.\n"
                           : "%s: Job %s, jobRef count decremented to %d.\n",
                 kFn, jobId_.c_str(), left);
    }
    record_ = nullptr;

    // The manager's notice; the handler waits for it without the control
    // hold, which the notice's queue needs.
    const bool ownScheduler = job->schedulerId.length() == 0 || job->schedulerId == string(kScheduler);
    dprintfx(D_DAEMON, ownScheduler ? "(MOVE_SPOOL_JOBS): Update the Central Manager daemon for Talvo jobs.\n"
                                    : "(MOVE_SPOOL_JOBS): Update the Resource Manager daemon for non-Talvo jobs.\n");
    handedOn = true;
    // Shared between this handler and the notice, so it lasts until both have finished with it.
    auto wait = std::make_shared<MoveSpoolWait>();
    auto* notice = new MoveSpoolJobsManagerOutboundTransaction(ownScheduler, job, original.c_str(), lastJob, wait);
    // Keeps the notice alive until after the wait or giveUp(), whatever the queue does with its
    // own hold.
    notice->get_ref(kFn);
    const int queued = ownScheduler ? d->queueNegotiator(notice) : d->queueResourceManager(notice);
    int result = 0;
    if (queued) {
        // Control is regained only if it was held on entry, so the caller finds the lock as it
        // left it.
        const bool held = tqtrans::holdsControl();
        if (held) tqtrans::loseControl();
        result = wait->wait();
        if (held) tqtrans::gainControl();
    } else {
        // The job stays: it is dealt with as if its manager could not be
        // reached (its startds told, the reset due, its result sent).
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The notice of job %s to its manager cannot be queued.\n", kFn,
                 jobId_.c_str());
        notice->giveUp();
    }
    notice->rel_ref(kFn);
    job_ = nullptr;
    // A result of 0, which includes a notice that could not be queued, sends no event.
    if (result != 0) {
        dprintfx(D_DAEMON, "Send TQR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n",
                 oldQualified.c_str(), local.c_str());
        SchedulerRegistrationManager& m = scheddRegistrations();
        // The lock covers both the count and the queueing, so the registrations cannot change in
        // between; with none, no event is built.
        m.lock().p(kFn, "scheduler_registrations");
        if (m.count() > 0) {
            auto* ev = new JobIdChangedRmEvent;
            ev->schedulerId = string(job->schedulerId.c_str());
            ev->jobId = string(oldQualified.c_str());
            ev->newJobId = string(newQualified.c_str());
            ev->scheddHost = string(local.c_str());
            for (int i = 0; i < oldSteps.size(); ++i) ev->oldStepIds.insert(oldSteps[i]);
            for (int i = 0; i < newSteps.size(); ++i) ev->newStepIds.insert(newSteps[i]);
            m.queueEvent(ev);
        }
        m.lock().v(kFn, "scheduler_registrations");
    }
}
