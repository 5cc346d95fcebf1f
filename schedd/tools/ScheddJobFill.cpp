/*
 * Builds job records from plain descriptions and stores them in a schedd spool through the same
 * trees, recovery and queue classes the schedd uses. The constructor opens the queue and hands it
 * to the recovery object, which store() then asks for job numbers. store() checks the description,
 * builds the job and its steps, writes the optional spool files, inserts the job into the trees
 * and stores it in the queue last, undoing the earlier stages when a later one fails. Queue errors
 * arrive through a callback that leaves its text in queueFailure_, from where store() copies it
 * into error_. The parse functions and the default status mapping are static and use none of this
 * state.
 */
#include "schedd/tools/ScheddJobFill.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "schedd/steps/state/StepStates.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The fill sends nothing anywhere.
class NoRequests : public RecoveryRequests {
public:
    void verifyJobStatus(ScheddStep*) override {}
    void sendHierJobCmd(const std::string&, int, const std::vector<std::string>&, time_t) override {}
    void jobStatusCommand(StepMachine*, ScheddStep*) override {}
};

// Reduces a name to lower-case text without blanks, underscores or hyphens, so "Remove_Pending"
// and "remove pending" both become "removepending".
std::string normalised(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A decimal number in [0, max], or -1.
int smallNumber(const std::string& s, int max) {
    // Four characters at most keep v at 9999 or below, so the sum cannot overflow. A sign is not a
    // digit, so "-1" is refused as text and not read as a number.
    if (s.empty() || s.size() > 4) return -1;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v <= max ? v : -1;
}

} // namespace

