// The conversation of RemoteJobCmd (137): one job handed from the outbound
// schedd of one cluster to an inbound schedd of another, on one connection.
// Both ends speak it through RemoteJobExchange, so the order of the records
// and what each holds is written down once.
//
// The conversation (S the sending schedd, R the receiving one):
//
//   1. S: record 1: the request's header (route word with code 137 and the
//      sender's version, written by the queue before do_command runs), the
//      distributing flag (only to a peer of version 180 or above), the job
//      as one routed element.
//   2. R: first acknowledgement (RemoteJobAck): 1 goes on, every other value
//      ends the conversation on both sides.
//   3. After 1, S: the job's executables (none for a distributed copy), one
//      file per record, executable 0 first; then the user's job command
//      file, in a record of its own.
//   4. R: second acknowledgement: 1 the files are in and the job taken, 0
//      the receiver gave the job up (it may send the 0 as soon as a file
//      fails; S reads it once it has written the command file, and also
//      when a file write failed: a receiver that gave up and closed may
//      have left its 0 on the connection).
//   5. After 1, when the job is no distributed copy, per cluster input file
//      in list order: S's ready flag, R's ready flag (each a record), then,
//      when both are ready, the file as S's user proxy sends it.  The first
//      file either side is not ready for, or a stream error, ends the
//      conversation: no third acknowledgement.
//   6. R (peer version 180 or above only): third acknowledgement, 0 the job
//      was processed, 1 processing failed.
//
// An acknowledgement or flag is always a record of its own holding one XDR
// integer.  Writing one: encode, the integer, and only when that went out
// the end of the record, flushed.  Reading one: decode, the integer, then
// the rest of its record is skipped.  Before each item it reads, the
// receiver skips to the next record; a reader thus consumes records whole.
//
// Which value an acknowledgement takes, and what the receiver does besides
// answering, is the receiving handler's; this class carries the values and
// the files.
#pragma once

#include <functional>
#include <string>

class Job;
class TqStream;
class ZmJob;

// The first acknowledgement's values.
enum RemoteJobAck {
    REMOTE_JOB_ACCEPTED = 1,      // the job is in the receiver's trees: go on
    REMOTE_JOB_INVALID = 2,       // no cluster record, or a scale-across job this cluster may not take
    REMOTE_JOB_INSERT_FAILED = 3, // the trees refused it (among others: the id is held already)
    REMOTE_JOB_NOT_FOUND = 4,     // not found in the job tree right after its insertion
    REMOTE_JOB_NOT_INBOUND = 5,   // not an inbound schedd for the sending cluster
    REMOTE_JOB_DRAINED = 6        // the receiving schedd is drained
};

// The third acknowledgement's values.
enum RemoteJobProcessed { REMOTE_JOB_PROCESSED = 0, REMOTE_JOB_PROCESS_FAILED = 1 };

class RemoteJobExchange {
public:
    static constexpr int CODE = 137;
    // The first peer version that sends the distributing flag and gets the
    // third acknowledgement.
    static constexpr int DISTRIBUTING_VERSION = 180;

    // `peerVersion`: the other end's protocol version (the sender: its
    // target's version; the receiver: the version in the request's header).
    RemoteJobExchange(TqStream& stream, int peerVersion);

    TqStream& stream() { return s_; }
    int peerVersion() const { return version_; }
    // Whether the distributing flag and the third acknowledgement travel.
    bool versionedItems() const { return version_ >= DISTRIBUTING_VERSION; }
    // Whether the job is a distributed copy as record 1 told it: set by
    // sendJob and receiveJob.  A copy sent to a peer below version 180
    // travels as an ordinary job (no flag tells it), so both ends go on as
    // for one: executables and input files move.
    bool distributing() const { return distributing_; }

    // ---- the sending schedd ------------------------------------------------
    // Record 1 after its header: the distributing flag (1 for a copy of a
    // scale-across job, else 0; left out below version 180) and the job,
    // then the end of the record, flushed.  The caller holds the job's read
    // lock.  1 sent, 0 the stream failed.
    int sendJob(Job& job, bool distributing);
    // One acknowledgement (or the receiver's ready flag) into `value`; the
    // rest of its record is skipped.  1 read, 0 the stream failed (`value`
    // is left as it was: preset it).
    int readAck(int& value);
    // The third acknowledgement: read only from a peer of version 180 or
    // above; below, 1 with `value` REMOTE_JOB_PROCESSED.
    int readThirdAck(int& value);
    // The job's executables from the spool ("job%06d.ickpt.%d" under the
    // job's queue key), one file per record in index order; nothing for a
    // distributed copy.  A spool file is opened without following a link.
    // 1 sent, 0 a file could not be read or the stream failed (`why` tells
    // which file and why).
    int sendExecutables(Job& job, const std::string& spool, std::string* why = nullptr);
    // The user's job command file, in a record of its own, flushed.
    int sendJobCommandFile(const std::string& path, std::string* why = nullptr);
    // Executables and command file as step 3 sends them: the command file
    // is the job's "job%06d.jcf" in the spool.
    int sendFiles(Job& job, const std::string& spool, std::string* why = nullptr);

    // ---- the receiving schedd ----------------------------------------------
    // Record 1: the flag (from a peer of version 180 or above) and the job,
    // built through the registered factory.  1: `job` holds it with one
    // reference for the caller and `distributing` the flag (0 below 180);
    // 0: the record could not be read (a partly read job is deleted), and
    // nothing is to be answered.
    int receiveJob(ZmJob*& job, int& distributing);
    // One acknowledgement or ready flag: 1 sent, 0 the stream failed (the
    // request's status).
    int sendAck(int value);
    // The third acknowledgement, sent only to a peer of version 180 or
    // above (below, nothing travels and the answer is 1).
    int sendThirdAck(int value);

    // The spool files of step 3 as the receiver stores them: each sink reads
    // one or more file bodies from the stream (already at the first file's
    // record) and answers nonzero when they are stored.  The daemon's are
    // ZmDaemon::receiveSubmitExecutables and receiveSubmitUsersJCF.
    struct FileSinks {
        std::function<int(TqStream&, Job*)> executables;
        std::function<int(TqStream&, Job*)> jobCommandFile;
    };
    // Step 3 at the receiver: the executables (not for a distributed copy),
    // then the command file.  1 both stored; 0 one failed (the receiver then
    // answers the second acknowledgement with 0).
    int receiveFiles(Job& job, const FileSinks& sinks);

    // ---- the cluster input files (step 5), one file per call ---------------
    // The outcome of one file's step.
    enum InputStep {
        INPUT_SENT = 1,      // both were ready and the file moved
        INPUT_NOT_READY = 0, // one side was not ready: the conversation ends
        INPUT_FAILED = -1    // the stream or the body failed
    };
    // The sender: its ready flag, the receiver's, then (both ready) the
    // body through `body`, which answers 0 when it sent it.
    int sendInputFile(int ready, const std::function<int(TqStream&)>& body);
    // The receiver: the sender's flag, its own (the value its user proxy
    // reported; below 1 counts as not ready), then (both ready) the body
    // through `body` (at the body's record), which answers 0 when stored.
    int receiveInputFile(int ready, const std::function<int(TqStream&)>& body);

private:
    int writeInt(int value);
    TqStream& s_;
    int version_;
    bool distributing_ = false;
};
