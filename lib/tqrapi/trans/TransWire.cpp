/*
 * Frames requests on a TqStream. A sender writes the route word and version, then its body, and
 * ends the record; a receiver reads the same two words in the same order. Both are kept in the
 * stream for later calls. Sealing joins in while the header is written, and the daemon-request
 * reader at the end copes with sealed senders without using a key.
 */
#include "tqrapi/trans/TransWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"

namespace tqwire {

TqStream* openStream(int fd) {
    if (fd < 0) return nullptr;
    int type = 0;
    socklen_t len = sizeof type;
    // A failed getsockopt counts as a stream socket.
    bool dgram = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
    auto* s = new TqStream(new FileDesc(fd, true), true);
    if (dgram) s->set_datagram(true);
    return s;
}

void closeStream(TqStream* s) { delete s; }

bool connected(TqStream& s) {
    FileDesc* c = s.connection();
    return c && c->is_open();
}

void dropConnection(TqStream& s) {
    if (FileDesc* d = s.descriptor()) d->close();
}

int writeHeader(TqStream& s, uint32_t route, int version) {
    s.encode();
    s.setRouteFlag(route);
    // Must precede the first routed word: the seal changes the route word and its tag covers
    // header and body, so the whole record has to be held.
    armSeal(s);
    unsigned int r = route;
    int v = version;
    return s.route(r) && s.route(v);
}

int readHeader(TqStream& s, uint32_t* route, int* version) {
    s.decode();
    if (!s.skiprecord()) return 0;
    unsigned int r = 0;
    int v = 0;
    if (!s.route(r) || !s.route(v)) return 0;
    s.setRouteFlag(r);
    s.setRemoteVersion(v);
    if (route) *route = r;
    if (version) *version = v;
    return 1;
}

uint32_t routeWord(TqStream& s) { return s.routeFlag(); }
void setRouteWord(TqStream& s, uint32_t route) { s.setRouteFlag(route); }
int remoteVersion(TqStream& s) { return s.remoteVersion(); }
void setRemoteVersion(TqStream& s, int version) { s.setRemoteVersion(version); }
void encode(TqStream& s) { s.encode(); }
void decode(TqStream& s) { s.decode(); }
int routeInt(TqStream& s, int& v) { return s.route(v); }
int endRecord(TqStream& s) { return s.endofrecord(TRUE) ? 1 : 0; }
int skipRecord(TqStream& s) { return s.skiprecord() ? 1 : 0; }
int fd(TqStream& s) { return s.get_fd(); }

void setTimeoutMs(TqStream& s, int ms) {
    // Rounds up: 1500 ms gives 2 s, and 500 ms gives 1 s where plain division would give 0.
    if (ms > 0) s.set_timeout((ms + 999) / 1000);
}

} // namespace tqwire

bool tqReadDaemonRequestHeader(TqStream& s, uint32_t* route, int waitMs, size_t maxRecord) {
    // One round may go to the challenge, the next to the request; a second bare challenge request
    // ends in false. The wait starts anew each round.
    for (int round = 0; round < 2; ++round) {
        if (s.read_whole_record(maxRecord, waitMs, waitMs) != NetStream::WHOLE_OK) return false;
        const std::vector<unsigned char>& r = s.whole_record();
        if (r.size() < 8) return false;
        const uint32_t word = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
        const bool sealed = (word & tqwire::ROUTE_SEALED) != 0;
        // The size matters: a sealed end of batch also has code 0, but with counter and tag it is
        // 48 bytes long.
        if (sealed && tqRouteCode(word & ~tqwire::ROUTE_SEALED) == 0 && r.size() == 8) {
            // The sender asks for a challenge: any 16 bytes do, nothing here
            // checks the seal.
            unsigned char challenge[tqwire::CHALLENGE_SIZE];
            std::random_device rd;
            for (auto& b : challenge) b = static_cast<unsigned char>(rd());
            s.skiprecord();
            s.encode();
            unsigned int magic = tqwire::CHALLENGE_MAGIC;
            if (!s.route(magic) || !s.route_opaque(challenge, tqwire::CHALLENGE_SIZE) || !s.endofrecord(TRUE))
                return false;
            continue;
        }
        unsigned int rw = 0;
        int version = 0;
        if (!s.route(rw) || !s.route(version)) return false;
        if (sealed) {
            // The counter (8 bytes) and tag (32) are read only to bring the stream to the body.
            unsigned char skip[8 + tqwire::TAG_SIZE];
            if (r.size() < 8 + sizeof skip || !s.route_opaque(skip, sizeof skip)) return false;
        }
        *route = rw & ~tqwire::ROUTE_SEALED;
        s.setRouteFlag(*route);
        return true;
    }
    return false;
}
