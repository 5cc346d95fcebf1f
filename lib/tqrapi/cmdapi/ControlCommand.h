// The command object of the control command (tqrctl): the configuration it
// acts on, the administrator check, the control request (Control, 71) to a
// machine's master, and the programs it starts (the master, the
// configurator, the remote shell).
//
// Programs are started with fork and exec of an argument vector, never
// through a shell.  A run on another machine goes through the configured
// remote shell (TQ_RSH_COMMAND, /usr/bin/rsh by default) as
//
//     <rsh> <host> [-n] -- '<word>' '<word>' ...
//
// where every word the remote shell will read is put in single quotes (a
// quote inside becomes '\''), so no text of the command line, the
// configuration or the environment can change what the remote shell runs.
// The host must not begin with "-" (it would be read as an option of the
// remote shell), and LANG goes along only as a bare "LANG=value" word of
// the characters [A-Za-z0-9_.@-] ("C" otherwise).
#pragma once

#include <string>
#include <vector>

class CtlParms;
struct TqrResmgrHandle;

// What the control command takes from the configuration.
struct ControlSettings {
    bool haveConfig = false;
    std::vector<std::string> admins;    // TALVO_ADMIN
    std::string securityMechanism;      // SEC_ENABLEMENT
    std::string secAdminGroup;          // SEC_ADMIN_GROUP
    std::string secServicesGroup;       // SEC_SERVICES_GROUP
    bool machineAuthenticate = false;   // MACHINE_AUTHENTICATE
    std::vector<std::string> machines;  // the machines of the configuration
    std::string masterPath;             // MASTER
    std::string masterCoreDir;          // MASTER_COREDUMP_DIR: the master's "-C" value
    std::string commandDir;             // BIN: where tqrctl is on every machine
    std::string rshCommand = "default"; // TQ_RSH_COMMAND
    std::string configuratorPath;       // the configurator program
    int masterPort = 9616;              // MASTER_STREAM_PORT
    std::string mungeSocket;            // MUNGE_SOCKET ("": munged's default)
    int sourceFlags = 0;                // where the configuration comes from (/etc/Talvo.cfg)
    std::string localHost;              // this machine's official name
    int timeoutMs = 30000;              // connect and each answer of a master
};

// The settings of the configuration that the command interface read (one
// without a configuration when none could be read).
ControlSettings tq_control_settings_from_config();

// What a program run came to.
struct ControlRun {
    bool started = false; // the program was started
    int exitCode = -1;    // its exit code; -1 when it was not started or ended by a signal
};

class ControlCommand {
public:
    // Daemon values of sendTransaction.
    enum Daemon { MASTER = 3 };
    // Transaction status values.
    enum : int { STATUS_OK = 0, STATUS_FAILED = -1, STATUS_BAD_ANSWER = -2, STATUS_REFUSED = -3 };

    // Opens the command interface and reads the configuration; throws a
    // TqError* when the interface cannot be opened.
    explicit ControlCommand(const char* program);
    // With the given settings (no command interface).
    ControlCommand(const char* program, ControlSettings settings);
    virtual ~ControlCommand();
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    // 0 go on; -1 no configuration; -2 no administrators configured; -3 the
    // caller (the real uid) is not one of them; -8 the master program of the
    // configuration is not on this machine (missingFile names it).
    virtual int verifyConfig();
    // One control request to the daemon on `host` (MASTER only): the
    // parameters go with the caller's MUNGE credential.  Nonzero when the
    // request was sent and an answer came; transactionStatus is then 0 (the
    // master took it) or -3 (the master refused the requester); after any
    // failure it is -1 (not sent, no answer) or -2 (an answer other than 0
    // and -1).
    virtual int sendTransaction(CtlParms* parms, int daemon, const char* host);
    // Starts the program of argv[0] with the arguments (no shell) and waits
    // for its end.
    virtual ControlRun run(const std::vector<std::string>& argv);

    // The cluster's machines as the resource manager lists them, then those
    // of the configuration that it did not name (all of them when it cannot
    // be asked).  Negative without a configuration.
    virtual int clusterMachineNames(std::vector<std::string>* out);
    // The hosts registered for the configuration database or server.  No
    // database layer keeps registrations in this release: the machines of
    // the configuration stand for them.  Answers their number.
    virtual int registeredHostNames(std::vector<std::string>* out);

    const ControlSettings& settings() const { return settings_; }
    ControlSettings& settings() { return settings_; }
    const std::string& program() const { return program_; }

    int transactionStatus = STATUS_OK;
    // The file verifyConfig found missing (-8).
    std::string missingFile;

private:
    std::string program_;
    ControlSettings settings_;
    TqrResmgrHandle* handle_ = nullptr;
};

// ---- argument vectors -------------------------------------------------------------
// A word in single quotes for a shell: ' inside becomes '\''.
std::string tq_shell_quote(const std::string& word);
// The value of LANG that goes along to another machine: the environment's
// when it is made of [A-Za-z0-9_.@-] only (and not empty), else "C".
std::string tq_remote_lang(const char* value);
// True when `host` may be handed to the remote shell: not empty, no
// leading "-", only letters, digits and ".-_:".
bool tq_remote_host_ok(const std::string& host);
// The argument vector that runs `words` on `host` through the remote shell
// `rsh`: {rsh, host, ["-n",] "--", quoted words...}; a word in `bare` is
// put in as it is (the caller vouches for it: "LANG=C").
std::vector<std::string> tq_remote_argv(const std::string& rsh, const std::string& host, bool noInput,
                                        const std::vector<std::string>& words, const std::vector<bool>& bare = {});

// ---- host lists ------------------------------------------------------------------
// The cluster's machine names from the resource manager into `names` (the
// other two lists are left empty; `flags` must be 0).  Negative when the
// resource manager could not be asked.
int getClusterMachineNamesFromResd(std::vector<std::string>* names, std::vector<std::string>* unused1,
                                   std::vector<std::string>* unused2, int flags);
// Makes `name` the one entry of the host list (a null-terminated array of
// copies, the old one freed).  `count` other than 1 empties the list.
void set_ptp_hostlist(char*** list, const char* name, int count);
// Frees such a list; *list becomes null.
void free_ptp_hostlist(char*** list);

// ---- keywords ----------------------------------------------------------------------
// Control command numbers of the keywords.
enum TqControlNumber {
    TQR_CTL_START = 0,
    TQR_CTL_STOP = 1,
    TQR_CTL_RECYCLE = 2,
    TQR_CTL_RECONFIG = 3,
    TQR_CTL_DRAIN = 4,
    TQR_CTL_DRAIN_SCHEDD = 6,
    TQR_CTL_RESUME = 11,
    TQR_CTL_RESUME_SCHEDD = 13,
    TQR_CTL_CAPTURE = 15,
    TQR_CTL_VERSION = 16,
    TQR_CTL_DUMPLOGS = 19,
    TQR_CTL_CKCONFIG = 20,
    TQR_CTL_RMSHM = 21,
};
// Reads the keyword argv[first] and its arguments (argv[first + 1] up to
// argc) into the parameters: the command number and, for "drain jobmgr",
// "resume jobmgr" and "capture <event>", the argument.  0 when accepted; -1
// for a keyword that is not known or arguments it does not take; -2 for
// "capture" without an event name.
int setResmgrCtlParms(CtlParms* parms, int argc, char** argv, int first);
