// The checkpoint orders and their results on the daemon's steps: the
// accepted order and what it sends, every refusal with its text to the
// requester and what it leaves of the step's marks, the command source that
// only a daemon may use, the updates from the step's machines only, and
// what the end, the start failure and the failed delivery do to the step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/StepCkpt.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/trans/TransProof.h"

namespace {

const unsigned char kKey[32] = {7, 1, 7, 1};

class StepCkptTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        tqwire::installClusterKey(kKey);
        auto& h = daemon_->steps().ckpt().hooks;
        h.provenUser = [this](CkptParms*, const CkptSender&, std::string* why) -> std::optional<std::string> {
            if (user_.empty()) {
                *why = "no credential";
                return std::nullopt;
            }
            return user_;
        };
        h.isAdministrator = [](const std::string& u) { return u == "admin"; };
        h.localMachine = [] { return std::string("schedhost"); };
        // Every order that leaves carries the schedd's authenticity data
        // for its present fields, in place of the requester's.
        h.sendOrder = [this](ScheddStep*, int index, CkptParms* p) {
            std::string why;
            log_ += "94:" + std::to_string(p->action) + "@" + std::to_string(index) +
                    (tq_daemon_sealed(p, &why) ? " " : "(" + why + ") ");
            return orderQueued_;
        };
        h.sendHierCmd = [this](const std::string&, int command, const Vector<string>& to) {
            std::string names;
            for (int i = 0; i < to.size(); ++i) names += (i ? "," : "") + std::string(to[i].c_str());
            log_ += std::to_string(command) + "[" + names + "] ";
            return true;
        };
        h.toRequester = [this](const std::string& host, int port, CkptUpdateData* u) {
            requester_.push_back(host + ":" + std::to_string(port) + " " + std::to_string(u->event) + " " +
                                 u->text.c_str());
            return true;
        };
        h.toInboundSchedd = [this](const std::string& host, RemoteCmdParms* r, CkptUpdateData* u) {
            remote_.push_back(host + " " + r->origCluster.c_str() + " " + std::to_string(u->event) + " " +
                              u->text.c_str());
            return true;
        };
        h.toCentralManager = [this](CkptUpdateData* u) { log_ += "cm93:" + std::to_string(u->event) + " "; };
        h.store = [this](ZmStep*) {
            ++stores_;
            return 0;
        };
        h.vacate = [this](ScheddStep*) { log_ += "vacate "; };
        h.remove = [this](ScheddStep*) { log_ += "remove "; };
        h.complete = [this](ScheddStep*, int state) { log_ += "complete:" + std::to_string(state) + " "; };
    }
    void TearDown() override {
        for (CkptParms* p : parms_) p->rel_ref("test");
        for (ScheddStep* ss : held_) ss->rel_stepRef("test");
        tqwire::removeClusterKey();
        ScheddRequestsTest::TearDown();
    }

    // Job node1.N of one step owned by carol in `state` on node1 and node2;
    // `flags` are its step variables' flags.
    ScheddStep* step(int n, int state, int flags = StepCkpt::kCkptEnabled) {
        const std::string id = storeStep(n, state, {"node1", "node2"}, Status::RUNNING, 1766350000,
                                         [flags](ZmStep* s) { s->stepVars().flags = flags; });
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        EXPECT_NE(ss, nullptr);
        ss->step->job()->owner = "carol";
        ss->Lock("test");
        ss->createMachineList();
        ss->UnLock("test");
        held_.push_back(ss);
        return ss;
    }
    CkptParms* order(const std::string& id, int type, int port = 7000, int source = 0) {
        auto* p = new CkptParms;
        p->get_ref("test");
        p->stepId = id.c_str();
        p->action = type;
        p->cmdType = source;
        p->userName = "carol";
        if (port != -2) p->values.insert(port);
        // What a user's command sends: its MUNGE credential.
        tq_pack_credential("MUNGE:carol's credential:", p->authenticity);
        parms_.push_back(p);
        return p;
    }
    StepCkpt::OrderResult send(ScheddStep* ss, int type, int port = 7000, int source = 0, bool daemon = false) {
        CkptSender from;
        from.host = "apihost";
        from.daemon = daemon;
        return daemon_->steps().ckpt().order(order(ss ? ss->id.c_str() : "node1.404.0", type, port, source), from);
    }
    bool update(ScheddStep* ss, int event, int rc, const std::string& from, const std::string& text = "") {
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        u->stepId = ss->id;
        u->event = event;
        u->returnCode = rc;
        u->text = text.c_str();
        CkptSender s;
        s.host = from;
        s.daemon = true;
        const bool taken = daemon_->steps().ckpt().update(u, s);
        u->rel_ref("test");
        return taken;
    }
    static std::string take(std::string& s) {
        std::string out = s;
        s.clear();
        if (!out.empty()) out.pop_back();
        return out;
    }

    std::string user_ = "carol";
    bool orderQueued_ = true;
    std::string log_;
    std::vector<std::string> requester_;
    std::vector<std::string> remote_;
    int stores_ = 0;
    std::vector<ScheddStep*> held_;
    std::vector<CkptParms*> parms_;
};

