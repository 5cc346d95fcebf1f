// Mailers: the local mail program and the hand-off to another cluster.
#include "tqrapi/process/TqMailer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "tq_build_info.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqProcess.h"

namespace {

// Sends a mail by running the local mail program as a child process, or by calling an installed
// delivery function for another cluster. initialize() sets the recipients and empties the body,
// the append calls add to it, and send() checks the parts before anything leaves the process. The
// program path, the timeout and the delivery function are shared by all mailers and guarded by
// g_mail. Senders copy these values out under the lock and release it, so a slow mail program or
// delivery holds up no other sender.
std::mutex g_mail;
std::string g_program = TQ_MAIL_PROGRAM;
int g_timeout_ms = 120000;
RemoteMailer::Delivery g_delivery;

bool has_crlf(const ::string& s) { return s.find('\r') >= 0 || s.find('\n') >= 0; }

// Writes the whole text to a pipe without letting SIGPIPE end the process.
bool write_pipe(int fd, const std::string& text) {
    // A write to a pipe without a reader raises SIGPIPE in the writing thread, whose default
    // action ends the process. With the signal blocked, the write just fails with EPIPE and the
    // loop below can report it.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = true;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    // If the caller already had SIGPIPE blocked, a pending one does no harm when the old mask
    // returns, so it is left alone. The zero timeout matters because a write that failed for
    // another reason raised no signal, and a plain wait would then hang.
    if (!ok && !sigismember(&old, SIGPIPE)) {
        // Take the SIGPIPE that the failed write raised before unblocking.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

} // namespace

Mailer::~Mailer() = default;

// The formatted result goes to append_text, not back through a format, so a "%" that came in with
// an argument stays literal. A null format adds nothing.
void Mailer::append_line(const char* fmt, ...) {
    if (fmt == nullptr) return;
    ::string s;
    va_list ap;
    va_start(ap, fmt);
    s.vsprintf(fmt, ap);
    va_end(ap);
    append_text(s);
}

LocalMailer::~LocalMailer() = default;

void LocalMailer::initialize(const ::string& user, const ::string& host, const ::string& subject) {
    user_ = user;
    host_ = host;
    subject_ = subject;
    // Emptying the body lets one object make a second mail without carrying over the first one's
    // text.
    body_.clear();
    initialized_ = true;
}

void LocalMailer::append_text(const ::string& text) { body_ += text; }

void LocalMailer::setMailProgram(const char* path) {
    std::lock_guard<std::mutex> g(g_mail);
    g_program = path != nullptr ? path : TQ_MAIL_PROGRAM;
}

::string LocalMailer::mailProgram() {
    std::lock_guard<std::mutex> g(g_mail);
    return ::string(g_program.c_str());
}

void LocalMailer::setSendTimeout(int ms) {
    std::lock_guard<std::mutex> g(g_mail);
    // Zero or a negative value restores the default of 120000 ms; it does not mean "no limit".
    g_timeout_ms = ms > 0 ? ms : 120000;
}

// Scans the local part, then an optional "@" and domain, and accepts only if the scan reaches the
// end of the text. So "ops@node1" and "ops" pass; "ops@" fails for its empty domain, and "a@b@c"
// fails because the second "@" is no domain character. A leading "-" is refused since the mail
// program could read it as an option.
bool LocalMailer::validAddress(const char* a) {
    if (a == nullptr || *a == '\0' || *a == '-' || *a == '@') return false;
    const char* p = a;
    auto local = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    };
    auto domain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    };
    while (*p && local(*p)) ++p;
    if (*p == '\0') return true;
    if (*p != '@') return false;
    ++p;
    if (*p == '\0') return false;
    while (*p && domain(*p)) ++p;
    return *p == '\0';
}

std::vector<::string> LocalMailer::addresses() const {
    std::vector<::string> out;
    std::string users(user_.c_str());
    size_t b = 0;
    while (b < users.size()) {
        while (b < users.size() && (users[b] == ' ' || users[b] == '\t')) ++b;
        size_t e = b;
        while (e < users.size() && users[e] != ' ' && users[e] != '\t') ++e;
        if (e > b) {
            std::string name = users.substr(b, e - b);
            if (name.find('@') == std::string::npos && !host_.empty()) name += std::string("@") + host_.c_str();
            if (!validAddress(name.c_str())) return {};
            out.emplace_back(name.c_str());
        }
        b = e;
    }
    return out;
}

