/*
 * Accepts connections on a listening socket, works out which host each comes from, and prints the
 * records of one job until one of them settles the exit code or the time runs out. open() comes
 * before the job is submitted, because its port has to travel with the job. wait() then takes one
 * connection at a time and hands it to serve(), which answers true to go on waiting and false to
 * stop. The exit code belongs to wait() and is passed down by pointer.
 */
#include "peers/tqsubmit/ClusterReturn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "peers/tqsubmit/Interactive.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kReturnCmd = 136;
constexpr int kReadMs = 10000;
constexpr int kDefaultWait = 60;

// An unset, empty, malformed or out-of-range value falls back to the default: "90" gives 90, while
// "90s", "-1" and "86401" give 60.
int waitSeconds() {
    const char* v = std::getenv("TQSUBMIT_RETURN_WAIT");
    if (!v || !*v) return kDefaultWait;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' && n >= 0 && n <= 86400 ? static_cast<int>(n) : kDefaultWait;
}

std::string peerOf(int fd) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return "";
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&ss);
    return tqsock::isLoopback(sa) ? tqsock::localHostName() : tqsock::peerHostName(sa, len);
}

// The data come from the schedd the job was submitted to or, for a job that
// schedd forwarded, from an outbound schedd of this cluster's configuration.
bool fromOurSchedd(const std::string& peer, const std::string& schedd) {
    // An empty name means the peer could not be determined, so it is refused before any
    // comparison.
    if (peer.empty()) return false;
    if (Machine::nameCompare(peer.c_str(), schedd.c_str()) == 0) return true;
    for (const std::string& out : tq_split_config_list(TqConfig::clusterValue("outbound_schedd_list")))
        if (Machine::nameCompare(peer.c_str(), out.c_str()) == 0) return true;
    return false;
}

} // namespace

TqClusterReturn::~TqClusterReturn() {
    if (listener_ >= 0) ::close(listener_);
}

bool TqClusterReturn::open(std::string* why) {
    listener_ = tqsock::listenInet(0, TQ_SOCK_STREAM, &port_, why);
    return listener_ >= 0;
}

bool TqClusterReturn::serve(int fd, const std::string& jobId, const std::string& schedd, int* rc) {
    const std::string peer = peerOf(fd);
    if (!fromOurSchedd(peer, schedd)) {
        std::fprintf(stderr,
                     "tqsubmit: a connection that is neither from the schedd %s nor from an outbound schedd of this "
                     "cluster is closed\n",
                     schedd.c_str());
        ::close(fd);
        // A stranger's connection does not end the wait; the real schedd may still connect.
        return true;
    }
    TqStream* s = tqwire::openStream(fd);
    if (!s) return true;
    tqwire::setTimeoutMs(*s, kReadMs);
    bool more = true;
    uint32_t route = 0;
    // A batch may carry several records; it ends with code 0.
    while (more && tqReadScheddRequest(*s, &route) && tqRouteCode(route) == kReturnCmd) {
        Element* e = nullptr;
        ReturnData* d = nullptr;
        if (Element::route_decode(*s, e)) d = dynamic_cast<ReturnData*>(e);
        // A record of another type leaves d null but e set, so e must still be released here.
        if (!d) {
            if (e) tq_release_element(e);
            std::fprintf(stderr, "tqsubmit: undecodable return data from the schedd %s\n", schedd.c_str());
            *rc = 1;
            more = false;
            break;
        }
        d->get_ref("tqsubmit");
        // The rest of the incoming record is passed over before the stream turns to sending the
        // answer.
        s->skiprecord();
        const bool ours = std::string(d->jobId.c_str()) == jobId;
        // A record for another job is answered with 0 and not printed, and the batch goes on.
        int ack = ours ? 1 : 0;
        s->encode();
        const bool answered = s->route(ack) && s->endofrecord(TRUE);
        if (ours) {
            std::fputs(d->text.c_str(), stdout);
            if (d->text.length() > 0 && d->text.c_str()[d->text.length() - 1] != '\n') std::fputc('\n', stdout);
            std::fflush(stdout);
            if (d->dataType == 1 && d->rc < 0) {
                *rc = 1; // the job did not reach its cluster
                more = false;
            } else if (d->dataType == 1 && (d->code == 34 || d->code == 143) && d->rc >= 0) {
                // The other cluster's answer to the submission (its
                // information records are of data type 0): the job is there.
                *rc = 0;
                more = false;
            }
        }
        d->rel_ref("tqsubmit");
        // A lost answer ends only this connection; if the record just printed settled the wait,
        // more is already false and that result stands.
        if (!answered) break;
    }
    tqwire::closeStream(s);
    return more;
}

int TqClusterReturn::wait(const std::string& jobId, const std::string& schedd) {
    const time_t until = time(nullptr) + waitSeconds();
    // Stays 0 when the time runs out or there is no listener, so silence is not reported as a
    // failure.
    int rc = 0;
    while (listener_ >= 0) {
        const time_t now = time(nullptr);
        if (now >= until) break;
        struct pollfd p = {listener_, POLLIN, 0};
        // The remaining time is recomputed on each pass, so interruptions do not lengthen the
        // wait. The 86400 second limit gives at most 86400000 ms, which fits an int.
        const int n = ::poll(&p, 1, static_cast<int>((until - now) * 1000));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0 || !(p.revents & POLLIN)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && !serve(fd, jobId, schedd, &rc)) break;
    }
    return rc;
}