ScheddJobFill::ScheddJobFill(const std::string& spool, const std::string& submitHost)
    : spool_(spool), host_(submitHost) {
    if (spool_.empty()) throw std::runtime_error("no spool directory given");
    if (host_.empty()) throw std::runtime_error("no submitting host given");
    install_schedd_allocators();
    // The daemon makes a missing spool directory itself; so does the fill.
    if (::mkdir(spool_.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the spool directory " + spool_ + ": " + std::strerror(errno));
    struct stat sb;
    // mkdir also reports EEXIST when the path is a plain file, so only this check tells a usable
    // directory from one.
    if (::stat(spool_.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        throw std::runtime_error(spool_ + " is not a directory");
    trees_ = std::make_unique<ScheddTrees>();
    states_ = std::make_unique<ScheddStepStates>();
    requests_ = std::make_unique<NoRequests>();
    const std::string path = spool_ + "/job_queue";
    // With the umask cleared a new queue file gets the full mode 0660. The umask belongs to the
    // whole process, so both the normal and the error path put it back.
    const mode_t old = ::umask(0);
    try {
        queue_ = std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, &ScheddJobFill::queueError, this, 2);
    } catch (TqError* e) {
        ::umask(old);
        // The error is thrown as a pointer that this handler must delete, so its text is copied
        // out first.
        std::string text = e->explain().c_str();
        delete e;
        throw std::runtime_error("cannot open the job queue " + path + ": " + text);
    }
    ::umask(old);
    // The recovery object is given the trees, states and requests by reference and the queue as a
    // plain pointer, so they must be set up before it and outlive it.
    recovery_ = std::make_unique<ScheddRecovery>(*trees_, *states_, *requests_, nullptr, spool_);
    recovery_->setQueues(queue_.get(), nullptr);
}

// Gathers the distinct jobs behind the steps first and deletes them in a second pass, so no job is
// removed while the list of steps is still being walked. Afterwards the recovery object goes
// before the queue it points to.
ScheddJobFill::~ScheddJobFill() {
    // The jobs kept leave the trees before the trees go.
    std::vector<Job*> jobs;
    for (ScheddStep* ss : trees_->collectSteps(TQ_FUNC)) {
        Job* j = ss->step ? ss->step->job() : nullptr;
        bool seen = false;
        // Steps of one job share the same Job, so two jobs of three steps each give six steps here
        // but only two entries.
        for (Job* k : jobs) seen = seen || k == j;
        if (j && !seen) {
            // This reference keeps the job valid through deleteJob until the matching rel_ref
            // below.
            j->get_ref(TQ_FUNC);
            jobs.push_back(j);
        }
        ss->rel_stepRef(TQ_FUNC);
    }
    for (Job* j : jobs) {
        trees_->deleteJob(j);
        j->rel_ref(TQ_FUNC);
    }
    recovery_.reset();
    queue_.reset();
}

// Callback registered with the queue, with the fill itself as `self`. It only records the failure;
// store() clears the text at its start and adds it to its own message when a queue call fails.
void ScheddJobFill::queueError(void* self, const char* function) {
    auto* f = static_cast<ScheddJobFill*>(self);
    f->queueFailure_ = std::string("the job queue failed in ") + (function ? function : "?");
}

// Used by store() for machines whose status is negative. States without a case, such as Idle, give
// NONE.
int ScheddJobFill::defaultMachineStatus(int stepState) {
    switch (stepState) {
        case Step::PENDING: return Status::PENDING;
        case Step::STARTING: return Status::READY;
        // An order under way: the machines still run the step.
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPT_PENDING: return Status::RUNNING;
        case Step::COMPLETED: return Status::COMPLETE;
        case Step::REJECTED: return Status::REJECT;
        case Step::REMOVED: return Status::REMOVE;
        case Step::VACATED: return Status::VACATED;
        case Step::PREEMPTED:
        case Step::RESUME_PENDING: return Status::PREEMPTED;
        default: return Status::NONE;
    }
}

int ScheddJobFill::parseStepState(const std::string& text) {
    int n = smallNumber(text, Step::RESUME_PENDING);
    // Text that starts with a digit is settled here and never tried as a name: "4" gives 4, while
    // "23" and "4x" give -1.
    if (n >= 0 || (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))) return n;
    const std::string want = normalised(text);
    if (want.empty()) return -1;
    // Names are compared after both sides are normalised. "complete" matches no step state, since
    // the names are "completed" and "complete pending"; it is a machine status instead.
    for (int s = Step::IDLE; s <= Step::RESUME_PENDING; ++s)
        if (normalised(Step::stateName(s)) == want) return s;
    return -1;
}

int ScheddJobFill::parseMachineStatus(const std::string& text) {
    // Only these codes can be given by name. By number the whole range up to PREEMPTED is
    // accepted, so "5" gives 5 and "19" gives -1.
    static const int codes[] = {
        Status::NONE,   Status::PENDING, Status::READY, Status::RUNNING,           Status::COMPLETE, Status::REJECT,
        Status::REMOVE, Status::VACATED, Status::IDLE,  Status::REMOVED_BY_SYSTEM, Status::PREEMPTED};
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        // Any code up to the last named one: the schedd also keeps codes of
        // its own between them (orders queued to a machine).
        return smallNumber(text, Status::PREEMPTED);
    }
    const std::string want = normalised(text);
    if (want.empty()) return -1;
    for (int c : codes)
        if (normalised(Status::stateName(c)) == want) return c;
    return -1;
}

// Either writes the whole text or removes the file it created, sets error_ and returns false. When
// open fails nothing was created, so nothing is removed.
bool ScheddJobFill::writeFile(const std::string& path, const std::string& text) {
    // Never through a link or over a file that is already there: the fill
    // only adds files of the jobs it makes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure too; otherwise the loop could spin without
        // progress.
        if (w <= 0) {
            // The message is built before close and unlink, which may change errno.
            error_ = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        // write may take only part of the text, so the next round continues after the bytes
        // already accepted.
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds.
    if (::close(fd) != 0) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool ScheddJobFill::store(const FillJob& spec, FilledJob* out) {
    static const char* tag = TQ_FUNC;
    error_.clear();
    queueFailure_.clear();
    if (spec.steps.empty()) {
        error_ = "a job needs at least one step";
        return false;
    }
    // The whole description is checked before createCluster, so a bad one draws no job number and
    // creates no record.
    for (const FillStep& fs : spec.steps) {
        if (fs.state < Step::IDLE || fs.state > Step::RESUME_PENDING) {
            error_ = "step state " + std::to_string(fs.state) + " is out of range";
            return false;
        }
        for (const FillMachine& m : fs.machines)
            if (m.name.empty()) {
                error_ = "a machine without a name";
                return false;
            }
    }

    const int number = recovery_->createCluster();
    if (number < 0) {
        error_ = queueFailure_.empty() ? "the job queue gave no job number" : queueFailure_;
        return false;
    }
    const time_t now = ::time(nullptr);
    auto* job = new ZmJob;
    // This reference is held until the function returns; each exit below has to release it.
    job->get_ref(tag);
    job->submitHost = host_.c_str();
    job->number = number;
    job->jobQueueKey = number;
    job->owner = spec.owner.c_str();
    job->schedulerId = spec.schedulerId.c_str();
    job->submitTime = now;
    job->name = (host_ + "." + std::to_string(number)).c_str();
    job->id(job->name);
    if (spec.credential) {
        Credential* c = Credential::ofLocalUser(spec.owner.c_str());
        if (!c) {
            c = new Credential;
            c->userName = spec.owner.c_str();
        }
        job->credential(*c);
    }
    if (!spec.submitDir.empty()) {
        job->submitDir = spec.submitDir.c_str();
        job->executables.insert(string("/bin/true"));
    }
    if (!spec.submittingCluster.empty()) {
        auto* ci = new ClusterInfo;
        ci->submittingCluster = spec.submittingCluster.c_str();
        job->clusterInfo(ci);
    }
    int n = 0;
    for (const FillStep& fs : spec.steps) {
        auto* s = new ZmStep;
        // Steps are numbered from 0 and n is already one ahead afterwards, so n == 1 further down
        // means the first step.
        s->number = n++;
        s->state_ = fs.state;
        s->stateCopy = fs.state;
        // A given time wins. Without one, a step with machines gets the current time and a step
        // without machines gets 0.
        s->dispatchTime = fs.dispatchTime != 0 ? fs.dispatchTime : (fs.machines.empty() ? 0 : now);
        StepVars& vars = s->stepVars();
        vars.notification = spec.notification;
        vars.tracker = spec.tracker.c_str();
        vars.trackerArg = spec.trackerArg.c_str();
        if (!spec.reservation.empty()) {
            s->reservationId = spec.reservation.c_str();
            s->reservationBinding = 1;
        }
        if (spec.mpich) {
            s->jobType = 1;
            vars.flags |= 0x40;
        }
        if (n == 1 && !spec.scaleAcross.empty()) {
            vars.flags |= TQ_STEPVARS_SCALE_ACROSS;
            for (const FillJob::Cluster& c : spec.scaleAcross) {
                auto* cl = new StepMachine(string(c.name.c_str()));
                cl->get_ref(tag);
                s->addStepCluster(cl);
                cl->rel_ref(tag);
                ZmStep::cursor_t cur = nullptr;
                // Called for the cursor it sets, which clusterAttribute needs to reach the record
                // of the cluster just added.
                s->stepCluster(string(c.name.c_str()), cur);
                ZmClusterAttribute* a = s->clusterAttribute(cur);
                if (!a) continue;
                for (const std::string& m : c.machines)
                    a->machineSet.list.insert_last(new ZmClusterAttribute::MachineSet::AttributedAssociation(
                        *new StepMachine(string(m.c_str())), new Status));
                if (!c.jobMap.empty()) a->setJobMap(c.jobMap.data(), c.jobMap.size());
                if (!c.credMap.empty()) a->setCredMap(c.credMap.data(), c.credMap.size());
            }
        }
        job->addStep(s);
        for (const FillMachine& m : fs.machines) {
            Status* st = s->addMachine(string(m.name.c_str()));
            // Status 0 is a valid choice, so only a negative value selects the default: -1 on a
            // Running step gives RUNNING.
            st->state_ = m.status >= 0 ? m.status : defaultMachineStatus(fs.state);
            st->startDate = s->dispatchTime;
        }
    }

    // Lists only files this call created. If the file for step 1 already exists, the job file and
    // the file for step 0 are removed, and the existing one stays.
    std::vector<std::string> written;
    auto undoFiles = [&written] {
        for (auto& p : written) ::unlink(p.c_str());
    };
    if (spec.files) {
        const std::string jcf = ScheddRecovery::jcfPath(spool_, number);
        std::string text = "# @ job_name = " + std::string(job->name.c_str()) + "\n";
        // One executable and queue pair per step, so the job file describes as many steps as the
        // record holds.
        for (size_t i = 0; i < spec.steps.size(); ++i) text += "# @ executable = /bin/true\n# @ queue\n";
        bool ok = writeFile(jcf, text);
        if (ok) written.push_back(jcf);
        for (size_t i = 0; ok && i < spec.steps.size(); ++i) {
            const std::string exe = ScheddRecovery::executablePath(spool_, number, static_cast<int>(i));
            ok = writeFile(exe, "#!/bin/sh\nexit 0\n");
            if (ok) written.push_back(exe);
        }
        if (!ok) {
            undoFiles();
            job->rel_ref(tag);
            return false;
        }
    }

    if (trees_->insertJob(job, 0) != 0) {
        error_ = "the schedd's trees refused job " + std::string(job->id().c_str());
        undoFiles();
        job->rel_ref(tag);
        return false;
    }
    // The queue comes last, so no earlier failure can leave a stored job behind. A failure here
    // takes the job out of the trees, then removes its files, then drops the reference.
    if (queue_->store(*job) != 0) {
        error_ = "job " + std::string(job->id().c_str()) + " could not be stored in the job queue";
        if (!queueFailure_.empty()) error_ += " (" + queueFailure_ + ")";
        trees_->deleteJob(job);
        undoFiles();
        job->rel_ref(tag);
        return false;
    }
    // Filled only on success, and before deleteJob, while the job and its steps are still at hand.
    if (out) {
        out->id = job->id().c_str();
        out->key = number;
        out->stepIds.clear();
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
            out->stepIds.emplace_back(st->id().c_str());
    }
    // The local reference keeps the job valid through this call when it leaves the trees.
    if (!keep_) trees_->deleteJob(job);
    job->rel_ref(tag);
    ++stored_;
    return true;
}
