// The active schedd list: its rotation for the schedd list request, the
// answer to GetActiveSchedds, the schedd host timer's back-off, and the
// protocol version passed on to the local daemons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "master/Master.h"
#include "master/MasterScheddList.h"
#include "master/master_test_util.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"

namespace {

using Names = std::vector<std::string>;

// Checks how the list of active schedds is filled, turned and read from the wire, and after that
// two services of the master built around the schedds. A request looks for the next public schedd
// after the remembered index, starts its answer there and goes once round the list, leaving out
// those that are not public. The index carries over between calls, so the order of the requests in
// a test matters. Machines live in a process-wide index by name, which the fixture empties before
// and after each test so that a name known to one test is unknown to the next.
class ScheddRotation : public ::testing::Test {
protected:
    void SetUp() override { Machine::clearIndex(); }
    void TearDown() override { Machine::clearIndex(); }
    void list(const Names& names) {
        std::vector<Machine*> v;
        for (const std::string& n : names) v.push_back(Machine::get_machine(n.c_str()));
        schedds.set(v);
    }
    Names next() {
        return schedds.rotatedPublic([this](const std::string& n) { return publics.count(n) != 0; });
    }
    ActiveScheddList schedds;
    std::set<std::string> publics;
};

} // namespace

// The index moves 0, 1, 2 and wraps to 0, so the fourth answer equals the first.
TEST_F(ScheddRotation, ThreePublicScheddsStartOneFurtherAtEveryRequest) {
    list({"m1", "m2", "m3"});
    publics = {"m1", "m2", "m3"};
    const Names want[] = {{"m1", "m2", "m3"}, {"m2", "m3", "m1"}, {"m3", "m1", "m2"}, {"m1", "m2", "m3"}};
    for (const Names& w : want) EXPECT_EQ(next(), w);
}

TEST_F(ScheddRotation, OnlyPublicScheddsAreNamedAndAListWithoutOneAnswersNothing) {
    list({"m1", "m2", "m3"});
    publics = {"m2"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next(), Names{"m2"});
        // With m2 as the one public schedd, the search from index 1 goes round the list and ends
        // at 1 again.
        EXPECT_EQ(schedds.rotationIndex(), 1);
    }
    publics = {"m1", "m3"};
    // The index is still 1 from the loop, so the search starts at m3 (index 2) and wraps to m1.
    // The next request wraps to index 0 and begins with m1.
    EXPECT_EQ(next(), (Names{"m3", "m1"}));
    EXPECT_EQ(next(), (Names{"m1", "m3"}));
    publics.clear();
    EXPECT_TRUE(next().empty());
    // Finding no public schedd resets the index to -1, so the following request begins at the
    // first entry, here m4.
    EXPECT_EQ(schedds.rotationIndex(), -1);
    // A new list keeps the index; the schedds it names are all it answers.
    publics = {"m1", "m2", "m3", "m4"};
    list({"m4", "m2"});
    EXPECT_EQ(next(), (Names{"m4", "m2"}));
    EXPECT_EQ(schedds.names(), (Names{"m4", "m2"}));
}

// An empty list must not leave an index that would make a later list begin in its middle: -1 puts
// the next start at entry 0.
TEST_F(ScheddRotation, AnEmptyListAnswersNothingAndTheNextStartsAtTheFirst) {
    EXPECT_TRUE(next().empty());
    EXPECT_EQ(schedds.rotationIndex(), -1);
    list({"m1", "m2"});
    publics = {"m1", "m2"};
    EXPECT_EQ(next(), (Names{"m1", "m2"}));
}

