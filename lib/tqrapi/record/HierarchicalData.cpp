/*
 * Keeps the failures of one delivery as pairs of name and code and turns the codes into readable
 * text. Entries go in through addErrorMachine and come out by index, with each access under
 * failLock_, so one thread may add while another reads. reportFailure walks the list until
 * getErrorMachine answers 0, and the base deliver only releases the semaphore.
 */
#include "tqrapi/record/HierarchicalData.h"

#include "thread/Semaphore.h"
#include "tqrapi/log/dprintf.h"

void HierarchicalData::destroy() { rel_ref("virtual void HierarchicalData::destroy()"); }

void HierarchicalData::reportFailure() {
    string name, text;
    int code = 0;
    // The lock is taken per entry, not across the loop, so a failure added meanwhile is still
    // logged.
    for (int i = 0; getErrorMachine(i, name, code); ++i)
        dprintfx(D_ALWAYS, "HierarchicalData: Delivery to %s failed: %s (%d).\n", name.c_str(),
                 hicErrorString(code, text).c_str(), code);
}

void HierarchicalData::deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done) done->v();
}

int HierarchicalData::failedCount() const {
    std::lock_guard<std::mutex> g(failLock_);
    return static_cast<int>(failures_.size());
}

int HierarchicalData::getErrorMachine(int i, string& name, int& code) const {
    std::lock_guard<std::mutex> g(failLock_);
    if (i < 0 || i >= static_cast<int>(failures_.size())) return 0;
    name = failures_[static_cast<size_t>(i)].first;
    code = failures_[static_cast<size_t>(i)].second;
    return 1;
}

void HierarchicalData::addErrorMachine(const string& name, int code) {
    std::lock_guard<std::mutex> g(failLock_);
    failures_.push_back({name, code});
}

void HierarchicalData::clearErrorMachines() {
    std::lock_guard<std::mutex> g(failLock_);
    failures_.clear();
}

string& HierarchicalData::hicErrorString(int code, string& text) {
    text.clear();
    struct {
        int bit;
        const char* text;
    } const texts[] = {{HIC_NOT_REACHABLE, "node not reachable"},
                       {HIC_DELIVERY_FAILED, "delivery failed"},
                       {HIC_PARENT_FAILED, "not reached: parent failed"}};
    for (const auto& t : texts) {
        if (code & t.bit) {
            if (!text.empty()) text += ", ";
            text += t.text;
        }
    }
    // Reached when no listed bit is set: 0x10 gives "error 16", while 0x24 gives two texts joined.
    if (text.empty()) text.sprintf("error %d", code);
    return text;
}
