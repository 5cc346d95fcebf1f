// The multi-cluster central manager's reading of a schedd's remote job
// list: jobs each followed by its maps, the count, the end of the record;
// and the job move it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/record/wire_stream.h"

namespace {

// The answer as a schedd writes it: per job the job, then each map's tag and
// bytes (none: tag 0); then the integer element of the count.
std::vector<uint8_t> answer(const std::vector<std::pair<std::string, std::vector<const char*>>>& jobs, int count,
                            int badTag = 0) {
    WireEncoder w;
    w.s().setRouteFlag(0x230000b5u);
    for (const auto& [id, maps] : jobs) {
        Job* j = new Job;
        j->get_ref("test");
        j->id(string(id.c_str()));
        j->owner = "ann";
        Element* e = j;
        EXPECT_TRUE(tq_route_item(w.s(), e));
        j->rel_ref("test");
        const int tags[2] = {41503, 41504};
        for (int k = 0; k < 2; ++k) {
            int t = maps[k] ? tags[k] : 0;
            if (badTag && k == 1) t = badTag;
            EXPECT_TRUE(w.s().route(t));
            if (maps[k]) {
                datum d{const_cast<char*>(maps[k]), static_cast<int>(std::strlen(maps[k]))};
                EXPECT_TRUE(w.s().route(d));
            }
        }
    }
    int type = TQ_ELEM_INT;
    EXPECT_TRUE(w.s().route(type) && w.s().route(count));
    return w.bytes();
}

TEST(CmMultiCluster, ReadsTheRemoteJobListWithEachJobsMaps) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool whole;
        std::string shown;
    } cases[] = {
        {"no job", answer({}, 0), true, "jobs:[] maps:[] count:0"},
        {"two jobs", answer({{"a1.1", {"jm1", "cm1"}}, {"a1.4", {nullptr, "cm4"}}}, 2), true,
         "jobs:[\"a1.1\",\"a1.4\"] maps:[\"jm1/cm1\",\"-/cm4\"] count:2"},
        {"a job without either map", answer({{"a1.2", {nullptr, nullptr}}}, 1), true,
         "jobs:[\"a1.2\"] maps:[\"-/-\"] count:1"},
        {"a map tag of the wrong kind", answer({{"a1.3", {"jm", nullptr}}}, 1, 41503), false, ""},
        {"cut before the count",
         [] {
             auto b = answer({{"a1.1", {"jm1", "cm1"}}}, 1);
             b.resize(b.size() - 8);
             return b;
         }(),
         false, ""},
    };
    for (const Case& c : cases) {
        WireDecoder d(c.bytes);
        CmRemoteJobList l;
        std::string why;
        EXPECT_EQ(cmReadRemoteJobList(d.s(), &l, &why), c.whole) << c.what << ": " << why;
        if (c.whole) {
            EXPECT_EQ(cmRenderRemoteJobList(l), c.shown) << c.what;
            EXPECT_TRUE(d.at_end()) << c.what;
        } else {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

// A job move as the scripted central manager sends it: the job, the target
// and the waiting command's origin arrive as the schedd decodes them; a move
// without the origin carries no remote parameters.
TEST(CmMultiCluster, AJobMoveCarriesTheJobTheTargetAndTheOrigin) {
    struct Case {
        std::vector<std::string> names;
        bool origin;
    } cases[] = {
        {{"a1.4", "beta", "alpha", "acm", "9999"}, true},
        {{"a1.4", "beta"}, false},
    };
    for (const Case& c : cases) {
        WireEncoder w;
        ASSERT_TRUE(cmRouteMoveJobParms(w.s(), c.names));
        WireDecoder d(w.bytes());
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(d.s(), e));
        auto* p = dynamic_cast<MoveJobParms*>(e);
        ASSERT_TRUE(p) << "decoded as type " << (e ? e->sub_type() : -1);
        EXPECT_EQ(p->jobId, string("a1.4"));
        EXPECT_EQ(p->targetCluster, string("beta"));
        EXPECT_EQ(p->cmdType, 143);
        if (c.origin) {
            ASSERT_TRUE(p->remote());
            EXPECT_EQ(p->remote()->origCluster, string("alpha"));
            EXPECT_EQ(p->remote()->remoteCluster, string("beta"));
            EXPECT_EQ(p->remote()->origHost, string("acm"));
            EXPECT_EQ(p->remote()->socketPort, 9999);
        } else {
            EXPECT_EQ(p->remote(), nullptr);
        }
        EXPECT_TRUE(d.at_end());
        tq_release_element(e);
    }
    WireEncoder w;
    EXPECT_FALSE(cmRouteMoveJobParms(w.s(), {"a1.4"}));

    PeerScriptLine l;
    std::string why;
    ASSERT_TRUE(NegotiatorStandIn::parseScriptLine("143 mv:a1.4/beta/alpha/acm/9999 --answer", &l, &why)) << why;
    EXPECT_EQ(l.name, "MoveJobCmd");
    ASSERT_EQ(l.items.size(), 1u);
    EXPECT_EQ(l.items[0].kind, PeerItem::MOVE_JOB_PARMS);
    EXPECT_FALSE(NegotiatorStandIn::parseScriptLine("143 mv:a1.4/beta/alpha", &l, &why));
    EXPECT_NE(why.find("mv:JOB/CLUSTER"), std::string::npos) << why;
}

} // namespace
