// Stanza records and the stanza buffers that carry them.
//
// A stanza record holds the stanza's name and its "KEY = value" table as
// read from the configuration files (values expanded).  The typed settings
// of each kind are read from that table by the kind's own accessors.
//
// A stanza buffer is an XDR byte buffer of pairs: a string element with the
// stanza's name, then the stanza routed as an element (its sub-type first);
// the integer element -1 ends the list.  A reader stops at the first element
// that is not a string element.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigStringContainer.h"
#include "tqrapi/machine/TqMachine.h"
#include "thread/Semaphore.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/text/BitVector.h"
#include "tqrapi/stream/TqDatum.h"

// Field identifiers of a stanza's items.  A stanza that holds records of
// another kind (a machine group its machines, the local cluster its
// regions) sends them as a fourth item, an array of records; without
// members the item is left out.
enum : int {
    TQS_StanzaName = 160001,
    TQS_StanzaKeys = 160002,
    TQS_StanzaValues = 160003,
    TQS_StanzaMembers = 160004,
    TQS_InstanceGroup = 160005,
};

// Stanza record types (the first six are also the types of the segment's
// buffers).  Regions travel as members of the local cluster's stanza,
// machines as members of their machine group.
inline constexpr int TQ_STANZA_CLASS = 2;
inline constexpr int TQ_STANZA_CLUSTER = 3;
inline constexpr int TQ_STANZA_GROUP = 5;
inline constexpr int TQ_STANZA_USER = 9;
inline constexpr int TQ_STANZA_MCLUSTER = 117;
inline constexpr int TQ_STANZA_MACHINE_GROUP = 176;
inline constexpr int TQ_MACHINE_GROUP_INSTANCE = 177;
inline constexpr int TQ_STANZA_REGION = 178;
inline constexpr int TQ_STANZA_MACHINE = 179;

// Route words of the stanza buffers: the configurator (13) to a receiver
// of stanza buffers (10), code 115 for the segment, 79 for the raw exchange.
inline constexpr unsigned TQ_ROUTE_STANZA_SHM = 0xDA000073u;
inline constexpr unsigned TQ_ROUTE_STANZA_RAW = 0xDA00004Fu;

class TqStanza : public Context {
public:
    explicit TqStanza(int stanzaType) : stanzaType_(stanzaType) {}
    ~TqStanza() override;

    int sub_type() const override { return stanzaType_; }
    // The class's name also through the record interface ("TqClass", ...).
    const char* type_name() override { return static_cast<const TqStanza*>(this)->type_name(); }
    const char* type_name() const override { return "TqStanza"; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    int insert(TQ_Specification id, Element* e) override;
    int verify_content() override { return keys_.size() == values_.size() ? 1 : 0; }
    bool isDefault() const { return name_ == "default"; }

    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }
    // Takes the name and the expanded table of a stanza read from the files.
    void setFrom(const ConfigStanza& s);
    // The value of a key (case ignored); false when the stanza has none.
    bool get(const std::string& key, std::string* value) const;
    void set(const std::string& key, const std::string& value);
    int count() const { return static_cast<int>(keys_.size()); }
    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<std::string>& values() const { return values_; }
    // A boolean key (tq_parse_bool's true words); `fallback` when unset.
    bool getBool(const std::string& key, bool fallback = false) const;

    // Records held by this one (taking a reference; one of the same name and
    // type is replaced).
    void addMember(TqStanza* member);
    const std::vector<TqStanza*>& members() const { return members_; }
    // The member of the type and name, without a reference; null when none.
    TqStanza* findMember(int type, const std::string& name) const;
    // The record types this kind holds as members (a decoded record with
    // others is refused).
    virtual bool acceptsMember(int) const { return false; }

protected:
    // Called once the name and the table are complete (from the files or
    // decoded), for records whose settings follow from their keys.
    virtual void keysChanged() {}

private:
    int stanzaType_;
    std::string name_;
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
    std::vector<TqStanza*> members_;
};

class TqClass : public TqStanza {
public:
    TqClass() : TqStanza(TQ_STANZA_CLASS) {}
    const char* type_name() const override { return "TqClass"; }
};

class TqUser : public TqStanza {
public:
    TqUser() : TqStanza(TQ_STANZA_USER) {}
    const char* type_name() const override { return "TqUser"; }
};

