// Job intake: the job a user submits (JobArrived, 34), its executables and
// job command file into the spool, and the new-job notice to the central
// manager (JobArrived, 7).
//
// The submitter's identity is proven, never read from the job: on this
// machine by the kernel's peer credentials of the schedd's Unix socket in
// COMM, from another machine by a MUNGE credential over the job (deCryption
// in the class library).  The owner must be that user.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "schedd/ScheddOutbound.h"
#include "schedd/requests/table.h"

class FileDesc;
class Job;
class ZmJob;
class ScheddJob;
class TqStream;

// JobArrived (34) from the submit command.
class JobArrivedInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void set_thread_control() override;
    void do_command() override;
};

// The new-job notice to the central manager's negotiator: the job under the
// request's route word, the ending integer, then one int acknowledgement.
// Tried five more times after a failure; then a ScheddReset (resetCM of
// the base) makes the central manager fetch every job again.
class JobArrivedOutboundTransaction : public ScheddManagerRequest {
public:
    static constexpr int ATTEMPT_LIMIT = 5;
    JobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;
    int attempts() const { return attempts_; }

private:
    ZmJob* job_;
    ScheddJob* record_;
    int attempts_ = 0;
};

// Why a submitted job is not one a submitter builds (its id and key are
// not the number handed out on this schedd, more executables than steps,
// steps that ran, name machines or carry flags other than the user hold,
// fewer than 1 or more than TQ_MAX_SUBMITTED_STEPS steps, or cluster
// information, which this schedd does not serve yet); empty when it is one.
constexpr int TQ_MAX_SUBMITTED_STEPS = 1024;
std::string scheddSubmissionProblem(Job* job, const std::string& scheddHost);

// Most credential items a submitter may export, and the longest item.
constexpr int TQ_MAX_EXPORTED_CREDS = 16;
constexpr int TQ_MAX_EXPORTED_CRED_BYTES = 65536;

// Spare spool files: a few new files of the spool directory made ahead,
// without a name, so that the creation of a job's executables and job
// command file (slow where the file system's inode allocation is, as on
// ext4 without a journal, which passes over every recently freed inode)
// falls between submissions.  A transfer gives one its name when it begins.
constexpr size_t TQ_SPARE_SPOOL_FILES = 8;
// Makes spares in `dir` up to TQ_SPARE_SPOOL_FILES (spares of another
// directory are dropped).  Nothing where the file system has no unnamed
// files.  Never called with a lock of the daemon held.
void stockSpareSpoolFiles(const std::string& dir);
// A spare of `dir` named `name` (new, empty, mode 0700 as the umask leaves
// it), or null (errno set) when none is left, one does not fit (not owned
// as a file created now would be), or something stands under `name` (a
// link there is not followed).
FileDesc* takeSpareSpoolFile(const std::string& dir, const std::string& name);

// The syncs that make one submission's spool files durable, all issued at
// once on threads shared by every submission: the data of each file, and
// the entries of the spool directory.  The caller meanwhile syncs the job
// queue's journal on its own thread, so the submission waits for the disk
// once.  A file is opened by its name, never through a link.
class SpoolSyncs {
public:
    SpoolSyncs();
    // Waits for the syncs still running.
    ~SpoolSyncs();
    SpoolSyncs(const SpoolSyncs&) = delete;
    SpoolSyncs& operator=(const SpoolSyncs&) = delete;
    // Starts the data sync of the file `path`.
    void file(const std::string& path);
    // Starts the sync of the directory `path` (its entries: the names).
    void directory(const std::string& path);
    // Until every sync started has ended: 0, or the errno of the first that
    // failed (its path in *what).
    int wait(std::string* what = nullptr);

private:
    struct State;
    void start(const std::string& path, bool directory);
    std::shared_ptr<State> st_; // shared with the syncs under way
};
