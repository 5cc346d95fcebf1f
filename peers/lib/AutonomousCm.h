// The central manager that schedules by itself (Talvo_negotiator
// --autonomous): it fetches every configured schedd's jobs at start and
// after a ScheddReset, keeps the steps and the machines (CmScheduler), runs
// a scheduling pass at once on a new job, a freed slot and every
// negotiation interval, sends the starts, and follows the step reports.
#pragma once

#include "tqrapi/stream/TqDatum.h"

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigSegment.h"
#include "peers/lib/CmReservations.h"
#include "peers/lib/CmScaleAcross.h"
#include "peers/lib/CmScheduler.h"
#include "tqrapi/netproc/CommandTable.h"

class CommandTable;
class Job;
class Machine;
class MachineQueue;
class NegotiatorStandIn;
class Step;

// The steps of a job as the central manager keeps them: serial steps need
// one machine, parallel ones their nodes' minimum; steps that ended are
// left out.
std::vector<CmStep> cmStepsOfJob(Job& job);
// The candidate machines of a step's requirements: a blank-separated list
// of machine names; any other text (an expression) names none, so every
// machine is a candidate.
std::vector<std::string> cmCandidateMachines(const std::string& requirements);
// Fills the scale-across fields of a step kept for the job (CmScaleAcross.cpp).
void cmNoteScaleAcross(Job& job, Step& st, CmStep* out);

// One configured machine of the stanzas: its name, whether it says
// `schedd_host = true` and `startd = true`, and its `max_starters` (the
// machine's own value, else its machine group's; empty when neither has one).
struct ConfiguredMachine {
    std::string name;
    bool scheddHost = false;
    bool startd = false;
    std::string maxStarters;
    // What the stanza says of the machine (speed, feature, pool_list).
    double speed = 1.0;
    std::vector<std::string> features;
    std::vector<int> pools;
};
// Every machine of the configuration's machine groups.
std::vector<ConfiguredMachine> configuredMachines(const TqStanzaSet& stanzas);

// The handler of the schedd's MakeReservation (123).
CommandDriverFn cmMakeReservationDriver();
// HeartbeatStatus (206) from the region manager (CmHeartbeatStatus.cpp).
CommandDriverFn cmHeartbeatStatusDriver();
// CkptUpdate (93) from a schedd, recorded (CmCkptUpdate.cpp).
CommandDriverFn cmCkptUpdateDriver();
// The machines of a HeartbeatStatus buffer with whether each is down (its
// heartbeat status, or all its usable interfaces down); false, with *out
// untouched, when the buffer is not whole.
bool cmHeartbeatReport(const datum& d, std::vector<std::pair<std::string, bool>>* out);

class AutonomousCm {
public:
    struct Settings {
        std::vector<std::string> schedds; // the configured schedd machines
        int scheddPort = 9605;
        int masterPort = 9616;
        int updateInterval = 300;     // MACHINE_UPDATE_INTERVAL
        int negotiationInterval = 30; // NEGOTIATOR_INTERVAL
        int requestTimeoutMs = 10000;
        // Configured startd machines and their maximum starters.
        std::vector<std::pair<std::string, int>> startds;
        std::string localHost;
        // The administrators (TALVO_ADMIN): they may act on any user's job.
        std::vector<std::string> admins;
        // Where munged proves the users of their commands (MUNGE_SOCKET;
        // empty: munged's default).
        std::string mungeSocket;
        // The multi-cluster setup (off without one: C2 as it is).
        CmScaleAcrossSettings scaleAcross;
    };

    explicit AutonomousCm(NegotiatorStandIn& daemon);
    ~AutonomousCm();

    // The settings from the cluster configuration; false when it cannot be
    // read (logged; nothing is then admitted from schedds or startds).
    static bool settingsFromConfiguration(Settings* out);
    // The settings of a configuration's stanzas and keywords.
    static Settings settingsFrom(const TqStanzaSet& stanzas, const TqKeyLookup& get);
    void setSettings(Settings s);
    Settings settings() const;

    void fillCommandTable(CommandTable& table);
    // CMnotify to the local master, SendAllJobs and EnableNegotiatorQueue
    // to every schedd, then the scheduling thread.
    void start();
    void stop();