TEST_F(StepCkptTest, AnAcceptedOrderGoesToTheFirstMachineAndItsStartNoticeToAll) {
    ScheddStep* ss = step(1, Step::RUNNING);
    auto r = send(ss, 1);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(take(log_), "94:1@0 215[node1,node2]");
    ZmStep* st = ss->step;
    EXPECT_TRUE(st->ckptActiveFlag);
    EXPECT_EQ(st->ckptPort, 7000);
    EXPECT_EQ(st->ckptType, 1);
    EXPECT_STREQ(st->ckptHost.c_str(), "apihost");
    EXPECT_EQ(stores_, 1);
    EXPECT_TRUE(requester_.empty());

    // A second order while it runs: refused as pending, the first order's
    // marks stay.
    r = send(ss, 1, 7100);
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.error.find("a checkpoint is pending or already in progress"), std::string::npos) << r.error;
    ASSERT_EQ(requester_.size(), 1u);
    EXPECT_EQ(requester_[0].substr(0, 15), "apihost:7100 4 ");
    EXPECT_TRUE(st->ckptActiveFlag);
    EXPECT_EQ(st->ckptPort, 7000);
    EXPECT_EQ(st->ckptType, 1);
    EXPECT_EQ(take(log_), "");

    // The abort of the running checkpoint goes to the first machine only.
    r = send(ss, StepCkpt::kAbort, -1);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(take(log_), "94:6@0");
    EXPECT_TRUE(st->ckptActiveFlag);
}

TEST_F(StepCkptTest, RefusalsTellTheRequesterAndResetOnlyTheirOwnMarks) {
    struct Case {
        const char* name;
        int state;
        int flags;
        int type;
        const char* user;
        const char* text; // empty: none sent
    } cases[] = {
        {"not enabled", Step::RUNNING, 0, 1, "carol", "is not enabled for the job step"},
        {"hold on a coschedule step", Step::RUNNING, StepCkpt::kCkptEnabled | StepCkpt::kCoschedule, 3, "carol",
         "checkpoint and hold option is not allowed for a coschedule step"},
        {"not running", Step::IDLE, StepCkpt::kCkptEnabled, 1, "carol", "the job step is not running, current state"},
        {"user not proven", Step::RUNNING, StepCkpt::kCkptEnabled, 1, "", "User carol is not valid on host schedhost"},
        {"user not authorized", Step::RUNNING, StepCkpt::kCkptEnabled, 1, "mallory",
         "User mallory is not authorized to checkpoint the job"},
        {"abort of a step not checkpointing", Step::RUNNING, StepCkpt::kCkptEnabled, 6, "carol", ""},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requester_.clear();
        user_ = c.user;
        ScheddStep* ss = step(n++, c.state, c.flags);
        auto r = send(ss, c.type);
        EXPECT_FALSE(r.sent);
        if (*c.text) {
            EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
            ASSERT_EQ(requester_.size(), 1u);
            EXPECT_NE(requester_[0].find(c.text), std::string::npos);
        } else {
            EXPECT_TRUE(requester_.empty());
        }
        EXPECT_FALSE(ss->step->ckptActiveFlag);
        EXPECT_EQ(ss->step->ckptPort, -1);
        EXPECT_EQ(ss->step->ckptType, 0);
        EXPECT_EQ(take(log_), "");
    }
    // An administrator may order a step that is not his.
    user_ = "admin";
    auto r = send(step(n++, Step::RUNNING), 1);
    EXPECT_TRUE(r.sent);
}

