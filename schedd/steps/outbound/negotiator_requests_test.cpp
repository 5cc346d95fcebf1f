// The hold, reservation and recurring-job requests to the negotiator: what
// each writes and reads, how often it is retried, and that a reservation
// requester always wakes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "schedd/steps/outbound/NegotiatorRequests.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/submit_outbound.h"
#include "thread/Event.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransWire.h"

namespace {

class NegotiatorRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures this fixture, so TearDown has to replace it before the fixture's
        // members are destroyed.
        dprintf_set_sink([this](uint64_t, const char* text) {
            // Lines may be logged from whichever thread is running, and these tests start a second
            // one, so the sink and the counter share this lock.
            std::lock_guard<std::mutex> g(lock_);
            log_.emplace_back(text);
        });
    }
    void TearDown() override { dprintf_set_sink({}); }
    // Counts the captured lines that contain the needle; a line holding it twice still counts
    // once. Lines add up over the whole test.
    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }

    // Parameters to route: any record will do.
    static Step* parms(const char* name) {
        // The step is returned with a reference tagged "test", which the caller gives back with
        // rel_ref("test").
        auto* s = new Step;
        s->get_ref("test");
        s->reservationId = name;
        return s;
    }

    // The stand-in negotiator reads one record (its first element's type
    // noted) and answers the integers; with `close` it shuts its end
    // instead of answering.
    std::string exchange(OutboundTransAction* tx, const std::vector<int>& answers, bool close = false) {
        nettest::StreamPair p;
        std::string got;
        // The negotiator needs its own thread because executeCommand both writes the request and
        // reads the reply on the calling thread.
        std::thread cm([&] {
            tqwire::decode(*p.peer);
            Element* e = nullptr;
            // An unreadable record leaves the result empty, so a caller comparing it with the
            // expected text fails.
            if (!tq_route_item(*p.peer, e) || !e) return;
            if (auto* s = dynamic_cast<Step*>(e))
                got = std::string("step ") + s->reservationId.c_str();
            else if (auto* j = dynamic_cast<Job*>(e))
                got = std::string("job ") + j->id().c_str();
            else
                got = "element";
            tq_release_element(e);
            // The rest of the request is consumed before the stream is turned round for the
            // answer.
            tqwire::skipRecord(*p.peer);
            // Shutting the socket down makes the requester's read fail instead of waiting for an
            // answer that will not come.
            if (close) {
                ::shutdown(tqwire::fd(*p.peer), SHUT_RDWR);
                return;
            }
            tqwire::encode(*p.peer);
            for (int a : answers) p.peer->route(a);
            tqwire::endRecord(*p.peer);
        });
        tx->executeCommand(p.ours);
        // Only after the join is it safe to read the string the thread wrote, or to let the stream
        // pair go out of scope.
        cm.join();
        return got;
    }

    std::mutex lock_;
    std::vector<std::string> log_;
};

TEST_F(NegotiatorRequestsTest, TheHoldSendsItsParametersAndGivesUpAfterFiveRetries) {
    Step* p = parms("hold-parms");
    const int refs = p->display_ref();
    {
        // The inner block ends the request's life before the count is checked again, which shows
        // that its one extra reference on the parameters was returned.
        ScheddHoldOutboundTransaction tx(p, "c1.3.0");
        EXPECT_EQ(tx.command(), 40);
        EXPECT_EQ(tx.routeFlag(), tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_CM, 40));
        EXPECT_EQ(p->display_ref(), refs + 1);
        EXPECT_EQ(exchange(&tx, {1}), "step hold-parms");
        EXPECT_EQ(tx.getStatus(), 1);
        EXPECT_EQ(exchange(&tx, {}, true), "step hold-parms");
        EXPECT_EQ(tx.getStatus(), 0);
        EXPECT_EQ(
            logged("SCHEDD_HOLD: Cannot receive acknowledgement for step c1.3.0 from central manager. Will retry."), 1);
        // The limit counts RETRY answers: five calls are granted, the sixth gives up, and so the
        // log line says 6 times.
        for (int i = 0; i < ScheddHoldOutboundTransaction::kRetryLimit; ++i)
            EXPECT_EQ(tx.reInit(0), OutboundTransAction::RETRY);
        EXPECT_EQ(tx.reInit(0), OutboundTransAction::GIVE_UP);
        EXPECT_EQ(logged("SCHEDD_HOLD: Step c1.3.0 tried to send to central manager 6 times. Giving up."), 1);
    }
    EXPECT_EQ(p->display_ref(), refs);
    p->rel_ref("test");
}

