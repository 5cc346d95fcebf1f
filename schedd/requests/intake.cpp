#include "schedd/requests/intake.h"

#include "schedd/ScheddEvents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "schedd/ScheddParams.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/submit.h"
#include "schedd/requests/submit_outbound.h"
#include "schedd/support/JobNumberWindow.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* const kSig = "void ZmDaemon::jobArrivedFromSubmit(TqStream&)";
const char* const kNegotiatorScheduler = "_Talvoen_scheduler_ID_";
constexpr int kInteractive = 1;

// Counts the jobs put on user hold for want of credentials; never reset.
std::atomic<int> delegated_dce_cred_failure{0};

int sendInt(TqStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Creates a spool file new for writing: read-write, create, truncate, mode
// 0700; a link planted under the name is not followed.  A spare file of
// the spool serves first (a link under the name leaves it unused).
FileDesc* createSpoolFile(const std::string& dir, const std::string& name) {
    if (name.size() > 1023) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (FileDesc* spare = takeSpareSpoolFile(dir, name)) return spare;
    return FileDesc::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
}

// The global control lock for the steps of the exchange that change the
// daemon's state; reading from the submitter and waiting for the disk run
// without it, so that arrivals overlap and share their syncs.
class ControlHold {
public:
    ControlHold() { tqtrans::gainControl(); }
    ~ControlHold() { tqtrans::loseControl(); }
    ControlHold(const ControlHold&) = delete;
    ControlHold& operator=(const ControlHold&) = delete;
};

void logQueueSizes(JobQueue* q, const char* what, long long data0, long long file0) {
    if (!q || !dprintf_flag_is_set(D_JOBQUEUE)) return;
    long long d = q->dataSize(), f = q->fileSize();
    dprintfx(D_JOBQUEUE,
             "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
             kSig, what, d - data0, d, f - file0, f);
}

} // namespace

ScheddIntake::ScheddIntake(ScheddIntakeHost& host) : host_(host) {}

// ---- the spool files --------------------------------------------------------------

// A spool file that cannot be made or written for want of room (or because
// the file system failed) is a failure of the spool itself, as a failed
// queue file is: the schedd drains itself until submissions fit again.
void ScheddIntake::spoolFileFailed(int err, const char* function, const std::string& file) {
    if (err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS) host_.setSpoolError(function, file.c_str());
}

FileDesc* ScheddIntake::initReceiveSubmitUsersJCF(int key, string& name) {
    std::string n = ScheddRecovery::jcfPath(host_.spoolDirectory(), key);
    dprintfx(D_MULTICLUSTER, "(QELMOR) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", n.c_str(), key);
    name = n.c_str();
    return createSpoolFile(host_.spoolDirectory(), n);
}

int ScheddIntake::receiveSubmitUsersJCF(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why,
                                        CarriedSpoolFiles* carry) {
    string name;
    FileDesc* fd = initReceiveSubmitUsersJCF(job->jobQueueKey, name);
    if (!fd) {
        const int e = errno;
        if (why) *why = std::string("the schedd cannot create the job command file: ") + std::strerror(e);
        spoolFileFailed(e, "receiveSubmitUsersJCF", ScheddRecovery::jcfPath(host_.spoolDirectory(), job->jobQueueKey));
        return 0;
    }
    int result = 1;
    bool carried = false;
    {
        NetFile nf(name, fd, stream);
        // Bounded as the parser bounds the file it reads.
        if (nf.receiveFile(static_cast<uint64_t>(TQ_JCF_MAX_BYTES)) < 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                     "int ZmDaemon::receiveSubmitUsersJCF(TqStream&, Job*)", name.c_str(), e);
            ::unlink(name.c_str());
            result = 0;
            if (why && e == EFBIG)
                *why = "the job command file is larger than " + std::to_string(TQ_JCF_MAX_BYTES) + " bytes";
            else if (why && e != EPROTO)
                *why = std::string("the schedd cannot write the job command file: ") + std::strerror(e);
            spoolFileFailed(e, "receiveSubmitUsersJCF", name.c_str());
        } else if (carry) {
            carried = carry->take(CarriedFile::kCommandFile, 0, *fd, nf.bytes(), name.c_str());
        }
    }
    delete fd;
    if (result && !carried) {
        if (syncs) syncs->file(name.c_str());
        if (carry) ++carry->synced;
    }
    return result;
}

