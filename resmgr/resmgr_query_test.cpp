// The query service against a daemon object with stores filled by hand:
// the three forms of the job query and its filters, the machine and region
// queries, the registered-host query, the ending integer by the proven
// requester, and requests a careless or hostile client sends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrQuery.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/CommandDriver.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

struct StepSpec {
    const char* className;
};

// What an answer held: per job its identifier and the step identifiers it
// carried, in order; the ending integer; the driver's verdict.
struct Answer {
    bool read = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    std::vector<std::string> names; // machines or regions
    int ending = -1;
    int verdict = -1;
    std::string jobsText() const {
        std::string t;
        for (const auto& [id, steps] : jobs) {
            t += id + "[";
            for (size_t i = 0; i < steps.size(); ++i) t += (i ? "," : "") + steps[i];
            t += "] ";
        }
        return t;
    }
};

class QueryService : public ::testing::Test {
protected:
    void SetUp() override {
        // The reader's makers of the answers' records, as the command
        // interface registers them.
        tq_register_config_records();
        TqMachineRecord::registerAllocator();
        Machine::clearIndex();
        daemon = new ResMgrDaemon();
        ResMgrParams p;
        p.comm = "/tmp/comm";
        p.clusterMachines = {"m1", "m2"};
        daemon->setParams(p);
        setResMgrQuerySettings(ResMgrQuerySettings{"", "", {}});
    }
    void TearDown() override {
        for (Job* j : jobs_) {
            EXPECT_EQ(daemon->apiStore().deleteJob(j->id()), 0);
            j->rel_ref("test");
        }
        setResMgrQuerySettings(std::nullopt);
        TqNetProcess::theConfig = nullptr;
        TqConfig::setThisCluster(nullptr);
        delete config_;
        delete daemon;
        Machine::clearIndex();
    }

    // A job of the store, as a schedd's add-job event enters it.
    Job* addJob(const char* id, const char* owner, const char* host, const char* group, std::vector<StepSpec> steps) {
        Job* j = new Job;
        j->get_ref("test");
        j->id(string(id));
        j->owner = owner;
        j->group = group;
        Credential* c = new Credential;
        c->userName = owner;
        j->credential(*c);
        for (size_t i = 0; i < steps.size(); ++i) {
            Step* st = new Step;
            st->number = static_cast<int>(i);
            st->stepVars().className = steps[i].className;
            j->addStep(st);
        }
        EXPECT_EQ(daemon->apiStore().addJob(j, host), 0);
        std::lock_guard<std::mutex> g(jobsLock_);
        jobs_.push_back(j);
        return j;
    }

    static QueryParms* parms(int flags) {
        auto* q = new QueryParms(TQ_QUERY_JOBS_CODE);
        q->queryFlags = flags;
        q->userName = me().c_str();
        q->uid = static_cast<int>(getuid());
        return q;
    }