// The requester waits on its event: the answer reaches it, and so does
// -8 when the request is given up or dropped without an answer.
TEST_F(NegotiatorRequestsTest, AReservationRequesterAlwaysWakes) {
    Step* p = parms("res-parms");
    struct Case {
        const char* what;
        std::function<void(MakeReservationOutboundTransaction*)> run;
        int posted;
    };
    const std::vector<Case> cases = {
        {"answered 0", [&](auto* tx) { EXPECT_EQ(exchange(tx, {0}), "step res-parms"); }, 0},
        {"answered a failure", [&](auto* tx) { exchange(tx, {-3}); }, -3},
        {"no answer, given up after 2 retries",
         [&](auto* tx) {
             exchange(tx, {}, true);
             // Two retries and then the refusal make three attempts, the number in the log line
             // checked after the loop.
             EXPECT_EQ(tx->reInit(0), OutboundTransAction::RETRY);
             EXPECT_EQ(tx->reInit(0), OutboundTransAction::RETRY);
             EXPECT_EQ(tx->reInit(0), OutboundTransAction::GIVE_UP);
         },
         -8},
        {"dropped by its queue unsent",
         [&](auto* tx) {
             auto* q = new MachineQueue("cmhost", 1, TQ_SOCK_STREAM);
             q->drain();
             // A failed ASSERT returns from this lambda only, so the loop below still releases the
             // request and joins the waiter.
             ASSERT_EQ(q->enQueue(tx), 1);
             q->shutdown();
             q->rel_ref("test");
         },
         -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Event ev;
        auto* tx = new MakeReservationOutboundTransaction(p, "c1", 7, &ev);
        // The test's own reference keeps the request valid through the whole case, including after
        // a queue has dropped it.
        tx->get_ref("test");
        std::thread waiter([&] {
            // 99 is none of the expected codes, so a wait that stores nothing cannot pass by
            // accident.
            int code = 99;
            // The wait is bounded: a requester that is never woken fails the test rather than
            // hanging the join.
            EXPECT_EQ(ev.wait(5000, &code), 1);
            EXPECT_EQ(code, c.posted);
        });
        c.run(tx);
        // Released before the join, so that a code posted only when the request goes away can
        // still reach the waiter.
        tx->rel_ref("test");
        waiter.join();
    }
    EXPECT_EQ(logged("RES: Tried to send request to make reservation c1.7.r to CM 3 times. Giving up."), 1);
    p->rel_ref("test");
}

TEST(RecurringJobArrived, TheNextReservationIdFollowsTheLastR) {
    const struct {
        const char* current;
        int oid;
        const char* next;
    } cases[] = {
        {"c1.7.r", 3, "c1.7.r.3"},   // the first occurrence
        {"c1.7.r.3", 4, "c1.7.r.4"}, // a later one replaces the number
        {"rhost.12.r", 0, "rhost.12.r.0"},
        {"", 5, "r.5"},
    };
    // What follows the last r is replaced by the new number: "c1.7.r.3" with 4 gives "c1.7.r.4".
    // In "rhost.12.r" the leading r must not be taken for it.
    for (auto& c : cases)
        EXPECT_EQ(RecurringJobArrivedOutboundTransaction::nextReservationId(c.current, c.oid), c.next) << c.current;
}

int g_resets = 0;

// The job goes as JobArrived sends it; the occurrence id that comes back
// becomes every step's reservation id; five retries, then a ScheddReset.
TEST_F(NegotiatorRequestsTest, ARecurringJobTakesItsNextOccurrence) {
    // The hook is static and outlives this test, so it is put back at the end; the checks between
    // are EXPECTs, which do not return early.
    auto saved = JobArrivedOutboundTransaction::resetCM;
    JobArrivedOutboundTransaction::resetCM = [] { return ++g_resets; };
    g_resets = 0;
    auto* job = new ZmJob;
    job->get_ref("test");
    job->id(string("c1.9"));
    // Two steps, both on "c1.7.r", show that the new id reaches every step and not just the first.
    for (int i = 0; i < 2; ++i) {
        auto* s = new ZmStep;
        s->number = i;
        s->reservationId = "c1.7.r";
        job->addStep(s);
    }
    {
        RecurringJobArrivedOutboundTransaction tx(job, nullptr, nullptr);
        EXPECT_EQ(tx.command(), 171);
        // One reference is the test's and the other the request's; the count falls back to 1 once
        // the block ends.
        EXPECT_EQ(job->display_ref(), 2);
        // The leading 3 is the occurrence number that turns "c1.7.r" into "c1.7.r.3".
        EXPECT_EQ(exchange(&tx, {3, 1}), "job c1.9");
        EXPECT_EQ(tx.getStatus(), 1);
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
            EXPECT_STREQ(s->reservationId.c_str(), "c1.7.r.3");
        EXPECT_EQ(logged("stepsHaveTerminated: new_reservation_id = c1.7.r.3."), 1);
        // No answer: nothing changes, the request is retried.
        exchange(&tx, {}, true);
        EXPECT_EQ(tx.getStatus(), 0);
        EXPECT_EQ(logged("stepsHaveTerminated: Cannot receive binding oid for job c1.9 from CM Will retry."), 1);
        for (int i = 0; i < RecurringJobArrivedOutboundTransaction::kRetryLimit; ++i) {
            EXPECT_EQ(tx.reInit(0), OutboundTransAction::RETRY);
            // Checked after each retry, so a reset sent before the request gives up would be
            // caught.
            EXPECT_EQ(g_resets, 0);
        }
        EXPECT_EQ(tx.reInit(0), OutboundTransAction::GIVE_UP);
        EXPECT_EQ(g_resets, 1);
    }
    EXPECT_EQ(job->display_ref(), 1);
    job->rel_ref("test");
    JobArrivedOutboundTransaction::resetCM = saved;
}

} // namespace
