// Parameters of the schedd from the configuration's keywords.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "schedd/ScheddParams.h"

namespace {

// Reads the parameters from a map instead of a configuration. A missing key yields an empty
// string, so an absent keyword and an empty one look the same to the reader. The lookup holds the
// map by reference and is good only during this call.
ScheddParams fromKeys(const std::map<std::string, std::string>& keys) {
    return readScheddParams([&keys](const std::string& k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    });
}

TEST(ScheddParams, DefaultsWithoutKeywords) {
    ScheddParams p = fromKeys({});
    EXPECT_EQ(p.scheddInterval, 0);
    // With the interval at 0, housekeeping falls back to 120 seconds, while the checkpoint
    // clean-up below stays at 0.
    EXPECT_EQ(p.housekeepingMs, 120000);
    EXPECT_EQ(p.ckptCleanupMs, 0);
    EXPECT_EQ(p.streamPort, 9605);
    EXPECT_EQ(p.statusPort, 9606);
    EXPECT_EQ(p.sslPort, 0);
    EXPECT_EQ(p.resourceManagerPort, 9618);
    EXPECT_EQ(p.masterPort, 9616);
    EXPECT_EQ(p.spool, "/var/talvoren/spool");
    EXPECT_EQ(p.logFile, "/var/talvoren/log/SchedLog");
    EXPECT_TRUE(p.admins.empty());
    EXPECT_TRUE(p.clusterMachines.empty());
    EXPECT_FALSE(p.sslSecurity);
}

// One row sets two independent keywords, given in seconds as text, and holds the milliseconds
// expected for each: "30" gives 30000.
struct IntervalCase {
    const char* scheddInterval;
    int housekeepingMs;
    const char* ckpt;
    int ckptMs;
};

// Zero, negative, empty or non-numeric text gives the default, 120000 or 0. The largest value
// accepted is 2147483, as 2147483000 still fits a 32-bit int. 4294968 seconds would wrap to 704 ms
// if multiplied in 32 bits.
TEST(ScheddParams, TimerPeriods) {
    const IntervalCase cases[] = {
        {"0", 120000, "0", 0},
        {"30", 30000, "60", 60000},
        {"", 120000, "-5", 0},
        {"junk", 120000, "1", 1000},
        {"-3", 120000, "x", 0},
        // Past 2147483 seconds the milliseconds would overflow: such a value
        // (the load refuses it) gives the default, never a short period.
        {"4294968", 120000, "4294968", 0},
        {"2147483", 2147483000, "2147483", 2147483000},
    };
    for (const IntervalCase& c : cases) {
        ScheddParams p = fromKeys({{"SCHEDD_INTERVAL", c.scheddInterval}, {"CKPT_CLEANUP_INTERVAL", c.ckpt}});
        // The keyword's text is added to the message because the loop carries on after a failure.
        EXPECT_EQ(p.housekeepingMs, c.housekeepingMs) << "SCHEDD_INTERVAL=" << c.scheddInterval;
        EXPECT_EQ(p.ckptCleanupMs, c.ckptMs) << "CKPT_CLEANUP_INTERVAL=" << c.ckpt;
    }
}

// 70000 is above 65535 and -1 is below zero, so both defaults stay; the two valid ports in the
// same set are still taken.
TEST(ScheddParams, PortsOutsideTheRangeKeepTheDefaults) {
    ScheddParams p = fromKeys({{"SCHEDD_STREAM_PORT", "70000"},
                               {"SCHEDD_STATUS_PORT", "-1"},
                               {"RESOURCE_MGR_PORT", "9700"},
                               {"SCHEDD_SSL_PORT", "9607"}});
    EXPECT_EQ(p.streamPort, 9605);
    EXPECT_EQ(p.statusPort, 9606);
    EXPECT_EQ(p.resourceManagerPort, 9700);
    EXPECT_EQ(p.sslPort, 9607);
}

// The machines are merged in order of first appearance: cm1 and cm2 from the managers, then s1 and
// s2, with the repeated cm1 and cm2 left out. Commas, blanks or both separate names, and a double
// blank makes no empty entry.
TEST(ScheddParams, ClusterMachinesAreTheNamedManagersAndSchedds) {
    ScheddParams p = fromKeys({{"central_manager_list", "cm1, cm2"},
                               {"resource_mgr_list", "cm1"},
                               {"schedd_list", "s1 s2,cm2"},
                               {"TALVO_ADMIN", "root,ops  admin"}});
    EXPECT_EQ(p.centralManagers, (std::vector<std::string>{"cm1", "cm2"}));
    EXPECT_EQ(p.clusterMachines, (std::vector<std::string>{"cm1", "cm2", "s1", "s2"}));
    EXPECT_EQ(p.admins, (std::vector<std::string>{"root", "ops", "admin"}));
}

// Both keywords are needed: security without multicluster, or multicluster with "none", leaves SSL
// off.
TEST(ScheddParams, SslOnlyWithMultiClusterOperation) {
    EXPECT_FALSE(fromKeys({{"multicluster_security", "SSL"}}).sslSecurity);
    EXPECT_TRUE(fromKeys({{"multicluster", "true"}, {"multicluster_security", "ssl"}}).sslSecurity);
    EXPECT_FALSE(fromKeys({{"multicluster", "true"}, {"multicluster_security", "none"}}).sslSecurity);
}

} // namespace
