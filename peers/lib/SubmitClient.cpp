#include "peers/lib/SubmitClient.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/ConfigKeys.h"
#include "config/MasterConfigFile.h"
#include "config/TqConfig.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* const kProg = "tqsubmit";
constexpr int kTimeoutMs = 60000;

// The whole file, at most `limit` bytes; false with the reason.
bool readFile(const std::string& path, std::string* out, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return false;
    }
    if (sb.st_size > TQ_JCF_MAX_BYTES) {
        ::close(fd);
        *why = "larger than 4 MiB";
        return false;
    }
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out->append(buf, static_cast<size_t>(n));
        if (static_cast<long>(out->size()) > TQ_JCF_MAX_BYTES) break;
    }
    ::close(fd);
    if (n < 0) {
        *why = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// An executable must be a regular file that the user may read, within the
// schedd's bound.
bool checkExecutable(const std::string& path, long long most, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    ::close(fd);
    if (!ok) {
        *why = path + ": not a regular file";
        return false;
    }
    if (sb.st_size > most) {
        *why = path + ": larger than " + std::to_string(most) + " bytes, the most the schedd takes (" +
               TQ_MAX_EXECUTABLE_KEY + ")";
        return false;
    }
    return true;
}

int readInt(TqStream& s, int* v) {
    s.decode();
    return s.route(*v) && s.skiprecord();
}

int fail(std::string* err, int code, const std::string& what) {
    if (err) *err = what;
    return code;
}

// The caller's reference on a job, given back on every way out.
struct JobRef {
    Job* job = nullptr;
    ~JobRef() {
        if (job) job->rel_ref(kProg);
    }
};

} // namespace

bool tqSubmitConfiguration(TqSubmitRequest* r) {
    // A machine without a master file has no configuration: nothing to
    // say about it, the defaults (or the options) serve.
    struct stat sb;
    if (::lstat(tq_master_config_path().c_str(), &sb) != 0 && errno == ENOENT) return false;
    TqConfig config;
    try {
        config.read();
    } catch (TqError* e) {
        delete e;
        return false;
    }
    if (!TqConfig::this_cluster) return false;
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    if (!get("COMM").empty()) r->comm = get("COMM");
    r->port = tq_lookup_port(get, "SCHEDD_STREAM_PORT", r->port);
    r->masterPort = tq_lookup_port(get, "MASTER_STREAM_PORT", r->masterPort);
    if (!get("MUNGE_SOCKET").empty()) r->mungeSocket = get("MUNGE_SOCKET");
    r->maxExecutableBytes = tq_max_executable_bytes(get(TQ_MAX_EXECUTABLE_KEY));
    r->multicluster = tq_lookup_bool(get, "multicluster");
    return true;
}

bool tqAskMasterForSchedd(int masterPort, std::string* host, std::string* why) {
    host->clear();
    char me[256] = {};
    if (gethostname(me, sizeof me - 1) != 0) {
        *why = "this machine has no name";
        return false;
    }
    // The list is short and the master answers at once: a short wait.
    constexpr int kMasterTimeoutMs = 10000;
    int fd = tqsock::connectInet(me, masterPort, TQ_SOCK_STREAM, kMasterTimeoutMs, why);
    if (fd < 0) return false;
    auto* desc = new FileDesc(fd);
    desc->set_timeout(kMasterTimeoutMs / 1000);
    TqStream s(desc);
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_MASTER, 15), TQ_PROTOCOL_CURRENT) ||
        !s.endofrecord(TRUE)) {
        *why = "cannot send the schedd list request";
        return false;
    }
    s.decode();
    Element* e = nullptr;
    const int ok = Element::route_decode(s, e);
    auto* names = dynamic_cast<ArrayElement*>(e);
    if (!ok || !names) {
        if (e) e->deallocate();
        *why = "the master did not answer with a schedd list";
        return false;
    }
    if (names->elements.size() > 0 && names->elements[0] && names->elements[0]->type() == TQ_ELEM_STRING) {
        string first;
        names->elements[0]->to_string(first);
        *host = first.c_str();
    }
    names->deallocate();
    return true;
}

TqSubmitter::TqSubmitter(const TqSubmitRequest& r) {
    host = r.host;
    port = r.port;
    comm = r.comm.empty() ? TQ_DEFAULT_COMM : r.comm;
    file = r.file;
    sendJcf = r.sendJcf;
    maxExecutableBytes = r.maxExecutableBytes;
    interactive = r.interactive;
    apiPort = r.apiPort;
    multicluster = r.multicluster;
}

