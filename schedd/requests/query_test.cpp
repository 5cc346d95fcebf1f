// Query (31) as the frame runs it on a Unix connection, whose peer
// credentials prove the test's own user: the four kinds of query, the step
// filter of a query by step id, and the refusals, each answered with the
// ending integer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/query.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"

namespace {

// What the asking side read back from one request, reduced to text and a number that the tests can
// compare.
struct Answered {
    // "ID:STEP,STEP" for each job in the order sent.
    std::vector<std::string> jobs;
    int ending = -1; // the ending integer's value; -1 when none came
};

class QueryRequestTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        if (struct passwd* pw = getpwuid(getuid())) me_ = pw->pw_name;
        // node1.1: alice, three steps; node1.2: bob, one; node1.3: alice, two.
        addJob(1, "alice", 3);
        addJob(2, "bob", 1);
        addJob(3, "alice", 2);
    }
    // Steps are numbered from 0, so addJob(1, "alice", 3) makes job node1.1 with steps node1.1.0
    // to node1.1.2. The test's own reference lasts only until the job is inserted.
    void addJob(int number, const char* owner, int steps) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->owner = owner;
        j->schedulerId = "_Talvoen_scheduler_ID_";
        j->id(string(("node1." + std::to_string(number)).c_str()));
        for (int i = 0; i < steps; ++i) {
            auto* s = new ZmStep;
            s->number = i;
            j->addStep(s);
        }
        ASSERT_EQ(daemon_->insertJob(j, 0), 0);
        j->rel_ref("test");
    }
    // Parameters with truthful claims, so that a test spoils just the one it is about. They carry
    // one reference, which ask gives back: each result serves a single ask.
    QueryParms* parms(int flags) {
        auto* p = new QueryParms;
        p->get_ref("test");
        p->queryFlags = flags;
        p->uid = static_cast<int>(getuid());
        p->userName = string(me_.c_str());
        return p;
    }
    static void fill(Vector<string>& v, const std::vector<std::string>& items) {
        for (const auto& i : items) v.insert(string(i.c_str()));
    }
    // Sends the parameters (or, with null, a string that is none), runs the
    // handler and reads the answer.
    Answered ask(QueryParms* p, int* status = nullptr) {
        // Both ends are worked by this one thread: the whole request is written before the handler
        // runs, and the answer is read after it has finished.
        nettest::StreamPair pair;
        TqStream& s = *pair.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 31), 204));
        if (p) {
            Element* e = p;
            EXPECT_TRUE(tq_route_item(s, e));
            // The parameters are encoded by now and this reference was the test's own, so the
            // caller must not touch p after ask.
            p->rel_ref("test");
        } else {
            string junk("no parameters");
            EXPECT_TRUE(s.route(junk));
        }
        EXPECT_TRUE(tqwire::endRecord(s));
        uint32_t route = 0;
        int version = 0;
        // The driver is handed a stream whose header has already been read, so the header is taken
        // off here first.
        EXPECT_TRUE(tqwire::readHeader(*pair.ours, &route, &version));
        int rc = CommandDriver<QueryInboundTransaction>::run(*pair.ours, Machine::get_machine("node1"), nullptr);
        if (status) *status = rc;
        Answered a;
        s.decode();
        // The reading side needs the same route word that sendJobs sets for its jobs.
        s.setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
        for (;;) {
            Element* e = nullptr;
            // A failed or empty decode ends the loop with ending still -1, which shows a missing
            // ending integer instead of hanging the test.
            if (!Element::route_decode(s, e) || !e) {
                tq_release_element(e);
                break;
            }
            if (e->type() == TQ_ELEM_INT) {
                e->to_int(a.ending);
                tq_release_element(e);
                break;
            }
            auto* job = dynamic_cast<Job*>(e);
            if (!job) {
                tq_release_element(e);
                break;
            }
            job->get_ref("test");
            std::string line = std::string(job->id().c_str()) + ":";
            UiList<Step>::cursor_t cur = nullptr;
            bool first = true;
            while (Step* st = job->steps().next(cur)) {
                line += (first ? "" : ",") + std::to_string(st->number);
                first = false;
            }
            a.jobs.push_back(line);
            job->rel_ref("test");
        }
        return a;
    }
    std::string me_;
};