FileDesc* ScheddIntake::initReceiveSubmitExecutable(int key, int index, string& tempName, string& finalName) {
    std::string fin = ScheddRecovery::executablePath(host_.spoolDirectory(), key, index);
    dprintfx(D_DAEMON, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", fin.c_str(), key);
    std::string tmp = fin + ".tmp";
    finalName = fin.c_str();
    tempName = tmp.c_str();
    if (fin.size() > 1023) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return createSpoolFile(host_.spoolDirectory(), tmp);
}

int ScheddIntake::receiveSubmitExecutables(TqStream& stream, Job* job, SpoolSyncs* syncs, std::string* why,
                                           CarriedSpoolFiles* carry) {
    const int count = job->executables.size();
    if (count < 1) return 0;
    const uint64_t limit = static_cast<uint64_t>(host_.params().maxExecutableBytes);
    std::vector<std::string> received;
    int result = 1;
    for (int i = 0; i < count && result; ++i) {
        string tmp, fin;
        FileDesc* fd = initReceiveSubmitExecutable(job->jobQueueKey, i, tmp, fin);
        if (!fd) {
            int e = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n", tmp.c_str(), e,
                     std::strerror(e));
            if (why) *why = std::string("the schedd cannot create the executable's file: ") + std::strerror(e);
            spoolFileFailed(e, "receiveSubmitExecutables", tmp.c_str());
            result = 0;
            break;
        }
        {
            NetFile nf(tmp, fd, stream);
            if (i > 0) stream.skiprecord();
            if (nf.receiveFile(limit) < 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(), e);
                ::unlink(tmp.c_str());
                result = 0;
                if (why && e == EFBIG)
                    *why = "the executable " + std::string(job->executables[i].c_str()) + " is larger than " +
                           std::to_string(host_.params().maxExecutableBytes) + " bytes (" + TQ_MAX_EXECUTABLE_KEY + ")";
                else if (why && e != EPROTO)
                    *why = std::string("the schedd cannot write the executable: ") + std::strerror(e);
                spoolFileFailed(e, "receiveSubmitExecutables", tmp.c_str());
            } else if (::rename(tmp.c_str(), fin.c_str()) != 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.c_str(),
                         fin.c_str(), e);
                ::unlink(tmp.c_str());
                if (why) *why = std::string("the schedd cannot store the executable: ") + std::strerror(e);
                spoolFileFailed(e, "receiveSubmitExecutables", fin.c_str());
                result = 0;
            } else {
                dprintfx(D_PROGRESS, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", fin.c_str(),
                         std::to_string(nf.bytes()).c_str());
                received.emplace_back(fin.c_str());
                if (!carry || !carry->take(CarriedFile::kExecutable, i, *fd, nf.bytes(), received.back())) {
                    // Its sync runs while the next file arrives.
                    if (syncs) syncs->file(received.back());
                    if (carry) ++carry->synced;
                }
            }
        }
        delete fd;
    }
    if (!result)
        for (const std::string& f : received) ::unlink(f.c_str());
    return result;
}

// The user's exported credentials: a count (at most TQ_MAX_EXPORTED_CREDS)
// and that many strings in one record.  None: 0.  Kept in the spool with
// mode 0600, never logged: 1.  A list out of bounds or not stored: -1.
int ScheddIntake::receiveExportedCreds(TqStream& stream, Job* job) {
    stream.decode();
    stream.skiprecord();
    int n = -1;
    if (!stream.route(n) || n < 0 || n > TQ_MAX_EXPORTED_CREDS) return -1;
    std::string all;
    for (int i = 0; i < n; ++i) {
        string item;
        if (!stream.route(item) || item.length() > TQ_MAX_EXPORTED_CRED_BYTES) return -1;
        all.append(std::to_string(item.length())).append(":").append(item.c_str(), item.length()).append("\n");
    }
    if (n == 0) return 0;
    const std::string path = ScheddRecovery::credentialsPath(host_.spoolDirectory(), job->jobQueueKey);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return -1;
    }
    return 1;
}

// ---- ends of a job ------------------------------------------------------------------

