/*
 * Runs an outside program under another user's ids and gathers its output, exit status and timeout
 * into one result. The run call builds a process object, whose constructor looks up ids and groups
 * in the parent; the child then switches identity and execs, directly or through a quoted shell
 * line. Everything that needs memory is prepared before the start, because the child may use only
 * system calls. The parent then feeds input and drains both outputs in one poll loop, and reaps
 * the child before it reads the status.
 */
#include "schedd/support/TalvoProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "config/MasterConfigFile.h"
#include "thread/Event.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/text/tquser.h"

namespace {

// The largest command line the child builds (the kernel's limit of one
// argument string is 128 KiB).
constexpr size_t kLineMax = 128 * 1024;

// Only system calls in the child.
void childWrite(int fd, const char* text, size_t n) {
    // A pipe or file may take fewer bytes than asked, so the rest is written in further rounds; an
    // error ends the attempt silently, as the child has nobody to report it to.
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Writes a number as decimal digits without a terminator and returns their count, since the printf
// family is not safe in the child. Digits come out lowest first and are then reversed: 13 is
// stored as '3', '1' and copied as "13". The do loop makes zero yield one digit.
size_t decimal(char* buf, long v) {
    char tmp[24];
    size_t n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t o = 0;
    if (neg) buf[o++] = '-';
    while (n > 0) buf[o++] = tmp[--n];
    return o;
}

void lookUp(TalvoProcess& p, const std::string& user) {
    p.userName = user;
    uid_t uid = 0;
    gid_t gid = 0;
    // When the lookup fails, the ids keep their initial -1, which initialize refuses in the child,
    // so an unknown user ends as a failed start and not as a run under some default id.
    if (!user.empty() && tq_getUserID(user.c_str(), &uid, &gid) == 0) {
        p.uid = static_cast<int32_t>(uid);
        p.gid = static_cast<int32_t>(gid);
        p.groups = tq_user_groups(uid, gid);
    }
}

// The line the child appends to /tmp/setpcred_failure when the identity
// switch fails and the default printer's flag 0x10 is on: made in the
// parent, the errno and the newline are added in the child.
struct FailureNote {
    bool wanted = false;
    std::string prefix;
};
// Per thread, so that runs going on at the same time on other threads cannot overwrite each
// other's text.
thread_local FailureNote t_note;

} // namespace

std::string tq_admin_user_name() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (m && !m->userid.empty()) return m->userid;
    return "talvo";
}

TalvoProcess::TalvoProcess() { lookUp(*this, tq_admin_user_name()); }

TalvoProcess::TalvoProcess(const std::string& user) { lookUp(*this, user); }

