#include "schedd/recovery/ScheddRecovery.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "tqrapi/job/JobKeys.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/text/tqformats.h"

namespace {

bool allDigits(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

} // namespace

ScheddRecovery::ScheddRecovery(ScheddTrees& trees, ScheddStepStates& states, RecoveryRequests& requests, JobKeys* keys,
                               std::string spoolDirectory)
    : trees_(trees), states_(states), requests_(requests), keys_(keys), spool_(std::move(spoolDirectory)) {}

ScheddRecovery::~ScheddRecovery() {
    waitForStatusThreads();
    for (Job* j : jobsReadBack_) j->rel_ref(TQ_METHOD);
    jobsReadBack_.clear();
}

void ScheddRecovery::setQueues(JobQueue* jobQueue, ReservationQueue* reservationQueue) {
    jobQueue_ = jobQueue;
    reservationQueue_ = reservationQueue;
}

// ---- numbers -----------------------------------------------------------------------------

int ScheddRecovery::createCluster() {
    static const char* fn = "int ZmDaemon::createCluster()";
    const bool sizes = dprintf_flag_is_set(D_JOBQUEUE) != 0;
    long long data0 = 0, file0 = 0;
    int n = -1;
    {
        ScheddTreeHold h(trees_.globalScheddTreeLock, fn, true);
        if (jobQueue_) {
            if (sizes) {
                dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", "Gen cluster ID");
                data0 = jobQueue_->dataSize();
                file0 = jobQueue_->fileSize();
            }
            n = jobQueue_->getCluster();
        }
    }
    if (n == -1) {
        dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
        return -1;
    }
    if (sizes) {
        long long data1 = jobQueue_->dataSize(), file1 = jobQueue_->fileSize();
        dprintfx(D_JOBQUEUE,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
                 fn, "Gen cluster ID", data1 - data0, data1, file1 - file0, file1);
    }
    return n;
}

int ScheddRecovery::createRid() {
    static const char* fn = "int ZmDaemon::createRid()";
    int n = -1;
    {
        ScheddTreeHold h(trees_.globalScheddReservationTreeLock, fn, true);
        if (reservationQueue_) n = reservationQueue_->getCluster();
    }
    if (n == -1) {
        dprintfx(D_ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
        return -1;
    }
    return n;
}

// ---- read-back -----------------------------------------------------------------------------

void ScheddRecovery::readReservationQueue() {
    static const char* fn = TQ_FUNC;
    if (!reservationQueue_) return;
    dprintfx(D_RESERVATION, "RES: Calling ZmDaemon::readReservationQueue\n");
    // The tree takes the reservation lock for each insertion; nothing else
    // runs yet, so the scan needs no hold of its own.
    reservationQueue_->scan(std::function<int(Reservation*)>([this](Reservation* r) {
        if (!r) return 0;
        if (!trees_.insertReservation(r)) {
            dprintfx(D_RESERVATION, "RES: Reservation %s is already in the reservation tree; the copy is not added.\n",
                     r->id().c_str());
            return 0;
        }
        dprintfx(D_RES_TREE | D_RESERVATION,
                 "RES: ZmDaemon::reservationFromSpool: Reservation %s has been added to "
                 "globalScheddReservationTreePath(size=%d).\n",
                 r->id().c_str(), trees_.reservationCount());
        return 0;
    }));
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n", fn,
             static_cast<long long>(reservationQueue_->dataSize()),
             static_cast<long long>(reservationQueue_->fileSize()));
}

int ScheddRecovery::readFairShareQueue(FairShareQueue* queue, FairShareHashtable* table) {
    if (!queue || !table) return -1;
    return table->readFairShareQueue(queue);
}

void ScheddRecovery::readJobQueue() {
    static const char* fn = "void ZmDaemon::readJobQueue()";
    dprintfx(D_TRANSNAME, "Reading job queue\n");
    for (Job* j : jobsReadBack_) j->rel_ref(fn);
    jobsReadBack_.clear();
    readBackKeys_.clear();
    unreadableKeys_.clear();
    refused_ = 0;
    recoveredJobs_ = 0;
    recoveredSteps_ = 0;

    // Jobs whose intake never ended: removed from the queue after the scan.
    std::vector<int> incomplete;
    carriedUnwritten_.clear();
    if (jobQueue_) {
        const int restored = restoreCarriedFiles();
        if (restored > 0)
            dprintfx(D_ALWAYS, "readJobQueue: The spool files of %d jobs were written again from the job queue.\n",
                     restored);
        // Each stored job is built here so that a record that cannot be read
        // is skipped by its key: the job is left out, its files are kept.
        auto take = [this, &incomplete](int key, Job* j, const std::vector<tq::queue::QueueStore::StepView>& steps) {
            if (!j) {
                dprintfx(D_ALWAYS, "readJobQueue: The job queue record of job key %d cannot be read; it is skipped.\n",
                         key);
                unreadableKeys_.insert(key);
                return;
            }
            // A step record that is missing or cannot be read would shift the
            // positions of the later steps, and with them the names of their
            // spool files: such a job is left out as a whole.
            bool whole = j->steps().size() == static_cast<int>(steps.size());
            for (size_t i = 0; whole && i < steps.size(); ++i) whole = steps[i].index == static_cast<int>(i);
            if (!whole) {
                dprintfx(D_ALWAYS,
                         "readJobQueue: A step record of job %s (job key %d) is missing or cannot be read; the job is "
                         "skipped.\n",
                         j->id().c_str(), key);
                unreadableKeys_.insert(key);
                j->rel_ref("void ZmDaemon::readJobQueue()");
                return;
            }
            if (!keepWithItsExecutables(j)) {
                incomplete.push_back(key);
                j->rel_ref("void ZmDaemon::readJobQueue()");
                return;
            }
            jobsReadBack_.push_back(j);
            readBackKeys_.insert(key);
            readBackKeys_.insert(j->jobQueueKey);
        };
        // The records are decoded in batches by a few threads (decoding is
        // most of the read-back) while the next batch is read and the one
        // before goes into the trees; the jobs are taken and inserted in key
        // order as before.  `next` starts decoding once `batch` is decoded, so
        // that no more than kReadBackThreads helpers run at a time.
        auto takeAll = [&](StoredBatch& batch, StoredBatch* next) {
            batch.finish();
            if (next) next->start(kReadBackThreads);
            for (StoredBatch::Stored& r : batch.jobs) {
                take(r.key, r.built, r.steps); // one reference each, ours
                r.built = nullptr;
            }
            insertReadBack();
        };
        auto filling = std::make_unique<StoredBatch>();
        std::unique_ptr<StoredBatch> decoding;
        // The records are read in place: the last batches are decoded before
        // the scan lets go of the mapped files.
        jobQueue_->store_().scanJobsInPlace(
            [&](int key, std::string_view jb, const std::vector<tq::queue::QueueStore::StepView>& steps) {
                filling->jobs.push_back(StoredBatch::Stored{key, jb, steps, nullptr});
                if (filling->jobs.size() >= kReadBackBatch) {
                    // This batch decodes while the one before goes into the trees.
                    if (decoding)
                        takeAll(*decoding, filling.get());
                    else
                        filling->start(kReadBackThreads);
                    decoding = std::move(filling);
                    filling = std::make_unique<StoredBatch>();
                }
                return 0;
            },
            [&] {
                if (decoding)
                    takeAll(*decoding, filling.get());
                else
                    filling->start(kReadBackThreads - 1);
                takeAll(*filling, nullptr);
            });
        for (int key : incomplete)
            if (jobQueue_->terminate(key) < 0)
                dprintfx(D_ALWAYS, "readJobQueue: The job of job key %d cannot be removed from the job queue.\n", key);
    } else {
        dprintfx(D_ALWAYS, "%s: There is no job queue to read.\n", fn);
    }

    if (removeJobFilesFromSpool() != 0)
        dprintfx(D_DAEMON, "%s: Error during recovery processing of jcf and executable files.\n", fn);

    if (jobQueue_ && dprintf_flag_is_set(D_JOBQUEUE))
        dprintfx(D_JOBQUEUE, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", fn,
                 static_cast<long long>(jobQueue_->dataSize()), static_cast<long long>(jobQueue_->fileSize()));

    // The stored statuses are applied before the steps are queued again.
    waitForStatusThreads();
    dprintfx(D_TRANSNAME, "Done reading job queue\n");
    requeueAllSteps();
    dprintfx(D_TRANSNAME, "Done requeuing all steps\n");
    // The decoders' scratch space is free now but lies between the jobs read
    // back: its pages go back to the system.
    ::malloc_trim(0);
}

bool ScheddRecovery::keepWithItsExecutables(Job* job) {
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    // The distributing copy of a scale-across job keeps no spool files.
    StepVars* v = first ? first->stepVarsIfAny() : nullptr;
    if (v && (v->flags & 0x2000)) return true;
    std::vector<int> missing;
    for (int i = 0; i < job->executables.size(); ++i) {
        struct stat sb;
        if (::lstat(executablePath(spool_, job->jobQueueKey, i).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
            missing.push_back(i);
    }
    if (missing.empty()) return true;
    // A job whose record still holds its files keeps them: it was answered
    // as taken, and the files come back when they can be written.
    bool fresh = carriedUnwritten_.count(job->jobQueueKey) == 0;
    for (Step* st = first; st && fresh; st = job->getNextJobStep(cur))
        fresh = st->state() == Step::IDLE && st->dispatchTime == 0;
    if (fresh) {
        // Never answered as taken: its files were still on their way to the
        // disk when the machine went down.  It goes as if it never came.
        dprintfx(D_ALWAYS,
                 "readJobQueue: The executable %s of job %s is missing: its submission did not end; the job is "
                 "removed.\n",
                 executablePath(spool_, job->jobQueueKey, missing.front()).c_str(), job->id().c_str());
        return false;
    }
    // A job under way keeps what it did; a step that has yet to start and
    // has no executable cannot, and is held by the system until an
    // administrator decides (the hold is made again at every start while the
    // file is missing).
    int position = 0;
    cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur), ++position) {
        if (st->state() != Step::IDLE || std::find(missing.begin(), missing.end(), position) == missing.end()) continue;
        st->flags |= Step::FLAG_SYSTEM_HOLD;
        dprintfx(D_ALWAYS, "readJobQueue: The executable %s of step %s is missing; the step is held.\n",
                 executablePath(spool_, job->jobQueueKey, position).c_str(), st->id().c_str());
    }
    return true;
}

void ScheddRecovery::insertReadBack() {
    static const char* fn = "void ZmDaemon::readJobQueue()";
    std::vector<Job*> jobs;
    jobs.swap(jobsReadBack_);
    for (Job* j : jobs) {
        auto* zj = dynamic_cast<ZmJob*>(j);
        if (zj) {
            doScanQueueJob(zj);
        } else {
            dprintfx(D_ALWAYS, "readJobQueue: Job %s is not a schedd job; it is skipped.\n", j->id().c_str());
            ++refused_;
        }
        j->rel_ref(fn); // the job record holds its own reference now
    }
}

ScheddRecovery::StoredBatch::~StoredBatch() {
    finish();
    for (Stored& r : jobs)
        if (r.built) r.built->rel_ref("void ZmDaemon::readJobQueue()");
}

void ScheddRecovery::StoredBatch::start(int helpers) {
    const size_t wanted = std::min<size_t>(size_t(std::max(helpers, 0)), (jobs.size() + 63) / 64);
    for (size_t t = 0; t < wanted; ++t) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // the threads that started, and finish(), do the rest
        }
    }
}