void ScheddIntake::dontRun(Job* job, string& message) {
    dprintfx(D_ALWAYS, "%s: %s\n", "void ZmDaemon::dontRun(Job*, String&)", message.c_str());
    const time_t now = time(nullptr);
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        st->messages(message);
        st->startDate = 0;
        dprintfx(D_PROGRESS, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (st->state() != Step::NOT_RUN) {
            dprintfx(D_ALWAYS, "TQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
                     Step::stateName(st->previousState), st->stateName(), Step::stateName(Step::NOT_RUN));
            st->state(Step::NOT_RUN, now);
            if (auto* zs = dynamic_cast<ZmStep*>(st)) zs->stateCopy = Step::NOT_RUN;
        }
        st->exitCode = 1002;
        if (ScheddStep* ss = host_.trees().findStep(st->id(), "void ZmDaemon::dontRun(Job*, String&)")) {
            ss->flags |= ScheddStep::FLAG_NOT_RUN;
            ss->rel_stepRef("void ZmDaemon::dontRun(Job*, String&)");
        }
    }
}

void ScheddIntake::putJobOnUserHold(Job* job, ScheddStep* held) {
    static const char* fn = "void ZmDaemon::putJobOnUserHold(Job*)";
    dprintfx(D_ALWAYS,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
             fn, job->id().c_str(), job->name.c_str());
    const time_t now = time(nullptr);
    auto hold = [&](Step* st) {
        st->holdType = 1;
        st->flags |= Step::FLAG_USER_HOLD;
        st->userHoldTime = now;
        if (auto* zs = dynamic_cast<ZmStep*>(st)) zs->lastHoldTime = now;
        if (host_.jobQueue()) host_.jobQueue()->update(*st);
    };
    // Each step under its own lock, one step's lock at a time: the step the
    // caller holds first, then the others with the caller's lock given up
    // meanwhile (a step the central manager knows may be read at any time).
    std::vector<Step*> others;
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        if (held && std::strcmp(st->id().c_str(), held->id.c_str()) == 0)
            hold(st);
        else
            others.push_back(st);
    }
    if (held && !others.empty()) held->UnLock(fn);
    for (Step* st : others) {
        ScheddStep* ss = host_.trees().findStep(st->id(), fn);
        if (ss) ss->Lock(fn);
        hold(st);
        if (ss) {
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    if (held && !others.empty()) held->Lock(fn);
    if (host_.jobQueue() && host_.jobQueue()->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 fn, job->id().c_str(), job->name.c_str());
    string to;
    if (delegated_dce_cred_failure.fetch_add(1) == 0)
        for (const std::string& a : host_.params().admins) to += (a + " ").c_str();
    to += job->owner;
    LocalMailer mail;
    mail.initialize(to, job->submitHost, "");
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
        scheddProgramName(), job->id().c_str(), job->name.c_str());
    mail.send();
}

// ---- the exchange ---------------------------------------------------------------------

namespace {

// The test seam of the intake's crash points: with TQ_TEST_SCHEDD_KILL_AT
// in the daemon's environment naming a point, the schedd kills itself
// there with SIGKILL, as a crash at that moment would end it.  "received":
// the job's files are in the spool, the job is not in the queue yet;
// "committed": the job and its files are durable, the submitter has not
// been answered; "answered": the submitter has been answered, the files the
// job carries are not synced yet.
void intakeCrashPoint(const char* point) {
    static const char* const at = std::getenv("TQ_TEST_SCHEDD_KILL_AT");
    if (at && std::strcmp(at, point) == 0) ::kill(::getpid(), SIGKILL);
}

// The answer that refuses the job with its reason: 2 and the text, which
// the submitter shows to the user.
void sendRefusal(TqStream& s, const std::string& reason) {
    if (!sendInt(s, 2)) return;
    string text(reason.c_str());
    s.encode();
    if (s.route(text)) s.endofrecord(TRUE);
}

} // namespace

// What the stages of one arrival share.
struct ScheddIntake::Arrival {
    explicit Arrival(TqStream& s) : stream(s) {}
    TqStream& stream;
    ZmJob* job = nullptr; // the exchange's reference, held to its end
    string scheddHost;    // this machine's name
    std::string hostPart; // the host part of the job id
    bool interactive = false;
    std::string spool;           // the spool directory of the job's files
    SpoolSyncs syncs;            // each file's sync, started once it is whole
    CarriedSpoolFiles carry;     // the small files, carried in the job's record
    uint64_t ticket = 0;         // the job queue's journal entry of the job
    int credentials = 0;         // receiveExportedCreds' answer
    ScheddStep* first = nullptr; // the first step, locked and referenced
};

