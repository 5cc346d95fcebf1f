// The schedd's side of the user proxy: one tquserproxy child, the channel
// to it (two XDR record streams on its standard input and output), and the
// file operations and the job command file re-parse that run over it.
//
// The schedd never opens a job owner's files itself: it starts the child
// as root with {BIN/tquserproxy, "-i", operation} (an argument vector, no
// shell), writes the user's credential, reads the ready flag of the second
// stage (which runs as the user), runs one operation and ends the child
// with SIGTERM.  Every failure writes its reason into the caller's error
// text; only the operations that the caller runs write there, on the
// caller's thread, so nothing writes into the text once the caller has
// released the object (the thread that waits for the child's end only
// drops its reference).
//
// Results: 0 success; -1 the proxy answered -1, or a refusal by the peer;
// -2 a failure of the channel or of the operation, with its message.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/process/TqProcess.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

class Event;
class FileDesc;
class Job;
class ScheddStep;
class ZmJob;

// What every proxy of the daemon is started with; set by the daemon at its
// configuration (defaults: the installed programs, this host's name, the
// stream time-out).
struct UserProxySettings {
    std::string bin;       // BIN: the directory of the programs
    std::string localHost; // the name in the messages ("on %s")
    // Seconds one read or write of the channel, and the collection of the
    // child's standard error at its end, may wait: the child runs as the
    // user, who can stop it, and the caller's thread must not wait long.
    int stderrTimeoutSeconds = 30;
};

class UserProxyProcess : public Process {
public:
    static constexpr uint64_t D_PROXY = 0x800000000ULL; // the "(QELMOR)" traces
    static constexpr uint64_t D_REFS = 0x200000000ULL;  // the reference counts

    static void configure(const UserProxySettings& s);
    static UserProxySettings settings();
    // The schedd's record of a step with a reference (rel_stepRef), or
    // null; set by the daemon.  The re-parse keeps the master task's
    // variables there across the decoding.
    static std::function<ScheddStep*(const string& stepId)> stepRecord;

    // With a peer stream (the send and receive operations, the re-parse) and
    // the route code of the re-parse (-1 for a file operation).
    UserProxyProcess(TqStream* peer, const char* operation, ZmJob* job, string& errorText, int routeCode);
    // Local operations (copy, delete): no peer stream.
    UserProxyProcess(const char* operation, ZmJob* job, string& errorText);
    ~UserProxyProcess() override;

    int get_ref(const char* tag);
    int rel_ref(const char* tag);
    int display_ref();

    // In the child before the exec: effective uid 0.
    int initialize() override;
    void exec_failure() override;

    // ---- the channel --------------------------------------------------------
    // 0 started; -2 failure (message in the error text).
    int spawnChild();
    // 0 the child is ready as the user; -2 failure.
    int giveChildIdentity();
    // 1 ready; 0 not (message in the error text).
    int childIsReady();
    // 0 success; -1 the proxy answered -1; -2 failure.  `what` is "copy" or
    // "delete" (the message of an acknowledgement 0).
    int receiveAck(const char* what);
    // Ends the child (SIGTERM), adds its standard error to the error text,
    // and hands a reference to a thread that waits for its end.
    void childTermination();
    static void waitAndDeRef(void* proxy);

    // ---- the file operations (one child each unless said) --------------------
    // "-d": removes the files; 0 without a child when the list is empty.
    int deleteFiles(Vector<string>& files);
    // "-r": the child reads the files and they go to the peer.
    int sendFiles(Vector<string>& files);
    // "-w": files from the peer are written by the child; with newChild 0
    // the running child of a re-parse is used.
    int receiveFiles(Vector<string>& files, int newChild);
    // "-rw": the child copies sources[i] to destinations[i]; with
    // giveIdentity 0 the running child of a re-parse is used.
    int copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int giveIdentity);

    // ---- the re-parse ("-p") -------------------------------------------------
    // The re-parse request: "-p" and the fields, each an argument of its
    // own (so the submit directory may hold blanks), and the follow-up word
    // when not empty.  False (with the reason in *why) for a field that is
    // empty, holds a newline or is longer than the proxy reads, or a
    // follow-up other than "-w" and "-rw".
    static bool reparseArgument(const std::string& submitDir, int jobNumber, const std::string& scheddHost, int steps,
                                const std::string& executable, int routeCode, const std::string& followUp,
                                std::vector<std::string>* out, std::string* why);
    // The child is started with these arguments after "-i" in place of the
    // operation (the re-parse request).
    void operationWords(std::vector<std::string> words) { operationWords_ = std::move(words); }
    // 0 the job was decoded; -2 identity failure; -1 the file was not sent;
    // -3 the job exchange failed.
    int mergeJobObjects(const char* usersJcf, int keepChild);
    int sendUsersJCF(const string& path);
    int getJobObject();
    int routeJobObject();

    // ---- what the operations use --------------------------------------------
    pid_t childPid() const { return pid(); }
    TqStream* toChild() { return toChild_; }
    TqStream* fromChild() { return fromChild_; }
    const string& programPath() const { return programPath_; }
    const string& operation() const { return operation_; }
    string& errorText() { return errorText_; }
    ZmJob* job() const { return job_; }

private:
    // The lower exchanges, each after the child was started.
    int doDeleteFiles(Vector<string>& files);
    int transmitFilesFromChild(Vector<string>& files);
    int transmitFilesToChild(Vector<string>& files, int giveIdentity);
    int doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int giveIdentity);
    // The pieces of the two file exchanges.  The list of names to the
    // child (after the identity when `giveIdentity`): 0, else the
    // identity's failure or -2 with the error text set.
    int sendFileList(const char* fn, Vector<string>& files, bool giveIdentity);
    // A flag in a record of its own from the child (false, flag 0, when
    // none came), to the peer, and from the peer (its record passed over
    // after it when `passRecord`).
    bool readChildFlag(int* flag);
    bool sendPeerFlag(int flag);
    bool readPeerFlag(int* flag, bool passRecord);
    void peerFlagError(const string& name);
    // The exchange's result `r` with the proxy's acknowledgement, when
    // both streams are whole.
    int finalAck(int r, bool childOk, bool peerOk);
    // The frame of every operation: spawn (unless the child runs), the
    // exchange, the end of the child, the log of a failure.
    template <class Exchange>
    int runOperation(const char* name, bool spawn, bool terminate, Exchange exchange);
    // Reads the proxy's message string after a 0 and appends it.
    void appendChildMessage();
    int routeList(Vector<string>& list);
    // Route code 140: before the decoding, each step's environment is
    // emptied and its master task's variables are saved on its record;
    // after it they are written back into every task, and the job keeps the
    // cluster record it had.
    void saveTaskVars();
    int restoreTaskVars();

    string& errorText_;
    std::mutex refLock_;
    int refCount_ = 0;
    string localHost_;
    Event* exitEvent_ = nullptr;
    string programPath_;
    string operation_;
    std::vector<std::string> operationWords_;
    int fds_[3] = {-1, -1, -1};
    ZmJob* job_;
    int routeCode_ = -1;
    TqStream* peer_ = nullptr;
    TqStream* toChild_ = nullptr;
    TqStream* fromChild_ = nullptr;
    int stderrTimeoutSeconds_ = 30;
    bool terminated_ = false;
};
