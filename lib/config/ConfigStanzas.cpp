/*
 * Turns configuration stanzas into reference-counted records and moves them through encoded
 * buffers. Parsed files enter through tq_stanzas_from_files, where setFrom fills a record's key
 * and value tables and keysChanged derives typed settings from them. For transfer, encode routes
 * items by id, fetch supplies each one as an element and insert stores it on the decoding side, so
 * encode's order matters. The record allocators must be registered before a buffer is decoded into
 * new objects. Machine groups also build machine records from their members and sort reporting
 * machines into instances with equal attributes, guarding those lists with separate locks.
 */
#include "config/ConfigStanzas.h"

#include "tqrapi/trans/TransAction.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "config/ConfigKeys.h"
#include "config/ConfigKeywords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/stream/TqStream.h"

namespace {

constexpr auto id_of(int v) { return static_cast<TQ_Specification>(v); }

// The array is newly allocated and handed over with its elements; nothing here keeps a pointer to
// it. An empty vector still gives an array, of no elements, and not a null pointer.
Element* string_array(const std::vector<std::string>& v) {
    auto* a = new ArrayElement(TQ_ELEM_STRING);
    for (const std::string& s : v) a->add(new StringElement(string(s.c_str())));
    return a;
}

Element* int_array(const std::vector<int>& v) {
    auto* a = new ArrayElement(TQ_ELEM_INT);
    for (int i : v) a->add(new IntElement(i));
    return a;
}

// Replaces `out` with the strings of an array element; false when the
// element is not an array of strings.
bool take_strings(Element* e, std::vector<std::string>* out) {
    // A null element fails here too, since dynamic_cast of null gives null. The element type is
    // tested before the conversion so that an array of integers is refused.
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elem_type != TQ_ELEM_STRING) return false;
    SimpleVector<string> v;
    if (!a->to_vector(v)) return false;
    // The old content goes only after the conversion has succeeded, so a refused element leaves
    // *out as it was.
    out->clear();
    for (int i = 0; i < v.size(); ++i) out->push_back(v[i].c_str());
    return true;
}

// The integer counterpart of take_strings, with the same rule: on false, *out is untouched.
bool take_ints(Element* e, std::vector<int>* out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elem_type != TQ_ELEM_INT) return false;
    SimpleVector<int> v;
    if (!a->to_vector(v)) return false;
    out->clear();
    for (int i = 0; i < v.size(); ++i) out->push_back(v[i]);
    return true;
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A "KEY = value" table in two vectors, keys matched without regard to case.
bool table_get(const std::vector<std::string>& keys, const std::vector<std::string>& values, const std::string& key,
               std::string* value) {
    std::string k = upper(key);
    // The scan stops at the end of the shorter vector, so a key without a value counts as not
    // found. Of two equal keys the first one wins.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        if (upper(keys[i]) == k) {
            *value = values[i];
            return true;
        }
    }
    return false;
}

// Replaces the value of the first key that matches without regard to case and keeps that key's
// spelling; otherwise appends the pair. Setting "speed" in a table that holds "SPEED" changes the
// value and leaves one entry named "SPEED". Key and value are pushed together, which keeps the two
// vectors parallel.
void table_set(std::vector<std::string>& keys, std::vector<std::string>& values, const std::string& key,
               const std::string& value) {
    std::string k = upper(key);
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        if (upper(keys[i]) == k) {
            values[i] = value;
            return;
        }
    }
    keys.push_back(key);
    values.push_back(value);
}

// These functions are the allocators given to the context factory. They return a record without
// taking a reference on it, unlike tq_new_stanza; whoever receives the record must take one.
Context* make_class() { return new TqClass; }
Context* make_user() { return new TqUser; }
Context* make_group() { return new TqGroup; }
Context* make_cluster() { return new TqCluster; }
Context* make_mcluster() { return new TqMCluster; }
Context* make_machine_group() { return new TqMachineGroup; }
Context* make_region() { return new TqRegion; }
Context* make_machine_stanza() { return new TqMachineStanza; }
Context* make_machine_group_instance() { return new TqMachineGroupInstance; }

constexpr const char* kMemberTag = "TqStanza members";
Context* make_config_strings() { return new ConfigStringContainer; }

// Hands the encoded bytes of a memory stream to the stream's datum.
bool flush_into(TqStream& s) { return s.xdrbuf_flush() != 0; }

} // namespace

// ---- ConfigStringContainer -------------------------------------------------

int ConfigStringContainer::encode(TqStream& s) {
    // The first item that cannot be routed ends the encoding with 0. An id added here also needs a
    // case in fetch and in insert.
    for (int id :
         {TQS_CfgStrKeys, TQS_CfgStrValues, TQS_CfgStrFiles, TQS_CfgStrStanzas, TQS_CfgStrLines, TQS_CfgStrKinds})
        if (!route_variable(s, id_of(id))) return 0;
    return 1;
}

Element* ConfigStringContainer::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        case TQS_CfgStrKeys: return string_array(keys);
        case TQS_CfgStrValues: return string_array(values);
        case TQS_CfgStrFiles: return string_array(files);
        case TQS_CfgStrStanzas: return string_array(stanzas);
        case TQS_CfgStrLines: return int_array(lines);
        case TQS_CfgStrKinds: return int_array(kinds);
        default: return nullptr;
    }
}

