#include "tqrapi/trans/TransWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"

namespace tqwire {

TqStream* openStream(int fd) {
    if (fd < 0) return nullptr;
    int type = 0;
    socklen_t len = sizeof type;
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
    if (ms > 0) s.set_timeout((ms + 999) / 1000);
}

} // namespace tqwire
