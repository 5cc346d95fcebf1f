// The runtime services a transaction needs from the thread family, in one
// place: the global control hold and the thread's current transaction.
#pragma once

#include <sys/types.h>

#include "tqrapi/stream/FileDesc.h"

class TransAction;
class Machine;

namespace tqtrans {
void gainControl();
void loseControl();
// Whether the calling thread holds the global control hold.
bool holdsControl();
void setCurrentTransaction(TransAction* t);
void setPeerMachine(Machine* m);

// The proven identity of the process at the other end of a Unix stream
// connection (the kernel's peer credentials, taken at accept).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The credentials of the calling thread's connection; null when it is not
// a Unix stream connection.
const PeerCredentials* peerCredentials();
void setPeerCredentials(const PeerCredentials* c);
// A shared hold of the configuration lock for the work of one request,
// and its release.
void configShared();
void configRelease();
// For its lifetime, every wait of the calling thread for a peer (a read
// or a write on any connection that cannot go on at once) runs without the
// thread's shared holds of the configuration lock: they are given up for
// the wait and taken back after it.  What the thread read from the
// configuration before a wait is its own copy; a reconfiguration may come
// in between.  A thread that holds the global control hold keeps its holds
// (a writer that took the lock meanwhile and then asked for the control
// hold would wait for it for ever).  Nests.
class PeerWaitsUnlocked : private FileDesc::PeerWait {
public:
    PeerWaitsUnlocked();
    ~PeerWaitsUnlocked() override;
    PeerWaitsUnlocked(const PeerWaitsUnlocked&) = delete;
    PeerWaitsUnlocked& operator=(const PeerWaitsUnlocked&) = delete;

private:
    void begin() override;
    void end() override;
    FileDesc::PeerWait* outer_;
    int given_ = 0;
};
// Waits the given milliseconds on the library's clock (the test clock when
// one is installed).
void sleepMs(int ms);
} // namespace tqtrans
