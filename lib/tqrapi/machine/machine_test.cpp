/*
 * Checks how Machine names are compared and how records are found, made and shared. The index
 * hands out one record per resolved name, and a reference count tells who holds it. A fixed
 * resolver table stands in for real name lookups, and version, membership, counters and queues are
 * then checked on records taken from that index.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqrapi/machine/Machine.h"

namespace {

// Index, resolver table and allocator hook are static in Machine and outlive a test. The index is
// emptied before and after each one, so a record with its flags and counters is not found by the
// next test.
class MachineTest : public testing::Test {
protected:
    void SetUp() override {
        Machine::clearIndex();
        Machine::setTestResolver({{"node1", "node1.cluster.example"},
                                  {"NODE1.cluster.example", "node1.cluster.example"},
                                  {"alias1", "node1.cluster.example"},
                                  {"node2", "node2.cluster.example"}});
    }
    void TearDown() override {
        Machine::clearIndex();
        Machine::clearTestResolver();
        // Puts back a hook that a test replaced; otherwise later tests would get records of a type
        // local to that test.
        Machine::_allocFcn = &Machine::defaultAlloc;
    }
};

// The test resolver with this host's own name resolving to `canonical`.
void resolveWithLocalName(const char* canonical) {
    // The zeroed buffer and the size less one keep the last byte zero, so the name is terminated
    // even if gethostname cuts it short. A failing ASSERT_EQ returns from this helper only, not
    // from the calling test.
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    Machine::setTestResolver({{"node1", "node1.cluster.example"},
                              {"NODE1.cluster.example", "node1.cluster.example"},
                              {"alias1", "node1.cluster.example"},
                              {"node2", "node2.cluster.example"},
                              {host, canonical}});
}

TEST_F(MachineTest, NameCompareCanonicalisesAndTakesAnUnresolvedNameAsWritten) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"node1", "node1", true},
        {"node1", "NODE1", true},  // case does not matter
        {"node1", "alias1", true}, // both resolve to one name
        {"Node1.Cluster.Example", "node1", true},
        {"node1", "node2", false},
        // Without a lookup a name stands as written: a short name alike in
        // another domain is another machine (a peer's name comes from its
        // address, whose owner may name it as it likes).
        {"unknown.a.example", "unknown.b.example", false},
        {"unknown.a.example", "unknown.a.example", true},
        {"node2", "node2.elsewhere", false},
        {"stranger", "stranger.elsewhere", false},
        // A name without a domain is one of this host's domain.
        {"stranger", "stranger.cluster.example", true},
        {"stranger", "STRANGER", true},
        {"stranger", "other", false},
    };
    resolveWithLocalName("thishost.cluster.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Machine::nameCompare(c.a, c.b) == 0, c.same);
        EXPECT_EQ(Machine::nameCompare(c.b, c.a) == 0, c.same);
    }
    // A host whose own name has no domain: a bare name matches no name of
    // a domain.
    resolveWithLocalName("thishost");
    EXPECT_NE(Machine::nameCompare("stranger", "stranger.cluster.example"), 0);
    EXPECT_EQ(Machine::nameCompare("stranger", "stranger"), 0);
}

TEST_F(MachineTest, GetMachineFindsOneRecordPerMachine) {
    Machine* a = Machine::get_machine("node1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), "node1.cluster.example");
    EXPECT_EQ(Machine::get_machine("ALIAS1"), a);
    EXPECT_EQ(a->display_ref(), 1); // the index's reference only
    EXPECT_NE(Machine::get_machine("node2"), a);
    EXPECT_EQ(Machine::get_machine(""), nullptr);
    EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
}

TEST_F(MachineTest, FindMachineHandsOutAReferenceOnlyWhenAsked) {
    EXPECT_EQ(Machine::find_machine("node1", 1), nullptr); // never made
    Machine* a = Machine::get_machine("node1");
    // The second argument decides about ownership: 0 leaves the count at 1, while 1 raises it to 2
    // and obliges the caller to give that reference back with rel_ref.
    EXPECT_EQ(Machine::find_machine("node1", 0), a);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(Machine::find_machine("alias1", 1), a);
    EXPECT_EQ(a->display_ref(), 2);
    a->rel_ref("test");
    EXPECT_EQ(a->display_ref(), 1);
}

TEST_F(MachineTest, AllocatorHookMakesTheSubclass) {
    struct DaemonMachine : Machine {
        using Machine::Machine;
    };
    // Must be set before the name is first asked for, since a record already in the index is
    // returned as it is.
    Machine::_allocFcn = [](const char* n) -> Machine* { return new DaemonMachine(n); };
    EXPECT_NE(dynamic_cast<DaemonMachine*>(Machine::get_machine("node2")), nullptr);
}

TEST_F(MachineTest, VersionIs204UntilThePeerAnnouncesOne) {
    Machine* a = Machine::get_machine("node1");
    EXPECT_FALSE(a->hasAnnouncedVersion());
    // The default alone does not show that a peer is silent, as it could also announce 204;
    // hasAnnouncedVersion tells the two apart.
    EXPECT_EQ(a->getLastKnownVersion(), 204);
    a->setLastKnownVersion(180);
    EXPECT_TRUE(a->hasAnnouncedVersion());
    EXPECT_EQ(a->getLastKnownVersion(), 180);
}

TEST_F(MachineTest, NewRecordsAreNotClusterMembersAndCountTransactions) {
    Machine* a = Machine::get_machine("node1");
    EXPECT_FALSE(a->isClusterMember());
    a->setClusterMember(true);
    // Read through the alias to show that the flag sits on the shared record, not on the name
    // used.
    EXPECT_TRUE(Machine::get_machine("alias1")->isClusterMember());
    a->transactionCounter().incrData(TransActionCounter::TRANS_RECEIVED);
    a->transactionCounter().incrData(TransActionCounter::TRANS_RECEIVED);
    a->transactionCounter().incrData(TransActionCounter::TRANS_RECEIVE_FAILED);
    a->transactionCounter().incrData(99); // out of range: ignored
    // The raw indexes 2 and 3 tie the enumerators to their numbers, so renumbering them fails
    // here.
    EXPECT_EQ(a->transactionCounter().getData(2), 2);
    EXPECT_EQ(a->transactionCounter().getData(3), 1);
    EXPECT_EQ(a->transactionCounter().getData(99), 0);
}

TEST_F(MachineTest, QueueTransactionRefusesAnUnknownPort) {
    struct Noop : OutboundTransAction {
        Noop() : OutboundTransAction(5, TQ_SOCK_STREAM) {}
        void do_command() override {}
    };
    Machine* a = Machine::get_machine("node1");
    auto* tx = new Noop;
    // The test's own reference keeps tx alive through the refusal, so that the count can still be
    // read: 1 means that queueTransaction neither kept nor dropped one.
    tx->get_ref("test");
    EXPECT_EQ(a->queueTransaction("NoSuchTalvorenService", 0, tx, TQ_SOCK_STREAM, 0), 0);
    EXPECT_EQ(tx->display_ref(), 1); // still the caller's
    tx->rel_ref("test");
    EXPECT_EQ(a->getQueue(0, TQ_SOCK_STREAM), nullptr);
    EXPECT_EQ(a->getQueue(70000, TQ_SOCK_STREAM), nullptr);
    // A queue belongs to a port together with a socket type: the same pair gives the same queue,
    // another type on that port a different one.
    EXPECT_EQ(a->getQueue(9605, TQ_SOCK_STREAM), a->getQueue(9605, TQ_SOCK_STREAM));
    EXPECT_NE(a->getQueue(9605, TQ_SOCK_STREAM), a->getQueue(9605, TQ_SOCK_DGRAM));
}

} // namespace
