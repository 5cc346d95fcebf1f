/*
 * Holds the attributes a machine reports and moves them between processes as tagged fields.
 * Setters built on store compare first and set a change bit only when the value differs. The
 * kFields table ties an identifier to its getter and setter; TqMachineRecord walks it to encode
 * and looks identifiers up in it for fetch and insert. The name is encoded first, because a
 * decoding record creates its TqMachine from the name and has nowhere to put a field that comes
 * earlier. On update routes only fields with a set bit travel, and their bits are cleared once all
 * have been encoded.
 */
#include "tqrapi/machine/TqMachine.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"

namespace {

// These overloads decide for store whether a value has changed; the field's type selects one.
bool same(int a, int b) { return a == b; }
bool same(long long a, long long b) { return a == b; }
// Exact comparison; a value that is not a number never equals anything.
bool same(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }
bool same(const std::string& a, const std::string& b) { return a == b; }
// Lists compare element by element and in order, so replacing pools {1, 2} by {2, 1} counts as a
// change.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    return a == b;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The bit vector gets kChangeBits as its size, which bounds the identifiers that markChanged and
// clearChanged can act on.
TqMachine::TqMachine(const char* name) : Machine(name), changeBits_(kChangeBits) {}

TqMachine::~TqMachine() = default;

// With 0.5 held, storing 0.5 does nothing and storing 0.7 writes the field and marks it. An equal
// value does not clear a bit left by an earlier change, so that change still waits for its update.
// A NaN is never equal, so storing one marks the field each time.
template <class T>
void TqMachine::store(T& field, const T& value, int spec) {
    if (same(field, value)) return;
    field = value;
    markChanged(spec);
}

// Identifiers count from just after changeBase_: changeBase_ + 1 is bit 0 and changeBase_ + 5 is
// bit 4. One that falls outside the vector is ignored. The += on the vector sets the single bit at
// that index.
void TqMachine::markChanged(int spec) {
    int index = spec - changeBase_ - 1;
    if (index >= 0 && index < changeBits_.size()) changeBits_ += index;
}

// Undoes markChanged with the same index and range test; -= takes out that one bit and leaves the
// others.
void TqMachine::clearChanged(int spec) {
    int index = spec - changeBase_ - 1;
    if (index >= 0 && index < changeBits_.size()) changeBits_ -= index;
}

bool TqMachine::isChanged(int spec) const { return changeBits_.test(spec - changeBase_ - 1) != 0; }

void TqMachine::set_architecture(const std::string& v) { store(architecture_, v, TQS_MachineArchitecture); }
void TqMachine::set_custom_metric(int v) { store(customMetric_, v, TQS_MachineCustomMetric); }
void TqMachine::set_disk(long long v) { store(disk_, v, TQS_MachineDisk); }
void TqMachine::set_keyboard_idle(int v) { store(keyboardIdle_, v, TQS_MachineKeyboardIdle); }
void TqMachine::set_load_average(double v) { store(loadAverage_, v, TQS_MachineLoadAverage); }
void TqMachine::set_tmp(long long v) { store(tmp_, v, TQS_MachineTmp); }
void TqMachine::set_master_node_exclusive(int v) { store(masterNodeExclusive_, v, TQS_MachineMasterNodeExclusive); }
void TqMachine::set_opsys(const std::string& v) { store(opsys_, v, TQS_MachineOpsys); }
void TqMachine::set_startd_configtime(int v) { store(startdConfigtime_, v, TQS_MachineStartdConfigtime); }
void TqMachine::set_startd_running(int v) { store(startdRunning_, v, TQS_MachineStartdRunning); }
void TqMachine::set_startd_enteredstate(int v) { store(startdEnteredstate_, v, TQS_MachineStartdEnteredstate); }
void TqMachine::set_startd_state(const std::string& v) { store(startdState_, v, TQS_MachineStartdState); }
void TqMachine::set_pages_paged_in(long long v) { store(pagesPagedIn_, v, TQS_MachinePagesPagedIn); }
void TqMachine::set_pages_paged_out(long long v) { store(pagesPagedOut_, v, TQS_MachinePagesPagedOut); }
void TqMachine::set_pages_freed(long long v) { store(pagesFreed_, v, TQS_MachinePagesFreed); }
void TqMachine::set_pages_scanned(long long v) { store(pagesScanned_, v, TQS_MachinePagesScanned); }
void TqMachine::set_free_real_memory(long long v) { store(freeRealMemory_, v, TQS_MachineFreeRealMemory); }
void TqMachine::set_hierarchical_level_delay(double v) {
    // The test is negated so that NaN, for which v > 0.0 is false, becomes 0.0 together with the
    // negative values. Doing this before store means that -1 arriving while 0.0 is held is no
    // change.
    if (!(v > 0.0)) v = 0.0;
    store(hierarchicalLevelDelay_, v, TQS_MachineHierLevelDelay);
}
void TqMachine::set_large_page_free(long long v) { store(largePageFree_, v, TQS_MachineLargePageFree); }
void TqMachine::set_startd_microsec_time(int v) { store(startdMicrosecTime_, v, TQS_MachineStartdMicrosecTime); }
void TqMachine::set_machine_speed(double v) { store(speed_, v, TQS_MachineSpeed); }
void TqMachine::set_feature_list(const std::vector<std::string>& v) { store(features_, v, TQS_MachineFeatureList); }
void TqMachine::set_pool_list(const std::vector<int>& v) { store(pools_, v, TQS_MachinePoolList); }
void TqMachine::set_cpus(int v) { store(cpus_, v, TQS_MachineCpus); }
void TqMachine::set_large_page_size(long long v) { store(largePageSize_, v, TQS_MachineLargePageSize); }
void TqMachine::set_large_page_count(long long v) { store(largePageCount_, v, TQS_MachineLargePageCount); }
void TqMachine::set_large_page_real_memory(long long v) {
    store(largePageRealMemory_, v, TQS_MachineLargePageRealMemory);
}
void TqMachine::set_total_real_memory(long long v) { store(totalRealMemory_, v, TQS_MachineTotalRealMemory); }
void TqMachine::set_real_memory(long long v) { store(realMemory_, v, TQS_MachineRealMemory); }
void TqMachine::set_subnet(const std::string& v) { store(subnet_, v, TQS_MachineSubnet); }
void TqMachine::set_swap_space(long long v) { store(swapSpace_, v, TQS_MachineSwapSpace); }

// Compares and replaces the list as a whole: with {a, b} held, setting a leaves {a} and marks the
// field, while with {a} held it does nothing.
void TqMachine::setCurrentRunpolicy(const std::string& policy) {
    store(runpolicies_, std::vector<std::string>{policy}, TQS_MachineCurrentRunpolicy);
}

void TqMachine::addCurrentRunpolicy(const std::string& policy) {
    for (const std::string& p : runpolicies_)
        if (p == policy) return;
    // The append bypasses store, so the bit has to be set by hand. A policy already in the list
    // has returned before this point and leaves no mark.
    runpolicies_.push_back(policy);
    markChanged(TQS_MachineCurrentRunpolicy);
}

// Down takes precedence: a state of "Running" with a down heartbeat gives down, and without one
// gives up. An empty state with no down heartbeat stays unknown. The text match is exact,
// including case. The result is 1 only when the status moved, so a caller can act on transitions
// alone.
int TqMachine::evaluateMachineStatus() {
    MachineStatus now = MACHINE_STATUS_UNKNOWN;
    if (startdState_ == "Down" || heartbeat_ == HB_STATUS_DOWN)
        now = MACHINE_STATUS_DOWN;
    else if (!startdState_.empty())
        now = MACHINE_STATUS_UP;
    if (now == status_) return 0;
    status_ = now;
    return 1;
}

// Splits the configured value at commas and white space, keeping the first occurrence of each name
// in order: "en0, en1 en0" gives en0 and en1 and returns 2. Without the key the list ends up empty
// and the result is 0.
int TqMachine::initAdapters() {
    adapters_.clear();
    std::string v;
    if (configValue("adapter_stanzas", &v)) {
        std::string cur;
        auto flush = [&] {
            // The empty test absorbs runs of separators, such as the comma and blank in "en0,
            // en1", which would otherwise add an empty name.
            if (!cur.empty() && std::find(adapters_.begin(), adapters_.end(), cur) == adapters_.end())
                adapters_.push_back(cur);
            cur.clear();
        };
        for (char c : v) {
            if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
                flush();
            else
                cur.push_back(c);
        }
        // The last name usually has no separator after it, so it is still in cur when the loop
        // ends.
        flush();
    }
    return static_cast<int>(adapters_.size());
}

void TqMachine::cancelTransactions() { deleteQueues(); }

void TqMachine::setConfigKeys(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    keys_ = keys;
    values_ = values;
    // Keeps both lists the same length, which configValue relies on when it uses a key's index for
    // values_. Missing values become empty strings and surplus ones are dropped.
    values_.resize(keys_.size());
}

// Ignores case by comparing upper-cased copies. The first matching key wins when a key is
// repeated, and *value is left untouched when none matches.
bool TqMachine::configValue(const std::string& key, std::string* value) const {
    std::string k = upper(key);
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (upper(keys_[i]) == k) {
            *value = values_[i];
            return true;
        }
    }
    return false;
}