    // Sends the request (the parameters, or `raw` bytes as its body) and
    // runs the query's driver against it; reads the answer when one comes.
    template <class CMD>
    Answer run(int code, QueryParms* q, const std::string& raw = "", Machine* peer = nullptr) {
        Answer a;
        nettest::StreamPair sp;
        tqwire::writeHeader(*sp.peer, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, code), TQ_PROTOCOL_CURRENT);
        if (q) {
            Element* e = q;
            tq_route_item(*sp.peer, e);
        } else if (!raw.empty()) {
            XDR_PUTBYTES(tq_xdr(*sp.peer), raw.data(), static_cast<u_int>(raw.size()));
        }
        tqwire::endRecord(*sp.peer);
        if (q) {
            q->get_ref("test");
            q->rel_ref("test");
        }
        uint32_t route = 0;
        int version = 0;
        if (!tqwire::readHeader(*sp.ours, &route, &version)) return a;
        if (!peer) peer = Machine::get_machine("m1");
        std::thread server([&] {
            a.verdict = CommandDriver<CMD>::run(*sp.ours, peer, nullptr);
            // A request left without an answer must not keep the reader
            // waiting.
            ::shutdown(tqwire::fd(*sp.ours), SHUT_RDWR);
        });
        std::vector<Element*> objects;
        int type = code == TQ_QUERY_JOBS_CODE ? TQ_TYPE_JOB : code == TQ_QUERY_MACHINES_CODE ? TQ_TYPE_MACHINE : 178;
        if (code != TQ_QUERY_REGISTERED_HOSTS_CODE)
            a.read = tq_read_query_answer(*sp.peer, code, type, &objects, &a.ending) == 1;
        server.join();
        for (Element* e : objects) {
            if (auto* j = dynamic_cast<Job*>(static_cast<Context*>(e))) {
                std::vector<std::string> steps;
                UiList<Step>::cursor_t cur = nullptr;
                for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
                    steps.emplace_back(st->id().c_str());
                a.jobs.emplace_back(j->id().c_str(), steps);
            } else if (auto* m = dynamic_cast<TqMachineRecord*>(static_cast<Context*>(e))) {
                a.names.emplace_back(m->machine()->name().c_str());
            } else if (auto* r = dynamic_cast<TqRegion*>(static_cast<Context*>(e))) {
                a.names.emplace_back(r->name());
            }
        }
        tq_release_query_objects(&objects);
        return a;
    }

    ResMgrMachine* machine(const char* name, bool seen) {
        auto* m = dynamic_cast<ResMgrMachine*>(Machine::get_machine(name));
        if (m && seen) m->setFlags(ResMgrMachine::SEEN);
        return m;
    }

    // A configuration of one machine group holding the machines named.
    void configureGroup(const char* group, std::vector<const char*> members) {
        if (!config_) config_ = new TqConfig;
        auto* g = new TqMachineGroup;
        g->setName(group);
        for (const char* n : members) {
            auto* ms = new TqMachineStanza;
            ms->setName(n);
            g->addMember(ms);
        }
        config_->stanzas().add(g);
        TqNetProcess::theConfig = config_;
    }

    ResMgrDaemon* daemon = nullptr;
    TqConfig* config_ = nullptr;
    std::mutex jobsLock_;
    std::vector<Job*> jobs_;
};

} // namespace

