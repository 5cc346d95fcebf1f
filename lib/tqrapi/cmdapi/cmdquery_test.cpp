// The command interface's queries: what tqr_query_set makes of a kind and
// its filters, what it refuses, and how the answer reader takes answers
// that are whole, cut, overlong or of the wrong objects.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "config/TqPaths.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/cmdapi/CmdApiInternal.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/cmdapi/test_resmgr_handle.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

using CmdQueryTest = tqtest::ResmgrHandleTest;

std::string texts(const Vector<string>& v) {
    std::string t;
    for (int i = 0; i < v.size(); ++i) t += std::string(i ? "," : "") + v[i].c_str();
    return t;
}

} // namespace

// A fresh parameter record: its flags 0, its ten lists and its list of
// requested fields empty, the four words after the lists -1, the last 0.
TEST(QueryParmsRecord, StartsEmpty) {
    QueryParms q(TQ_QUERY_JOBS_CODE);
    EXPECT_EQ(q.queryFlags, 0);
    for (const Vector<string>* v : {&q.owners, &q.stepIds, &q.jobIds, &q.hosts, &q.classes, &q.groups, &q.reservations,
                                    &q.clusters, &q.machines, &q.keys})
        EXPECT_EQ(v->size(), 0);
    EXPECT_EQ(q.dataFilter, -1);
    EXPECT_EQ(q.objectKind, -1);
    EXPECT_EQ(q.startTime, -1);
    EXPECT_EQ(q.endTime, -1);
    EXPECT_EQ(q.version, 0);
    EXPECT_EQ(q.intValues.size(), 0);
}

// Each row: a kind, its filters, and the flags and lists the query sends.
TEST_F(CmdQueryTest, FiltersBecomeTheQueryParameters) {
    char* users[] = {const_cast<char*>("alice"), const_cast<char*>("bob"), nullptr};
    char* hosts[] = {const_cast<char*>("n1"), nullptr};
    char* jobs[] = {const_cast<char*>("n1.4"), nullptr};
    char* steps[] = {const_cast<char*>("n1.4.0"), nullptr};
    struct Row {
        const char* what;
        int kind;
        std::vector<TqrQueryFilter> filters;
        int flags;
        const char *owners, *hosts, *jobs, *steps;
    };
    const std::vector<Row> rows = {
        {"every job", TQR_QUERY_JOBS, {}, QUERY_ALL, "", "", "", ""},
        {"users on hosts",
         TQR_QUERY_JOBS,
         {{TQR_FILTER_USERS, users}, {TQR_FILTER_HOSTS, hosts}},
         QUERY_USER | QUERY_HOST,
         "alice,bob",
         "n1",
         "",
         ""},
        {"steps and jobs",
         TQR_QUERY_JOBS,
         {{TQR_FILTER_STEPS, steps}, {TQR_FILTER_JOBS, jobs}},
         QUERY_STEPID | QUERY_JOBID,
         "",
         "",
         "n1.4",
         "n1.4.0"},
        {"every machine", TQR_QUERY_MACHINES, {}, QUERY_ALL, "", "", "", ""},
        {"machines named", TQR_QUERY_MACHINES, {{TQR_FILTER_HOSTS, hosts}}, QUERY_HOST, "", "n1", "", ""},
        {"every region", TQR_QUERY_REGIONS, {}, QUERY_ALL, "", "", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TqrQuery* q = nullptr;
        std::vector<TqrQueryFilter> f = r.filters;
        ASSERT_EQ(tqr_query_set(h, &q, r.kind, static_cast<int>(f.size()), f.data(), &err), 0);
        QueryParms* p = tqr_query_parms(q);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->queryFlags, r.flags);
        EXPECT_EQ(texts(p->owners), r.owners);
        EXPECT_EQ(texts(p->hosts), r.hosts);
        EXPECT_EQ(texts(p->jobIds), r.jobs);
        EXPECT_EQ(texts(p->stepIds), r.steps);
        EXPECT_EQ(p->uid, static_cast<int>(getuid()));
        EXPECT_EQ(tqr_query_admin_flag(q), -1);
        EXPECT_EQ(tqr_query_free_data(h, &q, &err), 0);
        EXPECT_EQ(q, nullptr);
    }
}

