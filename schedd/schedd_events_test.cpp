// The schedd's registration list (what 210's actions do, and the all-jobs
// event each added registration gets) and the job events it queues.
#include <string>
#include <vector>

#include "schedd/ScheddEvents.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/schedd_test_util.h"

namespace {

// Runs the registration calls and the job event calls against a deliver callback that records
// instead of sending. Each event becomes one line of text in sent, and the tests compare those
// lines with what they expect. The registration list is shared state outside the fixture, so SetUp
// and TearDown empty it under its own lock. The first test feeds a table of lists through
// scheddApplyRegistrations, and the second calls the event functions before and after one
// registration.
class ScheddEventsTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        SchedulerRegistrationManager& m = scheddRegistrations();
        m.lock().p("test", "scheduler_registrations");
        m.destroySchedulerRegistrations();
        m.lock().v("test", "scheduler_registrations");
        // The text is built before tx is deleted, because ev is reached through tx. A registration
        // with an empty id and three visible jobs gives ":TQR_ALL_JOBS_EVENT:3"; other events end
        // after their name.
        m.deliver = [this](SchedulerRegistration& r, OutboundTransAction* tx) {
            auto* ev = static_cast<RmApiEventOutboundTransaction*>(tx)->event();
            std::string line = std::string(r.schedulerId.c_str()) + ":" + ev->eventName();
            if (auto* all = dynamic_cast<AllJobsRmEvent*>(ev)) line += ":" + std::to_string(all->jobs().count);
            sent.push_back(line);
            delete tx;
            return 1;
        };
    }
    void TearDown() override {
        SchedulerRegistrationManager& m = scheddRegistrations();
        m.lock().p("test", "scheduler_registrations");
        m.destroySchedulerRegistrations();
        m.lock().v("test", "scheduler_registrations");
        // The recording callback holds this, so it has to be replaced before the fixture is
        // destroyed.
        m.deliver = deliverToRegistration;
        ScheddModelTest::TearDown();
    }
    static void add(ContextList<SchedulerRegistration>& l, const char* id) {
        auto* r = SchedulerRegistration::createNew();
        r->schedulerId = string(id);
        r->host = string("h");
        r->port = 1;
        l.insert_last(r);
    }
    std::vector<std::string> sent;
};

} // namespace

TEST_F(ScheddEventsTest, ActionsReplaceAddAndRemoveWithOneAllJobsEventEach) {
    ScheddTrees t;
    // The three owners fix the expected counts: "" and "NULL" see 3 jobs, "ext" sees its own and
    // the "NULL" job (2), and "other" sees just the "NULL" job (1).
    ZmJob* own = makeJob("h", 1);
    own->schedulerId = "ext";
    ZmJob* any = makeJob("h", 2);
    any->schedulerId = "NULL";
    ZmJob* cm = makeJob("h", 3);
    cm->schedulerId = "_Talvoen_scheduler_ID_";
    for (ZmJob* j : {own, any, cm}) ASSERT_EQ(t.insertJob(j, 0), 0);

    // The rows share one registration list, so their order matters. The count goes 2, 3, 4, back
    // to 2 after two removals, stays 2 through the refused actions, and ends at 0.
    struct Row {
        const char* what;
        int action;
        std::vector<const char*> ids;
        int rc;
        int count;
        std::vector<std::string> sent;
    } rows[] = {
        {"replace: the resource manager's own (empty id) sees every job",
         0,
         {"", "ext"},
         0,
         2,
         {":TQR_ALL_JOBS_EVENT:3", "ext:TQR_ALL_JOBS_EVENT:2"}},
        {"add: \"NULL\" sees every job", 1, {"NULL"}, 0, 3, {"NULL:TQR_ALL_JOBS_EVENT:3"}},
        {"add: a scheduler of its own still sees the \"NULL\" jobs",
         1,
         {"other"},
         0,
         4,
         {"other:TQR_ALL_JOBS_EVENT:1"}},
        {"remove queues nothing", 2, {"other", "NULL"}, 0, 2, {}},
        {"an unknown action changes nothing", 3, {"x"}, -1, 2, {}},
        {"a negative one neither", -1, {"x"}, -1, 2, {}},
        {"replace with an empty list empties it", 0, {}, 0, 0, {}},
    };
    for (const Row& r : rows) {
        ContextList<SchedulerRegistration> l;
        for (const char* id : r.ids) add(l, id);
        sent.clear();
        EXPECT_EQ(scheddApplyRegistrations(l, r.action, &t), r.rc) << r.what;
        EXPECT_EQ(scheddRegistrations().count(), r.count) << r.what;
        EXPECT_EQ(sent, r.sent) << r.what;
    }
    for (ZmJob* j : {own, any, cm}) {
        t.deleteJob(j);
        j->rel_ref("test");
    }
}

TEST_F(ScheddEventsTest, JobEventsGoOnlyWhileASchedulerIsRegistered) {
    ZmJob* j = makeJob("h", 4);
    ZmStep* s = stepOf(j, 0);
    scheddAddJobEvent(j);
    EXPECT_TRUE(sent.empty());
    ContextList<SchedulerRegistration> l;
    add(l, "");
    ASSERT_EQ(scheddApplyRegistrations(l, 0, nullptr), 0);
    // Drops whatever the registration itself delivered, so the comparison below sees the job
    // events alone.
    sent.clear();
    scheddAddJobEvent(j);
    scheddUpdateStepEvent(s);
    s->state(Step::RUNNING, 5);
    scheddStepStateEvent(s);
    scheddDeleteJobEvent(j);
    EXPECT_EQ(sent, (std::vector<std::string>{":TQR_JOB_ADD_EVENT", ":TQR_UPDATE_STEP_EVENT",
                                              ":TQR_JOB_STEP_STATE_CHANGE_EVENT", ":TQR_JOB_DELETE_EVENT"}));
    j->rel_ref("test");
}