int TqSubmitter::prepare(std::string* err) {
    std::string why;
    // The job command file and the executables, before anything is sent.
    std::string text;
    if (!readFile(file, &text, &why)) return fail(err, 2, file + ": " + why);
    if (tqparseM(text, &jcf, &why) != 0) return fail(err, 2, file + ": " + why);

    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return fail(err, 2, "cannot read the working directory");
    ctx.submitDir = cwd;
    ctx.jcfPath = file[0] == '/' ? file : ctx.submitDir + "/" + file;
    ctx.submitHost = tqsock::localHostName();
    // A job that names clusters needs a cluster in multi-cluster operation:
    // the configuration is read for it when it was not (tqsubmit -c).
    if (!multicluster && !jcf.steps.empty() && jcf.steps.front().values.count("cluster_list")) {
        TqSubmitRequest probe;
        multicluster = tqSubmitConfiguration(&probe) && probe.multicluster;
    }
    ctx.remote = multicluster ? 1 : 0;
    uid_t uid = getuid();
    struct passwd pw, *pres = nullptr;
    char pbuf[4096];
    if (getpwuid_r(uid, &pw, pbuf, sizeof pbuf, &pres) != 0 || !pres)
        return fail(err, 2, "the user " + std::to_string(uid) + " is not known on this machine");
    ctx.user = pres->pw_name;
    ctx.uid = static_cast<int>(uid);
    ctx.gid = static_cast<int>(pres->pw_gid);
    struct group gr, *gres = nullptr;
    char gbuf[4096];
    if (getgrgid_r(pres->pw_gid, &gr, gbuf, sizeof gbuf, &gres) == 0 && gres) ctx.group = gres->gr_name;

    {
        // A trial fill finds the executables.
        Job* trial = Job::allocate();
        trial->get_ref(kProg);
        int rc = tqparseV(jcf, ctx, trial, &why);
        std::vector<std::string> exes;
        for (int i = 0; rc == 0 && i < trial->executables.size(); ++i) exes.emplace_back(trial->executables[i].c_str());
        trial->rel_ref(kProg);
        if (rc != 0) return fail(err, 2, file + ": " + why);
        // An interactive step runs its program where it runs: nothing is
        // read or sent from here.
        if (interactive) exes.clear();
        for (const std::string& e : exes)
            if (!checkExecutable(e, maxExecutableBytes, &why)) return fail(err, 2, why);
    }

    return 0;
}

bool TqSubmitter::namesClusters() const {
    return !jcf.steps.empty() && jcf.steps.front().values.count("cluster_list") != 0;
}

TqSubmitter::~TqSubmitter() = default;

void TqSubmitter::askNumber() {
    if (!host.empty() || interactive || asked_) return;
    int rc = 0;
    std::string why;
    asked_ = requestNumber(&rc, &why);
}

std::unique_ptr<TqStream> TqSubmitter::requestNumber(int* rc, std::string* why) {
    // The connection: this machine's Unix socket, or the named host.
    const bool local = host.empty();
    int fd = local ? tqsock::connectUnix((comm + "/" + TQ_SCHEDD_UNIX_STREAM).c_str(), TQ_SOCK_STREAM, kTimeoutMs, why)
                   : tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, kTimeoutMs, why);
    if (fd < 0) {
        *rc = fail(why, 1,
                   "cannot reach the schedd " + (local ? comm + "/" + TQ_SCHEDD_UNIX_STREAM : host) + ": " + *why);
        return nullptr;
    }
    auto* desc = new FileDesc(fd);
    desc->set_timeout(kTimeoutMs / 1000);
    auto s = std::make_unique<TqStream>(desc);

    // GetJobid.  From another machine it carries the user's credential, so
    // that the schedd keeps the number for this user (on the Unix socket
    // the kernel tells the schedd who asks).
    string cred;
    if (!local) {
        std::string c, signWhy;
        if (tq_jobid_sign(&c, &signWhy) != 0) {
            *rc = fail(why, 1, "cannot prove the user to the schedd: " + signWhy);
            return nullptr;
        }
        cred = c.c_str();
    }
    if (!tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 30), TQ_PROTOCOL_CURRENT) ||
        (!local && !s->route(cred)) || !s->endofrecord(TRUE)) {
        *rc = fail(why, 1, "cannot send the job number request");
        return nullptr;
    }
    return s;
}