void ScheddRecovery::StoredBatch::finish() {
    work();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void ScheddRecovery::StoredBatch::work() {
    for (size_t i = next_++; i < jobs.size(); i = next_++)
        jobs[i].built = JobQueue::buildJob(jobs[i].job, jobs[i].steps);
}

int ScheddRecovery::doScanQueueJob(ZmJob* job) {
    static const char* fn = "void ZmDaemon::doScanQueueJob(Job*)";
    if (!job) return 1;
    // The step records come back with a reference each, one per step of the
    // job in step order.
    std::vector<ScheddStep*> records;
    if (trees_.insertJob(job, 1, &records) != 0) {
        // A duplicate job or step id: recovering the steps would act on the
        // records of the job that is already in the trees.
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s is not recovered; its records stay in the job queue.\n",
                 job->id().c_str());
        ++refused_;
        return 1;
    }
    ++recoveredJobs_;
    recoveredSteps_ += static_cast<int>(records.size());
    UiList<Step>::cursor_t cur = nullptr;
    size_t index = 0;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur), ++index) {
        ScheddStep* ss = index < records.size() ? records[index] : nullptr;
        // The record's own id, without a copy (a step without a record has its
        // id made).
        const string madeId = ss ? string() : st->id();
        const string& sid = ss ? ss->id : madeId;
        if (st->dispatchTime != 0) {
            char tbuf[64];
            dprintfx(D_PROGRESS, "doScanQueue: Step %s was dispatched at %s.\n", sid.c_str(),
                     NLS_Time_r(tbuf, sizeof tbuf, st->dispatchTime));
        }
        if (ss) {
            ss->Lock(fn);
            const int state = st->state();
            AttributedList<StepMachine, Status>::cursor_t mc = nullptr;
            std::vector<StepMachine*> pending;
            while (auto* a = st->machineListOrEmpty().list.next(mc))
                if (a->object && a->attribute && a->attribute->unprocessed) pending.push_back(a->object);
            for (StepMachine* m : pending) {
                ss->get_stepRef("doScanQueueJob");
                m->get_ref("doScanQueueJob");
                int number = ++threadNumber_;
                try {
                    std::lock_guard<std::mutex> g(threadsLock_);
                    statusThreads_.emplace_back(&ScheddRecovery::startJobStatusCommand, this, ss, m);
                    dprintfx(D_PROGRESS,
                             "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                             number);
                } catch (const std::system_error& e) {
                    dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                             sid.c_str(), -e.code().value());
                    m->rel_ref("doScanQueueJob");
                    ss->rel_stepRef("doScanQueueJob");
                }
            }
            dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", sid.c_str(), st->stateName());
            recoverStep(ss, state);
            ss->UnLock(fn);
            ss->rel_stepRef("doScanQueueStep");
        }
        if (st->jobType == 1 && job->schedulerId != kScheddCmSchedulerId && keys_) keys_->recordJobKey(st, st->jobKey);
    }
    return 0;
}