TEST_F(CmdQueryTest, RefusesWhatAQueryCannotCarry) {
    char* hosts[] = {const_cast<char*>("n1"), nullptr};
    TqrQueryFilter host{TQR_FILTER_HOSTS, hosts};
    TqrQueryFilter user{TQR_FILTER_USERS, hosts};
    TqrQueryFilter empty{TQR_FILTER_HOSTS, nullptr};
    TqrQueryFilter three[] = {host, host, host};
    struct Row {
        const char* what;
        TqrResmgrHandle* handle;
        int kind, count;
        TqrQueryFilter* filters;
    };
    auto* stale = reinterpret_cast<TqrResmgrHandle*>(&host);
    const std::vector<Row> rows = {
        {"a handle that is not the open one", stale, TQR_QUERY_JOBS, 0, nullptr},
        {"an unknown kind", h, 9, 0, nullptr},
        {"three filters", h, TQR_QUERY_JOBS, 3, three},
        {"users for machines", h, TQR_QUERY_MACHINES, 1, &user},
        {"hosts for regions", h, TQR_QUERY_REGIONS, 1, &host},
        {"a filter without texts", h, TQR_QUERY_JOBS, 1, &empty},
        {"filters announced, none given", h, TQR_QUERY_JOBS, 1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TqrQuery* q = nullptr;
        EXPECT_EQ(tqr_query_set(r.handle, &q, r.kind, r.count, r.filters, &err), -1);
        EXPECT_EQ(q, nullptr);
        ASSERT_NE(err, nullptr);
        delete err;
        err = nullptr;
    }
    // Without a configuration there is no resource manager to ask.
    TqrQuery* q = nullptr;
    ASSERT_EQ(tqr_query_set(h, &q, TQR_QUERY_JOBS, 0, nullptr, &err), 0);
    void** answer = reinterpret_cast<void**>(&q);
    EXPECT_EQ(tqr_query_get_data(h, q, TQR_SOURCE_RESMGR, nullptr, &answer, &err), -1);
    EXPECT_EQ(answer, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->explain().find("not defined"), std::string::npos) << err->explain().c_str();
    tqr_query_free_data(h, &q, nullptr);
}

// Answers written by hand: the reader keeps the objects of a whole answer
// and nothing of one that breaks off, overflows or brings other objects.
TEST(QueryAnswerReader, TakesWholeAnswersOnly) {
    tq_job_model_init();
    struct Row {
        const char* what;
        int jobs;         // jobs written
        bool otherObject; // a step written among them
        bool ending;      // the ending integer written
        bool cut;         // the record ends before the ending integer
        int maxObjects;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"two jobs", 2, false, true, false, 10, true},
        {"none", 0, false, true, false, 10, true},
        {"a step where a job belongs", 1, true, true, false, 10, false},
        {"no ending integer, then the end", 2, false, false, true, 10, false},
        {"more jobs than the reader takes", 3, false, true, false, 2, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        nettest::StreamPair sp;
        std::thread writer([&] {
            TqStream& s = *sp.ours;
            tqwire::encode(s);
            s.setRouteFlag(TQ_ROUTE_RM_JOB_ANSWER);
            for (int i = 0; i < r.jobs; ++i) {
                Job j;
                j.id(string(("n1." + std::to_string(i)).c_str()));
                Element* e = &j;
                tq_route_item(s, e);
            }
            if (r.otherObject) {
                Step st;
                Element* e = &st;
                tq_route_item(s, e);
            }
            if (r.ending) {
                Element* e = Element::allocate_int(1);
                tq_route_item(s, e);
                e->deallocate();
            }
            tqwire::endRecord(s);
            ::shutdown(tqwire::fd(s), SHUT_RDWR);
        });
        std::vector<Element*> objects;
        int ending = -1;
        int ok = tq_read_query_answer(*sp.peer, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending, r.maxObjects);
        writer.join();
        EXPECT_EQ(ok == 1, r.ok);
        if (r.ok) {
            EXPECT_EQ(static_cast<int>(objects.size()), r.jobs);
            EXPECT_EQ(ending, 1);
        } else {
            EXPECT_TRUE(objects.empty());
        }
        tq_release_query_objects(&objects);
    }
}