TEST_F(StepCkptTest, UnknownStepsAndRefusedAbortsSendNoTextAndKeepTheMarks) {
    auto r = send(nullptr, 1);
    EXPECT_NE(r.error.find("job step not found"), std::string::npos);
    EXPECT_EQ(requester_.size(), 1u);
    requester_.clear();
    r = send(nullptr, StepCkpt::kAbort);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(requester_.empty());

    // An unauthorized abort of a running checkpoint leaves it running.
    ScheddStep* ss = step(2, Step::RUNNING);
    ASSERT_TRUE(send(ss, 1).sent);
    take(log_);
    user_ = "mallory";
    r = send(ss, StepCkpt::kAbort);
    EXPECT_FALSE(r.sent);
    EXPECT_TRUE(requester_.empty());
    EXPECT_TRUE(ss->step->ckptActiveFlag);
    EXPECT_EQ(ss->step->ckptPort, 7000);
    EXPECT_EQ(ss->step->ckptType, 1);
    EXPECT_EQ(take(log_), "");
}

// A command source other than a user's is a daemon's: from a process that
// proves none it counts as an unproven user, whatever name it gives.
TEST_F(StepCkptTest, ADaemonsCommandSourceNeedsAProvenDaemon) {
    ScheddStep* ss = step(1, Step::RUNNING);
    user_ = "";
    auto r = send(ss, 1, 7000, 3, false);
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.error.find("is not valid on host"), std::string::npos);
    EXPECT_FALSE(ss->step->ckptActiveFlag);
    r = send(ss, 1, 7000, 3, true);
    EXPECT_TRUE(r.sent);
}

TEST_F(StepCkptTest, UpdatesComeOnlyFromTheStepsMachinesAndTheEndSettlesTheStep) {
    ScheddStep* ss = step(1, Step::RUNNING);
    ZmStep* st = ss->step;
    ASSERT_TRUE(send(ss, 1).sent);
    take(log_);
    EXPECT_FALSE(update(ss, CkptUpdateData::ACCEPTED, 0, "elsewhere"));
    EXPECT_EQ(take(log_), "");
    EXPECT_TRUE(update(ss, CkptUpdateData::ACCEPTED, 0, "node1"));
    EXPECT_EQ(take(log_), "cm93:1");
    // The step ended meanwhile: its completion waits for the checkpoint.
    st->completionPending = true;
    st->pendingCompletionState = Step::COMPLETED;
    EXPECT_TRUE(update(ss, CkptUpdateData::ENDED, 0, "node1", "written"));
    EXPECT_EQ(take(log_), "216[node1,node2] cm93:3 complete:" + std::to_string(Step::COMPLETED));
    // The requester heard the start and the end.
    ASSERT_EQ(requester_.size(), 2u);
    EXPECT_EQ(requester_[0], "apihost:7000 1 ");
    EXPECT_EQ(requester_[1], "apihost:7000 3 written");
    EXPECT_FALSE(st->ckptActiveFlag);
    EXPECT_EQ(st->ckptPort, -1);
    EXPECT_EQ(st->ckptType, 0);
    EXPECT_FALSE(st->completionPending);
    EXPECT_TRUE(st->stepVars().flags & StepCkpt::kRestartFromCkpt);
    // Nothing is under way any more: a late update changes nothing.
    EXPECT_FALSE(update(ss, CkptUpdateData::ENDED, 0, "node1"));
    EXPECT_EQ(take(log_), "");

    // Without a waiting requester the end sends no 216 but tells the
    // central manager; a hold order's end marks the step vacate-and-hold.
    ScheddStep* held = step(2, Step::RUNNING);
    ASSERT_TRUE(send(held, StepCkpt::kHold, -1).sent);
    take(log_);
    EXPECT_TRUE(held->step->vacateOnCompletion);
    EXPECT_TRUE(update(held, CkptUpdateData::ENDED, 0, "node2"));
    EXPECT_EQ(take(log_), "cm93:3");
    EXPECT_TRUE(held->step->flags & StepCkpt::kVacateAndHold);
}

