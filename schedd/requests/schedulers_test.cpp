// SchedulerRegistrationCmd (210) at the schedd: taken only from its current
// resource manager, and a list that does not come whole changes nothing.
#include "schedd/ScheddEvents.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/schedulers.h"

namespace {

// Writes a 210 record on one end of a stream pair and runs the handler directly on the other,
// without the command table. The registrations are reached through scheddRegistrations(), not
// through daemon_, so they are emptied before and after each test to keep one test's entries out
// of the next.
class RegistrationListTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        ScheddParams p = daemon_->params();
        // rm1 comes first and is the current one; rm2 is configured too, so its refusal shows that
        // being on the list is not enough.
        p.resourceManagers = {"rm1", "rm2"};
        p.clusterMachines.push_back("rm1");
        p.clusterMachines.push_back("rm2");
        daemon_->setParams(p);
        clear();
    }
    void TearDown() override {
        clear();
        ScheddRequestsTest::TearDown();
    }
    static void clear() {
        SchedulerRegistrationManager& m = scheddRegistrations();
        // The lock is held across the whole clearing; an early return between p and v would leave
        // it taken.
        m.lock().p("test", "scheduler_registrations");
        m.destroySchedulerRegistrations();
        m.lock().v("test", "scheduler_registrations");
    }
    // One 210 from `from`: the list of `ids` (unless `cut`, which ends the
    // record after the list) and the action; answers the handler's status.
    int send(const char* from, const std::vector<const char*>& ids, int action, bool cut = false) {
        nettest::StreamPair p;
        tqwire::setRemoteVersion(*p.peer, TQ_PROTOCOL_CURRENT);
        tqwire::encode(*p.peer);
        EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_RESMGR, TQ_KIND_SCHEDD, 210), 204));
        ContextList<SchedulerRegistration> l;
        for (const char* id : ids) {
            auto* r = SchedulerRegistration::createNew();
            r->schedulerId = string(id);
            r->host = string("h");
            // Host and port are the same filler in each entry; only the ids tell them apart.
            r->port = 1;
            l.insert_last(r);
        }
        EXPECT_TRUE(l.routeFastPath(*p.peer));
        // When cut, the record ends right after the list, so the handler's read of the action
        // fails and its status becomes 0.
        if (!cut) tqwire::routeInt(*p.peer, action);
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        uint32_t route = 0;
        int version = 0;
        // do_command() expects the header to be consumed already, as the frame does before it runs
        // a handler.
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        SchedulerRegistrationInboundTransaction tx(*p.ours, Machine::get_machine(from));
        // Runs on the same thread as the writer: the record is already complete, and this request
        // sends no answer to wait for.
        tx.do_command();
        return tx.getStatus();
    }
};

} // namespace

// The rows run in order on one shared list, so each count builds on the row before: 0 after the
// refusal, 2 after the replacement, still 2 after the cut list and the unknown action, then 1 once
// "ext" is removed.
TEST_F(RegistrationListTest, OnlyTheCurrentResourceManagerAndOnlyAWholeList) {
    EXPECT_EQ(scheddCurrentResourceManager(), "rm1");
    struct Row {
        const char* what;
        const char* from;
        std::vector<const char*> ids;
        int action;
        bool cut;
        int status;
        int count;
    } rows[] = {
        {"another resource manager of the list is refused", "rm2", {"", "ext"}, 0, false, 0, 0},
        {"the current one replaces the list", "rm1", {"", "ext"}, 0, false, 1, 2},
        {"a list without its action changes nothing", "rm1", {"x"}, 1, true, 0, 2},
        {"an unknown action changes nothing, the connection stays", "rm1", {"y"}, 7, false, 1, 2},
        {"a removal", "rm1", {"ext"}, 2, false, 1, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(send(r.from, r.ids, r.action, r.cut), r.status) << r.what;
        EXPECT_EQ(scheddRegistrations().count(), r.count) << r.what;
    }
    // Both counts span all rows, so exactly one row was refused and one had an unknown action.
    EXPECT_EQ(logged("it is not the resource manager rm1"), 1);
    EXPECT_EQ(logged("unrecognized scheduler_registrations_action = 7"), 1);
}
