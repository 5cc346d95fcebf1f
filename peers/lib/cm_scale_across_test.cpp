// The decisions of the central manager's automatic multi-cluster mode: the
// setup it reads, the part it plays for a step, the clusters it names, the
// one dispatch time and the cluster probe.
#include "peers/lib/CmScaleAcross.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "config/ConfigFileReader.h"
#include "config/ConfigSegment.h"
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/StandIns.h"

namespace {

CmScaleAcrossSettings settingsOf(const std::string& text, std::map<std::string, std::string> keys) {
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    EXPECT_TRUE(reader.loadTexts({{"cfg", text}}, &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    return cmScaleAcrossSettingsFrom(set, [&](const std::string& k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    });
}

const char* const kSetup =
    "tq_cluster: type = cluster\n  schedd_list = a1\n  central_manager_list = acm\n"
    "alpha: type = mcluster\n  LOCAL = true\n"
    "beta: type = cluster\n  central_manager_list = bcm\n  schedd_list = b1 b2\n"
    "  inbound_schedd_list = b2\n"
    "gamma: type = cluster\n  central_manager_list = gcm\n  schedd_list = g1\n"
    "delta: type = cluster\n  schedd_list = d1\n";

CmScaleAcrossSettings setup() {
    return settingsOf(kSetup, {{"multicluster", "true"}, {"SCHEDD_SSL_PORT", "9607"}, {"ssl_directory", "/sec"}});
}

CmStep saStep(std::vector<std::string> clusters, const std::string& sending = "", const std::string& schedd = "a1") {
    CmStep s;
    s.id = "a1.4.0";
    s.jobId = "a1.4";
    s.scaleAcross = true;
    s.clusters = std::move(clusters);
    s.sendingCluster = sending;
    s.jobSchedd = schedd;
    s.queueDate = 1700000000;
    return s;
}

} // namespace

// The setup: this cluster's name, the remote clusters with a central
// manager (their inbound schedds, else their schedds), the SSL port and the
// security directory; none without multicluster or a local stanza.
TEST(CmScaleAcrossSettings, TheSetupComesFromTheStanzasAndKeywords) {
    CmScaleAcrossSettings s = setup();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.local, "alpha");
    ASSERT_EQ(s.remotes.size(), 2u); // delta names no central manager
    EXPECT_EQ(s.remotes[0].name, "beta");
    EXPECT_EQ(s.remotes[0].inboundSchedds, (std::vector<std::string>{"b2"}));
    EXPECT_EQ(s.remotes[1].inboundSchedds, (std::vector<std::string>{"g1"}));
    EXPECT_EQ(s.sslPort, 9607);
    EXPECT_EQ(s.sslDirectory, "/sec");
    ASSERT_NE(s.clusterOfSchedd("b1"), nullptr);
    EXPECT_EQ(s.clusterOfSchedd("b1")->name, "beta");
    EXPECT_EQ(s.clusterOfSchedd("d1"), nullptr);
    EXPECT_EQ(s.clusterOfSchedd("a1"), nullptr); // this cluster's own schedd is no remote one

    EXPECT_FALSE(settingsOf(kSetup, {}).on);
    EXPECT_FALSE(settingsOf("beta: type = cluster\n  central_manager_list = bcm\n", {{"multicluster", "true"}}).on);
    // C2 without a setup: the autonomous settings carry it off.
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    ASSERT_TRUE(reader.loadTexts({{"cfg", "tq_cluster: type = cluster\n  schedd_list = s0\n"}}, &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    EXPECT_FALSE(AutonomousCm::settingsFrom(set, [](const std::string&) { return std::string(); }).scaleAcross.on);
}

// The part the central manager plays for a step, in a table.
TEST(CmScaleAcrossRole, EachStepGetsItsPart) {
    const CmScaleAcrossSettings set = setup();
    CmStep local;
    local.id = "a1.1.0";
    struct Case {
        const char* what;
        CmStep step;
        CmSaRole role;
        const char* why;
    } cases[] = {
        {"not scale-across", local, CmSaRole::LOCAL_STEP, ""},
        {"this cluster's job", saStep({"alpha", "beta", "gamma"}), CmSaRole::HOME, ""},
        {"this cluster's job, sent from here", saStep({"beta", "gamma"}, "alpha"), CmSaRole::HOME, ""},
        {"a copy from beta", saStep({}, "beta", "b1"), CmSaRole::REMOTE, ""},
        {"a copy from beta's inbound-only schedd", saStep({}, "beta", "b2"), CmSaRole::REMOTE, ""},
        {"a copy naming a schedd of another cluster", saStep({}, "beta", "g1"), CmSaRole::UNUSABLE,
         "its schedd g1 is no schedd of cluster beta"},
        {"a copy from a cluster not configured", saStep({}, "delta", "d1"), CmSaRole::UNUSABLE,
         "it was sent from cluster delta, which is not configured"},
        {"a job naming no clusters", saStep({}), CmSaRole::UNUSABLE, "its job names no clusters"},
        {"a job naming a cluster not configured", saStep({"alpha", "delta"}), CmSaRole::UNUSABLE,
         "cluster delta of its list is not configured"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(cmScaleAcrossRole(c.step, set, &why), c.role) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    // Without a setup every step is a local one.
    std::string why;
    EXPECT_EQ(cmScaleAcrossRole(saStep({"alpha", "beta"}), CmScaleAcrossSettings{}, &why), CmSaRole::LOCAL_STEP);
}

// A copy's steps are kept for the job's schedd in the sending cluster, so
// that the inbound schedd's resets and reports leave them alone.
TEST(CmScaleAcrossRole, ACopyIsKeptForTheJobsSchedd) {
    NegotiatorStandIn daemon;
    AutonomousCm cm(daemon);
    CmScaleAcross sa(cm, daemon, setup());
    EXPECT_EQ(sa.keeperOf("b1", {saStep({}, "beta", "b1")}), "b1");
    EXPECT_EQ(sa.keeperOf("a1", {saStep({"alpha", "beta"})}), "a1");
    CmStep plain;
    EXPECT_EQ(sa.keeperOf("a1", {plain, saStep({}, "gamma", "g1")}), "g1");
    EXPECT_EQ(sa.keeperOf("a1", {saStep({}, "delta", "d1")}), "a1"); // unusable: not moved
}

// The clusters DistributeJob and the start order name.
TEST(CmScaleAcrossClusters, TheDistributionLeavesThisClusterOutTheOrderNamesAll) {
    struct Case {
        std::vector<std::string> clusters, targets, dispatched;
    } cases[] = {
        {{"alpha", "beta", "gamma"}, {"beta", "gamma"}, {"alpha", "beta", "gamma"}},
        {{"beta", "gamma"}, {"beta", "gamma"}, {"beta", "gamma"}},
        {{"gamma", "alpha", "gamma", "beta"}, {"gamma", "beta"}, {"gamma", "alpha", "beta"}},
        {{"alpha"}, {}, {"alpha"}},
    };
    for (const Case& c : cases) {
        const CmStep s = saStep(c.clusters);
        EXPECT_EQ(cmDistributionTargets(s, "alpha"), c.targets);
        EXPECT_EQ(cmDispatchClusters(s), c.dispatched);
    }
}

// Every central manager names the step's job's queue date, as the 32-bit
// integer it travels as; it does not depend on when a manager places it.
TEST(CmScaleAcrossDispatch, TheDispatchTimeIsTheQueueDate) {
    CmStep s = saStep({"alpha"});
    EXPECT_EQ(cmScaleAcrossDispatchTime(s), 1700000000);
    CmStep copy = saStep({}, "alpha", "a1");
    copy.state = CmStep::STARTING;
    copy.machines = {"b1"};
    EXPECT_EQ(cmScaleAcrossDispatchTime(copy), cmScaleAcrossDispatchTime(s));
    s.queueDate = static_cast<time_t>(INT_MAX) + 5; // past 2038: the 32 bits as they go on the wire
    EXPECT_EQ(cmScaleAcrossDispatchTime(s), static_cast<int>(static_cast<int32_t>(s.queueDate)));
}

// The probe: down after N misses in a row, told once; back at the first
// probe that reaches it, told once.
TEST(CmClusterProbe, DownAfterTheMissesUpAtTheFirstAnswer) {
    using C = CmClusterProbe;
    struct Step {
        bool reached;
        C::Change change;
        bool down;
    };
    const std::vector<Step> steps = {
        {true, C::NONE, false},  {false, C::NONE, false},   {true, C::NONE, false}, // a miss forgotten
        {false, C::NONE, false}, {false, C::NONE, false},   {false, C::WENT_DOWN, true},
        {false, C::NONE, true},  {true, C::CAME_UP, false}, {true, C::NONE, false},
        {false, C::NONE, false}, {false, C::NONE, false},   {false, C::WENT_DOWN, true},
    };
    C probe(3);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(probe.record("gamma", steps[i].reached), steps[i].change) << "probe " << i;
        EXPECT_EQ(probe.down("gamma"), steps[i].down) << "probe " << i;
    }
    EXPECT_FALSE(probe.down("beta")); // never probed: up
    C once(0);                        // at least one miss
    EXPECT_EQ(once.record("beta", false), C::WENT_DOWN);
}