// Stores one decoded item and releases the element on every path, so the caller must not use it
// afterwards. An unknown id counts as success, while a known id with an element of the wrong type
// returns 0.
int ConfigStringContainer::insert(TQ_Specification id, Element* e) {
    bool ok = true;
    switch (static_cast<int>(id)) {
        case TQS_CfgStrKeys: ok = take_strings(e, &keys); break;
        case TQS_CfgStrValues: ok = take_strings(e, &values); break;
        case TQS_CfgStrFiles: ok = take_strings(e, &files); break;
        case TQS_CfgStrStanzas: ok = take_strings(e, &stanzas); break;
        case TQS_CfgStrLines: ok = take_ints(e, &lines); break;
        case TQS_CfgStrKinds: ok = take_ints(e, &kinds); break;
        default: break; // an item of a newer writer: ignored
    }
    if (e) tq_release_element(e);
    return ok ? 1 : 0;
}

void ConfigStringContainer::registerAllocator() {
    context_factory().add_context_allocator(TQ_CONFIG_STRING_CONTAINER_TYPE, make_config_strings);
}

// ---- TqStanza -----------------------------------------------------------------

TqStanza::~TqStanza() {
    // Drops only the references this stanza took in addMember; a member that someone else still
    // references outlives it.
    for (TqStanza* m : members_) m->rel_ref(kMemberTag);
}

int TqStanza::encode(TqStream& s) {
    // Keys have to go before values: insert calls keysChanged when the values arrive, and by then
    // the matching keys must be in place.
    if (!route_variable(s, id_of(TQS_StanzaName)) || !route_variable(s, id_of(TQS_StanzaKeys)) ||
        !route_variable(s, id_of(TQS_StanzaValues)))
        return 0;
    // A stanza without members leaves the item out altogether, so the decoding side gets no insert
    // call for it.
    return members_.empty() || route_variable(s, id_of(TQS_StanzaMembers));
}

Element* TqStanza::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        case TQS_StanzaName: return Element::allocate_string(name_.c_str());
        case TQS_StanzaKeys: return string_array(keys_);
        case TQS_StanzaValues: return string_array(values_);
        case TQS_StanzaMembers: {
            // The members keep their references: the array only lends them.
            auto* a = new ArrayElement(TQ_ELEM_CONTEXT);
            for (TqStanza* m : members_) a->add(m);
            return a;
        }
        default: return nullptr;
    }
}

// Takes over the element and releases it at the end whatever the outcome. 0 is returned for a
// known item whose element has the wrong type or an unacceptable member; an unknown id is ignored
// and gives 1.
int TqStanza::insert(TQ_Specification id, Element* e) {
    bool ok = true;
    switch (static_cast<int>(id)) {
        case TQS_StanzaName: {
            if (e && e->type() == TQ_ELEM_STRING) {
                string t;
                e->to_string(t);
                name_ = t.c_str();
            } else {
                ok = false;
            }
            break;
        }
        case TQS_StanzaKeys: ok = take_strings(e, &keys_); break;
        case TQS_StanzaValues:
            ok = take_strings(e, &values_);
            // Derived settings are refreshed only when both tables have the same length. With
            // three keys and two values the tables are stored, but keysChanged is not called.
            if (ok && keys_.size() == values_.size()) keysChanged();
            break;
        case TQS_StanzaMembers: {
            auto* a = dynamic_cast<ArrayElement*>(e);
            ok = a != nullptr;
            // Every element is checked before the first one is added, so a single bad member
            // leaves the member list as it was. It must be a stanza, of a type this stanza
            // accepts, and pass its own content check.
            for (int i = 0; ok && i < a->elements.size(); ++i) {
                auto* m = dynamic_cast<TqStanza*>(a->elements[i]);
                if (!m || !acceptsMember(m->sub_type()) || !m->verify_content()) ok = false;
            }
            if (ok) {
                // The static_cast relies on the dynamic_cast in the loop above. addMember takes
                // its own reference here, before the array is released below.
                for (int i = 0; i < a->elements.size(); ++i) addMember(static_cast<TqStanza*>(a->elements[i]));
            }
            break;
        }
        default: break;
    }
    if (e) tq_release_element(e);
    return ok ? 1 : 0;
}

// Adds a member or replaces the one with the same type and name, in its old position, so a pair of
// type and name occurs once. Members of different types may share a name. Null is ignored.
void TqStanza::addMember(TqStanza* member) {
    if (!member) return;
    // The new reference is taken before the old one is dropped. When the same object is added
    // again, the other order could free it in between.
    member->get_ref(kMemberTag);
    for (TqStanza*& m : members_) {
        if (m->sub_type() == member->sub_type() && m->name() == member->name()) {
            m->rel_ref(kMemberTag);
            m = member;
            return;
        }
    }
    members_.push_back(member);
}

// Returns a borrowed pointer: no reference is taken, so it holds only as long as the stanza keeps
// the member. The name is compared exactly, with regard to case.
TqStanza* TqStanza::findMember(int type, const std::string& name) const {
    for (TqStanza* m : members_)
        if (m->sub_type() == type && m->name() == name) return m;
    return nullptr;
}

// The fallback applies only when the key is absent. A key that is present with a value
// tq_parse_bool refuses gives false, even if the fallback is true.
bool TqStanza::getBool(const std::string& key, bool fallback) const {
    std::string v;
    if (!get(key, &v)) return fallback;
    bool b = false;
    return tq_parse_bool(v, &b) && b;
}

// ---- TqMCluster ----------------------------------------------------------------------