class TqGroup : public TqStanza {
public:
    TqGroup() : TqStanza(TQ_STANZA_GROUP) {}
    const char* type_name() const override { return "TqGroup"; }
};

// One cluster of a multi-cluster setup (an mcluster stanza).  Its flag
// word: 0x1 the main cluster of a scale-across setup
// (MAIN_SCALE_ACROSS_CLUSTER = true), 0x2 it takes part in scale-across
// work locally (ALLOW_SCALE_ACROSS_JOBS = true), 0x4 the cluster is up (set
// at run time); the stanza with LOCAL = true describes the local cluster.
class OutboundTransAction;

class TqMCluster : public TqStanza {
public:
    static constexpr int kMain = 0x1;
    static constexpr int kLocalPart = 0x2;
    static constexpr int kUp = 0x4;
    // Contact with the cluster's central manager was asked for (set by the
    // daemons' requestRemoteCMContact).
    static constexpr int kContacted = 0x8;
    // Change bits: field identifier - 76000 - 1.
    static constexpr int kChangeBase = 76000;
    static constexpr int kFieldClusterUp = 76011;

    TqMCluster();
    const char* type_name() const override { return "TqMCluster"; }

    // 1 when any bit of `mask` is set in the flag word (read under
    // cluster_cm_lock held shared), else 0.
    int flagIsSet(int mask);
    // Sets or clears the up bit under cluster_cm_lock held exclusively; marks
    // field 76011 whether or not it changed.  1 when the bit changed.
    int set_cluster_up(int up);
    // Sets or clears the bits of `mask` (not the configured ones) under
    // cluster_cm_lock held exclusively.
    void setRuntimeFlags(int mask, bool on);
    // The flag word without the lock (the scale-across tests of TqCluster).
    int flags() const { return flags_; }
    bool isLocal() const { return getBool("LOCAL"); }
    BitVector& changeBits() { return changeBits_; }
    bool isChanged(int spec) const { return changeBits_.test(spec - kChangeBase - 1) != 0; }

    // Contact with the central manager of another cluster; the multi-cluster
    // daemons put their request in here.  Nothing by default.
    virtual void requestRemoteCMContact(TqMCluster* remote);
    // Hands a request to the queue of this cluster's central manager, which
    // owns it from then on: 1 queued, 0 dropped (released).  A record without
    // a queue (every one but the daemons' own) drops it.
    virtual int queueCM(OutboundTransAction* tx);

    Semaphore cluster_cm_lock;

protected:
    void keysChanged() override;

private:
    int flags_ = 0;
    BitVector changeBits_;
};

// A region of the cluster (a region stanza): its region managers and the
// adapter heartbeat settings of its machines.
class TqRegion : public TqStanza {
public:
    static constexpr int kFieldActiveRegMgr = 140001;
    TqRegion();
    const char* type_name() const override { return "TqRegion"; }

    void get_name(std::string& out);
    void get_activeRegMgr(std::string& out);
    // Stores the name and marks it changed, the same name too.
    void set_activeRegMgr(const std::string& name);
    // A value other than the stored one is stored and marked, a value below
    // 1 as 30 (interval) or 2 (retries); an equal value changes nothing.
    void set_adapterHeartbeatInterval(int seconds);
    void set_adapterHeartbeatRetries(int retries);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    void get_region_mgr_list(std::vector<std::string>& out);
    // Whether the field (140001, 17120, 17122) was changed.
    bool isChanged(int spec) const;

protected:
    void keysChanged() override;

private:
    Semaphore lock_;
    std::string activeRegMgr_ = "None";
    int interval_ = 30;
    int retries_ = 2;
    std::vector<std::string> managers_;
    BitVector changed_;
};

// A machine stanza as it travels inside its machine group.
class TqMachineStanza : public TqStanza {
public:
    TqMachineStanza() : TqStanza(TQ_STANZA_MACHINE) {}
    const char* type_name() const override { return "TqMachineStanza"; }
};

// An instance of a machine group: the machines of the group whose startds
// report the same attributes.  A startd sends the instance it belongs to
// (name, group, attribute table) ahead of its machine record; the members
// are the receiver's own and do not travel.
class TqMachineGroupInstance : public Context {
public:
    TqMachineGroupInstance() = default;
    ~TqMachineGroupInstance() override;

