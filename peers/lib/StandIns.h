// The stand-ins: the central manager (negotiator and collector), and the
// recording doubles of the resource manager and the master.
#pragma once

#include <atomic>

#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerRequest.h"

// Transaction codes the stand-ins serve or send.
enum PeerCode {
    PEER_SCHEDD_INFO = 19,
    PEER_SCHEDD_RESET = 22,
    PEER_SCHEDD_SHUTDOWN = 24,
    PEER_CM_TIMEOUT = 66,
    PEER_RESD_NOTIFY = 193,
    PEER_SCHEDULER_REGISTRATION = 210
};

// Talvo_negotiator: reads ScheddReset (22) and ScheddShutdown (24) without
// answering; answers ScheddInfo (19) with its fair-share interval.
class NegotiatorStandIn : public PeerDaemon {
public:
    NegotiatorStandIn();
    void initCommandTable() override;
    std::optional<int> answerFor(int code) override;
    int interval() const { return interval_.load(); }

protected:
    bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why) override;

private:
    std::atomic<int> interval_{0};
};

// tq_rm_double: answers ScheddReset (22) with the job key base; records
// ScheddInfo (19), ScheddShutdown (24) and SchedulerRegistrationCmd (210).
class ResourceManagerDouble : public PeerDaemon {
public:
    static constexpr int kDefaultKeyBase = 0x10000;
    ResourceManagerDouble();
    void initCommandTable() override;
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
