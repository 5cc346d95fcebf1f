// The schedd's index of its queue: the job tree, the step tree and the
// reservation tree, their locks and the per-state step counters.
//
// Reference rule: each tree holds one reference on each of its records, a
// step record holds one on its job record, and whoever finds a record
// (findJob, findStep) holds one reference and gives it back after it has
// released the record's lock.  getJob and getStep answer a record without a
// reference of the caller's own.
//
// Lock order (a thread takes them only in this order, never backwards):
//   1. the configuration lock (shared)
//   2. globalScheddTreeLock
//   3. a step's lock (a thread holding one never asks for the tree lock)
//   4. count_lock, then a job's completedStepCount_lock
//   leaves, under which nothing else is taken: the reference locks of the
//   records, a machine's queue lock, a step's activeTransactions lock and
//   the scheduler registrations lock.
// globalScheddReservationTreeLock guards the reservation tree alone and is
// never held together with the others.  No record is destroyed while the
// tree lock is held: the tree's last references are given back after it is
// released, so a job's heartbeat timer (whose action looks the job up) is
// never waited for under the lock.
#pragma once

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/text/BTree.h"

// A read/write lock that traces every hold with the holder's name and a
// value: 1 free, 0 held exclusively, below 1 by one per shared holder.
class ScheddTreeLock {
public:
    // `got` follows the name in the "Got" traces (" lock" for the trees).
    ScheddTreeLock(const char* name, const char* prefix, const char* got = " lock")
        : name_(name), prefix_(prefix), got_(got) {}
    void writeLock(const char* caller);
    void readLock(const char* caller);
    void unlock(const char* caller);
    int value() const { return value_.load(); }
    const char* name() const { return name_; }

private:
    const char* name_;
    const char* prefix_;
    const char* got_;
    std::shared_mutex lock_;
    std::atomic<int> value_{1};
};

// Holds a ScheddTreeLock for one scope.
class ScheddTreeHold {
public:
    ScheddTreeHold(ScheddTreeLock& l, const char* caller, bool exclusive) : l_(l), caller_(caller) {
        if (exclusive)
            l_.writeLock(caller_);
        else
            l_.readLock(caller_);
    }
    ~ScheddTreeHold() { l_.unlock(caller_); }
    ScheddTreeHold(const ScheddTreeHold&) = delete;
    ScheddTreeHold& operator=(const ScheddTreeHold&) = delete;

private:
    ScheddTreeLock& l_;
    const char* caller_;
};

class ScheddTrees {
public:
    using PathVec = SimpleVector<BT_Path::PList>;

    ScheddTrees();
    virtual ~ScheddTrees();
    ScheddTrees(const ScheddTrees&) = delete;
    ScheddTrees& operator=(const ScheddTrees&) = delete;

    static int sj_compare(void* element, void* key);
    static int ss_compare(void* element, void* key);
    static int res_compare(void* element, void* key);

    // ---- lookups (take the tree lock) ----
    ScheddStep* findStep(const string& id, const char* caller);
    ScheddStep* findStep(ZmStep* step, const char* caller);
    ScheddJob* findJob(const string& id);
    ScheddJob* getJob(ZmJob* job);
    ScheddStep* getStep(ZmStep* step, const char* caller);
    Job* fetchJob(const string& id);

    // ---- changes ----
    // The new record, or null for a duplicate id.  The caller gets no
    // reference of its own.
    ScheddStep* insertStep(ZmStep* step, int readBack);
    // 0 when inserted; 1 for a null job, a duplicate job id, or a step id that
    // is already in the step tree or twice in the job (the job is then not
    // inserted at all).
    // With `records`, the job's step records are appended in step order,
    // each with one reference for the caller (as findStep gives).
    int insertJob(ZmJob* job, int readBack, std::vector<ScheddStep*>* records = nullptr);
    void deleteJob(Job* job);

