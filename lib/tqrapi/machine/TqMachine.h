// The machine record with the values a startd reports.
//
// Every setter of a startd-reported value stores the value only when it
// differs from the stored one, and then marks the field in the record's
// change bits: bit (field identifier - changeBase() - 1), when that index
// lies inside the vector.  The machine encoding sends the marked fields on
// its update routes and clears them.  The setters take no lock of their own.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqAdapterHeartbeat.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/BitVector.h"
#include "thread/Semaphore.h"

// Field identifiers of the machine values that the configuration and the
// startd give beside those of tqtypes.def (25000 + the field number).
inline constexpr int TQS_MachineCpus = 25011;
inline constexpr int TQS_MachineFeatureList = 25018;
inline constexpr int TQS_MachineSpeed = 25044;
inline constexpr int TQS_MachinePoolList = 25060;
inline constexpr int TQS_MachineRealMemory = 25069;
inline constexpr int TQS_MachineSubnet = 25095;
inline constexpr int TQS_MachineSwapSpace = 25101;
inline constexpr int TQS_MachineLargePageSize = 25133;
inline constexpr int TQS_MachineLargePageCount = 25134;
inline constexpr int TQS_MachineLargePageRealMemory = 25135;
inline constexpr int TQS_MachineTotalRealMemory = 25137;
inline constexpr int TQS_MachineCurrentRunpolicy = 25141;
// What the machine's schedd reports of itself (ScheddInfo): its state and
// its job counts.  Beyond the change bits, so they travel on the full
// routes (query answers) and never on the startd's update routes.
inline constexpr int TQS_MachineScheddState = 25170;
inline constexpr int TQS_MachineScheddCounts = 25171; // 25171 .. 25180, in TqMachine::ScheddCount order
inline constexpr int TQS_MachineScheddTotalJobs = 25181;
// The network interfaces the startd reports (six words each, see
// TqAdapterHeartbeat.h) and the machine's heartbeat status as its region
// manager decided it.  Beyond the change bits: they travel on the full
// routes (the enrolment, the heartbeat reports, query answers).
inline constexpr int TQS_MachineAdapterList = 25190;
inline constexpr int TQS_MachineHeartbeatStatus = 25191;

// Heartbeat state of a machine as the region manager last saw it.
enum HeartbeatStatus_t {
    HB_STATUS_UNKNOWN = 0,
    HB_STATUS_UP = 1,
    HB_STATUS_DOWN = 2,
    HB_STATUS_NOT_MONITORED = 3,
};

class TqMachine : public Machine {
public:
    // Machine field identifiers are 25000 + the field number; 160 bits cover
    // every field the startd reports.
    static constexpr int kChangeBase = 25000;
    static constexpr int kChangeBits = 160;

    explicit TqMachine(const char* name);
    ~TqMachine() override;

    int type() const { return 17; }
    virtual int sub_type() const { return 6; }
    virtual const char* type_name() const { return "TqMachine"; }

    // ---- configuration ----------------------------------------------------------
    virtual void assign_machine_group(const std::string& group) { machineGroup_ = group; }
    const std::string& machineGroup() const { return machineGroup_; }
    // The machine stanza's "KEY = value" table (values expanded).
    void setConfigKeys(const std::vector<std::string>& keys, const std::vector<std::string>& values);
    // A key of the stanza (case ignored); false when it has none.
    bool configValue(const std::string& key, std::string* value) const;
    const std::vector<std::string>& configKeys() const { return keys_; }
    const std::vector<std::string>& configValues() const { return values_; }

