// The resource manager's machine record: the class library's record of a
// machine with the values its startd reports (TqMachine, whose lock is the
// record's), and what the resource manager decides of the machine: its
// status word, its schedd state, the stamps of the last updates, its
// consumable resources and its own queue of received updates.  Every record
// the library makes in this daemon is one (ResMgrDaemon::allocResMgrMachine).
//
// Three availabilities per machine, each changed under the record's write
// lock: the startd (STARTD_UP, the startd state), the schedd (SCHEDD_UP, the
// schedd state; also under "Update Queues") and the region manager role
// (REGION_MANAGER).  CONNECTED says that the schedd or the startd spoke
// lately; the liveness pass takes a connected machine down once it was
// silent for more than one machine update interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/machine/TqMachine.h"

class TqStream;
class ResMgrLocalTransaction;

// One consumable resource of a machine, as its machine stanza's
// "resources" key gives it ("ConsumableCpus(8) ConsumableMemory(2048 mb)").
struct ResMgrResource {
    std::string name;
    long long initial = 0;
    bool all = false;     // given as ALL: the startd's count
    bool changed = false; // the initial amount was corrected
};

class ResMgrMachine : public TqMachine {
public:
    // Status word bits.
    static constexpr int CONNECTED = 0x1;
    static constexpr int SCHEDD_UP = 0x2;
    static constexpr int STARTD_UP = 0x4;
    static constexpr int REGION_MANAGER = 0x10;
    // A registration list was queued to the schedd (schedd_reset).
    static constexpr int REGISTRATIONS_QUEUED = 0x20;
    static constexpr int NEW_RECORD = 0x100;
    // The machine spoke to the resource manager through a report
    // transaction since a reread last took it down for leaving the
    // configuration.
    static constexpr int SEEN = 0x200;

    // The schedd states the resource manager sets.
    static constexpr int SCHEDD_AVAILABLE = 0;
    static constexpr int SCHEDD_DOWN_STATE = 7;

    explicit ResMgrMachine(const char* name);
    ~ResMgrMachine() override;

    // The record's own lock ("machine record lock" in traces).
    void writeLock(const char* caller);
    void writeUnlock(const char* caller);
    void readLock(const char* caller);
    void readUnlock(const char* caller);

    // ---- values; the caller holds the lock ---------------------------------------
    int flags() const { return flags_; }
    void setFlags(int bits) { flags_ |= bits; }
    void clearFlags(int bits) { flags_ &= ~bits; }
    void set_connected(int on) { on ? setFlags(CONNECTED) : clearFlags(CONNECTED); }
    int status2() const { return status2_; }
    void setStatus2(int v) { status2_ = v; }
    bool fenced() const { return fenced_; }
    void setFenced(bool f) { fenced_ = f; }
    // The schedd's drain state as it reports it (0: it takes work).
    int scheddState() const { return scheddState_; }
    void setScheddState(int s) { scheddState_ = s; }
    // Query answers carry the state the resource manager keeps (7 while down).
    int get_schedd_state() const override { return scheddState_; }
    // Seconds since the epoch of the last startd or schedd update, reset,
    // shut-down or take-down; 0 before any.
    time_t updateStamp() const { return updateStamp_; }
    void setUpdateStamp(time_t t) { updateStamp_ = t; }
    // The last RegMgrNotify or RegionMgrInfo from this machine.
    time_t regionManagerStamp() const { return regionManagerStamp_; }
    void setRegionManagerStamp(time_t t) { regionManagerStamp_ = t; }
    // The region the machine belongs to (its stanza's "region"); "" none.
    const std::string& regionName() const { return region_; }
    void setRegionName(const std::string& r) { region_ = r; }
    // The configured ConsumableCpus (0 when the machine has none).
    uint32_t configuredConsumableCpus() const { return configuredCpus_; }
    void setConfiguredConsumableCpus(uint32_t v) { configuredCpus_ = v; }
    std::vector<ResMgrResource>& resources() { return resources_; }
    // The resource of that name, or null.
    ResMgrResource* getResource(const std::string& name);

    // Whether the current configuration names this machine: its mark
    // equals the daemon's configuration generation.
    bool isCurrent(int generation) const { return configGeneration_.load() == generation; }
    void markCurrent(int generation) { configGeneration_.store(generation); }

    // ---- availability; the caller holds the lock for writing ---------------------
    // Readies the record for the configuration just read: its region and
    // its consumable resources from its stanza.
    void resdInit(const char* name);
    // The machine is silent or gone: not connected, its startd and its
    // schedd down (with their events).
    void machine_down();
    // The schedd is down: an event when it was up.
    void schedd_down();
    // The schedd is up: the registration list is queued to it and the
    // job-manager-up event goes out.  The code is not used.
    void schedd_reset(int code);
    // These two take the lock themselves (and "Update Queues" as needed).
    void schedd_up();
    int check_schedd();

    // ---- updates (the second stage of the intake); nonzero on success -------------
    // ScheddInfo: the schedd's machine record.  Takes the locks it needs.
    int scheddInfo(TqStream& s);
    // StartdInfo: the machine group instance, then the machine record.
    int startdInfo(TqStream& s);
    int receive_machine_group_instance(TqStream& s);
    // Applies the consumable-resource corrections of a startd update; the
    // caller holds the lock for writing.
    void correctResources();

    static int machine_prio_compare(const ResMgrMachine* a, const ResMgrMachine* b);

    // ---- the record's own queue --------------------------------------------------
    // The received updates of this machine wait here and run one at a time
    // (ResMgrUpdateQueues).  Guarded by its own mutex, not the record's lock.
    struct LocalQueue {
        std::mutex lock;
        std::deque<ResMgrLocalTransaction*> waiting;
        bool scheduled = false; // a worker runs it or will
    };
    LocalQueue& localQueue() { return localQueue_; }

    // The clock of the stamps (seconds since the epoch); tests install
    // their own.
    static time_t now();
    static void setClock(std::function<time_t()> clock);

private:
    int flags_ = NEW_RECORD;
    int status2_ = 0;
    bool fenced_ = false;
    int scheddState_ = SCHEDD_DOWN_STATE;
    time_t updateStamp_ = 0;
    time_t regionManagerStamp_ = 0;
    std::string region_;
    uint32_t configuredCpus_ = 0;
    std::vector<ResMgrResource> resources_;
    std::atomic<int> configGeneration_{-1};
    LocalQueue localQueue_;
};

// Parses a "resources" value: "NAME(VALUE [UNIT])" entries separated by
// blanks; VALUE is a count or ALL, UNIT (for memory: b, kb, mb, gb, tb; mb
// when none) gives the amount in MiB.  Entries that do not read are left
// out.
std::vector<ResMgrResource> parseResMgrResources(const std::string& text);
