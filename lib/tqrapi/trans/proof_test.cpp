// The proof of the sending daemon on the wire: the challenge, the sealed
// request (counter and tag), replays and forgeries, and a request read
// whole under its deadline.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kKeyA[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kKeyB[32] = {9};

void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// One record of one fragment.
Bytes framed(const Bytes& payload) {
    Bytes b;
    put32(b, 0x80000000u | static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A socket pair: `ours` is the receiving daemon's stream, `raw` the
// attacker's end, written and read byte for byte.
struct Pair {
    int raw = -1;
    TqStream* ours = nullptr;
    explicit Pair(int type = SOCK_STREAM) {
        int fds[2];
        if (::socketpair(AF_UNIX, type, 0, fds) != 0) return;
        ours = tqwire::openStream(fds[0]);
        raw = fds[1];
        tqwire::setTimeoutMs(*ours, 3000);
    }
    ~Pair() {
        if (ours) tqwire::closeStream(ours);
        if (raw >= 0) ::close(raw);
    }
    void send(const Bytes& b) { ASSERT_EQ(::write(raw, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    int read(tqwire::RequestLimits lim = {}, uint32_t* route = nullptr) {
        std::string why;
        return tqwire::readRequest(*ours, lim, route, nullptr, &why);
    }
    // Asks for the challenge as a daemon's queue does and answers it.
    Bytes challenge() {
        Bytes hello;
        put32(hello, tqwire::ROUTE_SEALED);
        put32(hello, 204);
        send(framed(hello));
        EXPECT_EQ(read(), tqwire::REQUEST_CHALLENGED);
        unsigned char buf[64];
        ssize_t n = ::read(raw, buf, sizeof buf);
        EXPECT_EQ(n, 4 + 4 + 16);
        if (n != 24) return {};
        EXPECT_EQ(ntohl(*reinterpret_cast<uint32_t*>(buf + 4)), tqwire::CHALLENGE_MAGIC);
        return Bytes(buf + 8, buf + 24);
    }
};

// A request of `code` from a startd, with one int of body, sealed for the
// challenge with the counter; `corrupt` changes one byte of the body
// after the tag was made.
Bytes sealed(const Bytes& challenge, uint64_t counter, int code, int body, bool corrupt = false) {
    Bytes head;
    put32(head, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, code) | tqwire::ROUTE_SEALED);
    put32(head, 204);
    Bytes b;
    put32(b, static_cast<uint32_t>(body));
    unsigned char tag[32];
    EXPECT_TRUE(tqwire::streamTag(challenge.data(), counter, head.data(), b.data(), b.size(), tag));
    if (corrupt) b[3] ^= 1;
    Bytes p = head;
    put64(p, counter);
    p.insert(p.end(), tag, tag + 32);
    p.insert(p.end(), b.begin(), b.end());
    return framed(p);
}

class ProofTest : public ::testing::Test {
protected:
    void SetUp() override { tqwire::installClusterKey(kKeyA); }
    void TearDown() override {
        tqwire::removeClusterKey();
        tqwire::setSealing(true);
    }
};

// What the receiver makes of a sequence of sealed requests on one
// connection: each with its counter, and whether its tag is intact.
TEST_F(ProofTest, CounterAndTagDecideEachRequest) {
    struct Step {
        uint64_t counter;
        bool corrupt;
        int want;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"one request after another", {{1, false, tqwire::REQUEST_OK}, {2, false, tqwire::REQUEST_OK}}},
        {"the same request again", {{1, false, tqwire::REQUEST_OK}, {1, false, tqwire::REQUEST_BAD_PROOF}}},
        {"a request skipped", {{1, false, tqwire::REQUEST_OK}, {3, false, tqwire::REQUEST_BAD_PROOF}}},
        {"the first request with counter 0", {{0, false, tqwire::REQUEST_BAD_PROOF}}},
        {"a body changed after the tag", {{1, true, tqwire::REQUEST_BAD_PROOF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        Bytes ch = p.challenge();
        ASSERT_EQ(ch.size(), 16u);
        for (const Step& s : c.steps) {
            p.send(sealed(ch, s.counter, 63, 7, s.corrupt));
            uint32_t route = 0;
            EXPECT_EQ(p.read({}, &route), s.want);
            if (s.want != tqwire::REQUEST_OK) {
                EXPECT_EQ(p.ours->senderProof().provenKind, 0);
                break;
            }
            // The key proved the startd; the handler sees the plain route
            // word and reads the body from the copy.
            EXPECT_EQ(p.ours->senderProof().provenKind, TQ_KIND_STARTD);
            EXPECT_EQ(route, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 63));
            int v = 0;
            EXPECT_TRUE(p.ours->route(v));
            EXPECT_EQ(v, 7);
        }
    }
}

TEST_F(ProofTest, ASealThatCannotBeCheckedProvesNothing) {
    struct Case {
        const char* what;
        bool askChallenge;   // the receiver issued one
        bool otherChallenge; // the sender used another
        bool otherKey;       // the receiver holds another key
    } cases[] = {
        {"no challenge was asked on the connection", false, false, false},
        {"made for another connection's challenge", true, true, false},
        {"made with another key", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        Bytes ch = c.askChallenge ? p.challenge() : Bytes(16, 0);
        if (c.otherChallenge) ch[0] ^= 0xFF;
        Bytes req = sealed(ch, 1, 81, 1);
        if (c.otherKey) tqwire::installClusterKey(kKeyB);
        p.send(req);
        EXPECT_EQ(p.read(), tqwire::REQUEST_BAD_PROOF);
        EXPECT_EQ(p.ours->senderProof().provenKind, 0);
        tqwire::installClusterKey(kKeyA);
    }
}

// A request is read whole before it is decoded: cut, stalled, too long or
// too short records end with the reason and nothing is handed on.
TEST_F(ProofTest, ARequestIsReadWholeOrNotAtAll) {
    Bytes ok;
    put32(ok, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 30));
    put32(ok, 204);
    put32(ok, 5);
    const Bytes whole = framed(ok);
    const Bytes cut(whole.begin(), whole.end() - 4);
    struct Case {
        const char* what;
        Bytes bytes;
        bool closeAfter;
        size_t limit;
        int want;
    } cases[] = {
        {"a whole unsealed request", whole, false, 1024, tqwire::REQUEST_OK},
        {"cut: the peer goes in the middle", cut, true, 1024, tqwire::REQUEST_CUT},
        {"stalled: the rest never comes", cut, false, 1024, tqwire::REQUEST_TIMED_OUT},
        {"longer than the limit", framed(Bytes(4096, 0)), false, 1024, tqwire::REQUEST_TOO_LONG},
        {"sealed but shorter than its seal", framed(Bytes{0x42, 0x80, 0, 63, 0, 0, 0, 204, 0, 0, 0, 1}), false, 1024,
         tqwire::REQUEST_BAD},
        {"a code no table has", framed(Bytes{0x24, 0x10, 0, 0, 0, 0, 0, 204}), false, 1024, tqwire::REQUEST_BAD},
        {"nothing at all", {}, true, 1024, tqwire::REQUEST_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        if (!c.bytes.empty()) p.send(c.bytes);
        if (c.closeAfter) ::shutdown(p.raw, SHUT_WR);
        tqwire::RequestLimits lim;
        lim.maxBytes = c.limit;
        lim.firstWaitMs = 300;
        lim.wholeMs = 300;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.read(lim), c.want);
        // Nothing waits past its deadline (the stream's own time-out is 3 s).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    }
}

// The sender's side: a queue's stream that asked for the challenge seals
// every request it writes, and the receiver proves each in turn; with the
// seal off (the benchmark's switch) nothing is proven.
TEST_F(ProofTest, WrittenRequestsAreSealedForTheChallenge) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "sealing" : "sealing off");
        tqwire::setSealing(on);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TqStream* recv = tqwire::openStream(fds[0]);
        TqStream* send = tqwire::openStream(fds[1]);
        tqwire::setTimeoutMs(*recv, 3000);
        tqwire::setTimeoutMs(*send, 3000);
        std::vector<int> results, kinds, values;
        std::thread receiver([&] {
            for (int i = 0; i < 3; ++i) {
                std::string why;
                int r = tqwire::readRequest(*recv, {}, nullptr, nullptr, &why);
                if (r == tqwire::REQUEST_CHALLENGED) {
                    --i;
                    continue;
                }
                results.push_back(r);
                kinds.push_back(recv->senderProof().provenKind);
                int v = 0;
                recv->route(v);
                values.push_back(v);
            }
        });
        ASSERT_EQ(tqwire::askChallenge(*send, 3000), 1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(tqwire::writeHeader(*send, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 3), 204));
            int v = 100 + i;
            ASSERT_TRUE(send->route(v));
            ASSERT_TRUE(tqwire::endRecord(*send));
        }
        receiver.join();
        EXPECT_EQ(results, std::vector<int>(3, tqwire::REQUEST_OK));
        EXPECT_EQ(kinds, std::vector<int>(3, on ? TQ_KIND_CM : 0));
        EXPECT_EQ(values, (std::vector<int>{100, 101, 102}));
        tqwire::closeStream(recv);
        tqwire::closeStream(send);
    }
}

// Datagrams carry their time and a counter instead of a challenge: a
// repeat, or a time outside the window, proves nothing.
TEST_F(ProofTest, ADatagramIsProvenOnceWithinItsWindow) {
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    auto datagram = [](uint64_t when, uint64_t counter) {
        Bytes head;
        put32(head, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_MASTER, 68) | tqwire::ROUTE_SEALED);
        put32(head, 204);
        Bytes body;
        put32(body, 1);
        unsigned char tag[32];
        EXPECT_TRUE(tqwire::datagramTag(when, counter, head.data(), body.data(), body.size(), tag));
        Bytes p = head;
        put64(p, when);
        put64(p, counter);
        p.insert(p.end(), tag, tag + 32);
        p.insert(p.end(), body.begin(), body.end());
        return framed(p);
    };
    const uint64_t base = now * 1000 + static_cast<uint64_t>(getpid());
    struct Case {
        const char* what;
        uint64_t when, counter;
        int want;
    } cases[] = {
        {"a fresh datagram", now, base, tqwire::REQUEST_OK},
        {"the same datagram again", now, base, tqwire::REQUEST_BAD_PROOF},
        {"the next one", now, base + 1, tqwire::REQUEST_OK},
        {"sent long ago", now - 10 * tqwire::DATAGRAM_WINDOW_S, base + 2, tqwire::REQUEST_BAD_PROOF},
        {"sent in the future", now + 10 * tqwire::DATAGRAM_WINDOW_S, base + 3, tqwire::REQUEST_BAD_PROOF},
    };
    Pair p(SOCK_DGRAM);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.send(datagram(c.when, c.counter));
        EXPECT_EQ(p.read(), c.want);
        EXPECT_EQ(p.ours->senderProof().provenKind, c.want == tqwire::REQUEST_OK ? TQ_KIND_STARTD : 0);
    }
}