TqMCluster::TqMCluster() : TqStanza(TQ_STANZA_MCLUSTER), changeBits_(32) {}

// Rebuilds the two flags that come from the keys and leaves the other bits alone, so a cluster
// already marked up stays up when its keys are replaced. A key that has gone clears its flag.
void TqMCluster::keysChanged() {
    int configured =
        (getBool("MAIN_SCALE_ACROSS_CLUSTER") ? kMain : 0) | (getBool("ALLOW_SCALE_ACROSS_JOBS") ? kLocalPart : 0);
    flags_ = (flags_ & ~(kMain | kLocalPart)) | configured;
}

int TqMCluster::flagIsSet(int mask) {
    static const char* fn = "Boolean TqMCluster::flagIsSet(int)";
    cluster_cm_lock.pr(fn, "cluster_cm_lock");
    int set = (flags_ & mask) != 0 ? 1 : 0;
    cluster_cm_lock.v(fn, "cluster_cm_lock");
    return set;
}

// Returns 1 only when the up flag really flips, so a second call with the same argument returns 0.
// The change bit below does not depend on that: it is set on every call while its index lies
// within the vector.
int TqMCluster::set_cluster_up(int up) {
    static const char* fn = "bool_t TqMCluster::set_cluster_up(Boolean)";
    cluster_cm_lock.p(fn, "cluster_cm_lock");
    int changed = 0;
    if (up && !(flags_ & kUp)) {
        flags_ |= kUp;
        changed = 1;
    } else if (!up && (flags_ & kUp)) {
        flags_ &= ~kUp;
        changed = 1;
    }
    int index = kFieldClusterUp - kChangeBase - 1;
    if (index >= 0 && index < changeBits_.size()) changeBits_ += index;
    cluster_cm_lock.v(fn, "cluster_cm_lock");
    return changed;
}

void TqMCluster::setRuntimeFlags(int mask, bool on) {
    static const char* fn = "void TqMCluster::setRuntimeFlags(int, bool)";
    // The flags derived from the keys are taken out of the mask, so run-time callers cannot alter
    // them; they belong to keysChanged.
    mask &= ~(kMain | kLocalPart);
    cluster_cm_lock.p(fn, "cluster_cm_lock");
    flags_ = on ? (flags_ | mask) : (flags_ & ~mask);
    cluster_cm_lock.v(fn, "cluster_cm_lock");
}

void TqMCluster::requestRemoteCMContact(TqMCluster*) {}

int TqMCluster::queueCM(OutboundTransAction* tx) {
    if (!tx) return 0;
    dprintfx(D_ALWAYS, "TqMCluster: Cluster %s has no central manager queue; transaction %d not sent.\n",
             name().c_str(), tx->command());
    // Nothing is sent and 0 is returned. Taking a reference and dropping it again lets go of a
    // transaction that no one else references, so a caller without a reference of its own must not
    // touch it after this call.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
}

// ---- TqRegion ------------------------------------------------------------------------

namespace {
// The region's change bits by field.
int region_bit(int spec) {
    switch (spec) {
        case TqRegion::kFieldActiveRegMgr: return 0;
        case TQS_AdapterHeartbeatInterval: return 1;
        case TQS_AdapterHeartbeatRetries: return 2;
        default: return -1;
    }
}
} // namespace

// Three change bits, for the indices 0 to 2 that region_bit hands out. A further field there needs
// a larger count here.
TqRegion::TqRegion() : TqStanza(TQ_STANZA_REGION), changed_(3) {}

void TqRegion::keysChanged() {
    std::string v;
    int n = 0;
    // The default applies when the key is missing, is not a number or is below 1: "45" gives 45,
    // "0" gives 30. The short-circuit order matters, since n is shared by both lines and is read
    // only after a successful parse. The setters below repeat the defaults 30 and 2, so both
    // places must change together.
    interval_ = get("ADAPTER_HEARTBEAT_INTERVAL", &v) && tq_parse_int(v, &n) && n > 0 ? n : 30;
    retries_ = get("ADAPTER_HEARTBEAT_RETRIES", &v) && tq_parse_int(v, &n) && n > 0 ? n : 2;
    managers_ = get("REGION_MGR_LIST", &v) ? tq_split_config_list(v) : std::vector<std::string>();
}

// Every accessor holds the region's lock exclusively, readers too.
void TqRegion::get_name(std::string& out) {
    static const char* fn = "void TqRegion::get_name(string&)";
    lock_.p(fn, "region");
    out = name();
    lock_.v(fn, "region");
}

void TqRegion::get_activeRegMgr(std::string& out) {
    static const char* fn = "void TqRegion::get_activeRegMgr(string&)";
    lock_.p(fn, "region");
    out = activeRegMgr_;
    lock_.v(fn, "region");
}

// The name is marked changed also when it is the one stored: a region
// manager that announces itself again is passed on again.
void TqRegion::set_activeRegMgr(const std::string& mgr) {
    static const char* fn = "void TqRegion::set_activeRegMgr(string)";
    lock_.p(fn, "region");
    activeRegMgr_ = mgr;
    changed_ += region_bit(kFieldActiveRegMgr);
    lock_.v(fn, "region");
}

