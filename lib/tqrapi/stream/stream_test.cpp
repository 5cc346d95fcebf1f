/*
 * Tests the streams from the single value up to whole connections: round trips over sockets,
 * pipes, files and memory, exact bytes on the wire, refused lengths, broken peers and the state a
 * stream keeps. Most tests write with one stream and read with another; some build record marks by
 * hand, to send what a well-behaved writer would not. Helpers at the top supply a full set of
 * values, the transports to carry them and a capture of the log. Buffers that a memory stream
 * hands over are freed by the test.
 */
#include "tqrapi/stream/TqStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqstring.h"

namespace {

// Collects every log line while it lives.
struct LogCapture {
    // Log lines may come from a writer's thread while the test counts, so both sides take the
    // lock.
    std::mutex m;
    std::vector<std::pair<uint64_t, std::string>> lines;
    LogCapture() {
        // The sink keeps a pointer to this object, so the object must not move while it is
        // installed.
        dprintf_set_sink([this](uint64_t mask, const char* text) {
            std::lock_guard<std::mutex> g(m);
            lines.emplace_back(mask, text);
        });
    }
    // The sink has to go before the members do; a later log line would otherwise reach a destroyed
    // vector.
    ~LogCapture() { dprintf_set_sink({}); }
    // A line counts when it shares at least one bit with the mask. An empty part matches every
    // text, which leaves the mask as the only filter.
    int count(uint64_t mask, const std::string& part) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& l : lines)
            if ((l.first & mask) && l.second.find(part) != std::string::npos) ++n;
        return n;
    }
};

std::vector<unsigned char> bytes_of(const datum& d) {
    return std::vector<unsigned char>(reinterpret_cast<unsigned char*>(d.dptr),
                                      reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
}

// Encodes with `fill` into a datum and answers the bytes.
std::vector<unsigned char> encode_to_bytes(const std::function<void(TqStream&)>& fill) {
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        fill(s);
        // The flush hands the encoded buffer to the datum, and so to this function, which copies
        // the bytes and frees it.
        EXPECT_EQ(s.xdrbuf_flush(), 1);
    }
    auto out = bytes_of(d);
    std::free(d.dptr);
    return out;
}

// A datum over bytes the test owns.
struct RawDatum {
    // The datum points into this vector's storage, so a copy of the struct would still point at
    // the bytes of the one it was copied from.
    std::vector<unsigned char> bytes;
    datum d;
    explicit RawDatum(std::vector<unsigned char> b) : bytes(std::move(b)) {
        d.dptr = reinterpret_cast<char*>(bytes.data());
        d.dsize = static_cast<int>(bytes.size());
    }
};

void put_be32(std::vector<unsigned char>& v, uint32_t x) {
    // Pushes the highest byte first, the order of XDR: 0x80000008 becomes 80, 00, 00, 08.
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}

// Writes raw bytes to a descriptor (record marks built by hand).
void write_raw(int fd, const std::vector<unsigned char>& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// ---- every routed kind through every transport ---------------------------

struct Values {
    int i = -5;
    // The integers sit at the ends of their ranges, where a lost sign or a cut-off upper half
    // would show.
    unsigned int u = 0xFFFFFFFFu;
    long long ll = LLONG_MIN;
    unsigned long long ull = ULLONG_MAX;
    double d = -3.25e100;
    float f = 1.5f;
    bool b = true;
    // Held in a long but sent as four bytes; the value still fits, as a signed 32-bit integer goes
    // down to -2147483648.
    long l32 = -2000000000L;
    string empty;
    // With 23 bytes the text needs one byte of padding on the wire, with 24 it needs none.
    string s23 = string(std::string(23, 'a'));
    string s24 = string(std::string(24, 'b'));
    string big = string(std::string(10000, 'c')); // more than two buffers
    char* ctext = nullptr;
    datum blob{nullptr, 0};
    datum none{nullptr, 0};
    unsigned char fixed[6] = {1, 2, 3, 4, 5, 6};

    ~Values() {
        // All three buffers come from malloc, whether filled by the test or by a decoder, so free
        // is the right counterpart; null is allowed.
        std::free(ctext);
        std::free(blob.dptr);
        std::free(none.dptr);
    }
    // Routes all fields in a fixed order; answers the number that succeeded.
    int route_all(TqStream& s) {
        // The same calls serve both directions, as the stream decides whether a field is written
        // or filled. The order on the wire therefore cannot differ between sender and receiver.
        int ok = 0;
        ok += s.route(i);
        ok += s.route(u);
        ok += s.route(ll);
        ok += s.route(ull);
        ok += s.route(d);
        ok += s.route(f);
        ok += s.route(b);
        ok += s.route_int32(l32);
        ok += s.route(empty);
        ok += s.route(s23);
        ok += s.route(s24);
        ok += s.route(big);
        ok += s.route(ctext);
        ok += s.route(blob);
        ok += s.route(none);
        ok += s.route_opaque(fixed, sizeof fixed);
        return ok;
    }
    // Has to follow the number of calls above, as the round trip compares their sum with it.
    static constexpr int kFields = 16;
};

void fill_sender(Values& v) {
    v.ctext = strdup("plain C text");
    v.blob.dsize = 70000; // larger than the record buffers
    // Taken from malloc and not from new, because the destructor releases it with free.
    v.blob.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(v.blob.dsize)));
    for (int k = 0; k < v.blob.dsize; ++k) v.blob.dptr[k] = static_cast<char>(k * 7);
}

