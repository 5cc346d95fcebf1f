// The master's list of active schedds and the configurator link.
//
// A timer asks the resource manager for the active public schedds
// (GetActiveSchedds 14), first 5 s after it is armed and then at twice the
// last period up to 600 s.  Every schedd list request (GetScheddListTx 15)
// is answered with the public schedds of the list in a rotated order: each
// request starts one public schedd further, so that submitters spread over
// the schedds.  The configurator of a machine of the cluster fetches the raw
// configuration (79) and leaves (224); the master keeps the machines it
// served as its configuration clients.
#pragma once

#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"
#include "tqrapi/trans/TransAction.h"

class Machine;
class Master;

// The schedd host timer's first period and its longest.
inline constexpr int SCHEDD_HOST_FIRST_MS = 5000;
inline constexpr int SCHEDD_HOST_LONGEST_MS = 600000;
// The period after one of `ms`: twice it, at most the longest; a period at
// the longest or above stays.
int scheddHostNextPeriod(int ms);

// The active schedds in the order the resource manager named them, and
// the rotation index (-1: no public schedd was found last).
class ActiveScheddList {
public:
    ActiveScheddList() = default;
    ~ActiveScheddList();
    ActiveScheddList(const ActiveScheddList&) = delete;
    ActiveScheddList& operator=(const ActiveScheddList&) = delete;

    // The list becomes these machines (one reference taken on each, the
    // previous ones given back); the rotation index stays.
    void set(const std::vector<Machine*>& machines);
    // The names of the public machines, starting with the next public one
    // after the last answer's first and wrapping around.
    std::vector<std::string> rotatedPublic(const std::function<bool(const std::string&)>& isPublic);
    // Every listed machine's name in list order.
    std::vector<std::string> names();
    int rotationIndex();

private:
    std::shared_mutex lock_;
    std::vector<Machine*> machines_;
    int rotation_ = -1;
};

// Asks the resource manager for the active schedds (14).
class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(Master* m) : m_(m) {}
    ~ScheddHostTimer() override {
        update_interval(0);
        wait_till_inactive();
        stop();
    }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // Where the request goes (tests); the master's resource manager queue
    // when unset.  Answers nonzero when a queue took the request.
    std::function<int(OutboundTransAction*)> send;

private:
    Master* m_;
};

// GetActiveSchedds (14) to the resource manager; never retried.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, TQ_SOCK_STREAM) {}
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }
};

// Reads the answer to 14: the machine names up to the ending integer, each
// with its record (names without one are dropped).  False when the answer
// does not decode; *found holds the records (one reference each).
bool readActiveSchedds(TqStream& s, std::vector<Machine*>* found);

// GetScheddListTx (15): the rotated public schedds as an array of strings.
class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// SendCMDaemonsRunsHere (169) to the central manager: whether this machine
// runs a startd and a schedd.  Retried by its queue.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(169, TQ_SOCK_STREAM), startd_runs_here(startd), schedd_runs_here(schedd) {}
    void do_command() override;
    int startd_runs_here;
    int schedd_runs_here;
};

// ProtocolReset (36) as the master sends it on to its local daemons: two
// integers 0 and 3, the protocol version and the machine name.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const std::string& machine, int version)
        : OutboundTransAction(36, TQ_SOCK_STREAM), machine_(machine), version_(version) {}
    void do_command() override;
    const std::string& machine() const { return machine_; }
    int version() const { return version_; }

private:
    std::string machine_;
    int version_;
};

// ProtocolReset (36) received: a machine name and its protocol version,
// from a daemon of the cluster; passed on to the local daemons.  No answer.
class MasterProtocolResetCommand : public InboundTransAction {
public:
    MasterProtocolResetCommand(TqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// The configuration clients this master served: the machines registered by
// a raw configuration request, removed by their deregistration.  No
// configuration database is built, so the list lives in the master.
void masterRegisterConfigHost(const std::string& peer, const std::string& local);
void masterDeregisterConfigHost(const std::string& peer);
std::set<std::string> masterConfigHosts();