// A null list just empties the steps. Neither this nor the two append methods look for duplicates.
void TqMachine::set_step_list(const std::vector<std::string>* list) {
    steps_.clear();
    if (list) append_step_list(*list);
}

void TqMachine::append_step_list(const std::vector<std::string>& list) {
    steps_.insert(steps_.end(), list.begin(), list.end());
}

void TqMachine::append_step(const std::string& step) { steps_.push_back(step); }

// The D_DAEMON flag only gates the log line, which goes out under D_HEARTBEAT; the returned value
// does not depend on it.
HeartbeatStatus_t TqMachine::machineHeartbeatStatusValue() const {
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n",
                 "virtual HeartbeatStatus_t TqMachine::machineHeartbeatStatusValue() const", name().c_str(),
                 static_cast<int>(heartbeat_.load()));
    return heartbeat_.load();
}

// Only the heartbeat value changes here. The up or down status follows when evaluateMachineStatus
// is next called, so call that afterwards if the status matters.
void TqMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_DAEMON | D_HEARTBEAT, "%s: %s heartbeat state is set to  %d\n",
                 "virtual void TqMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t)", name().c_str(),
                 static_cast<int>(status));
    heartbeat_ = status;
}

// A hybrid type reports success without being initialised again. Any other machine runs init under
// its own name, but only when the defaults are initialised; otherwise nothing is done and the
// result is 0.
int TqMachine::reInit() {
    if (isHybridType()) return 1;
    if (default_is_initialized()) {
        init(name());
        return 1;
    }
    return 0;
}