    int sub_type() const override { return TQ_MACHINE_GROUP_INSTANCE; }
    const char* type_name() const override { return "TqMachineGroupInstance"; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    int insert(TQ_Specification id, Element* e) override;
    int verify_content() override { return keys_.size() == values_.size() ? 1 : 0; }

    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }
    const std::string& groupName() const { return group_; }
    void setGroupName(const std::string& g) { group_ = g; }
    // The attributes the instance's machines share ("KEY = value", case of
    // the key ignored); a key set twice keeps the last value.
    void setAttribute(const std::string& key, const std::string& value);
    bool attribute(const std::string& key, std::string* value) const;
    // Name, group and attributes of `other`; the members stay.
    void copyFrom(const TqMachineGroupInstance& other);
    // Same group and the same attributes (in any order).
    bool isSimilar(const TqMachineGroupInstance& other) const;

    // The member machines; the instance holds one reference on each.
    // Number of members, counted under memberMachinesLock held shared.
    int size();
    void addMachine(TqMachine* m);
    // false when the machine is not a member.
    bool removeMachine(TqMachine* m);
    bool hasMachine(TqMachine* m);

    Semaphore memberMachinesLock;

private:
    std::string name_, group_;
    std::vector<std::string> keys_, values_;
    std::vector<TqMachine*> members_;
};

// A machine group (a machine_group stanza) with its machines: every machine
// stanza belongs to the group its MACHINE_GROUP key names, or to the group
// named "default" (the machine group defaults) when it names none.
// Sets a machine record's configured values from its machine stanza's
// table: speed (a number above 0), feature (names), pool_list (numbers) and
// the adapters of adapter_stanzas.  Values that do not read as such are
// left at their defaults.
void tq_configure_machine(TqMachine& m);

class TqMachineGroup : public TqStanza {
public:
    // The per-machine locking of a walk over the members.
    enum LockingType_t { NO_LOCK = 0, READ_LOCK = 1, WRITE_LOCK = 2 };

    TqMachineGroup() : TqStanza(TQ_STANZA_MACHINE_GROUP) {}
    ~TqMachineGroup() override;
    const char* type_name() const override { return "TqMachineGroup"; }
    bool acceptsMember(int type) const override { return type == TQ_STANZA_MACHINE; }

    // The member machines as machine records, in member order, built on first
    // use; each is assigned to this group and carries its stanza's table.
    // The group keeps them; callers take a reference to keep one longer.
    const std::vector<TqMachine*>& machines();
    // The member machine of the name, with a reference; null when none.
    TqMachine* findMachine(const std::string& name);

    // Applies `f` to every member machine, in member order, skipping empty
    // member slots, with the group's member lock held shared for the whole
    // walk; with READ_LOCK or WRITE_LOCK each machine's lock is held around
    // its call (one machine at a time).  Every hold is traced under the lock
    // category with the walk's function text.
    template <class TqMachineFunctor>
    void traverseMemberMachines(TqMachineFunctor& f, LockingType_t locking) const;

    // ---- instances ------------------------------------------------------------------
    // The instance the machine belongs to, with a reference; null when none.
    TqMachineGroupInstance* instanceOf(TqMachine* m);
    // An instance of the group similar to `like`, with a reference; null.
    TqMachineGroupInstance* findSimilarInstance(const TqMachineGroupInstance& like);
    // Adds the instance under a new name ("<group>.<n>"); the group takes a
    // reference.
    void addInstance(TqMachineGroupInstance* inst);
    void removeInstance(TqMachineGroupInstance* inst);
    int instanceCount();
    // The first part of a startd's report: decodes the instance the startd
    // says it belongs to (a copy of its current one, updated from the
    // stream) and moves the machine into the group's instance of those
    // attributes, made when the group has none.  0 when the instance could not
    // be decoded (nothing changes), else 1.
    int receiveInstance(TqStream& s, TqMachine* m, const char* from);

private:
    // Member slots may be empty (a machine whose record could not be made).
    std::vector<TqMachine*>& memberTable() const;

