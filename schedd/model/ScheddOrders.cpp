/*
 * Sends a step's start order and master-port message towards its startds and acts on the
 * destinations that failed. An order is bound to its step with setStep, which has to come before
 * encode if the maps for another cluster are to follow the base order. On a failure report, the
 * reportFailure without arguments collects the failures from the order, takes the trees and the
 * reject function from ScheddOrderContext, and calls the form that looks the step up by stepId.
 * Both orders share one rule for rejecting, but the start order resets machine statuses first.
 */
#include "schedd/model/ScheddOrders.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"

namespace {

const char* const kSetStepTag = "void ScheddJobStartOrder::setStep(ZmStep*)";

// Writes one map as its specification id followed by a counted byte string. xdr_bytes puts the
// length ahead of the data and fails above TQ_MAX_WIRE_COUNT, so a zero result can mean an
// oversized map as well as a stream error.
int writeBuffer(TqStream& s, int id, ZmClusterAttribute::Buffer& b, const char* fn, const string& stepId) {
    dprintfx(D_MULTICLUSTER, "%s: Routing %s for scale across step %s.\n", fn,
             specification_name(static_cast<TQ_Specification>(id)), stepId.c_str());
    if (!xdr_int(tq_xdr(s), &id)) return 0;
    char* p = b.data();
    unsigned len = static_cast<unsigned>(b.size());
    return xdr_bytes(tq_xdr(s), &p, &len, TQ_MAX_WIRE_COUNT);
}

std::string errorText(int code) {
    string t;
    HierarchicalData::hicErrorString(code, t);
    return t.c_str();
}

// The first failure without HIC_PARENT_FAILED rejects the step; answers
// whether one did.
bool rejectOnFirstFailure(ScheddStep* ss, const ScheddOrderFailures& failed, const ScheddForceReject& reject,
                          bool masterPort) {
    for (const auto& [name, code] : failed) {
        // A name without a Machine record is passed over whatever its code, and the search goes on
        // with the next failure.
        if (!Machine::find_machine(name.c_str(), 0)) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        // With failures n1 (parent flag set), n2 and n3 (flag clear), n1 is skipped, n2 rejects
        // the step and n3 is not looked at.
        if (code & HIC_PARENT_FAILED) continue;
        const std::string err = errorText(code);
        dprintfx(D_PROGRESS, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", ss->id.c_str(),
                 err.c_str(), name.c_str());
        std::string reason;
        if (masterPort) {
            string buf;
            dprintfToBuf(buf, D_PLAIN,
                         "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
                         ss->id.c_str(), err.c_str(), name.c_str());
            reason = buf.c_str();
        } else {
            string buf;
            dprintfToBuf(buf, D_PLAIN, "Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", err.c_str(),
                         ss->id.c_str(), name.c_str());
            reason = buf.c_str();
        }
        if (reject) reject(ss, name, reason);
        return true;
    }
    return false;
}

} // namespace

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (step_) step_->rel_ref(TQ_FUNC);
    step_ = nullptr;
}

// The references move only when the step changes, so setting the same step again adds no count but
// refreshes the job and stepId. Null gives up the reference and leaves the earlier job and stepId
// as they were.
void ScheddJobStartOrder::setStep(ZmStep* s) {
    if (s != step_) {
        if (step_) step_->rel_ref(kSetStepTag);
        step_ = s;
        if (step_) step_->get_ref(kSetStepTag);
    }
    if (!step_) return;
    setJob(step_->job());
    stepId = step_->id();
}