namespace {

// An answer to GetActiveSchedds as the resource manager sends it.
std::string answer(const Names& names, bool closed) {
    // Starts empty; the encoding stream allocates the buffer and the function frees it after
    // copying the bytes.
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        for (const std::string& n : names) {
            Element* e = Element::allocate_string(n.c_str());
            EXPECT_TRUE(e->route(s));
            e->deallocate();
        }
        // An integer 0 closes the list of names. Leaving it out imitates an answer that was cut
        // off on the way.
        if (closed) {
            Element* e = Element::allocate_int(0);
            EXPECT_TRUE(e->route(s));
            e->deallocate();
        }
        // Flushing before the stream is destroyed brings the bytes still held by the stream into
        // d.
        s.xdrbuf_flush();
    }
    std::string out(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return out;
}

bool read(const std::string& bytes, Names* got) {
    datum d{const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
    TqStream s(&d, XDR_DECODE);
    std::vector<Machine*> found;
    bool ok = readActiveSchedds(s, &found);
    for (Machine* m : found) {
        got->push_back(m->name().c_str());
        // The name is copied out first, because the machine may go away once the reference held by
        // the found list is released.
        m->rel_ref("test");
    }
    return ok;
}

} // namespace

TEST_F(ScheddRotation, TheAnswerKeepsOnlyKnownMachinesAndACutAnswerFails) {
    // Making the two machines beforehand is what makes them known. The reader looks names up
    // without creating them, so "stranger" is dropped from the result and stays out of the index.
    Machine::get_machine("m1");
    Machine::get_machine("m2");
    Names got;
    EXPECT_TRUE(read(answer({"m2", "stranger", "m1"}, true), &got));
    EXPECT_EQ(got, (Names{"m2", "m1"}));
    EXPECT_EQ(Machine::find_machine("stranger", 0), nullptr);
    got.clear();
    // An answer with no known name is still complete, so the read succeeds with an empty list. The
    // cut answer below fails although m1 is known.
    EXPECT_TRUE(read(answer({"stranger"}, true), &got));
    EXPECT_TRUE(got.empty());
    got.clear();
    EXPECT_FALSE(read(answer({"m1"}, false), &got));
}

// Each action sends one request and then doubles the period, up to 600000 ms: 320000 doubled would
// be 640000 and is cut to the limit. The hook takes over the transaction, so it deletes it.
TEST(ScheddHostTimerTest, ThePeriodDoublesFromFiveSecondsToTenMinutesAndStays) {
    ScheddHostTimer t(nullptr);
    int sent = 0;
    t.send = [&](OutboundTransAction* tx) {
        EXPECT_EQ(tx->command(), 14);
        delete tx;
        return ++sent;
    };
    t.update_interval(SCHEDD_HOST_FIRST_MS);
    const int want[] = {10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000};
    for (int w : want) {
        t.IntervalAction();
        EXPECT_EQ(t.interval(), w);
    }
    EXPECT_EQ(sent, 9);
    EXPECT_EQ(scheddHostNextPeriod(599999), 600000);
    // A period already beyond the limit is left as it is and not pulled back to 600000.
    EXPECT_EQ(scheddHostNextPeriod(700000), 700000);
    // Sets the interval to 0 before the timer and the counter used by its hook leave scope.
    t.update_interval(0);
}

namespace {
class ProtocolResetTest : public MasterFixture {};
} // namespace

// The master sends the peer's name and version to each local daemon that talks the protocol,
// startd before schedd. The starter is configured as well and gets nothing.
TEST_F(ProtocolResetTest, AMachineWithAStartdAndAScheddPassesTheVersionToThoseTwo) {
    Master m(1);
    MasterParams p = baseParams();
    p.scheddRunsHere = true;
    p.startdRunsHere = true;
    p.daemons[TQ_DAEMON_SCHEDD] = {stub("schedd", "exec sleep 30"), dir + "/SchedLog", ""};
    p.daemons[TQ_DAEMON_STARTD] = {stub("startd", "exec sleep 30"), dir + "/StartLog", ""};
    p.daemons[TQ_DAEMON_STARTER] = {stub("starter", "exit 0"), dir + "/StarterLog", ""};
    m.setParams(p);
    ASSERT_EQ(m.moveDaemons(), 1);
    std::vector<std::pair<int, std::string>> got;
    // The hook receives the transaction in place of the daemon's queue and has to delete it. The
    // cast checks the concrete type, as the base class does not give access to the machine and
    // version here.
    m.protocolResetHook = [&](int kind, OutboundTransAction* tx) {
        auto* r = dynamic_cast<OutProtocolResetCommand*>(tx);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(tx->command(), 36);
        got.emplace_back(kind, r->machine() + ":" + std::to_string(r->version()));
        delete tx;
    };
    m.reset_protocol("peer1", 190);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{TQ_DAEMON_STARTD, "peer1:190"},
                                                             {TQ_DAEMON_SCHEDD, "peer1:190"}}));
    // Ends the stub daemons, which would otherwise sleep on for up to 30 seconds after the test.
    m.terminateDaemons();
}