    // ---- startd-reported values --------------------------------------------------
    virtual void set_architecture(const std::string& v);
    // The machine's relative speed and its features and pools, from its
    // machine stanza (speed, feature, pool_list).
    virtual void set_machine_speed(double v);
    virtual void set_feature_list(const std::vector<std::string>& v);
    virtual void set_pool_list(const std::vector<int>& v);
    // What the startd reports of the hardware: processors, memory in MiB,
    // large pages (size in bytes), the subnet and the swap space in KiB.
    virtual void set_cpus(int v);
    virtual void set_large_page_size(long long v);
    virtual void set_large_page_count(long long v);
    virtual void set_large_page_real_memory(long long v);
    virtual void set_total_real_memory(long long v);
    virtual void set_real_memory(long long v);
    virtual void set_subnet(const std::string& v);
    virtual void set_swap_space(long long v);
    virtual void set_custom_metric(int v);
    virtual void set_disk(long long v);
    virtual void set_keyboard_idle(int v);
    virtual void set_load_average(double v);
    virtual void set_tmp(long long v);
    virtual void set_master_node_exclusive(int v);
    virtual void set_opsys(const std::string& v);
    virtual void set_startd_configtime(int v);
    virtual void set_startd_running(int v);
    virtual void set_startd_enteredstate(int v);
    virtual void set_startd_state(const std::string& v);
    virtual void set_pages_paged_in(long long v);
    virtual void set_pages_paged_out(long long v);
    virtual void set_pages_freed(long long v);
    virtual void set_pages_scanned(long long v);
    virtual void set_free_real_memory(long long v);
    // A value not above 0.0 (negative, zero, not a number) is stored as 0.0.
    virtual void set_hierarchical_level_delay(double v);
    virtual void set_large_page_free(long long v);
    virtual void set_startd_microsec_time(int v);

    const std::string& architecture() const { return architecture_; }
    double get_machine_speed() const { return speed_; }
    const std::vector<std::string>& get_feature_list() const { return features_; }
    const std::vector<int>& get_pool_list() const { return pools_; }
    int get_cpus() const { return cpus_; }
    long long get_large_page_size() const { return largePageSize_; }
    long long get_large_page_count() const { return largePageCount_; }
    long long get_large_page_real_memory() const { return largePageRealMemory_; }
    long long get_total_real_memory() const { return totalRealMemory_; }
    long long get_real_memory() const { return realMemory_; }
    const std::string& get_subnet() const { return subnet_; }
    long long get_swap_space() const { return swapSpace_; }
    int customMetric() const { return customMetric_; }
    long long disk() const { return disk_; }
    int keyboardIdle() const { return keyboardIdle_; }
    double loadAverage() const { return loadAverage_; }
    long long tmp() const { return tmp_; }
    int masterNodeExclusive() const { return masterNodeExclusive_; }
    const std::string& opsys() const { return opsys_; }
    int startdConfigtime() const { return startdConfigtime_; }
    int startdRunning() const { return startdRunning_; }
    int startdEnteredstate() const { return startdEnteredstate_; }
    const std::string& startdState() const { return startdState_; }
    long long pagesPagedIn() const { return pagesPagedIn_; }
    long long pagesPagedOut() const { return pagesPagedOut_; }
    long long pagesFreed() const { return pagesFreed_; }
    long long pagesScanned() const { return pagesScanned_; }
    long long freeRealMemory() const { return freeRealMemory_; }
    double hierarchicalLevelDelay() const { return hierarchicalLevelDelay_; }
    long long largePageFree() const { return largePageFree_; }
    int startdMicrosecTime() const { return startdMicrosecTime_; }

    // ---- what the machine's schedd reports -----------------------------------------
    // Job counts of the schedd's queue by kind, in the order the schedd
    // sends them in ScheddInfo.
    enum ScheddCount {
        SCHEDD_RUNNING,
        SCHEDD_STARTING,
        SCHEDD_PENDING,
        SCHEDD_IDLE,
        SCHEDD_IDLE15,
        SCHEDD_HELD,
        SCHEDD_REMOVED,
        SCHEDD_REMOVE_PENDING,
        SCHEDD_COMPLETED,
        SCHEDD_NOT_RUN,
        SCHEDD_COUNTS
    };
    // The schedd's state: 0 available, 1 drained, 2 draining, 3 flushed,
    // 4 flushing, 7 down (also while no schedd reported).
    virtual int get_schedd_state() const { return scheddState_; }
    virtual void set_schedd_state(int v) { scheddState_ = v; }
    int get_schedd_count(int which) const { return which >= 0 && which < SCHEDD_COUNTS ? scheddCounts_[which] : 0; }
    void set_schedd_count(int which, int v) {
        if (which >= 0 && which < SCHEDD_COUNTS) scheddCounts_[which] = v;
    }
    // One count as a field of the machine encoding.
    template <int Which>
    int scheddCount() const {
        return get_schedd_count(Which);
    }
    template <int Which>
    void setScheddCount(int v) {
        set_schedd_count(Which, v);
    }
    // The steps in the schedd's queue.
    int get_schedd_total_jobs() const { return scheddTotalJobs_; }
    void set_schedd_total_jobs(int v) { scheddTotalJobs_ = v; }