// The exchange, stage by stage: each stage answers false once it has ended
// the exchange (the submitter answered where it is owed an answer, the
// job's reference and what the stage held released).
void ScheddIntake::jobArrivedFromSubmit(TqStream& stream) {
    Arrival a(stream);
    if (!readJob(a)) return;
    if (!checkJob(a)) return;
    if (!firstAnswer(a)) return;
    if (!receiveFiles(a)) return;
    intakeCrashPoint("received");
    if (!storeJob(a)) return;
    if (!makeDurable(a)) return;
    intakeCrashPoint("committed");
    if (!copyClusterInputFiles(a)) return;
    if (!answerTaken(a)) return;
    intakeCrashPoint("answered");
    // The carried files go to disk now, with other jobs' (the queue's
    // thread), and then leave the job's record.
    if (!a.carry.paths.empty()) host_.jobQueue()->releaseCarried(a.job->jobQueueKey, std::move(a.carry.paths));
    // Read before the lock is taken: a slow submitter holds up nobody.
    receiveCredentials(a);
    // From here to the end the exchange holds the control lock, as a
    // request does: the first step's lock is taken under it.
    ControlHold control;
    if (!lockFirstStep(a)) return;
    if (!applyCredentials(a)) return;
    handOn(a);
}

// The job.  A job of more steps than a submitter may send is refused on its
// count, before its steps are decoded.  The exchange takes its reference.
bool ScheddIntake::readJob(Arrival& a) {
    TqStream& stream = a.stream;
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    stream.decode();
    Element* e = nullptr;
    ZmJob* job = nullptr;
    int tooManySteps = 0;
    {
        Job::StepDecodeLimit bound(TQ_MAX_SUBMITTED_STEPS);
        if (Element::route_decode(stream, e)) job = dynamic_cast<ZmJob*>(e);
        tooManySteps = Job::StepDecodeLimit::refusedCount();
    }
    if (!job) {
        if (e) tq_release_element(e);
        if (tooManySteps > 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job refused: it has %d steps, more than %d.\n", tooManySteps,
                     TQ_MAX_SUBMITTED_STEPS);
            sendInt(stream, 0);
        } else {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        }
        return false;
    }
    job->get_ref(kSig);
    a.job = job;
    dprintfx(D_TRANSNAME, "@@@ JOB_ARRIVED from tqsubmit jobid %d sched %s\n", job->number, job->submitHost.c_str());
    a.scheddHost = host_.localMachineName().c_str();
    // The schedd host is the host part of the job id.
    std::string jid = job->id().c_str();
    a.hostPart = jid.substr(0, jid.rfind('.') == std::string::npos ? jid.size() : jid.rfind('.'));
    return true;
}

// The claim of a submitted job's number (its owner proven): the owner's
// number first; then, from another machine, one that went to the
// connection's address (asked in the old form).
bool ScheddIntake::claimSubmittedNumber(TqStream& stream, Job* job) {
    if (host_.claimJobNumber(JobNumberWindow::userRequester(job->uid), job->number)) return true;
    return stream.peerUid() < 0 && host_.claimJobNumber(JobNumberWindow::requesterOf(stream), job->number);
}