int TqSubmitter::submit(std::string* jobIdOut, std::string* err) {
    std::string why;
    const bool local = host.empty();
    // The connection askNumber() opened (its request sent), else a new one.
    std::unique_ptr<TqStream> stream = std::move(asked_);
    if (!stream) {
        int rc = 1;
        stream = requestNumber(&rc, &why);
        if (!stream) return fail(err, rc, why);
    }
    TqStream& s = *stream;
    FileDesc* desc = s.descriptor();
    string scheddHost;
    int number = -1;
    s.decode();
    if (!s.route(scheddHost) || !s.route(number) || !s.skiprecord())
        return fail(err, 1, "no job number: the schedd closed the connection");
    if (scheddHost == "Drained") return fail(err, 1, "schedd drained");
    if (number < 0)
        return fail(err, 1, local ? "no job number" : "no job number: the schedd did not take the user's proof");

    // The job.
    ctx.scheddHost = scheddHost.c_str();
    ctx.jobNumber = number;
    JobRef ref;
    Job* job = ref.job = Job::allocate();
    job->get_ref(kProg);
    if (tqparseV(jcf, ctx, job, &why) != 0) return fail(err, 2, file + ": " + why);
    if (interactive) {
        // Kind 1 with this process's port; no executable is spooled.
        job->kind = 1;
        job->apiFlag = 1;
        job->apiPort = apiPort;
        job->executables.clear();
    }
    if (returnPort_ > 0) job->returnPort = returnPort_;
    submitTime_ = job->submitTime;
    scheddHost_ = scheddHost.c_str();
    stepIds_.clear();
    {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
            stepIds_.emplace_back(st->id().c_str());
    }
    if (!local && tq_job_sign(job, &why) != 0) return fail(err, 1, "cannot prove the user to the schedd: " + why);
    const std::string jobId = job->id().c_str();
    std::vector<std::string> exes;
    for (int i = 0; i < job->executables.size(); ++i) exes.emplace_back(job->executables[i].c_str());

    // To this machine's schedd the files follow the job at once, in the same
    // write, instead of after its first answer: the schedd answers the job
    // before it reads a file, and on a Unix socket an answer it sent stays
    // readable after it closed, so a missing first answer still means that
    // it stored nothing.  (Over the network a refusal's close could discard
    // the answer: there the first answer is awaited.)
    const bool pipelined = local && !interactive;
    if (!tqwire::writeHeader(s, TQ_ROUTE_SUBMIT, TQ_PROTOCOL_CURRENT)) return fail(err, 1, "cannot send the job");
    Element* e = job;
    if (!tq_route_item(s, e) || !s.endofrecord(pipelined ? FALSE : TRUE)) return fail(err, 1, "cannot send the job");
    // Nothing is stored before the first answer: a connection lost before
    // it leaves no job.
    bool firstRead = false;
    auto firstAnswer = [&](std::string* reason) {
        firstRead = true;
        int first = 0;
        if (!readInt(s, &first)) {
            *reason = "no answer to the job: the schedd closed the connection";
            return false;
        }
        if (first != 1) {
            *reason = "job refused (the schedd's log says why)";
            return false;
        }
        return true;
    };
    if (!pipelined && !firstAnswer(&why)) return fail(err, 1, why);

    // The schedd answers a refusal of the files at once, while they may
    // still be on their way: after a failed send its answer is read (the
    // first one before, where it was not awaited).
    auto sendFailed = [&](const std::string& what) {
        desc->set_timeout(5);
        if (!firstRead && !firstAnswer(&why)) return fail(err, 1, why);
        int answer = -1;
        string text;
        s.decode();
        if (s.route(answer)) {
            s.skiprecord();
            if (answer == 2 && s.route(text)) return fail(err, 1, "job refused: " + std::string(text.c_str()));
            if (answer == 0) return fail(err, 1, "the schedd could not take the job's files");
        }
        return fail(err, 1, what);
    };
    // The files and the flag go out together, flushed with the last record
    // (a large file goes in pieces as the buffer fills): the schedd reads
    // them in one go instead of waiting for each.
    for (const std::string& path : exes) {
        if (interactive) break;
        int xfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (xfd < 0) return fail(err, 1, path + ": " + std::strerror(errno));
        FileDesc x(xfd);
        NetFile nf(string(path.c_str()), &x, s);
        if (nf.sendFile(false) != 0) return sendFailed("cannot send the executable " + path);
    }
    s.encode();
    int flag = sendJcf ? 1 : 0;
    if (!interactive && (!s.route(flag) || !s.endofrecord(sendJcf ? FALSE : TRUE)))
        return sendFailed("cannot send the job command file flag");
    if (sendJcf && !interactive) {
        int jfd = ::open(ctx.jcfPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (jfd < 0) return fail(err, 1, ctx.jcfPath + ": " + std::strerror(errno));
        FileDesc j(jfd);
        NetFile nf(string(ctx.jcfPath.c_str()), &j, s);
        if (nf.sendFile() != 0) return sendFailed("cannot send the job command file");
    }
    if (!firstRead && !firstAnswer(&why)) return fail(err, 1, why);
    int ack = 0;
    // The job went whole: from here on an answer that does not come leaves
    // the job's fate open (the schedd may have stored it and then ended).
    if (jobIdOut) *jobIdOut = jobId;
    s.decode();
    if (!s.route(ack))
        return fail(err, TQ_SUBMIT_UNSURE, "the schedd did not answer; job " + jobId + " may have been taken");
    s.skiprecord();
    if (ack == 2) {
        // The reason follows in a record of its own.
        string msg;
        if (!s.route(msg)) return fail(err, 1, "job refused");
        return fail(err, 1, "job refused: " + std::string(msg.c_str()));
    }
    if (ack != 1) return fail(err, 1, "the schedd could not take the job's files");

    // The exported credentials: none.  The job is taken whatever happens
    // to them (without them the schedd holds it).
    s.encode();
    int count = 0;
    if (!s.route(count) || !s.endofrecord(TRUE))
        return fail(err, 0, "job " + jobId + " was taken, but its credentials could not be sent: the schedd holds it");
    if (err) err->clear();
    return 0;
}
