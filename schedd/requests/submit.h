// Job intake: the job a user submits (JobArrived, 34), its executables and
// job command file into the spool (the exchange itself: intake.h).  The
// new-job notice to the central manager (JobArrived, 7) is outbound:
// submit_outbound.h.
//
// The submitter's identity is proven, never read from the job: on this
// machine by the kernel's peer credentials of the schedd's Unix socket in
// COMM, from another machine by a MUNGE credential over the job (deCryption
// in the class library).  The owner must be that user.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "schedd/requests/table.h"
#include "tqrapi/queue/JobQueue.h"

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
// The stock covers a burst of concurrent submissions (two files each): one
// that finds it empty creates its files while its submitter waits.
constexpr size_t TQ_SPARE_SPOOL_FILES = 64;
// Spares one call makes at most: the rest are made by the next submissions,
// so that no one request's end makes a long run of them.
constexpr size_t TQ_SPARE_SPOOL_FILLS = 16;
// Makes spares in `dir` towards TQ_SPARE_SPOOL_FILES, at most
// TQ_SPARE_SPOOL_FILLS of them (spares of another directory are dropped).  Nothing where the file system has no unnamed
// files.  Never called with a lock of the daemon held.
void stockSpareSpoolFiles(const std::string& dir);
// A spare of `dir` named `name` (new, empty, mode 0700 as the umask leaves
// it), or null (errno set) when none is left, one does not fit (not owned
// as a file created now would be), or something stands under `name` (a
// link there is not followed).
FileDesc* takeSpareSpoolFile(const std::string& dir, const std::string& name);

// The small spool files of one submission, which go into the job's queue
// record (JobQueue.h, CarriedFile) rather than being synced on their own
// before the answer: the record's sync makes them durable with the job, the
// files are written beside it and synced after the answer, in batches of
// many jobs, and a restart writes them again from the record while it holds
// them.  Up to TQ_CARRIED_BYTES of one job's files are carried; a larger
// file is synced before the answer as before.
constexpr size_t TQ_CARRIED_BYTES = 64 * 1024;
struct CarriedSpoolFiles {
    size_t room = TQ_CARRIED_BYTES;
    std::vector<CarriedFile> files; // for the job's record
    std::vector<std::string> paths; // where they were written
    int synced = 0;                 // files of the job that are synced before the answer instead
    // Takes the file `path`, whole in `fd` (`size` bytes), when it fits in
    // the room left: true.  False (nothing taken) when it does not fit or
    // cannot be read back.
    bool take(int kind, int index, FileDesc& fd, uint64_t size, const std::string& path);
};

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
