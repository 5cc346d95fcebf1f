// The stand-ins: the central manager (negotiator and collector), and the
// recording doubles of the resource manager and the master.
#pragma once

#include <atomic>
#include <memory>

#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/AutonomousCm.h"
#include "tqrapi/netproc/CommandTable.h"

// Transaction codes the stand-ins serve or send.
enum PeerCode {
    PEER_JOB_ARRIVED = 7,
    PEER_JOB_STATUS_REMOVED = 8,
    // The other step reports: Running, Completed (with the completion code),
    // Rejected (with the machine), Vacated, Preempted, Resumed, Pending.
    PEER_JOB_STATUS_RUNNING = 9,
    PEER_CM_COMPLETION = 10,
    PEER_CM_REJECT = 11,
    PEER_JOB_STATUS_VACATED = 12,
    PEER_JOB_STATUS_PREEMPTED = 98,
    PEER_JOB_STATUS_RESUMED = 99,
    PEER_JOB_STATUS_PENDING = 114,
    PEER_SCHEDD_INFO = 19,
    PEER_SCHEDD_RESET = 22,
    PEER_SCHEDD_SHUTDOWN = 24,
    PEER_SCHEDD_HOLD = 40,
    PEER_CM_TIMEOUT = 66,
    PEER_MAKE_RESERVATION = 123,
    PEER_RECURRING_JOB_ARRIVED = 171,
    PEER_SEND_FAIR_SHARE_DATA = 153,
    PEER_RESD_NOTIFY = 193,
    PEER_SCHEDULER_REGISTRATION = 210
};

// A job as the record shows it: job="ID",owner="NAME",steps=ID/ID...
std::string peerJobItems(Job& j);

// The command table rows of the step reports (8, 9, 10, 11, 12, 98, 99,
// 114), all served by one driver.
void peerSetStepReportRows(CommandTable& t, CommandDriverFn driver);

// One request of a central manager's script: its code, the items it sends
// and the answer it reads.
struct PeerScriptLine {
    int code = 0;
    std::string name;
    std::vector<PeerItem> items;
    std::vector<PeerItem::Kind> reply;
};

// Talvo_negotiator: reads ScheddReset (22) and ScheddShutdown (24) without
// answering; answers ScheddInfo (19) with its fair-share interval, the
// step reports (8, 9, 10, 11, 12, 98, 99, 114) and ScheddHold (40) with 1, MakeReservation (123)
// with 0 and SendFairShareData (153) with its interval.  With --script it
// sends the schedd the script's requests instead (the scripted mode).
//
// With --autonomous (or AUTONOMOUS = true) it is the central manager that
// schedules by itself (AutonomousCm).
class NegotiatorStandIn : public PeerDaemon {
public:
    NegotiatorStandIn();
    ~NegotiatorStandIn() override;
    void initCommandTable() override;
    std::optional<int> answerFor(int code) override;
    int interval() const { return interval_.load(); }

    // The autonomous central manager, or null when the stand-in records.
    AutonomousCm* autonomous() { return cm_.get(); }
    // The same of any daemon: null unless it is a central manager stand-in
    // in its autonomous mode.
    static AutonomousCm* autonomousOf(PeerDaemon* d) {
        auto* n = dynamic_cast<NegotiatorStandIn*>(d);
        return n ? n->autonomous() : nullptr;
    }
    // Tests: the autonomous mode's settings instead of the cluster
    // configuration's.
    void setAutonomousSettings(AutonomousCm::Settings s) { presetSettings_ = std::move(s); }
    void startThreads() override;
    void shutdown() override;

    // The scripted mode: every request of the script, in order, on one
    // connection to the schedd (--to, default localhost:9605), each
    // recorded as "out" and printed with its answer.  Answers the exit code:
    // 0 when every exchange went through, 1 when one did not, 2 for a
    // script that cannot be read.
    int scriptMode();
    // One script line: "CODE [i:N|s:TEXT|e:N ...] [--reply SHAPE|--answer|--no-answer]";
    // the default answer of 25 and 181 is the job list, of 118 and 182 an
    // integer, of every other code none.  False, with the reason, for a line
    // that is not one.
    static bool parseScriptLine(const std::string& line, PeerScriptLine* out, std::string* why);

protected:
    bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) override;

private:
    void becomeAutonomous();

    std::atomic<int> interval_{0};
    std::unique_ptr<AutonomousCm> cm_;
    std::optional<AutonomousCm::Settings> presetSettings_;
};

// tq_rm_double: answers ScheddReset (22) with the job key base; records
// ScheddInfo (19), ScheddShutdown (24) and SchedulerRegistrationCmd (210).
class ResourceManagerDouble : public PeerDaemon {
public:
    static constexpr int kDefaultKeyBase = 0x10000;
    ResourceManagerDouble();
    void initCommandTable() override;
    // Started by a master, it announces itself to it with an empty
    // RESDnotify (193), as the resource manager does.
    void startThreads() override;
    std::optional<int> answerFor(int code) override;
    int keyBase() const { return keyBase_.load(); }

protected:
    bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) override;

private:
    std::atomic<int> keyBase_{kDefaultKeyBase};
};

// Talvo_master (double): records CMtimeout (66), RESDnotify (193) and the
// signals it gets;
// with --stay, SIGINT and SIGTERM do not stop it.
class MasterDouble : public PeerDaemon {
public:
    MasterDouble();
    void initCommandTable() override;
    std::optional<int> answerFor(int) override { return std::nullopt; }
    void handleSigint() override;
    void handleSigterm() override;

    // The sending mode: one request to the local schedd.  Answers the exit
    // code (0 when the exchange went through).
    int sendMode();
    // Whether code is one the sending mode knows, and how it goes.
    static bool sendShape(int code, const PeerOptions& o, std::vector<PeerItem>* items, bool* expectAnswer,
                          const char** name);
};
