// The schedd's start-up read-back of its queue files and the care of the
// per-job spool files.
//
// At start-up the daemon opens its three queue files, hands them to a
// ScheddRecovery and, before any listener runs, calls
// readReservationQueue, readJobQueue and readFairShareQueue.  readJobQueue
// scans the job queue, removes the spool files that no job read back owns,
// inserts each job into the trees and brings each of its steps back into
// step with the startds by the state it was stored in, then requeues every
// step.  What recovery asks of the startds and of the status machine goes
// through RecoveryRequests, which the daemon implements.
//
// Later, createCluster and createRid draw job numbers and reservation ids
// from the queue files, and clearSpoolDirectory removes a job's spool files.
//
// Spool file names: "job%06d.jcf" (the job command file), "job%06d.ickpt.%d"
// (a step's executable), "job%06d.ckpt.%d" (a step's checkpoint file), with
// the job's job queue key and the step's position in the job's step list.
// Nothing else in the spool directory is ever removed by this class, and no
// link is followed or removed.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "schedd/steps/state/StepStates.h"
#include "tqrapi/queue/QueueStore.h"

class JobKeys;
class JobQueue;
class ReservationQueue;
class FairShareQueue;
class FairShareHashtable;

// What recovery sends out or hands to the step status machine.
class RecoveryRequests {
public:
    virtual ~RecoveryRequests() = default;
    // Asks the startds for the true state of a step that was under way
    // (called with the step's lock held).
    virtual void verifyJobStatus(ScheddStep* ss) = 0;
    // A hierarchical job command (17: remove the startd files of an ended
    // step) to one group of startd nodes, with the step's dispatch time.
    virtual void sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                                time_t dispatchTime) = 0;
    // Processes the status that the step holds for `machine` (called on a
    // status thread with the step's lock held).
    virtual void jobStatusCommand(StepMachine* machine, ScheddStep* ss) = 0;
    // Removes the job's files in other clusters (clearSpoolDirectory with
    // everything to go).
    virtual void deleteClusterFiles(ZmJob* job) { (void)job; }
};

// The daemon's requests: verification through the step states (which send
// the Verify command to the startds), the rest through the functions given;
// an unset function is skipped.
class ScheddRecoveryRequests : public RecoveryRequests {
public:
    explicit ScheddRecoveryRequests(ScheddStepStates& states) : states_(states) {}
    void verifyJobStatus(ScheddStep* ss) override { states_.verifyJobStatus(ss); }
    void sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                        time_t dispatchTime) override {
        if (hierJobCmd) hierJobCmd(stepId, command, nodes, dispatchTime);
    }
    void jobStatusCommand(StepMachine* machine, ScheddStep* ss) override {
        if (statusCommand) statusCommand(machine, ss);
    }
    void deleteClusterFiles(ZmJob* job) override {
        if (clusterFiles) clusterFiles(job);
    }

    std::function<void(const std::string&, int, const std::vector<std::string>&, time_t)> hierJobCmd;
    std::function<void(StepMachine*, ScheddStep*)> statusCommand;
    std::function<void(ZmJob*)> clusterFiles;

private:
    ScheddStepStates& states_;
};

class ScheddRecovery {
public:
    // `states` requeues the steps after the read-back; `keys` (may be null)
    // takes back the job keys of steps of registered external schedulers.
    ScheddRecovery(ScheddTrees& trees, ScheddStepStates& states, RecoveryRequests& requests, JobKeys* keys,
                   std::string spoolDirectory);
    // Waits for the status threads still running.
    ~ScheddRecovery();
    ScheddRecovery(const ScheddRecovery&) = delete;
    ScheddRecovery& operator=(const ScheddRecovery&) = delete;

    // The queues stay the caller's; null for one that is not open.
    void setQueues(JobQueue* jobQueue, ReservationQueue* reservationQueue);
    const std::string& spoolDirectory() const { return spool_; }

    // ---- numbers ----
    // The next job number from the job queue, or -1.
    int createCluster();
    // The next reservation number from the reservation queue, or -1.
    int createRid();

