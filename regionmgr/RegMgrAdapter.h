// The region manager's records of the monitored network interfaces and the
// adapter status path that keeps them.
//
// One RegMgrAdapter stands for one interface of a machine of the region:
// its addresses and names as the machine reported them, its configuration
// and connection states, its heartbeat status and the bookkeeping of its
// heartbeats.  The path (RegMgrDaemon::adapterStatusPath) holds one
// reference on each record it keeps, at most one record per address, in
// the numeric order of the IPv4 addresses (10.0.0.9 before 10.0.0.10).
//
// Locks, outer first: "Adapter Status Path" (shared for lookups and
// walks, exclusive to insert and remove), one record's "RegMgrAdapter"
// lock (its heartbeat fields), then the subnet lock.  addAdapterToStatusPath
// and findAdapterByIpAddress take the path lock themselves: call them with
// none of these held.
#pragma once

#include <ctime>
#include <string>

#include "thread/Semaphore.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/Context.h"

// The region manager's machine record: every machine record of the process
// is one (the daemon installs it as the machine factory).
class RegMgrMachine : public TqMachine {
public:
    explicit RegMgrMachine(const char* name) : TqMachine(name) {}
    ~RegMgrMachine() override;
    const char* type_name() const override { return "RegMgrMachine"; }
};

// Names of the states, as traces and dumps show them.
// Configuration and connection states of an adapter (0 "READY" to 21
// "ErrNotConfigured"); any other value is "NOT READY".
const char* regMgrAdapterStateName(int state);
// Heartbeat states: "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN",
// any other value "UNKNOWN".
const char* regMgrHeartbeatName(int status);
// A machine's heartbeat status in the dump: "UP", "DOWN", else "UNKNOWN".
const char* regMgrMachineStatusName(int status);

// The subnet of an IPv4 address and netmask as dotted text; false when
// either is no IPv4 address (the interface is then counted on no subnet).
bool regMgrSubnetOf(const std::string& address, const std::string& netmask, std::string* subnet);
// Orders IPv4 address texts by their numeric value; texts that are no
// address come after every address, in text order.  0 only for equal texts.
int regMgrAddressCompare(const char* a, const char* b);

// What the machine reported of one interface.
struct RegMgrInterface {
    std::string adapterName;   // the adapter ("eth0")
    std::string interfaceName; // the interface's host name
    std::string address;       // IPv4, dotted decimal: the key of the path
    std::string netmask;
    std::string address6;
    std::string netmask6;
    int configState = 0;
    int connectionState = 0;
};

class RegMgrAdapter : public Context {
public:
    // A new record of the machine's interface (with a reference on the
    // machine), status HB_UNKNOWN, last heartbeat `now`, nothing missed.
    // It holds no reference yet.
    RegMgrAdapter(RegMgrMachine* machine, const RegMgrInterface& interface, time_t now);
    ~RegMgrAdapter() override;
    const char* type_name() const override { return "RegMgrAdapter"; }

    const std::string& adapterName() const { return if_.adapterName; }
    const std::string& interfaceName() const { return if_.interfaceName; }
    const std::string& interfaceAddress() const { return if_.address; }
    const std::string& interfaceNetmask() const { return if_.netmask; }
    const std::string& interfaceAddressIpv6() const { return if_.address6; }
    const std::string& interfaceNetmaskIpv6() const { return if_.netmask6; }
    int adapterConfigStateValue() const;
    int adapterConnectionStateValue() const;
    HeartbeatStatus_t adapterHeartbeatStatusValue() const;
    // Stores a status that differs from the current one (traced).
    void setAdapterHeartbeatStatusValue(HeartbeatStatus_t status);
    RegMgrMachine* machine() const { return machine_; }

    // Guards the heartbeat fields below and the status ("RegMgrAdapter").
    Semaphore& adapterLock() { return adapterLock_; }
    time_t lastHeartbeat = 0;
    int missedHeartbeats = 0;

    // The record's references (traced under D_REFCOUNT); the last release
    // deletes it, one release too many stops the process.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // ---- the adapter status path ----------------------------------------------------
    // The record of the address with a reference for the caller, or null.
    static RegMgrAdapter* findAdapterByIpAddress(const char* address);
    // Inserts this record: 1, with the interface counted on its subnet as
    // HB_UNKNOWN; 0 when the path holds the address already (the path and
    // the subnet counts are left as they were; the record stays the
    // caller's).
    int addAdapterToStatusPath();
    // Removes the record of the address and takes it off its subnet's
    // counts: 1, or 0 when the path has none.  The caller holds the path
    // lock exclusively.
    static int removeAdapterFromStatusPath(const char* address);
    // Removes every record of the machine.
    static void removeAllAdaptersOfMachine(RegMgrMachine* machine);
    // Every record back to HB_UNKNOWN; the subnet counts follow.
    static void resetAllAdaptersHeartbeatStatus();
    // The path to the log (D_PROGRESS).
    static void dumpAdapterStatusPath();
    // Records one heartbeat of the address received at `received`: its
    // time and missed count; an interface that was not up comes up with its
    // subnet, its machine's adapters and the machine.  `machine` takes the
    // name of its machine.  Answers that name when the interface came up,
    // else null.  Call it with none of the path's locks held.
    static char* setAdapterHeartbeatReceived(char* address, time_t received, string& machine);

private:
    RegMgrInterface if_;
    RegMgrMachine* machine_;
    HeartbeatStatus_t heartbeat_ = HB_STATUS_UNKNOWN;
    Semaphore adapterLock_{1, 0};
};