int LocalMailer::send() {
    if (!initialized_) {
        dprintfx(D_ALWAYS, "LocalMailer: a mail without recipients was dropped.\n");
        return -1;
    }
    // Recipients are checked before the subject because the subject's refusal message prints
    // to[0], which needs a list that is not empty.
    std::vector<::string> to = addresses();
    if (to.empty()) {
        dprintfx(D_ALWAYS, "LocalMailer: mail \"%s\" refused: no valid recipient in \"%s\".\n",
                 has_crlf(subject_) ? "(subject withheld)" : subject_.c_str(), user_.c_str());
        return -1;
    }
    if (has_crlf(subject_)) {
        dprintfx(D_ALWAYS, "LocalMailer: mail to %s refused: the subject holds a line break.\n", to[0].c_str());
        return -1;
    }
    ::string program = mailProgram();
    int timeout;
    {
        std::lock_guard<std::mutex> g(g_mail);
        timeout = g_timeout_ms;
    }

    ArgList args;
    // Each add returns 0 or -1, so the OR of the results stays 0 only if every argument was
    // stored. "sendmail" is just argv[0]; the file that runs is the path given to open().
    int rc = args.add("sendmail") | args.add("-oi") | args.add("--");
    for (const auto& a : to) rc |= args.add(a.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: unable to prepare the mail program's arguments.\n");
        return -1;
    }

    std::string message = "To: ";
    for (size_t i = 0; i < to.size(); ++i) {
        if (i) message += ", ";
        message += to[i].c_str();
    }
    // The empty line ends the headers. As the subject was checked for line breaks, it cannot start
    // another header or end them early.
    message += "\nSubject: ";
    message += subject_.c_str();
    message += "\n\n";
    message += body_.c_str();
    if (!message.empty() && message.back() != '\n') message += '\n';

    Process child;
    int fds[3];
    int started = child.open(nullptr, fds, program.c_str(), args);
    if (started != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot start the mail program %s, errno = %d.\n", program.c_str(), -started);
        return -1;
    }
    bool wrote = write_pipe(fds[0], message);
    // Closing the pipe gives the mail program its end of input. Without it, a program that reads
    // to the end would wait until the timeout.
    close(fds[0]);
    ::string out, err;
    // readAll also closes fds[1] and fds[2], and on a timeout it kills the child, so no descriptor
    // is left to close here.
    int done = child.readAll(fds[1], fds[2], out, err, timeout);
    if (done != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: the mail program %s did not finish and was stopped.\n", program.c_str());
        return -1;
    }
    // A short write counts as a failure even when the program exits with 0, since part of the
    // message was not taken. The check comes after readAll so that the program's error text can be
    // logged.
    if (!wrote || !child.succeeded()) {
        dprintfx(D_ALWAYS, "LocalMailer: the mail program %s failed (status 0x%x): %s\n", program.c_str(),
                 static_cast<unsigned>(child.status()), err.c_str());
        return -1;
    }
    return 0;
}

void RemoteMailer::setDelivery(Delivery d) {
    std::lock_guard<std::mutex> g(g_mail);
    g_delivery = std::move(d);
}

int RemoteMailer::send() {
    Delivery d;
    {
        // The function is copied so that it runs without g_mail held; it may then send local mail
        // or call setDelivery itself without a deadlock.
        std::lock_guard<std::mutex> g(g_mail);
        d = g_delivery;
    }
    if (has_crlf(subject())) {
        dprintfx(D_ALWAYS, "RemoteMailer: mail for cluster %s refused: the subject holds a line break.\n",
                 cluster_.c_str());
        return -1;
    }
    if (!d) {
        dprintfx(D_ALWAYS, "RemoteMailer: no delivery path to cluster %s; mail for %s dropped.\n", cluster_.c_str(),
                 user_.c_str());
        return -1;
    }
    return d(cluster_, user_, host_, subject(), body());
}
