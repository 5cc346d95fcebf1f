/*
 * Submits a job and then follows it in a single-threaded loop that reacts to signals, to
 * connections from the schedd and to timers. Session::run() drives it: the signal handler only
 * writes a byte to a pipe, and the loop polls that pipe beside the listening socket. Incoming
 * connections go to serve(), which records step states in states_, and the loop ends once these
 * show that the job is over. Questions and orders go the other way through ask() and order(), each
 * on a new connection. A move-spool notice changes both the schedd accepted as sender and the one
 * contacted afterwards.
 */
#include "peers/tqsubmit/Interactive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kPqeEvent = 29;
constexpr int kJobCheck = 72;
constexpr int kCompleteJob = 89;
constexpr int kCkptUpdate = 93;
constexpr int kCkptOrder = 94;
constexpr int kMoveSpool = 156;
constexpr int kReadMs = 10000;

// The read and write ends of the pipe from onSignal() to run(). They are global because a signal
// handler receives no object, and stay -1 until run() creates the pipe.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;

// Does no more than a write(), which is allowed in a signal handler, whereas printing or
// contacting the schedd is not. The byte is the signal number itself, which run() reads back.
void onSignal(int sig) {
    g_signal = sig;
    const char c = static_cast<char>(sig);
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], &c, 1);
}

bool endState(int st) {
    return st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOT_RUN || st == Step::REJECTED ||
           st == Step::CANCELED || st == Step::TERMINATED || st == Step::SUBMISSION_ERR;
}

// Flushes after each line, so a program reading the output through a pipe sees an event when it
// happens and not when a buffer fills.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A request of the job's schedd read whole (the schedd's requests here carry
// at most a step's status and the job's messages).
int readScheddRequest(TqStream& s, uint32_t* route) { return tqReadDaemonRequestHeader(s, route, kReadMs, 1u << 20); }

} // namespace

int tqReadScheddRequest(TqStream& s, uint32_t* route) { return readScheddRequest(s, route); }

namespace {

// Whether `host` is a schedd of this cluster (schedd_list of the cluster's
// configuration): only such a schedd may name itself the job's new schedd.
bool configuredSchedd(const std::string& host) {
    if (host.empty()) return false;
    // The configuration is read anew at each call, and a failed read counts as "not a schedd of
    // this cluster", so a doubtful host is refused.
    TqConfig config;
    try {
        config.read();
    } catch (TqError* e) {
        // The error is thrown as a pointer, so the handler has to delete it.
        delete e;
        return false;
    }
    if (!TqConfig::this_cluster) return false;
    for (const std::string& n : tq_split_config_list(TqConfig::clusterValue("schedd_list")))
        if (Machine::nameCompare(n.c_str(), host.c_str()) == 0) return true;
    return false;
}

class Session {
public:
    Session(const TqSubmitRequest& r, const TqInteractiveOptions& o) : r_(r), o_(o) {}
    int run();

private:
    bool fromSchedd(int fd);
    std::string peerOf(int fd);
    void serve(int fd);
    // The move-spool notice (156) from `peer`; false when the connection
    // is to end.
    bool moveSpool(TqStream& s, const std::string& peer);
    // A connection to the job's schedd (its Unix socket, or the host and
    // port asked for) with the read time-out set; null, told, when none.
    TqStream* connectSchedd();
    // 72 or 89 to the schedd: its answer, or -99 when none came.
    int ask(int code);
    // The next checkpoint order to the schedd; false when it was not sent.
    bool order(int type);
    bool allEnded() const;
    bool allCompleted() const;

    // A private copy, because run() sets the port and the interactive flag in it and moveSpool()
    // rewrites its host.
    TqSubmitRequest r_;
    TqInteractiveOptions o_;
    std::string jobId_, schedd_;
    // Sent with the job id in each JobCheck and CompleteJob request.
    time_t submitTime_ = 0;
    std::map<std::string, int> states_; // step id -> last state told
    std::string firstStep_;
    int port_ = 0;
    // Index in ckptOrders of the order that the next SIGUSR2 sends.
    size_t nextOrder_ = 0;
};

// A step still at -1 has not been reported, so it holds the end back: with one step COMPLETED and
// another at -1 the job is still running. An empty map is not an end either.
bool Session::allEnded() const {
    for (const auto& [id, st] : states_)
        if (st < 0 || !endState(st)) return false;
    return !states_.empty();
}

// Asked once allEnded() is true, to choose the exit code: one step COMPLETED and one REMOVED means
// the job ended, but with exit code 1.
bool Session::allCompleted() const {
    for (const auto& [id, st] : states_)
        if (st != Step::COMPLETED) return false;
    return !states_.empty();
}

std::string Session::peerOf(int fd) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return "";
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&ss);
    return tqsock::isLoopback(sa) ? tqsock::localHostName() : tqsock::peerHostName(sa, len);
}