// A value other than the stored one is stored, a value below 1 as the
// default; an equal value changes nothing.
void TqRegion::set_adapterHeartbeatInterval(int seconds) {
    static const char* fn = "void TqRegion::set_adapterHeartbeatInterval(int)";
    lock_.p(fn, "region");
    if (interval_ != seconds) {
        interval_ = seconds < 1 ? 30 : seconds;
        changed_ += region_bit(TQS_AdapterHeartbeatInterval);
    }
    lock_.v(fn, "region");
}

// Follows the rule of the interval setter, with 2 as the default. The argument is compared before
// it is corrected: 0 against a stored 2 stores 2 again and sets the change bit.
void TqRegion::set_adapterHeartbeatRetries(int retries) {
    static const char* fn = "void TqRegion::set_adapterHeartbeatRetries(int)";
    lock_.p(fn, "region");
    if (retries_ != retries) {
        retries_ = retries < 1 ? 2 : retries;
        changed_ += region_bit(TQS_AdapterHeartbeatRetries);
    }
    lock_.v(fn, "region");
}

int TqRegion::get_adapterHeartbeatInterval() {
    static const char* fn = "int TqRegion::get_adapterHeartbeatInterval()";
    lock_.p(fn, "region");
    int v = interval_;
    lock_.v(fn, "region");
    return v;
}

int TqRegion::get_adapterHeartbeatRetries() {
    static const char* fn = "int TqRegion::get_adapterHeartbeatRetries()";
    lock_.p(fn, "region");
    int v = retries_;
    lock_.v(fn, "region");
    return v;
}

// Hands out a copy made under the lock, so the caller can walk the list while the region's keys
// are replaced.
void TqRegion::get_region_mgr_list(std::vector<std::string>& out) {
    static const char* fn = "void TqRegion::get_region_mgr_list(Vector<string>&)";
    lock_.p(fn, fn);
    out = managers_;
    lock_.v(fn, fn);
}

bool TqRegion::isChanged(int spec) const { return changed_.test(region_bit(spec)) != 0; }

// ---- TqMachineGroupInstance -------------------------------------------------------------

namespace {
constexpr const char* kInstanceTag = "TqMachineGroupInstance members";
constexpr const char* kGroupInstanceTag = "TqMachineGroup instances";
constexpr uint64_t D_MACHINE_GROUP = D_MACHINE | D_DAEMON;
} // namespace

TqMachineGroupInstance::~TqMachineGroupInstance() {
    // There is one reference for each listed machine, because addMachine does not list a machine
    // twice.
    for (TqMachine* m : members_) m->rel_ref(kInstanceTag);
}

// Sends the attributes only; the member machines are not part of the encoded form. Each side keeps
// its own membership through addMachine and removeMachine.
int TqMachineGroupInstance::encode(TqStream& s) {
    return route_variable(s, id_of(TQS_StanzaName)) && route_variable(s, id_of(TQS_InstanceGroup)) &&
           route_variable(s, id_of(TQS_StanzaKeys)) && route_variable(s, id_of(TQS_StanzaValues));
}

Element* TqMachineGroupInstance::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        case TQS_StanzaName: return Element::allocate_string(name_.c_str());
        case TQS_InstanceGroup: return Element::allocate_string(group_.c_str());
        case TQS_StanzaKeys: return string_array(keys_);
        case TQS_StanzaValues: return string_array(values_);
        default: return nullptr;
    }
}

int TqMachineGroupInstance::insert(TQ_Specification id, Element* e) {
    bool ok = true;
    switch (static_cast<int>(id)) {
        case TQS_StanzaName:
        case TQS_InstanceGroup: {
            if (e && e->type() == TQ_ELEM_STRING) {
                string t;
                e->to_string(t);
                (static_cast<int>(id) == TQS_StanzaName ? name_ : group_) = t.c_str();
            } else {
                ok = false;
            }
            break;
        }
        case TQS_StanzaKeys: ok = take_strings(e, &keys_); break;
        case TQS_StanzaValues: ok = take_strings(e, &values_); break;
        default: break;
    }
    if (e) tq_release_element(e);
    return ok ? 1 : 0;
}

void TqMachineGroupInstance::setAttribute(const std::string& key, const std::string& value) {
    table_set(keys_, values_, key, value);
}

bool TqMachineGroupInstance::attribute(const std::string& key, std::string* value) const {
    return table_get(keys_, values_, key, value);
}

// Copies name, group and attributes but not the member machines, so no references change hands and
// this object's members stay.
void TqMachineGroupInstance::copyFrom(const TqMachineGroupInstance& other) {
    name_ = other.name_;
    group_ = other.group_;
    keys_ = other.keys_;
    values_ = other.values_;
}

// Two instances are similar when group and attributes agree; their own names and members do not
// count. Both tables are brought to upper-case keys and sorted, so order and key spelling make no
// difference: Speed=1, OS=x equals os=x, SPEED=1. Values are compared with regard to case, so OS=X
// would differ.
bool TqMachineGroupInstance::isSimilar(const TqMachineGroupInstance& other) const {
    if (group_ != other.group_) return false;
    auto table = [](const TqMachineGroupInstance& i) {
        std::vector<std::pair<std::string, std::string>> t;
        for (size_t n = 0; n < i.keys_.size() && n < i.values_.size(); ++n)
            t.emplace_back(upper(i.keys_[n]), i.values_[n]);
        std::sort(t.begin(), t.end());
        return t;
    };
    return table(*this) == table(other);
}

int TqMachineGroupInstance::size() {
    static const char* fn = TQ_FUNC;
    memberMachinesLock.pr(fn, "memberMachinesLock");
    int n = static_cast<int>(members_.size());
    memberMachinesLock.v(fn, "memberMachinesLock");
    return n;
}