void TqMachine::setHeartbeatStatusInt(int v) {
    // Values come off the wire as plain integers, so one outside the enumeration's range is turned
    // into unknown before the cast.
    if (v < HB_STATUS_UNKNOWN || v > HB_STATUS_NOT_MONITORED) v = HB_STATUS_UNKNOWN;
    setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(v));
}

// Assigned without store, so no change bit is set here; the same holds for setAdapterHeartbeat and
// setAdapterWords. markChanged has to be called for the adapter list to travel in an update.
void TqMachine::setAdapterList(const std::vector<TqAdapterInfo>& list) { adapterList_ = list; }

// Updates every interface with that address and returns how many there were, so 0 means the
// address is not in the list.
int TqMachine::setAdapterHeartbeat(const std::string& address, int status) {
    int n = 0;
    for (TqAdapterInfo& a : adapterList_)
        if (a.address == address) {
            a.heartbeat = status;
            ++n;
        }
    return n;
}

// The table's getter type returns a reference, so the words are built into a member that outlives
// the call. The next call overwrites them, so copy the result if it must be kept.
const std::vector<std::string>& TqMachine::adapterWords() const {
    adapterWords_ = tq_adapter_words(adapterList_);
    return adapterWords_;
}

void TqMachine::setAdapterWords(const std::vector<std::string>& words) {
    std::vector<TqAdapterInfo> list;
    // Parsed into a local list first; words that do not parse leave the present adapter list in
    // place.
    if (tq_adapters_from_words(words, &list)) adapterList_ = std::move(list);
}

