// Concurrency of the SSL environment: handshakes on several threads while
// a reconfiguration rereads the keys.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tqrapi/log/TqError.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/security/security_test_util.h"

namespace {

// Three workers each run eight handshakes, 24 in all, against two shared environments, while one
// more thread rereads both sets of keys in a loop. Threads report through the atomic counter,
// which is judged once at the end.
TEST(SslSecurityMt, HandshakesRunWhileTheKeysAreReread) {
    sectest::TempDir tmp;
    for (const char* c : {"alpha", "beta"}) {
        TqError* err = nullptr;
        ASSERT_EQ(tq_create_cluster_keys(tmp.sub(c).c_str(), c, &err), 0);
        delete err;
    }
    sectest::write_file(tmp.sub("alpha") + "/authorized_keys/beta.pem",
                        sectest::read_file(tmp.sub("beta") + "/certificate.pem"), 0644);
    sectest::write_file(tmp.sub("beta") + "/authorized_keys/alpha.pem",
                        sectest::read_file(tmp.sub("alpha") + "/certificate.pem"), 0644);
    SslSecurity alpha, beta;
    ASSERT_EQ(alpha.initializeSsl(tmp.sub("alpha").c_str(), ""), 0);
    ASSERT_EQ(beta.initializeSsl(tmp.sub("beta").c_str(), ""), 0);

    constexpr int kPairs = 3;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kPairs; ++w) {
        workers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                int sv[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                    ++failures;
                    return;
                }
                SslFileDesc server(sv[0], &beta);
                SslFileDesc client(sv[1], &alpha);
                int accepted = -1;
                // Each side of a handshake waits for the other, so the accept needs a thread of
                // its own; called one after the other, the first would wait until its 10 seconds
                // ran out.
                std::thread s([&] {
                    accepted = server.sslAccept(10);
                    char b = 0;
                    // A failed echo is folded into accepted, so one value tells whether the server
                    // side worked.
                    if (accepted == 0 && (server.read(&b, 1) != 1 || server.write(&b, 1) != 1)) accepted = -1;
                });
                char b = 'x';
                bool ok = client.sslConnect(10) == 0 && client.write(&b, 1) == 1 && client.read(&b, 1) == 1 && b == 'x';
                // accepted is a plain int written by the other thread, so it may be read only
                // after this join.
                s.join();
                if (!ok || accepted != 0) ++failures;
            }
        });
    }
    std::thread reconfig([&] {
        while (!done) {
            if (beta.readKeys() != 0 || alpha.readKeys() != 0) ++failures;
        }
    });
    for (auto& t : workers) t.join();
    // Set only after the workers are joined, so the rereading goes on for as long as handshakes
    // do.
    done = true;
    reconfig.join();
    EXPECT_EQ(failures.load(), 0);
    // Still just alpha: each reread replaces the set of authorized certificates and does not add
    // to it.
    EXPECT_EQ(beta.authorizedCount(), 1u);
}

} // namespace