// The store: a.1 (alice on h1, group g1, steps of classes x, y, z), a.2
// (bob on h2, g2, one step of x), a.3 (alice on h2, g1, one step of y).
// Each row is one request and the jobs its answer carries, with their
// steps, in order.
TEST_F(QueryService, JobQueriesSelectByTheirFormAndFilters) {
    addJob("a.1", "alice", "h1", "g1", {{"x"}, {"y"}, {"z"}});
    addJob("a.2", "bob", "h2", "g2", {{"x"}});
    addJob("a.3", "alice", "h2", "g1", {{"y"}});
    struct Row {
        const char* what;
        int flags;
        std::vector<const char*> users, hosts, jobs, steps, classes, groups;
        const char* answer;
    };
    const std::vector<Row> rows = {
        {"every job", QUERY_ALL, {}, {}, {}, {}, {}, {}, "a.1[a.1.0,a.1.1,a.1.2] a.2[a.2.0] a.3[a.3.0] "},
        {"every job, the lists ignored",
         QUERY_ALL | QUERY_USER,
         {"bob"},
         {},
         {},
         {},
         {},
         {},
         "a.1[a.1.0,a.1.1,a.1.2] a.2[a.2.0] a.3[a.3.0] "},
        {"by owner", QUERY_USER, {"alice"}, {}, {}, {}, {}, {}, "a.1[a.1.0,a.1.1,a.1.2] a.3[a.3.0] "},
        {"by owner and host", QUERY_USER | QUERY_HOST, {"alice"}, {"h2"}, {}, {}, {}, {}, "a.3[a.3.0] "},
        {"by class: the job with the steps of the class",
         QUERY_CLASS,
         {},
         {},
         {},
         {},
         {"x"},
         {},
         "a.1[a.1.0] a.2[a.2.0] "},
        {"by group", QUERY_GROUP, {}, {}, {}, {}, {}, {"g1"}, "a.1[a.1.0,a.1.1,a.1.2] a.3[a.3.0] "},
        {"a class filter with no class selects nothing", QUERY_CLASS, {}, {}, {}, {}, {}, {}, ""},
        {"names compare exactly", QUERY_USER, {"Alice"}, {}, {}, {}, {}, {}, ""},
        {"a job list overrides the owner filter",
         QUERY_USER | QUERY_JOBID,
         {"alice"},
         {},
         {"a.2"},
         {},
         {},
         {},
         "a.2[a.2.0] "},
        {"one named step of three", QUERY_STEPID, {}, {}, {}, {"a.1.1"}, {}, {}, "a.1[a.1.1] "},
        {"two steps of one job: the job once",
         QUERY_STEPID,
         {},
         {},
         {},
         {"a.1.2", "a.1.0"},
         {},
         {},
         "a.1[a.1.0,a.1.2] "},
        {"a step by job and by step list: its job once",
         QUERY_JOBID | QUERY_STEPID,
         {},
         {},
         {"a.3"},
         {"a.3.0"},
         {},
         {},
         "a.3[a.3.0] "},
        {"unknown identifiers are skipped",
         QUERY_JOBID | QUERY_STEPID,
         {},
         {},
         {"a.9", "a.2"},
         {"a.1.7"},
         {},
         {},
         "a.2[a.2.0] "},
        {"no bit: every job passes", 0, {}, {}, {}, {}, {}, {}, "a.1[a.1.0,a.1.1,a.1.2] a.2[a.2.0] a.3[a.3.0] "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QueryParms* q = parms(r.flags);
        for (const char* t : r.users) q->owners.insert(string(t));
        for (const char* t : r.hosts) q->hosts.insert(string(t));
        for (const char* t : r.jobs) q->jobIds.insert(string(t));
        for (const char* t : r.steps) q->stepIds.insert(string(t));
        for (const char* t : r.classes) q->classes.insert(string(t));
        for (const char* t : r.groups) q->groups.insert(string(t));
        DefaultPrinterScope log(D_ALWAYS);
        Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, q);
        ASSERT_TRUE(a.read) << log.all();
        EXPECT_EQ(a.jobsText(), r.answer);
        EXPECT_EQ(a.ending, 0);
        EXPECT_EQ(a.verdict, 1);
        if (std::string(r.what).starts_with("unknown")) {
            EXPECT_NE(log.all().find("Job a.9 does not exist"), std::string::npos) << log.all();
            EXPECT_NE(log.all().find("Step a.1.7 does not exist"), std::string::npos) << log.all();
        }
    }
    // Every reference the queries took was given back: the store's and the
    // job's own remain.
    for (Job* j : jobs_) {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
            EXPECT_EQ(st->display_ref(), 2) << st->id().c_str();
        EXPECT_EQ(j->display_ref(), 2) << j->id().c_str();
    }
}

TEST_F(QueryService, AnEmptyStoreAnswersTheEndingIntegerAlone) {
    Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, parms(QUERY_ALL));
    ASSERT_TRUE(a.read);
    EXPECT_TRUE(a.jobs.empty());
    EXPECT_EQ(a.ending, 0);
}

// The ending integer is 1 for a requester of TALVO_ADMIN only, and only
// when the request proves the requester (the kernel names the peer's user
// on the Unix socket); a claim the proof contradicts is refused.
TEST_F(QueryService, TheEndingIntegerFollowsTheProvenRequester) {
    addJob("a.1", "alice", "h1", "g1", {{"x"}});
    struct Row {
        const char* what;
        std::vector<std::string> admins;
        int uidDelta;
        const char* claimedName; // null: the real name
        bool answered;
        int ending;
    };
    const std::vector<Row> rows = {
        {"an administrator", {"root", me()}, 0, nullptr, true, 1},
        {"a user", {"root-and-nobody-else"}, 0, nullptr, true, 0},
        {"a forged uid", {me()}, 1, nullptr, false, 0},
        {"a forged name", {"mallory"}, 0, "mallory", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setResMgrQuerySettings(ResMgrQuerySettings{"", "", r.admins});
        QueryParms* q = parms(QUERY_ALL);
        q->uid += r.uidDelta;
        if (r.claimedName) q->userName = r.claimedName;
        DefaultPrinterScope log(D_ALWAYS);
        Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, q);
        ASSERT_TRUE(a.read);
        EXPECT_EQ(a.ending, r.ending);
        EXPECT_EQ(a.jobs.size(), r.answered ? 1u : 0u);
        EXPECT_EQ(log.all().find("Error found processing Query command") != std::string::npos, !r.answered)
            << log.all();
    }
}