bool Session::fromSchedd(int fd) {
    const std::string name = peerOf(fd);
    return !name.empty() && Machine::nameCompare(name.c_str(), schedd_.c_str()) == 0;
}

bool Session::moveSpool(TqStream& s, const std::string& peer) {
    string job, target;
    if (!s.route(job) || !s.route(target)) {
        std::fprintf(stderr, "tqsubmit: an undecodable move-spool notice from %s\n", peer.c_str());
        return false;
    }
    // Both names have been read by now; what is left of the record is skipped before the stream
    // turns to sending.
    s.skiprecord();
    // The new schedd names itself, and it is a schedd of this cluster.
    const bool taken = std::string(job.c_str()) == jobId_ && Machine::nameCompare(target.c_str(), peer.c_str()) == 0 &&
                       configuredSchedd(peer);
    // A refusal is answered too, with -1, so the sender learns of it before the connection ends.
    int ack = taken ? 1 : -1;
    s.encode();
    const bool answered = s.route(ack) && s.endofrecord(TRUE);
    if (!taken) {
        std::fprintf(stderr, "tqsubmit: a move-spool notice for job %s naming %s from %s is refused\n", job.c_str(),
                     target.c_str(), peer.c_str());
        return false;
    }
    // From here fromSchedd() accepts the new schedd in place of the old one. The change is kept
    // even when the answer could not be sent; that only ends this connection.
    schedd_ = peer;
    // CompleteJob and JobCheck go to the new schedd from now on.
    r_.host = Machine::nameCompare(peer.c_str(), tqsock::localHostName().c_str()) == 0 ? "" : peer;
    say("movespool " + peer);
    return answered;
}

void Session::serve(int fd) {
    const std::string peer = peerOf(fd);
    const bool current = fromSchedd(fd);
    // The configuration is consulted only when the peer is not the current schedd. Another schedd
    // of the cluster is let in because a move-spool notice comes from the new schedd, but it may
    // send nothing else.
    if (!current && !configuredSchedd(peer)) {
        // Only the job's schedd speaks to this port.
        std::fprintf(stderr, "tqsubmit: a connection that is not from the schedd %s is closed\n", schedd_.c_str());
        ::close(fd);
        return;
    }
    TqStream* s = tqwire::openStream(fd);
    if (!s) return;
    tqwire::setTimeoutMs(*s, kReadMs);
    uint32_t route = 0;
    // A probe sends nothing; a notice may be followed by more on the same
    // connection, and the batch ends with code 0.
    int requests = 0;
    while (readScheddRequest(*s, &route)) {
        ++requests;
        const int code = tqRouteCode(route);
        if (code == kMoveSpool) {
            if (!moveSpool(*s, peer)) break;
            continue;
        }
        // Everything else only from the job's schedd.
        if (!current) break;
        if (code == kCkptUpdate) {
            Element* e = nullptr;
            if (!Element::route_decode(*s, e) || !e) {
                if (e) tq_release_element(e);
                std::fprintf(stderr, "tqsubmit: an undecodable checkpoint update from the schedd\n");
                break;
            }
            auto* u = dynamic_cast<CkptUpdateData*>(static_cast<Context*>(e));
            // A record of another type is released and skipped without a line. Checkpoint updates,
            // unlike the two other requests, get no answer.
            if (u)
                say("ckpt " + std::string(u->stepId.c_str()) + " " + u->eventName() + " " +
                    std::to_string(u->returnCode) + " " + std::string(u->text.c_str()));
            tq_release_element(e);
            s->skiprecord();
            continue;
        }
        // An unknown code ends the connection, since the layout of its items is not known and the
        // stream could not be followed further.
        if (code != kPqeEvent) break;
        string job, step;
        Element* e = nullptr;
        if (!s->route(job) || !s->route(step) || !Element::route_decode(*s, e) || !e) {
            if (e) tq_release_element(e);
            std::fprintf(stderr, "tqsubmit: an undecodable notice from the schedd\n");
            break;
        }
        auto* st = dynamic_cast<Step*>(e);
        // The state is copied out first, because st points into the element released on the next
        // line. A record that is not a Step gives -1.
        const int state = st ? st->state() : -1;
        tq_release_element(e);
        // The notice is acknowledged before its job is compared, so the sender has its answer even
        // when the notice is then ignored.
        s->encode();
        int ack = 0;
        const bool answered = s->route(ack) && s->endofrecord(TRUE);
        if (std::string(job.c_str()) != jobId_ || state < 0) continue;
        // Only steps known from the submission are tracked. An event for another step is printed
        // but has no influence on when the session ends.
        if (states_.count(step.c_str())) states_[step.c_str()] = state;
        say("event " + std::string(step.c_str()) + " " + Step::stateName(state));
        if (!answered) break;
    }
    if (requests == 0) say("probe");
    tqwire::closeStream(s);
}

