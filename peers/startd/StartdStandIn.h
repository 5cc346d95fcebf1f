// Talvo_startd, the recording startd stand-in: a node of the startd tree.
//
// It receives HierarchicalMessage (103) through the class library, which
// relays the message to the node's sub-list and answers the subtree's
// failures.  Its own part is the delivery of the payloads: each one is
// recorded with its items; Verify (55) of a step it has been told about
// (--step) re-sends that step's status as JobStatus (63) to the schedd's
// status port, of an unknown step it is dropped; RmStartdFiles (17) removes
// the step's directory under the execute directory.  Everything else is
// recorded as not served.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/lib/PeerDaemon.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

class MachineQueue;

enum StartdCode {
    STARTD_RM_FILES = 17,     // RmStartdFiles
    STARTD_REMOVE = 53,
    STARTD_VERIFY = 55,       // Verify
    STARTD_VACATE = 56,
    STARTD_JOB_STATUS = 63,   // JobStatus, to the schedd's status port
    STARTD_INITIATE_EXEC = 64,   // InitiateExec, from the schedd
    STARTD_COMPLETE = 89,
    STARTD_PREEMPT = 95,
    STARTD_RESUME = 96,
    STARTD_REMOVE_STEP = 161,
    STARTD_SIGNAL = 219,
};

constexpr int kStartdDefaultPort = 9611;         // STARTD_STREAM_PORT
constexpr int kScheddStatusDefaultPort = 9606;   // SCHEDD_STATUS_PORT

// The name a hierarchical job command goes by ("Verify"), or "command N".
std::string startdCommandName(int code);

// A step the stand-in has been told about.
struct KnownStep {
    std::string id;
    int state = 0;            // a status code (4 running, 11 complete ...)
    long long dispatch = 0;   // 0: any dispatch time matches
};

// "ID:STATE[:DISPATCH]"; STATE is a status code or its name ("RUNNING").
bool parseKnownStep(const std::string& text, KnownStep* out, std::string* why);

// The options only the startd stand-in takes.
struct StartdOptions {
    std::vector<KnownStep> steps;       // --step, repeatable
    std::optional<std::string> executeDir;
    std::optional<std::string> schedd;  // --schedd HOST
    std::optional<int> statusPort;      // --status-port N
    bool acceptStarts = false;          // --accept-starts: start orders are taken (stage S1)
    std::optional<int> execAnswer = 0;  // --exec-answer N|none: the answer to InitiateExec
};

// Takes the startd's own options out of args (args[0] is the program) and
// leaves the rest for the common parser.  "" on success, else the message.
std::string takeStartdOptions(std::vector<std::string>& args, StartdOptions* out);

// Removing a step's directory under the execute directory.
enum class RemoveResult { REMOVED, ABSENT, REFUSED, FAILED };
const char* removeResultName(RemoveResult r);
// Removes executeDir/stepId with everything under it (symbolic links are
// removed, never followed).  A step id that is empty, ".", "..", or holds a
// "/" or "..", or an execute directory that is not an absolute path, is
// refused and nothing is touched.
RemoveResult removeStepDirectory(const std::string& executeDir, const std::string& stepId, std::string* why);

// The schedd a step's reports go to when none is configured: the step id
// without its trailing job and step numbers ("sched1.example.com.12.0"
// gives "sched1.example.com").  Empty when the id has no such form.
std::string scheddOfStep(const std::string& stepId);

// ---- payloads -------------------------------------------------------------------
//
// The library's payload records with the node's delivery.
// installStartdPayloads() installs their makers as the records' _allocFcn,
// so every order the library decodes here is one of these.

class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd; }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

class StartdStartOrder : public JobStartOrder {
public:
    explicit StartdStartOrder(int command = 0) : JobStartOrder(command) {}
    static JobStartOrder* allocStartdStartOrder(int command) { return new StartdStartOrder(command); }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

class StartdMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort; }
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override;
};

void installStartdPayloads();

// The items of a payload as the record file shows them.
std::string renderJobCmd(const HierJobCmd& c);
std::string renderStartOrder(const JobStartOrder& o);
std::string renderMasterPort(const HierMasterPort& p);

// ---- the stand-in ---------------------------------------------------------------

class StartdStandIn : public PeerDaemon {
public:
    StartdStandIn();
    ~StartdStandIn() override;

    // The whole program: the startd's own options, then PeerDaemon::run.
    int runStartd(int argc, char** argv);
    // Tests: the startd's options (before start()).
    void setStartdOptions(const StartdOptions& o) { sopts_ = o; }

    void initCommandTable() override;
    // InitiateExec (64) is answered as --exec-answer says, the direct
    // vacate (56) with 0; nothing else is.
    std::optional<int> answerFor(int code) override;
    void shutdown() override;

    // Delivery at this node; 0 when delivered, else a node error code.
    int deliverJobCmd(const HierJobCmd& c);
    int deliverStartOrder(const JobStartOrder& o);
    int deliverMasterPort(const HierMasterPort& p);

    std::string executeDir() const;
    // Where the JobStatus of a step goes: host and port.
    std::pair<std::string, int> statusTarget(const std::string& stepId) const;
    std::optional<KnownStep> knownStep(const std::string& id) const;

protected:
    bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) override;

private:
    // Queues the status of a step to its schedd; false when it cannot.
    bool sendStatus(const KnownStep& step, long long dispatch);
    void stopQueues();

    StartdOptions sopts_;
    mutable std::mutex lock_;
    std::map<std::string, KnownStep> steps_;
    std::string executeDir_;
    std::string schedd_;
    int statusPort_ = kScheddStatusDefaultPort;
    bool stopped_ = false;
    std::map<std::pair<std::string, int>, MachineQueue*> queues_;
};

// JobStatus (63) of one step: string step id, int dispatch time, the routed
// Status, end of record; then the schedd's int (-1 refused, 1 accepted, 99
// accepted and a record with the number of networks wanted).  Recorded as
// "out" with the answer read.
class StartdJobStatusTx : public OutboundTransAction {
public:
    StartdJobStatusTx(std::string target, std::string stepId, long long dispatch, int state);
    ~StartdJobStatusTx() override;
    void set_thread_control() override;
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }

private:
    void record(const std::string& answer);
    std::string target_;
    std::string stepId_;
    long long dispatch_;
    int state_;
    bool recorded_ = false;
};

// The number of this machine's network interfaces that are up and not
// loopback, at least 1.
int startdNetworkCount();
