// The registration list and its event queue: who an event goes to, what a
// registration of a known id does, the RmApiEvent exchange and the state
// change data; UiList::transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrapi/job/SchedulerRegistrations.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Builds a registration with a fixed host and port 1, so a test can tell two registrations of one
// id apart by changing the port. The default flags of 1 make it enabled; 0 gives one that
// broadcast events pass over.
SchedulerRegistration* reg(const char* id, int flags = 1) {
    auto* r = SchedulerRegistration::createNew();
    r->schedulerId = string(id);
    r->host = string("h");
    r->port = 1;
    r->flags = flags;
    return r;
}

// Stands in for real delivery: each transaction is turned into an "id:event name" string in
// arrival order. The lambda captures this, so the Recorder must stay alive and in place while the
// manager can still call deliver.
struct Recorder {
    std::vector<std::string> to;
    void attach(SchedulerRegistrationManager& m) {
        m.deliver = [this](SchedulerRegistration& r, OutboundTransAction* tx) {
            auto* ev = static_cast<RmApiEventOutboundTransaction*>(tx);
            to.push_back(std::string(r.schedulerId.c_str()) + ":" + ev->event()->eventName());
            // The deliver hook owns the transaction it is given, so it is deleted here, after the
            // event name has been copied out.
            delete tx;
            return 1;
        };
    }
};

} // namespace

TEST(SchedulerRegistrations, EventsGoToEveryEnabledRegistrationOrToTheOneAddressed) {
    SchedulerRegistrationManager m(TQ_KIND_SCHEDD);
    Recorder rec;
    rec.attach(m);
    m.addSchedulerRegistration(reg(""));
    m.addSchedulerRegistration(reg("ext"));
    m.addSchedulerRegistration(reg("off", 0));
    // A second registration of an id replaces the first.
    SchedulerRegistration* again = reg("ext");
    again->port = 2;
    m.addSchedulerRegistration(again);
    // Four adds leave three entries, the empty id, "ext" and "off". The disabled one still counts.
    EXPECT_EQ(m.count(), 3);
    EXPECT_EQ(m.getSchedulerRegistration(string("ext"))->port, 2);

    struct Row {
        const char* what;
        RmEvent* ev;
        std::vector<std::string> to;
    } rows[] = {
        {"a job event goes to every enabled registration",
         new DeleteJobRmEvent,
         {":TQR_JOB_DELETE_EVENT", "ext:TQR_JOB_DELETE_EVENT"}},
        {"an all-jobs event to the resource manager's own (empty id)", new AllJobsRmEvent, {":TQR_ALL_JOBS_EVENT"}},
        {"an event that names a scheduler goes to it alone",
         new ResourceManagerUpRmEvent,
         {"off:TQR_RESOURCE_MGR_UP_EVENT"}},
    };
    // Set before the loop queues the event. The target "off" has flags 0, so this row also shows
    // that an event addressed by id reaches a disabled registration.
    rows[2].ev->schedulerId = string("off");
    for (Row& r : rows) {
        rec.to.clear();
        // The result is the number of deliveries: 2 for the job event, 1 for each of the others.
        EXPECT_EQ(m.queueEvent(r.ev), static_cast<int>(r.to.size())) << r.what;
        EXPECT_EQ(rec.to, r.to) << r.what;
    }
    EXPECT_EQ(m.removeSchedulerRegistration(string("ext")), 1);
    EXPECT_EQ(m.removeSchedulerRegistration(string("ext")), 0);
    ContextList<SchedulerRegistration> other;
    other.insert_last(reg("new"));
    // The manager's remaining entries, the empty id and "off", are dropped and the links of other
    // move over, which leaves one entry here and none there.
    m.replaceSchedulerRegistrations(other);
    EXPECT_EQ(other.list.count, 0);
    ASSERT_EQ(m.count(), 1);
    EXPECT_EQ(m.getSchedulerRegistration(string("new"))->display_ref(), 1) << "the list holds the only reference";
}