TEST_F(QueryService, AValidationFailureAnswersTheEndingIntegerAlone) {
    nettest::StreamPair sp;
    QueryJobs tx(*sp.ours, Machine::get_machine("m1"));
    DefaultPrinterScope log(D_ALWAYS);
    EXPECT_EQ(tx.validateFailure(), 1);
    std::vector<Element*> objects;
    int ending = -1;
    ASSERT_EQ(tq_read_query_answer(*sp.peer, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending), 1);
    EXPECT_TRUE(objects.empty());
    EXPECT_EQ(ending, 0);
    EXPECT_NE(log.all().find("Validation check failed for Query, returning null step"), std::string::npos);
}

// Parameters that are no query parameters, cut, or that announce absurd
// counts are refused before anything is selected: no answer, the
// connection closed.
TEST_F(QueryService, BadParametersGetNoAnswer) {
    addJob("a.1", "alice", "h1", "g1", {{"x"}});
    // A query for one job, as bytes, with the job list's count at `where`.
    auto bytesOf = [](int count) {
        QueryParms q(TQ_QUERY_JOBS_CODE);
        q.jobIds.insert(string("a.1"));
        datum d{nullptr, 0};
        TqStream s(&d, XDR_ENCODE);
        Element* e = &q;
        EXPECT_TRUE(tq_route_item(s, e));
        EXPECT_EQ(s.xdrbuf_flush(), 1);
        std::string b(static_cast<const char*>(static_cast<const void*>(d.dptr)), d.dsize);
        std::free(d.dptr);
        // The job list's count of 1 is the last 1 before its one text.
        std::string one("\0\0\0\1", 4);
        size_t at = b.find(std::string("\0\0\0\3a.1", 7));
        EXPECT_NE(at, std::string::npos);
        size_t c = b.rfind(one, at);
        EXPECT_NE(c, std::string::npos);
        uint32_t be = htonl(static_cast<uint32_t>(count));
        b.replace(c, 4, std::string(reinterpret_cast<const char*>(&be), 4));
        return b;
    };
    struct Row {
        const char* what;
        std::string body;
    };
    const std::string good = bytesOf(1);
    const std::vector<Row> rows = {
        {"a count of two thousand million", bytesOf(0x7FFFFFFF)},
        {"a negative count", bytesOf(-5)},
        {"a count above the bound", bytesOf(1000001)},
        {"a cut record", good.substr(0, good.size() / 2)},
        {"an integer instead of the parameters", std::string("\0\0\0\x1D\0\0\0\x01", 8)},
        {"a type without a maker", std::string("\0\0\x7F\x01", 4)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DefaultPrinterScope log(D_ALWAYS);
        Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, nullptr, r.body);
        EXPECT_FALSE(a.read);
        EXPECT_EQ(a.verdict, 0);
        EXPECT_NE(log.all().find("QueryJobs cannot receive QueryParms."), std::string::npos) << log.all();
    }
    // The same bytes with the count intact are answered.
    Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, nullptr, good);
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.jobsText(), "a.1[a.1.0] ");
}