void TqMachineGroupInstance::addMachine(TqMachine* m) {
    if (!m) return;
    static const char* fn = TQ_FUNC;
    memberMachinesLock.p(fn, "memberMachinesLock");
    // A machine already listed is left alone. A second entry would take a second reference, while
    // removeMachine erases one entry and drops one.
    if (std::find(members_.begin(), members_.end(), m) == members_.end()) {
        m->get_ref(kInstanceTag);
        members_.push_back(m);
    }
    memberMachinesLock.v(fn, "memberMachinesLock");
}

// Returns whether the machine was a member. Its reference is dropped after the lock is released,
// so that a machine whose last reference this was is not destroyed while the lock is held.
bool TqMachineGroupInstance::removeMachine(TqMachine* m) {
    static const char* fn = TQ_FUNC;
    memberMachinesLock.p(fn, "memberMachinesLock");
    auto it = std::find(members_.begin(), members_.end(), m);
    bool found = it != members_.end();
    if (found) members_.erase(it);
    memberMachinesLock.v(fn, "memberMachinesLock");
    if (found) m->rel_ref(kInstanceTag);
    return found;
}

// Compares pointers, not names: another record for the same host is not a member.
bool TqMachineGroupInstance::hasMachine(TqMachine* m) {
    static const char* fn = TQ_FUNC;
    memberMachinesLock.pr(fn, "memberMachinesLock");
    bool found = std::find(members_.begin(), members_.end(), m) != members_.end();
    memberMachinesLock.v(fn, "memberMachinesLock");
    return found;
}

// ---- TqMachineGroup --------------------------------------------------------------------

TqMachineGroup::~TqMachineGroup() {
    for (TqMachineGroupInstance* i : instances_) i->rel_ref(kGroupInstanceTag);
    // The table can contain null entries, which memberTable makes for stanzas without a name.
    for (TqMachine* m : machines_)
        if (m) m->rel_ref(TQ_FUNC);
}

void tq_configure_machine(TqMachine& m) {
    std::string v;
    if (m.configValue("speed", &v)) {
        char* end = nullptr;
        double speed = std::strtod(v.c_str(), &end);
        // The whole text must be a finite number above zero: "1.5" is taken, while "1.5x", "0",
        // "inf" and "nan" leave the machine's speed as it was.
        if (end != v.c_str() && *end == '\0' && speed > 0.0 && std::isfinite(speed)) m.set_machine_speed(speed);
    }
    if (m.configValue("feature", &v)) m.set_feature_list(tq_split_config_list(v));
    if (m.configValue("pool_list", &v)) {
        std::vector<int> pools;
        // Words that are not numbers or are negative are dropped one by one: "1", "-2" and "3"
        // give pools 1 and 3. The list is set even when none is left.
        for (const std::string& w : tq_split_config_list(v)) {
            int n = 0;
            if (tq_parse_int(w, &n) && n >= 0) pools.push_back(n);
        }
        m.set_pool_list(pools);
    }
    m.initAdapters();
}

// Builds the machine records from the machine stanzas on first use and returns the same table from
// then on. Members added to the group after that first call do not appear in it. The lock covers
// the building; callers read the returned table without it, which works because the table is not
// altered once built.
std::vector<TqMachine*>& TqMachineGroup::memberTable() const {
    std::lock_guard<std::mutex> g(machinesLock_);
    if (!built_) {
        built_ = true;
        for (TqStanza* m : members()) {
            if (m->sub_type() != TQ_STANZA_MACHINE) continue;
            if (m->name().empty()) {
                // A stanza without a name keeps its place as a null entry, so positions still
                // match the order of the machine stanzas. Code that walks the table has to test
                // for null.
                machines_.push_back(nullptr);
                continue;
            }
            auto* rec = new TqMachine(m->name().c_str());
            rec->get_ref(TQ_FUNC);
            rec->assign_machine_group(name());
            // The keys have to be set before tq_configure_machine, which reads its settings
            // through configValue.
            rec->setConfigKeys(m->keys(), m->values());
            tq_configure_machine(*rec);
            machines_.push_back(rec);
        }
    }
    return machines_;
}

const std::vector<TqMachine*>& TqMachineGroup::machines() { return memberTable(); }

// The machine is returned with an extra reference that the caller must drop. Null means that no
// machine has exactly this name.
TqMachine* TqMachineGroup::findMachine(const std::string& n) {
    for (TqMachine* m : machines()) {
        if (m && n == m->name().c_str()) {
            m->get_ref(TQ_FUNC);
            return m;
        }
    }
    return nullptr;
}

// Finds the instance that lists the machine and returns it with a reference for the caller to
// drop. The reference is taken under the lock, so removeInstance cannot release the instance in
// between. Here instancesLock_ is held while memberMachinesLock is taken; other code must not take
// the two in the opposite order.
TqMachineGroupInstance* TqMachineGroup::instanceOf(TqMachine* m) {
    std::lock_guard<std::mutex> g(instancesLock_);
    for (TqMachineGroupInstance* i : instances_) {
        if (i->hasMachine(m)) {
            i->get_ref(TQ_FUNC);
            return i;
        }
    }
    return nullptr;
}