void ScheddRecovery::recoverStep(ScheddStep* ss, int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING: requests_.verifyJobStatus(ss); break;
        case Step::COMPLETED:
        case Step::REMOVED: {
            auto* zs = dynamic_cast<ZmStep*>(ss->step);
            if (!zs || zs->machineCount() == 0) break;
            std::vector<std::vector<string>> groups;
            zs->getStartdNodes(groups);
            const std::string sid = ss->id.c_str();
            for (auto& g : groups) {
                if (g.empty()) continue;
                std::vector<std::string> nodes;
                for (auto& n : g) nodes.emplace_back(n.c_str());
                requests_.sendHierJobCmd(sid, 17, nodes, zs->dispatchTime);
            }
            break;
        }
        default: break;
    }
}

void ScheddRecovery::startJobStatusCommand(ScheddRecovery* self, ScheddStep* ss, StepMachine* m) {
    static const char* fn = TQ_FUNC;
    ss->Lock(fn);
    self->requests_.jobStatusCommand(m, ss);
    ss->UnLock(fn);
    m->rel_ref("startJobStatusCommand");
    ss->rel_stepRef("startJobStatusCommand");
}

void ScheddRecovery::waitForStatusThreads() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(threadsLock_);
        ts.swap(statusThreads_);
    }
    for (auto& t : ts)
        if (t.joinable()) t.join();
}

