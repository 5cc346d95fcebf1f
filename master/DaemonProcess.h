// One daemon the master supervises: its configuration, its command line,
// and the supervising thread that starts it, waits for its end and starts
// it again within the restart budget.
//
// Locks: the master's daemon list lock is always taken before one daemon's
// daemonLock, never the reverse.  The supervising thread holds daemonLock
// except while it waits for the child's end.  A filled slot of the master's
// daemon table and a running supervising thread each hold one reference.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "master/MasterParams.h"
#include "thread/Event.h"
#include "tqrapi/process/TqProcess.h"

// What a daemon needs of the master that supervises it.
class DaemonHost {
public:
    virtual ~DaemonHost() = default;
    virtual std::string hostCommDirectory() = 0;
    virtual int hostRestartBudget() = 0;
    virtual MasterDaemonConfig hostDaemonConfig(int kind) = 0;
    virtual bool hostStartdDebug() = 0;
    // The master's "-n": no daemon is started.
    virtual bool hostNoStart() = 0;
    virtual std::string hostMachineName() = 0;
    // The obituary of a daemon's death (the wait status).
    virtual void hostObituary(int status, const std::string& name, const std::string& path,
                              const std::string& logPath) = 0;
    virtual void hostExceededRestarts(const std::string& name) = 0;
    // A daemon could not be started or died too often: the master stops.
    virtual void hostGiveUp() = 0;
    // A supervising thread could not be made: the master ends at once.
    virtual void hostFatal(int code) = 0;
};

// Results of a supervising thread.
enum DaemonTermRC { DAEMON_STOPPED = 0, DAEMON_NOT_STARTED = 1, DAEMON_RESTARTS_EXCEEDED = 2 };

class DaemonProcess : public Process {
public:
    DaemonProcess(int kind, DaemonHost* host);
    ~DaemonProcess() override;

    // A new object of the kind (0 to 6), or null; the caller takes the
    // first reference.
    static DaemonProcess* allocateDaemonProcess(int kind, DaemonHost* host);

    // Reads the kind's program, log and "-C" value, the COMM directory and
    // the restart budget from the master.
    virtual void configParms();
    // 1 when the daemon may be started, -1 when not (the reason is logged).
    virtual int validate();
    // Starts the child with the kind's argument list; negative on failure.
    virtual int spawn();
    // The argument list the child gets, argument zero first.
    std::vector<std::string> arguments() const;

    // Starts the supervising thread (not under "-n").
    void startDaemonThread();
    // Stops it for good: keepRunning 0 and SIGTERM to the child.
    void terminateDaemon();
    // SIGKILL to a child that did not end in its grace time.
    void killDaemon();
    // SIGHUP to the child.
    void reconfigDaemon();
    void decrementRestartCount();
    // Waits for the child's end; with ms >= 0 at most so long (1 ended).
    int waitEnd(int ms = -1);

    int get_ref(const char* who);
    int rel_ref(const char* who);
    int display_ref();

    void exec_failure() override;

    int kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const std::string& logPath() const { return logPath_; }
    int restarts();
    int keepRunning();

protected:
    // The supervising loop; answers its result.
    DaemonTermRC runDaemon();
    void startDaemon();
    void endDaemon(DaemonTermRC rc);

    int kind_;
    DaemonHost* host_;
    std::string name_;
    std::string path_;
    std::string logPath_;
    std::string cDirectory_ = "/tmp";
    std::string commDirectory_;
    int restartsPerHour_ = 0;
    int debugFlag_ = 0; // the startd's "-d"

    std::mutex refLock_;
    int refCount_ = 0;
    std::mutex daemonLock_;
    Event endEvent_;
    int keepRunning_ = 1;
    int restarts_ = 0;
};
