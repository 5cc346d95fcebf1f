// Threads of the class library.
//
// Every thread is started through Thread::start, detached, and runs its body
// holding one shared hold of the configuration lock; whatever holds of the
// configuration lock and of the global control lock it still has when the
// body returns are given back then.  Thread::start answers an index >= 0 on
// success and -errno on failure (logged).
//
// The global control lock serialises a daemon's transactions.  It is
// re-entrant per thread by a count: loseControl() undoes one gainControl()
// and does nothing for a thread that does not hold it.  A thread waiting for
// it gives up its shared configuration holds meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Machine;
class TransAction;

struct ThreadAttrs {
    size_t stack_size = 0; // 0: the system default
};

// What the runtime keeps for each thread.
struct ThreadRecord {
    Machine* peer_machine = nullptr;    // the peer of the request being served
    TransAction* transaction = nullptr; // the transaction the thread runs
    int control_count = 0;              // gainControl() depth
    int index = 0;                      // 0: not started through Thread::start
    std::string name;
};

class ThreadList {
public:
    // The number of threads started through Thread::start that are running.
    int count() const;
};

class Thread {
public:
    virtual ~Thread() = default;

    static Thread* origin_thread;
    static ThreadList active_thread_list;
    static ThreadAttrs default_attrs;

    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flags, const char* name);

    static void gainControl();
    static void loseControl();
    // Nonzero while the calling thread holds the global control lock.
    static int holdsControl();

    // Waits until every thread started so far has entered its body.
    static void synchronize();
    // Waits up to `ms` (clock time) until no started thread runs; answers
    // true when none does.
    static bool wait_till_idle(int64_t ms);

    // The calling thread's record.
    static ThreadRecord& self();
    static Machine* peer_machine();
    static void set_peer_machine(Machine* m);
    static TransAction* current_transaction();
    static void set_current_transaction(TransAction* t);
    static const char* name();

    // The origin thread's start operation; the static forms come here.
    virtual int startThread(ThreadAttrs& attrs, void (*body)(void*), void* arg, int flags, const char* name);
};