// An empty host selects the Unix socket under the COMM directory, or under the default one when
// none was given; otherwise the connection goes over TCP to the host and port.
TqStream* Session::connectSchedd() {
    std::string why;
    const bool local = r_.host.empty();
    const std::string comm = r_.comm.empty() ? TQ_DEFAULT_COMM : r_.comm;
    int fd = local ? tqsock::connectUnix((comm + "/" + TQ_SCHEDD_UNIX_STREAM).c_str(), TQ_SOCK_STREAM, kReadMs, &why)
                   : tqsock::connectInet(r_.host.c_str(), r_.port, TQ_SOCK_STREAM, kReadMs, &why);
    if (fd < 0) {
        std::fprintf(stderr, "tqsubmit: cannot reach the schedd: %s\n", why.c_str());
        return nullptr;
    }
    TqStream* s = tqwire::openStream(fd);
    if (s) tqwire::setTimeoutMs(*s, kReadMs);
    return s;
}

int Session::ask(int code) {
    TqStream* s = connectSchedd();
    if (!s) return -99;
    string id(jobId_.c_str());
    int when = static_cast<int>(submitTime_);
    // Stays -99 when sending or reading fails, which keeps a lost connection apart from -1, the
    // answer that makes the periodic check in run() give the job up.
    int answer = -99;
    if (tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, code), TQ_PROTOCOL_CURRENT) && s->route(id) &&
        s->route(when) && s->endofrecord(TRUE)) {
        s->decode();
        int a = 0;
        if (s->route(a)) answer = a;
        s->skiprecord();
    }
    tqwire::closeStream(s);
    return answer;
}

// No answer is read, so true means only that the order was sent. What becomes of it arrives later
// as checkpoint updates at the listening port.
bool Session::order(int type) {
    TqStream* s = connectSchedd();
    if (!s) return false;
    auto* p = new CkptParms;
    p->get_ref(TQ_FUNC);
    p->cmdType = 0; // a user's command
    p->uid = static_cast<int>(::getuid());
    p->stepId = firstStep_.c_str();
    p->action = type;
    // The port at which this process listens for the updates.
    p->values.insert(port_);
    Vector<unsigned> auth;
    // Comes after the fields are filled in; without a credential nothing is sent, but the record
    // and the stream are still released below.
    bool ok = enCryptData(p, auth) == 0;
    if (!ok) std::fprintf(stderr, "tqsubmit: no MUNGE credential could be made for the order\n");
    Element* e = p;
    ok = ok && tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, kCkptOrder), TQ_PROTOCOL_CURRENT) &&
         tq_route_item(*s, e) && s->endofrecord(TRUE);
    p->rel_ref(TQ_FUNC);
    tqwire::closeStream(s);
    return ok;
}

