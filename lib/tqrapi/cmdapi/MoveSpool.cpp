/*
 * Moves the jobs of a spool directory to a target schedd, one after another, each over a
 * connection of its own. That connection settles only whether the target took the job; the final
 * outcome arrives later as a record on a listening port whose number travels with each request, so
 * the listener must exist before the first job is sent. The vector of jobs carries the state from
 * the sending loop to the waiting loop: `open` marks a job whose record is due, `reported` one
 * that is settled. Outcomes go through report, which settles a job at most once.
 */
#include "tqrapi/cmdapi/MoveSpool.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/CmdApiInternal.h"
#include "tqrapi/netproc/MoveSpoolReturn.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// How long the command waits for the next result record before it gives up
// on the jobs still open.
constexpr int kWaitSeconds = 300;
// The units differ: connecting is limited in milliseconds, the exchange on the open connection in
// seconds.
constexpr int kConnectMs = 10000;
constexpr int kExchangeSeconds = 120;
constexpr int kDefaultScheddPort = 9605;

// Returns the code so that callers can write "return fail(...)". An error the caller still holds
// is deleted first, so *error must be null or own a TqError on entry.
int fail(TqError** error, int code, const std::string& text) {
    auto* e = new TqError(code, 1, string(text.c_str()));
    if (error) {
        delete *error;
        *error = e;
    } else {
        delete e;
    }
    return code;
}

std::string localName() {
    char buf[256] = {0};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    std::string n = buf;
    adjustHostName(n);
    return n;
}

// An empty name matches nothing, not even another empty one, so a failed localName cannot make a
// target count as local.
bool sameHost(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && Machine::nameCompare(a.c_str(), b.c_str()) == 0;
}

// The schedds of this cluster: schedd_list, else every machine of it.
bool isClusterSchedd(const std::string& host) {
    std::vector<std::string> list = tq_split_config_list(TqConfig::clusterValue("schedd_list"));
    // A fallback, not an addition: a machine missing from a non-empty schedd_list is turned down
    // even when machine_list names it.
    if (list.empty()) list = tq_split_config_list(TqConfig::clusterValue("machine_list"));
    return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return sameHost(n, host); });
}

// Key 42 gives /job000042.jcf for a negative index and /job000042.ickpt.0 for index 0. Keys of
// more than six digits are written in full.
std::string spoolFile(const std::string& dir, int key, int index) {
    char buf[64];
    if (index < 0)
        std::snprintf(buf, sizeof buf, "/job%06d.jcf", key);
    else
        std::snprintf(buf, sizeof buf, "/job%06d.ickpt.%d", key, index);
    return dir + buf;
}

// One job of the spool and how its move stands.
struct SpoolJob {
    Job* job = nullptr;
    std::string id;
    bool open = false; // handed over (or refused after it was read): a result record is due
    bool reported = false;
};

// Reads one answer record; skipping its rest puts the next read at a record boundary. The stream
// is left decoding, so encode() must come before the next write.
bool readInt(TqStream& s, int* v) {
    s.decode();
    if (!s.route(*v)) return false;
    s.skiprecord();
    return true;
}

// The outcome of one job's exchange.
enum class Handed { TAKEN, REFUSED_AFTER_READ, REFUSED, NOT_ADMIN, DRAINED, UNREACHABLE };

struct Target {
    std::string host;
    bool local = false;
    int port = kDefaultScheddPort;
    std::string comm;
};