// The owner is the proven submitter, and the job one a submitter builds:
// its own number, handed out here, and steps that have not run.  A job of
// another id or key could take over another job's queue record and spool
// files.  A job for other clusters is refused here, so none goes on below.
bool ScheddIntake::checkJob(Arrival& a) {
    TqStream& stream = a.stream;
    ZmJob* job = a.job;
    const std::string& hostPart = a.hostPart;
    // A job forwarded by another schedd of this cluster (138) keeps its id
    // and takes a job queue key of this schedd; its owner was proven there.
    if ((stream.routeFlag() & 0xffffff) == 138) return checkForwardedJob(a);
    if (deCryption(job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n", hostPart.c_str(),
                 job->number, job->owner.c_str());
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return false;
    }
    std::string problem = scheddSubmissionProblem(job, a.scheddHost.c_str());
    // The schedd probes an API job's process and takes its JobCheck and
    // CompleteJob only from the job's submitting host: that host is the
    // machine the job came from, never a name the job brings.
    if (problem.empty() && scheddIsApiJob(job)) {
        TransAction* tx = stream.transaction();
        Machine* from = tx ? tx->peer() : nullptr;
        if (!from || Machine::nameCompare(from->name().c_str(), job->submitHost.c_str()) != 0)
            problem = "its submitting host " + std::string(job->submitHost.c_str()) + " is not " +
                      (from ? from->name().c_str() : "the machine it came from");
    }
    if (!problem.empty() || !claimSubmittedNumber(stream, job)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: %s.\n", hostPart.c_str(), job->number,
                 problem.empty() ? "its number was not handed out by this schedd" : problem.c_str());
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return false;
    }
    // The job enters the trees at the commit; a job of an id the trees hold
    // already (none can be: its number was claimed just now) is refused here.
    if (ScheddJob* known = host_.trees().findJob(job->id())) {
        known->rel_ref(kSig);
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 hostPart.c_str(), job->number);
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return false;
    }
    a.interactive = job->kind == kInteractive;
    return true;
}

// A job that another schedd of this cluster forwards (ForwardRemoteJobCmd)
// to this one, an outbound schedd, to be sent on to another cluster.  The
// sender is the connection's proven daemon (the row's rule) and must be a
// schedd of this cluster; the job must be one that schedd numbered, bound
// for one named cluster, and built as a submitter builds it (steps that
// have not run).  Its owner was proven by the schedd that took it from its
// submitter.  It gets a job queue key of this schedd for its spool files.
bool ScheddIntake::checkForwardedJob(Arrival& a) {
    TqStream& stream = a.stream;
    ZmJob* job = a.job;
    TransAction* tx = stream.transaction();
    Machine* from = tx ? tx->peer() : nullptr;
    const std::string sender = from ? from->name().c_str() : "";
    std::string problem;
    TqClusterSchedds local;
    const bool inSetup = TqClusterSchedds::lookup(TqClusterSchedds::localName(), &local);
    bool senderIsSchedd = false;
    for (const std::string& h : local.schedds)
        if (!sender.empty() && Machine::nameCompare(h.c_str(), sender.c_str()) == 0) senderIsSchedd = true;
    const ClusterInfo* ci = job->clusterInfo();
    if (!inSetup || !senderIsSchedd)
        problem =
            "the sender " + (sender.empty() ? std::string("(unknown)") : sender) + " is no schedd of this cluster";
    else if (Machine::nameCompare(a.hostPart.c_str(), sender.c_str()) != 0)
        problem = "its id " + std::string(job->id().c_str()) + " is not one of " + sender;
    else if (!ci || ci->clusterList.size() != 1 || ci->metricRequest)
        problem = "it names no one cluster to go to";
    else if (a.interactive || job->kind == kInteractive)
        problem = "an interactive job is not forwarded";
    if (problem.empty()) {
        UiList<Step>::cursor_t cur = nullptr;
        int steps = 0;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur), ++steps)
            if (st->state() != Step::IDLE || st->machineCount() != 0) problem = "a step of it has run";
        if (steps < 1 || steps > TQ_MAX_SUBMITTED_STEPS || job->executables.size() > steps)
            problem = "its steps are not a submitted job's";
    }
    // The owner a user of this machine, not root: the job's credential is
    // made from the local user data, as for a submitter's job.
    Credential* cred = problem.empty() ? Credential::ofLocalUser(job->owner.c_str()) : nullptr;
    if (problem.empty() && (!cred || cred->uid == 0)) problem = "its owner is no user of this machine, or is root";
    if (cred && problem.empty()) {
        job->uid = cred->uid;
        job->gid = cred->gid;
        job->group = cred->groupName;
        job->credential(*cred);
        job->authenticity = "";
    } else if (cred) {
        cred->get_ref(kSig);
        cred->rel_ref(kSig);
    }
    if (problem.empty())
        if (ScheddJob* known = host_.trees().findJob(job->id())) {
            known->rel_ref(kSig);
            problem = "a job of that id is held here";
        }
    const int key = problem.empty() ? host_.createCluster() : -1;
    if (problem.empty() && key < 0) problem = "the schedd has no job queue key for it";
    if (!problem.empty()) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Forwarded job %s refused: %s.\n", job->id().c_str(), problem.c_str());
        sendInt(stream, 0);
        job->rel_ref(kSig);
        return false;
    }
    dprintfx(D_MULTICLUSTER, "(QELMOR) JOB_ARRIVED: Job %s forwarded by Schedd %s takes the jobqueue_key %d.\n",
             job->id().c_str(), sender.c_str(), key);
    job->jobQueueKey = key;
    a.interactive = false;
    return true;
}

