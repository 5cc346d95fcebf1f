// The workload query: its record on the wire, what tqr_query_set makes of
// it, the pairings of kind and source that tqr_query_get_data refuses, and
// how a startd's answer is read.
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
#include "tqrapi/cmdapi/WlmStat.h"
#include "tqrapi/cmdapi/WlmWire.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/test_tempdir.h"

namespace {

// Writes `stats` records (and a job when `job`), the ending integer unless
// `cut`, and the end of the record, as a startd answers.
void writeAnswer(TqStream& s, int stats, bool job, bool cut) {
    tqwire::encode(s);
    s.setRouteFlag(TQ_ROUTE_STARTD_WLM_ANSWER);
    for (int i = 0; i < stats; ++i) {
        WlmStat w;
        w.cpu_snapshot = 50 + i;
        w.cpu_total = 5000000000LL + i; // beyond 32 bits
        w.real_memory_snapshot = 2048;
        w.real_memory_high_water = 4096;
        w.virtual_memory_snapshot = 6000000000LL;
        w.virtual_memory_high_water = 7000000000LL;
        w.large_page_snapshot = 16;
        Element* e = &w;
        tq_route_item(s, e);
    }
    if (job) {
        Job j;
        Element* e = &j;
        tq_route_item(s, e);
    }
    if (!cut) {
        Element* e = Element::allocate_int(0);
        tq_route_item(s, e);
        e->deallocate();
    }
    tqwire::endRecord(s);
    ::shutdown(tqwire::fd(s), SHUT_RDWR);
}

} // namespace

// Every field travels whole, the 64-bit ones beyond 32 bits too; an answer
// of other objects, more than a few records or without its ending is
// refused and keeps nothing.
TEST(WlmAnswer, TakesTheStatisticsOfAWholeAnswerOnly) {
    tq_job_model_init();
    WlmStat::registerAllocator();
    struct Row {
        const char* what;
        int stats;
        bool job, cut, ok;
    };
    const std::vector<Row> rows = {
        {"one record", 1, false, false, true},
        {"no statistics", 0, false, false, true},
        {"a job among them", 1, true, false, false},
        {"no ending integer", 1, false, true, false},
        {"more records than an answer holds", TQ_WLM_MAX_OBJECTS + 1, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        nettest::StreamPair sp;
        std::thread writer([&] { writeAnswer(*sp.ours, r.stats, r.job, r.cut); });
        std::vector<Element*> objects;
        int ending = -1;
        const int ok = tq_read_routed_answer(*sp.peer, TQ_ROUTE_STARTD_WLM_ANSWER, TQ_TYPE_WLM_STAT, &objects, &ending,
                                             TQ_WLM_MAX_OBJECTS);
        writer.join();
        ASSERT_EQ(ok == 1, r.ok);
        if (!r.ok) {
            EXPECT_TRUE(objects.empty());
            continue;
        }
        ASSERT_EQ(static_cast<int>(objects.size()), r.stats);
        EXPECT_EQ(ending, 0);
        if (r.stats) {
            auto* w = static_cast<WlmStat*>(static_cast<Context*>(objects[0]));
            EXPECT_EQ(w->cpu_snapshot, 50);
            EXPECT_EQ(w->cpu_total, 5000000000LL);
            EXPECT_EQ(w->real_memory_snapshot, 2048);
            EXPECT_EQ(w->real_memory_high_water, 4096);
            EXPECT_EQ(w->virtual_memory_snapshot, 6000000000LL);
            EXPECT_EQ(w->virtual_memory_high_water, 7000000000LL);
            EXPECT_EQ(w->large_page_snapshot, 16);
        }
        tq_release_query_objects(&objects);
    }
}

using WlmQueryTest = tqtest::ResmgrHandleTest;

// The step list goes with the parameters; a workload query goes to a
// startd with a host, and nothing else does.
TEST_F(WlmQueryTest, GoesToTheStartdOfAHostOnly) {
    char* steps[] = {const_cast<char*>("n1.4.0"), nullptr};
    TqrQueryFilter f{TQR_FILTER_STEPS, steps};
    TqrQuery* wlm = nullptr;
    ASSERT_EQ(tqr_query_set(h, &wlm, TQR_QUERY_WLM, 1, &f, &err), 0);
    QueryParms* p = tqr_query_parms(wlm);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->objectKind, TQR_QUERY_WLM);
    EXPECT_EQ(p->queryFlags, QUERY_STEPID);
    ASSERT_EQ(p->stepIds.size(), 1);
    EXPECT_STREQ(p->stepIds[0].c_str(), "n1.4.0");
    TqrQuery* jobs = nullptr;
    ASSERT_EQ(tqr_query_set(h, &jobs, TQR_QUERY_JOBS, 0, nullptr, &err), 0);
    struct Row {
        const char* what;
        TqrQuery* query;
        int source;
        const char* host;
    };
    const std::vector<Row> rows = {
        {"statistics of the resource manager", wlm, TQR_SOURCE_RESMGR, nullptr},
        {"statistics without a host", wlm, TQR_SOURCE_STARTD, nullptr},
        {"statistics of an empty host name", wlm, TQR_SOURCE_STARTD, ""},
        {"jobs of a startd", jobs, TQR_SOURCE_STARTD, "n1"},
        {"an unknown source", wlm, 7, "n1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        void** answer = reinterpret_cast<void**>(&wlm);
        EXPECT_EQ(tqr_query_get_data(h, r.query, r.source, r.host, &answer, &err), -1);
        EXPECT_EQ(answer, nullptr);
        ASSERT_NE(err, nullptr);
        delete err;
        err = nullptr;
    }
    // Only step lists narrow a workload query.
    char* hosts[] = {const_cast<char*>("n1"), nullptr};
    TqrQueryFilter host{TQR_FILTER_HOSTS, hosts};
    TqrQuery* q = nullptr;
    EXPECT_EQ(tqr_query_set(h, &q, TQR_QUERY_WLM, 1, &host, &err), -1);
    EXPECT_EQ(q, nullptr);
    tqr_query_free_data(h, &wlm, nullptr);
    tqr_query_free_data(h, &jobs, nullptr);
}
