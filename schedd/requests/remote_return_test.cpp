// RemoteReturnCmd (136) from another cluster's schedd: answered 1 whatever
// the data say, passed on only for a command of this cluster on a machine
// of this cluster (the passing on itself: cluster.mcluster_send).
#include <gtest/gtest.h>

#include <thread>

#include "schedd/model/schedd_test_util.h"
#include "schedd/requests/multicluster.h"
#include "schedd/requests/remote_cmds.h"
#include "tqrapi/job/ReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {
class RemoteReturn : public ScheddModelTest {};
} // namespace

TEST_F(RemoteReturn, DataForAnotherClusterOrAStrangerAreDropped) {
    TqClusterSchedds::configure(TqClusterSchedds{"alpha", {"a1"}, {}, {}}, {TqClusterSchedds{"beta", {"b1"}, {}, {}}});
    Machine::setTestResolver({{"a1", "a1"}, {"b1", "b1"}, {"stranger", "stranger"}});
    struct Case {
        const char* what;
        const char* cluster;
        const char* host;
        const char* logged;
    } cases[] = {
        {"for another cluster", "gamma", "a1", "it is for a command of cluster gamma, not of this one"},
        {"to a host outside the cluster", "", "stranger", "host \"stranger\" is no machine of this cluster"},
        {"to no host", "alpha", "", "host \"\" is no machine of this cluster"},
    };
    for (const Case& c : cases) {
        nettest::StreamPair p;
        int ack = -1;
        std::thread sender([&] {
            auto* d = new ReturnData;
            d->get_ref("test");
            d->jobId = "a1.5";
            d->origCluster = c.cluster;
            d->destHost = c.host;
            d->socketPort = 9999;
            d->text = "Job a1.5 has been submitted to cluster \"beta\"\n";
            tqwire::encode(*p.peer);
            Element* e = d;
            const uint32_t route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 136);
            if (tqwire::writeHeader(*p.peer, route, 204) && tq_route_item(*p.peer, e) && tqwire::endRecord(*p.peer)) {
                tqwire::decode(*p.peer);
                tqwire::routeInt(*p.peer, ack);
            }
            d->rel_ref("test");
        });
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version)) << c.what;
        RemoteReturnInboundTransaction tx(*p.ours, Machine::get_machine("b1"));
        tx.do_command();
        sender.join();
        EXPECT_EQ(ack, 1) << c.what;
        EXPECT_EQ(tx.getStatus(), 1) << c.what;
        EXPECT_EQ(logged(c.logged), 1) << c.what;
        EXPECT_EQ(logged("Passing return data for job a1.5"), 0) << c.what;
    }
    Machine::clearTestResolver();
    TqClusterSchedds::clear();
}
