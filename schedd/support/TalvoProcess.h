// Installation exits: programs of the installation (the checkpoint cleanup
// program, the multi-cluster user mapper and cluster choice) that the schedd
// runs neither as root nor as a job's user, but as the administrative user
// (the master file's TalvoUserid).
//
// TalvoProcess takes on the administrative user's ids in the child before
// the exec; a child that cannot ends before the program starts, and a
// target that is root is refused the same way.  QelmorTalvoProcess runs the
// program through "/bin/sh -c" with the path and every argument written as
// one single-quoted word, so no argument can add words or shell syntax.
//
// AdminExit::run is the one call the callers need: it runs a program with
// an argument vector as the administrative user, feeds it its standard
// input, collects its standard output and error under a time limit (the
// program is killed at the limit) and gives back how it ended.  An end by a
// signal is a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqrapi/process/TqProcess.h"

// The administrative user's name: the master file's TalvoUserid, "talvo"
// when the file names none.
std::string tq_admin_user_name();

class TalvoProcess : public Process {
public:
    // The ids of the administrative user, looked up now (-1 both when the
    // user has no entry: such a child never starts the program).
    TalvoProcess();
    // The ids of `user` (tests and callers that name the user themselves).
    explicit TalvoProcess(const std::string& user);
    ~TalvoProcess() override = default;

    // In the child: root first when the effective user is not, then the
    // stored user's ids.  Nonzero (the child ends) when either fails or
    // when the stored user is root.
    int initialize() override;
    void init_failure() override { failure = 1; }
    void exec_failure() override { failure = 2; }

    std::string userName;
    int32_t uid = -1;
    int32_t gid = -1;
    std::vector<gid_t> groups; // looked up in the parent
    // Set in the parent after a failed start: 1 the identity, 2 the exec.
    int failure = 0;
};

class QelmorTalvoProcess : public TalvoProcess {
public:
    QelmorTalvoProcess();
    explicit QelmorTalvoProcess(const std::string& user);

    // In the child: "/bin/sh" "-c" with the command line of the spawn
    // request's path and arguments (argv[1] on).  Returns only on failure.
    int execIt() override;

    // One literal word for the shell: the text in single quotes, each
    // embedded quote written as '\''.
    static std::string quoteWord(const std::string& text);
    // The command line execIt runs: "exec", the quoted path, then each
    // argument from argv[1] on, quoted, each behind one blank.
    static std::string commandLine(const char* path, char* const argv[]);

private:
    // The child builds its line here without allocating (it may be a child
    // of a threaded process).
    std::vector<char> line_;
};

class AdminExit {
public:
    struct Request {
        std::string path;              // the program
        std::vector<std::string> argv; // argv[0] on; empty: the path alone
        std::string input;             // written to its standard input, then closed
        int timeoutMs = 60000;         // killed (SIGKILL) after this long
        size_t limit = 1 << 20;        // bytes kept of each output (more is read and dropped)
        bool throughShell = true;      // QelmorTalvoProcess; false: TalvoProcess (execv)
        std::string user;              // empty: the administrative user
    };
    struct Result {
        // 0 when the program was started; otherwise a negative errno and
        // `failure` says where (1 the identity, 2 the exec).
        int start = -1;
        int failure = 0;
        int status = 0; // the wait status
        bool timedOut = false;
        std::string out, err;
        bool exited() const;
        bool signaled() const;
        // The exit code, or -1 when it did not exit normally.
        int exitCode() const;
        int termSig() const;
        // Started, not timed out, exited with 0.
        bool succeeded() const;
    };

    // Runs the request on the calling thread.
    static Result run(const Request& request);
};