int ScheddJobStartOrder::encode(TqStream& s) {
    static const char* fn = TQ_FUNC;
    int rc = JobStartOrder::encode(s);
    if (!rc) return 0;
    if (!step_ || !step_->isScaleAcross() || clusterName.empty()) return rc;
    // The read lock spans the lookup and both writes, because the cursor and the buffers belong to
    // the step.
    step_->contextReadLock(nullptr);
    const string sid = step_->id();
    dprintfx(D_MULTICLUSTER, "%s: Routing buffers for scale across step %s.\n", fn, sid.c_str());
    ZmStep::cursor_t cur = nullptr;
    if (step_->stepCluster(clusterName, cur)) {
        if (ZmClusterAttribute* a = step_->clusterAttribute(cur)) {
            // rc is tested before each map: a job map that fails keeps the credential map off the
            // stream, and the unlock below is still reached.
            if (rc && a->jobMapBuffer) rc = writeBuffer(s, TQS_StartOrderJobMap, *a->jobMapBuffer, fn, sid);
            if (rc && a->credMapBuffer) rc = writeBuffer(s, TQS_StartOrderCredMap, *a->credMapBuffer, fn, sid);
        }
    }
    step_->contextUnLock(nullptr);
    return rc;
}

ScheddTrees* ScheddOrderContext::trees = nullptr;
ScheddForceReject ScheddOrderContext::forceReject;

ScheddOrderFailures scheddOrderFailures(const HierarchicalData& order) {
    ScheddOrderFailures out;
    string name;
    int code = 0;
    // A false answer from getErrorMachine ends the loop, so an order without failures gives an
    // empty vector.
    for (int i = 0; order.getErrorMachine(i, name, code); ++i) out.emplace_back(name.c_str(), code);
    return out;
}

namespace {
void reportOrderFailures(HierarchicalData& order, const char* what,
                         const std::function<void(ScheddTrees&, const ScheddOrderFailures&)>& report) {
    ScheddOrderFailures failed = scheddOrderFailures(order);
    if (failed.empty()) return;
    if (!ScheddOrderContext::trees) {
        for (const auto& [name, code] : failed)
            dprintfx(D_ALWAYS, "%s to %s failed (code 0x%x); no schedd to act on it.\n", what, name.c_str(), code);
        return;
    }
    report(*ScheddOrderContext::trees, failed);
}
} // namespace

void ScheddJobStartOrder::reportFailure() {
    reportOrderFailures(*this, "JobStartOrder", [this](ScheddTrees& t, const ScheddOrderFailures& f) {
        reportFailure(t, f, ScheddOrderContext::forceReject);
    });
}

void ScheddMasterPort::reportFailure() {
    reportOrderFailures(*this, "HierMasterPort", [this](ScheddTrees& t, const ScheddOrderFailures& f) {
        reportFailure(t, f, ScheddOrderContext::forceReject);
    });
}

void ScheddJobStartOrder::reportFailure(ScheddTrees& trees, const ScheddOrderFailures& failed,
                                        const ScheddForceReject& reject) {
    static const char* tag = "HierarchicalJobStartFailed";
    const string id = stepId;
    ScheddStep* ss = trees.findStep(id, tag);
    if (!ss) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", id.c_str());
        return;
    }
    ss->Lock(tag);
    // This pass covers the whole list before a rejection is considered, so parent-failed machines
    // listed after the first rejecting failure are reset too.
    for (const auto& [name, code] : failed) {
        if (!Machine::find_machine(name.c_str(), 0)) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        if (!(code & HIC_PARENT_FAILED) || !ss->step) continue;
        if (Status* st = ss->step->machineStatus(string(name.c_str()))) st->update(0);
    }
    ss->UnLock(tag);
    // The step lock is given up before the rejection, which takes its own.
    rejectOnFirstFailure(ss, failed, reject, false);
    // Gives back the reference that came with findStep, which kept the record alive through the
    // rejection.
    ss->rel_stepRef(tag);
}

void ScheddMasterPort::reportFailure(ScheddTrees& trees, const ScheddOrderFailures& failed,
                                     const ScheddForceReject& reject) {
    static const char* tag = "MasterPortFailed";
    const string id = stepId;
    ScheddStep* ss = trees.findStep(id, tag);
    if (!ss) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", id.c_str());
        return;
    }
    // No status is touched here, so unlike the start order this one does not lock the step
    // beforehand.
    rejectOnFirstFailure(ss, failed, reject, true);
    ss->rel_stepRef(tag);
}
