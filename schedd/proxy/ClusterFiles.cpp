/*
 * Moves a job's input and output files between clusters, or between two paths on this machine, and
 * starts the re-parse of a job received from elsewhere. A UserProxyProcess child does the work;
 * the functions here pick its operation word, hold a reference across the call and pass its result
 * on. startUserProxy can leave its child running, and receiveClusterInputFiles or
 * copyLocalClusterInputFiles then takes that proxy, while the other transfers make one of their
 * own. Where a job is marked, input is marked and rewritten before files move and output after
 * they have.
 */
#include "schedd/proxy/ClusterFiles.h"

#include <cstdio>

#include "schedd/model/ZmJobModel.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "tqrapi/log/dprintf.h"

namespace cluster_files {

namespace {

constexpr uint64_t D_MC = UserProxyProcess::D_PROXY;
constexpr uint64_t D_REFS = UserProxyProcess::D_REFS;

// Drops a reference taken by hold. The object deletes itself when the count reaches 0, so p must
// not be used afterwards.
void release(UserProxyProcess* p, const char* fn) {
    if (!p) return;
    int n = p->rel_ref(fn);
    dprintfx(D_REFS, "%s: User proxy process reference count decremented to %d\n", fn, n);
}

// A fresh proxy has to pass through here before it is used: its operations take and drop
// references of their own, and a count falling to 0 deletes it.
UserProxyProcess* hold(UserProxyProcess* p, const char* fn) {
    int n = p->get_ref(fn);
    dprintfx(D_REFS, "%s: User proxy process reference count incremented to %d\n", fn, n);
    return p;
}

// Answers 0 for a job without steps or whose first step has no variables, so such a job does not
// count as a distributed copy.
int firstStepFlags(ZmJob& job) {
    UiList<Step>::cursor_t cur = nullptr;
    Step* s = job.getFirstJobStep(cur);
    if (!s) return 0;
    StepVars* v = s->stepVarsIfAny();
    return v ? v->flags : 0;
}

// Sets `bit` and rewrites a stored job; on failure the bit is cleared again.
int markAndUpdate(ZmJob& job, long long bit, const JobUpdate& update, string& message, bool keepOnFailure) {
    // The bit goes in before update runs so that the stored record includes it: flags 0x1 with bit
    // 0x2 are written as 0x3, and a failed write puts them back to 0x1 unless keepOnFailure is
    // set.
    job.jobFlags |= bit;
    if (!update) return 0;
    if (update(job) >= 0) return 0;
    if (!keepOnFailure) job.jobFlags &= ~bit;
    dprintfToBuf(message, 0x83, "Cannot update job %s in JobQueue.\n", job.id().c_str());
    return -2;
}

} // namespace

// Cuts at the last dot, since the host may hold dots itself: "a.b.17" gives "a.b". An id without a
// dot comes back whole.
std::string jobIdHost(const std::string& jobId) {
    size_t dot = jobId.rfind('.');
    return dot == std::string::npos ? jobId : jobId.substr(0, dot);
}

// *proxy is filled before the child is spawned, so the caller has a reference to drop even when a
// later step fails; it stays null if the arguments were refused.
int startUserProxy(ZmJob& job, TqStream* stream, const std::string& spoolDir, string& message, UserProxyProcess** proxy,
                   const std::string& fileOperation) {
    static const char* fn = "startUserProxy";
    *proxy = nullptr;
    char jcf[4096];
    // The key is padded to six digits: 42 names "job000042.jcf".
    std::snprintf(jcf, sizeof jcf, "%s/job%06d.jcf", spoolDir.c_str(), job.jobQueueKey);
    const bool withFiles = job.clusterInputCount() > 0 && !fileOperation.empty();
    // Flags 0x2200 contain 0x2000 and give 100; flags 0x200 alone give 140. The code also decides
    // whether routeJobObject keeps the task variables and the cluster record, which it does for
    // 140.
    const int routeCode = (firstStepFlags(job) & STEP_DISTRIBUTED_COPY) ? 100 : 140;
    std::vector<std::string> words;
    std::string why;
    // A job without an executable yields an empty field here, which reparseArgument refuses.
    const std::string exe = job.executables.size() > 0 ? std::string(job.executables[0].c_str()) : std::string();
    if (!UserProxyProcess::reparseArgument(job.submitDir.c_str(), job.number, jobIdHost(job.id().c_str()),
                                           job.steps().size(), exe, routeCode, withFiles ? fileOperation : "", &words,
                                           &why)) {
        dprintfToBuf(message, 0x83, "The job command file of job %s cannot be re-parsed: %s.\n", job.id().c_str(),
                     why.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        return -2;
    }
    std::string shown;
    for (const std::string& w : words) {
        if (!shown.empty()) shown += ' ';
        shown += w;
    }
    dprintfx(D_MC, "(QELMOR) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             shown.c_str());
    auto* p = new UserProxyProcess(stream, "-p", &job, message, routeCode);
    // These words are used in place of the constructor's plain "-p" and begin with a "-p" of their
    // own.
    p->operationWords(words);
    *proxy = hold(p, fn);
    int rc = p->spawnChild();
    if (rc != 0) return rc;
    dprintfx(D_MC, "(QELMOR) startUserProxy: Calling mergeJobObjects.\n");
    // The re-parse gives the job's settings as the user wrote them; what
    // this schedd and the submitting side decided stays: the job queue key
    // given here, the scheduler, where and when it was submitted, and the
    // port on which the submitting command waits for its return data.
    const int key = job.jobQueueKey;
    const CompactString scheduler = job.schedulerId;
    const CompactString submitHost = job.submitHost;
    const time_t submitTime = job.submitTime;
    const int returnPort = job.returnPort;
    rc = p->mergeJobObjects(jcf, withFiles ? 1 : 0);
    // Put back whether or not the merge succeeded, since a failed one may have filled the job in
    // part. An empty scheduler is not put back, so the re-parsed one stands.
    job.jobQueueKey = key;
    if (!scheduler.empty()) job.schedulerId = scheduler;
    job.submitHost = submitHost;
    job.submitTime = submitTime;
    job.returnPort = returnPort;
    return rc;
}

int receiveClusterInputFiles(ZmJob& job, UserProxyProcess* proxy, TqStream& stream, string& message,
                             const JobUpdate& update) {
    static const char* fn = "receiveClusterInputFiles";
    (void)stream; // the proxy keeps the stream it was made with
    if (job.clusterInputCount() == 0) return 0;
    dprintfx(D_MC, "(QELMOR) %s: copies of input files exist for the remote job.\n", fn);
    if (int rc = markAndUpdate(job, INPUT_COPIES, update, message, false); rc != 0) return rc;
    if (!proxy) {
        dprintfToBuf(message, 0x83, "The user proxy for the input files of job %s is not running.\n", job.id().c_str());
        return -2;
    }
    // The 0 says that the child already runs with the user's identity. receiveFiles ends that
    // child, but the reference stays with the caller.
    return proxy->receiveFiles(job.clusterInputTo, 0);
}

int sendClusterInputFiles(ZmJob& job, TqStream& stream, string& message) {
    static const char* fn = "sendClusterInputFiles";
    if (job.clusterInputCount() == 0) return 0;
    auto* p = hold(new UserProxyProcess(&stream, "-r", &job, message, -1), fn);
    int rc = p->sendFiles(job.clusterInputFrom);
    // Once a child was stopped, its waiting thread holds a reference of its own, so the object can
    // outlive this release until the child has exited.
    release(p, fn);
    return rc;
}

int sendClusterOutputFiles(ZmJob& job, TqStream& stream, string& message, const JobUpdate& update) {
    static const char* fn = "sendClusterOutputFiles";
    if (job.clusterOutputCount() == 0) return 0;
    auto* p = hold(new UserProxyProcess(&stream, "-r", &job, message, -1), fn);
    int rc = p->sendFiles(job.clusterOutputFrom);
    release(p, fn);
    if (rc != 0) return rc;
    string ignored;
    // The files are already delivered, so a failed rewrite neither clears the bit nor touches
    // message; its text reaches the log through ignored.
    if (markAndUpdate(job, OUTPUT_SENT, update, ignored, true) != 0) dprintfx(D_ALWAYS, "%s: %s", fn, ignored.c_str());
    return 0;
}

int receiveClusterOutputFiles(ZmJob& job, TqStream& stream, string& message) {
    static const char* fn = "receiveClusterOutputFiles";
    if (job.clusterOutputCount() == 0) return 0;
    auto* p = hold(new UserProxyProcess(&stream, "-w", &job, message, -1), fn);
    // The 1 asks for a new child, which is first given the user's identity.
    int rc = p->receiveFiles(job.clusterOutputTo, 1);
    release(p, fn);
    return rc;
}

int copyLocalClusterInputFiles(ZmJob& job, UserProxyProcess* proxy, string& message, const JobUpdate& update) {
    static const char* fn = "copyLocalClusterInputFiles";
    if (job.clusterInputCount() == 0) return 0;
    if (int rc = markAndUpdate(job, INPUT_COPIES, update, message, false); rc != 0) return rc;
    // A file whose two names are the same is where it must be already.
    Vector<string> from(0, 5), to(0, 5);
    // Both lists are read by the same index, so clusterInputTo needs an entry for each source.
    // Sources {a, b} with destinations {a, c} leave the one pair b to c.
    for (int i = 0; i < job.clusterInputFrom.size(); ++i) {
        if (job.clusterInputFrom[i] == job.clusterInputTo[i]) continue;
        from.insert(job.clusterInputFrom[i]);
        to.insert(job.clusterInputTo[i]);
    }
    if (proxy) {
        if (from.size() == 0) return 0;
        // The child at hand has its identity already, hence 0; the proxy made below has to be
        // spawned and identified, hence 1.
        return proxy->copyLocalFiles(from, to, 0);
    }
    if (from.size() == 0) return 0;
    auto* p = hold(new UserProxyProcess("-rw", &job, message), fn);
    int rc = p->copyLocalFiles(from, to, 1);
    release(p, fn);
    return rc;
}

// The mark comes last here, so it stands for copies that were made; a failed copy returns its code
// and leaves jobFlags as they were.
int copyLocalClusterOutputFiles(ZmJob& job, string& message, const JobUpdate& update) {
    static const char* fn = "copyLocalClusterOutputFiles";
    if (job.clusterOutputCount() == 0) return 0;
    Vector<string> from(0, 5), to(0, 5);
    for (int i = 0; i < job.clusterOutputFrom.size(); ++i) {
        if (job.clusterOutputFrom[i] == job.clusterOutputTo[i]) continue;
        from.insert(job.clusterOutputFrom[i]);
        to.insert(job.clusterOutputTo[i]);
    }
    auto* p = hold(new UserProxyProcess("-rw", &job, message), fn);
    int rc = p->copyLocalFiles(from, to, 1);
    release(p, fn);
    if (rc != 0) return rc;
    string ignored;
    if (markAndUpdate(job, OUTPUT_SENT, update, ignored, true) != 0) dprintfx(D_ALWAYS, "%s: %s", fn, ignored.c_str());
    return 0;
}

} // namespace cluster_files