    // ---- change bits -----------------------------------------------------------------
    BitVector& changeBits() { return changeBits_; }
    int changeBase() const { return changeBase_; }
    // Marks (or clears) the bit of a field identifier by the rule above;
    // nothing when the index lies outside the vector.
    void markChanged(int spec);
    void clearChanged(int spec);
    bool isChanged(int spec) const;

    // ---- steps, reservations, heartbeat ----------------------------------------------
    std::vector<std::string>& get_reservation_list() { return reservations_; }
    // Empties the step list, then appends the names of `list` when given.
    virtual void set_step_list(const std::vector<std::string>* list);
    virtual void append_step_list(const std::vector<std::string>& list);
    virtual void append_step(const std::string& step);
    const std::vector<std::string>& stepList() const { return steps_; }

    virtual HeartbeatStatus_t machineHeartbeatStatusValue() const;
    // Stores the status; marks no change bit.
    virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);
    // The same as a field of the machine encoding.
    int heartbeatStatusInt() const { return static_cast<int>(machineHeartbeatStatusValue()); }
    void setHeartbeatStatusInt(int v);

    // The network interfaces the startd reported, in its order; read and
    // changed under machineLock.
    std::vector<TqAdapterInfo>& adapterList() { return adapterList_; }
    const std::vector<TqAdapterInfo>& adapterList() const { return adapterList_; }
    void setAdapterList(const std::vector<TqAdapterInfo>& list);
    // Sets the heartbeat status of every interface with the address; answers
    // how many there were.
    int setAdapterHeartbeat(const std::string& address, int status);
    // The list as the words of the machine encoding (rebuilt by each call)
    // and back; a list that is not whole changes nothing.
    const std::vector<std::string>& adapterWords() const;
    void setAdapterWords(const std::vector<std::string>& words);

    // The run policies the machine is under now: set replaces them with one,
    // add appends one it does not hold yet; either marks the field when the
    // list changed.
    virtual void setCurrentRunpolicy(const std::string& policy);
    virtual void addCurrentRunpolicy(const std::string& policy);
    const std::vector<std::string>& currentRunpolicies() const { return runpolicies_; }

    // The machine's status as its reports give it: down when the startd
    // reports "Down" or the heartbeat says the machine is down, up once the
    // startd reported a state, else unknown.  Answers 1 when the status
    // changed by this evaluation (the caller then acts at once), else 0.
    enum MachineStatus { MACHINE_STATUS_UNKNOWN = 0, MACHINE_STATUS_UP = 1, MACHINE_STATUS_DOWN = 2 };
    virtual int evaluateMachineStatus();
    MachineStatus machineStatus() const { return status_; }

    // The machine's adapters: the names its stanza's adapter_stanzas key
    // lists, in order, each once.  Answers how many.
    virtual int initAdapters();
    const std::vector<std::string>& adapters() const { return adapters_; }

    // Drops every request queued to the machine (its queues are stopped and
    // emptied; the requests go back to their senders as not sent).
    virtual void cancelTransactions();

    // Nonzero when this machine is one of the local cluster's inbound
    // (outbound) schedds and `cluster` is a cluster of the setup
    // (ClusterSchedds.h).
    int amIInboundMachine(const char* cluster) const;
    int amIOutboundMachine(const char* cluster) const;

    // 1 for a hybrid record type; otherwise, when the machine defaults are
    // initialised, init(name) and 1; else 0.
    virtual int reInit();

    // The record's read/write lock (walks over a machine group take it when
    // they are asked to); its traces name the machine.
    Semaphore machineLock;

