// The fixture of the schedd's request tests: a daemon object whose central
// manager is "cmhost", with "node1" a machine of the cluster, "stranger" a
// host outside it and "farcm" the central manager of the remote cluster
// "far"; the log lines are collected.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransWire.h"

class ScheddRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A peer that went away must fail the write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        Machine::setTestResolver({{"cmhost", "cmhost"}, {"node1", "node1"}, {"stranger", "stranger"}, {"farcm", "farcm"}});
        daemon_ = new ZmDaemon(1);
        ScheddParams p;
        p.centralManagers = {"cmhost"};
        p.clusterMachines = {"cmhost", "node1"};
        // A port nobody listens on: the queues hold what they get while drained.
        p.negotiatorPort = 1;
        p.remoteClusters = {{"far", {"farcm"}}};
        daemon_->setParams(p);
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.emplace_back(text);
        });
    }
    void TearDown() override {
        dprintf_set_sink({});
        delete daemon_;
        Machine::clearIndex();
        Machine::clearTestResolver();
    }

    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }
    // The position of the first line holding `needle`, -1 when none does.
    int logIndex(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        for (size_t i = 0; i < log_.size(); ++i)
            if (log_[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

    // A request of `code` from a daemon of kind `sender` with the strings
    // as its body, read up to its body on our end.
    static void arrive(nettest::StreamPair& p, int sender, int code, const std::vector<std::string>& strings = {}) {
        tqwire::encode(*p.peer);
        EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(sender, TQ_KIND_SCHEDD, code), 204));
        for (const std::string& t : strings) {
            string v(t.c_str());
            EXPECT_TRUE(p.peer->route(v));
        }
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
    }

    ZmDaemon* daemon_ = nullptr;

private:
    std::mutex logLock_;
    std::vector<std::string> log_;
};