// The result tells the caller whether to wait for a record. Until the schedd has answered the job
// itself, a failure is UNREACHABLE, REFUSED or NOT_ADMIN and no record is expected. After that
// answer, each outcome (TAKEN, DRAINED, REFUSED_AFTER_READ) means that one is due.
Handed sendJob(const Target& t, SpoolJob& sj, const std::string& dir, const std::string& original, int apiPort,
               int last, std::string* why) {
    int fd = t.local
                 ? tqsock::connectUnix((t.comm + "/" + TQ_SCHEDD_UNIX_STREAM).c_str(), TQ_SOCK_STREAM, kConnectMs, why)
                 : tqsock::connectInet(t.host.c_str(), t.port, TQ_SOCK_STREAM, kConnectMs, why);
    if (fd < 0) return Handed::UNREACHABLE;
    auto* desc = new FileDesc(fd);
    desc->set_timeout(kExchangeSeconds);
    TqStream s(desc);
    string proof;
    // The signed text contains the original host and the result port, so the credential is tied to
    // these two values. A local request goes over the Unix socket with an empty proof, which is
    // still sent because the field is part of the record.
    if (!t.local) {
        const std::string purpose = tqr_move_spool_purpose(original, apiPort);
        std::string cred, w;
        if (tq_munge_sign(purpose.data(), purpose.size(), &cred, &w) != 0) {
            *why = "the user cannot be proven to the schedd: " + w;
            return Handed::UNREACHABLE;
        }
        proof = cred.c_str();
    }
    string orig(original.c_str());
    int lastJob = last, port = apiPort;
    // The order of the fields is the wire format: last-job flag, result port, original host,
    // proof.
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 156), TQ_PROTOCOL_CURRENT) ||
        !s.route(lastJob) || !s.route(port) || !s.route(orig) || !s.route(proof) || !s.endofrecord(TRUE)) {
        *why = "the request cannot be sent";
        return Handed::UNREACHABLE;
    }
    int ack = 0;
    if (!readInt(s, &ack)) {
        *why = "the schedd closed the connection";
        return Handed::UNREACHABLE;
    }
    if (ack == -3) return Handed::NOT_ADMIN;
    if (ack != 1) {
        *why = "the schedd refused the request";
        return Handed::REFUSED;
    }
    s.encode();
    Element* e = sj.job;
    if (!tq_route_item(s, e) || !s.endofrecord(TRUE)) {
        *why = "the job cannot be sent";
        return Handed::UNREACHABLE;
    }
    if (!readInt(s, &ack)) {
        *why = "the schedd did not answer the job";
        return Handed::UNREACHABLE;
    }
    // From here on the schedd has read the job. 2 means drained, 3 an identifier it already
    // manages, 1 go on.
    if (ack == 2) return Handed::DRAINED;
    if (ack != 1) {
        *why = ack == 3 ? "the target manages a job of that identifier" : "the schedd did not take the job";
        return Handed::REFUSED_AFTER_READ;
    }
    // With apiFlag 1 no files are sent, and the next thing read is the final answer.
    if (sj.job->apiFlag != 1) {
        for (int i = 0; i < sj.job->executables.size(); ++i) {
            const std::string path = spoolFile(dir, sj.job->jobQueueKey, i);
            // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, so a link
            // placed in the spool cannot lead to another file being sent.
            int xfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (xfd < 0) {
                *why = path + ": " + std::strerror(errno);
                return Handed::REFUSED_AFTER_READ;
            }
            FileDesc x(xfd);
            NetFile nf(string(path.c_str()), &x, s);
            if (nf.sendFile(true) != 0) {
                *why = "the executable " + path + " cannot be sent";
                return Handed::REFUSED_AFTER_READ;
            }
        }
        // One answer covers all the executables, and it is awaited even when the job has none.
        if (!readInt(s, &ack) || ack != 1) {
            *why = "the schedd did not take the executables";
            return Handed::REFUSED_AFTER_READ;
        }
        const std::string jcf = spoolFile(dir, sj.job->jobQueueKey, -1);
        int jfd = ::open(jcf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // Unlike an executable, the job command file may be absent: flag 0 tells the schedd that
        // none follows.
        int flag = jfd >= 0 ? 1 : 0;
        s.encode();
        if (!s.route(flag) || !s.endofrecord(TRUE)) {
            // No FileDesc holds the descriptor yet, so it has to be closed by hand.
            if (jfd >= 0) ::close(jfd);
            *why = "the job command file flag cannot be sent";
            return Handed::REFUSED_AFTER_READ;
        }
        if (jfd >= 0) {
            FileDesc j(jfd);
            NetFile nf(string(jcf.c_str()), &j, s);
            if (nf.sendFile(true) != 0) {
                *why = "the job command file cannot be sent";
                return Handed::REFUSED_AFTER_READ;
            }
        }
    }
    if (!readInt(s, &ack)) {
        *why = "the schedd did not answer";
        return Handed::REFUSED_AFTER_READ;
    }
    if (ack != 1) {
        *why = "the schedd could not store the job";
        return Handed::REFUSED_AFTER_READ;
    }
    return Handed::TAKEN;
}

