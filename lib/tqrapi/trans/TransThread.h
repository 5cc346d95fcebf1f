// The runtime services a transaction needs from the thread family, in one
// place: the global control hold and the thread's current transaction.
#pragma once

class TransAction;
class Machine;

namespace tqtrans {
void gainControl();
void loseControl();
// Whether the calling thread holds the global control hold.
bool holdsControl();
void setCurrentTransaction(TransAction* t);
void setPeerMachine(Machine* m);
// A shared hold of the configuration lock for the work of one request,
// and its release.
void configShared();
void configRelease();
// Waits the given milliseconds on the library's clock (the test clock when
// one is installed).
void sleepMs(int ms);
} // namespace tqtrans