// A machine is sent when it is in the configuration and has spoken to the
// resource manager (seen); the host list names machines, QUERY_ALL takes
// the machine groups.
TEST_F(QueryService, MachineQueriesSendTheCurrentSeenMachines) {
    ASSERT_EQ(daemon->init_params(), 0); // m1 and m2 are the configuration's machines
    machine("m1", true);
    machine("m2", false);  // current, never seen
    machine("gone", true); // seen, not in the configuration
    configureGroup("g", {"m2", "m1", "gone", "nowhere"});
    struct Row {
        const char* what;
        int flags;
        std::vector<const char*> hosts;
        std::vector<std::string> answer;
        const char* log;
    };
    const std::vector<Row> rows = {
        {"all", QUERY_ALL, {}, {"m1"}, nullptr},
        {"by host", QUERY_HOST, {"gone", "m2", "m1", "unknown", "m1"}, {"m1"}, nullptr},
        {"neither", 0, {"m1"}, {}, "Unknown query machines command type"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QueryParms* q = parms(r.flags);
        for (const char* h : r.hosts) q->hosts.insert(string(h));
        DefaultPrinterScope log(D_ALWAYS);
        Answer a = run<QueryMachines>(TQ_QUERY_MACHINES_CODE, q);
        ASSERT_TRUE(a.read) << log.all();
        EXPECT_EQ(a.names, r.answer);
        EXPECT_EQ(a.ending, 0);
        if (r.log) {
            EXPECT_NE(log.all().find(r.log), std::string::npos) << log.all();
        }
    }
    // Parameters that cannot be read: no answer.
    DefaultPrinterScope log(D_ALWAYS);
    Answer a = run<QueryMachines>(TQ_QUERY_MACHINES_CODE, nullptr, std::string("\0\0\0\x1D\0\0\0\x01", 8));
    EXPECT_FALSE(a.read);
    EXPECT_NE(log.all().find("QueryMachines cannot receive QueryParms."), std::string::npos);
}

TEST_F(QueryService, RegionQueriesSendTheRegionsOfTheLocalCluster) {
    auto* cluster = new TqCluster;
    cluster->setName("tq_cluster");
    for (const char* n : {"west", "east"}) {
        auto* r = new TqRegion;
        r->setName(n);
        cluster->addMember(r);
    }
    TqConfig::setThisCluster(cluster);
    Answer all = run<QueryRegions>(TQ_QUERY_REGIONS_CODE, parms(QUERY_ALL));
    ASSERT_TRUE(all.read);
    EXPECT_EQ(all.names, (std::vector<std::string>{"west", "east"}));
    EXPECT_EQ(all.ending, 0);
    DefaultPrinterScope log(D_ALWAYS);
    Answer none = run<QueryRegions>(TQ_QUERY_REGIONS_CODE, parms(QUERY_HOST));
    ASSERT_TRUE(none.read);
    EXPECT_TRUE(none.names.empty());
    EXPECT_NE(log.all().find("Unknown query regions command type"), std::string::npos);
}

TEST_F(QueryService, RegisteredHostsAreNotAnsweredWithoutAConfigurationDatabase) {
    DefaultPrinterScope log(D_ALWAYS);
    Machine* peer = Machine::get_machine("m1");
    Answer a = run<QueryRegisteredHostsInboundTransaction>(TQ_QUERY_REGISTERED_HOSTS_CODE, nullptr, "", peer);
    EXPECT_EQ(a.verdict, 1);
    EXPECT_NE(log.all().find("Configuration host m1 queried registered machine list but config database is not in use"),
              std::string::npos)
        << log.all();
}

// Jobs enter and leave the store while queries of every form run: every
// answer holds whole jobs, each with all three of its steps, and a job
// deleted while a query holds it is encoded from the query's reference.
TEST_F(QueryService, QueriesDuringABurstOfAddedAndDeletedJobsSeeWholeJobs) {
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::thread writer([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            std::string id = "b." + std::to_string(i);
            addJob(id.c_str(), "alice", "h1", "g1", {{"x"}, {"y"}, {"z"}});
            added = i + 1;
        }
    });
    // Every second job leaves the store again (and the test's list).
    std::thread deleter([&] {
        for (int i = 0; i < 400 && !stop; i += 2) {
            while (added <= i && !stop) std::this_thread::yield();
            std::string id = "b." + std::to_string(i);
            std::lock_guard<std::mutex> g(jobsLock_);
            auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](Job* j) { return id == j->id().c_str(); });
            if (it == jobs_.end()) continue;
            EXPECT_EQ(daemon->apiStore().deleteJob((*it)->id()), 0);
            (*it)->rel_ref("test");
            jobs_.erase(it);
        }
    });
    const int forms[] = {QUERY_ALL, QUERY_USER, QUERY_JOBID};
    int queries = 0;
    size_t most = 0;
    while (queries < 150) {
        QueryParms* q = parms(forms[queries % 3]);
        q->owners.insert(string("alice"));
        for (int i = 0; i < 400; i += 7) q->jobIds.insert(string(("b." + std::to_string(i)).c_str()));
        Answer a = run<QueryJobs>(TQ_QUERY_JOBS_CODE, q);
        ASSERT_TRUE(a.read);
        for (const auto& [id, steps] : a.jobs) ASSERT_EQ(steps.size(), 3u) << id;
        most = std::max(most, a.jobs.size());
        ++queries;
    }
    stop = true;
    writer.join();
    deleter.join();
    EXPECT_GT(most, 0u);
}

