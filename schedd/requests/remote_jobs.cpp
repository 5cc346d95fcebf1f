/*
 * Takes in jobs that another cluster's schedd sends over one connection, and takes back the output
 * files of jobs submitted here. The receiving run reads the job, lets one delivery of an id
 * through at a time, checks it, acknowledges it, receives its files, has the user proxy parse its
 * command file again and stores it before the second acknowledgement. The cluster input files and
 * the last checks follow. A per-spool list of taken ids, kept in memory and in a file under one
 * mutex, lets a repeated delivery of a job that has ended be recognised. The reception mark in the
 * stored job tells resumeReceptions whether a job cut short by a stop can be finished or must be
 * removed.
 */
#include "schedd/requests/remote_jobs.h"

#include "schedd/multicluster/RemoteJobSend.h"

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/InboundRemoteJobs.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr uint64_t D_MC = 0x800000000ULL;     // the "(QELMOR)" traces
constexpr uint64_t D_SA = 0x20000;            // the scale-across traces
constexpr uint64_t D_RECEIPT = 0x20000000000; // "@@@ "
constexpr uint64_t kCat = 0x83;
constexpr int kSet = 56;
const char* const kFn = "RemoteJobInboundTransaction::do_command";

std::string textOf(const string& s) { return std::string(s.c_str()); }

// Fixes the first two message arguments to kCat and kSet, so callers give only the message number
// and its default text. The result is a std::string copy and so outlives the local buffer.
template <class... A>
std::string catalogued(int number, const char* fmt, A... args) {
    string m;
    dprintfToBuf(m, kCat, kSet, number, fmt, args...);
    return textOf(m);
}

// Gives null for a null job and for a job without steps, so callers test the result before they
// touch the flags.
StepVars* firstStepVars(ZmJob* job) {
    UiList<Step>::cursor_t cur = nullptr;
    Step* s = job ? job->getFirstJobStep(cur) : nullptr;
    return s ? &s->stepVars() : nullptr;
}

std::string peerName(Machine* peer) { return peer ? std::string(peer->name().c_str()) : std::string(); }

// Clears the caller's pointer as well as giving back the reference. A second call, or a call
// before any proxy was started, therefore does nothing, and failure paths can call it at any
// stage.
void releaseProxy(UserProxyProcess*& p) {
    if (!p) return;
    int n = p->rel_ref(kFn);
    dprintfx(UserProxyProcess::D_REFS, "%s: User proxy process reference count decremented to %d\n", kFn, n);
    p = nullptr;
}

} // namespace

// Turns the stream to sending, and leaves it so. The result is true only when both the value and
// the end of the record went out; after a failed value the record is not ended.
int remoteJobAck(TqStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

namespace taken_remote_jobs {
namespace {

// The limit for each spool directory. Noting id number 4097 forgets the oldest one, and a later
// delivery of that oldest job is then no longer recognised as a repeat.
constexpr size_t kKept = 4096;
// The deque and the set hold the same ids: the deque tells which one to forget next, the set
// answers lookups. Each change has to touch both.
struct Taken {
    bool loaded = false;
    std::deque<std::string> order; // oldest first
    std::set<std::string> ids;
    size_t lines = 0; // in the file, forgotten ones included
};
// Guards g_taken and the files behind it. The public functions known, note and forget take it. The
// helpers loaded and rewrite expect it to be held and must not take it themselves, since a
// std::mutex cannot be locked twice by one thread.
std::mutex g_takenLock;
std::map<std::string, Taken> g_taken; // by spool directory

std::string takenPath(const std::string& spool) { return spool + "/remote_jobs_taken"; }

// Reads the file on the first use of a spool directory and answers from memory afterwards. The
// loaded flag is set before the file is opened, so a missing file counts as an empty list and is
// not looked for again. The returned reference stays valid when other directories are added,
// because std::map does not move its entries.
Taken& loaded(const std::string& spool) {
    Taken& t = g_taken[spool];
    if (t.loaded) return t;
    t.loaded = true;
    const int fd = ::open(takenPath(spool).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return t;
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) break; // a line cut off by a stop
        std::string id = text.substr(b, e - b);
        // An id that appears twice is kept once, at its first place in the order, while both lines
        // are counted below.
        if (!id.empty() && t.ids.insert(id).second) t.order.push_back(id);
        ++t.lines;
        b = e + 1;
    }
    // Only the newest ids stay. A file with 5000 different ids leaves the last 4096 in memory,
    // while lines remains 5000, because the file itself has not shrunk and note() uses that count
    // to decide when to rewrite it.
    while (t.order.size() > kKept) {
        t.ids.erase(t.order.front());
        t.order.pop_front();
    }
    return t;
}

// Goes on after a short write and after an interrupting signal. A write of zero bytes counts as a
// failure, since repeating it could loop forever. True also requires that fsync succeeded, so
// callers can rely on the data having been handed to the disk.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// The whole list again, through a file beside it that replaces it.
void rewrite(const std::string& spool, Taken& t) {
    // The new file lies in the same directory so that rename can replace the old one in a single
    // step. As the text is synced before the rename, a stop in between leaves the old list whole.
    const std::string path = takenPath(spool), temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL insists on a newly created file, which is why any leftover of an interrupted rewrite
    // is unlinked first; with the leftover in place this open would fail.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string text;
    for (const std::string& id : t.order) text += id + "\n";
    const bool ok = fd >= 0 && writeAll(fd, text);
    if (fd >= 0) ::close(fd);
    t.lines = t.order.size();
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "(QELMOR) The list of jobs taken from other clusters cannot be written to %s: %s.\n",
                 path.c_str(), strerror(errno));
        ::unlink(temp.c_str());
    }
}

} // namespace