protected:
    // Hooks of reInit for the daemons' subclasses.
    virtual bool isHybridType() const { return false; }
    virtual bool default_is_initialized() const { return false; }
    virtual void init(const string&) {}
    void setChangeBase(int base) { changeBase_ = base; }

private:
    template <class T>
    void store(T& field, const T& value, int spec);

    BitVector changeBits_;
    int changeBase_ = kChangeBase;
    std::string machineGroup_;
    std::vector<std::string> keys_, values_;
    std::string architecture_, opsys_, startdState_;
    int customMetric_ = 0, keyboardIdle_ = 0, masterNodeExclusive_ = 0, startdConfigtime_ = 0, startdRunning_ = 0,
        startdEnteredstate_ = 0, startdMicrosecTime_ = 0;
    long long disk_ = 0, tmp_ = 0, pagesPagedIn_ = 0, pagesPagedOut_ = 0, pagesFreed_ = 0, pagesScanned_ = 0,
              freeRealMemory_ = 0, largePageFree_ = 0;
    double loadAverage_ = 0.0, hierarchicalLevelDelay_ = 0.0;
    double speed_ = 1.0;
    std::vector<std::string> features_;
    std::vector<int> pools_;
    int cpus_ = 0;
    long long largePageSize_ = 0, largePageCount_ = 0, largePageRealMemory_ = 0, totalRealMemory_ = 0, realMemory_ = 0,
              swapSpace_ = 0;
    std::string subnet_;
    std::vector<std::string> runpolicies_;
    MachineStatus status_ = MACHINE_STATUS_UNKNOWN;
    std::vector<std::string> adapters_;
    std::vector<std::string> reservations_;
    std::vector<std::string> steps_;
    // Atomic: the dumps read it without the machine's lock.
    std::atomic<HeartbeatStatus_t> heartbeat_{HB_STATUS_UNKNOWN};
    std::vector<TqAdapterInfo> adapterList_;
    mutable std::vector<std::string> adapterWords_;
    int scheddState_ = 7;
    int scheddCounts_[SCHEDD_COUNTS] = {};
    int scheddTotalJobs_ = 0;
};

// Clears the change bits of `fields` on every machine record of the index
// (walked under MachineSync held shared), then sets them on `local` (when
// it is a TqMachine): of these fields only the local machine's own record
// then counts as changed.
void tq_mark_local_changes(Machine* local, const std::vector<int>& fields);

// Field identifier of a machine's name in the machine encoding.
inline constexpr int TQS_MachineName = 25001;

// True for the route words on which a machine record is sent as an update
// (the schedd's and the startd's reports, ScheddInfo 19 and StartdInfo 20,
// to the central manager 3 or the resource manager 12): only the fields
// whose change bits are set travel, and their bits are cleared once they
// were encoded.  Every other route carries the whole record.
bool tq_machine_update_route(unsigned routeWord);

// A machine record as a routable element (type 6): its name, then the
// startd-reported fields as (identifier, element) pairs.  It holds one
// reference on the machine.  Decoding fills the machine through its
// setters (so the receiver's change bits follow what changed); a record
// decoded without a machine makes one from the name it reads, and a name
// other than the machine's is refused.
class TqMachineRecord : public Context {
public:
    explicit TqMachineRecord(TqMachine* machine = nullptr);
    ~TqMachineRecord() override;

    int sub_type() const override { return 6; }
    const char* type_name() const override { return "TqMachine"; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override;
    int insert(TQ_Specification id, Element* e) override;
    int verify_content() override { return machine_ != nullptr; }

    TqMachine* machine() const { return machine_; }
    static void registerAllocator();

private:
    TqMachine* machine_ = nullptr;
};