    mutable std::mutex machinesLock_;
    mutable bool built_ = false;
    mutable std::vector<TqMachine*> machines_;
    mutable Semaphore memberLock_;
    std::mutex instancesLock_;
    // One report at a time moves machines between instances, so that two
    // startds with the same new attributes end in one instance.
    std::mutex receiveLock_;
    std::vector<TqMachineGroupInstance*> instances_;
    int instanceSerial_ = 0;
};

// The settings of a cluster (a cluster stanza; "tq_cluster" is the local
// cluster, which also carries the global keywords and the regions).
class TqCluster : public TqStanza {
public:
    TqCluster() : TqStanza(TQ_STANZA_CLUSTER) {}
    ~TqCluster() override;
    const char* type_name() const override { return "TqCluster"; }
    bool acceptsMember(int type) const override { return type == TQ_STANZA_REGION; }

    // The multi-cluster setting: 0 when the cluster takes part in no
    // multi-cluster setup.
    int multiCluster() const { return multiCluster_; }
    void setMultiCluster(int v) { multiCluster_ = v; }
    // The cluster's multi-cluster record with a reference for the caller, or
    // null.
    TqMCluster* getMCluster();
    // Takes a reference on `c` (null clears), gives the previous one back.
    void setMCluster(TqMCluster* c);

    int isScaleAcrossMain();
    int isScaleAcrossLocal();
    // Under the cluster's read lock: forwards to the multi-cluster record.
    void requestRemoteCMContact(TqMCluster* remote);

    // The region of the name with a reference for the caller, or null.
    TqRegion* getRegion(const std::string& name);

    Semaphore readLock;

private:
    int multiCluster_ = 0;
    TqMCluster* mcluster_ = nullptr;
};

// Registers the allocators of the stanza records and of the configuration
// string container with the record factory; safe to call more than once.
void tq_register_config_records();

// A new stanza record of the type (2, 3, 5, 9, 117, 176, 178, 179), null
// for another type.  The caller holds one reference.
TqStanza* tq_new_stanza(int type);

// The stanzas of one kind as records, each with one reference for the
// caller: the one named "default" first, then the others in file order.
std::vector<TqStanza*> tq_stanzas_from_files(const ConfigFileSet& set, StanzaKind kind);

// Encodes (name, record) pairs and the end element into *out, a malloc'd
// buffer the caller frees.  false when routing fails (*error names the
// stanza); *out is then left empty.
bool tq_encode_stanza_buffer(const std::vector<std::pair<std::string, Context*>>& pairs, unsigned routeWord, datum* out,
                             std::string* error);

// Decodes a stanza buffer.  For each name, `target` answers the record to
// decode into (which it keeps), or null to have the reader build one from
// the registered allocator and hand it to `adopt`.  false on the first
// failure, with *error saying what could not be read ("Cannot route %s
// name", "Cannot route %s stanza %s" with `typeName`).
using StanzaTarget = std::function<Context*(const std::string& name)>;
using StanzaAdopt = std::function<void(const std::string& name, Context* record)>;
bool tq_decode_stanza_buffer(const datum& in, unsigned routeWord, const char* typeName, const StanzaTarget& target,
                             const StanzaAdopt& adopt, std::string* error);

// A configuration string container as one routed element, no name, no end
// marker.
bool tq_encode_config_strings(ConfigStringContainer& c, unsigned routeWord, datum* out);
bool tq_decode_config_strings(const datum& in, unsigned routeWord, ConfigStringContainer* c);

// ---- template bodies -----------------------------------------------------------------

template <class TqMachineFunctor>
void TqMachineGroup::traverseMemberMachines(TqMachineFunctor& f, LockingType_t locking) const {
    static const char* fn = __PRETTY_FUNCTION__;
    std::vector<TqMachine*>& table = memberTable();
    const std::string lockName = "TqMachineGroup " + name() + " members";
    memberLock_.pr(fn, lockName.c_str());
    for (TqMachine* m : table) {
        if (!m) continue;
        if (locking == READ_LOCK)
            m->machineLock.pr(fn, m->name().c_str());
        else if (locking == WRITE_LOCK)
            m->machineLock.p(fn, m->name().c_str());
        f(m);
        if (locking == READ_LOCK || locking == WRITE_LOCK) m->machineLock.v(fn, m->name().c_str());
    }
    memberLock_.v(fn, lockName.c_str());
}
