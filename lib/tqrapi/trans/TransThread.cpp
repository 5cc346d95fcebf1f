// Placeholder until the thread family is in the tree.
#include "tqrapi/trans/TransThread.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {
std::recursive_mutex g_control;
thread_local int t_holds = 0;
thread_local Machine* t_peer = nullptr;
const char* t_dummy = nullptr;
} // namespace

namespace tqtrans {
void gainControl() {
    if (t_holds++ == 0) g_control.lock();
}
void loseControl() {
    if (t_holds == 0) return;
    t_holds = 0;
    g_control.unlock();
}
bool holdsControl() { return t_holds > 0; }
void setCurrentTransaction(TransAction*) {}
void setPeerMachine(Machine* m) { t_peer = m; }
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
thread_local const char* t_entry = nullptr;
}
const char* currentEntryName() { return t_entry; }
void setCurrentEntryName(const char* name) { t_entry = name; }
const char* commandName() {
    (void)t_dummy;
    return program_invocation_short_name;
}
} // namespace tqtrans