    // ---- peer checks (the connection's host, never a name from a body) ----------
    bool fromSchedd(Machine* peer) const;
    // Whether the name is a configured schedd machine.
    bool isSchedd(const std::string& name) const;
    bool fromStartd(Machine* peer) const;
    bool fromClusterMachine(Machine* peer) const;
    bool fromLocalMaster(Machine* peer) const;
    // The configured schedd name the peer is, "" when none.
    std::string scheddName(Machine* peer) const;
    // The configured schedd that `host` is, or "".
    std::string configuredSchedd(const std::string& host) const;

    // ---- what the handlers report ---------------------------------------------
    void jobArrived(const std::string& schedd, Job& job);
    void resync(const std::string& schedd);
    // A step report from `schedd`; false when the step is unknown or not
    // that schedd's (nothing changes then).
    bool stepReport(const std::string& schedd, int code, const std::string& stepId, const std::string& rejecter);
    void startdInfo(const struct StartdInfo& info);
    void startdShutdown(const std::string& machine);
    void setDrained(const std::string& machine, bool on);
    void setUnschedulable(const std::string& machine, bool on);
    // Wakes the scheduling thread for a pass.
    void wake();
    // Runs under the state lock.
    template <class F>
    auto withCore(F f) {
        std::lock_guard<std::mutex> g(lock_);
        return f(core_);
    }
    std::string dump() const;

    // One pass and the requests it causes, from the calling thread (the
    // scheduling thread; tests).  The starts are handed to the start
    // queues and answered there; the pass does not wait for them.
    void runPass();
    // SendAllJobs, SendAllReservationsCmd, then EnableNegotiatorQueue to
    // one schedd; false when the job list could not be read.
    bool fetchJobs(const std::string& schedd);
    // MachineFailure (2) to the schedd of every step whose machine stopped
    // sending StartdInfo (CmMachineFailure.cpp); from the scheduling thread.
    void checkMachineFailures();

    // ---- reservations (AutonomousCmReservations.cpp) -------------------------------
    // A schedd's MakeReservation: a ReservationRc, the id in *id.
    int makeReservation(const std::string& schedd, const TqMakeReservationParms& p, std::string* id);
    // After the answer: the reservation to the schedd (124), and the binding
    // of the job's steps (126) when the request asked for it.
    void reservationMade(const std::string& schedd, const std::string& id, const TqMakeReservationParms& p);
    // The reservations listed both ways with one schedd (131).
    void syncReservations(const std::string& schedd);
    // The reservations that are over leave, each schedd told (125).
    void endReservations();
    // Whether a step bound to the reservation may run on the machine now.
    bool reservationAdmits(const std::string& reservationId, const std::string& machine, time_t now) const;
    CmReservations& reservations() { return reservations_; }
    // The scale-across part, or null without a multi-cluster setup.
    CmScaleAcross* scaleAcross() { return sa_.get(); }
    // Runs a request of the daemon's (for CmScaleAcross).
    NegotiatorStandIn& daemon() { return daemon_; }

private:
    void loop();
    void sendMasterNotice();
    // Makes the scale-across part when the settings have a multi-cluster
    // setup (CmScaleAcross.cpp).
    void startScaleAcross();
    std::unique_ptr<CmScaleAcross> sa_;
    // A start on one of the schedd's start queues; its answer is taken on
    // the queue's thread.
    void sendStart(const CmScheduler::Decision& d, const Settings& set);
    void stopStartQueues();

    NegotiatorStandIn& daemon_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    CmScheduler core_;
    Settings settings_;
    CmReservations reservations_;
    std::set<std::string> resyncs_; // schedds whose jobs are to be fetched
    // Each schedd's job list is fetched on a thread of its own, so that a
    // schedd that cannot be reached (or whose name does not resolve) holds
    // up no other schedd and no pass; one fetch per schedd at a time.
    void startFetch(const std::string& schedd);
    void reapFetchers(bool all);
    struct Fetcher {
        std::string schedd;
        std::thread thread;
        bool done = false;
    };
    std::list<Fetcher> fetchers_;
    bool wake_ = false;
    bool stop_ = false;
    std::thread thread_;
    // The starts go to each schedd on a few queues side by side, handed
    // out in turn: each runs its starts one after the other on one
    // connection, kept while it has starts to send, so that a burst of
    // starts neither waits for each answer in turn nor connects for each.
    static constexpr int kStartQueues = 8;
    std::map<std::string, std::vector<MachineQueue*>> startQueues_; // schedd:port -> queues
    unsigned nextStartQueue_ = 0;
};
