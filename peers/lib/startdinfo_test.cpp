/*
 * Checks the byte form of StartdInfo, its reading of machine values, and the notice a startd sends
 * with it. The sample() value is the common reference: the codec tests encode it, bytesOf() alters
 * a copy to make bad input, and the hardware test starts from it to show what is kept. Bytes
 * travel through a stream pair, straight through memory, or over a loopback connection served by a
 * thread. The comparisons rest on StartdInfo's own equality, so a field left out of it would go
 * unnoticed here.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "peers/lib/PeerRequest.h"
#include "peers/lib/StartdInfo.h"
#include "tqrapi/job/Status.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Most fields hold a value of their own, so that two fields swapped by the codec make the
// comparison fail. The total memory, for example, differs from memoryMb by 512.
StartdInfo sample() {
    StartdInfo i;
    i.name = "node1.example";
    i.state = "Running";
    i.maxStarters = 8;
    i.runningSteps = 3;
    i.cpus = 16;
    i.memoryMb = 1LL << 40; // beyond 32 bits: travels as a hyper
    i.configTime = 1766350000;
    i.totalMemoryMb = (1LL << 40) + 512;
    i.swapKb = 4LL << 30;
    i.largePageSize = 2LL << 20;
    i.largePageCount = 256;
    i.largePageFree = 100;
    i.largePageMemoryMb = 512;
    i.subnet = "10.1.2.0";
    i.speed = 2.5;
    i.features = {"gpu", "fast_disk"};
    i.pools = {1, 7};
    return i;
}

// The datum's bytes for a notice that may hold bad values (the encoder
// checks nothing), optionally with an int after the record.
std::string bytesOf(const std::function<void(StartdInfo&)>& change, bool extraInt = false) {
    // The change is made to a fresh sample, so one case cannot leak into the next. EXPECT is used
    // because ASSERT needs a function that returns void.
    StartdInfo i = sample();
    change(i);
    std::string out;
    EXPECT_TRUE(i.toBytes(&out));
    // The length 4 is given because the text starts with zero bytes and would otherwise end up
    // empty.
    if (extraInt) out += std::string("\0\0\0\7", 4);
    return out;
}

// Encodes on one end and takes the datum raw on the other, which proves that the stream form and
// toBytes() give the same bytes.
TEST(StartdInfoCodec, RoundTripsOverAStreamAsOneDatum) {
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    const StartdInfo sent = sample();
    p.ours->encode();
    ASSERT_TRUE(sent.encode(*p.ours));
    ASSERT_TRUE(p.ours->endofrecord(TRUE));

    // A reader that knows nothing of the contents takes the datum whole.
    p.peer->decode();
    // A null pointer makes the decoder allocate the buffer, so the test has to free it once
    // fromBytes() has read it.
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

// Uses decode() on the stream itself, with zero starters and the state Down, to show that zero is
// a legal maximum although negative values are refused.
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

// Each case must fail and also leave the target as it was, so a decoder that fills fields before
// it has checked them all would not pass.
TEST(StartdInfoCodec, RefusesBadBytesAndKeepsTheOldValue) {
    const std::string good = bytesOf([](StartdInfo&) {});
    // The maximum of starters, then another record than a machine's.
    std::string other;
    {
        // The record is built by hand in the same order as a notice, an int and then an element,
        // so the element's type is what has to be refused. The flush comes before the bytes are
        // copied out of the datum.
        datum d{nullptr, 0};
        TqStream s(&d, XDR_ENCODE);
        int ms = 1;
        auto* st = new Status;
        st->get_ref("test");
        Element* e = st;
        EXPECT_TRUE(s.route(ms) && tq_route_item(s, e) && s.xdrbuf_flush());
        other.assign(d.dptr, static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        st->rel_ref("test");
    }
    // Truncated inputs are cut from the good bytes: dropping 2 leaves half of the last four-byte
    // XDR unit, and keeping 4 leaves just the first int. The length cases go one character over
    // the limit.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut in the last field", good.substr(0, good.size() - 2)},
        {"only the starters", good.substr(0, 4)},
        {"trailing int", bytesOf([](StartdInfo&) {}, true)},
        {"another record", other},
        {"empty name", bytesOf([](StartdInfo& i) { i.name.clear(); })},
        {"name too long", bytesOf([](StartdInfo& i) { i.name.assign(StartdInfo::kMaxName + 1, 'a'); })},
        {"state too long", bytesOf([](StartdInfo& i) { i.state.assign(StartdInfo::kMaxState + 1, 'I'); })},
        {"negative starters", bytesOf([](StartdInfo& i) { i.maxStarters = -1; })},
        {"negative running", bytesOf([](StartdInfo& i) { i.runningSteps = -3; })},
        {"negative cpus", bytesOf([](StartdInfo& i) { i.cpus = -2; })},
        {"negative memory", bytesOf([](StartdInfo& i) { i.memoryMb = -1; })},
        {"negative swap", bytesOf([](StartdInfo& i) { i.swapKb = -1; })},
        {"negative large pages", bytesOf([](StartdInfo& i) { i.largePageCount = -1; })},
        {"speed 0", bytesOf([](StartdInfo& i) { i.speed = 0.0; })},
        {"speed not a number", bytesOf([](StartdInfo& i) { i.speed = std::nan(""); })},
        // A string length far beyond the bytes that follow.
        {"huge length", good.substr(0, 12) + std::string("\x7f\xff\xff\xff", 4) + good.substr(16)},
    };
    // The name "kept" differs from the name in the altered bytes, so even a decoder that
    // overwrites just the name is caught.
    for (const auto& c : cases) {
        StartdInfo v = sample();
        v.name = "kept";
        StartdInfo before = v;
        EXPECT_FALSE(v.fromBytes(c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_EQ(v, before) << c.what;
    }
    // The unaltered bytes decode into an empty object, which shows that the refusals above come
    // from the alterations.
    StartdInfo v;
    ASSERT_TRUE(v.fromBytes(good.data(), good.size()));
    EXPECT_EQ(v, sample());
}

// The machine's own values: processors, memory, swap and large pages of a
// meminfo file, the subnet of the host's address.
TEST(StartdInfoHardware, ReadFromTheMachine) {
    // mkstemp replaces the X characters in place, so the path must be a writable array and not a
    // literal.
    char path[] = "/tmp/tq_meminfo_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "MemTotal:       16384000 kB\nMemFree:         1000 kB\nSwapTotal:        2097148 kB\n"
        "HugePages_Total:       4\nHugePages_Free:        1\nHugepagesize:       2048 kB\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    StartdInfo i;
    i.readHardware(path, "localhost");
    ::unlink(path);
    EXPECT_EQ(i.cpus, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    // 16384000 kB / 1024 = 16000 MB. The pool is 4 pages of 2048 kB, 8192 kB or 8 MB, which leaves
    // 15992 MB for memoryMb. The page size is kept in bytes and the swap stays in kB.
    EXPECT_EQ(i.totalMemoryMb, 16000);
    EXPECT_EQ(i.largePageMemoryMb, 8);
    EXPECT_EQ(i.memoryMb, 15992); // without the large page pool
    EXPECT_EQ(i.largePageSize, 2LL << 20);
    EXPECT_EQ(i.largePageCount, 4);
    EXPECT_EQ(i.largePageFree, 1);
    EXPECT_EQ(i.swapKb, 2097148);
    EXPECT_EQ(i.subnet, "127.0.0.0"); // the loopback interface's network

    // A machine without the file keeps what it had; a name that resolves to
    // no local address has no subnet.
    StartdInfo j = sample();
    j.readHardware("/nonexistent/meminfo", "elsewhere.invalid");
    EXPECT_EQ(j.memoryMb, sample().memoryMb);
    EXPECT_EQ(j.swapKb, sample().swapKb);
    EXPECT_EQ(j.subnet, "");
}

// The outbound notice as a startd sends it: header (route word, version),
// then the datum; StartdShutdown has an empty body.
TEST(StartdInfoCodec, NoticeRequestsCarryTheRouteWordAndBody) {
    for (int code : {STARTD_INFO, STARTD_SHUTDOWN}) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        // Port 0 lets the system choose a free port, which getsockname then reports. The socket
        // listens before the client starts, so the connection cannot come too early.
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
        // The thread writes the captured variables and the test reads them after join(), so they
        // need no lock.
        std::thread server([&] {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            TqStream* s = tqwire::openStream(fd);
            tqwire::setTimeoutMs(*s, 3000);
            s->decode();
            if (s->route(route) && s->route(version)) {
                // A shutdown has no body to decode. The extra int read next must fail for both
                // codes, which proves that the record ends there.
                bodyOk = code == STARTD_SHUTDOWN || got.decode(*s);
                int more = 0;
                recordEnds = !s->route(more);
            }
            tqwire::closeStream(s);
        });
        auto sent = std::make_shared<bool>(false);
        auto result = std::make_shared<PeerResult>();
        // The destructor marks the result finished under its lock, so a waiter is woken however
        // the transaction ends.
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
