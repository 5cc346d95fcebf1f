// Jobs stored by ScheddJobFill, read back as the schedd reads them at
// start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedd/model/schedd_test_util.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/tools/ScheddJobFill.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"

namespace {

class Recorded : public RecoveryRequests {
public:
    void verifyJobStatus(ScheddStep* ss) override { verified.insert(ss->id.c_str()); }
    void sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                        time_t dispatchTime) override {
        std::string n;
        for (auto& s : nodes) n += (n.empty() ? "" : ",") + s;
        hier[stepId] = std::to_string(command) + " " + n + " " + std::to_string(dispatchTime);
    }
    void jobStatusCommand(StepMachine*, ScheddStep*) override {}
    std::set<std::string> verified;
    std::map<std::string, std::string> hier;
};

class JobFillTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tq_jobfill_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        spool_ = root_ + "/spool";
    }
    void TearDown() override {
        ScheddModelTest::TearDown();
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    bool exists(const std::string& name) {
        struct stat sb;
        return ::lstat((spool_ + "/" + name).c_str(), &sb) == 0;
    }
    static std::string name(const char* fmt, int key, int pos = 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, fmt, key, pos);
        return buf;
    }

    // Reads the spool's job queue back as the schedd does at start; answers
    // the number of refused jobs.
    int readBack(ScheddTrees& trees, ScheddStepStates& states, Recorded& req) {
        JobQueue q((spool_ + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
        ScheddRecovery rec(trees, states, req, nullptr, spool_);
        rec.setQueues(&q, nullptr);
        rec.readJobQueue();
        return rec.refusedJobs();
    }

    std::string root_, spool_;
};

// What is stored is what the schedd reads back: states, machines with
// their statuses, dispatch times, and the spool files, which the orphan
// sweep leaves alone because their jobs are read back.
TEST_F(JobFillTest, StoredJobsComeBackThroughTheReadBack) {
    FillJob spec;
    spec.files = true;
    spec.steps = {
        {Step::RUNNING, {{"n1", Status::RUNNING}, {"n2", -1}}, 1766350000},
        {Step::COMPLETED, {{"n1", -1}}, 0},
        {Step::IDLE, {}, 0},
    };
    std::vector<FilledJob> got(2);
    {
        ScheddJobFill fill(spool_, "subhost");
        ASSERT_TRUE(fill.store(spec, &got[0])) << fill.error();
        ASSERT_TRUE(fill.store(spec, &got[1])) << fill.error();
        EXPECT_EQ(fill.trees().jobCount(), 2); // kept in the trees, as by the schedd
        EXPECT_EQ(fill.trees().stepCount(), 6);
    }
    EXPECT_NE(got[0].key, got[1].key);
    for (auto& g : got) {
        EXPECT_EQ(g.id, "subhost." + std::to_string(g.key));
        ASSERT_EQ(g.stepIds.size(), 3u);
        EXPECT_EQ(g.stepIds[2], g.id + ".2");
        EXPECT_TRUE(exists(name("job%06d.jcf", g.key)));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists(name("job%06d.ickpt.%d", g.key, i)));
    }

    ScheddTrees trees;
    ScheddStepStates states;
    Recorded req;
    EXPECT_EQ(readBack(trees, states, req), 0);
    EXPECT_EQ(trees.jobCount(), 2);
    EXPECT_EQ(trees.stepCount(), 6);
    for (auto& g : got) {
        EXPECT_TRUE(req.verified.count(g.stepIds[0])) << g.stepIds[0];
        EXPECT_FALSE(req.verified.count(g.stepIds[1]));
        EXPECT_FALSE(req.verified.count(g.stepIds[2]));
        ASSERT_TRUE(req.hier.count(g.stepIds[1]));
        // The completed step got the fill's time as its dispatch time.
        EXPECT_EQ(req.hier[g.stepIds[1]].substr(0, 6), "17 n1 ");
        EXPECT_NE(req.hier[g.stepIds[1]], "17 n1 0");
        EXPECT_FALSE(req.hier.count(g.stepIds[2]));

        ScheddStep* ss = trees.findStep(string(g.stepIds[0].c_str()), "test");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->step->state(), Step::RUNNING);
        EXPECT_EQ(ss->step->dispatchTime, 1766350000);
        ASSERT_EQ(ss->step->machineCount(), 2);
        ASSERT_NE(ss->step->machineStatus("n1"), nullptr);
        ASSERT_NE(ss->step->machineStatus("n2"), nullptr);
        EXPECT_EQ(ss->step->machineStatus("n1")->state(), Status::RUNNING);
        EXPECT_EQ(ss->step->machineStatus("n2")->state(), Status::RUNNING); // the default for Running
        ss->rel_stepRef("test");
        EXPECT_TRUE(exists(name("job%06d.jcf", g.key)));
        EXPECT_TRUE(exists(name("job%06d.ickpt.%d", g.key, 2)));
    }
}