bool known(const std::string& spool, const std::string& id) {
    std::lock_guard<std::mutex> g(g_takenLock);
    return loaded(spool).ids.count(id) != 0;
}

// Memory is changed first and the file second. An id that is already listed returns before any
// write. When the file cannot be written the failure is only logged, and the id is still known
// until this process ends.
void note(const std::string& spool, const std::string& id) {
    std::lock_guard<std::mutex> g(g_takenLock);
    Taken& t = loaded(spool);
    if (!t.ids.insert(id).second) return;
    t.order.push_back(id);
    if (t.order.size() > kKept) {
        t.ids.erase(t.order.front());
        t.order.pop_front();
    }
    // The file is written again only once it holds twice what is kept.
    if (t.lines + 1 > 2 * kKept) {
        // With 8192 lines in the file, the next id would make 8193, so the file shrinks to the
        // 4096 kept ids. The new id is already in t.order and is written with them, hence the
        // return before the append.
        rewrite(spool, t);
        return;
    }
    ++t.lines;
    const std::string path = takenPath(spool);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && writeAll(fd, id + "\n");
    if (fd >= 0) ::close(fd);
    if (!ok)
        dprintfx(D_ALWAYS, "(QELMOR) Job %s cannot be noted in %s: %s.\n", id.c_str(), path.c_str(), strerror(errno));
}

// Makes a job id acceptable again after its reception failed. The file otherwise only grows by
// appending, so taking one id out means writing the whole list again. An id that is not listed
// costs no write.
void forget(const std::string& spool, const std::string& id) {
    std::lock_guard<std::mutex> g(g_takenLock);
    Taken& t = loaded(spool);
    if (!t.ids.erase(id)) return;
    for (auto it = t.order.begin(); it != t.order.end(); ++it)
        if (*it == id) {
            t.order.erase(it);
            break;
        }
    rewrite(spool, t);
}

} // namespace taken_remote_jobs

namespace {

// A received job that is not taken: its spool files go, then the job (no
// history record).  A moved job that this schedd manages is its own: it
// stays.
void dropReceived(ScheddRemoteJobHost& host, ZmJob* job, const std::string& localHost) {
    if (!job) return;
    ClusterInfo* ci = job->clusterInfo();
    if (ci && ci->moved == 1 && std::string(job->scheddHost.c_str()) == localHost) return;
    // Without this the sender's next attempt with the same id would be answered 3, as a job that
    // was taken and has ended here.
    taken_remote_jobs::forget(host.spoolDirectory(), job->id().c_str());
    host.clearSpoolDirectory(job, 1);
    host.terminateJob(job, 0, false);
}

} // namespace

// Does nothing until run() has set host_, since there is no spool directory or job tree to clean
// before that.
void RemoteJobInboundTransaction::cleanupJob() {
    if (host_) dropReceived(*host_, job, localHost);
}