TEST_F(StepCkptTest, AFailedStartRemovesOrVacatesTheStepByItsMarks) {
    struct Case {
        bool remove, vacate;
        int flags;
        const char* log;
    } cases[] = {
        {true, true, StepCkpt::kCkptEnabled, "remove"},
        {false, true, StepCkpt::kCkptEnabled, "vacate"},
        {false, false, StepCkpt::kCkptEnabled, ""},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        requester_.clear();
        ScheddStep* ss = step(n++, Step::RUNNING, c.flags);
        ASSERT_TRUE(send(ss, 1).sent);
        take(log_);
        ss->step->removeAfterCkpt = c.remove;
        ss->step->vacateFlag = c.vacate;
        EXPECT_TRUE(update(ss, CkptUpdateData::FAILED, 1, "node1", "no checkpoint program"));
        EXPECT_EQ(take(log_), c.log);
        ASSERT_EQ(requester_.size(), 1u);
        EXPECT_EQ(requester_[0], "apihost:7000 4 no checkpoint program");
        EXPECT_FALSE(ss->step->ckptActiveFlag);
        EXPECT_EQ(ss->step->ckptPort, -1);
    }
}

TEST_F(StepCkptTest, AnOrderThatCannotBeDeliveredTellsTheRequesterAndClearsTheMarks) {
    ScheddStep* ss = step(1, Step::RUNNING);
    ASSERT_TRUE(send(ss, StepCkpt::kHold).sent);
    take(log_);
    CkptParms* p = parms_.back();
    daemon_->steps().ckpt().orderFailure(p);
    ASSERT_EQ(requester_.size(), 1u);
    EXPECT_NE(requester_[0].find("cannot be sent to the Startd on node node1"), std::string::npos) << requester_[0];
    EXPECT_FALSE(ss->step->ckptActiveFlag);
    EXPECT_EQ(ss->step->ckptPort, -1);
    EXPECT_FALSE(ss->step->vacateOnCompletion);
    // A new order is taken again.
    EXPECT_TRUE(send(ss, 1).sent);

    // No queue takes the order: the same at once.
    ScheddStep* other = step(2, Step::RUNNING);
    requester_.clear();
    orderQueued_ = false;
    EXPECT_FALSE(send(other, 1).sent);
    EXPECT_EQ(requester_.size(), 1u);
    EXPECT_FALSE(other->step->ckptActiveFlag);

    // A schedd without the cluster key cannot vouch for an order: nothing
    // goes to the startd, which would refuse it, and the requester hears so.
    orderQueued_ = true;
    take(log_);
    tqwire::removeClusterKey();
    ScheddStep* third = step(3, Step::RUNNING);
    requester_.clear();
    EXPECT_FALSE(send(third, 1).sent);
    EXPECT_EQ(take(log_), "");
    ASSERT_EQ(requester_.size(), 1u);
    EXPECT_NE(requester_[0].find("cannot be sent to the Startd on node node1"), std::string::npos) << requester_[0];
    EXPECT_FALSE(third->step->ckptActiveFlag);
}

