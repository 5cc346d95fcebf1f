/*
 * Turns a job received from another cluster into one that runs under a local user here. The mapper
 * step runs an external program and yields a return value, a name and a message. The credential
 * step takes these and either rewrites the job's credential and owner fields or hands back an
 * error text. The last step checks admission, stores the job and announces it. Nothing is kept
 * between the calls: what one step leaves for the next is in the job or in the caller's variables.
 */
#include "schedd/multicluster/RemoteJobAccept.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "schedd/support/TalvoProcess.h"

namespace remote_jobs {

namespace {

constexpr uint64_t D_MC = 0x800000000ULL; // the "(QELMOR)" traces
constexpr uint64_t kCat = 0x83;
// Shared by the mapper and credential messages; processRemoteJob passes sets 1 and 2 itself.
constexpr int kSet = 56;
// Applied twice, as the limit given to AdminExit and as a cut on what came back, so the search for
// the name stays within this many bytes.
constexpr size_t kMapperOutputMost = 8192;

// Needs the GNU strerror_r, which returns a pointer that may or may not be buf; building the
// std::string copies the text before buf goes away.
std::string errnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

std::string textOf(const string& s) { return std::string(s.c_str()); }

// The caller's errno arrives by value, so library calls made while formatting cannot change the
// number shown.
std::string format826(const std::string& path, int err) {
    string m;
    dprintfToBuf(m, kCat, kSet, 1, "%s7288-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                 "", "cluster_user_mapper", path.c_str(), err, errnoText(err).c_str());
    return textOf(m);
}

} // namespace

// The two functions test different values: 0 gives tqsubmit and 34, 1 gives tqmovejob and 143, and
// any other value gives tqsubmit with 143.
const char* commandName(int moved) { return moved == 1 ? "tqmovejob" : "tqsubmit"; }
int originCode(int moved) { return moved == 0 ? 34 : 143; }

// Checks the path, runs the exit, then judges output and ending. The early failures leave mapped
// as the caller passed it, so only a return of 0 says that it holds an answer.
int userMapperProcess(RemoteJobAcceptHost& host, const std::string& user, const std::string& cluster,
                      std::string& mapped, std::string& message) {
    static const char* fn = "userMapperProcess";
    const std::string path = host.userMapperPath();
    // The texts passed in already end in a newline, so the log format adds none.
    auto fail = [&](const std::string& text) {
        message = text;
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        return -1;
    };
    // The exit must be there, readable and executable by the daemon; a
    // regular file (a directory or a device is no program).
    struct stat st {};
    // A path that is not absolute would be found from wherever the daemon
    // runs: it names no exit.
    if (!path.empty() && path[0] != '/') return fail(format826(path, EINVAL));
    // An empty path never reaches stat, which would leave errno stale, so ENOENT is supplied for
    // the message.
    if (path.empty() || stat(path.c_str(), &st) != 0) return fail(format826(path, path.empty() ? ENOENT : errno));
    if (access(path.c_str(), R_OK) != 0 || access(path.c_str(), X_OK) != 0) return fail(format826(path, errno));
    // stat has followed links, so a link to a regular file passes. No call failed at this point,
    // hence the fixed EACCES instead of errno.
    if (!S_ISREG(st.st_mode)) return fail(format826(path, EACCES));

    dprintfx(D_MC, "(QELMOR) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
    // As the administrative user, each name one quoted word of its own: the
    // names are data, whatever they hold.
    AdminExit::Request req;
    req.path = path;
    req.argv = {path, user, cluster, "1"};
    // The host counts in seconds, the request in milliseconds: the default of 120 becomes 120000.
    req.timeoutMs = host.exitTimeoutSeconds() * 1000;
    req.limit = kMapperOutputMost;
    req.user = host.exitUser();
    const AdminExit::Result res = AdminExit::run(req);
    // A failed start comes back as a negated errno, so -2 is logged as errno 2. The number goes to
    // the log only; the message for the user leaves it out.
    if (res.start != 0) {
        const int err = -res.start;
        dprintfx(D_ALWAYS, "(QELMOR) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.c_str(), err,
                 errnoText(err).c_str());
        string m;
        dprintfToBuf(m, kCat, kSet, 5,
                     "%s7288-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
                     "invoking the user mapper installation exit.\n",
                     "", user.c_str(), cluster.c_str());
        message = textOf(m);
        return -1;
    }
    // Its standard error goes to the log, line by line.
    const std::string& errText = res.err;
    // b is the start of a line and e its end. A last line without a newline ends at the size,
    // which puts b past it and stops the loop. Empty lines are dropped: "a\n\nb" logs a and b.
    size_t b = 0;
    while (b < errText.size()) {
        size_t e = errText.find('\n', b);
        if (e == std::string::npos) e = errText.size();
        if (e > b) dprintfx(D_ALWAYS, "Cluster User Mapper: %s\n", errText.substr(b, e - b).c_str());
        b = e + 1;
    }
    // A wait status taken apart by hand: signal in the low seven bits, core flag in 0x80, exit
    // code in the next byte. The signed cast makes exit code 255 (status 0xFF00) into -1, which
    // fails below, while 1 to 127 stay positive and are accepted if there was output.
    const int status = res.status;
    const int termsig = status & 0x7F;
    const int core = status & 0x80;
    const int code = static_cast<signed char>((status >> 8) & 0xFF);
    dprintfx(D_MC, "(QELMOR) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.c_str(), termsig, core, code);
    const int ended = res.timedOut ? -1 : 0;
    const std::string& out = res.out;

    std::string output = out.substr(0, kMapperOutputMost);
    int result;
    // Tested before the way the program ended, so an exit that was killed without printing gets
    // message 831 and not 832.
    if (output.empty()) {
        string m;
        dprintfToBuf(m, kCat, kSet, 6,
                     "%s7288-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
                     "", path.c_str());
        message = textOf(m);
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        result = -1;
    } else {
        // Without a newline, find gives npos and the whole output is the name; "joe\nmore" gives
        // "joe". Blanks are kept. Output that starts with a newline gives an empty name with
        // result 0, which mapUserCredential then refuses.
        mapped = output.substr(0, output.find('\n'));
        dprintfx(D_MC,
                 "(QELMOR) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
                 user.c_str(), cluster.c_str(), mapped.c_str());
        result = 0;
    }
    // An exit killed by a signal, or stopped when its time ran out, did not
    // finish its work: its output is not an answer.
    if (result == 0 && (ended != 0 || termsig != 0 || code < 0)) {
        string m;
        // A timeout takes precedence over a signal, and a signal over the exit code: signal 9
        // alone is shown as -9.
        const int shown = ended != 0 ? -ETIMEDOUT : termsig != 0 ? -termsig : code;
        dprintfToBuf(m, kCat, kSet, 7, "%s7288-832 The user mapper program %s failed with rc = %d.\n", "", path.c_str(),
                     shown);
        message = textOf(m);
        if (termsig != 0) message += "The user mapper program was ended by signal " + std::to_string(termsig) + ".\n";
        if (ended != 0) message += "The user mapper program did not end in time and was stopped.\n";
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        // The name was already stored above, so it must be dropped again for a failed run.
        mapped.clear();
        result = -1;
    }
    return result;
}

// The job is written only after the user check has passed, so when a text is returned its
// credential and owner fields are unchanged.
std::string* mapUserCredential(RemoteJobAcceptHost& host, ZmJob& job, int result, const std::string& mapped,
                               const std::string& message) {
    static const char* fn = "mapUserCredential";
    // The name the job runs under: the submitting user's without an exit
    // (and for the exit's result 1), else the exit's answer.
    std::string name;
    // With no exit configured, result and mapped are ignored, even a result of -1.
    if (host.userMapperPath().empty() || result == 1) {
        if (result == 1)
            dprintfx(D_MC, "(QELMOR) %s: User mapper rc = %d, using submitting credential for job\n", fn, result);
        auto* submitting = dynamic_cast<Credential*>(job.submittingCredential());
        // Without a usable submitting credential the name stays empty and ends in message 829
        // below.
        name = submitting ? submitting->userName.c_str() : "";
    } else if (result != 0) {
        return new std::string(message);
    } else {
        dprintfx(D_MC, "(QELMOR) %s: mapped user name is %s, message is %s, rc = %d\n", fn, mapped.c_str(),
                 message.c_str(), 0);
        name = mapped;
    }
    // The credential is this machine's record of that user (its ids, groups
    // and home from the local user data, never the ones that came with the
    // job), and never root, whatever name was chosen for it.
    Credential* cred = name.empty() ? nullptr : Credential::ofLocalUser(name.c_str());
    // The test is on the uid and not on the name, so another account name with uid 0 is refused
    // too.
    if (!cred || cred->uid == 0) {
        if (cred) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s would run as %s, which is root: refused.\n", fn, job.id().c_str(),
                     name.c_str());
            cred->get_ref(fn);
            cred->rel_ref(fn);
        }
        string m;
        dprintfToBuf(m, kCat, kSet, 4,
                     "%s7288-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n", "",
                     name.c_str(), job.id().c_str(), host.localClusterName().c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, m.c_str());
        return new std::string(m.c_str());
    }
    // Set only when the name came from the exit. The assignment replaces the whole flag word
    // instead of adding a bit.
    if (!host.userMapperPath().empty() && result == 0) cred->flags = 0x2000;
    job.credential(*cred); // the job takes the record's one reference
    // The job's owner fields follow the local user.
    job.owner = cred->userName.c_str();
    job.uid = cred->uid;
    job.gid = cred->gid;
    job.group = cred->groupName.c_str();
    return nullptr;
}

// Admission and file checks come before the store, and the store before any announcement, so a -1
// return means that nobody was told of the job from here. A distributed copy skips the step checks
// and the store but still passes admission.
int processRemoteJob(RemoteJobAcceptHost& host, ZmJob& job, std::string& message) {
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job.getFirstJobStep(cur);
    // The first step's flag decides for the whole job; a job without steps or step variables
    // counts as not distributed.
    StepVars* fv = first ? first->stepVarsIfAny() : nullptr;
    const bool distributed = fv && (fv->flags & STEP_DISTRIBUTED_COPY);
    dprintfx(D_MC, "(QELMOR) processRemoteJob: Checking job %s for submission.\n", job.id().c_str());
    const std::string cluster = host.localClusterName();
    ClusterInfo* ci = job.clusterInfo();
    // A job without a cluster record is treated as a submission, which gives tqsubmit and 34.
    const int moved = ci ? ci->moved : 0;
    const char* cmd = commandName(moved);
    const int code = originCode(moved);

    if (host.classAdmission(job, message) != 0) return -1;
    if (host.groupAdmission(job, message) != 0) return -1;
    if (!distributed) {
        cur = nullptr;
        for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
            StepVars& v = st->stepVars();
            // Comes before the checkpoint test so that the steps skipped there get their flags
            // back as well.
            if (code == 143) st->flags = v.savedFlags;
            if (v.checkpoint != 3 && v.checkpoint != 5) continue;
            Task* master = st->masterTask();
            std::string exe = master ? master->taskVars()->executable().c_str() : "";
            // With no executable on the master task, the first task of the first node supplies it.
            if (exe.empty()) {
                UiList<Node>::cursor_t nc = nullptr;
                if (Node* n = st->nodes.next(nc)) {
                    UiList<Task>::cursor_t tc = nullptr;
                    if (Task* t = n->tasks.next(tc)) exe = t->taskVars()->executable().c_str();
                }
            }
            // "/u/a/prog" gives "/u/a"; a name without a slash, or directly under the root, gives
            // an empty string.
            const std::string dir = exe.substr(0, exe.rfind('/') == std::string::npos ? 0 : exe.rfind('/'));
            // Clearing the directory here makes the check below apply to the step; a directory
            // that stays set skips that check.
            if (!v.ckptExecuteDir.empty() && v.ckptExecuteDirSource == 2 && dir == v.ckptExecuteDir.c_str()) {
                v.ckptExecuteDir = "";
                v.ckptExecuteDirSource = 0;
            }
            struct stat sb {};
            if (v.ckptExecuteDir.empty() && (exe.empty() || stat(exe.c_str(), &sb) != 0)) {
                string m;
                dprintfToBuf(m, kCat, 1, 26, "%1$s: 7261-034 File %2$s not found.\n", cmd, exe.c_str());
                message = textOf(m);
                return -1;
            }
        }
        // Taken here: no transfer of this schedd's is under way (a job taken
        // over from this schedd's own intake was stored as one to be sent).
        if (ci) {
            ci->transfer = 0;
            ci->handedOverTo = string();
        }
        // The step and cluster record changes above are made first so that the stored job carries
        // them.
        if (host.storeJob(job) < 0) {
            dprintfx(D_ALWAYS,
                     "(QELMOR) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job.id().c_str());
            string m;
            dprintfToBuf(m, kCat, 2, 185, "%1$s: 7261-373 Failure storing job %2$s in JobQueue.\n", "tqsubmit",
                         job.id().c_str());
            message = textOf(m);
            return -1;
        }
        // Reached only after a successful store.
        job.jobFlags |= 0x1;
    }
    {
        // The caller's message is filled on success too, so a text alone is no sign of failure.
        string m;
        dprintfToBuf(m, kCat, 2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n", job.id().c_str(),
                     cluster.c_str());
        message = textOf(m);
    }
    if (!ci)
        dprintfx(D_ALWAYS,
                 "(QELMOR) processRemoteJob: Could not send remote return data \"%s\" to local outbound schedd.\n",
                 message.c_str());
    else if (distributed)
        dprintfx(0x20000, "SA: Job %s has been submitted to cluster \"%s\"\n", job.id().c_str(), cluster.c_str());
    else
        host.submitOutcome(job, 1, code, 0, message);
    // The submitting side's outcome has been handed over before the central manager and the
    // registered schedulers hear of the job.
    if (job.schedulerId == kOwnScheduler) host.jobToNegotiator(job);
    host.addJobEvent(job); // traced "Send TQR_JOB_ADD_EVENT for job %s."
    return 0;
}

} // namespace remote_jobs
