/*
 * Gives the machine record its lock calls, its clock and its lookups. The lock calls forward to
 * the lock inherited from TqMachine and pass the record's name along with the caller. The clock is
 * shared by all records: setClock replaces it and now reads it, both under clockLock.
 */
#include "resmgr/ResMgrMachine.h"

#include "tqrapi/log/dprintf.h"

namespace {
std::mutex clockLock;
std::function<time_t()>& clockFn() {
    static std::function<time_t()> f;
    return f;
}
} // namespace

ResMgrMachine::ResMgrMachine(const char* name) : TqMachine(name) {
    if (startdState() != "Down") set_startd_state("Down");
    dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() = default;

void ResMgrMachine::writeLock(const char* caller) { machineLock.p(caller, name().c_str()); }
void ResMgrMachine::writeUnlock(const char* caller) { machineLock.v(caller, name().c_str()); }
void ResMgrMachine::readLock(const char* caller) { machineLock.pr(caller, name().c_str()); }
void ResMgrMachine::readUnlock(const char* caller) { machineLock.v(caller, name().c_str()); }

time_t ResMgrMachine::now() {
    std::function<time_t()> f;
    {
        // Copied out under the lock and called after its release, so a clock that itself calls
        // setClock does not deadlock.
        std::lock_guard<std::mutex> g(clockLock);
        f = clockFn();
    }
    return f ? f() : ::time(nullptr);
}

void ResMgrMachine::setClock(std::function<time_t()> clock) {
    std::lock_guard<std::mutex> g(clockLock);
    clockFn() = std::move(clock);
}

ResMgrResource* ResMgrMachine::getResource(const std::string& n) {
    for (ResMgrResource& r : resources_)
        if (r.name == n) return &r;
    return nullptr;
}

int ResMgrMachine::machine_prio_compare(const ResMgrMachine* a, const ResMgrMachine* b) {
    return Machine::nameCompare(a->name().c_str(), b->name().c_str());
}