int Session::run() {
    int listener = -1, port = 0;
    std::string why;
    // The listener must exist before the submission, because its port is part of the request and
    // the schedd may connect as soon as it has the job.
    listener = tqsock::listenInet(0, TQ_SOCK_STREAM, &port, &why);
    if (listener < 0) {
        std::fprintf(stderr, "tqsubmit: cannot listen for the schedd: %s\n", why.c_str());
        return 1;
    }
    r_.interactive = true;
    r_.apiPort = port;
    TqSubmitter sub(r_);
    std::string err;
    int rc = sub.prepare(&err);
    if (rc == 0) rc = sub.submit(&jobId_, &err);
    if (!err.empty()) std::fprintf(stderr, "tqsubmit: %s\n", err.c_str());
    if (rc != 0) {
        ::close(listener);
        return rc;
    }
    submitTime_ = sub.submitTime();
    schedd_ = sub.scheddHost();
    // Each step starts as "not reported", so allEnded() cannot be true until every one has had an
    // event.
    for (const std::string& id : sub.stepIds()) states_[id] = -1;
    if (!sub.stepIds().empty()) firstStep_ = sub.stepIds().front();
    port_ = port;
    say(jobId_);
    say("submitted " + std::to_string(static_cast<long long>(submitTime_)));

    // The pipe has to exist before the handlers are installed, or an early signal would find no
    // write end and be lost. O_NONBLOCK keeps the handler from hanging on a full pipe and lets the
    // read loop below stop when the pipe is empty.
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (o_.noHeartbeat) {
        // Nobody answers at the port from now on: the probes fail.
        ::close(listener);
        listener = -1;
    }

    bool completed = false; // 89 sent
    time_t deadline = 0;    // after 89: the end awaited until then
    // Zero turns the periodic check off. It is needed only without a listener, when no events can
    // arrive to show the end of the job.
    time_t nextCheck = o_.noHeartbeat ? time(nullptr) + 2 : 0;
    for (;;) {
        // Tested before the deadline, so steps that ended just in time still count. CompleteJob is
        // sent here unless a signal has already caused it.
        if (allEnded()) {
            if (!completed) say("complete " + std::to_string(ask(kCompleteJob)));
            return allCompleted() ? 0 : 1;
        }
        if (deadline && time(nullptr) >= deadline) {
            std::fprintf(stderr, "tqsubmit: the steps of %s did not end in time\n", jobId_.c_str());
            return 1;
        }
        if (nextCheck && time(nullptr) >= nextCheck) {
            const int a = ask(kJobCheck);
            say("check " + std::to_string(a));
            if (a == -1) {
                // The schedd holds the job no longer: it ended without us.
                say("gone " + jobId_);
                return 1;
            }
            // Counted from after the answer, so a slow schedd is not asked again at once.
            nextCheck = time(nullptr) + 2;
        }
        struct pollfd p[2] = {{g_wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        // The half-second limit lets the deadline and the periodic check be tested even when
        // nothing arrives. With the listener closed, only the pipe is polled.
        const int n = ::poll(p, listener >= 0 ? 2 : 1, 500);
        // An interrupted poll leaves revents at zero, so both branches below are skipped and the
        // next pass finds the signal's byte in the pipe.
        if (n < 0 && errno != EINTR) return 1;
        if (p[0].revents & POLLIN) {
            char c[16];
            ssize_t got;
            while ((got = ::read(g_wake[0], c, sizeof c)) > 0) {
                for (ssize_t i = 0; i < got; ++i) {
                    const int sig = c[i];
                    if (sig == SIGUSR1) {
                        say("check " + std::to_string(ask(kJobCheck)));
                    } else if (sig == SIGUSR2 && nextOrder_ < o_.ckptOrders.size()) {
                        // The index moves on even when the order fails, so a failed order is not
                        // repeated at the next SIGUSR2.
                        const int type = o_.ckptOrders[nextOrder_++];
                        say("ckpt-order " + std::to_string(type) + (order(type) ? " sent" : " failed"));
                    } else if ((sig == SIGINT || sig == SIGTERM) && !completed) {
                        // Set before asking, and later SIGINT or SIGTERM signals are ignored. With
                        // the default endWait of 120, the loop then gives the steps two minutes to
                        // report their end before it exits with 1.
                        completed = true;
                        say("complete " + std::to_string(ask(kCompleteJob)));
                        deadline = time(nullptr) + o_.endWait;
                    }
                }
            }
        }
        if (listener >= 0 && (p[1].revents & POLLIN)) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Runs to the end of the connection before the loop goes on, so signals and timers
            // wait meanwhile; the read time-out set in serve() limits how long a silent peer can
            // hold them up.
            if (fd >= 0) serve(fd);
        }
    }
}

} // namespace

int tqInteractiveSession(TqSubmitRequest r, const TqInteractiveOptions& o) {
    Session s(r, o);
    return s.run();
}
