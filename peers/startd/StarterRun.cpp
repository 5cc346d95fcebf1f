#include "peers/startd/StarterRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "peers/startd/InteractiveStep.h"
#include "peers/startd/StarterChannel.h"
#include "peers/startd/StarterFetch.h"
#include "peers/startd/StepRunner.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/record/StreamOps.h"

namespace {

int refuse(const StarterRunOptions& o, const std::string& why) {
    std::fprintf(stderr, "Talvo_starter: step %s: %s\n", o.stepId.c_str(), why.c_str());
    return writeChannelLine(o.out, formatRefused(why)) ? 0 : 1;
}

Task* firstTask(Step& st) {
    if (Task* t = st.masterTask()) return t;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = st.nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        if (Task* t = n->tasks.next(tc)) return t;
    }
    return nullptr;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Gives the fetched executable to the owner (the step directory is still
// root's, so nobody can have put a link in its place).
bool handExecutable(const std::string& path, const StepOwner& owner, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && ::fchown(fd, owner.uid, owner.gid) == 0 && ::fchmod(fd, 0700) == 0;
    if (!ok) *why = "cannot give " + path + " to " + owner.name + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

} // namespace

// The job command file's own reading of both (tqJcfSplitArguments,
// tqJcfSplitEnvironment).  A text it refuses (an unclosed quote, which
// tqsubmit never sends) is split at blanks and at every ";" instead.
std::vector<std::string> splitStepArguments(const std::string& text) {
    std::vector<std::string> out;
    if (tqJcfSplitArguments(text, &out, nullptr)) return out;
    out.clear();
    size_t b = 0;
    while ((b = text.find_first_not_of(" \t", b)) != std::string::npos) {
        size_t e = text.find_first_of(" \t", b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        b = e;
    }
    return out;
}

std::vector<std::string> splitStepEnvironment(const std::string& text) {
    std::vector<std::string> out;
    if (tqJcfSplitEnvironment(text, &out, nullptr)) return out;
    out.clear();
    size_t b = 0;
    while (b <= text.size()) {
        size_t e = text.find(';', b);
        if (e == std::string::npos) e = text.size();
        std::string entry = trim(text.substr(b, e - b));
        size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) out.push_back(entry);
        b = e + 1;
    }
    return out;
}

Step* findJobStep(Job& job, const std::string& stepId) {
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* st = job.steps().next(cur))
        if (std::string(st->id().c_str()) == stepId) return st;
    return nullptr;
}

std::string stepExecutableName(Step& step) {
    Task* t = firstTask(step);
    std::string name = t && t->taskVars() ? t->taskVars()->execName.c_str() : "";
    return stepIdIsPlainName(name) ? name : "executable";
}

bool stepRunSpecFor(Job& job, const std::string& stepId, const std::string& executable, StepRunSpec* out,
                    std::string* why) {
    Step* st = findJobStep(job, stepId);
    if (!st) {
        *why = "the job has no step " + stepId;
        return false;
    }
    out->stepId = stepId;
    out->user = job.owner.c_str();
    out->executable = executable;
    Task* t = firstTask(*st);
    out->args = t && t->taskVars() ? splitStepArguments(t->taskVars()->execArgs.c_str()) : std::vector<std::string>{};
    if (StepVars* v = st->stepVarsIfAny()) {
        out->env = splitStepEnvironment(v->environment.c_str());
        out->iwd = v->iwd.c_str();
        auto file = [](const string& s) { return s.empty() ? std::string("/dev/null") : std::string(s.c_str()); };
        out->input = file(v->input);
        out->output = file(v->output);
        out->error = file(v->error);
    }
    return true;
}

int starterRun(const StarterRunOptions& o) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!stepIdIsPlainName(o.stepId)) return refuse(o, "bad step id");
    StarterConnection c;
    std::string why;
    if (!c.open(o.schedd, o.port, &why)) return refuse(o, "cannot reach the schedd " + o.schedd + ": " + why);
    Job* job = nullptr;
    int answer = c.jobStep(o.stepId, &job);
    if (answer != 1 || !job) {
        if (job) tq_release_element(job);
        return refuse(o, "the schedd did not send step " + o.stepId + " (answer " + std::to_string(answer) + ")");
    }
    StepRunSpec spec;
    spec.executeDir = o.executeDir;
    spec.checkpriv = o.checkpriv;
    Step* st = findJobStep(*job, o.stepId);
    const std::string exeName = st ? stepExecutableName(*st) : "executable";
    std::string dir, program;
    bool ok = stepRunSpecFor(*job, o.stepId, "", &spec, &why);
    // An interactive step's program is not spooled: it runs where it is.
    const bool interactive = jobIsInteractive(*job);
    if (ok && interactive) ok = interactiveProgram(*st, &program, &why);
    tq_release_element(job);
    if (!ok) return refuse(o, why);
    // Nothing is fetched nor written for a user who may not run here.
    StepOwner owner;
    if (!resolveStepOwner(spec.user, &owner, &why)) return refuse(o, why);
    if (!makeStepDirectory(o.executeDir, o.stepId, &dir, &why)) return refuse(o, why);
    if (interactive) {
        spec.executable = program;
    } else {
        spec.executable = dir + "/" + exeName;
        long long bytes = -1;
        answer = c.executable(o.stepId, spec.executable, &bytes);
        if (answer != 1 || bytes < 0) return refuse(o, "the executable of step " + o.stepId + " could not be fetched");
        if (!handExecutable(spec.executable, owner, &why)) return refuse(o, why);
    }
    // The credential is the job's proof of its owner: held only until the
    // connection ends, never printed nor written.
    if (Element* cred = c.credentials(o.stepId, true)) tq_release_element(cred);
    c.close();
    // A startd that went away during the fetches (its end closes our
    // input) gets no program started behind its back.
    std::string pending;
    struct pollfd gone = {o.in, POLLIN, 0};
    if (::poll(&gone, 1, 0) == 1) {
        char b;
        if (::read(o.in, &b, 1) <= 0) return refuse(o, "the startd is gone");
        pending.push_back(b);
    }

    StepStart start = startStepAsOwner(spec);
    if (start.pid < 0) return refuse(o, start.reason);
    const pid_t pid = start.pid;
    writeChannelLine(o.out, formatRunning(pid, static_cast<long long>(::time(nullptr))));

    // Follow the program and the startd's commands until the program ends.
    // The program's descriptor (where the kernel has them) wakes the loop
    // at its end; without one the loop looks every 100 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool startdGone = false;
    for (;;) {
        siginfo_t si{};
        // Seen without reaping: the zombie keeps the group's id while the
        // rest of the group is killed.
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) break;
        struct pollfd p[2] = {{startdGone ? -1 : o.in, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int r = ::poll(p, 2, pidfd >= 0 ? 1000 : 100);
        if (r > 0 && !startdGone && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[256];
            ssize_t n = ::read(o.in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The startd is gone: the program does not outlive it.
                startdGone = true;
                std::fprintf(stderr, "Talvo_starter: step %s: the startd is gone; killing the step.\n",
                             o.stepId.c_str());
                ::kill(-pid, SIGKILL);
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                int sig = 0;
                if (parseSignalLine(line, &sig))
                    ::kill(-pid, sig);
                else
                    std::fprintf(stderr, "Talvo_starter: step %s: ignored command \"%s\".\n", o.stepId.c_str(),
                                 formatRefused(line).c_str() + 8);
            }
            if (pending.size() > 4096) pending.clear();
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // What the program left behind in its group goes with it.
    ::kill(-pid, SIGKILL);
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    return writeChannelLine(o.out, formatEnded(status, ru, self)) || startdGone ? 0 : 1;
}
