// The resource manager's machine record: the class library's record of a
// machine with the values its startd reports (TqMachine, whose lock is the
// record's), and the status words and the configuration mark that the
// daemon shell reads.  Every record the library makes in this daemon is one
// (ResMgrDaemon::allocResMgrMachine).
#pragma once

#include <atomic>
#include "tqrapi/machine/TqMachine.h"

class ResMgrMachine : public TqMachine {
public:
    // Status bits of the flag word.
    static constexpr int SCHEDD_UP = 0x2;
    // The machine spoke to the resource manager through a report
    // transaction since a reread last took it down for leaving the
    // configuration.
    static constexpr int SEEN = 0x200;

    explicit ResMgrMachine(const char* name);
    ~ResMgrMachine() override;

    // The record's own lock ("machine record lock" in traces).
    void writeLock(const char* caller);
    void writeUnlock(const char* caller);
    void readLock(const char* caller);
    void readUnlock(const char* caller);

    // The flag word and the second status word; the caller holds the lock.
    int flags() const { return flags_; }
    void setFlags(int bits) { flags_ |= bits; }
    void clearFlags(int bits) { flags_ &= ~bits; }
    int status2() const { return status2_; }
    void setStatus2(int v) { status2_ = v; }
    bool fenced() const { return fenced_; }
    void setFenced(bool f) { fenced_ = f; }

    // Whether the current configuration names this machine: its mark
    // equals the daemon's configuration generation.
    bool isCurrent(int generation) const { return configGeneration_.load() == generation; }
    void markCurrent(int generation) { configGeneration_.store(generation); }

    // Readies the record for the configuration just read; the caller holds
    // the lock for writing.
    void resdInit(const char* name);
    // The machine left the cluster's view: its schedd is down and it
    // counts as unseen.  The caller holds the lock for writing.
    void machine_down();
    // The machine's schedd is down.  The caller holds the lock for writing.
    void schedd_down();

    static Machine* alloc(const char* name);

private:
    int flags_ = 0;
    int status2_ = 0;
    bool fenced_ = false;
    std::atomic<int> configGeneration_{-1};
};