// ---- the machine encoding ---------------------------------------------------------

namespace {

// A startd-reported field: its identifier, its reader and its setter (one
// pair by the value's kind).
struct MachineField {
    // An entry sets one getter and its matching setter and leaves the other pointers null.
    // field_value and set_field find the kind by looking for the pointer that is set and take int
    // list as the last case, so an entry without a pair would be called through null.
    int spec;
    const std::string& (TqMachine::*getStr)() const = nullptr;
    void (TqMachine::*setStr)(const std::string&) = nullptr;
    int (TqMachine::*getInt)() const = nullptr;
    void (TqMachine::*setInt)(int) = nullptr;
    long long (TqMachine::*getInt64)() const = nullptr;
    void (TqMachine::*setInt64)(long long) = nullptr;
    double (TqMachine::*getDouble)() const = nullptr;
    void (TqMachine::*setDouble)(double) = nullptr;
    const std::vector<std::string>& (TqMachine::*getStrList)() const = nullptr;
    void (TqMachine::*setStrList)(const std::vector<std::string>&) = nullptr;
    const std::vector<int>& (TqMachine::*getIntList)() const = nullptr;
    void (TqMachine::*setIntList)(const std::vector<int>&) = nullptr;
};

// These four macros fill the members by position, so the number of nullptrs must match the order
// of the pointers in MachineField. Inserting or moving a member means changing them too.
#define TQ_STR(spec, get, set) \
    MachineField { spec, &TqMachine::get, &TqMachine::set }
#define TQ_INT(spec, get, set) \
    MachineField { spec, nullptr, nullptr, &TqMachine::get, &TqMachine::set }
#define TQ_I64(spec, get, set) \
    MachineField { spec, nullptr, nullptr, nullptr, nullptr, &TqMachine::get, &TqMachine::set }
#define TQ_DBL(spec, get, set) \
    MachineField { spec, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &TqMachine::get, &TqMachine::set }
// The list macros name the members instead. Their first parameter is called id because a parameter
// called spec would also be substituted into the designator .spec.
#define TQ_STRS(id, get, set) \
    MachineField { .spec = id, .getStrList = &TqMachine::get, .setStrList = &TqMachine::set }
#define TQ_INTS(id, get, set) \
    MachineField { .spec = id, .getIntList = &TqMachine::get, .setIntList = &TqMachine::set }

// The startd-reported fields, in the order they travel.
const MachineField kFields[] = {
    TQ_STR(TQS_MachineArchitecture, architecture, set_architecture),
    TQ_INT(TQS_MachineCustomMetric, customMetric, set_custom_metric),
    TQ_I64(TQS_MachineDisk, disk, set_disk),
    TQ_INT(TQS_MachineKeyboardIdle, keyboardIdle, set_keyboard_idle),
    TQ_DBL(TQS_MachineLoadAverage, loadAverage, set_load_average),
    TQ_I64(TQS_MachineTmp, tmp, set_tmp),
    TQ_INT(TQS_MachineMasterNodeExclusive, masterNodeExclusive, set_master_node_exclusive),
    TQ_STR(TQS_MachineOpsys, opsys, set_opsys),
    TQ_INT(TQS_MachineStartdConfigtime, startdConfigtime, set_startd_configtime),
    TQ_INT(TQS_MachineStartdRunning, startdRunning, set_startd_running),
    TQ_INT(TQS_MachineStartdEnteredstate, startdEnteredstate, set_startd_enteredstate),
    TQ_STR(TQS_MachineStartdState, startdState, set_startd_state),
    TQ_I64(TQS_MachinePagesPagedIn, pagesPagedIn, set_pages_paged_in),
    TQ_I64(TQS_MachinePagesPagedOut, pagesPagedOut, set_pages_paged_out),
    TQ_I64(TQS_MachinePagesFreed, pagesFreed, set_pages_freed),
    TQ_I64(TQS_MachinePagesScanned, pagesScanned, set_pages_scanned),
    TQ_I64(TQS_MachineFreeRealMemory, freeRealMemory, set_free_real_memory),
    TQ_DBL(TQS_MachineHierLevelDelay, hierarchicalLevelDelay, set_hierarchical_level_delay),
    TQ_I64(TQS_MachineLargePageFree, largePageFree, set_large_page_free),
    TQ_INT(TQS_MachineStartdMicrosecTime, startdMicrosecTime, set_startd_microsec_time),
    TQ_INT(TQS_MachineCpus, get_cpus, set_cpus),
    TQ_DBL(TQS_MachineSpeed, get_machine_speed, set_machine_speed),
    TQ_I64(TQS_MachineRealMemory, get_real_memory, set_real_memory),
    TQ_STR(TQS_MachineSubnet, get_subnet, set_subnet),
    TQ_I64(TQS_MachineSwapSpace, get_swap_space, set_swap_space),
    TQ_I64(TQS_MachineLargePageSize, get_large_page_size, set_large_page_size),
    TQ_I64(TQS_MachineLargePageCount, get_large_page_count, set_large_page_count),
    TQ_I64(TQS_MachineLargePageRealMemory, get_large_page_real_memory, set_large_page_real_memory),
    TQ_I64(TQS_MachineTotalRealMemory, get_total_real_memory, set_total_real_memory),
    TQ_STRS(TQS_MachineFeatureList, get_feature_list, set_feature_list),
    TQ_INTS(TQS_MachinePoolList, get_pool_list, set_pool_list),
    TQ_INT(TQS_MachineScheddState, get_schedd_state, set_schedd_state),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_RUNNING, scheddCount<TqMachine::SCHEDD_RUNNING>,
           setScheddCount<TqMachine::SCHEDD_RUNNING>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_STARTING, scheddCount<TqMachine::SCHEDD_STARTING>,
           setScheddCount<TqMachine::SCHEDD_STARTING>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_PENDING, scheddCount<TqMachine::SCHEDD_PENDING>,
           setScheddCount<TqMachine::SCHEDD_PENDING>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_IDLE, scheddCount<TqMachine::SCHEDD_IDLE>,
           setScheddCount<TqMachine::SCHEDD_IDLE>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_IDLE15, scheddCount<TqMachine::SCHEDD_IDLE15>,
           setScheddCount<TqMachine::SCHEDD_IDLE15>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_HELD, scheddCount<TqMachine::SCHEDD_HELD>,
           setScheddCount<TqMachine::SCHEDD_HELD>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_REMOVED, scheddCount<TqMachine::SCHEDD_REMOVED>,
           setScheddCount<TqMachine::SCHEDD_REMOVED>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_REMOVE_PENDING, scheddCount<TqMachine::SCHEDD_REMOVE_PENDING>,
           setScheddCount<TqMachine::SCHEDD_REMOVE_PENDING>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_COMPLETED, scheddCount<TqMachine::SCHEDD_COMPLETED>,
           setScheddCount<TqMachine::SCHEDD_COMPLETED>),
    TQ_INT(TQS_MachineScheddCounts + TqMachine::SCHEDD_NOT_RUN, scheddCount<TqMachine::SCHEDD_NOT_RUN>,
           setScheddCount<TqMachine::SCHEDD_NOT_RUN>),
    TQ_INT(TQS_MachineScheddTotalJobs, get_schedd_total_jobs, set_schedd_total_jobs),
    TQ_STRS(TQS_MachineAdapterList, adapterWords, setAdapterWords),
    TQ_INT(TQS_MachineHeartbeatStatus, heartbeatStatusInt, setHeartbeatStatusInt),
};

