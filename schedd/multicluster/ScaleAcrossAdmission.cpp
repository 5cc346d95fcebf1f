/*
 * Admits or refuses a job by its steps' classes, leaving alone a job whose first step is not
 * scale-across. A StepView presents one step at a time to ClassLimits, which reads class, limits,
 * nodes and tasks through it and can write resource requirements back into the step. Two passes
 * keep refusal and change apart: the first validates and stops at the first refusal, the second
 * applies defaults once all steps have passed.
 */
#include "schedd/multicluster/ScaleAcrossAdmission.h"

#include "schedd/control/ClassLimits.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/StepParts.h"

namespace {

// The class checks' view of one step.
class StepView : public ClassCheckedStep {
public:
    explicit StepView(Step& s) : s_(s) {}
    std::string className() override { return s_.stepVars().className.c_str(); }
    std::string stepId() override { return s_.id().c_str(); }
    int64_t hardWallClockLimit() override { return s_.stepVars().wallClockHard; }
    int64_t softWallClockLimit() override { return s_.stepVars().wallClockSoft; }
    bool isParallel() override { return s_.jobType == 1; }
    int nodeCount() override { return static_cast<int>(nodes().size()); }
    std::vector<std::string> nodeResourceNames(int node) override {
        std::vector<std::string> out;
        if (Node* n = nodeAt(node)) {
            UiList<TqResourceReq>::cursor_t c = nullptr;
            while (TqResourceReq* r = n->resourceReqs.next(c)) out.emplace_back(r->name.c_str());
        }
        return out;
    }
    void addNodeResource(int node, const std::string& name, int64_t amount) override {
        if (Node* n = nodeAt(node)) ::addResourceReq(n->resourceReqs, name.c_str(), amount);
    }
    int taskCount(int node) override { return static_cast<int>(tasks(node).size()); }
    int taskResourceCount(int node, int task) override {
        Task* t = taskAt(node, task);
        return t ? t->resourceReqs.size() : 0;
    }
    bool isMasterTask(int node, int task) override {
        Task* t = taskAt(node, task);
        return t && t->isMaster;
    }
    void addTaskResource(int node, int task, const std::string& name, int64_t amount) override {
        if (Task* t = taskAt(node, task)) t->addResourceReq(name.c_str(), amount);
    }

private:
    std::vector<Node*> nodes() {
        std::vector<Node*> out;
        UiList<Node>::cursor_t c = nullptr;
        while (Node* n = s_.nodes.next(c)) out.push_back(n);
        return out;
    }
    // Nodes are numbered from 0 by their place in the step's list. With 3 nodes, 0 to 2 are found,
    // while 3 or -1 gives null, which the methods above turn into an empty list, a count of 0,
    // false or no change.
    Node* nodeAt(int i) {
        auto v = nodes();
        return i >= 0 && i < static_cast<int>(v.size()) ? v[i] : nullptr;
    }
    std::vector<Task*> tasks(int node) {
        std::vector<Task*> out;
        if (Node* n = nodeAt(node)) {
            UiList<Task>::cursor_t c = nullptr;
            while (Task* t = n->tasks.next(c)) out.push_back(t);
        }
        return out;
    }
    Task* taskAt(int node, int i) {
        auto v = tasks(node);
        return i >= 0 && i < static_cast<int>(v.size()) ? v[i] : nullptr;
    }
    Step& s_;
};

} // namespace

int scaleAcrossClassAdmission(ZmJob& job, const TqStanzaSet& classes, std::string& message) {
    UiList<Step>::cursor_t cur = nullptr;
    Step* first = job.getFirstJobStep(cur);
    // Null when the job has no step or its first step has no variables; such a job is admitted
    // with 0 as well.
    StepVars* fv = first ? first->stepVarsIfAny() : nullptr;
    if (!fv || !fv->isScaleAcross()) return 0;
    ClassLimits limits(classes);
    cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        StepView v(*st);
        string m;
        // The wall clock check runs only once the class has passed, so the message comes from the
        // one check that failed.
        if (!limits.validClass(v, m) || !limits.validWallClockLimit(v, m)) {
            message = m.c_str();
            return -1;
        }
    }
    cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        StepView v(*st);
        limits.applyClassDefaultResources(v);
    }
    return 0;
}