// The numeric form of an address.
std::string numericOf(const struct sockaddr* a, socklen_t len) {
    char host[NI_MAXHOST] = {0};
    if (getnameinfo(a, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    std::string h = host;
    if (h.rfind("::ffff:", 0) == 0) h = h.substr(7);
    return h;
}

// Takes one result record on the listener (waiting at most `ms`): true with
// the record when one came from the target.
bool takeResult(int lfd, const Target& t, int ms, MoveSpoolResult* r) {
    // Waiting first keeps accept4 from blocking past `ms`. False covers a timeout, a stranger and
    // an unreadable record alike, so the caller has to go by its own deadline.
    if (tqsock::waitReadable(lfd, ms) != 1) return false;
    struct sockaddr_storage sa;
    socklen_t len = sizeof sa;
    int fd = ::accept4(lfd, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // For a local target a loopback address counts as well, since a connection from this machine
    // need not come from an address of its host name.
    const std::string numeric = numericOf(reinterpret_cast<struct sockaddr*>(&sa), len);
    // Only the target schedd's machine tells results.
    const bool fromTarget = tqsock::forwardConfirmed(t.host.c_str(), numeric) ||
                            (t.local && tqsock::isLoopback(reinterpret_cast<struct sockaddr*>(&sa)));
    auto* desc = new FileDesc(fd);
    desc->set_timeout(10);
    TqStream s(desc);
    if (!fromTarget) {
        dprintfx(D_ALWAYS, "tqr_move_spool: a result from %s, which is not %s, is ignored.\n", numeric.c_str(),
                 t.host.c_str());
        return false;
    }
    uint32_t route = 0;
    if (!tqReadDaemonRequestHeader(s, &route, 10000) || tqRouteCode(route) != 156 || !tqReadMoveSpoolResult(s, r))
        return false;
    // Tells the target that its record arrived. The record counts even if this answer cannot be
    // written.
    int one = 1;
    s.encode();
    s.route(one);
    s.endofrecord(TRUE);
    return true;
}

void report(TqrMoveSpoolCallback cb, SpoolJob& j, int status, const std::string& text) {
    if (j.reported) return;
    // Set before the callback is looked at: the waiting loop counts on this flag and would
    // otherwise wait for a settled job when no callback was given.
    j.reported = true;
    if (!cb) return;
    TqError* e = text.empty() ? nullptr : new TqError(status, 1, string(text.c_str()));
    std::vector<char> id(j.id.begin(), j.id.end());
    id.push_back('\0');
    // The error goes by address and is deleted afterwards, so a callback that wants to keep it
    // must set the pointer to null. An error is made whenever there is text, even with status 0.
    cb(id.data(), status, &e);
    delete e;
}

} // namespace

// For n1 and 40001 the text is a title line, then n1, then 40001, with no newline at the end. The
// text is signed, so the verifying side needs exactly the same bytes.
std::string tqr_move_spool_purpose(const std::string& originalHost, int port) {
    return "Talvoren move-spool request\n" + originalHost + "\n" + std::to_string(port);
}

// Uses only the first request and its first host. The codes are -1 for a bad call, -2 for a target
// outside the cluster's schedds, -3 for an unreadable queue, -4 for no result port or a failed
// handover, and -5 for a caller who is no administrator. 0 says that every job was handed over,
// not that each was moved; the final outcomes reach only the callback.
int tqr_move_spool(TqrResmgrHandle* handle, TqrMoveSpoolRequest** requests, TqrMoveSpoolCallback callback,
                   TqError** error) {
    if (!tqr_handle_open(handle)) return fail(error, -1, "tqr_move_spool: the command interface is not open.");
    if (!requests || !requests[0] || !requests[0]->hosts || !requests[0]->hosts[0] || !requests[0]->directory)
        return fail(error, -1, "tqr_move_spool: the request names no target host or spool directory.");
    TqrMoveSpoolRequest& req = *requests[0];
    Target t;
    t.host = req.hosts[0];
    adjustHostName(t.host);
    const std::string dir = req.directory;
    if (!isClusterSchedd(t.host))
        return fail(error, -2, "tqr_move_spool: " + t.host + " is not a schedd machine of this cluster.");
    t.local = sameHost(t.host, localName());
    t.comm = TqConfig::clusterValue("COMM").empty() ? TQ_DEFAULT_COMM : TqConfig::clusterValue("COMM");
    if (const std::string m = TqConfig::clusterValue("MUNGE_SOCKET"); !m.empty()) tq_munge_set_socket(m);
    if (const std::string p = TqConfig::clusterValue("SCHEDD_STREAM_PORT"); !p.empty()) {
        // Text that is no number gives 0, and like any value outside 1 to 65535 it leaves the
        // default port in place.
        int v = std::atoi(p.c_str());
        if (v > 0 && v < 65536) t.port = v;
    }

    // The spool's jobs, read from its job queue without changing it.
    std::vector<SpoolJob> jobs;
    {
        const std::string qpath = dir + "/job_queue";
        // The queue's files; a schedd that still runs on them holds them
        // locked, and the open below refuses its spool.
        struct stat st;
        if (::stat((qpath + ".dir").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(error, -3, "tqr_move_spool: " + dir + " holds no job queue.");
        // The queue object ends with this block, before anything is sent; the jobs live on through
        // the references taken from the list.
        std::unique_ptr<JobQueue> q;
        try {
            q = std::make_unique<JobQueue>(qpath.c_str(), O_RDONLY, 0, nullptr, nullptr);
        } catch (TqError* e) {
            // The text is copied out before the error is deleted.
            std::string why = e ? e->explain().c_str() : "";
            delete e;
            return fail(error, -3, "tqr_move_spool: the job queue " + qpath + " cannot be read: " + why);
        }
        UiList<Job> all;
        if (q->scan_all(all) < 0) return fail(error, -3, "tqr_move_spool: the job queue " + qpath + " cannot be read.");
        // Each job comes with the list's reference, which becomes ours.
        while (Job* j = all.delete_first()) {
            SpoolJob sj;
            sj.job = j;
            sj.id = j->id().c_str();
            jobs.push_back(sj);
        }
    }
    // Gives the job references back on each return from here on. It is declared after `jobs`, so
    // it is destroyed first, while the vector still exists.
    struct Release {
        std::vector<SpoolJob>& j;
        ~Release() {
            for (SpoolJob& s : j)
                if (s.job) s.job->rel_ref("int JobQueue::scan_all(UiList<Job>&)");
        }
    } release{jobs};
    std::sort(jobs.begin(), jobs.end(),
              [](const SpoolJob& a, const SpoolJob& b) { return a.job->jobQueueKey < b.job->jobQueueKey; });
    // An empty spool is a success, and the target is never contacted.
    if (jobs.empty()) return 0;

    // Where the results come.
    int bound = 0;
    std::string why;
    // Port 0 lets the system choose; `bound` receives the number that goes out with each request.
    int lfd = tqsock::listenInet(0, TQ_SOCK_STREAM, &bound, &why);
    if (lfd < 0) return fail(error, -4, "tqr_move_spool: no port for the results: " + why);
    FileDesc listener(lfd);

    req.state = 0;
    int rc = 0;
    std::string failure;
    size_t sent = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        SpoolJob& j = jobs[i];
        std::string original = j.job->scheddHost.c_str();
        // The identifier up to its last dot stands in for the host: n1.site.17 gives n1.site.
        if (original.empty()) original = j.id.substr(0, j.id.rfind('.'));
        const Handed h = sendJob(t, j, dir, original, bound, i + 1 == jobs.size() ? 1 : 0, &why);
        ++sent;
        if (h == Handed::TAKEN || h == Handed::REFUSED_AFTER_READ || h == Handed::DRAINED) {
            // The schedd read the job: its result record tells the rest.
            j.open = true;
        } else {
            report(callback, j, -1, "tqr_move_spool: job " + j.id + ": " + why + ".\n");
        }
        if (h == Handed::TAKEN) continue;
        // Only the first failure sets the return code and its text; later ones do not replace
        // them.
        if (rc == 0) {
            switch (h) {
                case Handed::NOT_ADMIN:
                    rc = -5;
                    failure =
                        "tqr_move_spool: only an administrator of the cluster may move a spool to " + t.host + ".";
                    break;
                case Handed::DRAINED:
                    rc = -4;
                    failure = "tqr_move_spool: the schedd on " + t.host + " is drained.";
                    break;
                default:
                    rc = -4;
                    failure = "tqr_move_spool: job " + j.id + " was not handed over to " + t.host + ": " + why + ".";
                    break;
            }
        }
        // A target that cannot take jobs takes none of the others either.
        if (h == Handed::NOT_ADMIN || h == Handed::DRAINED || h == Handed::UNREACHABLE) break;
    }
    // These are the jobs behind the one that broke off the loop; `sent` counts those that were
    // tried, including that one.
    for (size_t i = sent; i < jobs.size(); ++i)
        report(callback, jobs[i], -1, "tqr_move_spool: job " + jobs[i].id + " was not sent.\n");

    // The results, one final record per open job.
    auto openLeft = [&] {
        return std::count_if(jobs.begin(), jobs.end(), [](const SpoolJob& j) { return j.open && !j.reported; });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    // Runs after a broken-off handover too, because jobs taken before it still have results to
    // come.
    while (openLeft() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        MoveSpoolResult r;
        if (!takeResult(lfd, t, ms, &r)) continue;
        auto it = std::find_if(jobs.begin(), jobs.end(), [&](const SpoolJob& j) { return j.id == r.jobId; });
        // Skips a record for an unknown job, one that was never open, or one already settled. None
        // of these extends the deadline.
        if (it == jobs.end() || !it->open || it->reported) continue;
        // Each accepted record, final or not, starts the wait afresh, so the whole wait may be
        // longer than kWaitSeconds as long as records keep coming.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        // A record that is not final only brings text to print; the job stays open.
        if (!r.final) {
            if (!r.text.empty()) dprintfx(D_ALWAYS | D_PLAIN, "%s", r.text.c_str());
            continue;
        }
        // A failure always reaches the callback as a negative status: a result of 5 becomes -5,
        // and -3 stays -3.
        report(callback, *it, r.result == 0 ? 0 : (r.result < 0 ? r.result : -r.result), r.text);
    }
    for (SpoolJob& j : jobs)
        if (j.open && !j.reported)
            report(callback, j, -1,
                   "tqr_move_spool: no result for job " + j.id + " came from " + t.host + " in time.\n");
    // Reflects the handover alone; a job whose result failed or never came does not change it.
    if (rc != 0) return fail(error, rc, failure);
    return 0;
}