// Needs a stream and a host that offers the remote job operations. If either is missing, the
// status is 0 and nothing is read from the connection.
void RemoteJobInboundTransaction::do_command() {
    auto* host = dynamic_cast<ScheddRemoteJobHost*>(scheddRequestHost(*this));
    if (!stream() || !host) {
        setStatus(0);
        return;
    }
    run(*host);
}

void RemoteJobInboundTransaction::run(ScheddRemoteJobHost& host) {
    // Refusals before the first acknowledgement carry their reason as a number: 2 for a job
    // without cluster information or with a scale-across mismatch, 3 when it was taken before or
    // cannot be inserted, 4 when it is not found after insertion, 5 when this schedd does not
    // receive from that cluster, 6 when it is drained. Each exit must give back exactly what is
    // held by then: the job reference, the record's lock and reference, and the proxy's reference.
    TqStream* s = stream();
    host_ = &host;
    localHost = host.localMachineName();
    const std::string from = peerName(peer());
    dprintfx(D_MC | 0x100000, "(QELMOR) %s: Receiving remote job from %s.\n", kFn, from.c_str());
    RemoteJobExchange ex(*s, tqwire::remoteVersion(*s));
    int distributing = 0;
    // The handler's reference on the job, to its end.
    if (!ex.receiveJob(job, distributing)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive job from outbound Schedd %s.\n", kFn, from.c_str());
        return;
    }
    jobId = job->id().c_str();
    // The credential the job travels with is its submitting user's.
    if (!job->submittingCredential() && job->credential()) job->submittingCredential(*job->credential());
    dprintfx(D_RECEIPT, "@@@ RemoteJobCmd stepid %s\n", jobId.c_str());
    dprintfx(D_MC | 0x20000 | 0x8000, "RemoteJobCmd: job %s is received.\n", jobId.c_str());
    // One delivery of a job id at a time, from here to the end (a second
    // one waits here without the global control hold).
    InboundRemoteJobList::init();
    InboundRemoteJobList guard(jobId);
    dprintfx(D_MC | 0x20000 | 0x8000, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");

    StepVars* fv = firstStepVars(job);
    const bool distributed = distributing != 0;
    if (distributed && fv) fv->flags |= remote_jobs::STEP_DISTRIBUTED_COPY;
    // Failures go out as data type 1 with result -1, plain messages as data type 0 with result 0.
    // Nothing is sent for a distributed copy or for an empty text.
    auto toSubmitter = [&](int dataType, int code, int rc, const std::string& text) {
        if (!distributed && !text.empty()) host.submitReturn(*job, dataType, code, rc, text);
    };
    auto drop = [&] { // the job as read: nothing else holds it
        job->rel_ref(kFn);
        job = nullptr;
    };
    int answer = 0; // a refusal before the first acknowledgement

    ClusterInfo* ci = job->clusterInfo();
    std::string cmd = "tqsubmit";
    if (!ci) {
        message = catalogued(15, "%s7288-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                             jobId.c_str(), localHost.c_str());
        answer = 2;
    } else {
        // Overwrites whatever sending host the job carried with the name of the connection's peer.
        ci->sendingScheddHost = from.c_str();
        commandCode = remote_jobs::originCode(ci->moved == 1 ? 1 : 0);
        cmd = remote_jobs::commandName(ci->moved == 1 ? 1 : 0);
    }
    const std::string prefix = cmd + ": ";
    if (!answer && commandCode == 34 && fv && (fv->flags & 0x200) && !distributed && !host.scaleAcrossMain()) {
        message = catalogued(70,
                             "%1$s7288-895 Cluster %2$s and cluster %3$s do not have the same main scale-across "
                             "cluster configured.\n",
                             "", ci->sendingCluster.c_str(), ci->requestedCluster.c_str());
        answer = 2;
    }
    if (answer == 2) {
        dprintfx(D_ALWAYS, "(QELMOR) %s %s", kFn, message.c_str());
        toSubmitter(1, -1, -1, message);
        // The status records whether the refusal could be sent, not whether the job was taken. The
        // other refusals do the same.
        setStatus(ex.sendAck(2));
        drop();
        return;
    }

    // The local user the job runs as, before the job enters the trees.
    int mapResult = 0;
    std::string mapped, mapMessage;
    if (!host.userMapperPath().empty()) {
        // From here on ci is not null, because a job without cluster information was answered 2
        // above. The outcome of the mapping is not judged here: it is kept and handed to
        // mapUserCredential once the files are in. With no mapper configured, mapResult stays 0
        // and the mapped name stays empty.
        auto* sc = dynamic_cast<Credential*>(job->submittingCredential());
        mapResult = remote_jobs::userMapperProcess(host, sc ? sc->userName.c_str() : "", ci->submittingCluster.c_str(),
                                                   mapped, mapMessage);
    }

    // A job taken here before that has ended since is not taken again: the
    // answer is the one for a job held here.
    if (!distributed && taken_remote_jobs::known(host.spoolDirectory(), jobId)) {
        ScheddJob* held = host.trees().findJob(string(jobId.c_str()));
        // The lookup added a reference, which is given back at once. A job that is still in the
        // trees goes on to insertJob, whose failure leads to the same answer 3.
        if (held) {
            held->rel_ref(kFn);
        } else {
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: Job %s from cluster %s was taken by this schedd before and has ended here; it is "
                     "not taken again.\n",
                     kFn, jobId.c_str(), ci->sendingCluster.c_str());
            setStatus(ex.sendAck(3));
            drop();
            return;
        }
    }
    if (host.insertJob(job, 0) != 0) {
        message = catalogued(16, "%s7288-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", prefix.c_str(),
                             jobId.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s %s", kFn, message.c_str());
        toSubmitter(1, commandCode, -1, message);
        setStatus(ex.sendAck(3));
        drop();
        return;
    }
    // This reference belongs to the tree record and is separate from the one on job. It is given
    // back by release(), the other by drop().
    record = host.trees().findJob(string(jobId.c_str()));
    if (!record) {
        message = catalogued(18,
                             "%s7288-843 The Schedd cannot find the recently arrived job %s in the job tree. No "
                             "further processing of the job will occur.\n",
                             prefix.c_str(), jobId.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kFn, message.c_str());
        toSubmitter(1, commandCode, -1, message);
        setStatus(ex.sendAck(4));
        // No record was found, so there is no lock or record reference to give back, and
        // refuseInTrees cannot be used.
        host.terminateJob(job, 0, false);
        drop();
        return;
    }
    // Giving back the reference can delete the record when the count reaches 0. For that reason
    // unlock() has to come before release(), and the pointer is cleared here.
    auto release = [&] {
        if (!record) return;
        int n = record->rel_ref(kFn);
        if (n == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kFn, jobId.c_str(), n);
        else
            dprintfx(0x20, "%s: Job %s, jobRef count decremented to %d.\n", kFn, jobId.c_str(), n);
        record = nullptr;
    };
    record->Lock(kFn);
    // Tracks the lock because it is given up while the user proxy starts and is taken again
    // afterwards.
    bool locked = true;
    auto unlock = [&] {
        if (locked) record->UnLock(kFn);
        locked = false;
    };
    // A refusal of a job in the trees, before it is numbered.
    auto refuseInTrees = [&](int value) {
        setStatus(ex.sendAck(value));
        host.terminateJob(job, 0, false);
        unlock();
        release();
        drop();
    };

    dprintfx(D_MC, "(QELMOR) %s: Checking if this Schedd is in the drained state.\n", kFn);
    const int drain = host.drainStateValue();
    if (drain == 1 || drain == 2) {
        message = catalogued(19, "%s7288-844 The selected inbound Schedd %s is in the drained state.\n", prefix.c_str(),
                             localHost.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kFn, message.c_str());
        toSubmitter(1, commandCode, -1, message);
        refuseInTrees(6);
        return;
    }
    const std::string sending = ci->sendingCluster.c_str();
    dprintfx(D_MC,
             "(QELMOR) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job %s.\n", kFn,
             sending.c_str(), jobId.c_str());
    // The sending cluster is the one whose schedd the connection proved to
    // be: a cluster named in the job that is not the peer's own is refused
    // as any cluster this schedd does not take jobs from.
    std::string peerCluster;
    const bool peerKnown = host.remoteScheddOf(from.c_str(), &peerCluster);
    // Set rather than acted on at once, so that a distributed copy that fails both checks gets
    // both reasons into the log before the single answer 5.
    bool notInbound = false;
    if (!peerKnown || peerCluster != sending || !host.isInboundFor(sending)) {
        if (peerKnown && peerCluster != sending)
            dprintfx(D_ALWAYS, "(QELMOR) %s: Job %s names %s as its sending cluster, but %s is a schedd of %s.\n", kFn,
                     jobId.c_str(), sending.c_str(), from.c_str(), peerCluster.c_str());
        message = catalogued(20,
                             "%s7288-845 The selected inbound Schedd %s is not configured to receive remote jobs from "
                             "cluster %s.\n",
                             prefix.c_str(), localHost.c_str(), sending.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kFn, message.c_str());
        toSubmitter(1, commandCode, -1, message);
        notInbound = true;
    }
    if (distributed) {
        dprintfx(D_MC, "(QELMOR) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", kFn, jobId.c_str());
        if (!host.takesScaleAcrossJobs()) {
            dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n", kFn,
                     host.localClusterName().empty() ? "unknown" : host.localClusterName().c_str());
            notInbound = true;
        }
    }
    if (notInbound) {
        refuseInTrees(5);
        return;
    }

    dprintfx(D_MC, "(QELMOR) %s: Sending first ack.\n", kFn);
    if (!ex.sendAck(ackValue)) {
        setStatus(0);
        dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 jobId.c_str());
        // No queue key has been given and no spool file received yet, so ending the job is enough
        // and cleanupJob() is not needed.
        host.terminateJob(job, 0, false);
        unlock();
        release();
        drop();
        return;
    }
    UserProxyProcess* proxy = nullptr;
    // A failure after the first acknowledgement: 0 in place of the second,
    // the reason to the submitter, the job's files and the job removed.
    auto fail = [&](const std::string& text) {
        setStatus(ex.sendAck(0));
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kFn, text.c_str());
        toSubmitter(1, commandCode, -1, text);
        // The clean-up runs while the record is still locked and referenced, and drop() comes last
        // because the clean-up still needs job.
        cleanupJob();
        unlock();
        release();
        releaseProxy(proxy);
        drop();
    };

    const int key = host.createCluster();
    if (key < 0) {
        // Without a key of its own the job would share another job's spool
        // names: it is refused like a failed transfer.
        fail(prefix + "The Schedd " + localHost + " has no job queue key for job " + jobId + ".\n");
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, jobId.c_str(), key);
    // Must be set before the files arrive, because the names of the spool files are built from
    // this key.
    job->jobQueueKey = key;
    // The executables (none for a distributed copy), then the user's job
    // command file.
    bool executablesIn = false;
    RemoteJobExchange::FileSinks sinks;
    sinks.executables = [&](TqStream& st, Job*) {
        dprintfx(D_MC, "(QELMOR) %s: Receiving executables.\n", kFn);
        return host.receiveRemoteExecutables(st, job);
    };
    sinks.jobCommandFile = [&](TqStream& st, Job*) {
        // Being called at all means that the executables stage is over. If receiveFiles then
        // fails, this flag selects message 14, about the command file, instead of message 13,
        // about the executables.
        executablesIn = true;
        dprintfx(D_MC, "(QELMOR) %s: Receiving users JCF.\n", kFn);
        return host.receiveRemoteUsersJCF(st, job);
    };
    if (!ex.receiveFiles(*job, sinks)) {
        if (!executablesIn)
            fail(catalogued(13,
                            "%s7288-838 The remote Schedd %s cannot receive the executables from the outbound Schedd "
                            "for job %s.\n",
                            prefix.c_str(), localHost.c_str(), jobId.c_str()));
        else
            fail(catalogued(14,
                            "%s7288-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd "
                            "for job %s.\n",
                            prefix.c_str(), localHost.c_str(), jobId.c_str()));
        return;
    }
    dprintfx(D_MC, "(QELMOR) %s: Calling mapUserCredential.\n", kFn);
    if (std::string* refused = remote_jobs::mapUserCredential(host, *job, mapResult, mapped, mapMessage)) {
        // A null result means the credential was mapped. Otherwise the caller owns the returned
        // text, so it is copied and deleted before fail() uses it.
        std::string text = *refused;
        delete refused;
        fail(text);
        return;
    }
    if (host.userAdmission(*job, message) != 0) {
        fail(message);
        return;
    }
    ci->receivingScheddHosts.insert(string(localHost.c_str()));
    if (!distributed) {
        dprintfx(D_MC, "(QELMOR) %s: Calling resolvePathNames.\n", kFn);
        record->resolvePathNames();
    }
    // The record is not locked while the user proxy is started. An exit between here and the next
    // Lock must therefore not unlock it.
    unlock();
    dprintfx(D_MC, "(QELMOR) %s: Executing tquserproxy to reparse user's JCF.\n", kFn);
    message.clear();
    string proxyText;
    const int started = cluster_files::startUserProxy(*job, s, host.spoolDirectory(), proxyText, &proxy, "-w");
    message = textOf(proxyText);
    if (started != 0) {
        // This path does not go through fail(): the proxy's text goes to the submitter, or only to
        // the log for a distributed copy, and the record is not locked at this point.
        ackValue = 0;
        dprintfx(D_MC, "(QELMOR) %s: Sending ack %d to sender.\n", kFn, ackValue);
        setStatus(ex.sendAck(0));
        if (distributed)
            dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", kFn, message.c_str(), jobId.c_str());
        else
            toSubmitter(1, commandCode, -1, message);
        cleanupJob();
        release();
        releaseProxy(proxy);
        drop();
        return;
    }
    // The proxy was started and still had something to say. The text goes to the submitter as a
    // plain message, and both buffers are emptied so that it is not reported again later.
    if (!message.empty()) {
        toSubmitter(0, commandCode, 0, message);
        message.clear();
        proxyText = "";
    }
    record->Lock(kFn);
    locked = true;
    if (!distributed) {
        dprintfx(D_MC, "(QELMOR) %s: Setting job's scheddHost to %s.\n", kFn, localHost.c_str());
        // From here on dropReceived leaves a job with moved equal to 1 in place, since its schedd
        // host is now this one.
        job->scheddHost = localHost.c_str();
    }
    // The sender counts the job handed over once it hears the second answer
    // (its copy goes), so the job is in this schedd's job queue before it is
    // answered: a stop from here on finds it there, and the restart ends its
    // reception (resumeReceptions).
    if (!distributed && ci) {
        // The mark goes through three values: 1 when the job is stored but its cluster input files
        // may be missing, 2 when they are in, 0 when the reception is over. It has to be set
        // before storeJob, so that a restart finds it in the queue.
        ci->reception = 1;
        ci->transfer = 0;
        ci->handedOverTo = string();
        // Noted before the second answer, so that a repeated delivery is recognised from then on.
        // If the storing below fails, the clean-up in fail() normally takes the id out again
        // through dropReceived.
        taken_remote_jobs::note(host.spoolDirectory(), jobId);
        if (host.storeJob(*job) < 0) {
            // Built by hand because this message has 2 where catalogued() would put kSet.
            string m;
            dprintfToBuf(m, kCat, 2, 185, "%1$s: 7261-373 Failure storing job %2$s in JobQueue.\n", cmd.c_str(),
                         jobId.c_str());
            fail(textOf(m));
            return;
        }
        job->jobFlags |= cluster_files::JOB_STORED;
    }
    dprintfx(D_MC, "(QELMOR) %s: Sending second ack.\n", kFn);
    if (!ex.sendAck(ackValue)) {
        setStatus(0);
        dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 jobId.c_str());
        cleanupJob();
        unlock();
        release();
        releaseProxy(proxy);
        drop();
        return;
    }
    if (!distributed) multiclusterCrashPoint("remote-answered");
    if (!distributed) {
        dprintfx(D_MC, "(QELMOR) %s: Receiving cluster input files.\n", kFn);
        JobQueue* queue = host.jobQueue();
        // The callback lets the transfer write the job's changed state to the job queue. It
        // reports -1 when the host has no queue.
        const int rc = cluster_files::receiveClusterInputFiles(
            *job, proxy, *s, proxyText, [queue](ZmJob& j) { return queue ? queue->update(j) : -1; });
        message = textOf(proxyText);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", kFn, message.c_str());
            // For -1 the submitter is not told and the connection is left alone. For other
            // failures both happen, and the connection is dropped only after the record is
            // unlocked and released.
            if (rc != -1) toSubmitter(1, commandCode, -1, message);
            cleanupJob();
            unlock();
            release();
            if (rc != -1) tqwire::dropConnection(*s);
            releaseProxy(proxy);
            drop();
            return;
        }
        if (!message.empty()) toSubmitter(0, commandCode, 0, message);
        if (job->clusterInputCount() > 0 && ci) {
            // Written to the queue so that a restart finishes this job instead of removing it:
            // resumeReceptions removes a job that has input files and still carries the mark 1. A
            // job without such files needs no second mark, since 1 already lets it be finished.
            ci->reception = 2;
            if (queue && queue->update(*job) < 0)
                dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot note in the job queue that the input files of job %s are in.\n",
                         kFn, jobId.c_str());
        }
        // The reception ends with the last checks: the job is stored again
        // there (or removed when they refuse it).
        if (ci) ci->reception = 0;
    }
    message.clear();
    // The user proxy's re-parse gave the steps new variables: a distributed
    // copy keeps its mark (it sends no return data and is not stored).
    if (distributed)
        if (StepVars* v = firstStepVars(job)) v->flags |= remote_jobs::STEP_DISTRIBUTED_COPY;
    // A negative result is a refusal with its reason in message. A distributed copy leaves the job
    // tree even on success, while an ordinary job stays there.
    const int processed = remote_jobs::processRemoteJob(host, *job, message);
    if (processed >= 0) {
        if (distributed) {
            host.trees().deleteJob(job);
            dprintfx(D_SA, "SA: delete the distributing SA job %s\n", jobId.c_str());
        }
        unlock();
        release();
        releaseProxy(proxy);
    } else {
        if (!distributed) host.submitOutcome(*job, 1, commandCode, -1, message);
        unlock();
        cleanupJob();
        release();
        releaseProxy(proxy);
    }
    if (processed >= 0 && !distributed) multiclusterCrashPoint("remote-taken");
    // A peer whose version has no versioned items gets no third acknowledgement, and the status
    // then stays as it was. Otherwise the status tells whether this acknowledgement was sent,
    // while its value tells whether the job was processed.
    if (ex.versionedItems()) {
        dprintfx(0x20000, "SA %s: Sending third ack.\n", kFn);
        setStatus(ex.sendThirdAck(processed >= 0 ? REMOTE_JOB_PROCESSED : REMOTE_JOB_PROCESS_FAILED));
    }
    drop();
}