TEST(SchedulerRegistrations, RmApiEventIsTypeFastPathAndAnAcknowledgement) {
    nettest::StreamPair sp;
    tqwire::setRemoteVersion(*sp.ours, TQ_PROTOCOL_CURRENT);
    tqwire::setRemoteVersion(*sp.peer, TQ_PROTOCOL_CURRENT);
    RmEvent* ev = makeStepStateChangeEvent(string("n1.3.0"), Step::COMPLETED, Step::RUNNING, 50, 60, 3);
    auto* tx = new RmApiEventOutboundTransaction(ev, string(""), TQ_KIND_SCHEDD, TQ_KIND_RESMGR);
    // The test's own reference keeps tx valid after do_command, for the status, ack and reInit
    // checks further down.
    tx->get_ref("test");
    // The receiver's answer is there before the request is written.
    tqwire::encode(*sp.peer);
    // This 0 is the value ack() returns later. It has to be waiting already because one thread
    // plays both ends, and do_command reads the answer before it returns.
    int zero = 0;
    tqwire::routeInt(*sp.peer, zero);
    tqwire::endRecord(*sp.peer);
    tx->setStream(sp.ours);
    tx->do_command();
    EXPECT_EQ(tx->getStatus(), 1);
    EXPECT_EQ(tx->ack(), 0);
    tx->setStream(nullptr);

    tqwire::decode(*sp.peer);
    tqwire::skipRecord(*sp.peer);
    // The type number comes first on the wire and the event body follows, so it must be read
    // before routeFastPath.
    int type = 0;
    ASSERT_EQ(tqwire::routeInt(*sp.peer, type), 1);
    EXPECT_EQ(type, TQ_TYPE_JOB_STATE_CHANGE_EVENT);
    JobStateChangeRmEvent got;
    ASSERT_EQ(got.routeFastPath(*sp.peer), 1);
    tqr_state_change_event_data* d = stateChangeData(got);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->step_id, "n1.3.0");
    // The new state is held in another coding and needs mapping back to a Step value, while
    // old_state compares with one directly.
    EXPECT_EQ(state_to_rm_step_state(d->state), Step::COMPLETED);
    EXPECT_EQ(d->old_state, Step::RUNNING);
    EXPECT_EQ(d->completion_date, 60);
    EXPECT_EQ(d->completion_code, 3);
    // The data belongs to the caller, and step_id must not be read after this.
    freeEventData(d);
    // An event that is not a state change has no such data and gives null; in the next check a
    // state number without a mapping becomes UNKNOWN.
    EXPECT_EQ(stateChangeData(DeleteJobRmEvent()), nullptr);
    EXPECT_EQ(state_to_rm_step_state(99), Step::UNKNOWN);

    // Three attempts, then given up.
    EXPECT_EQ(tx->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    tx->rel_ref("test");
}

TEST(UiListTransfer, TakesTheOtherListsLinksAndLeavesItEmpty) {
    int a = 1, b = 2, c = 3;
    UiList<int> mine, other;
    mine.insert_last(&a);
    other.insert_last(&b);
    other.insert_last(&c);
    // Transfer replaces and does not append: the link to a goes, and mine ends with b and c, count
    // 2. The returned reference is the other list's own cursor, already reset to null.
    UiList<int>::cursor_t& slot = mine.transfer(other);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(&slot, &other.get_cur());
    EXPECT_EQ(other.count, 0);
    EXPECT_EQ(other.head, nullptr);
    ASSERT_EQ(mine.count, 2);
    UiList<int>::cursor_t cur = nullptr;
    EXPECT_EQ(mine.next(cur), &b);
    EXPECT_EQ(mine.next(cur), &c);
    EXPECT_EQ(mine.next(cur), nullptr);
    mine.transfer(mine);
    EXPECT_EQ(mine.count, 2) << "a list given itself keeps its links";
}