// The first acknowledgement.  Nothing of the job is stored yet: the job goes
// into the queue once its files are in the spool, so that a crash before
// that leaves no job without its files (what the crash leaves in the spool
// goes at the next start, no job owning it).
bool ScheddIntake::firstAnswer(Arrival& a) {
    if (!sendInt(a.stream, 1)) {
        a.job->rel_ref(kSig);
        return false;
    }
    a.spool = host_.spoolDirectory();
    return true;
}

// The job's spool files under their final names, removed where the job is
// not taken before it is in the trees.
void ScheddIntake::removeSpoolFiles(Arrival& a) {
    ZmJob* job = a.job;
    for (int i = 0; i < job->executables.size(); ++i)
        ::unlink(ScheddRecovery::executablePath(a.spool, job->jobQueueKey, i).c_str());
    ::unlink(ScheddRecovery::jcfPath(a.spool, job->jobQueueKey).c_str());
}

// A failure before the commit: the files go, the job was never stored.  The
// submitter hears the reason where there is one.
void ScheddIntake::refuseBeforeCommit(Arrival& a, const char* logLine, const std::string& why) {
    dprintfx(D_ALWAYS, "%s", logLine);
    if (!why.empty()) dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s refused: %s.\n", a.job->id().c_str(), why.c_str());
    removeSpoolFiles(a);
    if (why.empty())
        sendInt(a.stream, 0);
    else
        sendRefusal(a.stream, why);
    a.job->rel_ref(kSig);
}

// The files: the executables, then (from submitters above version 99) the
// user's job command file when the flag says one follows.  Each file's sync
// starts once the file is whole.  An interactive job sends none: its steps
// start now.  The submitting credential goes onto the job before it is
// stored: the stored job carries it, and no rewrite (another wait for the
// disk) follows the answer.
bool ScheddIntake::receiveFiles(Arrival& a) {
    TqStream& stream = a.stream;
    ZmJob* job = a.job;
    if (!a.interactive) {
        std::string why;
        stream.decode();
        stream.skiprecord();
        if (!receiveSubmitExecutables(stream, job, &a.syncs, &why, &a.carry)) {
            a.syncs.wait();
            refuseBeforeCommit(a, "JOB_ARRIVED: Cannot receive executables from request.\n", why);
            return false;
        }
        TransAction* tx = stream.transaction();
        Machine* from = tx ? tx->peer() : nullptr;
        const int version = from ? from->getLastKnownVersion() : stream.remoteVersion();
        if (version > 99) {
            stream.decode();
            stream.skiprecord();
            int flag = 0;
            if (!stream.route(flag)) {
                a.syncs.wait();
                refuseBeforeCommit(a, "JOB_ARRIVED: Cannot receive JCF flag from request.\n", "");
                return false;
            }
            if (flag) {
                dprintfx(D_MULTICLUSTER, "(QELMOR)JOB_ARRIVED: Receiving users JCF.\n");
                stream.skiprecord();
                if (!receiveSubmitUsersJCF(stream, job, &a.syncs, &why, &a.carry)) {
                    a.syncs.wait();
                    refuseBeforeCommit(a, "JOB_ARRIVED: Cannot receive users JCF from request.\n", why);
                    return false;
                }
            }
        }
        // The names the renames made, where a file is synced now; the names
        // of the carried files are synced with the files, after the answer.
        if (a.carry.synced > 0) a.syncs.directory(a.spool);
    } else {
        // The job is not in the trees yet: nobody else sees its steps.
        const time_t now = time(nullptr);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) st->startDate = now;
    }
    if (Context* c = job->credential()) job->submittingCredential(*c);
    return true;
}

