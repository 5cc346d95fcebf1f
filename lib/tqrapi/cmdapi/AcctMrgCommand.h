// The command object of the accounting merge command: the configuration
// and rights checks, the merged file's name and one GetHistory (49)
// exchange per machine.
//
// Each exchange receives one schedd's history straight onto the end of the
// merged file; only when those bytes are on disk (fsync of the file and, for
// a new file, of its directory) is the schedd asked to empty its file.  A
// transfer that fails cuts the merged file back to its length before it, so
// the merged file holds whole histories only, and the schedd keeps its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TqrResmgrHandle;

// What the command takes from the configuration.
struct AcctMrgSettings {
    bool haveConfig = false;
    std::vector<std::string> admins; // TALVO_ADMIN
    std::string historyDir;          // GLOBAL_HISTORY
    std::string securityMechanism;   // SEC_ENABLEMENT
    std::string secAdminGroup;       // SEC_ADMIN_GROUP
    std::string comm;                // COMM: the local schedd's Unix socket
    int scheddPort = 9605;           // SCHEDD_STREAM_PORT
    std::string mungeSocket;         // MUNGE_SOCKET ("": munged's default)
    std::vector<std::string> clusterMachines;
    // This machine's name: its schedd is reached over the Unix socket.
    std::string localHost;
    // Wait for each answer of a schedd (ms).
    int timeoutMs = 60000;
    // Free space kept on the merged file's file system (bytes).
    uint64_t reserveBytes = 0;
};

// The settings of the configuration that the command interface read (an
// object without one when none could be read).
AcctMrgSettings tq_acctmrg_settings_from_config();

class AcctMrgCommand {
public:
    enum Daemon { SCHEDD = 1 };
    // Result codes of sendTransaction.
    enum : int {
        OK = 1,
        NO_CONNECTION = 0,
        SEND_FAILED = -1,
        NO_SPACE = -2,
        EMPTY = -3,
        NO_FILE = -4,
        RECEIVE_ERROR = -5,
        REFUSED = -6
    };

    // Opens the command interface and reads the configuration; throws a
    // TqError* when the interface cannot be opened.
    AcctMrgCommand(const char* program, bool reservation);
    // With the given settings (no command interface).
    AcctMrgCommand(const char* program, bool reservation, AcctMrgSettings settings);
    ~AcctMrgCommand();
    AcctMrgCommand(const AcctMrgCommand&) = delete;
    AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

    // 0 go on; -1 no configuration; -2 no administrators configured; -3
    // the caller (the real uid) is not one of them.
    int verifyConfig();
    // The merged file's name in the history directory:
    // "[reservation_]globalhist.YYYYMMDDHHmm" (local time).
    void buildFileName();
    // One GetHistory exchange with the daemon on `host`; the outcome is left
    // in result (and bytes on success).
    void sendTransaction(int daemon, const char* host);
    // The cluster's machine names (configured managers, schedds and
    // machines); negative when there is no configuration.
    int clusterMachineNames(std::vector<std::string>* out) const;

    const AcctMrgSettings& settings() const { return settings_; }
    std::string historyDir;
    std::string fileName;
    uint64_t bytes = 0;
    int result = NO_CONNECTION;

private:
    int exchange(int fd, bool local);

    std::string program_;
    bool reservation_;
    AcctMrgSettings settings_;
    TqrResmgrHandle* handle_ = nullptr;
};

// The text that a GetHistory requester's MUNGE credential speaks for: the
// request and its reservation flag.  The schedd checks the same text.
std::string tq_gethistory_proof_text(int reservation);

// A machine name completed to the full host name (unchanged when the
// resolver knows no fuller one).
void formFullHostname(std::string& name);