int TalvoProcess::initialize() {
    // A thread of the parent may have run as another user: take root back
    // first (the saved set-user-id is root's).
    if (geteuid() != 0 && syscall(SYS_setresuid, -1, 0, -1) != 0) {
        const int e = errno;
        char buf[96];
        const char head[] = "Error: cannot set uid to 0. errno = ";
        memcpy(buf, head, sizeof head - 1);
        size_t n = sizeof head - 1;
        n += decimal(buf + n, e);
        buf[n++] = '\n';
        childWrite(2, buf, n);
        errno = e != 0 ? e : EPERM;
        return -1;
    }
    int err = 0;
    // Never root: an exit runs with the administrative user's rights only.
    if (uid <= 0 || gid < 0 || tq_linux_setpcred(uid, gid, groups.data(), groups.size(), &err) != 0) {
        if (err == 0) err = EPERM;
        if (t_note.wanted) {
            // O_NOFOLLOW makes the open fail on a symbolic link, as anyone can create names in
            // /tmp, and O_APPEND keeps earlier lines.
            int fd = ::open("/tmp/setpcred_failure", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                char num[24];
                size_t n = decimal(num, err);
                childWrite(fd, t_note.prefix.data(), t_note.prefix.size());
                childWrite(fd, num, n);
                childWrite(fd, ".\n", 2);
                ::close(fd);
            }
        }
        // Set again here because the open and the writes above may have changed errno.
        errno = err;
        return -1;
    }
    // A second check on the ids actually in force, whatever the credential call reported.
    if (getuid() == 0 || geteuid() == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// The buffer is allocated here, in the parent, so that execIt can fill it without touching the
// heap.
QelmorTalvoProcess::QelmorTalvoProcess() : line_(kLineMax) {}

QelmorTalvoProcess::QelmorTalvoProcess(const std::string& user) : TalvoProcess(user), line_(kLineMax) {}

// Inside single quotes the shell treats every character literally except the quote itself, so each
// one closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text
// gives '', which still counts as an argument.
std::string QelmorTalvoProcess::quoteWord(const std::string& text) {
    std::string w = "'";
    for (char c : text) {
        if (c == '\'')
            w += "'\\''";
        else
            w += c;
    }
    w += '\'';
    return w;
}

std::string QelmorTalvoProcess::commandLine(const char* path, char* const argv[]) {
    std::string line = "exec " + quoteWord(path ? path : "");
    // argv[0] is left out because the path already stands in its place. It is tested first since
    // in an empty vector index 1 would lie past the terminator.
    if (argv && argv[0])
        for (int i = 1; argv[i]; ++i) line += " " + quoteWord(argv[i]);
    return line;
}

int QelmorTalvoProcess::execIt() {
    const SpawnRequest* r = spawnRequest();
    if (!r || !r->path) {
        errno = EINVAL;
        return -1;
    }
    // The same line as commandLine, built in the buffer of the parent's
    // making.  The shell replaces itself with the program, so the wait
    // status is the program's own (a signal is seen as a signal).
    char* out = line_.data();
    // One byte is held back for the terminating zero.
    const size_t cap = line_.size() - 1;
    size_t n = 0;
    // An overflow is only noted while building and tested once at the end, so a cut-off line,
    // which could have an open quote or a shortened argument, never reaches the shell.
    bool full = false;
    auto put = [&](char c) {
        if (n >= cap)
            full = true;
        else
            out[n++] = c;
    };
    auto word = [&](const char* s) {
        put('\'');
        for (; *s; ++s) {
            if (*s == '\'') {
                put('\'');
                put('\\');
                put('\'');
                put('\'');
            } else {
                put(*s);
            }
        }
        put('\'');
    };
    for (const char* e = "exec "; *e; ++e) put(*e);
    word(r->path);
    if (r->argv && r->argv[0])
        for (int i = 1; r->argv[i]; ++i) {
            put(' ');
            word(r->argv[i]);
        }
    if (full) {
        errno = E2BIG;
        return -1;
    }
    out[n] = '\0';
    char sh[] = "sh";
    char dashC[] = "-c";
    char* const args[] = {sh, dashC, out, nullptr};
    execv("/bin/sh", args);
    // Reached only when execv failed; its errno is passed on unchanged.
    return -1;
}

// ---- AdminExit --------------------------------------------------------------------

bool AdminExit::Result::exited() const { return start == 0 && !timedOut && WIFEXITED(status); }
// A timeout counts as an end by signal whatever the wait status says, so for one run exited and
// signaled are never both true.
bool AdminExit::Result::signaled() const { return start == 0 && (timedOut || WIFSIGNALED(status)); }
int AdminExit::Result::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
int AdminExit::Result::termSig() const { return start == 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
bool AdminExit::Result::succeeded() const { return exited() && WEXITSTATUS(status) == 0; }

AdminExit::Result AdminExit::run(const Request& req) {
    Result res;
    TalvoProcess* proc = nullptr;
    if (req.throughShell)
        proc = req.user.empty() ? new QelmorTalvoProcess() : new QelmorTalvoProcess(req.user);
    else
        proc = req.user.empty() ? new TalvoProcess() : new TalvoProcess(req.user);
    Printer* pr = Printer::defPrinter();
    t_note.wanted = pr && (pr->debug_flags() & 0x10) != 0;
    // Built before the start because joining strings allocates; the child adds only the errno.
    t_note.prefix = "DANGER, setpcred(" + proc->userName + ", GrelmarCredOverride), FAILED with errno = ";

    ArgList args;
    if (req.argv.empty()) {
        args.add(req.path.c_str());
    } else {
        for (const std::string& a : req.argv) args.add(a.c_str(), static_cast<int>(a.size()));
    }
    Event ended;
    int fds[3] = {Process::PIPE, Process::PIPE, Process::PIPE};
    res.start = proc->open(&ended, fds, req.path.c_str(), args);
    t_note.wanted = false;
    if (res.start != 0) {
        res.failure = proc->failure;
        delete proc;
        return res;
    }
    // With blocking descriptors, a large write could stall here while the program itself stalls on
    // a full output pipe, and neither would go on.
    for (int fd : fds)
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // A reader gone before its input was written must not end the schedd:
    // SIGPIPE is held back on this thread and taken away afterwards.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool pipeRaised = false;

    size_t written = 0;
    // Without input the pipe is closed at once, so a program that reads its standard input sees
    // the end and does not wait until the limit.
    if (req.input.empty() && fds[0] >= 0) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.timeoutMs);
    while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            res.timedOut = true;
            break;
        }
        pollfd p[3];
        int which[3];
        int np = 0;
        if (fds[0] >= 0) p[np] = {fds[0], POLLOUT, 0}, which[np++] = 0;
        if (fds[1] >= 0) p[np] = {fds[1], POLLIN, 0}, which[np++] = 1;
        if (fds[2] >= 0) p[np] = {fds[2], POLLIN, 0}, which[np++] = 2;
        // The wait is cut into slices of at most one second; the deadline is tested again at the
        // top of each round.
        int pr2 = poll(p, static_cast<nfds_t>(np), static_cast<int>(left > 1000 ? 1000 : left));
        if (pr2 < 0 && errno == EINTR) continue;
        if (pr2 < 0) break;
        for (int i = 0; i < np; ++i) {
            // Hang-ups and errors also set revents. They need no case of their own, as the read or
            // write below then reports the end or the failure.
            if (p[i].revents == 0) continue;
            const int k = which[i];
            if (k == 0) {
                ssize_t w = ::write(fds[0], req.input.data() + written, req.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno == EPIPE) pipeRaised = true;
                // Closing after the last byte gives the program its end of input. A program that
                // stops reading early is no failure: the rest of the input is dropped and its
                // output is still collected.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= req.input.size()) {
                    ::close(fds[0]);
                    fds[0] = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(fds[k], buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                ::close(fds[k]);
                fds[k] = -1;
                continue;
            }
            std::string& into = k == 1 ? res.out : res.err;
            // Past the limit data is still read, or the program would block on a full pipe. With a
            // limit of 10 and 8 bytes held, a read of 100 adds 2.
            if (into.size() < req.limit) into.append(buf, std::min(static_cast<size_t>(n), req.limit - into.size()));
        }
    }
    for (int& fd : fds)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    // The signal raised by the failed write is still pending on this thread; restoring the mask
    // without taking it first would deliver it. The zero timeout keeps this from waiting.
    if (pipeRaised) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (!res.timedOut) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Closed outputs do not mean that the program has ended, so the wait uses what is left of
        // the same deadline, but at least 1 ms for a program that is just finishing.
        if (proc->wait(static_cast<int>(left < 1 ? 1 : left)) != 0) res.timedOut = true;
    }
    if (res.timedOut) {
        proc->kill(SIGKILL);
        // This wait has no limit, since SIGKILL cannot be caught or ignored; it must come before
        // the status is read and the process object deleted.
        proc->wait();
    }
    res.status = proc->status();
    delete proc;
    return res;
}
