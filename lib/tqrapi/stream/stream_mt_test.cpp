// Streams made and used on many threads at once: each stream is used by one
// thread, but the handle operations they share are set up on first use.
#include "tqrapi/stream/TqStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqrapi/text/tqstring.h"

namespace {

// Each pair gets a client thread and a server thread that exchange 50 requests and answers. The
// assertions stay in the main thread; a worker that meets a failure just returns and is missed in
// the count.
TEST(StreamThreads, ManyPairsTalkAtOnce) {
    constexpr int kPairs = 8;
    constexpr int kRounds = 50;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        threads.emplace_back([fd = sv[0], p] {
            TqStream c(new FileDesc(fd));
            c.set_timeout(20);
            for (int r = 0; r < kRounds; ++r) {
                c.encode();
                // The number is unique to pair and round, as the rounds stay below 1000: pair 3 in
                // round 7 sends 3007 and waits for 3008. An answer from another pair would not
                // match.
                int v = p * 1000 + r;
                string s = string::format("request %d", v);
                if (!c.route(v) || !c.route(s) || !c.endofrecord(TRUE)) return;
                c.decode();
                int ack = 0;
                if (!c.route(ack) || ack != v + 1) return;
                // Closes the answer's record, so that the next round starts reading at a new one.
                c.skiprecord();
            }
        });
        threads.emplace_back([fd = sv[1], &good] {
            TqStream srv(new FileDesc(fd));
            srv.set_timeout(20);
            for (int r = 0; r < kRounds; ++r) {
                srv.decode();
                int v = 0;
                string s;
                if (!srv.route(v) || !srv.route(s)) return;
                srv.skiprecord();
                srv.encode();
                int ack = v + 1;
                if (!srv.route(ack) || !srv.endofrecord(TRUE)) return;
            }
            // Reached only after all 50 answers were sent. A client that gives up before the last
            // round leaves the server's next read to fail, so that pair is not counted.
            ++good;
        });
    }
    for (auto& t : threads) t.join();
    // All threads are joined by now, so the count is final.
    EXPECT_EQ(good.load(), kPairs);
}

TEST(StreamThreads, MemoryStreamsOnManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &good] {
            for (int r = 0; r < 200; ++r) {
                datum d{nullptr, 0};
                {
                    // The inner block ends the writer before the reader starts. The encoded buffer
                    // outlives it, because the flush handed it over to the datum.
                    TqStream w(&d, XDR_ENCODE);
                    string s = string::format("thread %d round %d", t, r);
                    w.route(s);
                    w.xdrbuf_flush();
                }
                TqStream rd(&d, XDR_DECODE);
                string back;
                // Text and numbers are compared with what this very thread wrote, so state shared
                // between streams would show as a mismatch.
                if (rd.route(back) && back == string::format("thread %d round %d", t, r)) ++good;
                // The reader only borrows the buffer, so the thread gives it back itself.
                free(d.dptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8 * 200);
}

} // namespace
