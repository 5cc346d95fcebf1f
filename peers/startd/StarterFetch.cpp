/*
 * Fetches a step's job, executable and credential from the schedd over one stream. open must
 * succeed first, because the request methods use s_ unchecked. Each request writes a header and
 * the step id as one record, waits for input and then switches the stream to decoding. Requests
 * must not overlap: an answer left unread would be taken for the next one's.
 */
#include "peers/startd/StarterFetch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tqrapi/job/Job.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {
constexpr unsigned int kJobToStarter = 0x25000058;
constexpr unsigned int kCredentialToStarter = 0x25000051;
} // namespace

StarterConnection::~StarterConnection() { close(); }

// Clearing s_ makes a second call do nothing, which the destructor relies on after an explicit
// close.
void StarterConnection::close() {
    if (s_) tqwire::closeStream(s_);
    s_ = nullptr;
}

bool StarterConnection::open(const std::string& host, int port, std::string* why) {
    int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, 10000, why);
    if (fd < 0) return false;
    s_ = tqwire::openStream(fd);
    tqwire::setTimeoutMs(*s_, 30000);
    if (!tqwire::askChallenge(*s_, 10000, why)) {
        close();
        return false;
    }
    return true;
}

// Leaves the record open so that the caller can add fields; the caller ends it with endRecord.
bool StarterConnection::header(int sender, int code) {
    tqwire::encode(*s_);
    return tqwire::writeHeader(*s_, tqRouteWord(sender, TQ_KIND_SCHEDD, code), TQ_PROTOCOL_CURRENT);
}

// Only waits, without reading. A connection closed by the peer can count as readable too, so
// callers still check what they decode.
bool StarterConnection::answered(int ms) {
    struct pollfd pfd = {tqwire::fd(*s_), POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLIN);
}

bool StarterConnection::readInt(int* v) {
    tqwire::decode(*s_);
    return s_->skiprecord() && s_->route(*v);
}

int StarterConnection::jobStep(const std::string& stepId, Job** job, int ms) {
    *job = nullptr;
    string id(stepId.c_str());
    if (!header(TQ_KIND_STARTER, 88) || !s_->route(id) || !tqwire::endRecord(*s_)) return -99;
    int answer = -99;
    if (!answered(ms) || !readInt(&answer)) return -99;
    if (answer != 1) return answer;
    tqwire::decode(*s_);
    s_->skiprecord();
    s_->setRouteFlag(kJobToStarter);
    Element* e = nullptr;
    // An element of another type is released, and a failed decode yields none; both end in 1 with
    // *job null, so callers test both.
    if (Element::route_decode(*s_, e) && e) {
        if (auto* j = dynamic_cast<Job*>(e))
            *job = j;
        else
            tq_release_element(e);
    }
    tqwire::encode(*s_);
    int ack = 1;
    if (!s_->route(ack) || !tqwire::endRecord(*s_)) {
        // A result of -99 leaves the caller no job to release.
        if (*job) tq_release_element(*job);
        *job = nullptr;
        return -99;
    }
    return answer;
}

int StarterConnection::executable(const std::string& stepId, const std::string& out, long long* bytes, int ms) {
    *bytes = -1;
    string id(stepId.c_str());
    if (!header(TQ_KIND_STARTER, 59) || !s_->route(id) || !tqwire::endRecord(*s_)) return -99;
    int answer = -99;
    if (!answered(ms) || !readInt(&answer)) return -99;
    if (answer != 1) return answer;
    // O_EXCL fails on an existing file, so out must not exist yet; the result is then 1 with
    // *bytes still -1.
    FileDesc* f = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (!f) return answer;
    NetFile nf(string(out.c_str()), f, *s_);
    tqwire::decode(*s_);
    s_->skiprecord();
    // Not synced: the copy serves this one start, and a step started again
    // fetches it again.
    if (nf.receiveFile() < 0) {
        ::unlink(out.c_str());
    } else {
        *bytes = static_cast<long long>(nf.bytes());
    }
    delete f;
    return answer;
}

// Null covers a failed send, silence within ms and a failed decode alike.
Element* StarterConnection::credentials(const std::string& stepId, bool last, int ms) {
    string id(stepId.c_str());
    if (!header(TQ_KIND_STARTER, 81) || !s_->route(id) || !tqwire::endRecord(*s_)) return nullptr;
    if (last) {
        // The end of the batch: a schedd with nothing to send closes.
        if (!header(TQ_KIND_STARTER, 0) || !tqwire::endRecord(*s_)) return nullptr;
    }
    if (!answered(ms)) return nullptr;
    tqwire::decode(*s_);
    s_->skiprecord();
    s_->setRouteFlag(kCredentialToStarter);
    Element* e = nullptr;
    // A failed decode can still have set e, so it is released here.
    if (!Element::route_decode(*s_, e)) {
        if (e) tq_release_element(e);
        return nullptr;
    }
    return e;
}