// An order that another cluster's schedd passed on: its remote parameters
// stay on the step while it is under way, and its results (and a refusal)
// go to the inbound schedd of this cluster that passed it on (as its remote
// parameters name it), never to a host and port the order names.
// Only a daemon's order may bring them.
TEST_F(StepCkptTest, AnOrderFromAnotherClusterIsAnsweredThere) {
    auto remoteOrder = [this](ScheddStep* ss, bool daemon) {
        CkptParms* p = order(ss->id.c_str(), 1, 7000, 2);
        auto* r = new RemoteCmdParms;
        r->origCluster = "west";
        r->localOutboundSchedd = "west-schedd";
        r->remoteInboundSchedd = "inbound";
        r->socketPort = 9700;
        p->remote(r);
        CkptSender from;
        from.host = "inbound";
        from.daemon = daemon;
        return daemon_->steps().ckpt().order(p, from);
    };
    ScheddStep* ss = step(1, Step::RUNNING);
    ZmStep* st = ss->step;
    ASSERT_TRUE(remoteOrder(ss, true).sent);
    ASSERT_NE(st->ckptRemote, nullptr);
    EXPECT_STREQ(st->ckptRemote->origCluster.c_str(), "west");
    EXPECT_TRUE(update(ss, CkptUpdateData::ACCEPTED, 0, "node1"));
    EXPECT_NE(st->ckptRemote, nullptr) << "kept for the end";
    EXPECT_TRUE(update(ss, CkptUpdateData::ENDED, 0, "node1", "written"));
    EXPECT_EQ(remote_, (std::vector<std::string>{"inbound west 1 ", "inbound west 3 written"}));
    EXPECT_TRUE(requester_.empty());
    EXPECT_EQ(st->ckptRemote, nullptr);

    // A refusal goes there too, and leaves nothing on the step.
    remote_.clear();
    ScheddStep* idle = step(2, Step::IDLE);
    EXPECT_FALSE(remoteOrder(idle, true).sent);
    ASSERT_EQ(remote_.size(), 1u);
    EXPECT_NE(remote_[0].find("the job step is not running"), std::string::npos) << remote_[0];
    EXPECT_EQ(idle->step->ckptRemote, nullptr);
    EXPECT_TRUE(requester_.empty());

    // A start failure is the order's last result as well.
    remote_.clear();
    ScheddStep* failing = step(3, Step::RUNNING);
    ASSERT_TRUE(remoteOrder(failing, true).sent);
    EXPECT_TRUE(update(failing, CkptUpdateData::FAILED, 1, "node1", "no program"));
    EXPECT_EQ(remote_, (std::vector<std::string>{"inbound west 4 no program"}));
    EXPECT_EQ(failing->step->ckptRemote, nullptr);

    // From a process that proves no daemon the parameters count for
    // nothing (its daemon's command source is refused as well).
    remote_.clear();
    user_ = "carol";
    ScheddStep* mine = step(4, Step::RUNNING);
    EXPECT_FALSE(remoteOrder(mine, false).sent);
    EXPECT_TRUE(remote_.empty());
    ASSERT_EQ(requester_.size(), 1u);
    EXPECT_EQ(requester_[0].substr(0, 15), "inbound:7000 4 ");
    EXPECT_EQ(mine->step->ckptRemote, nullptr);

    // Without a way to that cluster's schedd the result is dropped, not
    // sent to a port of this cluster.
    requester_.clear();
    daemon_->steps().ckpt().hooks.toInboundSchedd = nullptr;
    ScheddStep* cut = step(5, Step::RUNNING);
    ASSERT_TRUE(remoteOrder(cut, true).sent);
    EXPECT_TRUE(update(cut, CkptUpdateData::ENDED, 0, "node1"));
    EXPECT_TRUE(requester_.empty());
    EXPECT_EQ(cut->step->ckptRemote, nullptr);
}

// An order passed on from another cluster acts only for the local user its
// inbound schedd mapped, and only on that user's own job (or for an
// administrator of this cluster), whatever command source it claims: a
// remote user who names another user's step is refused, and the reason goes
// back to the waiting command through that cluster's schedd.
TEST_F(StepCkptTest, AnOrderFromAnotherClusterActsOnlyForTheJobsOwnerOrAnAdministrator) {
    auto remoteOrder = [this](ScheddStep* ss, const char* mapped, int source) {
        CkptParms* p = order(ss->id.c_str(), 1, 7000, source);
        p->userName = mapped;
        p->authenticity.clear();
        auto* r = new RemoteCmdParms;
        r->origCluster = "west";
        r->localOutboundSchedd = "west-schedd";
        r->remoteInboundSchedd = "inbound";
        r->socketPort = 9700;
        p->remote(r);
        CkptSender from;
        from.host = "inbound";
        from.daemon = true;
        return daemon_->steps().ckpt().order(p, from);
    };
    struct Case {
        const char* user;
        int source;
        bool sent;
    };
    int n = 10;
    for (const Case& c : {Case{"mallory", 0, false}, Case{"mallory", 2, false}, Case{"mallory", 3, false},
                          Case{"carol", 0, true}, Case{"carol", 2, true}, Case{"admin", 0, true}}) {
        SCOPED_TRACE(std::string(c.user) + " source " + std::to_string(c.source));
        remote_.clear();
        log_.clear();
        ScheddStep* ss = step(n++, Step::RUNNING);
        const StepCkpt::OrderResult r = remoteOrder(ss, c.user, c.source);
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_TRUE(requester_.empty());
        if (c.sent) {
            EXPECT_NE(log_.find("94:1@"), std::string::npos) << log_;
            EXPECT_TRUE(remote_.empty());
            continue;
        }
        EXPECT_EQ(log_.find("94:"), std::string::npos) << log_;
        ASSERT_EQ(remote_.size(), 1u);
        EXPECT_NE(remote_[0].find("inbound west 4 "), std::string::npos) << remote_[0];
        EXPECT_NE(remote_[0].find("User mallory is not authorized to checkpoint the job."), std::string::npos)
            << remote_[0];
        EXPECT_FALSE(ss->step->ckptActiveFlag);
        EXPECT_EQ(ss->step->ckptRemote, nullptr);
    }
}

} // namespace