// A job stored with its owner's credential gets it back from the job
// queue: a local user's with its ids and group, another owner's by name.
TEST_F(JobFillTest, TheOwnersCredentialComesBackFromTheQueue) {
    struct Case {
        std::string owner;
        bool credential;
        int uid, gid;
    } cases[] = {{"nobody", true, 65534, 65534}, {"no-such-user-here", true, -1, -1}, {"nobody", false, 0, 0}};
    std::vector<FilledJob> got(std::size(cases));
    {
        ScheddJobFill fill(spool_, "subhost");
        for (size_t i = 0; i < std::size(cases); ++i) {
            FillJob spec;
            spec.owner = cases[i].owner;
            spec.credential = cases[i].credential;
            spec.steps = {{Step::IDLE, {}, 0}};
            ASSERT_TRUE(fill.store(spec, &got[i])) << fill.error();
        }
    }
    ScheddTrees trees;
    ScheddStepStates states;
    Recorded req;
    EXPECT_EQ(readBack(trees, states, req), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].owner);
        ScheddStep* ss = trees.findStep(string(got[i].stepIds[0].c_str()), "test");
        ASSERT_NE(ss, nullptr);
        auto* c = dynamic_cast<Credential*>(ss->step->job()->credential());
        if (!cases[i].credential) {
            EXPECT_EQ(c, nullptr);
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(std::string(c->userName.c_str()), cases[i].owner);
            EXPECT_EQ(c->uid, cases[i].uid);
            EXPECT_EQ(c->gid, cases[i].gid);
        }
        ss->rel_stepRef("test");
    }
}

// Numbers come from the queue file: a second fill of the same spool goes on
// after the first and never repeats a number, and a job left out of the
// trees is still stored.
TEST_F(JobFillTest, NumbersGoOnAcrossFillsAndLeanFillsKeepNoRecords) {
    FillJob spec;
    spec.steps = {FillStep{}};
    std::set<int> keys;
    int last = -1;
    for (int round = 0; round < 2; ++round) {
        ScheddJobFill fill(spool_, "h");
        fill.keepInTrees(round == 1);
        for (int i = 0; i < 3; ++i) {
            FilledJob g;
            ASSERT_TRUE(fill.store(spec, &g)) << fill.error();
            EXPECT_GT(g.key, last);
            last = g.key;
            keys.insert(g.key);
        }
        EXPECT_EQ(fill.stored(), 3);
        EXPECT_EQ(fill.trees().jobCount(), round == 1 ? 3 : 0);
    }
    EXPECT_EQ(keys.size(), 6u);
    JobQueue q((spool_ + "/job_queue").c_str(), O_RDONLY, 0660, nullptr, nullptr, 2);
    EXPECT_EQ(q.scan(+[](Job* j) {
        j->get_ref("test");
        j->rel_ref("test");
        return 0;
    }),
              6);
}

// The schedd (or another fill) holding the queue refuses a second writer
// with the queue's own explanation; a spool path that is a file is refused.
TEST_F(JobFillTest, ABusyQueueOrABadSpoolIsRefused) {
    ScheddJobFill first(spool_, "h");
    try {
        ScheddJobFill second(spool_, "h");
        FAIL() << "a second writer was admitted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    std::ofstream(root_ + "/plain") << "x";
    EXPECT_THROW(ScheddJobFill(root_ + "/plain", "h"), std::runtime_error);
    EXPECT_THROW(ScheddJobFill(spool_, ""), std::runtime_error);
}

// A job that cannot be written whole leaves nothing: not in the queue, not
// in the trees, none of its files; a link planted at one of its spool names
// is neither followed nor removed.
TEST_F(JobFillTest, AFailedJobLeavesNothingBehind) {
    ScheddJobFill fill(spool_, "h");
    FillJob one;
    one.steps = {FillStep{}};
    FilledJob g;
    ASSERT_TRUE(fill.store(one, &g));
    const int next = g.key + 1;
    const std::string target = root_ + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), (spool_ + "/" + name("job%06d.ickpt.%d", next, 1)).c_str()), 0);

    FillJob two;
    two.files = true;
    two.steps = {FillStep{}, FillStep{}};
    EXPECT_FALSE(fill.store(two));
    EXPECT_NE(fill.error().find("cannot create"), std::string::npos) << fill.error();
    EXPECT_FALSE(exists(name("job%06d.jcf", next)));
    EXPECT_FALSE(exists(name("job%06d.ickpt.%d", next, 0)));
    EXPECT_TRUE(exists(name("job%06d.ickpt.%d", next, 1)));
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(fill.trees().jobCount(), 1);

    struct Bad {
        const char* what;
        FillJob job;
    } bad[] = {
        {"no steps", FillJob{}},
        {"state out of range", FillJob{{FillStep{99, {}, 0}}}},
        {"machine without a name", FillJob{{FillStep{Step::RUNNING, {{"", -1}}, 0}}}},
    };
    for (auto& b : bad) {
        EXPECT_FALSE(fill.store(b.job)) << b.what;
        EXPECT_FALSE(fill.error().empty()) << b.what;
    }
    EXPECT_EQ(fill.trees().jobCount(), 1);
    EXPECT_EQ(fill.stored(), 1);
}