// Ends the receptions that a stop of this schedd interrupted. A job marked 1 that expects cluster
// input files is removed and its user gets mail. A job marked 2, or marked 1 without such files,
// goes through the last checks as it would have in run().
void resumeReceptions(ScheddRemoteJobHost& host) {
    static const char* fn = "resumeReceptions";
    const std::string localHost = host.localMachineName();
    const std::string cluster = host.localClusterName();
    // The filter passes only jobs that have cluster information, so the loop uses it without
    // testing. Each collected record carries a reference that every path through the loop gives
    // back.
    std::vector<ScheddJob*> jobs = host.trees().collectJobs(
        [](ScheddJob* sj) {
            ClusterInfo* ci = sj->job ? sj->job->clusterInfo() : nullptr;
            return ci && ci->reception != 0;
        },
        fn);
    for (ScheddJob* sj : jobs) {
        ZmJob* job = sj->job;
        ClusterInfo* ci = job->clusterInfo();
        const std::string id = job->id().c_str();
        const std::string from = ci->sendingCluster.c_str();
        const int code = remote_jobs::originCode(ci->moved == 1 ? 1 : 0);
        sj->Lock(fn);
        if (ci->reception == 1 && job->clusterInputCount() > 0) {
            // Its cluster input files never came: the job cannot run as its
            // owner asked, and the sending cluster counts it handed over.
            sj->UnLock(fn);
            const std::string text = "Job " + id + " from cluster " + from + " was answered as taken by Schedd " +
                                     localHost +
                                     " before this schedd stopped, but its cluster input files had not arrived: the "
                                     "job is removed from cluster " +
                                     cluster + ". If it does not run in another cluster, submit it again.\n";
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, text.c_str());
            host.remoteMail(ci->submittingUser.c_str(), job->submitHost.c_str(),
                            "Job " + id + " was not taken by cluster " + cluster, text, ci->submittingCluster.c_str());
            dropReceived(host, job, localHost);
            sj->rel_ref(fn);
            continue;
        }
        dprintfx(D_ALWAYS,
                 "(QELMOR) %s: Job %s from cluster %s was answered as taken before this schedd stopped; its reception "
                 "ends now.\n",
                 fn, id.c_str(), from.c_str());
        // Cleared before the last checks because the job is stored again there; with the mark
        // still set, the next restart would take the job up once more.
        ci->reception = 0;
        std::string message;
        const int processed = remote_jobs::processRemoteJob(host, *job, message);
        sj->UnLock(fn);
        if (processed < 0) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
            host.submitOutcome(*job, 1, code, -1, message);
            // The record's reference is given back only after this call, which still needs the
            // job.
            dropReceived(host, job, localHost);
        }
        sj->rel_ref(fn);
    }
}