void ScheddRecovery::requeueAllSteps() { states_.requeueAllSteps(trees_); }

// ---- spool files -------------------------------------------------------------------------------

std::string ScheddRecovery::jcfPath(const std::string& spool, int key) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/job%06d.jcf", key);
    return spool + buf;
}

std::string ScheddRecovery::credentialsPath(const std::string& spool, int key) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/job%06d.cred", key);
    return spool + buf;
}

std::string ScheddRecovery::executablePath(const std::string& spool, int key, int position) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "/job%06d.ickpt.%d", key, position);
    return spool + buf;
}

std::string ScheddRecovery::checkpointPath(const std::string& spool, int key, int position) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "/job%06d.ckpt.%d", key, position);
    return spool + buf;
}

bool ScheddRecovery::parseJobSpoolName(const char* base, int* key) {
    if (!base || std::strncmp(base, "job", 3) != 0) return false;
    const char* d = base + 3;
    size_t n = 0;
    while (d[n] >= '0' && d[n] <= '9') ++n;
    if (n < 6 || n > 10) return false;
    const char* rest = d + n;
    const char* pos = nullptr;
    if (std::strcmp(rest, ".jcf") == 0 || std::strcmp(rest, ".cred") == 0) {
    } else if (std::strncmp(rest, ".ickpt.", 7) == 0) {
        pos = rest + 7;
    } else if (std::strncmp(rest, ".ckpt.", 6) == 0) {
        pos = rest + 6;
    } else {
        return false;
    }
    if (pos) {
        size_t pn = std::strlen(pos);
        if (pn > 9 || !allDigits(pos, pn)) return false;
    }
    char* end = nullptr;
    long long v = std::strtoll(std::string(d, n).c_str(), &end, 10);
    if (v < 0 || v > 0x7fffffffLL) return false;
    // Only the form the schedd writes: at least six digits, no extra zeros.
    char canon[16];
    std::snprintf(canon, sizeof canon, "%06d", static_cast<int>(v));
    if (std::strlen(canon) != n || std::strncmp(canon, d, n) != 0) return false;
    if (key) *key = static_cast<int>(v);
    return true;
}

