#include "tqrapi/trans/TransProof.h"

// The seals are HMAC-SHA-256 made here on the library's SHA-256 blocks: the
// EVP layer's first use in a process (any fetch of a MAC or a digest, and
// the random generator's set-up) loads the provider's whole name table and
// builds every method of an operation, some 2 ms of processor time, which
// each program started per job (the starter, the submit command) paid
// for the few tags it makes.  The low-level calls are deprecated, not gone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransAction.h"

namespace tqwire {

namespace {

// The key and its generation: a thread's MAC context is made again when
// the key changed since it was made.
std::mutex g_keyLock;
unsigned char g_key[CLUSTER_KEY_SIZE];
std::atomic<bool> g_haveKey{false};
std::atomic<unsigned> g_keyGeneration{0};
std::atomic<bool> g_sealing{true};
std::atomic<uint64_t> g_datagramCounter{0};

// The key's inner and outer hash states (the key padded and mixed with
// the two HMAC pads, each one block already hashed): a tag is then two
// short hashes from copies of them.
struct MacContext {
    SHA256_CTX inner{};
    SHA256_CTX outer{};
    unsigned generation = ~0u;
    ~MacContext() { OPENSSL_cleanse(this, sizeof *this); }
};

struct Mac {
    SHA256_CTX ctx;
    const SHA256_CTX* outer;
};

// Starts a MAC under the key from this thread's key states; false without
// a key.
bool startMac(Mac* m) {
    static_assert(CLUSTER_KEY_SIZE <= SHA256_CBLOCK, "the key fits one block");
    if (!g_haveKey.load()) return false;
    thread_local MacContext c;
    if (c.generation != g_keyGeneration.load()) {
        unsigned char pad[SHA256_CBLOCK];
        unsigned gen;
        {
            std::lock_guard<std::mutex> g(g_keyLock);
            std::memset(pad, 0, sizeof pad);
            std::memcpy(pad, g_key, CLUSTER_KEY_SIZE);
            gen = g_keyGeneration.load();
        }
        for (unsigned char& b : pad) b ^= 0x36;
        bool ok = SHA256_Init(&c.inner) && SHA256_Update(&c.inner, pad, sizeof pad);
        for (unsigned char& b : pad) b ^= 0x36 ^ 0x5c;
        ok = ok && SHA256_Init(&c.outer) && SHA256_Update(&c.outer, pad, sizeof pad);
        OPENSSL_cleanse(pad, sizeof pad);
        if (!ok) return false;
        c.generation = gen;
    }
    m->ctx = c.inner;
    m->outer = &c.outer;
    return true;
}

bool updateMac(Mac* m, const unsigned char* bytes, size_t len) { return SHA256_Update(&m->ctx, bytes, len) == 1; }

bool finishMac(Mac* m, unsigned char* tag) {
    static_assert(TAG_SIZE == SHA256_DIGEST_LENGTH, "a tag is one SHA-256 digest");
    unsigned char in[SHA256_DIGEST_LENGTH];
    SHA256_CTX out = *m->outer;
    const bool ok = SHA256_Final(in, &m->ctx) && SHA256_Update(&out, in, sizeof in) && SHA256_Final(tag, &out);
    OPENSSL_cleanse(in, sizeof in);
    OPENSSL_cleanse(m, sizeof *m);
    OPENSSL_cleanse(&out, sizeof out);
    return ok;
}

void put64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}
uint64_t get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Tags of the sealed datagrams seen within the window, by the time they
// carried: a repeated one is refused.
std::mutex g_seenLock;
std::multimap<uint64_t, std::string> g_seenByTime;
std::map<std::string, uint64_t> g_seen;
constexpr size_t kMaxSeen = 1 << 16;

// True when the tag is new (and remembers it); false for a repeat or when
// no more can be remembered.
bool rememberDatagram(uint64_t when, const unsigned char* tag, uint64_t now) {
    std::string t(reinterpret_cast<const char*>(tag), TAG_SIZE);
    std::lock_guard<std::mutex> g(g_seenLock);
    const uint64_t oldest = now > 2 * DATAGRAM_WINDOW_S ? now - 2 * DATAGRAM_WINDOW_S : 0;
    while (!g_seenByTime.empty() && g_seenByTime.begin()->first < oldest) {
        g_seen.erase(g_seenByTime.begin()->second);
        g_seenByTime.erase(g_seenByTime.begin());
    }
    if (g_seen.count(t)) return false;
    if (g_seen.size() >= kMaxSeen) return false;
    g_seen.emplace(t, when);
    g_seenByTime.emplace(when, t);
    return true;
}

} // namespace

