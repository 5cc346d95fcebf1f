// Checkpoint orders of the local startd (CkptOrder 94) and the checkpoint
// program the master runs for them as the job's user, reporting back to
// the startd with CkptUpdate (93): accepted (1), ended (3) or failed (4).
// An abort order (type 6) sends the running program SIGINT.
//
// Who may send: only the startd of this machine, proven by the cluster key
// (sender kind 4 on a connection from this machine).  The job's user is the
// credential's user name looked up here; root and users unknown here are
// refused and nothing runs.  The program is started by argument vector,
// never through a shell, with an environment of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/process/TqProcess.h"
#include "tqrapi/trans/TransAction.h"

// A program the master runs as a user: in the child it becomes the leader
// of a process group of its own, takes on the user's groups, group and user
// (refusing root) and runs with the environment given.
class MasterUserProcess : public Process {
public:
    MasterUserProcess(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::string& programName,
                      const std::string& stepId, std::vector<std::string> env);
    ~MasterUserProcess() override = default;

    int initialize() override;
    int execIt() override;
    void init_failure() override;
    void exec_failure() override;
    virtual int type() const { return 0; }

    int get_ref(const char* tag = nullptr);
    int rel_ref(const char* tag = nullptr);
    int display_ref() const { return refs_.load(); }

    const std::string& programName() const { return programName_; }
    const std::string& stepId() const { return stepId_; }
    // The reason of a failed start (the child's set-up or the exec).
    const std::string& startFailure() const { return startFailure_; }
    // Where the child puts its own process id into the environment entry
    // (type 1 with the checkpoint category on): the entry's index, -1 none.
    void setPidEntry(int index, const std::string& prefix);

private:
    uid_t uid_;
    gid_t gid_;
    std::vector<gid_t> groups_;
    std::string programName_;
    std::string stepId_;
    std::vector<std::string> envText_;
    std::vector<char*> env_;
    int pidEntry_ = -1;
    std::string pidPrefix_;
    std::vector<char> pidBuffer_;
    std::string startFailure_;
    std::atomic<int> refs_{0};
};

class MasterUserObkpCheckpointProcess : public MasterUserProcess {
public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
    std::atomic<bool> aborted{false};
};

// CkptOrder (94) from the local startd.  Nothing is written back on the
// order's connection.
class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    MasterCkptOrderInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// CkptUpdate (93) to the startd: the update, routed, and the end of the
// record; holds a reference on the data.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    CkptUpdateData* data() const { return data_; }

private:
    CkptUpdateData* data_;
};

// The checkpoint file's tag: 0 when the directory's "ckpt_1" is missing or
// not newer than its "ckpt_0" (so that "ckpt_1" is written next), else 1;
// the two files take turns, and a checkpoint that fails leaves the other.
int getOmbrigridCkptTag(const std::string& directory);

// The checkpoint program's argument vector for an order.
std::vector<std::string> masterCkptCommandLine(const std::string& program, const std::string& jobId,
                                               const std::string& directory, int orderType);

// Runs the order's checkpoint program to its end and answers the update of
// its end (kind 3); the order's thread (tests call it directly).
CkptUpdateData* masterRunCkptProcess(OmbrigridCkptParms* order, int orderTime);
