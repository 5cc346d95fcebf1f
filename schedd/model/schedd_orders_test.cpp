// Start orders and master-port messages: the scale-across extras on the
// wire and what a failed delivery does to the step.
#include "schedd/model/ScheddOrders.h"

#include "schedd/model/schedd_test_util.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/record/wire_stream.h"

namespace {

// Encodes start orders to bytes and hands lists of failed machines to start orders and master-port
// messages. The base fixture turns an order into its wire bytes, so that a schedd order can be
// compared with a plain library order of the same content. The derived fixture adds one job in the
// trees with three READY machines and a callback that records each rejection. The delivery tests
// then read the machine states, the recorded rejections and the log; the last one gets its trees
// and callback through the static ScheddOrderContext instead of arguments.
class Orders : public ScheddModelTest {
protected:
    std::vector<uint8_t> bytesOf(JobStartOrder& o) {
        WireEncoder enc;
        Element* e = &o;
        EXPECT_TRUE(tq_route_item(enc.s(), e));
        return enc.bytes();
    }
};

TEST_F(Orders, ScaleAcrossExtrasOnlyForANamedClusterAndOnlyWhatIsThere) {
    ZmJob* j = makeJob("o", 1, {0});
    ZmStep* st = stepOf(j, 0);
    st->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
    StepMachine* c = new StepMachine("far");
    st->addStepCluster(c);
    ZmStep::cursor_t cur = nullptr;
    st->firstStepCluster(cur);
    // The cursor set by firstStepCluster is what ties the attribute to the entry for "far". The
    // length is passed by itself, so the map is five bytes without the text's end byte.
    st->clusterAttribute(cur)->setCredMap("abcde", 5);

    ScheddJobStartOrder order(7);
    order.setStep(st);
    EXPECT_STREQ(order.stepId.c_str(), "o.1.0");
    EXPECT_EQ(order.job(), j);
    // The plain order gets the same command, step id and job, so any difference in the bytes can
    // only come from the schedd's extras.
    JobStartOrder base;
    base.command = 7;
    base.stepId = order.stepId;
    base.setJob(j);
    const auto plain = bytesOf(base);
    EXPECT_EQ(bytesOf(order), plain); // no cluster named

    order.clusterName = "far";
    const auto full = bytesOf(order);
    // Before the record's end mark: 111005, then the five bytes padded to 8.
    ASSERT_EQ(full.size(), plain.size() + 4 + 4 + 8);
    // The extras go in front of the 4-byte end mark, so the common part stops 4 bytes before the
    // end of the plain record. What follows is 4 bytes of id, 4 of length and 8 of padded data, 16
    // more in all.
    const size_t at = plain.size() - 4;
    EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + at),
              std::vector<uint8_t>(plain.begin(), plain.begin() + at));
    // Integers are on the wire with the high byte first: 00 00 00 05 reads as 5.
    auto intAt = [&](size_t off) {
        return int((uint32_t(full[off]) << 24) | (uint32_t(full[off + 1]) << 16) | (uint32_t(full[off + 2]) << 8) |
                   full[off + 3]);
    };
    EXPECT_EQ(intAt(at), TQS_StartOrderCredMap);
    EXPECT_EQ(intAt(at + 4), 5);
    order.setStep(st); // the same step: no second reference
    base.setJob(nullptr);
    j->rel_ref("test");
}

// The job goes into the trees because a master port knows its step only by id and has to look it
// up there. READY is the state a reset has to turn into 0, which makes a reset visible per
// machine.
class Failures : public Orders {
protected:
    void SetUp() override {
        Orders::SetUp();
        job_ = makeJob("f", 1, {0});
        st_ = stepOf(job_, 0);
        st_->state_ = Step::STARTING;
        for (const char* m : {"n1", "n2", "n3"}) st_->addMachine(string(m))->state_ = Status::READY;
        ASSERT_EQ(trees_.insertJob(job_, 0), 0);
        // Each rejection becomes one text, step id|machine|reason, so that a test can check the
        // first two parts as a prefix.
        reject_ = [this](ScheddStep* ss, const std::string& m, const std::string& why) {
            rejects_.push_back(std::string(ss->id.c_str()) + "|" + m + "|" + why);
        };
    }
    void TearDown() override {
        // Out of the trees first, while the test's reference still keeps the job alive for the
        // call.
        trees_.deleteJob(job_);
        job_->rel_ref("test");
        Orders::TearDown();
    }
    ScheddTrees trees_;
    ZmJob* job_ = nullptr;
    ZmStep* st_ = nullptr;
    ScheddForceReject reject_;
    std::vector<std::string> rejects_;
};

