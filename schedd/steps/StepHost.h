// What the step's life asks of the daemon: its parameters, its drain
// state, its queues to the central manager and its job queue file, the
// owner mail, the job keys and the spool directory.  The daemon implements
// it; nothing in schedd/steps/ reaches the daemon object otherwise.
#pragma once

#include <cstdint>

#include <mutex>
#include <string>

#include "schedd/support/OwnerMail.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/trans/TransAction.h"

class Job;
class JobKeys;
class JobQueue;
class OutboundTransAction;
class ReservationQueue;
class ScheddJob;
class ScheddStep;
class ZmStep;
struct ScheddParams;

class StepHost {
public:
    virtual ~StepHost() = default;

    virtual const ScheddParams& params() = 0;
    // "Talvo_schedd", for the log.
    virtual const char* programName() = 0;
    // 0 open, 1 drained, 2 draining (ScheddControl).
    virtual int drainState() = 0;
    // The step counters changed: a pending drain may be complete now.
    virtual void activeStepChanged() = 0;

    // ScheddReset to the central manager (it fetches every job again).
    virtual int resetCM() = 0;
    // A request to the central manager's negotiator; the queue owns `tx` in
    // every case.  1 when queued.
    virtual int queueToNegotiator(OutboundTransAction* tx) = 0;

    // A request to the stream port of the schedd on `host`, a schedd of
    // this cluster; the queue owns `tx` in every case.  1 when queued.
    // Without such queues (the default) the request is dropped.
    virtual int queueToClusterSchedd(const char* /*host*/, OutboundTransAction* tx) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }

    // The job queue file (null until it is open) and the step written to it.
    virtual JobQueue* jobQueue() = 0;
    virtual void updateJobQueue(ZmStep* step) = 0;
    // The same, answering the job queue's result (negative on failure).
    virtual int storeStep(ZmStep* step) {
        updateJobQueue(step);
        return 0;
    }
    // The step written without waiting for its sync: the ticket of the change
    // for syncJobQueue (0: nothing to wait for; by default the synced write).
    virtual uint64_t writeJobQueue(ZmStep* step) {
        updateJobQueue(step);
        return 0;
    }
    // Until the change named by `ticket` is on disk; false when the sync failed.
    virtual bool syncJobQueue(uint64_t /*ticket*/) { return true; }
    virtual ReservationQueue* reservationQueue() = 0;
    // The first step of a job's end, with the job's write lock held: its
    // cluster output files.  True when the job leaves by that road (its
    // output files go back to another cluster, whose request ends it): the
    // job's end goes no further.  By default a job has none to copy.
    virtual bool jobEndOutputFiles(ScheddJob* /*job*/) { return false; }
    // The job leaves the trees (its spool files with it, as `removeAll` says).
    virtual void clearSpoolDirectory(Job* job, int removeAll) = 0;
    virtual void deleteJob(Job* job) = 0;
    virtual std::string spoolDirectory() = 0;
    // Held while the checkpoint file list of the spool is written or cleaned.
    virtual std::mutex& ckptFileListLock() = 0;

    virtual void notifyUser(ScheddStep* step, OwnerMail::MailId id, Step::state_code state) = 0;
    virtual OwnerMail& ownerMail() = 0;
    virtual JobKeys& jobKeys() = 0;
    // The networks of the machine (the adapter count of the step's start).
    virtual int numberOfNetworks() = 0;

    // Starts the thread that ends a job whose steps have all ended:
    // fn(owner, job) on a thread of its own.  Answers the thread's number,
    // or a negative value when none could be started.
    virtual int startTerminationThread(void (*fn)(void*, void*), void* owner, ScheddJob* job) = 0;
};