void installClusterKey(const unsigned char* key) {
    if (!key) return;
    std::lock_guard<std::mutex> g(g_keyLock);
    std::memcpy(g_key, key, CLUSTER_KEY_SIZE);
    g_keyGeneration.fetch_add(1);
    g_haveKey.store(true);
    if (g_datagramCounter.load() == 0) {
        uint64_t start = 0;
        // From the kernel: the library's generator would cost its set-up
        // (above) in every program that only sends.
        if (getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) start = uint64_t(time(nullptr));
        g_datagramCounter.store(start >> 1);
    }
}

void removeClusterKey() {
    std::lock_guard<std::mutex> g(g_keyLock);
    OPENSSL_cleanse(g_key, sizeof g_key);
    g_haveKey.store(false);
    g_keyGeneration.fetch_add(1);
}

bool haveClusterKey() { return g_haveKey.load(); }
void setSealing(bool on) { g_sealing.store(on); }
bool sealing() { return g_sealing.load(); }

bool streamTag(const unsigned char* challenge, uint64_t counter, const unsigned char* header8,
               const unsigned char* body, size_t bodyLen, unsigned char* tag) {
    Mac m;
    if (!startMac(&m)) return false;
    // The fixed part in one piece, then the body.
    unsigned char head[4 + CHALLENGE_SIZE + 8 + 8];
    std::memcpy(head, "TQR1", 4);
    std::memcpy(head + 4, challenge, CHALLENGE_SIZE);
    put64(head + 4 + CHALLENGE_SIZE, counter);
    std::memcpy(head + 4 + CHALLENGE_SIZE + 8, header8, 8);
    return updateMac(&m, head, sizeof head) && (bodyLen == 0 || updateMac(&m, body, bodyLen)) && finishMac(&m, tag);
}

bool datagramTag(uint64_t when, uint64_t counter, const unsigned char* header8, const unsigned char* body,
                 size_t bodyLen, unsigned char* tag) {
    Mac m;
    if (!startMac(&m)) return false;
    unsigned char head[4 + 16 + 8];
    std::memcpy(head, "TQD1", 4);
    put64(head + 4, when);
    put64(head + 12, counter);
    std::memcpy(head + 20, header8, 8);
    return updateMac(&m, head, sizeof head) && (bodyLen == 0 || updateMac(&m, body, bodyLen)) && finishMac(&m, tag);
}

bool clusterKeyMac(const void* bytes, size_t len, unsigned char* mac) {
    if (!mac || (!bytes && len)) return false;
    Mac m;
    if (!startMac(&m)) return false;
    return (len == 0 || updateMac(&m, static_cast<const unsigned char*>(bytes), len)) && finishMac(&m, mac);
}

void armSeal(TqStream& s) {
    if (!g_haveKey.load() || !g_sealing.load()) return;
    const bool dgram = s.is_datagram();
    if (!dgram && !s.senderProof().asked) return;
    s.hold_record([&s, dgram](std::vector<unsigned char>& bytes, unsigned char* auth, size_t* authLen) {
        if (bytes.size() < 8) return false;
        bytes[1] |= 0x80; // the seal bit of the route word
        bool ok;
        if (dgram) {
            uint64_t when = static_cast<uint64_t>(time(nullptr));
            uint64_t counter = g_datagramCounter.fetch_add(1) + 1;
            put64(auth, when);
            put64(auth + 8, counter);
            ok = datagramTag(when, counter, bytes.data(), bytes.data() + 8, bytes.size() - 8, auth + 16);
            *authLen = 16 + TAG_SIZE;
        } else {
            TqStream::SenderProof& p = s.senderProof();
            uint64_t counter = ++p.counter;
            put64(auth, counter);
            ok = streamTag(p.challenge, counter, bytes.data(), bytes.data() + 8, bytes.size() - 8, auth + 8);
            *authLen = 8 + TAG_SIZE;
        }
        return ok;
    });
}