// The commit.  The job's entry goes into the queue's journal first, without
// the control lock (its write may wait for another submission's sync); only
// then does the job enter the trees, so whatever a later request does to it
// is journaled after its entry.
bool ScheddIntake::storeJob(Arrival& a) {
    ZmJob* job = a.job;
    dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", job->name.c_str());
    JobQueue* queue = host_.jobQueue();
    const long long d0 = queue ? queue->dataSize() : 0, f0 = queue ? queue->fileSize() : 0;
    const bool carries = !a.carry.files.empty();
    // A job for another cluster is stored as one to be sent: a restart sends
    // it again instead of running it here.
    if (ClusterInfo* ci = job->clusterInfo()) ci->transfer = 1;
    const int stored = queue ? queue->storeUnsynced(*job, &a.ticket, carries ? &a.carry.files : nullptr) : -1;
    // The record holds the bytes now.
    std::vector<CarriedFile>().swap(a.carry.files);
    if (stored < 0) {
        // Nothing was written: the job is not in the queue.
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
        a.syncs.wait();
        removeSpoolFiles(a);
        sendRefusal(a.stream, "the schedd cannot store the job in its job queue");
        job->rel_ref(kSig);
        return false;
    }
    logQueueSizes(queue, job->name.c_str(), d0, f0);
    ControlHold c;
    if (host_.insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 a.hostPart.c_str(), job->number);
        const bool gone = queue->terminate(*job) >= 0;
        a.syncs.wait();
        removeSpoolFiles(a);
        if (gone) sendInt(a.stream, 0);
        job->rel_ref(kSig);
        return false;
    }
    return true;
}

// The journal's sync, also without the lock, beside the files' syncs
// (started as each file was whole) and shared with every submission that
// waits at the same moment: one wait for the disk.
bool ScheddIntake::makeDurable(Arrival& a) {
    ZmJob* job = a.job;
    const bool queueDurable = host_.jobQueue()->sync(a.ticket) >= 0;
    std::string failedFile;
    const int fileErr = a.syncs.wait(&failedFile);
    if (queueDurable && fileErr == 0) return true;
    // Whether the job is on disk is not known: it is ended in the queue (no
    // history record: it never was a job of this schedd).  The submitter
    // hears of the refusal only once the end is on disk; otherwise it is
    // told nothing and says it cannot tell.
    if (!queueDurable)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
    else
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store the spool file %s of job %s: %s.\n", failedFile.c_str(),
                 job->id().c_str(), std::strerror(fileErr));
    if (queueDurable) spoolFileFailed(fileErr, "jobArrivedFromSubmit", failedFile);
    int ended;
    {
        ControlHold c;
        host_.clearSpoolDirectory(job, 1);
        ended = host_.terminateJob(job, 0, false);
    }
    if (ended >= 0)
        sendRefusal(a.stream, queueDurable
                                  ? std::string("the schedd cannot store the job's files: ") + std::strerror(fileErr)
                                  : std::string("the schedd cannot store the job in its job queue"));
    job->rel_ref(kSig);
    return false;
}

// A job of this cluster that names cluster input files has them copied on
// this machine, as its owner, before it is taken: the proxy copies each
// file whose two names differ.  The copy runs without the control lock (it
// waits for the owner's files); the job is durable already, so a failure
// ends it in the queue with its spool files and the submitter hears why.
bool ScheddIntake::copyClusterInputFiles(Arrival& a) {
    ZmJob* job = a.job;
    if (job->clusterInfo() || job->clusterInputCount() == 0) return true;
    string text;
    JobQueue* queue = host_.jobQueue();
    int rc = cluster_files::copyLocalClusterInputFiles(*job, nullptr, text,
                                                       [queue](ZmJob& j) { return queue ? queue->update(j) : -1; });
    if (rc == 0) return true;
    dprintfx(D_ALWAYS, "(QELMOR)%s: %s", kSig, text.c_str());
    std::string reason = text.c_str();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    int ended;
    {
        ControlHold c;
        host_.clearSpoolDirectory(job, 1);
        ended = host_.terminateJob(job, 1, false);
    }
    dprintfx(D_MULTICLUSTER, "(QELMOR)%s: Routing error message to request.\n", kSig);
    if (ended >= 0) sendRefusal(a.stream, "the cluster input files cannot be copied: " + reason);
    job->rel_ref(kSig);
    return false;
}

