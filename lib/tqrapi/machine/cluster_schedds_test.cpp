/*
 * Checks how the configured cluster setup decides which schedds a look-up lists and whether a
 * given machine serves a cluster. The fixture installs one local cluster and two remote ones in
 * static state, and both tests run tables of cases against it. Each test ends by clearing the
 * setup and asking again, so the answers without a setup are covered too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// Records made through this hook must be TqMachine objects, because the look-ups hand out
// TqMachine pointers.
Machine* makeTqMachine(const char* name) { return new TqMachine(name); }

class ClusterScheddsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Machine::setTestResolver({{"a1", "a1.alpha.example"}, {"a2", "a2.alpha.example"}});
        Machine::_allocFcn = &makeTqMachine;
        // The lists after the name are all schedds, inbound, then outbound. Alpha therefore takes
        // inbound work on a2 only, while its empty outbound list stands for both a1 and a2.
        TqClusterSchedds local{"alpha", {"a1", "a2"}, {"a2"}, {}};
        TqClusterSchedds beta{"beta", {"b1", "b2"}, {}, {"b2"}};
        TqClusterSchedds gamma{"gamma", {}, {}, {}};
        TqClusterSchedds::configure(local, {beta, gamma});
    }
    // The setup, machine index, allocator and resolver are static, so whatever stayed here would
    // carry over into the next test.
    void TearDown() override {
        TqClusterSchedds::clear();
        Machine::clearIndex();
        Machine::_allocFcn = nullptr;
        Machine::clearTestResolver();
    }
    static std::vector<std::string> names(const SimpleVector<TqMachine*>& v) {
        std::vector<std::string> out;
        // The cast is there to index a const vector; the elements are only read.
        for (int i = 0; i < v.size(); ++i) out.push_back(const_cast<SimpleVector<TqMachine*>&>(v)[i]->name().c_str());
        return out;
    }
};

using Lookup = int (*)(const string&, SimpleVector<TqMachine*>&, string&);

} // namespace

// Each look-up reads the list of its kind for the cluster it is asked about
// (an unset inbound or outbound list is every schedd of the cluster); the
// answers tell the missing setup, cluster and schedds apart.
TEST_F(ClusterScheddsTest, ListsOfEachKindAndTheirAnswers) {
    struct Case {
        const char* what;
        Lookup lookup;
        const char* cluster;
        int answer;
        std::vector<std::string> machines;
    } cases[] = {
        {"beta's inbound schedds: all of them", &getRemoteInboundScheddList, "beta", 0, {"b1", "b2"}},
        {"the local inbound schedds", &getRemoteInboundScheddList, "alpha", 0, {"a2.alpha.example"}},
        {"local outbound for beta: every local schedd",
         &getLocalOutboundScheddList,
         "beta",
         0,
         {"a1.alpha.example", "a2.alpha.example"}},
        {"beta's schedds", &getRemoteScheddList, "beta", 0, {"b1", "b2"}},
        {"a cluster not configured", &getRemoteInboundScheddList, "delta", TQ_CL_NO_CLUSTER, {}},
        {"a cluster not configured (outbound)", &getLocalOutboundScheddList, "delta", TQ_CL_NO_CLUSTER, {}},
        {"a cluster without schedds", &getRemoteScheddList, "gamma", TQ_CL_NONE_LISTED, {}},
        {"an empty name", &getRemoteScheddList, "", TQ_CL_NO_CLUSTER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list and error for each case keep one look-up's results out of the next
        // comparison.
        SimpleVector<TqMachine*> list(0, 5);
        string error;
        EXPECT_EQ(c.lookup(string(c.cluster), list, error), c.answer);
        EXPECT_EQ(names(list), c.machines);
        // The error text must be empty exactly when the answer is 0.
        EXPECT_EQ(error.empty(), c.answer == 0) << error.c_str();
    }
    TqClusterSchedds::clear();
    SimpleVector<TqMachine*> list(0, 5);
    string error;
    EXPECT_EQ(getRemoteInboundScheddList(string("beta"), list, error), TQ_CL_NO_SETUP);
    EXPECT_EQ(list.size(), 0);
}

// A machine is an inbound or outbound schedd only for a configured cluster,
// and only when the local list of that kind names it (by any of its names).
TEST_F(ClusterScheddsTest, WhetherThisMachineServesACluster) {
    // One record has the full name and the other the short one, yet both must match the setup's
    // short names.
    TqMachine a1("a1.alpha.example"), a2("a2"), other("x9");
    struct Case {
        TqMachine* m;
        const char* cluster;
        int inbound, outbound;
    } cases[] = {
        {&a1, "beta", 0, 1},  {&a2, "beta", 1, 1},    {&a2, "alpha", 1, 1},
        {&a2, "delta", 0, 0}, {&other, "beta", 0, 0}, {&a2, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // The null cluster needs its own text, since appending a null pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.m->name().c_str()) + " for " + (c.cluster ? c.cluster : "(null)"));
        EXPECT_EQ(c.m->amIInboundMachine(c.cluster), c.inbound);
        EXPECT_EQ(c.m->amIOutboundMachine(c.cluster), c.outbound);
    }
    TqClusterSchedds::clear();
    // The same question answered 1 while the setup was in place.
    EXPECT_EQ(a2.amIInboundMachine("beta"), 0);
}
