// The region managers' notices, the active public schedds and the
// move-spool check, on the daemon's own records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrRegion.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// Each test calls free functions that are handed no daemon or region, so the fixture plants its
// records where they look: the machine index, the running daemon and the cluster held by TqConfig.
// All of these outlive a single test, so what SetUp installs, TearDown has to take out again.
class ResMgrRegionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Old records go first, so that those the tests look up are made while this daemon exists
        // and are ResMgrMachine objects, as machine() needs.
        Machine::clearIndex();
        // Stamps are read from the member `now`, so a test can compare them exactly. The lambda
        // holds the fixture's address, which is why TearDown resets the clock.
        ResMgrMachine::setClock([this] { return now; });
        daemon = new ResMgrDaemon();
        ResMgrParams p;
        p.comm = "/tmp/comm";
        p.clusterMachines = {"n1", "rm1", "s1", "s2", "s3"};
        daemon->setParams(p);
        daemon->init_params();
        // s1 and s2 are public schedds, s3 a private one; n1 and s1 are in
        // region r1 and have adapters.
        machine("s1")->setConfigKeys({"schedd_host", "region", "adapter_stanzas"}, {"true", "r1", "eth0"});
        machine("s2")->setConfigKeys({"schedd_host"}, {"yes"});
        machine("s3")->setConfigKeys({"schedd_host"}, {"false"});
        machine("n1")->setConfigKeys({"region", "adapter_stanzas"}, {"r1", "eth0"});
        for (const char* n : {"s1", "n1"}) machine(n)->initAdapters();

        cluster = new TqCluster;
        cluster->get_ref("test");
        cluster->setName("tq_cluster");
        region = new TqRegion;
        region->setName("r1");
        // 45 and 5 differ both from the 0 a test sends and from the 30 and 2 it expects, so a
        // stored default can be told from a value left untouched.
        region->set_adapterHeartbeatInterval(45);
        region->set_adapterHeartbeatRetries(5);
        cluster->addMember(region);
        TqConfig::setThisCluster(cluster);
    }
    void TearDown() override {
        // The configuration lets go of the cluster before the test's reference to it is released,
        // so it is not left pointing at a freed object.
        TqConfig::setThisCluster(nullptr);
        cluster->rel_ref("test");
        delete daemon;
        ResMgrMachine::setClock(nullptr);
        Machine::clearIndex();
    }
    // The lookup makes a record for a name it does not know, and the cast gives null for a record
    // of another kind. Callers here use the result unchecked, so a daemon must exist first.
    ResMgrMachine* machine(const char* name) { return dynamic_cast<ResMgrMachine*>(Machine::get_machine(name)); }
    void setScheddState(const char* name, int state) {
        ResMgrMachine* m = machine(name);
        m->writeLock("test");
        m->setScheddState(state);
        m->writeUnlock("test");
    }
    // Builds a region as a manager would send it, with each setting given both as a keyword and
    // through its typed setter so the two agree. The caller owns the reference taken here and
    // gives it back with rel_ref("test").
    static TqRegion* received(const char* name, int interval, int retries) {
        auto* r = new TqRegion;
        r->get_ref("test");
        r->setName(name);
        r->set("ADAPTER_HEARTBEAT_INTERVAL", std::to_string(interval));
        r->set("ADAPTER_HEARTBEAT_RETRIES", std::to_string(retries));
        r->set_adapterHeartbeatInterval(interval);
        r->set_adapterHeartbeatRetries(retries);
        return r;
    }
    // Files the job under its id, the key by which changeJobMgr finds it later. The pointer is
    // returned so a test can watch scheddHost change.
    Job* storeJob(const char* id, const char* manager) {
        Job* j = new Job;
        j->id(string(id));
        j->scheddHost = string(manager);
        string key(id);
        EXPECT_EQ(daemon->jobpath().enqueue(j, &key), 1);
        return j;
    }

    time_t now = 2000000;
    ResMgrDaemon* daemon = nullptr;
    TqCluster* cluster = nullptr;
    TqRegion* region = nullptr; // held by the cluster
};

} // namespace

