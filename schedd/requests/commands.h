// The requests of the commands, the submit command and the application
// processes: job numbers and arriving jobs, queries and history, job checks
// and completions, checkpoint orders and the purge.  The class of 71 lives
// with the administrative control (schedd/control/ScheddControlCommands.h).
//
// Lock needs: every class here runs under the global control lock and a shared hold
// of the configuration lock, but for GetJobid and JobArrived, which give the
// control lock up (their set_thread_control): GetJobid takes the job queue's
// number under the tree lock, and the intake takes the control lock where
// its exchange changes the daemon's state (intake.h).
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/query.h"
#include "schedd/requests/submit.h"
#include "schedd/requests/table.h"
#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/text/tqstring.h"

// GetJobid (30): the submit command's request for a job number.  The answer
// is the schedd's host name and the next job number, or "Drained" and -1
// while the schedd is drained or draining (no number is taken then).
class GetJobidInboundTransaction : public ScheddInbound<ScheddSender::ClusterHost> {
public:
    using ScheddInbound::ScheddInbound;
    // Runs without the global control lock: the number is drawn under the
    // tree lock, and concurrent submitters do not wait for each other.
    void set_thread_control() override;
    void do_command() override;
};

// A history file of the daemon as the retrieval (GetHistory) uses it.
class ScheddHistorySource {
public:
    virtual ~ScheddHistorySource() = default;
    // Takes the file's history lock for writing and opens the file: -2 when
    // there is no open file, -1 when it is empty, else 1 with the file
    // rewound.  The lock is held until complete(), whatever the answer.
    virtual int init() = 0;
    // Empties the file when `truncate` is nonzero, closes it unless its
    // accounting is on, and releases the history lock.
    virtual void complete(int truncate) = 0;
    virtual const string& path() const = 0;
    // The open file between init() answering 1 and complete().
    virtual FileDesc* file() = 0;
};

// The job history file (reservation false) or reservation history file;
// null when there is none.  Unset (the daemon), the daemon's own history
// file objects serve; tests set their own.
using ScheddHistoryLookup = std::function<ScheddHistorySource*(bool reservation)>;
void setScheddHistoryLookup(ScheddHistoryLookup lookup);

// GetHistory (49): an administrator's request for a history file.  The
// requester's identity is the peer credential of the schedd's Unix socket,
// else the MUNGE credential that follows the reservation flag; the user it
// proves must be one of TALVO_ADMIN under every security mechanism.
class GetHistoryInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    // A request that fails the library's validation check is answered -2.
    int validateFailure() override;
    // How long the schedd waits for the truncate flag, holding the history
    // lock (milliseconds; tests shorten it).
    static std::atomic<int> flagTimeoutMs;
};

// JobCheck (72) and CompleteJob (89): an application interface process asks
// whether the schedd holds its job (the job id and its submission time) or
// has the whole job completed.  One integer answers either: 0 yes (or the
// completion was started), -1 anything else; it is sent also when the
// request could not be read.  Only the process on the job's submitting host
// is answered 0 (schedd/steps/ApiJobs.h).
class JobCheckInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

class CompleteJobInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// CkptOrder (94): a requester's order to checkpoint a running step, or to
// abort its checkpoint (schedd/steps/StepCkpt.h).  Nothing is answered on
// the connection; the results go to the requester's port as 93.
class ScheddCkptOrderInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
    string text; // of its user command part
};

// Adds this family's rows to the command table's list.
void registerCommandRequests(ScheddCommandRows& rows);