TqMachineGroupInstance* TqMachineGroup::findSimilarInstance(const TqMachineGroupInstance& like) {
    std::lock_guard<std::mutex> g(instancesLock_);
    for (TqMachineGroupInstance* i : instances_) {
        if (i->isSimilar(like)) {
            i->get_ref(TQ_FUNC);
            return i;
        }
    }
    return nullptr;
}

void TqMachineGroup::addInstance(TqMachineGroupInstance* inst) {
    if (!inst) return;
    std::lock_guard<std::mutex> g(instancesLock_);
    // The serial number only grows, so a name is not used again after its instance is removed:
    // group "batch" makes batch.1, batch.2 and so on. Any name the instance had before is
    // overwritten.
    inst->setName(name() + "." + std::to_string(++instanceSerial_));
    inst->setGroupName(name());
    inst->get_ref(kGroupInstanceTag);
    instances_.push_back(inst);
}

void TqMachineGroup::removeInstance(TqMachineGroupInstance* inst) {
    TqMachineGroupInstance* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(instancesLock_);
        auto it = std::find(instances_.begin(), instances_.end(), inst);
        if (it == instances_.end()) return;
        gone = *it;
        instances_.erase(it);
    }
    // The list's reference is dropped outside the lock, since the instance's destructor may run
    // here and release its machines.
    gone->rel_ref(kGroupInstanceTag);
}

int TqMachineGroup::instanceCount() {
    std::lock_guard<std::mutex> g(instancesLock_);
    return static_cast<int>(instances_.size());
}

// Decodes a machine's report and moves the machine to the instance that matches it. Say a and b
// report equal attributes to group g: both join g.1. If b then reports others, it leaves for a new
// g.2; if a follows, it joins g.2 and the empty g.1 is removed. Returns 0 for a null machine or an
// unreadable report, which leaves the instances as they were.
int TqMachineGroup::receiveInstance(TqStream& s, TqMachine* m, const char* from) {
    static const char* fn = TQ_FUNC;
    if (!m) return 0;
    auto* fresh = new TqMachineGroupInstance;
    fresh->get_ref(fn);
    if (TqMachineGroupInstance* was = instanceOf(m)) {
        // Starting from the machine's present attributes means that an item missing from the
        // report keeps its old value.
        fresh->copyFrom(*was);
        was->rel_ref(fn);
    }
    fresh->setGroupName(name());
    // Read without holding the group: a startd that sends slowly holds up
    // nobody else's report.
    s.decode();
    Element* e = fresh;
    if (!Element::route_decode(s, e) || e != fresh || !fresh->verify_content()) {
        if (e && e != fresh) tq_release_element(e);
        dprintfx(D_ALWAYS, "Cannot receive TqMachineGroupInstance update info from startd at %s\n",
                 from ? from : m->name().c_str());
        fresh->rel_ref(fn);
        return 0;
    }
    // The startd names its group's instance; the group is ours.
    fresh->setGroupName(name());
    // Finding and moving must be one step: two machines reporting the same new attributes at once
    // would otherwise both find no similar instance and each add one. The current instance is
    // looked up again because it may have changed while the report was being read.
    std::lock_guard<std::mutex> serial(receiveLock_);
    TqMachineGroupInstance* cur = instanceOf(m);
    bool same = false;
    if (cur) {
        cur->memberMachinesLock.pr(fn, "memberMachinesLock");
        same = cur->isSimilar(*fresh);
        cur->memberMachinesLock.v(fn, "memberMachinesLock");
    }
    if (!same) {
        // The search comes before the removal, and its reference keeps the found instance alive.
        // It is not cur, whose attributes have just proved different.
        TqMachineGroupInstance* similar = findSimilarInstance(*fresh);
        if (cur) {
            dprintfx(D_MACHINE_GROUP, "%s: removing machine %s from cur_mgi %s.\n", fn, m->name().c_str(),
                     cur->name().c_str());
            cur->removeMachine(m);
            // An instance without machines is taken off the list; the reference held in cur keeps
            // the object valid until the end of the method.
            if (cur->size() == 0) removeInstance(cur);
        }
        if (similar) {
            dprintfx(D_MACHINE_GROUP, "%s: adding machine %s to similar_mgi %s.\n", fn, m->name().c_str(),
                     similar->name().c_str());
            similar->addMachine(m);
            similar->rel_ref(fn);
        } else {
            addInstance(fresh);
            dprintfx(D_MACHINE_GROUP, "%s: adding machine %s to new_mgi %s.\n", fn, m->name().c_str(),
                     fresh->name().c_str());
            fresh->addMachine(m);
        }
    }
    // Drops the reference taken at the start. If the report was added as a new instance, the list
    // holds its own reference; otherwise the object ends here.
    fresh->rel_ref(fn);
    if (cur) cur->rel_ref(fn);
    return 1;
}

// ---- TqCluster ---------------------------------------------------------------------------

TqCluster::~TqCluster() { setMCluster(nullptr); }

// The reference is taken while the lock is held; otherwise setMCluster could drop the last one
// between reading the pointer and counting. The caller must release a non-null result.
TqMCluster* TqCluster::getMCluster() {
    readLock.pr();
    TqMCluster* c = mcluster_;
    if (c) c->get_ref(TQ_FUNC);
    readLock.v();
    return c;
}

// Takes the new reference before the swap, so setting the record that is already there does not
// free it. The old one is released after the lock, which keeps its destructor out of the locked
// section.
void TqCluster::setMCluster(TqMCluster* c) {
    if (c) c->get_ref(TQ_FUNC);
    readLock.p();
    TqMCluster* old = mcluster_;
    mcluster_ = c;
    readLock.v();
    if (old) old->rel_ref(TQ_FUNC);
}

