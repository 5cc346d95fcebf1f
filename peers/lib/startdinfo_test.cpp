#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "peers/lib/PeerRequest.h"
#include "peers/lib/StartdInfo.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

StartdInfo sample() {
    StartdInfo i;
    i.name = "node1.example";
    i.state = "Running";
    i.maxStarters = 8;
    i.runningSteps = 3;
    i.cpus = 16;
    i.memoryMb = 1LL << 40; // beyond 32 bits: travels as a hyper
    i.configTime = 1766350000;
    return i;
}

// The datum's bytes written field by field, so a test can cut or extend them.
std::string bytesOf(const std::string& name, const std::string& state, int maxStarters, int running, int cpus,
                    long long mem, int ct, bool extraInt = false) {
    datum d{nullptr, 0};
    TqStream s(&d, XDR_ENCODE);
    string n(name.c_str()), st(state.c_str());
    int x = 7;
    EXPECT_TRUE(s.route(n) && s.route(st) && s.route(maxStarters) && s.route(running) && s.route(cpus) &&
                s.route(mem) && s.route(ct) && (!extraInt || s.route(x)));
    EXPECT_EQ(s.xdrbuf_flush(), 1);
    std::string out(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return out;
}

TEST(StartdInfoCodec, RoundTripsOverAStreamAsOneDatum) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    const StartdInfo sent = sample();
    p.ours->encode();
    ASSERT_TRUE(sent.encode(*p.ours));
    ASSERT_TRUE(p.ours->endofrecord(TRUE));

    // A reader that knows nothing of the contents takes the datum whole.
    p.peer->decode();
    datum d{nullptr, 0};
    ASSERT_TRUE(p.peer->route(d));
    std::string expect;
    ASSERT_TRUE(sent.toBytes(&expect));
    EXPECT_EQ(std::string(d.dptr, static_cast<size_t>(d.dsize)), expect);
    StartdInfo got;
    ASSERT_TRUE(got.fromBytes(d.dptr, static_cast<size_t>(d.dsize)));
    std::free(d.dptr);
    EXPECT_EQ(got, sent);
}

TEST(StartdInfoCodec, DecodeThroughTheStream) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    StartdInfo sent = sample();
    sent.state = "Down";
    sent.maxStarters = 0;
    p.ours->encode();
    ASSERT_TRUE(sent.encode(*p.ours) && p.ours->endofrecord(TRUE));
    p.peer->decode();
    StartdInfo got;
    ASSERT_TRUE(got.decode(*p.peer));
    EXPECT_EQ(got, sent);
}

TEST(StartdInfoCodec, RefusesBadBytesAndKeepsTheOldValue) {
    const std::string good = bytesOf("n1", "Idle", 1, 0, 2, 512, 5);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut in the last field", good.substr(0, good.size() - 2)},
        {"cut after the state", bytesOf("n1", "Idle", 1, 0, 2, 512, 5).substr(0, 16)},
        {"trailing int", bytesOf("n1", "Idle", 1, 0, 2, 512, 5, true)},
        {"empty name", bytesOf("", "Idle", 1, 0, 2, 512, 5)},
        {"name too long", bytesOf(std::string(StartdInfo::kMaxName + 1, 'a'), "Idle", 1, 0, 2, 512, 5)},
        {"state too long", bytesOf("n1", std::string(StartdInfo::kMaxState + 1, 'I'), 1, 0, 2, 512, 5)},
        {"negative starters", bytesOf("n1", "Idle", -1, 0, 2, 512, 5)},
        {"negative running", bytesOf("n1", "Idle", 1, -3, 2, 512, 5)},
        {"negative cpus", bytesOf("n1", "Idle", 1, 0, -2, 512, 5)},
        {"negative memory", bytesOf("n1", "Idle", 1, 0, 2, -1, 5)},
        // A string length far beyond the bytes that follow.
        {"huge length", std::string("\x7f\xff\xff\xff", 4) + good.substr(4)},
    };
    for (const auto& c : cases) {
        StartdInfo v = sample();
        EXPECT_FALSE(v.fromBytes(c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_EQ(v, sample()) << c.what;
    }
    StartdInfo v;
    ASSERT_TRUE(v.fromBytes(good.data(), good.size()));
    EXPECT_EQ(v.name, "n1");
    EXPECT_EQ(v.memoryMb, 512);
}

// The outbound notice as a startd sends it: header (route word, version),
// then the datum; StartdShutdown has an empty body.
TEST(StartdInfoCodec, NoticeRequestsCarryTheRouteWordAndBody) {
    for (int code : {STARTD_INFO, STARTD_SHUTDOWN}) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lfd, 1), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const int port = ntohs(a.sin_port);

        unsigned route = 0;
        int version = 0;
        bool bodyOk = false, recordEnds = false;
        StartdInfo got;
        std::thread server([&] {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            TqStream* s = tqwire::openStream(fd);
            tqwire::setTimeoutMs(*s, 3000);
            s->decode();
            if (s->route(route) && s->route(version)) {
                bodyOk = code == STARTD_SHUTDOWN || got.decode(*s);
                int more = 0;
                recordEnds = !s->route(more);
            }
            tqwire::closeStream(s);
        });
        auto sent = std::make_shared<bool>(false);
        auto result = std::make_shared<PeerResult>();
        struct Tx : StartdNoticeTx {
            std::shared_ptr<PeerResult> r;
            Tx(int c, std::shared_ptr<bool> s, std::shared_ptr<PeerResult> res)
                : StartdNoticeTx(c, TQ_KIND_CM, sample(), std::move(s)), r(std::move(res)) {}
            ~Tx() override {
                std::lock_guard<std::mutex> g(r->lock);
                r->finished = true;
                r->cv.notify_all();
            }
        };
        runPeerRequest("127.0.0.1", port, new Tx(code, sent, result), *result, 3000);
        server.join();
        ::close(lfd);
        EXPECT_TRUE(*sent) << code;
        EXPECT_EQ(route, 0x43000000u | static_cast<unsigned>(code)) << code;
        EXPECT_GT(version, 0);
        EXPECT_TRUE(bodyOk) << code;
        EXPECT_TRUE(recordEnds) << code;
        if (code == STARTD_INFO) {
            EXPECT_EQ(got, sample());
        }
    }
}

} // namespace