    // ---- the same under the caller's hold of globalScheddTreeLock ----
    virtual ScheddStep* doFindStep(const string& id, const char* caller);
    virtual ScheddStep* doFindStep(ZmStep* step, const char* caller);
    virtual ScheddStep* doGetStep(ZmStep* step, const char* caller);
    virtual ScheddJob* doFindJob(const string& id);
    // Removes the job's records from the trees; the trees' references are
    // handed to `releases` for the caller to give back after the lock.
    virtual void doDeleteJob(Job* job, std::vector<std::function<void()>>& releases);
    // The same, giving the references back at once (under the caller's
    // hold): only for callers that know no record can end there.
    void doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(ZmJob* job);

    // ---- walks ----
    void displayScheddStepTree(const char* caller);
    void displayScheddJobTree(const char* caller);
    // Every step record under the shared hold, each with a reference that the
    // caller gives back (rel_stepRef): for walks that lock the steps one by one.
    std::vector<ScheddStep*> collectSteps(const char* caller);
    // The jobs that `keep` accepts, in key order, each with one reference the
    // caller gives back (rel_ref); the tree lock is held exclusively while
    // they are listed, so the list is one moment's view of the tree.
    std::vector<ScheddJob*> collectJobs(const std::function<bool(ScheddJob*)>& keep, const char* caller);
    int jobCount();
    int stepCount();

    // ---- reservations ----
    // 1 when inserted (the tree takes a reference), 0 for a duplicate.
    int insertReservation(Reservation* r);
    // The reservation with one reference for the caller, or null.
    Reservation* findReservation(const string& id);
    int removeReservation(const string& id);
    int reservationCount();
    // Every reservation in key order, one reference each for the caller,
    // listed under a shared hold of the tree.
    std::vector<Reservation*> collectReservations(const char* caller);

    // ---- SIGHUP dumps ----
    // Write only when the default printer has category 0x400000 on (or
    // `force`) and the tree is not empty; answer 1 when a file was written.
    int print_Step(const char* file, bool force = false);
    int print_Reservation(const char* file, bool force = false);
    // The directory of the dump files ("/tmp" unless changed).
    void setDumpDirectory(const std::string& dir) { dumpDirectory_ = dir; }
    std::string stepDumpPath() const { return dumpDirectory_ + "/SCHEDD.TqStep"; }
    std::string reservationDumpPath() const { return dumpDirectory_ + "/SCHEDD.TqReservation"; }

    // ---- hooks of the dispatch code ----
    // Queues a newly inserted step by its state; called under its step lock.
    std::function<void(ScheddStep*)> enqueueStepHook;
    // Brings a step waiting for a reject, removal or vacate up to date with
    // its machines; called under its step lock.
    std::function<void(ScheddStep*)> syncNewStepHook;
    // Takes over a job's delete event (the scheduler registrations).
    std::function<void(DeleteJobRmEvent*)> queueEventHook;

    ScheddTreeLock globalScheddTreeLock{"globalScheddTreeLock", ""};
    ScheddTreeLock globalScheddReservationTreeLock{"globalScheddReservationTreeLock", "RES: "};

protected:
    BTree jobTree_{&ScheddTrees::sj_compare};
    BTree stepTree_{&ScheddTrees::ss_compare};
    BTree reservationTree_{&ScheddTrees::res_compare};
    BT_Path jobPath_{&jobTree_};
    BT_Path stepPath_{&stepTree_};
    BT_Path reservationPath_{&reservationTree_};
    std::string dumpDirectory_ = "/tmp";

private:
    // A new record for the step at the path's insertion point, with the
    // tree's reference; `job` comes with the reference the step record keeps.
    // Under the caller's exclusive hold.
    ScheddStep* newStepRecord(ZmStep* step, PathVec& at, ScheddJob* job, const char* fn);
    // A new record for the job at the path's insertion point, with the tree's
    // reference.  Under the caller's exclusive hold.
    ScheddJob* newJobRecord(ZmJob* job, PathVec& at, const string& key, const char* fn);
};

// Opens a dump file for writing without following a link planted in its
// place: whatever stands at the path is removed, and the file is made new
// with mode 0600.  Answers the descriptor or -1 (errno set).
int scheddOpenDumpFile(const char* path);