int TqCluster::isScaleAcrossMain() {
    static const char* tag = "Boolean TqCluster::isScaleAcrossMain()";
    if (multiCluster_ == 0) return 0;
    TqMCluster* c = getMCluster();
    if (!c) return 0;
    int main = (c->flags() & TqMCluster::kMain) ? 1 : 0;
    c->rel_ref(tag);
    return main;
}

// The main role takes precedence: a cluster with both flags set answers 0 here and 1 in
// isScaleAcrossMain. Without the multi-cluster setting or the record, both answer 0.
int TqCluster::isScaleAcrossLocal() {
    static const char* tag = "Boolean TqCluster::isScaleAcrossLocal()";
    if (multiCluster_ == 0) return 0;
    TqMCluster* c = getMCluster();
    if (!c) return 0;
    int flags = c->flags();
    c->rel_ref(tag);
    if (flags & TqMCluster::kMain) return 0;
    return (flags & TqMCluster::kLocalPart) ? 1 : 0;
}

void TqCluster::requestRemoteCMContact(TqMCluster* remote) {
    static const char* fn = TQ_FUNC;
    // The lock stays held during the call, which keeps the record in place. The called method must
    // therefore not call setMCluster on this cluster.
    readLock.pr(fn, fn);
    if (mcluster_) mcluster_->requestRemoteCMContact(remote);
    readLock.v(fn, fn);
}

TqRegion* TqCluster::getRegion(const std::string& n) {
    // The cast holds because findMember returns only members whose type is the region type. A
    // region that is found carries a reference for the caller to drop.
    auto* r = static_cast<TqRegion*>(findMember(TQ_STANZA_REGION, n));
    if (r) r->get_ref(TQ_FUNC);
    return r;
}

// Replaces name, keys and values with those of a parsed stanza; members are kept. Repeated keys
// are copied as they come, and get then finds the first. keysChanged runs last because it reads
// the finished tables.
void TqStanza::setFrom(const ConfigStanza& s) {
    name_ = s.label;
    keys_.clear();
    values_.clear();
    for (const ConfigEntry& e : s.entries) {
        keys_.push_back(e.key);
        values_.push_back(e.value);
    }
    keysChanged();
}

bool TqStanza::get(const std::string& key, std::string* value) const { return table_get(keys_, values_, key, value); }

void TqStanza::set(const std::string& key, const std::string& value) { table_set(keys_, values_, key, value); }

// ---- registration and building ----------------------------------------------

void tq_register_config_records() {
    static std::once_flag once;
    std::call_once(once, []() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(TQ_STANZA_CLASS, make_class);
        f.add_context_allocator(TQ_STANZA_USER, make_user);
        f.add_context_allocator(TQ_STANZA_GROUP, make_group);
        f.add_context_allocator(TQ_STANZA_CLUSTER, make_cluster);
        f.add_context_allocator(TQ_STANZA_MCLUSTER, make_mcluster);
        f.add_context_allocator(TQ_STANZA_MACHINE_GROUP, make_machine_group);
        f.add_context_allocator(TQ_STANZA_REGION, make_region);
        f.add_context_allocator(TQ_STANZA_MACHINE, make_machine_stanza);
        f.add_context_allocator(TQ_MACHINE_GROUP_INSTANCE, make_machine_group_instance);
        TqMachineRecord::registerAllocator();
        ConfigStringContainer::registerAllocator();
    });
}

TqStanza* tq_new_stanza(int type) {
    TqStanza* s = nullptr;
    switch (type) {
        case TQ_STANZA_CLASS: s = new TqClass; break;
        case TQ_STANZA_USER: s = new TqUser; break;
        case TQ_STANZA_GROUP: s = new TqGroup; break;
        case TQ_STANZA_CLUSTER: s = new TqCluster; break;
        case TQ_STANZA_MCLUSTER: s = new TqMCluster; break;
        case TQ_STANZA_MACHINE_GROUP: s = new TqMachineGroup; break;
        case TQ_STANZA_REGION: s = new TqRegion; break;
        case TQ_STANZA_MACHINE: s = new TqMachineStanza; break;
        default: return nullptr;
    }
    // The caller owns this reference and must drop it. An unknown type returns null before this
    // point.
    s->get_ref("TqStanza* tq_new_stanza(int)");
    return s;
}

std::vector<TqStanza*> tq_stanzas_from_files(const ConfigFileSet& set, StanzaKind kind) {
    std::vector<TqStanza*> out;
    int type = kind == StanzaKind::Region    ? TQ_STANZA_REGION
               : kind == StanzaKind::Machine ? TQ_STANZA_MACHINE
                                             : stanza_kind_type_code(kind);
    std::vector<const ConfigStanza*> all = set.stanzasOf(kind);
    // The first pass takes the stanzas labelled "default", the second the others in the order
    // stanzasOf gives them: b, default, a comes out as default, b, a. Each record in the result
    // carries one reference for the caller to release.
    for (int pass = 0; pass < 2; ++pass) {
        for (const ConfigStanza* cs : all) {
            if ((cs->label == "default") != (pass == 0)) continue;
            TqStanza* s = tq_new_stanza(type);
            if (!s) return out;
            s->setFrom(*cs);
            out.push_back(s);
        }
    }
    return out;
}