TEST_F(Failures, ParentFailuresOnlyResetTheirMachines) {
    ScheddJobStartOrder order;
    order.setStep(st_);
    // n3 carries a second flag beside the parent failure and is still only reset: the parent flag
    // decides. n2 is not in the list and must keep its state.
    order.reportFailure(trees_, {{"n1", HIC_PARENT_FAILED}, {"n3", HIC_PARENT_FAILED | HIC_NOT_REACHABLE}}, reject_);
    EXPECT_TRUE(rejects_.empty());
    EXPECT_EQ(st_->machineStatus(string("n1"))->state(), 0);
    EXPECT_EQ(st_->machineStatus(string("n2"))->state(), Status::READY);
    EXPECT_EQ(st_->machineStatus(string("n3"))->state(), 0);
}

TEST_F(Failures, TheFirstRealFailureRejectsOnce) {
    ScheddJobStartOrder order;
    order.setStep(st_);
    // The unknown machine comes first but is not one of the step's, so it is passed over. n2 is
    // then the first that counts, and n3 after it adds no second rejection.
    order.reportFailure(
        trees_, {{"unknown", HIC_NOT_REACHABLE}, {"n2", HIC_DELIVERY_FAILED}, {"n3", HIC_NOT_REACHABLE}}, reject_);
    ASSERT_EQ(rejects_.size(), 1u);
    EXPECT_EQ(rejects_[0].rfind("f.1.0|n2|Hierarchical Job Start error (", 0), 0u) << rejects_[0];
    // Both passes (status reset, then rejection) report the unknown machine.
    EXPECT_EQ(logged("The Machine object for machine(unknown) is NOT found."), 2);

    rejects_.clear();
    ScheddMasterPort mp;
    // No step is set here, only the id, which the report resolves through the trees.
    mp.stepId = "f.1.0";
    mp.reportFailure(trees_, {{"n1", HIC_PARENT_FAILED}, {"n3", HIC_NOT_REACHABLE}}, reject_);
    ASSERT_EQ(rejects_.size(), 1u);
    EXPECT_NE(rejects_[0].find("|n3|Sending Master Port Hierarchically for Job (f.1.0) is failed"), std::string::npos);
    EXPECT_EQ(st_->machineStatus(string("n1"))->state(), Status::READY); // the master port resets nothing

    ScheddMasterPort gone;
    gone.stepId = "f.9.0";
    gone.reportFailure(trees_, {{"n1", HIC_NOT_REACHABLE}}, reject_);
    EXPECT_EQ(logged("The schedd Step is not found for the step (f.9.0)."), 1);
}

// The delivery reports through the library's virtual: the failures recorded
// on the order reach the daemon's trees and its forceReject, and the order
// the record factory builds is the schedd's.
TEST_F(Failures, TheLibrarysReportReachesTheDaemonsTrees) {
    JobStartOrder* made = JobStartOrder::allocate(0);
    ASSERT_NE(dynamic_cast<ScheddJobStartOrder*>(made), nullptr);
    auto* order = static_cast<ScheddJobStartOrder*>(made);
    order->setStep(st_);
    // The failure is stored on the order, since the virtual called below takes no arguments.
    order->addErrorMachine(string("n2"), HIC_DELIVERY_FAILED);
    HierarchicalData* asData = order;

    asData->reportFailure(); // no daemon yet: only logged
    EXPECT_TRUE(rejects_.empty());
    EXPECT_EQ(logged("JobStartOrder to n2 failed"), 1);

    ScheddOrderContext::trees = &trees_;
    ScheddOrderContext::forceReject = reject_;
    // The same order reports again: n2 is still recorded after the first report, and now there are
    // trees and a callback to receive it.
    asData->reportFailure();
    // These are static and would outlive the fixture's trees and the callback that captures it.
    ScheddOrderContext::trees = nullptr;
    ScheddOrderContext::forceReject = nullptr;
    ASSERT_EQ(rejects_.size(), 1u);
    EXPECT_EQ(rejects_[0].rfind("f.1.0|n2|", 0), 0u) << rejects_[0];
    HierMasterPort* mp = HierMasterPort::allocate();
    EXPECT_NE(dynamic_cast<ScheddMasterPort*>(mp), nullptr);
    delete mp;
    // The order lets go of the step while the fixture still holds the job.
    order->setStep(nullptr);
    delete order;
}

} // namespace
