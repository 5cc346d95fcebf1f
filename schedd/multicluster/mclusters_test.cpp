/*
 * Looks up configured remote clusters by manager host, schedd host and cluster name, expecting the
 * matching entry or null. The resolver table is static state shared through Machine, so it is set
 * before the first lookup and cleared after the last.
 */
#include <gtest/gtest.h>

#include "schedd/multicluster/ScheddMClusters.h"
#include "tqrapi/machine/Machine.h"

// Who speaks for which configured cluster: only the hosts the local
// configuration names for it, each in its own role.
TEST(ScheddMClusters, EachHostSpeaksForItsClusterInItsRoleOnly) {
    Machine::setTestResolver({{"bcm", "bcm.beta.example"}, {"b1", "b1.beta.example"}, {"ccm", "ccm"}});
    const std::vector<ScheddRemoteCluster> clusters = {
        {"beta", {"bcm"}, {"b1", "b2"}, {}, {}},
        {"gamma", {"ccm"}, {}, {}, {}},
    };
    struct Case {
        const char* host;
        const char* managerOf; // nullptr: none
        const char* scheddOf;
    } cases[] = {
        {"bcm", "beta", nullptr},  {"bcm.beta.example", "beta", nullptr},
        {"b1", nullptr, "beta"},   {"b2", nullptr, "beta"},
        {"ccm", "gamma", nullptr}, {"a1", nullptr, nullptr},
        {"", nullptr, nullptr},    {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Both lookups run for each host, so a match in the wrong role fails too: b1 must give
        // beta as a schedd and null as a manager.
        const ScheddRemoteCluster* m = remoteClusterOfManager(clusters, c.host);
        const ScheddRemoteCluster* s = remoteClusterOfSchedd(clusters, c.host);
        const char* h = c.host ? c.host : "(null)";
        EXPECT_STREQ(m ? m->name.c_str() : nullptr, c.managerOf) << h;
        EXPECT_STREQ(s ? s->name.c_str() : nullptr, c.scheddOf) << h;
    }
    // The result points into the caller's vector.
    EXPECT_EQ(remoteClusterNamed(clusters, "gamma"), &clusters[1]);
    EXPECT_EQ(remoteClusterNamed(clusters, "Gamma"), nullptr);
    EXPECT_EQ(remoteClusterNamed(clusters, ""), nullptr);
    Machine::clearTestResolver();
}
