// The fixture of the tests of orders on steps (the central manager's and the
// external schedulers'): a daemon whose hierarchical messages, reports to
// the central manager and job queue writes go nowhere but into the test's
// records; steps made in a state on machines and held for the test; one
// request at a time on a new connection, run by the frame, with its answer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/steps/outbound/StepRequests.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/StreamOps.h"

class StepOrdersFixture : public ScheddRequestsTest {
protected:
    using Item = std::variant<std::string, int>;
    static constexpr int kNoAnswer = -99;

    void SetUp() override {
        ScheddRequestsTest::SetUp();
        daemon_->hierSender().localName("schedhost");
        daemon_->hierSender().starter = [this](HierarchicalCommunique* hc) {
            hierMessage(hc);
            delete hc;
            return 0;
        };
        daemon_->stepReporter().queueLocal = [this](OutboundTransAction* tx) {
            cm_ += std::to_string(tx->command()) + " ";
            dispose(tx);
            return 1;
        };
        daemon_->stepStates().hooks.updateJobQueue = [](ZmStep*) {};
    }
    void TearDown() override {
        for (ScheddStep* ss : held_) ss->rel_stepRef("test");
        held_.clear();
        ScheddRequestsTest::TearDown();
    }

    // A hierarchical message the daemon sent (deleted afterwards).
    virtual void hierMessage(HierarchicalCommunique*) {}

    // A request the test took from a queue and lets go.
    static void dispose(OutboundTransAction* tx) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    // What was recorded, emptied (without its last blank).
    static std::string take(std::string& s) {
        std::string out = s;
        s.clear();
        if (!out.empty()) out.pop_back();
        return out;
    }
    static std::string list(const Vector<string>& v) {
        std::string out;
        for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i].c_str());
        return out;
    }
    // A removed-step notice ("8:STEP") recorded, any request let go.
    void notice(OutboundTransAction* tx) {
        if (auto* js = dynamic_cast<JobStatusOutboundTransaction*>(tx))
            notices_ += std::to_string(tx->command()) + ":" + js->stepId().c_str() + " ";
        dispose(tx);
    }

    // The step record of `id`, held for the test, its job of `kind` (and
    // `scheduler` when given), its machines each at `status` and the step
    // in `state`.
    ScheddStep* holdStep(const std::string& id, int state, int status, int kind, const char* scheduler = nullptr) {
        ScheddStep* ss = daemon_->trees().findStep(string(id.c_str()), "test");
        EXPECT_NE(ss, nullptr);
        if (!ss) return nullptr;
        ss->step->job()->kind = kind;
        if (scheduler) ss->step->job()->schedulerId = scheduler;
        ss->Lock("test");
        ss->createMachineList();
        for (int i = 0; i < ss->machineCount(); ++i) ss->requeueOnMachine(i, status);
        daemon_->stepStates().requeueStep(ss, state);
        ss->UnLock("test");
        held_.push_back(ss);
        return ss;
    }
    // Job node1.N of one step in `state` on `machines`, each at `status`,
    // of `kind` (1 interactive); `setup` sees the step before it is stored.
    ScheddStep* orderStep(int n, int state, const std::vector<std::string>& machines, int status, int kind,
                          const std::function<void(ZmStep*)>& setup = {}, const char* scheduler = nullptr) {
        return holdStep(storeStep(n, state, machines, status, 1766350000, setup), state, status, kind, scheduler);
    }

    // One request of `code` from a peer of kind `sender` at `version`: the
    // element `before` (if any), the items, the element `after` (if any),
    // the end of the record; our end is read up to the body.
    static void sendRequest(nettest::StreamPair& p, int sender, int code, const std::vector<Item>& items,
                            int version = 204, Element* before = nullptr, Element* after = nullptr) {
        tqwire::encode(*p.peer);
        EXPECT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(sender, TQ_KIND_SCHEDD, code), version));
        if (before) {
            EXPECT_TRUE(tq_route_item(*p.peer, before));
        }
        for (const Item& i : items) {
            if (auto* t = std::get_if<std::string>(&i)) {
                string v(t->c_str());
                EXPECT_TRUE(p.peer->route(v));
            } else {
                int v = std::get<int>(i);
                EXPECT_TRUE(p.peer->route(v));
            }
        }
        if (after) {
            EXPECT_TRUE(tq_route_item(*p.peer, after));
        }
        EXPECT_TRUE(tqwire::endRecord(*p.peer));
        uint32_t route = 0;
        int v = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &v));
    }
    // Whether an answer came within 200 ms; the peer's end then decodes.
    static bool answerCame(nettest::StreamPair& p) {
        struct pollfd pfd = {tqwire::fd(*p.peer), POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) return false;
        tqwire::decode(*p.peer);
        return true;
    }
    // The integer the handler answered; kNoAnswer when none came.
    static int answer(nettest::StreamPair& p) {
        int a = kNoAnswer;
        if (!answerCame(p) || !p.peer->route(a)) return kNoAnswer;
        return a;
    }

    std::vector<ScheddStep*> held_;
    std::string cm_, notices_;
};