void clear_receiver(Values& v) {
    v.i = 0;
    v.u = 0;
    v.ll = 0;
    v.ull = 0;
    v.d = 0;
    v.f = 0;
    v.b = false;
    v.l32 = 0;
    // Not empty on purpose: receiving an empty text must replace what was there.
    v.empty = "junk";
    v.s23 = v.s24 = v.big = "";
    v.none.dptr = static_cast<char*>(std::malloc(3)); // held before: freed, and must become null
    v.none.dsize = 3;
    std::memset(v.fixed, 0, sizeof v.fixed);
}

void expect_same(const Values& a, const Values& b) {
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.ll, b.ll);
    EXPECT_EQ(a.ull, b.ull);
    // Exact comparison is right here, since the encoding carries the bits of the number and rounds
    // nothing.
    EXPECT_EQ(a.d, b.d);
    EXPECT_EQ(a.f, b.f);
    EXPECT_EQ(a.b, b.b);
    EXPECT_EQ(a.l32, b.l32);
    EXPECT_EQ(a.empty, b.empty);
    EXPECT_EQ(a.s23, b.s23);
    EXPECT_EQ(a.s24, b.s24);
    EXPECT_EQ(a.big, b.big);
    // Stops the comparison before a null pointer would be read as text.
    ASSERT_NE(b.ctext, nullptr);
    EXPECT_STREQ(a.ctext, b.ctext);
    // The comparison below reads this many bytes from both buffers, so unequal lengths must end
    // the check here.
    ASSERT_EQ(a.blob.dsize, b.blob.dsize);
    EXPECT_EQ(std::memcmp(a.blob.dptr, b.blob.dptr, static_cast<size_t>(a.blob.dsize)), 0);
    EXPECT_EQ(b.none.dptr, nullptr);
    EXPECT_EQ(b.none.dsize, 0);
    EXPECT_EQ(std::memcmp(a.fixed, b.fixed, sizeof a.fixed), 0);
}

// A transport gives a writer and, after the writer is done, a reader.
struct Transport {
    const char* name;
    // Runs `write` on the writing stream and `read` on the reading stream.
    std::function<void(const std::function<void(TqStream&)>& write, const std::function<void(TqStream&)>& read)> run;
};

void run_over_fds(int wfd, int rfd, const std::function<void(TqStream&)>& write,
                  const std::function<void(TqStream&)>& read) {
    // The writer runs in its own thread: the values are larger than what a
    // pipe holds.
    std::thread t([&] {
        // The stream takes over the descriptor and closes it when the thread ends, which the
        // reader sees as the end of the input.
        TqStream w(new FileDesc(wfd));
        w.set_timeout(20);
        write(w);
    });
    {
        // The reader's stream ends before the join. If reading stopped early, the writer then
        // meets a closed connection and does not wait for room until its time limit.
        TqStream r(new FileDesc(rfd));
        r.set_timeout(20);
        // A new stream over a descriptor starts out encoding, so the reader has to turn it round
        // first.
        r.decode();
        read(r);
    }
    t.join();
}