int ScheddRecovery::removeIfFile(const std::string& path) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return 0;
    // A link or anything else standing at a spool name is left alone.
    if (!S_ISREG(sb.st_mode)) {
        dprintfx(D_DAEMON, "CLEAR_SPOOL: %s is not a plain file; it is left in place.\n", path.c_str());
        return 0;
    }
    if (::unlink(path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "CLEAR_SPOOL: Cannot remove %s: %s.\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 1;
}

int ScheddRecovery::removeJobFilesFromSpool() {
    static const char* fn = TQ_FUNC;
    // Glob characters in the directory's own name are taken literally.
    std::string pattern;
    for (char c : spool_) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += "/job*";
    glob_t g;
    std::memset(&g, 0, sizeof g);
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        ::globfree(&g);
        return -1;
    }
    if (rc == GLOB_NOMATCH || g.gl_pathc == 0) {
        dprintfx(D_DAEMON | D_MULTICLUSTER, "%s: No job files were found in the %s directory.\n", fn, spool_.c_str());
        ::globfree(&g);
        return 0;
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* path = g.gl_pathv[i];
        const char* slash = std::strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        if (std::strcmp(base, "job_queue.dir") == 0 || std::strcmp(base, "job_queue.pag") == 0) continue;
        dprintfx(D_DAEMON, "%s: Processing file %s \n", fn, base);
        int key = 0;
        // An executable still under its transfer name was cut off by a crash:
        // no transfer runs before the listeners start, so it always goes.
        std::string b = base;
        // So is a job command file written again from the job queue.
        const bool transfer =
            b.size() > 4 && b.compare(b.size() - 4, 4, ".tmp") == 0 &&
            (b.find(".ickpt.") != std::string::npos || (b.size() > 8 && b.compare(b.size() - 8, 8, ".jcf.tmp") == 0)) &&
            parseJobSpoolName(b.substr(0, b.size() - 4).c_str(), &key);
        if (transfer) {
            struct stat tb;
            if (::lstat(path, &tb) == 0 && S_ISREG(tb.st_mode)) {
                dprintfx(D_DAEMON, "%s: Removing the interrupted transfer %s.\n", fn, path);
                ::unlink(path);
            }
            continue;
        }
        if (!parseJobSpoolName(base, &key)) {
            dprintfx(D_DAEMON, "%s: %s is not the name of a job file; it is kept.\n", fn, base);
            continue;
        }
        if (readBackKeys_.count(key) || unreadableKeys_.count(key)) continue;
        struct stat sb;
        if (::lstat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            dprintfx(D_DAEMON, "%s: %s is not a plain file; it is kept.\n", fn, path);
            continue;
        }
        dprintfx(D_DAEMON, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn, path);
        if (::unlink(path) != 0) dprintfx(D_ALWAYS, "%s: Cannot remove %s: %s.\n", fn, path, std::strerror(errno));
    }
    ::globfree(&g);
    return 0;
}