// Each case is a full request with its own parameters. Lists that the flags do not select are
// filled in some cases to show that they have no effect.
TEST_F(QueryRequestTest, EachKindSendsItsJobsAndEndsWithTheEndingInteger) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        int flags;
        V jobs, steps, owners;
        // Order counts. A query by id answers in the order asked, so node1.3 comes before node1.2
        // in the job-id case and the unknown node1.99 leaves no gap.
        V expected;
    } cases[] = {
        {"all", 1, {}, {}, {}, {"node1.1:0,1,2", "node1.2:0", "node1.3:0,1"}},
        {"all wins over the other bits",
         1 | 2 | 8,
         {"node1.2"},
         {},
         {"bob"},
         {"node1.1:0,1,2", "node1.2:0", "node1.3:0,1"}},
        {"owners", 8, {}, {}, {"alice"}, {"node1.1:0,1,2", "node1.3:0,1"}},
        {"owners, none listed", 8, {}, {}, {}, {}},
        {"job ids, one unknown", 2, {"node1.3", "node1.99", "node1.2"}, {}, {}, {"node1.3:0,1", "node1.2:0"}},
        {"two steps of one job: once, with those steps", 4, {}, {"node1.1.0", "node1.1.2"}, {}, {"node1.1:0,2"}},
        {"a step of a job also named by id: once, whole",
         2 | 4,
         {"node1.1"},
         {"node1.1.1", "node1.3.0"},
         {},
         {"node1.1:0,1,2", "node1.3:0"}},
        // Without the job-id kind the job ids are not sent, so they do not
        // keep the step-id part from sending that job.
        {"step ids, the job named by id too", 4, {"node1.1"}, {"node1.1.1"}, {}, {"node1.1:1"}},
        {"step ids with owners: every step goes",
         4 | 8,
         {},
         {"node1.2.0", "node1.3.1"},
         {},
         {"node1.2:0", "node1.3:0,1"}},
        {"unknown kind", 0, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueryParms* p = parms(c.flags);
        fill(p->jobIds, c.jobs);
        fill(p->stepIds, c.steps);
        fill(p->owners, c.owners);
        Answered a = ask(p);
        EXPECT_EQ(a.jobs, c.expected);
        // Checked for every case, the empty answers and the unknown kind included: the asking side
        // has this integer to tell it that no more jobs come.
        EXPECT_EQ(a.ending, 9);
    }
    // Only the case with flags 0 falls through to the last branch of do_command, so a count of one
    // also shows that no other case got there.
    EXPECT_EQ(logged("QUERY: Unknown query command type."), 1);
}

TEST_F(QueryRequestTest, ARequesterWhoseClaimsDoNotHoldGetsTheEndingIntegerAlone) {
    {
        QueryParms* p = parms(1);
        // The uid stays right, so the request passes the uid comparison and fails at the name.
        p->userName = string((me_ + "x").c_str());
        Answered a = ask(p);
        EXPECT_TRUE(a.jobs.empty());
        EXPECT_EQ(a.ending, 9);
        EXPECT_EQ(logged("QUERY: Sender " + me_ + "x doesn't match userid " + me_ + " for id "), 1);
    }
    {
        // The connection proves who asks: another uid is only a claim.
        QueryParms* p = parms(1);
        // The name stays right here. The uid is compared first, so the refusal is logged as a uid
        // claim and no name is looked up.
        p->uid = static_cast<int>(getuid()) + 1;
        Answered a = ask(p);
        EXPECT_TRUE(a.jobs.empty());
        EXPECT_EQ(a.ending, 9);
        EXPECT_EQ(logged("QUERY: The request claims user id"), 1);
    }
    {
        // Starts at 1 so that the 0 expected below can only have come from the run.
        int status = 1;
        Answered a = ask(nullptr, &status);
        EXPECT_TRUE(a.jobs.empty());
        EXPECT_EQ(a.ending, 9);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(logged("QUERY: Cannot receive command parameters."), 1);
    }
}

} // namespace
