// A daemon's authenticity data on parameters: made only with the cluster
// key, it survives the wire and holds for exactly the fields it was made
// over; anything else (a changed field, a forged or foreign MAC, a user's
// credential, no key) is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransProof.h"

namespace {

const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kOtherKey[32] = {9};

class DaemonSealTest : public testing::Test {
protected:
    void SetUp() override { tqwire::installClusterKey(kKey); }
    void TearDown() override { tqwire::removeClusterKey(); }

    // A schedd's checkpoint order as it goes to a startd.
    static CkptParms* order() {
        auto* p = CkptParms::createNew();
        p->get_ref("test");
        p->stepId = "n1.7.0";
        p->action = 6;
        p->cmdType = 2;
        p->userName = "carol";
        p->values.insert(9710);
        return p;
    }

    // The parameters as a startd reads them off the connection.
    static CkptParms* overTheWire(CkptParms* sent) {
        datum d{nullptr, 0};
        {
            TqStream out(&d, XDR_ENCODE);
            out.setRouteFlag(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 94));
            Element* e = sent;
            EXPECT_TRUE(tq_route_item(out, e));
            out.xdrbuf_flush();
        }
        Element* got = nullptr;
        {
            TqStream in(&d, XDR_DECODE);
            in.setRouteFlag(tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 94));
            EXPECT_TRUE(Element::route_decode(in, got));
        }
        std::free(d.dptr);
        auto* p = got ? dynamic_cast<CkptParms*>(static_cast<Context*>(got)) : nullptr;
        if (!p) tq_release_element(got);
        return p;
    }
};

TEST_F(DaemonSealTest, TheRealOrderHoldsAcrossTheWireAndIsTheHmacOfItsFields) {
    CkptParms* p = order();
    std::string why;
    ASSERT_EQ(tq_daemon_seal(p, &why), 0) << why;
    ASSERT_EQ(p->authenticity.size(), TQ_DAEMON_SEAL_WORDS);
    EXPECT_TRUE(tq_daemon_sealed(p, &why)) << why;

    // The same MAC as the key file's own function gives: HMAC-SHA256 under
    // the key over the routed fields, big-endian words.
    TqClusterKey key;
    key.set(kKey);
    std::string bytes;
    ASSERT_TRUE(tq_cmdparms_bytes(p, &bytes));
    uint32_t words[8];
    ASSERT_EQ(tq_hmac_sign(bytes.data(), bytes.size(), key, words), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint32_t>(p->authenticity[i]), words[i]) << "word " << i;

    CkptParms* got = overTheWire(p);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(tq_daemon_sealed(got, &why)) << why;
    tq_release_element(got);
    // Sealing again replaces the data rather than adding to it.
    ASSERT_EQ(tq_daemon_seal(p, &why), 0);
    EXPECT_EQ(p->authenticity.size(), TQ_DAEMON_SEAL_WORDS);
    p->rel_ref("test");
}

TEST_F(DaemonSealTest, AChangedOrForgedOrderIsRefused) {
    const struct {
        const char* what;
        std::function<void(CkptParms*)> change;
    } cases[] = {
        {"another step", [](CkptParms* p) { p->stepId = "n1.8.0"; }},
        {"another type", [](CkptParms* p) { p->action = 1; }},
        {"another source", [](CkptParms* p) { p->cmdType = 0; }},
        {"another user", [](CkptParms* p) { p->userName = "root"; }},
        {"another requester port", [](CkptParms* p) { p->values[0] = 9711; }},
        {"a checkpoint file named", [](CkptParms* p) { p->fileName = "/etc/passwd"; }},
        {"remote parameters added", [](CkptParms* p) { p->remote(new RemoteCmdParms); }},
        {"one bit of the MAC", [](CkptParms* p) { p->authenticity[3] ^= 0x100; }},
        {"a word short",
         [](CkptParms* p) {
             Vector<int> kept = p->authenticity;
             p->authenticity.clear();
             for (int i = 0; i < 7; ++i) p->authenticity.insert(kept[i]);
         }},
        {"a word more", [](CkptParms* p) { p->authenticity.insert(0); }},
        {"no data", [](CkptParms* p) { p->authenticity.clear(); }},
        {"eight zero words",
         [](CkptParms* p) {
             p->authenticity.clear();
             for (int i = 0; i < 8; ++i) p->authenticity.insert(0);
         }},
        {"a user's credential in its place",
         [](CkptParms* p) { tq_pack_credential("MUNGE:AwQDAAB:", p->authenticity); }},
    };
    for (const auto& c : cases) {
        CkptParms* p = order();
        ASSERT_EQ(tq_daemon_seal(p), 0);
        c.change(p);
        std::string why;
        EXPECT_FALSE(tq_daemon_sealed(p, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // Also when it comes over the wire.
        CkptParms* got = overTheWire(p);
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_FALSE(tq_daemon_sealed(got)) << c.what;
        tq_release_element(got);
        p->rel_ref("test");
    }
}

TEST_F(DaemonSealTest, AnotherClustersKeyOrNoKeyProvesNothing) {
    CkptParms* p = order();
    ASSERT_EQ(tq_daemon_seal(p), 0);
    tqwire::installClusterKey(kOtherKey);
    EXPECT_FALSE(tq_daemon_sealed(p)) << "made under another key";
    // Made under the other key: refused under ours.
    ASSERT_EQ(tq_daemon_seal(p), 0);
    tqwire::installClusterKey(kKey);
    EXPECT_FALSE(tq_daemon_sealed(p));

    // Without a key nothing is made (and what was there goes) and nothing
    // is taken.
    ASSERT_EQ(tq_daemon_seal(p), 0);
    tqwire::removeClusterKey();
    std::string why;
    EXPECT_FALSE(tq_daemon_sealed(p, &why));
    EXPECT_NE(why.find("no cluster key"), std::string::npos) << why;
    EXPECT_EQ(tq_daemon_seal(p, &why), -1);
    EXPECT_EQ(p->authenticity.size(), 0);
    EXPECT_EQ(tq_daemon_seal(nullptr), -1);
    EXPECT_FALSE(tq_daemon_sealed(nullptr));
    p->rel_ref("test");
}

} // namespace