int ScheddRecovery::writeSpoolFile(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp";
    // Whatever stands under the file's name beside it goes (a link is
    // removed, not followed); the file is then made new.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return errno;
    int err = 0;
    for (size_t done = 0; done < bytes.size() && err == 0;) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += size_t(w);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

int ScheddRecovery::restoreCarriedFiles() {
    if (!jobQueue_) return 0;
    int restored = 0;
    jobQueue_->scanCarried([this, &restored](int key, std::vector<CarriedFile>& files) {
        // A record left without its job has nothing to give back.
        if (!jobQueue_->store_().contains(tq::queue::jobKey(key))) return 0;
        std::vector<std::string> paths;
        for (const CarriedFile& f : files) {
            const std::string path =
                f.kind == CarriedFile::kCommandFile ? jcfPath(spool_, key) : executablePath(spool_, key, f.index);
            if (int e = writeSpoolFile(path, f.bytes)) {
                dprintfx(D_ALWAYS,
                         "readJobQueue: Cannot write the spool file %s again from the job queue: %s; the job keeps "
                         "it in its record.\n",
                         path.c_str(), std::strerror(e));
                carriedUnwritten_.insert(key);
                return 0;
            }
            paths.push_back(path);
        }
        dprintfx(D_DAEMON, "readJobQueue: The spool files of job key %d were written again from the job queue.\n", key);
        jobQueue_->releaseCarried(key, std::move(paths));
        ++restored;
        return 0;
    });
    return restored;
}

std::shared_ptr<std::shared_mutex> ScheddRecovery::executableLock(const std::string& stepId) {
    std::lock_guard<std::mutex> g(executableLocksLock_);
    auto& p = executableLocks_[stepId];
    if (!p) p = std::make_shared<std::shared_mutex>();
    return p;
}

void ScheddRecovery::clearSpoolDirectory(Job* job, int removeAll) {
    static const char* fn = TQ_FUNC;
    if (!job) return;
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    if (!first) return;
    const bool keepForNext = removeAll == 0 && first->recurring == 1;
    const int key = job->jobQueueKey;
    const char* jid = job->id().c_str();
    int n = 0;
    for (Step* st = first; st; st = job->getNextJobStep(cur), ++n) {
        ScheddStep* ss = trees_.findStep(st->id(), fn);
        if (!ss) continue; // keeps its files; its position still counts
        const std::string ckpt = checkpointPath(spool_, key, n);
        if (keepForNext) {
            struct stat sb;
            if (::lstat(ckpt.c_str(), &sb) == 0)
                dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", jid, n, ckpt.c_str());
            removeIfFile(ckpt);
        } else {
            const std::string sid = ss->id.c_str();
            std::shared_ptr<std::shared_mutex> lk = executableLock(sid);
            dprintfx(D_LOCK, "%s: Attempting to get executable lock, value = %d\n", fn, 1);
            {
                std::unique_lock<std::shared_mutex> hold(*lk);
                dprintfx(D_LOCK, "%s: Got executable lock, value = %d\n", fn, 0);
                struct stat sb;
                if (::lstat(ckpt.c_str(), &sb) == 0)
                    dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", jid, n, ckpt.c_str());
                removeIfFile(ckpt);
                const std::string exe = executablePath(spool_, key, n);
                if (::lstat(exe.c_str(), &sb) == 0)
                    dprintfx(D_DAEMON, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", jid, n, exe.c_str());
                removeIfFile(exe);
                dprintfx(D_LOCK, "%s: Releasing executable lock, value = %d\n", fn, 0);
            }
            std::lock_guard<std::mutex> g(executableLocksLock_);
            executableLocks_.erase(sid);
        }
        ss->rel_stepRef(fn);
    }
    if (keepForNext) return;
    const std::string jcf = jcfPath(spool_, key);
    struct stat sb;
    if (::lstat(jcf.c_str(), &sb) == 0)
        dprintfx(D_DAEMON, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", jid, jcf.c_str());
    removeIfFile(jcf);
    removeIfFile(credentialsPath(spool_, key));
    if (auto* zj = dynamic_cast<ZmJob*>(job)) requests_.deleteClusterFiles(zj);
}
