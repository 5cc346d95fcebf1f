#include "peers/startd/StepRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace {

// The child's failure before exec travels on a close-on-exec pipe.
[[noreturn]] void childFail(int fd, const char* what) {
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%s: %s", what, strerror(errno));
    if (n > 0) (void)!write(fd, buf, static_cast<size_t>(n));
    _exit(127);
}

int openAs(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); }

// What tqcheckpriv's exit code says.
std::string checkprivReason(int cs) {
    if (!WIFEXITED(cs)) return "tqcheckpriv failed with -1";
    const int code = WEXITSTATUS(cs);
    const char* which = code == 255   ? ": the input file cannot be opened"
                        : code == 254 ? ": the output file cannot be opened"
                        : code == 253 ? ": the error file cannot be opened"
                                      : "";
    return "tqcheckpriv failed with " + std::to_string(code) + which;
}

} // namespace

bool stepIdIsPlainName(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

bool resolveStepOwner(const std::string& name, StepOwner* out, std::string* why) {
    struct passwd pw {
    }, *found = nullptr;
    std::vector<char> buf(16384);
    if (name.empty() || getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        *why = "user " + name + " is unknown on this machine";
        return false;
    }
    if (pw.pw_uid == 0) {
        *why = "steps of root are not run";
        return false;
    }
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    return true;
}

bool makeStepDirectory(const std::string& executeDir, const std::string& stepId, std::string* path, std::string* why) {
    if (executeDir.empty() || executeDir[0] != '/') {
        *why = "no execute directory";
        return false;
    }
    if (!stepIdIsPlainName(stepId)) {
        *why = "bad step id";
        return false;
    }
    *path = executeDir + "/" + stepId;
    // remove_all takes a link away as a link; it never descends through one.
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    if (ec) {
        *why = "cannot remove the old " + *path + ": " + ec.message();
        return false;
    }
    if (::mkdir(path->c_str(), 0700) != 0) {
        *why = "cannot make " + *path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool handStepDirectory(const std::string& path, const StepOwner& owner, std::string* why) {
    // Through a descriptor opened without following a link, so that the
    // owner change lands on this directory and nothing a link points to.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot prepare " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = ::fchown(fd, owner.uid, owner.gid) == 0 && ::fchmod(fd, 0700) == 0;
    if (!ok) *why = "cannot prepare " + path + ": " + strerror(errno);
    ::close(fd);
    return ok;
}

StepStart startStepAsOwner(const StepRunSpec& spec) {
    StepStart r;
    if (!stepIdIsPlainName(spec.stepId)) {
        r.reason = "bad step id";
        return r;
    }
    StepOwner owner;
    if (!resolveStepOwner(spec.user, &owner, &r.reason)) return r;
    // The per-step directory, the user's, nobody else's.
    r.stepDir = spec.executeDir + "/" + spec.stepId;
    if (::mkdir(r.stepDir.c_str(), 0700) != 0 && errno != EEXIST) {
        r.reason = "cannot make " + r.stepDir + ": " + strerror(errno);
        return r;
    }
    if (!handStepDirectory(r.stepDir, owner, &r.reason)) return r;
    const std::string iwd = spec.iwd.empty() ? r.stepDir : spec.iwd;
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(spec.executable.c_str()));
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();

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
        if (initgroups(owner.name.c_str(), owner.gid) != 0) childFail(fail, "initgroups");
        if (setgid(owner.gid) != 0) childFail(fail, "setgid");
        if (setuid(owner.uid) != 0) childFail(fail, "setuid");
        if (setuid(0) == 0) {
            errno = EPERM;
            childFail(fail, "root could be regained");
        }
        // A starter that dies takes the program with it (the setting is
        // cleared by the change of user, so it is made after it).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(fail, "prctl");
        if (getppid() != parent) {
            errno = ESRCH;
            childFail(fail, "the starter ended");
        }
        if (chdir(iwd.c_str()) != 0) childFail(fail, "chdir");
        if (!spec.checkpriv.empty()) {
            // Spawned rather than forked: the child shares this memory only
            // until its exec (no copy of the starter's pages), with this
            // process's identity and no environment.  One it could not
            // exec ends as a forked one would have, with 127.
            const char* cargv[] = {spec.checkpriv.c_str(), iwd.c_str(),        spec.input.c_str(),
                                   spec.output.c_str(),    spec.error.c_str(), nullptr};
            char* const noenv[] = {nullptr};
            pid_t c = -1;
            int cs = 127 << 8;
            const int se =
                posix_spawn(&c, spec.checkpriv.c_str(), nullptr, nullptr, const_cast<char* const*>(cargv), noenv);
            if (se == EAGAIN || se == ENOMEM) {
                errno = se;
                childFail(fail, "fork tqcheckpriv");
            }
            if (se == 0)
                while (waitpid(c, &cs, 0) < 0 && errno == EINTR) {}
            if (!WIFEXITED(cs) || WEXITSTATUS(cs) != 0) {
                const std::string b = checkprivReason(cs);
                (void)!write(fail, b.data(), b.size());
                _exit(126);
            }
        }
        int in = openAs(spec.input, O_RDONLY);
        int out = openAs(spec.output, O_WRONLY | O_CREAT | O_TRUNC);
        int err = openAs(spec.error, O_WRONLY | O_CREAT | O_TRUNC);
        if (in < 0 || out < 0 || err < 0) childFail(fail, "open the step's files");
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(fail, "dup2");
        // Every other descriptor closes (the failure pipe at exec): two
        // calls around it rather than one per possible descriptor.
        if (fail > 3) ::close_range(3, static_cast<unsigned>(fail) - 1, 0);
        ::close_range(static_cast<unsigned>(fail) + 1, ~0U, 0);
        signal(SIGPIPE, SIG_DFL);
        execve(spec.executable.c_str(), argv.data(), envp.data());
        childFail(fail, "exec");
    }
    ::close(pipefd[1]);
    char msg[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], msg, sizeof msg - 1)) < 0 && errno == EINTR) {}
    ::close(pipefd[0]);
    if (n != 0) {
        // A byte (or a failed read) means the program never ran.
        msg[n > 0 ? n : 0] = '\0';
        r.reason = n > 0 ? msg : "the start could not be followed";
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return r;
    }
    r.pid = pid;
    return r;
}

StepRunResult runStepAsOwner(const StepRunSpec& spec) {
    StepRunResult r;
    StepStart s = startStepAsOwner(spec);
    r.stepDir = s.stepDir;
    if (s.pid < 0) {
        r.reason = s.reason;
        return r;
    }
    int status = 0;
    while (wait4(s.pid, &status, 0, &r.usage) < 0 && errno == EINTR) {}
    r.status = 11;
    r.waitStatus = status;
    return r;
}
