// The stream operations that queues and listeners use to frame a request:
// every request is one XDR record that begins with the route word (XDR
// u_int) and the sender's protocol version (XDR int), then the body.  How a
// daemon's requests are sealed with the cluster key and how a receiver reads
// each request whole is in TransProof.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqrapi/trans/TransAction.h"

class TqStream;

namespace tqwire {

// A record stream over a connected socket; the stream owns the descriptor.
// Null when the stream cannot be made (the descriptor is then closed).
TqStream* openStream(int fd);
void closeStream(TqStream* s);

// Whether the stream still has its connection.
bool connected(TqStream& s);
// Forgets the connection (the descriptor is closed).
void dropConnection(TqStream& s);

// Writes the header of a request in encode mode; nonzero on success.  On a
// stream whose requests are sealed (TransProof.h) the record is held until
// its end and goes out sealed.
int writeHeader(TqStream& s, uint32_t route, int version);
// Moves to the next record and reads its header in decode mode; stores the
// route word and the version in the stream.  Nonzero on success.
int readHeader(TqStream& s, uint32_t* route, int* version);

uint32_t routeWord(TqStream& s);
void setRouteWord(TqStream& s, uint32_t route);
int remoteVersion(TqStream& s);
void setRemoteVersion(TqStream& s, int version);

void encode(TqStream& s);
void decode(TqStream& s);
int routeInt(TqStream& s, int& v);
int endRecord(TqStream& s);
int skipRecord(TqStream& s);
// The descriptor of the stream, -1 without one.
int fd(TqStream& s);
// Bounds every read and write on the stream (milliseconds, rounded up to
// whole seconds; 0 or below leaves the stream's own time-out).
void setTimeoutMs(TqStream& s, int ms);

} // namespace tqwire

// Reads the header of a daemon's request on a command's own port: the
// command holds no cluster key, so a sealed request has its challenge
// answered and its seal passed over; what proves the sender there is the
// connection's address alone.  True with the route word (seal bit off).
// A record longer than `maxRecord` bytes is refused unread.
bool tqReadDaemonRequestHeader(TqStream& s, uint32_t* route, int waitMs, size_t maxRecord = 1u << 16);