// The seals are HMAC-SHA-256 under the cluster key, made without the EVP
// layer: every tag must be the one the library's own HMAC makes of the same
// bytes, for bodies around the hash's block size, across threads (each
// keeps its key states) and after the key changed.
TEST_F(ProofTest, TagsAreTheLibrarysHmacOfTheSameBytes) {
    auto hmac = [](const unsigned char* key, const Bytes& msg) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EXPECT_NE(HMAC(EVP_sha256(), key, 32, msg.data(), msg.size(), out.data(), &n), nullptr);
        out.resize(n);
        return out;
    };
    auto check = [&](const unsigned char* key) {
        const unsigned char challenge[16] = {0xc1, 0xc2, 0xc3};
        const unsigned char head8[8] = {0x81, 0, 0, 3, 0, 0, 0, 204};
        for (size_t len : {0, 1, 23, 55, 56, 63, 64, 65, 119, 128, 1000, 70000}) {
            SCOPED_TRACE("body of " + std::to_string(len) + " bytes");
            Bytes body(len);
            for (size_t i = 0; i < len; ++i) body[i] = static_cast<unsigned char>(i * 7 + 1);
            unsigned char tag[32];
            ASSERT_TRUE(tqwire::clusterKeyMac(body.data(), body.size(), tag));
            EXPECT_EQ(Bytes(tag, tag + 32), hmac(key, body));
            ASSERT_TRUE(tqwire::streamTag(challenge, 77, head8, body.data(), body.size(), tag));
            Bytes m = {'T', 'Q', 'R', '1'};
            m.insert(m.end(), challenge, challenge + 16);
            put64(m, 77);
            m.insert(m.end(), head8, head8 + 8);
            m.insert(m.end(), body.begin(), body.end());
            EXPECT_EQ(Bytes(tag, tag + 32), hmac(key, m));
            ASSERT_TRUE(tqwire::datagramTag(1234567, 89, head8, body.data(), body.size(), tag));
            Bytes d = {'T', 'Q', 'D', '1'};
            put64(d, 1234567);
            put64(d, 89);
            d.insert(d.end(), head8, head8 + 8);
            d.insert(d.end(), body.begin(), body.end());
            EXPECT_EQ(Bytes(tag, tag + 32), hmac(key, d));
        }
    };
    check(kKeyA);
    std::thread other([&] { check(kKeyA); });
    other.join();
    tqwire::installClusterKey(kKeyB);
    check(kKeyB);
    std::thread again([&] { check(kKeyB); });
    again.join();
    tqwire::removeClusterKey();
    unsigned char tag[32];
    EXPECT_FALSE(tqwire::clusterKeyMac("x", 1, tag));
}

} // namespace