#undef TQ_STR
#undef TQ_INT
#undef TQ_I64
#undef TQ_DBL
#undef TQ_STRS
#undef TQ_INTS

// Linear search that returns the first match, so an identifier may stand in the table only once.
// Null means the identifier is not a field of the table; the machine name is among those, and its
// callers handle it separately.
const MachineField* field_of(int spec) {
    for (const MachineField& f : kFields)
        if (f.spec == spec) return &f;
    return nullptr;
}

Element* field_value(const TqMachine& m, int spec) {
    const MachineField* f = field_of(spec);
    if (!f) return nullptr;
    // The arrow binds tighter than .*, so f->getStr is read first and then applied to m.
    if (f->getStr) return Element::allocate_string((m.*f->getStr)().c_str());
    if (f->getInt) return Element::allocate_int((m.*f->getInt)());
    if (f->getInt64) return Element::allocate_int64((m.*f->getInt64)());
    if (f->getDouble) return Element::allocate_float((m.*f->getDouble)());
    if (f->getStrList) {
        // set_field takes a string list only from an array whose elem_type is TQ_ELEM_STRING, so
        // the kind given here has to agree with that test.
        auto* a = new ArrayElement(TQ_ELEM_STRING);
        for (const std::string& v : (m.*f->getStrList)()) a->add(new StringElement(v.c_str()));
        return a;
    }
    // The other kinds have returned by now, so the entry must be an int list.
    auto* a = new ArrayElement(TQ_ELEM_INT);
    for (int v : (m.*f->getIntList)()) a->add(new IntElement(v));
    return a;
}