// The output files of a job submitted here come back from the cluster that
// ran it.  They are written as the job's submitting user, a user of this
// machine resolved here by name (never root, never the ids that came with
// the job), and only to the paths the job named.
void CopyOutputFilesInboundTx::do_command() {
    // The sender hears 1 when the job is accepted and its files may come, and 1 again once they
    // have all been received. A refused job is answered 2. When the job cannot be read, or the
    // transfer fails, no such answer is sent.
    static const char* fn = "CopyOutputFilesInboundTx::do_command";
    TqStream* s = stream();
    auto* host = dynamic_cast<ScheddRemoteJobHost*>(scheddRequestHost(*this));
    if (!s || !host) {
        setStatus(0);
        return;
    }
    const std::string from = peerName(peer());
    const std::string localHost = host->localMachineName();
    dprintfx(D_MC, "(QELMOR) %s: Receiving remote job from %s.\n", fn, from.c_str());
    s->decode();
    Element* e = nullptr;
    ZmJob* job = nullptr;
    // An element of another type leaves job null while e is set, so it is released through e
    // below. For a real job, the reference taken after the check and given back at each exit does
    // that work.
    if (Element::route_decode(*s, e)) job = dynamic_cast<ZmJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive job from Schedd %s.\n", fn, from.c_str());
        if (e) tq_release_element(e);
        return;
    }
    job->get_ref(fn);
    const std::string jobId = job->id().c_str();
    dprintfx(D_RECEIPT, "@@@ CopyOutputFilesCmd jobid %s\n", jobId.c_str());
    ClusterInfo* ci = job->clusterInfo();
    // The files belong to a job submitted in this cluster, by a user of it.
    Credential* owner = ci ? Credential::ofLocalUser(ci->submittingUser.c_str()) : nullptr;
    const bool ours = ci && std::string(ci->submittingCluster.c_str()) == host->localClusterName();
    // The owner must be found by name on this machine, must not have uid 0, and the job must name
    // this cluster as the one it was submitted in. Failing one of these is enough for the answer
    // 2.
    if (!ci || !owner || owner->uid == 0 || !ours) {
        if (owner) {
            // Nothing has taken the looked-up credential over yet, so a reference is taken and
            // given back to let go of it. On the accepted path it is attached to the job instead.
            owner->get_ref(fn);
            owner->rel_ref(fn);
        }
        setStatus(remoteJobAck(*s, 2));
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jobId.c_str(),
                 localHost.c_str());
        if (ci && !ours)
            dprintfx(D_ALWAYS, "%s: Job %s was submitted in cluster %s, not in this one.\n", fn, jobId.c_str(),
                     ci->submittingCluster.c_str());
        else if (ci)
            dprintfx(D_ALWAYS, "%s: The submitting user %s of job %s is no user of this machine, or is root.\n", fn,
                     ci->submittingUser.c_str(), jobId.c_str());
        job->rel_ref(fn);
        return;
    }
    if (!remoteJobAck(*s, 1)) {
        setStatus(0);
        dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn, jobId.c_str());
        owner->get_ref(fn);
        owner->rel_ref(fn);
        job->rel_ref(fn);
        return;
    }
    // Replaces the credential that came with the job, and must happen before the files are
    // received, since they are written as this user.
    job->credential(*owner);
    string text;
    const int rc = cluster_files::receiveClusterOutputFiles(*job, *s, text);
    if (rc == 0) {
        if (!remoteJobAck(*s, 1)) {
            setStatus(0);
            dprintfx(D_ALWAYS, "(QELMOR) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                     jobId.c_str());
        }
    } else {
        dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
        // For -1 the failure is only logged. For other codes the submitting user gets the reason
        // by mail and the connection is dropped, so the sender does not get its second
        // acknowledgement.
        if (rc != -1) {
            host->remoteMail(ci->submittingUser.c_str(), job->submitHost.c_str(), jobId, text.c_str(),
                             ci->submittingCluster.c_str());
            tqwire::dropConnection(*s);
        }
    }
    job->rel_ref(fn);
}