    // ---- start-up read-back ----
    void readReservationQueue();
    // Scan, orphan sweep, insertion and recovery of each job, requeue pass.
    void readJobQueue();
    // Loads the fair-share table; the number of entries read, or -1.
    int readFairShareQueue(FairShareQueue* queue, FairShareHashtable* table);
    // Removes the spool files of jobs whose key is neither among the jobs
    // read back nor among the stored records that could not be read.  0, or
    // -1 when the spool directory cannot be listed.
    int removeJobFilesFromSpool();
    // Inserts one job read back and recovers its steps; 0, or 1 when the job
    // was refused (a duplicate job or step id) and left out of the trees.
    int doScanQueueJob(ZmJob* job);
    // Writes again the spool files that stored jobs still carry in their
    // records (their own copies may not have reached the disk), and hands
    // them to the queue, which drops the copies once the files are synced.
    // A job whose files cannot be written keeps its copy.  The number of
    // jobs whose files were written.
    int restoreCarriedFiles();
    // Writes `bytes` as the spool file `path` (mode 0700), replacing what
    // stands there (a link is replaced, never followed) through a file
    // beside it; 0 or an errno value.  Nothing is synced.
    static int writeSpoolFile(const std::string& path, std::string_view bytes);
    // Inserts the jobs taken so far (jobsReadBack_) with doScanQueueJob.
    void insertReadBack();
    void requeueAllSteps();
    // Waits until every status thread started by the read-back has ended.
    void waitForStatusThreads();

    // ---- spool files ----
    // With removeAll 0, a job whose first step recurs keeps its executables
    // and job command file and loses only its checkpoint files.
    void clearSpoolDirectory(Job* job, int removeAll);
    // The lock over one step's executable and checkpoint file: exclusive for
    // removal here, shared for the executable transfer.  The holder keeps it
    // alive; the table forgets a step's lock once its job's files are gone.
    std::shared_ptr<std::shared_mutex> executableLock(const std::string& stepId);

    static std::string jcfPath(const std::string& spool, int key);
    // The user's exported credentials of the job (mode 0600).
    static std::string credentialsPath(const std::string& spool, int key);
    static std::string executablePath(const std::string& spool, int key, int position);
    static std::string checkpointPath(const std::string& spool, int key, int position);
    // True when `base` is exactly the name of a per-job spool file; `key`
    // gets the job queue key written in it.
    static bool parseJobSpoolName(const char* base, int* key);

    // Jobs of the last read-back that the trees refused, and keys of stored
    // records that could not be read (their files are kept).
    int refusedJobs() const { return refused_; }
    // Jobs and steps the last read-back put into the trees (a job that ends
    // during the read-back, its record written at last, still counts).
    int recoveredJobs() const { return recoveredJobs_; }
    int recoveredSteps() const { return recoveredSteps_; }
    const std::set<int>& unreadableKeys() const { return unreadableKeys_; }

private:
    // Jobs decoded together in the read-back, and the most threads that
    // decode them.
    static constexpr size_t kReadBackBatch = 512;
    static constexpr int kReadBackThreads = 4;
    // One batch of stored jobs: start() has helper threads decode it while
    // the caller goes on; finish() decodes what is left and waits for them.
    struct StoredBatch {
        struct Stored {
            int key;
            std::string_view job; // in the queue's mapped files, until the scan ends
            std::vector<tq::queue::QueueStore::StepView> steps;
            Job* built; // one reference, or null when the record cannot be read
        };
        std::vector<Stored> jobs;
        StoredBatch() = default;
        StoredBatch(const StoredBatch&) = delete;
        StoredBatch& operator=(const StoredBatch&) = delete;
        ~StoredBatch();
        void start(int helpers);
        void finish();

    private:
        void work();
        std::atomic<size_t> next_{0};
        std::vector<std::thread> threads_;
    };
    // Whether a job read back stays: false for a job whose submission never
    // ended (every step Idle, never dispatched) and whose executables are not
    // all in the spool; a job under way stays, with its Idle steps that have
    // lost their executable held by the system.
    bool keepWithItsExecutables(Job* job);
    static void startJobStatusCommand(ScheddRecovery* self, ScheddStep* ss, StepMachine* m);
    void recoverStep(ScheddStep* ss, int state);
    int removeIfFile(const std::string& path);

    ScheddTrees& trees_;
    ScheddStepStates& states_;
    RecoveryRequests& requests_;
    JobKeys* keys_;
    std::string spool_;
    JobQueue* jobQueue_ = nullptr;
    ReservationQueue* reservationQueue_ = nullptr;

    std::vector<Job*> jobsReadBack_; // one reference each
    std::set<int> readBackKeys_;
    std::set<int> unreadableKeys_;
    // Jobs whose carried files could not be written at this start: their
    // record still holds them, so a missing file does not make them go.
    std::set<int> carriedUnwritten_;
    int refused_ = 0;
    int recoveredJobs_ = 0;
    int recoveredSteps_ = 0;

    std::mutex threadsLock_;
    std::vector<std::thread> statusThreads_;
    std::atomic<int> threadNumber_{0};

    std::mutex executableLocksLock_;
    std::map<std::string, std::shared_ptr<std::shared_mutex>> executableLocks_;
};