// Hands a decoded value to the field's setter; false when the element is
// not of the field's kind.
bool set_field(TqMachine& m, const MachineField& f, Element* e) {
    if (f.setStr) {
        // The kind is checked before converting, so a number sent for a text field is refused and
        // not turned into text.
        if (e->type() != TQ_ELEM_STRING) return false;
        string t;
        e->to_string(t);
        (m.*f.setStr)(t.c_str());
        return true;
    }
    if (f.setInt) {
        int v = 0;
        if (e->type() != TQ_ELEM_INT || !e->to_int(v)) return false;
        (m.*f.setInt)(v);
        return true;
    }
    if (f.setInt64) {
        long long v = 0;
        // A plain int is accepted too, since it fits without loss. The int branch above does not
        // accept an int64, which might not fit.
        if ((e->type() != TQ_ELEM_INT64 && e->type() != TQ_ELEM_INT) || !e->to_int64(v)) return false;
        (m.*f.setInt64)(v);
        return true;
    }
    if (f.setDouble) {
        double v = 0;
        if (e->type() != TQ_ELEM_FLOAT || !e->to_float(v)) return false;
        (m.*f.setDouble)(v);
        return true;
    }
    // Anything but an array leaves this null, and both list branches below treat null as the wrong
    // kind. The cast is made only after the type test.
    auto* a = e->type() == TQ_ELEM_ARRAY ? static_cast<ArrayElement*>(e) : nullptr;
    if (f.setStrList) {
        SimpleVector<string> v;
        // The vector is filled before the setter runs, so a list that fails to convert leaves the
        // machine's old one alone.
        if (!a || a->elem_type != TQ_ELEM_STRING || !a->to_vector(v)) return false;
        std::vector<std::string> list;
        for (int i = 0; i < v.size(); ++i) list.push_back(v[i].c_str());
        (m.*f.setStrList)(list);
        return true;
    }
    SimpleVector<int> v;
    if (!a || a->elem_type != TQ_ELEM_INT || !a->to_vector(v)) return false;
    std::vector<int> list;
    for (int i = 0; i < v.size(); ++i) list.push_back(v[i]);
    (m.*f.setIntList)(list);
    return true;
}

// Names the record's hold on its machine; get_ref and rel_ref are given the same tag so that the
// two can be paired.
constexpr const char* kRecordTag = "TqMachineRecord";

Context* make_machine_record() { return new TqMachineRecord; }

} // namespace

void tq_mark_local_changes(Machine* local, const std::vector<int>& fields) {
    // Clearing runs first because the local machine may itself be in the index; in the other order
    // its new marks would be wiped. The visitor runs under the shared index lock, so it must not
    // call anything that locks the index again.
    Machine::machineNamePath([&](Machine* m) {
        if (auto* t = dynamic_cast<TqMachine*>(m))
            for (int spec : fields) t->clearChanged(spec);
    });
    // The cast gives null for a null pointer and for a record that is not a TqMachine, and both
    // are skipped. The fields are marked whether or not their values changed, so the next update
    // carries them.
    if (auto* t = dynamic_cast<TqMachine*>(local))
        for (int spec : fields) t->markChanged(spec);
}