int askChallenge(TqStream& s, int timeoutMs, std::string* why) {
    if (!g_haveKey.load() || !g_sealing.load() || s.is_datagram()) return 1;
    TqStream::SenderProof& p = s.senderProof();
    p = TqStream::SenderProof();
    s.encode();
    unsigned int route = tqRouteWord(0, 0, 0) | ROUTE_SEALED;
    int version = TQ_PROTOCOL_CURRENT;
    if (!s.route(route) || !s.route(version) || !s.endofrecord(TRUE)) {
        if (why) *why = "the challenge could not be asked";
        return 0;
    }
    int got = s.read_whole_record(4096, timeoutMs > 0 ? timeoutMs : FIRST_REQUEST_MS,
                                  timeoutMs > 0 ? timeoutMs : REQUEST_READ_MS);
    if (got != NetStream::WHOLE_OK) {
        if (why) *why = got == NetStream::WHOLE_TIMED_OUT ? "no challenge came in time" : "no challenge came";
        return 0;
    }
    const std::vector<unsigned char>& r = s.whole_record();
    if (r.size() != 4 + CHALLENGE_SIZE || get32(r.data()) != CHALLENGE_MAGIC) {
        if (why) *why = "the answer was not a challenge";
        s.skiprecord();
        return 0;
    }
    std::memcpy(p.challenge, r.data() + 4, CHALLENGE_SIZE);
    p.asked = true;
    p.counter = 0;
    s.skiprecord();
    return 1;
}

namespace {

int sendChallenge(TqStream& s, std::string* why) {
    TqStream::SenderProof& p = s.senderProof();
    if (p.issued) {
        if (why) *why = "a second challenge was asked";
        return REQUEST_BAD_PROOF;
    }
    if (RAND_bytes(p.challenge, CHALLENGE_SIZE) != 1) {
        if (why) *why = "no random bytes for the challenge";
        return REQUEST_BAD_PROOF;
    }
    p.issued = true;
    p.counter = 0;
    s.skiprecord();
    s.encode();
    unsigned int magic = CHALLENGE_MAGIC;
    if (!s.route(magic) || !s.route_opaque(p.challenge, CHALLENGE_SIZE) || !s.endofrecord(TRUE)) {
        if (why) *why = "the challenge could not be sent";
        return REQUEST_CUT;
    }
    return REQUEST_CHALLENGED;
}

} // namespace

const char* requestReadText(int result) {
    switch (result) {
        case REQUEST_OK: return "read";
        case REQUEST_CLOSED: return "no request came";
        case REQUEST_CHALLENGED: return "a challenge was sent";
        case REQUEST_TIMED_OUT: return "the request did not come whole in time";
        case REQUEST_TOO_LONG: return "the request is longer than the limit";
        case REQUEST_CUT: return "the connection failed in the middle of the request";
        case REQUEST_BAD: return "the record is not a request";
        case REQUEST_BAD_PROOF: return "the proof of the sending daemon does not hold";
    }
    return "unknown";
}