// ---- buffers ------------------------------------------------------------------------

bool tq_encode_stanza_buffer(const std::vector<std::pair<std::string, Context*>>& pairs, unsigned routeWord, datum* out,
                             std::string* error) {
    // The result is cleared first, so *out is empty on failure. On success it holds memory that
    // the caller must free.
    out->dptr = nullptr;
    out->dsize = 0;
    datum d{nullptr, 0};
    bool ok = true;
    {
        // The stream lives in its own block so that it is finished with d before d is freed or
        // handed over.
        TqStream s(&d, XDR_ENCODE);
        s.setRouteFlag(routeWord);
        for (const auto& p : pairs) {
            StringElement name(string(p.first.c_str()));
            Element* e = &name;
            if (!tq_route_item(s, e)) {
                *error = "Error routing " + std::string(p.second ? p.second->type_name() : "stanza") + " key, " +
                         p.first + ", into buffer.";
                ok = false;
                break;
            }
            e = p.second;
            if (!tq_route_item(s, e)) {
                *error = "Error routing " + std::string(p.second ? p.second->type_name() : "stanza") + " object, " +
                         p.first + ", into buffer.";
                ok = false;
                break;
            }
        }
        if (ok) {
            // The buffer is a row of names and objects closed by an integer: two stanzas give
            // name, object, name, object, -1. The decoder recognises the end by the element not
            // being a string, so the type matters and not the number.
            IntElement end(-1);
            Element* e = &end;
            ok = tq_route_item(s, e) != 0;
            if (!ok) *error = "Error routing the end of the stanza list into buffer.";
        }
        if (ok && !flush_into(s)) {
            *error = "Error flushing the stanza buffer.";
            ok = false;
        }
    }
    if (!ok) {
        free(d.dptr);
        return false;
    }
    *out = d;
    return true;
}

bool tq_decode_stanza_buffer(const datum& in, unsigned routeWord, const char* typeName, const StanzaTarget& target,
                             const StanzaAdopt& adopt, std::string* error) {
    // Works on a copy of the datum, so the caller's pointer stays as it was even when the
    // placeholder byte is put in.
    datum d = in;
    static char none = 0;
    if (!d.dptr) d.dptr = &none; // an empty buffer reads as a failed name
    TqStream s(&d, XDR_DECODE);
    s.setRouteFlag(routeWord);
    // Each round reads a name and then its object. After a failure in a later round, the stanzas
    // of earlier rounds have already been filled in or adopted; it is up to the caller to discard
    // them.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            if (e) tq_release_element(e);
            *error = std::string("Cannot route ") + typeName + " name";
            dprintfx(D_ALWAYS, "Cannot route %s name\n", typeName);
            return false;
        }
        if (!e || e->type() != TQ_ELEM_STRING) {
            if (e) tq_release_element(e);
            return true; // the end of the list
        }
        string t;
        e->to_string(t);
        tq_release_element(e);
        std::string name = t.c_str();
        // When target supplies a record, the object is decoded into it; with null, the decoder has
        // to create one, which needs the registered allocators.
        Context* into = target ? target(name) : nullptr;
        Element* obj = into;
        if (!Element::route_decode(s, obj) || !obj || obj->type() != TQ_ELEM_CONTEXT ||
            !static_cast<Context*>(obj)->verify_content()) {
            // Only an object made by the decoder is released here; the one from target still
            // belongs to the caller.
            if (obj && obj != into) tq_release_element(obj);
            *error = std::string("Cannot route ") + typeName + " stanza " + name;
            dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", typeName, name.c_str());
            return false;
        }
        if (obj != into) {
            auto* rec = static_cast<Context*>(obj);
            // A new record comes without a reference, so one is held around adopt. If adopt does
            // not take its own, or there is no adopt function, the record is gone after the
            // release. A record supplied by target is not passed to adopt.
            rec->get_ref("bool tq_decode_stanza_buffer()");
            if (adopt) adopt(name, rec);
            rec->rel_ref("bool tq_decode_stanza_buffer()");
        }
    }
}

// Encodes a single container, without name or end mark, so its buffer cannot be read by
// tq_decode_stanza_buffer. Ownership is the same as there: the caller frees *out after success,
// and it is empty after failure.
bool tq_encode_config_strings(ConfigStringContainer& c, unsigned routeWord, datum* out) {
    out->dptr = nullptr;
    out->dsize = 0;
    datum d{nullptr, 0};
    bool ok;
    {
        TqStream s(&d, XDR_ENCODE);
        s.setRouteFlag(routeWord);
        Element* e = &c;
        ok = tq_route_item(s, e) && flush_into(s);
    }
    if (!ok) {
        free(d.dptr);
        return false;
    }
    *out = d;
    return true;
}

bool tq_decode_config_strings(const datum& in, unsigned routeWord, ConfigStringContainer* c) {
    dprintfx(D_CONFIG, "Read ConfigStringContainer.\n");
    datum d = in;
    static char none = 0;
    if (!d.dptr) d.dptr = &none;
    TqStream s(&d, XDR_DECODE);
    s.setRouteFlag(routeWord);
    Element* e = c;
    // The container must have been filled in place: a different object in e counts as a failure.
    // The consistency check comes last because it needs all the items. After false, the container
    // may be partly filled.
    if (!Element::route_decode(s, e) || e != c || !c->consistent()) {
        dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
        return false;
    }
    return true;
}