// The low 24 bits hold the code and the next four the receiver; higher bits are ignored.
// 0x03000013 splits into code 19 and receiver 3 and is an update, while 0x04000013 has receiver 4
// and is not.
bool tq_machine_update_route(unsigned routeWord) {
    unsigned code = routeWord & 0xFFFFFFu;
    unsigned receiver = (routeWord >> 24) & 0xFu;
    return (code == 19 || code == 20) && (receiver == 3 || receiver == 12);
}

// The reference keeps the machine alive as long as the record. A record may also start without a
// machine, and then insert supplies one.
TqMachineRecord::TqMachineRecord(TqMachine* machine) : machine_(machine) {
    if (machine_) machine_->get_ref(kRecordTag);
}

// Gives back the one reference taken by the constructor or by insert. A machine that insert
// created is deleted here unless someone else has taken a reference.
TqMachineRecord::~TqMachineRecord() {
    if (machine_) machine_->rel_ref(kRecordTag);
}

// Returns 0 without writing anything when there is no machine, and 0 as soon as one field fails to
// route, by which time earlier fields may already be in the stream.
int TqMachineRecord::encode(TqStream& s) {
    if (!machine_) return 0;
    if (!route_variable(s, static_cast<TQ_Specification>(TQS_MachineName))) return 0;
    const bool update = tq_machine_update_route(s.routeFlag());
    std::vector<int> sent;
    for (const MachineField& f : kFields) {
        // Other routes send the whole table whatever the bits say and leave the bits set, so a
        // full record does not use up changes that an update has yet to report.
        if (update && !machine_->isChanged(f.spec)) continue;
        if (!route_variable(s, static_cast<TQ_Specification>(f.spec))) return 0;
        sent.push_back(f.spec);
    }
    // Cleared only once every changed field was encoded: a failed send keeps
    // them marked for the next report.
    if (update)
        for (int spec : sent) machine_->clearChanged(spec);
    return 1;
}

// Null means there is no machine or the identifier is unknown. The name is answered here because
// it has no table entry.
Element* TqMachineRecord::fetch(TQ_Specification id) {
    if (!machine_) return nullptr;
    if (static_cast<int>(id) == TQS_MachineName) return Element::allocate_string(machine_->name());
    return field_value(*machine_, static_cast<int>(id));
}

// Only the exact text "name" is handled here; other names, and null, go to the base class.
Element* TqMachineRecord::fetch(const char* name) {
    if (name && std::string(name) == "name") return fetch(static_cast<TQ_Specification>(TQS_MachineName));
    return Context::fetch(name);
}

// Takes over the element and releases it on every path, successful or not, so the caller must not
// use it afterwards. The result is 0 for a null element, a value of the wrong kind, an empty name
// for a new machine, another machine's name, or a field that arrives before the name.
int TqMachineRecord::insert(TQ_Specification id, Element* e) {
    bool ok = true;
    const int spec = static_cast<int>(id);
    if (!e) {
        ok = false;
    } else if (spec == TQS_MachineName) {
        string t;
        if (e->type() != TQ_ELEM_STRING) {
            ok = false;
        } else {
            e->to_string(t);
            if (!machine_) {
                ok = t.length() > 0;
                if (ok) {
                    // Made directly and not through get_machine, so the decoded values stay apart
                    // from the process's indexed record for that name. The new machine has no
                    // references, and the get_ref that follows makes this record its holder.
                    machine_ = new TqMachine(t.c_str());
                    machine_->get_ref(kRecordTag);
                }
            } else {
                // A record for one machine does not take another machine's report.
                ok = std::string(t.c_str()) == machine_->name().c_str();
            }
        }
    } else if (const MachineField* f = field_of(spec)) {
        // A field before the name has no machine to go to.
        ok = machine_ && set_field(*machine_, *f, e);
    }
    // Identifiers of a newer sender are ignored.
    if (e) tq_release_element(e);
    // An identifier that matched no branch leaves ok true, so one unknown field does not fail the
    // rest of the record.
    return ok ? 1 : 0;
}

// Registers the maker under type 6. Its records start without a machine and receive one when
// insert sees the name.
void TqMachineRecord::registerAllocator() { context_factory().add_context_allocator(6, make_machine_record); }