std::vector<Transport> transports() {
    return {
        {"socketpair",
         [](auto& write, auto& read) {
             int sv[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
             run_over_fds(sv[0], sv[1], write, read);
         }},
        {"pipe",
         [](auto& write, auto& read) {
             int p[2];
             ASSERT_EQ(pipe(p), 0);
             run_over_fds(p[1], p[0], write, read);
         }},
        {"file",
         [](auto& write, auto& read) {
             char path[] = "/tmp/tq_stream_testXXXXXX";
             int fd = mkstemp(path);
             ASSERT_GE(fd, 0);
             // The name can go at once: the file lives on as long as the descriptor is open, and
             // nothing is left behind if the test stops.
             unlink(path);
             {
                 // The writer must not close the descriptor, because the reader uses the same one
                 // afterwards.
                 TqStream w(new FileDesc(fd, false));
                 write(w);
             }
             // Writer and reader share one file offset, which now stands at the end of what was
             // written.
             ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
             TqStream r(new FileDesc(fd));
             r.decode();
             read(r);
         }},
        {"datum",
         [](auto& write, auto& read) {
             datum d{nullptr, 0};
             {
                 TqStream w(&d, XDR_ENCODE);
                 write(w);
                 // Before the flush the datum has no bytes; after it the buffer belongs to this
                 // function.
                 ASSERT_EQ(w.xdrbuf_flush(), 1);
             }
             {
                 TqStream r(&d, XDR_DECODE);
                 read(r);
             }
             std::free(d.dptr);
         }},
    };
}

TEST(StreamRoundTrip, EveryRoutedKindThroughEveryTransport) {
    for (const auto& t : transports()) {
        SCOPED_TRACE(t.name);
        // New values for each transport, so that nothing left from the one before can make a
        // comparison pass.
        Values sent, got;
        fill_sender(sent);
        clear_receiver(got);
        int wrote = 0, read_ok = 0;
        t.run(
            [&](TqStream& w) {
                wrote = sent.route_all(w);
                EXPECT_TRUE(w.endofrecord(TRUE));
            },
            [&](TqStream& r) {
                read_ok = got.route_all(r);
                // Nothing follows the record.
                int extra = 0;
                // On a descriptor the read fails for want of another record, in memory because the
                // buffer is used up.
                EXPECT_FALSE(r.route(extra));
            });
        EXPECT_EQ(wrote, Values::kFields);
        // An assertion that stops the test, since comparing half-received values would only add
        // noise.
        ASSERT_EQ(read_ok, Values::kFields);
        expect_same(sent, got);
    }
}

TEST(StreamRoundTrip, SeveralRecordsAndSkipsAfterPartialReads) {
    for (const auto& t : transports()) {
        SCOPED_TRACE(t.name);
        bool is_datum = std::string(t.name) == "datum";
        std::vector<int> got;
        t.run(
            [&](TqStream& w) {
                for (int rec = 1; rec <= 3; ++rec) {
                    int a = rec, b = rec * 100;
                    // The fillers have 3000, 6000 and 9000 bytes, so the later records are longer
                    // than one fragment and a skip has to pass several marks.
                    string filler(std::string(static_cast<size_t>(rec) * 3000, 'z'));
                    w.route(a);
                    w.route(filler);
                    // This value is not read back; it lies behind the filler so that the skip has
                    // something left to pass.
                    w.route(b);
                    ASSERT_TRUE(w.endofrecord(TRUE));
                }
            },
            [&](TqStream& r) {
                for (int rec = 1; rec <= 3; ++rec) {
                    int a = 0;
                    ASSERT_TRUE(r.route(a));
                    got.push_back(a);
                    // The rest of the record is skipped; a second skip with
                    // nothing read in between must not swallow a record.
                    ASSERT_TRUE(r.skiprecord());
                    ASSERT_TRUE(r.skiprecord());
                    if (is_datum) break; // memory holds plain bytes, no records
                }
            });
        if (is_datum)
            EXPECT_EQ(got, std::vector<int>{1});
        else
            EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    }
}

// ---- golden bytes ---------------------------------------------------------------

TEST(StreamWire, GoldenBytesOfValues) {
    struct Case {
        const char* name;
        std::function<void(TqStream&)> fill;
        std::vector<unsigned char> bytes;
    };
    // Each item fills a multiple of four bytes: "abc" takes its length, three letters and one
    // zero, while the datum of five bytes takes three zeros. Negative numbers go as two's
    // complement, so -2 ends in 0xfe.
    const std::vector<Case> cases = {
        {"int 1",
         [](TqStream& s) {
             int v = 1;
             s.route(v);
         },
         {0, 0, 0, 1}},
        {"int -2",
         [](TqStream& s) {
             int v = -2;
             s.route(v);
         },
         {0xff, 0xff, 0xff, 0xfe}},
        {"hyper",
         [](TqStream& s) {
             long long v = 0x0102030405060708LL;
             s.route(v);
         },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"string abc",
         [](TqStream& s) {
             string v("abc");
             s.route(v);
         },
         {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"string abcd",
         [](TqStream& s) {
             string v("abcd");
             s.route(v);
         },
         {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
        {"empty string",
         [](TqStream& s) {
             string v;
             s.route(v);
         },
         {0, 0, 0, 0}},
        {"datum",
         [](TqStream& s) {
             char b[] = {9, 8, 7, 6, 5};
             datum d{b, 5};
             s.route(d);
         },
         {0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 0, 0}},
        {"double 1.0",
         [](TqStream& s) {
             double v = 1.0;
             s.route(v);
         },
         {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"bool",
         [](TqStream& s) {
             bool v = true;
             s.route(v);
         },
         {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole vectors, so a byte too many fails just like a wrong one.
        EXPECT_EQ(encode_to_bytes(c.fill), c.bytes);
    }
}

TEST(StreamWire, RecordMarksSplitLargeRecordsIntoFragments) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<unsigned char> raw;
    std::thread reader([&] {
        unsigned char buf[65536];
        for (;;) {
            ssize_t n = ::read(sv[1], buf, sizeof buf);
            // The loop ends when the writing stream is destroyed and its socket closed, so the
            // join has to come after that block.
            if (n <= 0) break;
            raw.insert(raw.end(), buf, buf + n);
        }
    });
    {
        TqStream w(new FileDesc(sv[0]));
        int one = 1;
        ASSERT_TRUE(w.route(one));
        ASSERT_TRUE(w.endofrecord(TRUE));
        string big(std::string(10000, 'q'));
        ASSERT_TRUE(w.route(big));
        ASSERT_TRUE(w.endofrecord(TRUE));
    }
    reader.join();
    ::close(sv[1]);
    // First record: one last fragment of four bytes.
    ASSERT_GE(raw.size(), 8u);
    // The mark is the length 4 with the top bit set, which makes the fragment the last of its
    // record; the int 1 follows.
    EXPECT_EQ(std::vector<unsigned char>(raw.begin(), raw.begin() + 8),
              (std::vector<unsigned char>{0x80, 0, 0, 4, 0, 0, 0, 1}));
    // Second record: fragments of at most one buffer, only the last marked.
    size_t pos = 8, total = 0;
    int fragments = 0;
    bool last = false;
    while (!last) {
        // Keeps the four bytes of the mark inside the captured data, even if a wrong length has
        // led the position astray.
        ASSERT_LE(pos + 4, raw.size());
        uint32_t h =
            (uint32_t{raw[pos]} << 24) | (uint32_t{raw[pos + 1]} << 16) | (uint32_t{raw[pos + 2]} << 8) | raw[pos + 3];
        // The top bit ends the loop, the other bits give the distance to the next mark.
        last = (h & 0x80000000u) != 0;
        uint32_t len = h & 0x7fffffffu;
        EXPECT_LE(len, 4096u);
        pos += 4 + len;
        total += len;
        ++fragments;
    }
    // Nothing may follow the fragment marked as last.
    EXPECT_EQ(pos, raw.size());
    EXPECT_EQ(total, 4u + 10000u); // length word and text (10000 is a multiple of 4)
    // 10004 bytes in fragments of at most 4096 need three or more.
    EXPECT_GE(fragments, 3);
}

TEST(StreamWire, ReadsRecordsMadeOfManySmallFragments) {
    // A peer may cut a record into fragments anywhere, even inside a value.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The text "hello" with its length and three bytes of padding, then the int 42: 16 bytes in
    // all.
    std::vector<unsigned char> body = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 42};
    std::vector<unsigned char> raw;
    // Cuts of three bytes give five full fragments and one of a single byte. The first cut already
    // falls inside the length word of the text.
    for (size_t k = 0; k < body.size(); k += 3) {
        size_t n = std::min<size_t>(3, body.size() - k);
        // Only the fragment that reaches the end of the body gets the top bit.
        put_be32(raw, static_cast<uint32_t>(n) | (k + n == body.size() ? 0x80000000u : 0));
        raw.insert(raw.end(), body.begin() + static_cast<long>(k), body.begin() + static_cast<long>(k + n));
    }
    write_raw(sv[0], raw);
    TqStream r(new FileDesc(sv[1]));
    r.set_timeout(5);
    r.decode();
    string s;
    int v = 0;
    ASSERT_TRUE(r.route(s));
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(s, "hello");
    EXPECT_EQ(v, 42);
    ::close(sv[0]);
}

// ---- refusals and failures ------------------------------------------------------

TEST(StreamBounds, OversizedLengthsAndCountsAreRefusedAndTheNextRecordStillReads) {
    struct Case {
        const char* name;
        // Sent as the first word of the record, where the decoder expects a length or a count.
        uint32_t length;
        std::function<int(TqStream&)> route;
    };
    // Three of the cases lie just one above their limit, the others at values that would turn
    // negative or huge if taken at face value.
    const std::vector<Case> cases = {
        {"text of 2 GiB", 0x7fffffffu,
         [](TqStream& s) {
             string v;
             return s.route(v);
         }},
        {"text one past 1 MiB", (1u << 20) + 1,
         [](TqStream& s) {
             string v;
             return s.route(v);
         }},
        {"C text of 4 GiB", 0xffffffffu,
         [](TqStream& s) {
             char* v = nullptr;
             int rc = s.route(v);
             // The pointer is freed even though a refusal is expected, so that a wrong success
             // does not leak as well.
             std::free(v);
             return rc;
         }},
        {"datum past 64 MiB", (64u << 20) + 1,
         [](TqStream& s) {
             datum d{nullptr, 0};
             int rc = s.route(d);
             std::free(d.dptr);
             return rc;
         }},
        {"negative count", 0xffffffffu,
         [](TqStream& s) {
             int n = 0;
             return s.route_count(n);
         }},
        {"count above a million", 1000001u,
         [](TqStream& s) {
             int n = 0;
             return s.route_count(n);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a refusal logged by an earlier one cannot satisfy the check.
        LogCapture log;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::vector<unsigned char> raw;
        put_be32(raw, 0x80000000u | 8); // record 1: the length and 4 bytes
        put_be32(raw, c.length);
        // These four bytes stay unread after the refusal, and the skip has to pass over them.
        put_be32(raw, 0x41414141u);
        put_be32(raw, 0x80000000u | 4); // record 2: int 7
        put_be32(raw, 7);
        write_raw(sv[0], raw);
        TqStream r(new FileDesc(sv[1]));
        r.set_timeout(5);
        r.decode();
        EXPECT_EQ(c.route(r), 0);
        EXPECT_GE(log.count(D_ALWAYS, "refused"), 1);
        ASSERT_TRUE(r.skiprecord());
        int v = 0;
        ASSERT_TRUE(r.route(v));
        // A refused length costs its record, not the connection: the 7 comes from the record
        // behind it.
        EXPECT_EQ(v, 7);
        ::close(sv[0]);
    }
}

TEST(StreamBounds, EncodingRefusesWhatAPeerWouldRefuse) {
    LogCapture log;
    datum d{nullptr, 0};
    TqStream w(&d, XDR_ENCODE);
    // One byte more than the 1 MiB that the reading side accepts.
    string huge(std::string((1u << 20) + 1, 'x'));
    EXPECT_EQ(w.route(huge), 0);
    int n = -1;
    EXPECT_EQ(w.route_count(n), 0);
    // A length without a buffer; encoding it would read from a null pointer.
    datum bad{nullptr, 10};
    EXPECT_EQ(w.route(bad), 0);
    // Needs 41 bits, so sending it as four bytes would lose the value.
    long wide = 1L << 40;
    EXPECT_EQ(w.route_int32(wide), 0);
    // One line for each of the four refusals. The empty text matches them all, so an extra line
    // would fail the test too.
    EXPECT_EQ(log.count(D_ALWAYS, ""), 4);
}

TEST(StreamFailures, TruncatedInputFailsWithoutTouchingTheTarget) {
    // A text whose bytes stop early, in memory and from a peer that closes.
    std::vector<unsigned char> raw = {0, 0, 0, 100, 'a', 'b', 'c', 'd'};
    {
        RawDatum m(raw);
        TqStream r(&m.d, XDR_DECODE);
        string s("kept");
        // The length word says 100 but only four bytes follow. The target must keep its old text
        // and not a partial one.
        EXPECT_EQ(r.route(s), 0);
        EXPECT_EQ(s, "kept");
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Promises 200 bytes, sends 8 (built in place: appending to a vector
    // just grown trips a false overflow warning of the optimiser).
    std::vector<unsigned char> rec(4 + raw.size());
    // The mark marks a last fragment of 200 bytes, while the length word and four letters make up
    // only 8.
    const uint32_t mark = 0x80000000u | 200;
    for (int b = 0; b < 4; ++b) rec[size_t(b)] = static_cast<unsigned char>(mark >> (24 - 8 * b));
    std::copy(raw.begin(), raw.end(), rec.begin() + 4);
    write_raw(sv[0], rec);
    ::close(sv[0]);
    TqStream r(new FileDesc(sv[1]));
    r.set_timeout(5);
    r.decode();
    auto t0 = std::chrono::steady_clock::now();
    string s("kept");
    EXPECT_EQ(r.route(s), 0);
    EXPECT_EQ(s, "kept");
    int v = 0;
    // After the input ended early, later reads fail as well.
    EXPECT_EQ(r.route(v), 0);
    // The closed peer must be noticed at once; waiting for the time limit would take five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A null buffer of length 0 holds no values, so the first read of either kind has to fail without
// touching the pointer.
TEST(StreamFailures, EmptyDatumFailsToDecode) {
    datum d{nullptr, 0};
    TqStream r(&d, XDR_DECODE);
    int v = 0;
    EXPECT_EQ(r.route(v), 0);
    string s;
    EXPECT_EQ(r.route(s), 0);
}

TEST(StreamFailures, ReadTimesOut) {
    // The other end stays open until the test is over, so the reader meets silence and not the end
    // of the input.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream r(new FileDesc(sv[1]));
    r.set_timeout(1);
    r.decode();
    auto t0 = std::chrono::steady_clock::now();
    int v = 0;
    EXPECT_EQ(r.route(v), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound lies a little under the limit of one second to allow for clock granularity;
    // the upper one leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_NE(r.connection(), nullptr); // a slow peer is not a lost connection
    ::close(sv[0]);
}

TEST(StreamFailures, BrokenConnectionsClearTheConnectionObject) {
    // A socket whose peer is gone, and a pipe without a reader (which must
    // not end the process with SIGPIPE).
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ::close(sv[1]);
    ::close(p[0]);
    // The streams take over these two descriptors, which is why only the opposite ends are closed
    // by hand.
    for (int fd : {sv[0], p[1]}) {
        SCOPED_TRACE(fd);
        TqStream w(new FileDesc(fd));
        EXPECT_NE(w.connection(), nullptr);
        int v = 1;
        ASSERT_TRUE(w.route(v)); // buffered
        // The value above went only into the buffer, so the broken connection first shows when the
        // record is pushed out.
        EXPECT_FALSE(w.endofrecord(TRUE));
        // The descriptor object still exists, but the stream no longer offers it once the
        // connection is known to be lost.
        EXPECT_EQ(w.connection(), nullptr);
        EXPECT_TRUE(w.connection_lost());
    }
}

TEST(StreamFailures, StreamsWithoutOrAfterClosingTheirDescriptorFailCleanly) {
    NetRecordStream none(static_cast<FileDesc*>(nullptr));
    char buf[4] = {};
    EXPECT_EQ(none.get_fd(), -1);
    EXPECT_EQ(none.read(buf, 4), -1);
    EXPECT_EQ(none.write(buf, 4), -1);
    EXPECT_EQ(none.send(buf, 4), -1);
    EXPECT_EQ(none.recvfrom(buf, 4), -1);
    EXPECT_EQ(none.sendto(buf, 4), -1);
    int v = 3;
    // Succeeds because a small value only fills the buffer; the failure comes with the end of the
    // record, when bytes have to leave.
    EXPECT_TRUE(none.route(v));
    EXPECT_FALSE(none.endofrecord(TRUE));

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream s(new FileDesc(sv[0]));
    // Closes the descriptor underneath the stream, which keeps the object and from then on reports
    // -1 as its number.
    s.descriptor()->close(); // closed and forgotten
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_TRUE(s.route(v));
    EXPECT_FALSE(s.endofrecord(TRUE));
    s.decode();
    EXPECT_FALSE(s.route(v));
    ::close(sv[1]);
}

// ---- memory streams ---------------------------------------------------------------

TEST(DatumStream, FlushHandsOverOnlyWhatWasWrittenSinceTheLastFlush) {
    datum d{nullptr, 0};
    TqStream w(&d, XDR_ENCODE);
    EXPECT_EQ(w.xdrbuf_flush(), 1); // nothing written: no buffer
    EXPECT_EQ(d.dptr, nullptr);
    EXPECT_EQ(d.dsize, 0);
    int a = 1;
    w.route(a);
    ASSERT_EQ(w.xdrbuf_flush(), 1);
    // Copies pointer and length only. The next flush puts a new buffer into d without freeing this
    // one, so both are freed below.
    datum first = d;
    int b = 2, c = 3;
    w.route(b);
    w.route(c);
    ASSERT_EQ(w.xdrbuf_flush(), 1);
    EXPECT_NE(d.dptr, first.dptr);
    EXPECT_EQ(bytes_of(first), (std::vector<unsigned char>{0, 0, 0, 1}));
    // Only the values written after the first flush appear here; the 1 is not repeated.
    EXPECT_EQ(bytes_of(d), (std::vector<unsigned char>{0, 0, 0, 2, 0, 0, 0, 3}));
    std::free(first.dptr);
    std::free(d.dptr);
    // A memory stream keeps its direction and has no records.
    w.decode();
    EXPECT_TRUE(w.is_encoding());
    EXPECT_TRUE(w.endofrecord(TRUE));
    EXPECT_TRUE(w.skiprecord());
    TqStream r(&d, XDR_DECODE);
    // A decoding stream has nothing to hand over and answers 0.
    EXPECT_EQ(r.xdrbuf_flush(), 0);
}

TEST(DatumStream, DecodingIntoAHeldDatumFreesWhatItHeld) {
    // The same 1 MiB byte string read forty times into one datum: the heap
    // holds one copy at the end, not forty.
    std::string payload(1u << 20, 'p');
    datum src{nullptr, 0};
    {
        TqStream w(&src, XDR_ENCODE);
        datum b{payload.data(), static_cast<int>(payload.size())};
        ASSERT_TRUE(w.route(b));
        ASSERT_EQ(w.xdrbuf_flush(), 1);
    }
    auto heap = [] {
        struct mallinfo2 mi = mallinfo2();
        // Large blocks may be mapped outside the ordinary heap and are counted apart, so the two
        // figures are added.
        return mi.uordblks + mi.hblkhd;
    };
    // The buffer must come from malloc, as the first decoding frees it.
    datum held{static_cast<char*>(std::malloc(100)), 100};
    size_t before = heap();
    for (int i = 0; i < 40; ++i) {
        // A new stream starts at the beginning of the same bytes again.
        TqStream r(&src, XDR_DECODE);
        ASSERT_TRUE(r.route(held));
        ASSERT_EQ(held.dsize, 1 << 20);
    }
    // One copy of 1 MiB remains, well under the allowance of 4 MiB; forty kept copies would be far
    // above it.
    EXPECT_LT(heap(), before + (4u << 20));
    // A failed read leaves the datum as it was.
    char* kept = held.dptr;
    // Shares the buffer of src but ends after 100 bytes, so the length word promises 1 MiB and 96
    // bytes follow. It is not freed on its own.
    datum cut{src.dptr, 100};
    {
        TqStream r(&cut, XDR_DECODE);
        EXPECT_FALSE(r.route(held));
    }
    // The same pointer shows that the old buffer was neither freed nor replaced.
    EXPECT_EQ(held.dptr, kept);
    // The free operation gives the buffer back and empties the datum.
    {
        TqStream f(&src, XDR_DECODE);
        // Set directly in the XDR handle, because the stream's own calls choose only between
        // encoding and decoding. The direction is put back before the stream is destroyed.
        f.xdrs()->x_op = XDR_FREE;
        EXPECT_TRUE(f.route(held));
        f.xdrs()->x_op = XDR_DECODE;
    }
    EXPECT_EQ(held.dptr, nullptr);
    EXPECT_EQ(held.dsize, 0);
    std::free(src.dptr);
}

// ---- stream state -------------------------------------------------------------

TEST(TqStreamState, DefaultsAndTraces) {
    LogCapture log;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream s(new FileDesc(sv[0]));
    EXPECT_EQ(s.listMode, 1);
    EXPECT_EQ(s.listLocateSetting, 2);
    EXPECT_EQ(s.listDeleteSetting, 2);
    // The version assumed as long as the peer has announced none.
    EXPECT_EQ(s.remoteVersion(), 204);
    EXPECT_EQ(s.routeFlag(), 0u);
    EXPECT_TRUE(s.is_encoding());
    s.setRouteFlag(0x2400001Fu);
    EXPECT_EQ(s.routeFlag(), 0x2400001Fu);
    EXPECT_EQ(s.connectionKind(), FileDesc::KIND_STREAM_SOCKET);

    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
    // The expected trace lines carry the number of the descriptor, which differs from run to run.
    std::string fd = std::to_string(sv[0]);
    // The count of one also shows that a single call is not logged twice.
    EXPECT_EQ(log.count(D_STREAM, "bool_t NetStream::endofrecord(bool_t), fd = " + fd + ".\n"), 1);
    EXPECT_EQ(log.count(D_STREAM, "bool_t NetStream::skiprecord(), fd = " + fd + ".\n"), 1);
    ::close(sv[1]);
}

TEST(TqStreamState, PeerUserOfUnixSocketsOnly) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream s(new FileDesc(sv[0]));
    passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // Both ends of the pair were made by this process, so the peer's user is the one running the
    // test.
    EXPECT_EQ(s.userName(), me->pw_name);
    EXPECT_EQ(s.peerUid(), static_cast<long>(getuid()));
    ::close(sv[1]);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    TqStream q(new FileDesc(p[0]));
    // A pipe is not a socket and has no peer credentials, so the name stays empty and the uid
    // stays -1.
    EXPECT_EQ(q.userName(), "");
    EXPECT_EQ(q.peerUid(), -1);
    q.setUserName("certified");
    // A name that was set replaces the empty result of the earlier lookup and is not looked up
    // again.
    EXPECT_EQ(q.userName(), "certified");
    ::close(p[1]);
}

TEST(TqStreamState, DatagramsKeepTheSenderForTheAnswer) {
    auto udp = [](sockaddr_in& addr) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr = sockaddr_in{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the system choose a free port; the call after it reads the chosen
        // one back into the address.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return fd;
    };
    sockaddr_in a_addr, b_addr;
    int a = udp(a_addr), b = udp(b_addr);
    TqStream sa(new FileDesc(a)), sb(new FileDesc(b));
    sa.set_timeout(5);
    sb.set_timeout(5);
    ASSERT_TRUE(sa.is_datagram());
    // Only the first stream is told where to send. The second has to learn the address from the
    // datagram it receives.
    sa.set_peer(reinterpret_cast<sockaddr*>(&b_addr), sizeof b_addr);

    unsigned int route = 0xD900000Du;
    int version = 204;
    string text("status");
    ASSERT_TRUE(sa.route(route) && sa.route(version) && sa.route(text));
    ASSERT_TRUE(sa.endofrecord(TRUE));

    sb.decode();
    unsigned int r = 0;
    int v = 0;
    string t;
    ASSERT_TRUE(sb.route(r) && sb.route(v) && sb.route(t));
    EXPECT_EQ(r, route);
    EXPECT_EQ(t, "status");
    ASSERT_EQ(sb.peer_len(), sizeof(sockaddr_in));
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(sb.peer_addr())->sin_port, a_addr.sin_port);

    // The answer goes back to the kept sender.
    ASSERT_TRUE(sb.skiprecord());
    // Turning to encoding must leave the kept address alone, since the answer is sent without
    // naming a receiver.
    sb.encode();
    int ack = 1;
    ASSERT_TRUE(sb.route(ack));
    ASSERT_TRUE(sb.endofrecord(TRUE));
    sa.decode();
    int got = 0;
    ASSERT_TRUE(sa.route(got));
    EXPECT_EQ(got, 1);
}

TEST(FileDescOps, OpenSeekSyncAndConnectTimeout) {
    char path[] = "/tmp/tq_filedesc_testXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDWR | O_TRUNC));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), FileDesc::KIND_FILE);
    EXPECT_EQ(f->write("abcdef", 6), 6);
    EXPECT_EQ(f->sync(), 0);
    EXPECT_EQ(f->lseek(2, SEEK_SET), 2);
    char buf[8] = {};
    // From offset 2 of six bytes only four are left. The buffer was zeroed and is longer, so the
    // text that is compared ends properly.
    EXPECT_EQ(f->read(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "cdef");
    // At the end of the file a read answers 0, which is not an error.
    EXPECT_EQ(f->read(buf, sizeof buf), 0);
    EXPECT_EQ(f->close(), 0);
    // The closed object remains usable as an object: its calls fail with EBADF and do not reach a
    // descriptor that may have been reused.
    EXPECT_EQ(f->read(buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(f->lseek(0, SEEK_SET), -1);
    unlink(path);
    EXPECT_EQ(FileDesc::open("/nonexistent/dir/file", O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // Connecting to a listening socket works; to a closed port fails at once.
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    // No accept is needed, because the system completes a connection that waits in the backlog.
    ASSERT_EQ(listen(srv, 1), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(FileDesc::connect_timeout(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 2), 0);
    ::close(c);
    ::close(srv);
    // The listener is closed by now, so the same address refuses the connection. A new socket is
    // needed, as the first one was closed.
    c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(FileDesc::connect_timeout(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(c);
}

} // namespace
