// The central manager stand-in's reservations: what it makes and refuses,
// where and when a bound step may run, what a schedd's copy replaces and
// when a reservation is over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/lib/CmReservations.h"
#include "peers/lib/CmScheduler.h"

namespace {

// Drives a reservation store with hand-picked clock values, so that results depend on the numbers
// passed in and not on real time. The helper below builds the requests from schedd s1 by user ann;
// the tests then make reservations, ask whether a step may run, merge copies held by a schedd and
// expire what is over. Each test has its own store, but inside a test the calls build on one
// another, so their order matters. One test also plugs the store into the scheduler as its
// placement rule.
std::unique_ptr<TqMakeReservationParms> request(int number, std::vector<std::string> machines, time_t start,
                                                int duration, int period = 0, time_t end = -1) {
    auto p = std::make_unique<TqMakeReservationParms>();
    p->number = number;
    p->scheddHost = "s1";
    p->requester = "ann";
    p->startTime = start;
    p->duration = duration;
    p->period = period;
    p->endTime = end;
    for (const auto& m : machines) p->machines.insert(string(m.c_str()));
    return p;
}

TEST(CmReservations, MadeOnlyOnKnownFreeMachines) {
    CmReservations store;
    const std::vector<std::string> known = {"n1", "n2"};
    std::string id;
    struct Case {
        const char* what;
        std::unique_ptr<TqMakeReservationParms> p;
        int rc;
    } cases[] = {
        {"made", request(1, {"n1"}, 1000, 600), RESERVATION_OK},
        {"overlaps the first on n1", request(2, {"n2", "n1"}, 1500, 600), RESERVATION_MACHINES_BUSY},
        {"after it on n1", request(3, {"n1"}, 1600, 100), RESERVATION_OK},
        {"a machine the cluster does not have", request(4, {"n9"}, 1000, 600), RESERVATION_REFUSED},
        {"no duration", request(5, {"n2"}, 1000, 0), RESERVATION_REFUSED},
        {"the same number again", request(1, {"n2"}, 5000, 10), RESERVATION_REFUSED},
    };
    // The cases share one store and must run in order. The first holds n1 over 1000 to 1600, so a
    // start at 1500 is busy although n2 is free, while a start at exactly 1600 fits because the
    // end is exclusive.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store.make(*c.p, "s1", known, {}, 900, &id), c.rc);
    }
    EXPECT_EQ(store.size(), 2);
    auto anon = request(6, {"n2"}, 1000, 60);
    anon->requester = "";
    EXPECT_EQ(store.make(*anon, "s1", known, {}, 900, &id), RESERVATION_NOT_PERMITTED);
    // A job step request names no machines itself; they come from the fifth argument, and an empty
    // list there means no such step.
    auto step = request(7, {}, 1000, 60);
    step->kind = TqMakeReservationParms::KIND_JOBSTEP;
    step->stepId = "s1.4.0";
    EXPECT_EQ(store.make(*step, "s1", known, {}, 900, &id), RESERVATION_NO_SUCH_STEP);
    // Number 7 is accepted now, so the refusal just before did not use it up.
    EXPECT_EQ(store.make(*step, "s1", known, {"n2"}, 900, &id), RESERVATION_OK);
    EXPECT_EQ(id, "s1.7.r");
}

TEST(CmReservations, ABoundStepRunsOnlyOnItsMachinesWhileAnOccurrenceIsUnderWay) {
    CmReservations store;
    std::string one, rec;
    ASSERT_EQ(store.make(*request(1, {"n1"}, 1000, 600), "s1", {"n1", "n2"}, {}, 900, &one), RESERVATION_OK);
    // Every hour from 10000 for ten minutes, until 20000.
    ASSERT_EQ(store.make(*request(2, {"n2"}, 10000, 600, 3600, 20000), "s1", {"n1", "n2"}, {}, 900, &rec),
              RESERVATION_OK);
    // The recurring one is under way from 13600 to 14200, so 13700 is admitted and 14300 is not.
    // 20500 lies past its end time of 20000.
    struct Case {
        std::string id, machine;
        time_t now;
        bool admitted;
    } cases[] = {
        {one, "n1", 999, false},   {one, "n1", 1000, true},          {one, "n1", 1599, true},
        {one, "n1", 1600, false},  {one, "n2", 1200, false},         {rec, "n2", 13700, true},
        {rec, "n2", 14300, false}, {rec + ".3", "n2", 20500, false}, {"s1.9.r", "n1", 1200, false},
    };
    for (const Case& c : cases) EXPECT_EQ(store.admits(c.id, c.machine, c.now), c.admitted) << c.id << " " << c.now;

    // The scheduler keeps a bound step off every machine the rule refuses.
    CmScheduler core;
    core.configureMachine("n1", 1);
    core.configureMachine("n2", 1);
    core.placementRule = [&](const CmStep& s, const std::string& m, time_t now) {
        return s.reservationId.empty() || store.admits(s.reservationId, m, now);
    };
    CmStep s;
    s.id = "s1.5.0";
    s.jobId = "s1.5";
    s.schedd = "s1";
    s.reservationId = one;
    core.jobArrived("s1", "s1.5", {s});
    // At 900 the reservation has not begun, so the step stays queued; the pass at 1100 places it.
    EXPECT_TRUE(core.pass(900).empty());
    std::vector<CmScheduler::Decision> d = core.pass(1100);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].machines, std::vector<std::string>{"n1"});
}

TEST(CmReservations, ASchedulesCopyReplacesOnlyAnOlderOneAndEndedOnesLeave) {
    CmReservations store;
    std::string id;
    ASSERT_EQ(store.make(*request(1, {"n1"}, 1000, 600), "s1", {"n1"}, {}, 900, &id), RESERVATION_OK);
    // The test holds its own reference across take() and drops it afterwards; what the store keeps
    // must survive that.
    auto* older = new Reservation;
    older->get_ref("test");
    older->id(string(id.c_str()));
    older->duration = 5;
    store.take(older, "s1");
    older->rel_ref("test");
    auto* fromSchedd = new Reservation;
    fromSchedd->get_ref("test");
    fromSchedd->id(string("s1.2.r"));
    fromSchedd->startTime = 3000;
    fromSchedd->duration = 100;
    fromSchedd->updateCount = 1;
    store.take(fromSchedd, "s1");
    fromSchedd->rel_ref("test");
    // find() hands back a referenced object, which the caller must release, as with those from
    // of() below.
    Reservation* kept = store.find(id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->duration, 600);
    kept->rel_ref("test");
    EXPECT_EQ(store.size(), 2);
    // The first ended at 1000 + 600 = 1600; the other runs until 3100 and stays.
    std::vector<CmReservations::Ended> ended = store.expire(1700);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, id);
    EXPECT_EQ(ended[0].end, 1600);
    EXPECT_EQ(store.size(), 1);
    // What ended is not taken back from a schedd that still holds it.
    auto* stale = new Reservation;
    stale->get_ref("test");
    stale->id(string(id.c_str()));
    // Even a higher update count does not revive an ended reservation; take() returns false and
    // reports the remembered end.
    stale->updateCount = 5;
    time_t end = 0;
    EXPECT_FALSE(store.take(stale, "s1", &end));
    EXPECT_EQ(end, 1600);
    stale->rel_ref("test");
    EXPECT_EQ(store.size(), 1);
    for (Reservation* r : store.of("s1")) {
        EXPECT_STREQ(r->id().c_str(), "s1.2.r");
        r->rel_ref("test");
    }
}

} // namespace
