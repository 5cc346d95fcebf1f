// The schedd's SSL port: connections are served only after a mutual
// handshake with an authorised cluster, and requests then travel over SSL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "ZmDaemon.h"
#include "schedd/multicluster/ScheddMCluster.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/security/security_test_util.h"

using namespace nettest;

namespace {

class ScheddSslPort : public ::testing::Test {
protected:
    void SetUp() override {
        seen().reset();
        Machine::clearIndex();
        // alpha is the schedd's cluster; beta is authorised there, gamma is
        // not (although gamma itself trusts alpha).
        for (const char* c : {"alpha", "beta", "gamma"}) {
            TqError* err = nullptr;
            ASSERT_EQ(tq_create_cluster_keys(dir(c).c_str(), c, &err), 0) << (err ? err->text().c_str() : "");
            delete err;
        }
        authorize("alpha", "beta");
        authorize("beta", "alpha");
        authorize("gamma", "alpha");
        server_ = env("alpha");
        daemon_ = std::make_unique<TestDaemon>();
        port_ = daemon_->startStreamConnectionThread(0, ZmDaemon::sslStreamMaker(server_.get()));
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { daemon_.reset(); }

    std::string dir(const std::string& c) const { return tmp_.sub(c); }
    void authorize(const std::string& at, const std::string& peer) {
        sectest::write_file(dir(at) + "/authorized_keys/" + peer + ".pem",
                            sectest::read_file(dir(peer) + "/certificate.pem"), 0644);
    }
    std::unique_ptr<SslSecurity> env(const std::string& c) {
        auto s = std::make_unique<SslSecurity>();
        EXPECT_EQ(s->initializeSsl(dir(c).c_str(), ""), 0) << c;
        return s;
    }

    // Connects as `cluster`, sends one Echo request of `value` and answers
    // the reply, or -1 when the handshake or the exchange fails.
    int echoAs(const std::string& cluster, int value) {
        auto client = env(cluster);
        std::string why;
        int fd = tqsock::connectInet("127.0.0.1", port_, TQ_SOCK_STREAM, 2000, &why);
        if (fd < 0) return -1;
        SslFileDesc d(fd, client.get(), true);
        if (d.sslConnect(5) != 0) return -1;
        std::vector<uint32_t> words{0x80000000u | 12u, tqRouteWord(2, 4, ECHO), 204u, static_cast<uint32_t>(value)};
        std::vector<unsigned char> bytes;
        for (uint32_t w : words)
            for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
        if (d.write(bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
        unsigned char b[8];
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = d.read(b + got, sizeof b - got);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        return static_cast<int>((uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]);
    }

    sectest::TempDir tmp_;
    std::unique_ptr<SslSecurity> server_;
    std::unique_ptr<TestDaemon> daemon_;
    int port_ = 0;
};

TEST_F(ScheddSslPort, AnAuthorisedClusterIsServedOverSsl) {
    EXPECT_EQ(echoAs("beta", 41), 42);
    EXPECT_EQ(seen().values, std::vector<int>{41});
}

TEST_F(ScheddSslPort, AClusterOutsideTheAuthorisedKeysIsClosedBeforeAnyRequest) {
    EXPECT_EQ(echoAs("gamma", 7), -1);
    EXPECT_TRUE(seen().values.empty());
    // A plain (non-SSL) client gets no service either.
    RawClient plain(port_);
    plain.sendRecord(tqRouteWord(2, 4, ECHO), 204, {9});
    int v = 0;
    EXPECT_FALSE(plain.readInt(&v, 6000));
    EXPECT_TRUE(seen().values.empty());
    // And the port still serves the authorised cluster afterwards.
    EXPECT_EQ(echoAs("beta", 1), 2);
}

// The multi-cluster queue to another cluster's schedd: its requests travel
// over TLS with this cluster's certificate and need no challenge; a schedd
// that does not trust this cluster fails every attempt in the handshake, and
// the request's reInit decides (here: give up), nothing is read there.
TEST_F(ScheddSslPort, TheQueueToAnotherClustersScheddSpeaksSsl) {
    ScheddParams p;
    p.multiCluster = true;
    p.sslPort = port_;
    for (const char* cluster : {"beta", "gamma"}) {
        SCOPED_TRACE(cluster);
        seen().reset();
        auto client = env(cluster);
        ScheddMClusterSet set;
        set.configure(p, cluster, client.get());
        Machine* alpha = Machine::get_machine("127.0.0.1");
        int answer = 0;
        std::atomic<int> deleted{0};
        std::vector<int> calls;
        auto* tx = new SendInt(ECHO, TQ_SOCK_STREAM, 41, &answer, &deleted, &calls);
        tx->reInitAnswers = {OutboundTransAction::GIVE_UP};
        set.scheddQueue(alpha)->setQueueParameters(2000, 1, 1, 5000);
        ASSERT_EQ(set.queueToSchedd(alpha, tx), 1);
        for (int i = 0; i < 1000 && deleted.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(deleted.load(), 1);
        if (std::string(cluster) == "beta") {
            EXPECT_EQ(answer, 42);
            EXPECT_EQ(seen().values, std::vector<int>{41});
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(seen().values.empty());
            // Under TLS 1.3 the client may end its side of the handshake
            // before the server refused its certificate: the exchange then
            // fails instead of the connection.
            EXPECT_EQ(calls.size(), 1u);
        }
        set.shutdown();
        set.release("test");
    }
}

} // namespace
