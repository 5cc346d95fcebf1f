// Child processes: Process, the process manager and argument lists.
//
// A Process starts one child at a time with fork and execv (never through a
// shell).  In the child: the signal mask and dispositions are reset, the
// standard descriptors are set up, every descriptor above 2 is closed, then
// initialize() runs and then execIt(); a nonzero initialize() or a return
// from execIt() ends the child with exit code 127 after telling the parent,
// which then calls init_failure() or exec_failure() and answers the start
// with a negative errno.
//
// The end of a child is noticed by the process manager: the signal thread's
// SIGCHLD hook (registered once by ProcessMgr::init) and every waiter reap
// the process's own pid with waitpid(pid, WNOHANG), so children of other
// code in the same process are never taken.  While the signal thread is not
// running, a small reaper thread polls the live children instead, so the
// end is noticed (and the event posted) even when nobody waits.  At the end the wait status is
// kept, terminated() runs, and the event given at the start is posted.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "tqrapi/text/tqstring.h"

class SynchronizationEvent;
class Process;

// An argument vector built piece by piece; argv() stays null-terminated.
class ArgList {
public:
    ArgList();
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    ~ArgList();

    // 0, or -1 for a null text or no memory.
    int add(const char* text);
    int add(const char* text, int length);
    // Adds the blank-separated words of `line`; nonzero on failure.
    int make(const char* line);
    void clear();
    int count() const { return static_cast<int>(args_.size()) - 1; }
    char** argv() { return args_.data(); }
    const char* operator[](int i) const;

private:
    std::vector<char*> args_;
};

// The spawn request a Process keeps for its latest start.
struct SpawnRequest {
    int form; // 1: spawnv
    int zero;
    SynchronizationEvent* event;
    int count; // descriptor slots, 0: the child inherits
    int* fds;
    const char* path;
    char* const* argv;
    int last;
};

class ProcessMgr {
public:
    ProcessMgr() = default;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    // First call only: registers the SIGCHLD hook with the signal thread.
    virtual void init();
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Starts the process's spawn request: 0 when the child runs.
    virtual int spawn(Process* p);
    virtual int fork(Process* p);
    // The child of p has ended.
    virtual void post(Process* p);

    // Reaps every ended child of a live Process (the SIGCHLD hook).
    void reapAll();
    bool initialized() const { return initialized_; }

protected:
    virtual ~ProcessMgr() = default;

private:
    friend class Process;
    void add(Process* p);
    void remove(Process* p);
    void ensureReaper();

    std::mutex lock_;
    bool initialized_ = false;
    std::set<Process*> live_;
    std::set<pid_t> orphans_; // children whose Process went away first
    bool reaperRunning_ = false;
};

class ProcessQueuedInterrupt {
public:
    static ProcessMgr* process_manager;
    static int initial_code();
};

class Process {
public:
    // Slot values of spawnv's descriptor array on entry.
    static constexpr int PIPE = -1; // make a pipe; the parent's end comes back
    static constexpr int NUL = -2;  // /dev/null

    Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    virtual ~Process();

    // Starts path with argv and three pipes: fds[0] writes the child's
    // standard input, fds[1] reads its output, fds[2] its error (the caller
    // closes them).  0 when started, negative errno on failure.
    int open(SynchronizationEvent* event, int fds[3], const char* path, char* const argv[]);
    int open(SynchronizationEvent* event, int fds[3], const char* path, ArgList& args);
    // As open with `count` descriptor slots (0 or -1: the child inherits the
    // standard descriptors); a slot >= 0 is given to the child as that
    // standard descriptor.
    int spawnv(SynchronizationEvent* event, int count, int* fds, const char* path, char* const argv[]);
    // The arguments as a null-terminated list after `path`.
    int spawnl(SynchronizationEvent* event, int count, int* fds, const char* path, ...);

    // Runs in the child: execv of the spawn request; returns only on failure.
    virtual int execIt();
    // Runs in the child before execIt; nonzero stops the start.
    virtual int initialize() { return 0; }
    // Parent side, after a failed start.
    virtual void init_failure() {}
    virtual void exec_failure() {}
    // Parent side, when the child has ended (before the event is posted).
    virtual void terminated() {}

    // Sends a signal to a running child; 0, or -1.
    int kill(int sig);
    // Waits for the end: 0 when ended, -1 after timeoutMs (negative: wait
    // as long as it takes).
    int wait(int timeoutMs = -1);
    // Reads the child's output and error pipes to their ends, keeping up to
    // `limit` bytes of each (more is read and dropped), and waits for the
    // child.  At the time-out the child is killed (SIGKILL) and reaped and
    // the answer is -ETIMEDOUT; otherwise 0.  Closes both descriptors.
    int readAll(int outFd, int errFd, ::string& out, ::string& err, int timeoutMs, size_t limit = 1 << 20);
    // Collects what is on a (standard error) pipe until its end or the
    // time-out, appends it to `text` and, with flags & 1, logs each line as
    // "<tag>: <line>".  Answers the bytes read, or negative on a read error.
    static int reportStdErr(int fd, const char* tag, int flags, ::string& text, int timeoutMs = 30000,
                            size_t limit = 1 << 20);

    pid_t pid() const;
    bool running() const;
    bool ended() const;
    // The wait status of the ended child (0 until then).
    int status() const;
    // True for an exit with code 0; an end by a signal is a failure.
    bool succeeded() const;
    // The exit code, or -1 when the child did not exit normally.
    int exitCode() const;

    const SpawnRequest* spawnRequest() const { return request_; }

private:
    friend class ProcessMgr;
    int startChild();
    bool tryReap();
    void finish(int status);

    SpawnRequest* request_ = nullptr;
    pid_t pid_ = -1;
    int status_ = 0;
    bool running_ = false;
    bool ended_ = false;
    bool inCallback_ = false;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::vector<char*> spawnlArgs_;
};

// Takes on a user's credentials: supplementary groups, group, then user
// (real, effective and saved); refuses negative ids, and checks afterwards
// that a non-root target left neither the real nor the effective uid at 0
// and cannot take root back.  0 on success; otherwise nonzero with the
// errno in *err.  This form looks the user's groups up first.
int tq_linux_setpcred(long uid, long gid, int* err);
// The same with the groups given (null or none: gid alone).  It makes only
// system calls, so a child of a threaded process may call it between fork
// and exec, where a look-up of the user database could hang on a lock that
// another thread of the parent held.
int tq_linux_setpcred(long uid, long gid, const gid_t* groups, size_t ngroups, int* err);
// The supplementary groups of uid's user with gid among them; gid alone
// when the user has no entry.
std::vector<gid_t> tq_user_groups(uid_t uid, gid_t gid);
