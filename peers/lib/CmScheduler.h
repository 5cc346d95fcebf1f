// The scheduling core of the autonomous central manager: the steps held per
// schedd, the machines with their slots, and one scheduling pass.  It knows
// nothing of sockets: the daemon feeds it what arrives and carries out the
// decisions a pass answers.  Not locked: the caller serialises the calls.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct StartdInfo;

// One step as the central manager keeps it.
struct CmStep {
    enum State { IDLE, STARTING, PENDING, RUNNING };

    std::string id; // "host.job.step"
    std::string jobId;
    std::string schedd; // the machine of the job's schedd
    time_t queueDate = 0;
    int number = 0;
    int nodeMin = 1; // machines the step needs
    bool parallel = false;
    int flags = 0; // the step's hold flags
    // The job's owner, and the step's hold times (user, last, last system).
    std::string owner;
    time_t userHoldTime = 0, lastHoldTime = 0, systemHoldTime = 0;
    // The machines the step may run on; empty: any.
    std::vector<std::string> candidates;
    State state = IDLE;
    // The machines it holds a slot on (STARTING, PENDING, RUNNING), or, for
    // a step that arrives already started, the machines it runs on.
    std::vector<std::string> machines;
    std::set<std::string> rejectedBy;
    time_t notBefore = 0;      // an Idle step waits until then after a refused start
    std::string reservationId; // the reservation the step is bound to; empty: none
    bool notRunSent = false;   // told that it can never fit
    // A scale-across step (step variables 0x200, CmScaleAcross.*): the
    // clusters of its job's list, the cluster the job was sent from, and the
    // machine of the job's own schedd.
    bool scaleAcross = false;
    std::vector<std::string> clusters;
    std::string sendingCluster, jobSchedd;

    bool held() const;
};

class CmScheduler {
public:
    struct Machine {
        std::string name;
        int slots = 1;
        int used = 0;
        bool configured = false; // a configured machine with a startd
        bool reported = false;   // a StartdInfo came
        time_t lastInfo = 0;
        std::string startdState;
        bool drained = false;       // 45 / 47
        bool unschedulable = false; // 169
        bool down = false;          // the last heartbeat status
    };

    struct Decision {
        enum Kind { START, NOT_RUN };
        Kind kind = START;
        std::string step, schedd;
        std::vector<std::string> machines;
        bool parallel = false;
    };

    // ---- settings --------------------------------------------------------------
    // Seconds a StartdInfo stays current (machine update interval).
    void setUpdateInterval(int seconds) { updateInterval_ = seconds > 0 ? seconds : 1; }
    int updateInterval() const { return updateInterval_; }
    // Seconds a step waits after a refused start (the negotiation interval).
    void setRetryInterval(int seconds) { retryInterval_ = seconds > 0 ? seconds : 1; }
    int retryInterval() const { return retryInterval_; }

    // ---- machines -------------------------------------------------------------------
    // A configured machine with a startd and its maximum starters (1 when
    // not above 0).
    void configureMachine(const std::string& name, int maxStarters);
    void startdInfo(const StartdInfo& info, time_t now);
    void startdShutdown(const std::string& name, time_t now);
    void setDrained(const std::string& name, bool on);
    void setUnschedulable(const std::string& name, bool on);
    void setDown(const std::string& name, bool on);
    const Machine* machine(const std::string& name) const;
    // Whether a machine may take new starts now (slots aside).
    bool schedulable(const Machine& m, time_t now) const;

    // ---- steps ------------------------------------------------------------------------
    // A job of a schedd: its steps replace whatever was held of that job.
    void jobArrived(const std::string& schedd, const std::string& jobId, std::vector<CmStep> steps);
    // Everything the schedd holds (its answer to SendAllJobs): replaces every
    // job held for it.
    void resetSchedd(const std::string& schedd, std::vector<CmStep> steps);
    CmStep* step(const std::string& id);
    const std::map<std::string, CmStep>& steps() const { return steps_; }
    // The steps of a job id or a step id, in step order.
    std::vector<std::string> stepsNamed(const std::string& jobOrStep) const;
    void setFlags(const std::string& stepId, int flags);
    // The steps of the job held for schedd `from` belong to `to` from now
    // on; answers how many moved.
    int moveJob(const std::string& jobId, const std::string& from, const std::string& to);

    // Whether a step may take a slot on the machine at `now` (beside the
    // slots and the machine's state); unset: every machine may.
    std::function<bool(const CmStep&, const std::string&, time_t)> placementRule;

    // ---- the pass ------------------------------------------------------------------------
    // Idle steps in queue-date then step order get the first machines in
    // name order that fit; each START takes its slots at once (the step is
    // STARTING until startAnswered).  A step that can never fit is answered
    // NOT_RUN once.
    std::vector<Decision> pass(time_t now);
    // The schedd's answer to a start: 1 Pending; -1 and -4 free the slots and
    // the step waits one retry interval; another value (no answer) leaves
    // the step Pending until a report or the next reset.
    void startAnswered(const std::string& stepId, int answer, time_t now);

    // A step report (114, 9, 99, 98, 10, 8, 11, 12); false for an unknown
    // step.  `rejecter` is CMReject's machine.  Answers through *freed
    // whether slots became free (a pass is due).
    bool report(int code, const std::string& stepId, const std::string& rejecter, bool* freed);

    // Machines whose StartdInfo is three update intervals late while steps
    // hold their slots (CmMachineFailure.cpp): each such step with the
    // failed machines it holds; the steps' slots are freed (a failed
    // machine is schedulable again at its next StartdInfo).
    struct Failure {
        std::string step, schedd;
        std::vector<std::string> machines;
    };
    std::vector<Failure> failedMachines(time_t now);

private:
    Machine& machineOf(const std::string& name);
    void takeSlots(CmStep& s);
    void freeSlots(CmStep& s);
    void dropJob(const std::string& schedd, const std::string& jobId);
    bool anyReported() const;

    std::map<std::string, Machine> machines_; // by name: the first-fit order
    std::map<std::string, CmStep> steps_;     // by step id
    int updateInterval_ = 300;
    int retryInterval_ = 30;
    // The wait of a step that only machines that refused it could take.
    static constexpr int kRefusedRetrySeconds = 5;
};