TEST_F(ResMgrRegionTest, ANoticeWithZeroSettingsStoresThirtyAndTwoAndResetsTheRegionsHeartbeats) {
    // All three start as not monitored, so a reset to unknown shows up, and s2 serves as the
    // control that must keep its value.
    for (const char* n : {"s1", "n1", "s2"}) {
        ResMgrMachine* m = machine(n);
        m->writeLock("test");
        m->setMachineHeartbeatStatusValue(HB_STATUS_NOT_MONITORED);
        m->writeUnlock("test");
    }
    TqRegion* r = received("r1", 0, 0);
    // The zeros replace the configured 45 and 5 by 30 and 2. The checks below read the configured
    // region, not the received copy, which is already released.
    resMgrRegionManagerNotice(machine("rm1"), r);
    r->rel_ref("test");
    EXPECT_EQ(region->get_adapterHeartbeatInterval(), 30);
    EXPECT_EQ(region->get_adapterHeartbeatRetries(), 2);
    std::string active;
    region->get_activeRegMgr(active);
    EXPECT_EQ(active, "rm1");
    EXPECT_TRUE(machine("rm1")->flags() & ResMgrMachine::REGION_MANAGER);
    EXPECT_EQ(machine("rm1")->regionManagerStamp(), now);
    // The machines of r1 are watched afresh; s2 is in no region.
    EXPECT_EQ(machine("s1")->machineHeartbeatStatusValue(), HB_STATUS_UNKNOWN);
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_UNKNOWN);
    EXPECT_EQ(machine("s2")->machineHeartbeatStatusValue(), HB_STATUS_NOT_MONITORED);
}

TEST_F(ResMgrRegionTest, ANoticeWithTheConfiguredSettingsLeavesTheirChangeBitsAlone) {
    // r2 keeps the settings it was configured with (30 and 2).
    auto* r2 = new TqRegion;
    r2->setName("r2");
    cluster->addMember(r2);
    TqRegion* r = received("r2", 30, 2);
    resMgrRegionManagerNotice(machine("rm1"), r);
    r->rel_ref("test");
    EXPECT_FALSE(r2->isChanged(TQS_AdapterHeartbeatInterval));
    EXPECT_FALSE(r2->isChanged(TQS_AdapterHeartbeatRetries));
    // The changed manager name proves that the notice was applied; without this check the two
    // above would also pass if it had been dropped.
    EXPECT_TRUE(r2->isChanged(TqRegion::kFieldActiveRegMgr));
    std::string active;
    r2->get_activeRegMgr(active);
    EXPECT_EQ(active, "rm1");
}

TEST_F(ResMgrRegionTest, ANoticeForAnUndefinedRegionIsABadStateButTheSenderIsARegionManager) {
    DefaultPrinterScope log(D_ALWAYS);
    TqRegion* r = received("nowhere", 10, 3);
    resMgrRegionManagerNotice(machine("rm1"), r);
    r->rel_ref("test");
    EXPECT_NE(log.all().find("REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine rm1, but there is "
                             "no region definition for nowhere on Resource Manager machine."),
              std::string::npos)
        << log.all();
    // The sender is marked although the region lookup failed, so the mark does not depend on the
    // region being defined. The configured r1 keeps its 45.
    EXPECT_TRUE(machine("rm1")->flags() & ResMgrMachine::REGION_MANAGER);
    EXPECT_EQ(region->get_adapterHeartbeatInterval(), 45);
}

TEST_F(ResMgrRegionTest, RegionManagerInfoRefreshesOnlyAKnownRegionManager) {
    DefaultPrinterScope log(D_ALWAYS);
    ResMgrMachine* rm = machine("rm1");
    resMgrRegionManagerInfo(rm);
    EXPECT_EQ(rm->regionManagerStamp(), 0);
    EXPECT_NE(log.all().find("REGION_MGR_UPDATE: bad state! the machine rm1 is in REGMGR_DOWN now."),
              std::string::npos);
    // The flag is set by hand because a notice would also stamp the machine, and the check after
    // it would then prove nothing about the info call.
    rm->writeLock("test");
    rm->setFlags(ResMgrMachine::REGION_MANAGER);
    rm->writeUnlock("test");
    resMgrRegionManagerInfo(rm);
    EXPECT_EQ(rm->regionManagerStamp(), now);
}