// The registered-host query's collector: a walk over a machine group skips
// the member slots without a machine and puts each machine at the front of
// the list with a reference of its own.
TEST(MachineGroups, TheCollectorTakesEveryMachineInReverseMemberOrder) {
    auto* g = new TqMachineGroup;
    g->get_ref("test");
    g->setName("g");
    for (const char* n : {"a", "", "b", "c"}) {
        auto* ms = new TqMachineStanza;
        ms->setName(n);
        g->addMember(ms);
    }
    ASSERT_EQ(g->machines().size(), 4u);
    EXPECT_EQ(g->machines()[1], nullptr) << "a stanza without a name makes no machine";
    std::vector<int> before;
    for (TqMachine* m : g->machines())
        if (m) before.push_back(m->display_ref());
    UiList<TqMachine> list;
    MachineListFunctor collect(&list);
    g->traverseMemberMachines(collect, TqMachineGroup::NO_LOCK);
    std::vector<std::string> names;
    UiList<TqMachine>::cursor_t cur = nullptr;
    for (TqMachine* m = list.next(cur); m; m = list.next(cur)) names.emplace_back(m->name().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
    size_t i = 0;
    for (TqMachine* m : g->machines())
        if (m) {
            EXPECT_EQ(m->display_ref(), before[i++] + 1) << m->name().c_str();
        }
    cur = nullptr;
    for (TqMachine* m = list.next(cur); m; m = list.next(cur))
        m->rel_ref("void MachineListFunctor::operator()(TqMachine*)");
    list.destroy();
    // An instance without members counts none.
    TqMachineGroupInstance empty;
    EXPECT_EQ(empty.size(), 0);
    g->rel_ref("test");
}

// A requester that does not read its answer: the daemon's write waits for
// it, and meanwhile the store takes new jobs and lets others go (the
// encoding held the store's lock only while each job went into memory).
TEST_F(QueryService, ARequesterThatDoesNotReadHoldsUpNoChangeOfTheStore) {
    for (int i = 0; i < 1500; ++i) addJob(("s." + std::to_string(i)).c_str(), "alice", "h1", "g1", {{"x"}});
    nettest::StreamPair sp;
    QueryParms* q = parms(QUERY_ALL);
    Element* e = q;
    tqwire::writeHeader(*sp.peer, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, TQ_QUERY_JOBS_CODE), TQ_PROTOCOL_CURRENT);
    tq_route_item(*sp.peer, e);
    tqwire::endRecord(*sp.peer);
    q->get_ref("test");
    q->rel_ref("test");
    uint32_t route = 0;
    int version = 0;
    ASSERT_TRUE(tqwire::readHeader(*sp.ours, &route, &version));
    std::atomic<bool> answered{false};
    std::thread server([&] {
        CommandDriver<QueryJobs>::run(*sp.ours, Machine::get_machine("m1"), nullptr);
        answered = true;
    });
    // The answer (most of a megabyte) does not fit the connection's
    // buffers: the daemon waits for the reader, which reads nothing yet.
    EXPECT_TRUE(nettest::waitFor([&] {
        int pending = 0;
        return ioctl(tqwire::fd(*sp.peer), FIONREAD, &pending) == 0 && pending >= 16 * 1024;
    }));
    EXPECT_NE(addJob("s.late", "bob", "h1", "g1", {{"x"}}), nullptr);
    {
        std::lock_guard<std::mutex> g(jobsLock_);
        Job* gone = jobs_.front();
        EXPECT_EQ(daemon->apiStore().deleteJob(gone->id()), 0);
        gone->rel_ref("test");
        jobs_.erase(jobs_.begin());
    }
    EXPECT_FALSE(answered) << "the store's changes waited for the answer";
    // Now the answer is read whole: every job of the time of the query.
    std::vector<Element*> objects;
    int ending = -1;
    EXPECT_EQ(tq_read_query_answer(*sp.peer, TQ_QUERY_JOBS_CODE, TQ_TYPE_JOB, &objects, &ending), 1);
    server.join();
    EXPECT_EQ(objects.size(), 1500u);
    tq_release_query_objects(&objects);
}
