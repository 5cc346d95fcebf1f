// The proof of the sending daemon, and a request read whole.
//
// A daemon holds the cluster key (installClusterKey; the process framework
// reads it at start-up).  On a new TCP connection a daemon's queue asks the
// receiver for its challenge first: a record holding only a header with
// code 0 and the seal bit.  The receiver answers with a record of the magic
// word 0x54514331 and 16 random bytes.  From then on every request that the
// sender writes with tqwire::writeHeader is sealed: the seal bit is set in
// the route word and the header is followed by the request's counter on
// this connection (XDR unsigned hyper, 1 for the first request) and its tag
// (32 bytes), the HMAC-SHA256 under the cluster key of
//     "TQR1" | challenge | counter | route word | version | body
// (the route word with the seal bit, all in their wire form).  A datagram
// has no challenge: its header is followed by the sending time (seconds
// since the epoch, unsigned hyper), a counter of the sending process and
// the tag of "TQD1" | time | counter | route word | version | body.
//
// The receiver reads every request whole, under a deadline, before
// anything of it is decoded (readRequest), checks a sealed request's
// counter (exactly one above the last) and tag, and keeps the sender kind
// that the key proved in the stream.  Requests from processes that do not
// hold the key (users' commands) carry no seal and prove nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TqStream;

namespace tqwire {

constexpr uint32_t ROUTE_SEALED = 0x00800000u;
constexpr uint32_t CHALLENGE_MAGIC = 0x54514331u; // "TQC1"
constexpr size_t CHALLENGE_SIZE = 16;
constexpr size_t TAG_SIZE = 32;
constexpr size_t CLUSTER_KEY_SIZE = 32;

// A request must have come whole this long after its first bytes.
constexpr int REQUEST_READ_MS = 10000;
// The first request of a new connection must begin within this time.
constexpr int FIRST_REQUEST_MS = 10000;
// The longest request read into memory.
constexpr size_t MAX_REQUEST_BYTES = 64u << 20;
// How far a sealed datagram's time may be from the receiver's clock.
constexpr int DATAGRAM_WINDOW_S = 30;

// The process's cluster key (exactly CLUSTER_KEY_SIZE bytes); the copy is
// wiped by removeClusterKey.
void installClusterKey(const unsigned char* key);
void removeClusterKey();
bool haveClusterKey();
// Whether requests are sealed when the key is held (on by default).  Only
// the transaction benchmark turns it off, to show what the seal costs.
void setSealing(bool on);
bool sealing();

// The sender's end of a new TCP connection: asks for the receiver's
// challenge when the process holds the key, so that the requests written
// on the stream are sealed.  1 when done (or nothing to do), 0 when the
// receiver sent no challenge within the time (`why` says what happened).
int askChallenge(TqStream& s, int timeoutMs, std::string* why = nullptr);

// The outcome of readRequest.
enum RequestRead {
    REQUEST_OK = 1,
    REQUEST_CLOSED = 0,     // nothing came (end of input or idle)
    REQUEST_CHALLENGED = 2, // a challenge was asked and sent; read the next
    REQUEST_TIMED_OUT = -1, // it began but did not come whole in time
    REQUEST_TOO_LONG = -2,
    REQUEST_CUT = -3,      // the connection failed in the middle
    REQUEST_BAD = -4,      // not a request (short, bad header)
    REQUEST_BAD_PROOF = -5 // a seal that does not hold: wrong, repeated or unverifiable
};
struct RequestLimits {
    size_t maxBytes = MAX_REQUEST_BYTES;
    int firstWaitMs = FIRST_REQUEST_MS; // for the request to begin
    int wholeMs = REQUEST_READ_MS;      // for the rest, once it began
};
// Reads the next request whole, checks its seal and decodes its header:
// the route word (without the seal bit) and the version are stored in the
// stream and answered; the handler then decodes the body from memory.
int readRequest(TqStream& s, const RequestLimits& limits, uint32_t* route, int* version, std::string* why);
const char* requestReadText(int result);

// Whether the request being served comes from a daemon: sealed with the
// cluster key, or on a Unix socket from a process of root or of this
// process's own user (the kernel's peer credentials).  The sender kind of
// its route word is then proven too.
bool senderProven(TqStream& s);

// The HMAC-SHA256 of `len` bytes under the process's cluster key: the
// authenticity data of what a daemon vouches for beyond one connection
// (DaemonSeal.h).  False when the process holds no key.
bool clusterKeyMac(const void* bytes, size_t len, unsigned char* mac);

// The seal's pieces, for tests: the tag of a connection request and of a
// datagram.  False when the process holds no key.
bool streamTag(const unsigned char* challenge, uint64_t counter, const unsigned char* header8,
               const unsigned char* body, size_t bodyLen, unsigned char* tag);
bool datagramTag(uint64_t time, uint64_t counter, const unsigned char* header8, const unsigned char* body,
                 size_t bodyLen, unsigned char* tag);

} // namespace tqwire

namespace tqwire {
// Called by writeHeader before the header is written: when the stream's
// requests are to be sealed, holds the record for its seal.
void armSeal(TqStream& s);
} // namespace tqwire
