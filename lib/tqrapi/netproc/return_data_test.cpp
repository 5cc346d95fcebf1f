// Return data to a waiting command: where each sender's record goes, and the
// record as the command reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/netproc/MoveSpoolReturn.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"

namespace {

// A command's return port on the loopback: takes one record per
// connection, answers 1, and keeps what it read.
class ReturnPort {
public:
    ReturnPort() {
        peer_.emplace([this](int c) { serve(c); });
    }
    ~ReturnPort() {
        peer_.reset();
        for (ReturnData* d : got_) d->rel_ref("test");
    }
    int port() const { return peer_->port(); }
    // The next record, waited for at most 10 s (null when none came).
    ReturnData* next() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (taken_ < got_.size()) return got_[taken_++];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    uint32_t lastRoute() const { return route_; }

private:
    void serve(int c) {
        TqStream* s = tqwire::openStream(c);
        uint32_t route = 0;
        int version = 0;
        while (tqwire::readHeader(*s, &route, &version) && tqRouteCode(route) != 0) {
            route_ = route;
            ReturnData* d = nullptr;
            if (tqRouteCode(route) == 156) {
                // A move-spool result record, kept as return data with
                // its code and the final flag in `flags`.
                MoveSpoolResult r;
                if (!tqReadMoveSpoolResult(*s, &r)) break;
                d = new ReturnData;
                d->code = 156;
                d->dataType = r.dataType;
                d->rc = r.result;
                d->text = r.text.c_str();
                d->jobId = r.jobId.c_str();
                d->flags = r.final;
            } else {
                tqwire::decode(*s);
                Element* e = nullptr;
                if (!Element::route_decode(*s, e)) break;
                tqwire::skipRecord(*s);
                d = dynamic_cast<ReturnData*>(e);
            }
            if (d) {
                d->get_ref("test");
                std::lock_guard<std::mutex> g(lock_);
                got_.push_back(d);
            }
            int one = 1;
            tqwire::encode(*s);
            tqwire::routeInt(*s, one);
            tqwire::endRecord(*s);
        }
        tqwire::closeStream(s);
    }

    std::atomic<uint32_t> route_{0};
    std::mutex lock_;
    std::vector<ReturnData*> got_;
    size_t taken_ = 0;
    // Ended before the records it kept are let go.
    std::optional<nettest::LoopbackPeer> peer_;
};

Job* jobFor(const char* submitHost, int port, ClusterInfo* ci = nullptr) {
    auto* j = new Job;
    j->get_ref("test");
    j->id(string("s1.example.7"));
    j->submitHost = submitHost;
    j->returnPort = port;
    if (ci) j->clusterInfo(ci);
    return j;
}

class ReturnDataTest : public ::testing::Test {
protected:
    void SetUp() override { Machine::setTestResolver({}); }
    void TearDown() override {
        tqreturn::setRelay(nullptr);
        TqClusterSchedds::clear();
        Machine::clearIndex();
        Machine::clearTestResolver();
    }
};

} // namespace

// A submitted job's data go to its submit host, a moved job's to the host of
// the move command, at the job's return port, as RemoteReturnCmd from the
// schedd to the command, with every field as sent.
TEST_F(ReturnDataTest, SubmitDataGoToTheWaitingCommand) {
    ReturnPort port;
    struct Case {
        const char* what;
        const char* submitHost;
        int moved;
        const char* cmdHost;
    } cases[] = {
        {"a submitted job", "127.0.0.1", 0, "nowhere.invalid"},
        {"a moved job", "nowhere.invalid", 1, "127.0.0.1"},
        {"a moved job without a command host", "127.0.0.1", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* ci = new ClusterInfo;
        ci->moved = c.moved;
        ci->cmdHost = c.cmdHost;
        Job* j = jobFor(c.submitHost, port.port(), ci);
        TqNetProcess::sendSubmitReturnData(j, 1, 1, 34, -4, string("tqsubmit: 7288-837 The job failed.\n"));
        ReturnData* d = port.next();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(port.lastRoute(), 0x28000088u);
        EXPECT_EQ(d->returnCmdType, 1);
        EXPECT_EQ(d->dataType, 1);
        EXPECT_EQ(d->code, 34);
        EXPECT_EQ(d->rc, -4);
        EXPECT_EQ(d->text, string("tqsubmit: 7288-837 The job failed.\n"));
        EXPECT_EQ(d->jobId, string("s1.example.7"));
        EXPECT_EQ(d->destHost, string("127.0.0.1"));
        EXPECT_EQ(d->socketPort, port.port());
        EXPECT_GT(d->time, 0);
        j->rel_ref("test");
    }

    // The move-spool command's records carry the final flag, as the
    // command's own result record (156).
    TqNetProcess::sendMoveSpoolReturnData(nullptr, 1, 0, string("moved\n"), port.port(), string("127.0.0.1"), 1);
    ReturnData* d = port.next();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags & 1, 1);
    EXPECT_EQ(d->code, 156);
    EXPECT_EQ(port.lastRoute(), tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_API, 156));
    EXPECT_EQ(d->text, string("moved\n"));
}

// Data for a command of another cluster go to the schedd that passes them on
// (the one that sent the job here, or the remote command's outbound
// schedd); without a way there they are dropped, and data without a
// destination are never sent.
TEST_F(ReturnDataTest, DataForAnotherClusterGoThroughTheRelayingSchedd) {
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1"}, {}, {}}, {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    std::vector<std::pair<std::string, std::string>> relayed;
    tqreturn::setRelay([&](RemoteReturnDataOutboundTransaction* tx) {
        relayed.emplace_back(tx->data->relaySchedd.c_str(), tx->data->origCluster.c_str());
        EXPECT_EQ(tx->receiverKind(), TQ_KIND_SCHEDD);
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    });
    auto* ci = new ClusterInfo;
    ci->submittingCluster = "beta";
    ci->sendingScheddHost = "b1";
    Job* j = jobFor("s1.beta.example", 9999, ci);
    TqNetProcess::sendSubmitReturnData(j, 1, 0, 34, 0, string("Job submitted.\n"));
    j->rel_ref("test");

    RemoteCmdParms parms;
    parms.origCluster = "beta";
    parms.origHost = "c1.beta.example";
    parms.socketPort = 9998;
    parms.localOutboundSchedd = "b2";
    TqNetProcess::sendCmdReturnData(&parms, 1, 0, 142, 0, string("done\n"));
    // A command of this cluster is not relayed.
    parms.origCluster = "alpha";
    parms.origHost = "";
    TqNetProcess::sendCmdReturnData(&parms, 1, 0, 142, 0, string("done\n"));

    EXPECT_EQ(relayed, (std::vector<std::pair<std::string, std::string>>{{"b1", "beta"}, {"b2", "beta"}}));
}
