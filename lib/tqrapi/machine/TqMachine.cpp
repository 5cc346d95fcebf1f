#include "tqrapi/machine/TqMachine.h"

#include <cctype>
#include <cmath>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqtypes.h"

namespace {

constexpr uint64_t D_HEARTBEAT = 0x20000ULL;
constexpr uint64_t D_CLUSTER_ATTRIBUTE = 0x800000000ULL;

bool same(int a, int b) { return a == b; }
bool same(long long a, long long b) { return a == b; }
// Exact comparison; a value that is not a number never equals anything.
bool same(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }
bool same(const std::string& a, const std::string& b) { return a == b; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TqMachine::TqMachine(const char* name) : Machine(name), changeBits_(kChangeBits) {}

TqMachine::~TqMachine() = default;

template <class T>
void TqMachine::store(T& field, const T& value, int spec) {
  if (same(field, value)) return;
  field = value;
  markChanged(spec);
}

void TqMachine::markChanged(int spec) {
  int index = spec - changeBase_ - 1;
  if (index >= 0 && index < changeBits_.size()) changeBits_ += index;
}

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
void TqMachine::set_master_node_exclusive(int v) {
  store(masterNodeExclusive_, v, TQS_MachineMasterNodeExclusive);
}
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
  if (!(v > 0.0)) v = 0.0;
  store(hierarchicalLevelDelay_, v, TQS_MachineHierLevelDelay);
}
void TqMachine::set_large_page_free(long long v) { store(largePageFree_, v, TQS_MachineLargePageFree); }
void TqMachine::set_startd_microsec_time(int v) { store(startdMicrosecTime_, v, TQS_MachineStartdMicrosecTime); }

void TqMachine::setConfigKeys(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  keys_ = keys;
  values_ = values;
  values_.resize(keys_.size());
}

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

void TqMachine::set_step_list(const std::vector<std::string>* list) {
  steps_.clear();
  if (list) append_step_list(*list);
}

void TqMachine::append_step_list(const std::vector<std::string>& list) {
  steps_.insert(steps_.end(), list.begin(), list.end());
}

void TqMachine::append_step(const std::string& step) { steps_.push_back(step); }

HeartbeatStatus_t TqMachine::machineHeartbeatStatusValue() const {
  if (dprintf_flag_is_set(D_HEARTBEAT))
    dprintfx(0x2000000ULL, "HB: %s: %s heartbeat state is %d\n",
             "virtual HeartbeatStatus_t TqMachine::machineHeartbeatStatusValue() const", name().c_str(),
             static_cast<int>(heartbeat_));
  return heartbeat_;
}

void TqMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
  if (dprintf_flag_is_set(D_HEARTBEAT))
    dprintfx(0x2020000ULL, "%s: %s heartbeat state is set to  %d\n",
             "virtual void TqMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t)", name().c_str(),
             static_cast<int>(status));
  heartbeat_ = status;
}

int TqMachine::reInit() {
  if (isHybridType()) return 1;
  if (default_is_initialized()) {
    init(name());
    return 1;
  }
  return 0;
}

// ---- TqClusterAttribute -----------------------------------------------------

TqClusterAttribute::~TqClusterAttribute() {
  for (auto& m : machines_) m.first->rel_ref("TqClusterAttribute::~TqClusterAttribute()");
}

void TqClusterAttribute::addMachine(TqMachine* m, int status) {
  if (!m) return;
  m->get_ref("void TqClusterAttribute::addMachine(TqMachine*, int)");
  machines_.emplace_back(m, status);
}

namespace {
bool attribute_ref_trace() {
  return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_CLUSTER_ATTRIBUTE);
}
}  // namespace

int TqClusterAttribute::get_ref(const char* tag) {
  int n = Context::get_ref(tag);
  if (attribute_ref_trace())
    dprintfx(D_ALWAYS, "+REF(TQCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n, tag ? tag : "NULL");
  return n;
}

int TqClusterAttribute::rel_ref(const char* tag) {
  int n = Context::rel_ref(tag);
  if (attribute_ref_trace())
    dprintfx(D_ALWAYS, "-REF(TQCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n, tag ? tag : "NULL");
  return n;
}
