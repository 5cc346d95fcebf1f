// The fair-share switch of the process and the write-locked operations and
// wire form of the fair-share table.
#include <mutex>
#include <string>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{0};

// Each name sits at the index of its ORDER_ constant, so the array and the constants must change
// together: 1 answers "FAIR_SHARE_RESTORE", while 2 and -1 both answer null.
const char* FairShare::fair_share_orders(int order) {
    static const char* const names[] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};
    if (order < 0 || order >= static_cast<int>(sizeof names / sizeof names[0])) return nullptr;
    return names[order];
}

namespace {

// The factory makes fair-share entries for whoever receives a table.
void registerFairShare() {
    // route() calls this again before it decodes, so that receiving a table does not depend on the
    // static initializer below having run; the flag keeps the allocator from being added twice.
    static std::once_flag once;
    std::call_once(once, [] {
        context_factory().add_context_allocator(TQ_TYPE_FAIR_SHARE, []() -> Context* { return new FairShare; });
    });
}
[[maybe_unused]] const bool s_fair_share_registered = (registerFairShare(), true);

// The write lock, traced as every lock of the schedd is.
class FairShareWriteHold {
public:
    // Both text pointers are kept, not copied, and the destructor reads them again, so they must
    // outlive the hold. The traced value is 1 while the lock is free and 0 while it is held.
    FairShareWriteHold(std::mutex& m, std::atomic<int>& value, const char* label, const char* table)
        : m_(m), value_(value), label_(label), table_(table) {
        dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", label_,
                 table_, value_.load());
        m_.lock();
        value_.store(0);
        dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label_, value_.load());
    }
    ~FairShareWriteHold() {
        // Set back while the mutex is still held: after the unlock, this 1 could overwrite the 0
        // of the next writer.
        value_.store(1);
        dprintfx(D_LOCK, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", label_, table_,
                 value_.load());
        m_.unlock();
    }
    FairShareWriteHold(const FairShareWriteHold&) = delete;
    FairShareWriteHold& operator=(const FairShareWriteHold&) = delete;

private:
    std::mutex& m_;
    std::atomic<int>& value_;
    const char* label_;
    const char* table_;
};

} // namespace

FairShareHashtable::FairShareHashtable(const char* name) : name_(name ? name : "NewTable") {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

std::vector<FairShare*> FairShareHashtable::entries() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<FairShare*> out;
    out.reserve(table_.size());
    for (auto& [k, fs] : table_) {
        // Taken under the map's lock, so that a do_clear on another thread cannot release the
        // entry before the caller gets it.
        fs->get_ref(TQ_FUNC);
        out.push_back(fs);
    }
    return out;
}

void FairShareHashtable::add(FairShareHashtable* other, const char* tag) {
    FairShareWriteHold h(writeLock_, writeLockValue_,
                         tag ? tag : "void FairShareHashtable::add(FairShareHashtable*, const char*)", name());
    if (!other || other == this) return;
    // The map locks of the two tables are not held together here: entries() lets go of the other
    // one before do_add takes ours. An entry whose key is new is shared with `other`, not copied.
    for (FairShare* fs : other->entries()) {
        do_add(fs, queue_);
        fs->rel_ref(TQ_FUNC);
    }
}

void FairShareHashtable::clear(const char* tag) {
    FairShareWriteHold h(writeLock_, writeLockValue_, tag ? tag : "void FairShareHashtable::clear(const char*)",
                         name());
    do_clear();
}

void FairShareHashtable::clear_db(const char* tag) {
    FairShareWriteHold h(writeLock_, writeLockValue_, tag ? tag : "void FairShareHashtable::clear_db(const char*)",
                         name());
    if (do_clear_db(queue_) < 0)
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: the fair-share queue could not be emptied.\n", name());
}

void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* tag) {
    FairShareWriteHold h(writeLock_, writeLockValue_,
                         tag ? tag : "void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)",
                         name());
    // Emptying comes before the test of `other`, so a null `other` leaves just an empty table. A
    // failure here is only logged, and the entries are still added.
    if (do_clear_db(queue_) < 0)
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: the fair-share queue could not be emptied.\n", name());
    if (!other || other == this) return;
    for (FairShare* fs : other->entries()) {
        do_add(fs, queue_);
        fs->rel_ref(TQ_FUNC);
    }
}

int FairShareHashtable::route(TqStream& s, const char* caller) {
    const char* who = caller ? caller : TQ_FUNC;
    if (s.is_encoding()) {
        // A snapshot, so the count sent matches the entries that follow even if another thread
        // changes the table meanwhile.
        std::vector<FairShare*> list = entries();
        Element* n = Element::allocate_int(static_cast<int>(list.size()));
        int ok = tq_route_item(s, n);
        n->deallocate();
        // Runs to the end even after a failed send, since each entry still has a reference to give
        // back.
        for (FairShare* fs : list) {
            if (ok) {
                Element* e = fs;
                ok = tq_route_item(s, e);
            }
            fs->rel_ref(TQ_FUNC);
        }
        if (!ok) dprintfx(D_ALWAYS, "FAIRSHARE: %s: cannot send the entries of %s.\n", who, name());
        return ok;
    }
    registerFairShare();
    Element* n = nullptr;
    int count = -1;
    // A count of 0 is a valid empty table and answers 1; 100001 is refused before any entry is
    // read.
    if (!Element::route_decode(s, n) || !n || n->type() != TQ_ELEM_INT || !n->to_int(count) || count < 0 ||
        count > kMaxEntries) {
        tq_release_element(n);
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: the entries of %s do not begin with their count.\n", who, name());
        return 0;
    }
    tq_release_element(n);
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            dprintfx(D_ALWAYS, "FAIRSHARE: %s: entry %d of %s cannot be read.\n", who, i, name());
            return 0;
        }
        auto* fs = dynamic_cast<FairShare*>(e);
        if (!fs) {
            tq_release_element(e);
            dprintfx(D_ALWAYS, "FAIRSHARE: %s: entry %d of %s is not a fair-share entry.\n", who, i, name());
            return 0;
        }
        // do_add keeps a reference only for a new key, and this pair settles both cases: a new
        // entry counts 0, 1, 2, 1 and stays, a merged one 0, 1, 0 and is released. Entries added
        // before a later one fails remain in the table.
        fs->get_ref(TQ_FUNC);
        do_add(fs);
        fs->rel_ref(TQ_FUNC);
    }
    return 1;
}
