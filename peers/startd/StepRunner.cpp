#include "peers/startd/StepRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Step ids become directory names: only what an id may hold.
bool safeName(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// The child's failure before exec travels on a close-on-exec pipe.
[[noreturn]] void childFail(int fd, const char* what) {
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%s: %s", what, strerror(errno));
    if (n > 0) (void)!write(fd, buf, static_cast<size_t>(n));
    _exit(127);
}

int openAs(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); }

}  // namespace

StepRunResult runStepAsOwner(const StepRunSpec& spec) {
    StepRunResult r;
    if (!safeName(spec.stepId)) {
        r.reason = "bad step id";
        return r;
    }
    struct passwd pw {}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(spec.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        r.reason = "user " + spec.user + " is unknown on this machine";
        return r;
    }
    if (pw.pw_uid == 0) {
        r.reason = "steps of root are not run";
        return r;
    }
    // The per-step directory, the user's, nobody else's.
    r.stepDir = spec.executeDir + "/" + spec.stepId;
    if (::mkdir(r.stepDir.c_str(), 0700) != 0 && errno != EEXIST) {
        r.reason = "cannot make " + r.stepDir + ": " + strerror(errno);
        return r;
    }
    struct stat st {};
    if (::lstat(r.stepDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::chown(r.stepDir.c_str(), pw.pw_uid, pw.pw_gid) != 0 || ::chmod(r.stepDir.c_str(), 0700) != 0) {
        r.reason = "cannot prepare " + r.stepDir;
        return r;
    }
    const std::string iwd = spec.iwd.empty() ? r.stepDir : spec.iwd;
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(spec.executable.c_str()));
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string user = pw.pw_name;
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        r.reason = std::string("pipe: ") + strerror(errno);
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        r.reason = std::string("fork: ") + strerror(errno);
        return r;
    }
    if (pid == 0) {
        const int fail = pipefd[1];
        ::close(pipefd[0]);
        setsid();
        if (initgroups(user.c_str(), gid) != 0) childFail(fail, "initgroups");
        if (setgid(gid) != 0) childFail(fail, "setgid");
        if (setuid(uid) != 0) childFail(fail, "setuid");
        if (setuid(0) == 0) {
            errno = EPERM;
            childFail(fail, "root could be regained");
        }
        if (chdir(iwd.c_str()) != 0) childFail(fail, "chdir");
        if (!spec.checkpriv.empty()) {
            pid_t c = fork();
            if (c < 0) childFail(fail, "fork tqcheckpriv");
            if (c == 0) {
                const char* cargv[] = {spec.checkpriv.c_str(), iwd.c_str(), spec.input.c_str(), spec.output.c_str(),
                                       spec.error.c_str(), nullptr};
                char* const noenv[] = {nullptr};
                execve(spec.checkpriv.c_str(), const_cast<char* const*>(cargv), noenv);
                _exit(127);
            }
            int cs = 0;
            while (waitpid(c, &cs, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(cs) || WEXITSTATUS(cs) != 0) {
                char b[64];
                snprintf(b, sizeof b, "tqcheckpriv failed with %d", WIFEXITED(cs) ? WEXITSTATUS(cs) : -1);
                (void)!write(fail, b, strlen(b));
                _exit(126);
            }
        }
        int in = openAs(spec.input, O_RDONLY);
        int out = openAs(spec.output, O_WRONLY | O_CREAT | O_TRUNC);
        int err = openAs(spec.error, O_WRONLY | O_CREAT | O_TRUNC);
        if (in < 0 || out < 0 || err < 0) childFail(fail, "open the step's files");
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(fail, "dup2");
        // Every other descriptor closes (the failure pipe at exec).
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != fail) ::close(fd);
        execve(spec.executable.c_str(), argv.data(), envp.data());
        childFail(fail, "exec");
    }
    ::close(pipefd[1]);
    char msg[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], msg, sizeof msg - 1)) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    int status = 0;
    while (wait4(pid, &status, 0, &r.usage) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        msg[n] = '\0';
        r.reason = msg;
        r.status = 12;
        return r;
    }
    r.status = 11;
    r.waitStatus = status;
    return r;
}