TEST(JobFillNames, StatesAndStatusesByNumberOrName) {
    struct Case {
        const char* text;
        int state;
        int status;
    } cases[] = {
        {"0", Step::IDLE, Status::NONE},
        {"Idle", Step::IDLE, Status::IDLE},
        {"running", Step::RUNNING, Status::RUNNING},
        {"RUNNING", Step::RUNNING, Status::RUNNING},
        {"4", Step::COMPLETE_PENDING, Status::RUNNING},
        {"Remove_Pending", Step::REMOVE_PENDING, -1},
        {"Complete Pending", Step::COMPLETE_PENDING, -1},
        {"completed", Step::COMPLETED, -1},
        {"complete", -1, Status::COMPLETE},
        {"Removed", Step::REMOVED, -1},
        {"22", Step::RESUME_PENDING, -1},
        {"23", -1, -1},
        {"18", Step::DEFERRED, Status::PREEMPTED},
        {"5", Step::REJECT_PENDING, 5},
        {"19", Step::NOT_QUEUED, -1},
        {"-1", -1, -1},
        {"", -1, -1},
        {"4x", -1, -1},
        {"bogus", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheddJobFill::parseStepState(c.text), c.state) << c.text;
        EXPECT_EQ(ScheddJobFill::parseMachineStatus(c.text), c.status) << c.text;
    }
    EXPECT_EQ(ScheddJobFill::defaultMachineStatus(Step::RUNNING), Status::RUNNING);
    EXPECT_EQ(ScheddJobFill::defaultMachineStatus(Step::COMPLETED), Status::COMPLETE);
    EXPECT_EQ(ScheddJobFill::defaultMachineStatus(Step::REMOVED), Status::REMOVE);
    EXPECT_EQ(ScheddJobFill::defaultMachineStatus(Step::REMOVE_PENDING), Status::RUNNING);
    EXPECT_EQ(ScheddJobFill::defaultMachineStatus(Step::IDLE), Status::NONE);
}

} // namespace

namespace {

// A job whose first step runs across other clusters comes back with those
// clusters, their machines (of a dispatched step) and their maps; a cluster
// without a job map does not come back (the job queue keeps only the
// clusters that hold one).
TEST_F(JobFillTest, ScaleAcrossClustersComeBackWithTheirMaps) {
    FillJob spec;
    spec.steps = {{Step::RUNNING, {{"n1", -1}}, 1766350000}, {Step::IDLE, {}, 0}};
    spec.scaleAcross = {{"beta", {"b1", "b2"}, "jm-beta", "cm-beta"}, {"gamma", {"g1"}, "", ""}};
    FilledJob got;
    {
        ScheddJobFill fill(spool_, "subhost");
        ASSERT_TRUE(fill.store(spec, &got)) << fill.error();
    }
    ScheddTrees trees;
    ScheddStepStates states;
    Recorded req;
    EXPECT_EQ(readBack(trees, states, req), 0);
    ScheddStep* first = trees.findStep(string(got.stepIds[0].c_str()), "test");
    ScheddStep* second = trees.findStep(string(got.stepIds[1].c_str()), "test");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto* s = dynamic_cast<ZmStep*>(first->step);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isScaleAcross());
    ZmStep::cursor_t cur = nullptr;
    ASSERT_NE(s->stepCluster(string("beta"), cur), nullptr);
    ZmClusterAttribute* a = s->clusterAttribute(cur);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->jobMapBuffer && a->credMapBuffer);
    EXPECT_EQ(std::string(a->jobMapBuffer->begin(), a->jobMapBuffer->end()), "jm-beta");
    EXPECT_EQ(std::string(a->credMapBuffer->begin(), a->credMapBuffer->end()), "cm-beta");
    std::vector<std::string> machines;
    ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
    while (auto* m = a->machineSet.list.next(mc)) machines.emplace_back(m->object->name.c_str());
    EXPECT_EQ(machines, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(s->stepCluster(string("gamma"), cur), nullptr);
    auto* s2 = dynamic_cast<ZmStep*>(second->step);
    ASSERT_NE(s2, nullptr);
    EXPECT_FALSE(s2->isScaleAcross());
    first->rel_stepRef("test");
    second->rel_stepRef("test");
}

} // namespace