int readRequest(TqStream& s, const RequestLimits& limits, uint32_t* route, int* version, std::string* why) {
    TqStream::SenderProof& p = s.senderProof();
    p.provenKind = 0;
    // A header whose code no table has is not waited for.
    auto plausible = [](uint32_t route, uint32_t) { return (route & 0x00FFFFFFu & ~ROUTE_SEALED) < 0x10000u; };
    int got = s.read_whole_record(limits.maxBytes, limits.firstWaitMs, limits.wholeMs, plausible);
    switch (got) {
        case NetStream::WHOLE_OK: break;
        case NetStream::WHOLE_TIMED_OUT: return REQUEST_TIMED_OUT;
        case NetStream::WHOLE_TOO_LONG: return REQUEST_TOO_LONG;
        case NetStream::WHOLE_CUT: return REQUEST_CUT;
        case NetStream::WHOLE_REFUSED: return REQUEST_BAD;
        default: return REQUEST_CLOSED;
    }
    const std::vector<unsigned char>& r = s.whole_record();
    if (r.size() < 8) return REQUEST_BAD;
    const uint32_t word = get32(r.data());
    const bool sealed = (word & ROUTE_SEALED) != 0;
    const bool dgram = s.is_datagram();
    size_t authLen = 0;
    if (sealed) {
        // A header alone with code 0 and the seal bit asks for the
        // challenge; the end of a batch (code 0 with its seal) is checked
        // like any request.
        if (tqRouteCode(word & ~ROUTE_SEALED) == 0 && !dgram && r.size() == 8) return sendChallenge(s, why);
        unsigned char tag[TAG_SIZE];
        if (dgram) {
            authLen = 16 + TAG_SIZE;
            if (r.size() < 8 + authLen) return REQUEST_BAD;
            const uint64_t when = get64(r.data() + 8);
            const uint64_t counter = get64(r.data() + 16);
            const uint64_t now = static_cast<uint64_t>(time(nullptr));
            if (when + DATAGRAM_WINDOW_S < now || when > now + DATAGRAM_WINDOW_S) {
                if (why) *why = "the datagram's time is outside the window";
                return REQUEST_BAD_PROOF;
            }
            if (!datagramTag(when, counter, r.data(), r.data() + 8 + authLen, r.size() - 8 - authLen, tag) ||
                CRYPTO_memcmp(tag, r.data() + 24, TAG_SIZE) != 0) {
                if (why) *why = haveClusterKey() ? "the tag is wrong" : "this daemon holds no cluster key";
                return REQUEST_BAD_PROOF;
            }
            if (!rememberDatagram(when, r.data() + 24, now)) {
                if (why) *why = "the datagram was seen before";
                return REQUEST_BAD_PROOF;
            }
        } else {
            authLen = 8 + TAG_SIZE;
            if (r.size() < 8 + authLen) return REQUEST_BAD;
            if (!p.issued) {
                if (why) *why = "no challenge was asked on this connection";
                return REQUEST_BAD_PROOF;
            }
            const uint64_t counter = get64(r.data() + 8);
            if (!streamTag(p.challenge, counter, r.data(), r.data() + 8 + authLen, r.size() - 8 - authLen, tag) ||
                CRYPTO_memcmp(tag, r.data() + 16, TAG_SIZE) != 0) {
                if (why) *why = haveClusterKey() ? "the tag is wrong" : "this daemon holds no cluster key";
                return REQUEST_BAD_PROOF;
            }
            if (counter != p.counter + 1) {
                if (why) *why = "the request was sent before (its counter is not the next)";
                return REQUEST_BAD_PROOF;
            }
            p.counter = counter;
        }
        p.provenKind = tqRouteSender(word);
    }
    // The header from the copy; the seal is passed over.
    unsigned int rw = 0;
    int v = 0;
    if (!s.route(rw) || !s.route(v)) return REQUEST_BAD;
    if (authLen) {
        unsigned char skip[16 + TAG_SIZE];
        if (!s.route_opaque(skip, static_cast<unsigned>(authLen))) return REQUEST_BAD;
    }
    rw &= ~ROUTE_SEALED;
    s.setRouteFlag(rw);
    s.setRemoteVersion(v);
    if (route) *route = rw;
    if (version) *version = v;
    return REQUEST_OK;
}

bool senderProven(TqStream& s) {
    if (s.senderProof().provenKind != 0) return true;
    long uid = s.peerUid();
    return uid >= 0 && (uid == 0 || uid == static_cast<long>(geteuid()));
}

} // namespace tqwire
