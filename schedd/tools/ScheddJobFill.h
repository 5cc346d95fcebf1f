// Stores jobs into a schedd's spool the way the schedd itself does: the job
// queue opened as the daemon opens it, job numbers drawn through the
// recovery's createCluster, ZmJob/ZmStep records from the schedd's makers,
// inserted into a ScheddTrees and then stored in the job queue; optionally
// the job's spool files beside it.  For tests and benchmarks that need a
// schedd with a queue to read back; the schedd must not run meanwhile (it
// holds the queue's write lock).
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class JobQueue;
class ScheddTrees;
class ScheddStepStates;
class ScheddRecovery;
class RecoveryRequests;

// One machine of a step and the status the step holds for it.
struct FillMachine {
    std::string name;
    int status = -1; // a Status code; -1: the default for the step's state
};

struct FillStep {
    int state = 0; // a Step state (0 Idle)
    std::vector<FillMachine> machines;
    // The dispatch time; 0: the fill's time for a step with machines, none
    // without.
    time_t dispatchTime = 0;
};

struct FillJob {
    std::vector<FillStep> steps;
    std::string owner = "tqtest";
    // The scheduler that owns the job: the central manager's, unless an
    // external scheduler's id is given.
    std::string schedulerId = "_Talvoen_scheduler_ID_";
    // Writes "job%06d.jcf" and one "job%06d.ickpt.%d" per step.
    bool files = false;
    // Every step's notification setting (0 always ... 4 complete) and its
    // tracker program with the tracker's argument text.
    int notification = 0;
    std::string tracker{};
    std::string trackerArg{};
    // Every step a parallel MPICH step (job type 1, step variables 0x40).
    bool mpich = false;
    // Every step bound to this reservation (none when empty).
    std::string reservation{};
    // The job carries the owner's credential: the local user's when the
    // owner is one, else one naming the owner only (uid and gid -1).
    bool credential = false;
    // The first step runs across these clusters (its step variables marked
    // scale-across), each with its machines and its job map and credential
    // map there (an empty map: none; a cluster without a job map does not
    // survive the job queue).
    struct Cluster {
        std::string name;
        std::vector<std::string> machines;
        std::string jobMap;
        std::string credMap;
    };
    std::vector<Cluster> scaleAcross{};
    // The job's cluster record names this cluster as the submitting one
    // (none when empty), as a job a multi-cluster central manager may
    // distribute.
    std::string submittingCluster{};
    // The job's submit directory and its executable /bin/true (none when
    // empty).
    std::string submitDir{};
};

// What a stored job got.
struct FilledJob {
    std::string id; // "<host>.<number>"
    int key = -1;   // job number and job queue key
    std::vector<std::string> stepIds;
};

class ScheddJobFill {
public:
    // Opens (creating when missing) the spool directory's job queue.  Throws
    // std::runtime_error with the queue's explanation when it cannot.
    // `submitHost` names the jobs ("<submitHost>.<number>").
    ScheddJobFill(const std::string& spool, const std::string& submitHost);
    ~ScheddJobFill();
    ScheddJobFill(const ScheddJobFill&) = delete;
    ScheddJobFill& operator=(const ScheddJobFill&) = delete;

    // Draws a number, builds the job, inserts it into the trees and stores
    // it.  False, with error() set, when any of that fails; a job that could
    // not be stored does not stay in the trees.
    bool store(const FillJob& spec, FilledJob* out = nullptr);
    const std::string& error() const { return error_; }

    // Without it every stored job stays in the trees (as in the schedd);
    // with it a job leaves them once stored, so large fills keep no records.
    void keepInTrees(bool keep) { keep_ = keep; }
    ScheddTrees& trees() { return *trees_; }
    const std::string& spool() const { return spool_; }
    int stored() const { return stored_; }

    // The Status code a machine of a step in `stepState` gets by default.
    static int defaultMachineStatus(int stepState);
    // A step state by number or by name ("Running", "remove_pending",
    // "Complete Pending", any case); -1 when unknown.
    static int parseStepState(const std::string& text);
    // A Status code by number (0 to 18) or by name ("RUNNING", "complete");
    // -1 when unknown.
    static int parseMachineStatus(const std::string& text);

private:
    bool writeFile(const std::string& path, const std::string& text);
    static void queueError(void* self, const char* function);

    std::string spool_;
    std::string host_;
    std::unique_ptr<ScheddTrees> trees_;
    std::unique_ptr<ScheddStepStates> states_;
    std::unique_ptr<RecoveryRequests> requests_;
    std::unique_ptr<JobQueue> queue_;
    std::unique_ptr<ScheddRecovery> recovery_;
    std::string error_;
    std::string queueFailure_;
    bool keep_ = true;
    int stored_ = 0;
};
