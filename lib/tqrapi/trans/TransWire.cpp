// Placeholder until the stream family is in the tree: every operation fails.
#include "tqrapi/trans/TransWire.h"

#include <unistd.h>

namespace tqwire {
TqStream* openStream(int fd) {
    if (fd >= 0) ::close(fd);
    return nullptr;
}
void closeStream(TqStream*) {}
bool connected(TqStream&) { return false; }
void dropConnection(TqStream&) {}
int writeHeader(TqStream&, uint32_t, int) { return 0; }
int readHeader(TqStream&, uint32_t*, int*) { return 0; }
uint32_t routeWord(TqStream&) { return 0; }
void setRouteWord(TqStream&, uint32_t) {}
int remoteVersion(TqStream&) { return TQ_PROTOCOL_CURRENT; }
void setRemoteVersion(TqStream&, int) {}
void encode(TqStream&) {}
void decode(TqStream&) {}
int routeInt(TqStream&, int&) { return 0; }
int endRecord(TqStream&) { return 0; }
int skipRecord(TqStream&) { return 0; }
int fd(TqStream&) { return -1; }
} // namespace tqwire