TEST_F(ResMgrRegionTest, TheActiveScheddsArePublicAvailableAndInNameOrder) {
    EXPECT_TRUE(resMgrActiveScheddNames().empty()); // every schedd is still down
    // All four are made available in reverse name order: s3 must drop out as private, n1 for
    // having no schedd_host key, and the sorted answer cannot come from the order of these calls.
    for (const char* n : {"s3", "s2", "s1", "n1"}) setScheddState(n, ResMgrMachine::SCHEDD_AVAILABLE);
    EXPECT_EQ(resMgrActiveScheddNames(), (std::vector<std::string>{"s1", "s2"}));
    setScheddState("s1", ResMgrMachine::SCHEDD_DOWN_STATE);
    EXPECT_EQ(resMgrActiveScheddNames(), (std::vector<std::string>{"s2"}));
}

TEST_F(ResMgrRegionTest, MoveSpoolAnswersAndChangesTheJobsManagerBeforeItAnswersOne) {
    Job* job = storeJob("s1.7", "s1");
    // A known source has to be fenced and the target must not be, so s1 can give up its jobs, s3
    // cannot take them, and s2 is a valid target but no valid source.
    machine("s1")->setFenced(true);
    machine("s3")->setFenced(true);
    struct Case {
        const char* job;
        const char* source;
        const char* target;
        int answer;
    };
    // The refusals come first because the loop expects the job still on s1 after each of them, and
    // the first answer of 1 moves it to s2. In the first row the target s3 is fenced too, yet the
    // answer is 4 and not 5: the source is checked before the target.
    const Case cases[] = {
        {"s1.7", "s2", "s3", 4},    // the source schedd is not fenced
        {"s1.7", "s1", "ghost", 3}, // no record of the target
        {"s1.7", "s1", "s3", 5},    // the target is fenced
        {"s1.8", "s1", "s2", 2},    // the job is not known
        {"s1.7", "gone", "s2", 1},  // an unknown source goes on to the target checks
        {"s1.7", "s1", "s2", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resMgrMoveSpoolResult(c.job, c.source, c.target), c.answer)
            << c.job << " " << c.source << " " << c.target;
        if (c.answer != 1) {
            EXPECT_EQ(std::string(job->scheddHost.c_str()), "s1");
        }
    }
    EXPECT_EQ(std::string(job->scheddHost.c_str()), "s2");
    EXPECT_EQ(Machine::find_machine("ghost", 0), nullptr); // no record made for a name in a request
}

TEST_F(ResMgrRegionTest, ChangeJobMgrOfAnUnknownJobAnswersMinusOne) {
    DefaultPrinterScope log(D_ALWAYS);
    string id("x.1"), host("s2");
    EXPECT_EQ(daemon->changeJobMgr(id, host), -1);
    EXPECT_NE(log.all().find("int ResMgrDaemon::changeJobMgr(String&, String&): Job x.1 not in jobpath Btree"),
              std::string::npos);
    // The same id and host are passed again, so the stored job is all that turns -1 into 0.
    storeJob("x.1", "s1");
    EXPECT_EQ(daemon->changeJobMgr(id, host), 0);
}

TEST_F(ResMgrRegionTest, TheNoticeIsDecodedFromTheWireAndAnythingElseChangesNothing) {
    struct Body {
        bool region;
        bool applied;
    };
    // The string body goes first because the region keeps its state between rounds: once the real
    // notice has stored rm1, the expected "None" could no longer be seen.
    for (Body b : {Body{false, false}, Body{true, true}}) {
        datum d{nullptr, 0};
        {
            TqStream out(&d, XDR_ENCODE);
            if (b.region) {
                TqRegion* r = received("r1", 0, 0);
                Element* e = r;
                EXPECT_TRUE(tq_route_item(out, e));
                r->rel_ref("test");
            } else {
                Element* e = Element::allocate_string("r1");
                EXPECT_TRUE(tq_route_item(out, e));
                e->deallocate();
            }
            // The flush completes the encoded record before the decoding stream below starts to
            // read the same datum.
            out.xdrbuf_flush();
        }
        DefaultPrinterScope log(D_ALWAYS);
        {
            TqStream in(&d, XDR_DECODE);
            RegMgrNotifyCommand cmd(in, machine("rm1"));
            cmd.do_command();
        }
        // The encoded bytes belong to the test and are freed after both streams on them are gone.
        std::free(d.dptr);
        std::string active;
        region->get_activeRegMgr(active);
        EXPECT_EQ(active, b.applied ? "rm1" : "None");
        EXPECT_EQ(log.all().find("Failed to received region object") == std::string::npos, b.applied) << log.all();
    }
}
