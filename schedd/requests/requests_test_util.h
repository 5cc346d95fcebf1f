// The fixture of the schedd's request tests: a daemon object whose central
// manager is "cmhost", with "node1" a machine of the cluster, "stranger" a
// host outside it and "farcm" the central manager of the remote cluster
// "far"; the log lines are collected.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransWire.h"

class ScheddRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A peer that went away must fail the write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        Machine::setTestResolver({{"cmhost", "cmhost"},
                                  {"node1", "node1"},
                                  {"stranger", "stranger"},
                                  {"farcm", "farcm"},
                                  {"farsd", "farsd"}});
        daemon_ = new ZmDaemon(1);
        ScheddParams p;
        p.centralManagers = {"cmhost"};
        p.clusterMachines = {"cmhost", "node1"};
        // A port nobody listens on: the queues hold what they get while drained.
        p.negotiatorPort = 1;
        p.remoteClusters = {{"far", {"farcm"}, {"farsd"}}};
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

    // Ends the peer's status report (then sends the networks record when
    // one is given), runs `driver` on our end as the frame would for the
    // peer `from`, and answers the acknowledgement the peer reads back, or
    // -99 when none came.
    static int runReport(nettest::StreamPair& p, std::optional<int> networks, CommandDriverFn driver,
                         const char* from) {
        TqStream& s = *p.peer;
        EXPECT_TRUE(tqwire::endRecord(s));
        if (networks) {
            int n = *networks;
            EXPECT_TRUE(s.route(n) && tqwire::endRecord(s));
        }
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        driver(*p.ours, Machine::get_machine(from), nullptr);
        struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) return -99;
        tqwire::decode(s);
        int ack = -99;
        if (!s.route(ack)) return -99;
        return ack;
    }

    // Stores job node1.N whose one step 0 is in `state`, dispatched at
    // `dispatch`, with each of `machines` at `status`; `prepare` may shape
    // the step before it is stored.  Answers the step id.
    std::string storeStep(int number, int state, const std::vector<std::string>& machines, int status, time_t dispatch,
                          const std::function<void(ZmStep*)>& prepare = {}) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->schedulerId = "_Talvoen_scheduler_ID_";
        j->id(string(("node1." + std::to_string(number)).c_str()));
        auto* s = new ZmStep;
        s->number = 0;
        s->state_ = state;
        s->dispatchTime = dispatch;
        if (prepare) prepare(s);
        for (const auto& m : machines) s->addMachine(string(m.c_str()))->update(status);
        j->addStep(s);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
        return "node1." + std::to_string(number) + ".0";
    }

    ZmDaemon* daemon_ = nullptr;

private:
    std::mutex logLock_;
    std::vector<std::string> log_;
};
