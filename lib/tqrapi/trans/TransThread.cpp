#include "tqrapi/trans/TransThread.h"

#include <errno.h>

#include "thread/Semaphore.h"
#include "thread/TqClock.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"

namespace tqtrans {

void gainControl() { Thread::gainControl(); }
void loseControl() { Thread::loseControl(); }
bool holdsControl() { return Thread::holdsControl() != 0; }
void setCurrentTransaction(TransAction* t) { Thread::set_current_transaction(t); }
void setPeerMachine(Machine* m) { Thread::set_peer_machine(m); }
void sleepMs(int ms) { TqClock::sleepMs(ms); }

void configShared() { SemaphoreConfig::global().pr(); }
void configRelease() { SemaphoreConfig::global().v(); }

PeerWaitsUnlocked::PeerWaitsUnlocked() : outer_(FileDesc::set_peer_wait(this)) {}
PeerWaitsUnlocked::~PeerWaitsUnlocked() { FileDesc::set_peer_wait(outer_); }
void PeerWaitsUnlocked::begin() {
    // A thread that holds the global control hold keeps its configuration
    // holds: it serves one of the requests that run one at a time, and a
    // writer that took the lock meanwhile and then wanted the control hold
    // would wait for it while it waited to take its holds back.
    given_ = holdsControl() ? 0 : SemaphoreConfig::global().yield_shared();
}
void PeerWaitsUnlocked::end() {
    SemaphoreConfig::global().retake_shared(given_);
    given_ = 0;
}

namespace {
thread_local const char* t_entry = nullptr;
thread_local const PeerCredentials* t_cred = nullptr;
} // namespace
const PeerCredentials* peerCredentials() { return t_cred; }
void setPeerCredentials(const PeerCredentials* c) { t_cred = c; }
const char* currentEntryName() { return t_entry; }
void setCurrentEntryName(const char* name) { t_entry = name; }
const char* commandName() { return program_invocation_short_name; }

} // namespace tqtrans