// The second acknowledgement, before any lock: the job is taken.
bool ScheddIntake::answerTaken(Arrival& a) {
    if (sendInt(a.stream, 1)) return true;
    ControlHold c;
    host_.clearSpoolDirectory(a.job, 1);
    host_.terminateJob(a.job, 0, false);
    a.job->rel_ref(kSig);
    return false;
}

// The exported credentials, from the submit command only.
void ScheddIntake::receiveCredentials(Arrival& a) {
    if ((a.stream.routeFlag() & 0xffffff) == 34) a.credentials = receiveExportedCreds(a.stream, a.job);
}

// The first step's lock.  A step missing now was removed by a request since
// the commit; the job is that request's.
bool ScheddIntake::lockFirstStep(Arrival& a) {
    ZmJob* job = a.job;
    UiList<Step>::cursor_t cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    a.first = st ? host_.trees().findStep(st->id(), kSig) : nullptr;
    if (!a.first) {
        dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kSig,
                 st ? st->id().c_str() : "", job->id().c_str());
        job->rel_ref(kSig);
        return false;
    }
    a.first->Lock(kSig);
    dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", kSig, a.first->id.c_str());
    return true;
}

void ScheddIntake::unlockFirstStep(Arrival& a) {
    if (!a.first) return;
    a.first->UnLock(kSig);
    dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", kSig, a.first->id.c_str());
    a.first->rel_stepRef(kSig);
    a.first = nullptr;
}

// The exported credentials into the job's queue record; without them an
// interactive job does not run, another goes on user hold.  The submitting
// credential went into the queue with the job.
bool ScheddIntake::applyCredentials(Arrival& a) {
    ZmJob* job = a.job;
    if (a.credentials > 0) {
        if (host_.jobQueue()->update(*job) < 0) {
            unlockFirstStep(a);
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
            host_.clearSpoolDirectory(job, 1);
            host_.terminateJob(job, 0, false);
            job->rel_ref(kSig);
            return false;
        }
        dprintfx(D_JOBQUEUE, "(%s)Spooled exported credentials\n", job->id().c_str());
    } else if (a.credentials < 0) {
        if (a.interactive) {
            unlockFirstStep(a);
            char buf[1024];
            std::snprintf(buf, sizeof buf,
                          "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                          job->id().c_str(), job->name.c_str());
            string text(buf);
            dontRun(job, text);
            job->rel_ref(kSig);
            return false;
        }
        putJobOnUserHold(job, a.first);
    }
    dprintfx(D_JOBQUEUE, "(%s)Spooled credentials\n", job->id().c_str());
    return true;
}

// The job's record, and the job handed on: the new-job notice to the
// central manager for a job of its scheduling.
void ScheddIntake::handOn(Arrival& a) {
    ZmJob* job = a.job;
    ScheddJob* record = host_.trees().findJob(job->id());
    if (!record) {
        // Removed by a request since the commit: nothing is left to do.
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                      job->id().c_str(), job->name.c_str());
        unlockFirstStep(a);
        dprintfx(D_ALWAYS, "%s", buf);
        if (a.interactive) {
            string text(buf);
            dontRun(job, text);
        }
        job->rel_ref(kSig);
        return;
    }
    if (job->clusterInfo()) {
        // Bound for another cluster: sent there, not scheduled here.
        handOnToCluster(a, record);
        return;
    }
    if (job->schedulerId == kNegotiatorScheduler) {
        auto* tx = new JobArrivedOutboundTransaction(job, record);
        UiList<Step>::cursor_t cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        if (st && st->reservationId == "MAKERES")
            host_.queueNegotiator(tx);
        else
            host_.queueJobUpdateToNegotiator(tx);
    }
    scheddAddJobEvent(job);
    record->rel_ref(kSig);
    unlockFirstStep(a);
    job->rel_ref(kSig);
}

// A job bound for another cluster: the request that sends it is queued and
// the local copy stays until it has gone.  When none could be queued (the
// submitter was told why) the job goes: its spool files and its entry.
void ScheddIntake::handOnToCluster(Arrival& a, ScheddJob* record) {
    ZmJob* job = a.job;
    unlockFirstStep(a);
    // The control hold is the caller's.
    if (host_.sendRemoteJob(record, "tqsubmit") != 0) {
        host_.clearSpoolDirectory(job, 1);
        host_.terminateJob(job, 0, false);
    }
    record->rel_ref(kSig);
    job->rel_ref(kSig);
}
