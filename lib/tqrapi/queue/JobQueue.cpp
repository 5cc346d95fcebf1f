/*
 * Turns jobs, steps, reservations and fair-share entries into stored records and back, and holds
 * fair-share usage in a table in memory. Writes pass through encodeRecord, whose empty answer
 * means failure, and then go to the store; reads come back through decodeRecord. A step is
 * addressed by its job's key and its position in the job's list, so it needs a job to be stored.
 * The table owns counted references and writes an entry through when a queue is passed along.
 */
#include "tqrapi/queue/JobQueue.h"

#include <cstdlib>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/QueueErrors.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/stream/TqStream.h"

using tq::queue::QueueStore;

// ---- encoded forms ----------------------------------------------------------

std::string JobQueue::encodeRecord(Context& rec, unsigned route) {
    // The encoded bytes arrive in `d`: the stream is flushed before `d` is read and destroyed
    // before the buffer is freed, hence the inner block. A failure leaves `out` empty.
    datum d{nullptr, 0};
    std::string out;
    {
        TqStream s(&d, XDR_ENCODE);
        s.setRouteFlag(route);
        // The caller holds the record's lock as it needs (a step is often
        // written back under its own write lock).
        int ok = rec.route(s);
        if (ok && s.xdrbuf_flush() && d.dptr) out.assign(d.dptr, static_cast<size_t>(d.dsize));
    }
    free(d.dptr);
    return out;
}

bool JobQueue::decodeRecord(std::string_view bytes, Context& rec, unsigned route) {
    // XDR data comes in units of 4 bytes, so 10 bytes are refused and 12 go on; the upper limit
    // keeps the size within the int used for it below.
    if (bytes.size() < 8 || bytes.size() % 4 != 0 || bytes.size() > 0x7fffffff) return false;
    // The reader wants a writable buffer of its own.
    std::string copy(bytes);
    datum d{copy.data(), static_cast<int>(copy.size())};
    TqStream s(&d, XDR_DECODE);
    s.setRouteFlag(route);
    Element* e = &rec;
    // Goes in pointing at `rec` so that the decoder fills that object. If it comes back pointing
    // elsewhere, the bytes produced another object, which is released and refused.
    Element* read = e;
    int ok = Element::route_decode(s, read);
    if (read && read != e) {
        tq_release_element(read);
        return false;
    }
    // The whole input must be used up: a record that ends after 12 of 16 bytes is refused even
    // though it decoded.
    return ok && read == e && xdr_getpos(s.xdrs()) == static_cast<unsigned>(d.dsize);
}

// An unreadable job record gives null, while an unreadable step is logged and left out, so the job
// answered may have fewer steps than were stored.
Job* JobQueue::buildJob(std::string_view job, const std::vector<QueueStore::StepView>& steps) {
    Job* j = Job::allocate();
    j->get_ref(TQ_METHOD);
    if (!decodeRecord(job, *j)) {
        dprintfx(D_ALWAYS, "JobQueue: the stored record of a job cannot be read; the job is skipped.\n");
        j->rel_ref(TQ_METHOD);
        return nullptr;
    }
    for (const auto& sr : steps) {
        Step* st = Step::allocate();
        st->get_ref(TQ_METHOD);
        st->setJob(j);
        if (!decodeRecord(sr.data, *st)) {
            dprintfx(D_ALWAYS, "JobQueue: step %d of job %s cannot be read; it is skipped.\n", sr.index,
                     j->id().c_str());
            st->rel_ref(TQ_METHOD);
            continue;
        }
        j->addStep(st);
        st->rel_ref(TQ_METHOD);
    }
    return j; // one reference, the caller's
}

Job* JobQueue::buildJob(std::string_view job, const std::vector<QueueStore::StepRecord>& steps) {
    std::vector<QueueStore::StepView> views;
    views.reserve(steps.size());
    for (const auto& sr : steps) views.push_back(QueueStore::StepView{sr.index, sr.data});
    return buildJob(job, views);
}

// ---- JobQueue ---------------------------------------------------------------

JobQueue::JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg, int type) : type_(type) {
    tq_job_model_init();
    try {
        store_p = std::make_unique<QueueStore>(path ? path : "", flags, static_cast<mode_t>(mode), cb, arg);
    } catch (const tq::queue::QueueError& e) {
        // Translated so that callers need not know the store's exception type. The destructor does
        // not run after this throw.
        throw tq::queue::newTqError(e);
    }
}

// The released files are synced and their copies dropped while the store is
// still open.
JobQueue::~JobQueue() { stopCarriedRelease(); }

// Finds the step by identity, not by content, and answers its place from 0: the third step gives
// 2. encodeJob lists steps in the same order, so reordering the steps of a stored job would point
// later updates at the wrong records.
int JobQueue::stepIndex(Step& step) {
    Job* j = step.job();
    if (!j) return -1;
    UiList<Step>::cursor_t cur = nullptr;
    int i = 0;
    while (Step* s = j->steps().next(cur)) {
        if (s == &step) return i;
        ++i;
    }
    return -1;
}

namespace {

// The stored forms of a job and its steps; false when one cannot be made.
bool encodeJob(Job& job, std::string* jb, std::vector<std::string>* steps) {
    // -1 is what a job queue without numbers hands out: never a key.
    if (job.jobQueueKey < 0) {
        dprintfx(D_ALWAYS, "int JobQueue::store(Job&): job %s has no job queue key (%d); not stored.\n",
                 job.id().c_str(), job.jobQueueKey);
        return false;
    }
    *jb = JobQueue::encodeRecord(job);
    // One record that cannot be encoded, the job's or a step's, fails the whole job before the
    // store is touched, so no partial job is written.
    if (jb->empty()) return false;
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* s = job.steps().next(cur)) {
        steps->push_back(JobQueue::encodeRecord(*s));
        if (steps->back().empty()) return false;
    }
    return true;
}

} // namespace

int JobQueue::store(Job& job, int) {
    std::string jb;
    std::vector<std::string> steps;
    if (!encodeJob(job, &jb, &steps)) return -1;
    return store_p->storeJob(job.jobQueueKey, jb, steps, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::storeUnsynced(Job& job, uint64_t* ticket, const std::vector<CarriedFile>* carried) {
    std::string jb;
    std::vector<std::string> steps;
    if (!encodeJob(job, &jb, &steps)) return -1;
    const std::string files = carried && !carried->empty() ? encodeCarried(*carried) : std::string();
    return store_p->storeJobUnsynced(job.jobQueueKey, jb, steps, ticket, TQ_FUNC, files) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::sync(uint64_t ticket) {
    // No queue lock: waiters share the store's group commit.
    return store_p->sync(ticket, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::store(Step& step) { return update(step); }

int JobQueue::update(Job& job) {
    if (job.jobQueueKey < 0) return -1;
    std::string jb = encodeRecord(job);
    if (jb.empty()) return -1;
    return store_p->updateJob(job.jobQueueKey, jb, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::update(Step& step) {
    int idx = stepIndex(step);
    // This test also guarantees that step.job() is not null when its key is read below.
    if (idx < 0) return -1;
    std::string sb = encodeRecord(step);
    if (sb.empty()) return -1;
    return store_p->updateStep(step.job()->jobQueueKey, idx, sb, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::updateUnsynced(Step& step, uint64_t* ticket) {
    int idx = stepIndex(step);
    if (idx < 0) return -1;
    std::string sb = encodeRecord(step);
    if (sb.empty()) return -1;
    return store_p->updateStepUnsynced(step.job()->jobQueueKey, idx, sb, ticket, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::terminate(Job& job) { return terminate(job.jobQueueKey); }

int JobQueue::terminate(int key) { return store_p->terminateJob(key, TQ_FUNC) == QueueStore::kOk ? 0 : -1; }

Job* JobQueue::fetch(int key) {
    std::string jb;
    std::vector<QueueStore::StepRecord> steps;
    if (store_p->fetchJob(key, &jb, &steps, TQ_FUNC) != QueueStore::kOk) return nullptr;
    return buildJob(jb, steps);
}

int JobQueue::fetch(Step& step) {
    int idx = stepIndex(step);
    if (idx < 0) return -1;
    std::string sb;
    int rc = store_p->fetch(tq::queue::stepKey(step.job()->jobQueueKey, idx), &sb, TQ_FUNC);
    if (rc != QueueStore::kOk) return -1;
    return decodeRecord(sb, step) ? 0 : -1;
}

// The explicit std::function selects the other overload; passing `fn` as it is would call this one
// again without end.
int JobQueue::scan(JobFn fn) { return scan(std::function<int(Job*)>(fn)); }

// Jobs that cannot be built are skipped and not counted. The count rises before the callback, so
// the job that ends the scan is included: stopping at the third of five readable jobs gives 3.
int JobQueue::scan(const std::function<int(Job*)>& fn) {
    int delivered = 0;
    int rc = store_p->scanJobsInPlace(
        [&](int, std::string_view jb, const std::vector<QueueStore::StepView>& steps) {
            Job* j = buildJob(jb, steps);
            if (!j) return 0;
            ++delivered;
            // The job goes to the callee with no reference of ours left on it.
            j->rel_ref_keep("int JobQueue::scan(int (*)(Job*))");
            int answer = fn ? fn(j) : 0;
            return answer;
        },
        nullptr);
    return rc == QueueStore::kOk ? delivered : -1;
}

int JobQueue::scan_all(UiList<Job>& out) {
    return scan([&](Job* j) {
        j->get_ref("int JobQueue::scan_all(UiList<Job>&)"); // the list's
        out.insert_last(j);
        return 0;
    });
}

int JobQueue::getCluster() {
    std::lock_guard<std::mutex> g(lock_);
    return store_p->getCluster(TQ_FUNC);
}

int JobQueue::setCluster(int n) {
    std::lock_guard<std::mutex> g(lock_);
    return store_p->setCluster(n, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::clearJobQueueKey(int key) {
    // One hold covers both calls, so a getCluster on this queue cannot come between them. If the
    // removal fails, the number is left alone; if setCluster fails, the answer is -1 with the job
    // already gone.
    std::lock_guard<std::mutex> g(lock_);
    if (store_p->terminateJob(key, TQ_FUNC) != QueueStore::kOk) return -1;
    return store_p->setCluster(key, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::compress() {
    std::lock_guard<std::mutex> g(lock_);
    return store_p->compress(TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int JobQueue::efficiency() const { return store_p->efficiency(); }
long long JobQueue::dataSize() const { return store_p->dataSize(); }
long long JobQueue::fileSize() const { return store_p->fileSize(); }
int JobQueue::error() { return store_p->error(); }
TqError* JobQueue::err() { return tq::queue::newTqErrorFromLast(); }

// ---- the step's own queue operations ----------------------------------------

int Step::addToQueue(JobQueue& q) { return q.store(*this); }
int Step::getFromQueue(JobQueue& q) { return q.fetch(*this); }

// ---- ReservationQueue -------------------------------------------------------

ReservationQueue::ReservationQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg)
    : JobQueue(path, flags, mode, cb, arg, 1) {}

// scan() selects reservations by the leading R, so the two must change together. The id "c1.7" is
// stored under "Rc1.7".
std::string ReservationQueue::keyOf(const string& id) {
    std::string k;
    k.reserve(size_t(id.length()) + 1);
    k.push_back('R');
    k.append(id.view());
    return k;
}

int ReservationQueue::store(Reservation& r) {
    std::string b = encodeRecord(r);
    if (b.empty()) return -1;
    std::lock_guard<std::mutex> g(lock_);
    return store_p->put(keyOf(r.id()), b, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int ReservationQueue::eliminate(Reservation& r) { return eliminate(r.id()); }

int ReservationQueue::eliminate(const string& id) {
    std::lock_guard<std::mutex> g(lock_);
    return store_p->erase(keyOf(id), TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int ReservationQueue::scan(ResFn fn) { return scan(std::function<int(Reservation*)>(fn)); }

int ReservationQueue::scan(const std::function<int(Reservation*)>& fn) {
    int delivered = 0;
    // Unlike JobQueue::scan, this holds a reference during the callback and drops it afterwards. A
    // callback that keeps the reservation must take its own, as scan_all does: the count goes 1,
    // 2, 1.
    int rc = store_p->scan("R", [&](std::string_view, std::string_view payload) {
        auto* r = new Reservation;
        r->get_ref("int ReservationQueue::scan(int (*)(Reservation*))");
        if (!decodeRecord(payload, *r)) {
            dprintfx(D_ALWAYS, "ReservationQueue: a stored reservation cannot be read; it is skipped.\n");
            r->rel_ref("int ReservationQueue::scan(int (*)(Reservation*))");
            return 0;
        }
        ++delivered;
        int answer = fn ? fn(r) : 0;
        r->rel_ref("int ReservationQueue::scan(int (*)(Reservation*))");
        return answer;
    });
    return rc == QueueStore::kOk ? delivered : -1;
}

int ReservationQueue::scan_all(UiList<Reservation>& out) {
    return scan(std::function<int(Reservation*)>([&](Reservation* r) {
        r->get_ref("int ReservationQueue::scan_all(UiList<Reservation>&)"); // the list's
        out.insert_last(r);
        return 0;
    }));
}

// ---- fair share -------------------------------------------------------------

std::span<const TqField<FairShare>> FairShare::fieldTable() {
    static const TqField<FairShare> t[] = {
        {TQS_FsName, RC_ALL, &FairShare::name},
        {TQS_FsType, RC_ALL, &FairShare::type},
        {TQS_FsCpu, RC_ALL, &FairShare::cpu},
        {TQS_FsBgCpu, RC_ALL, &FairShare::bgCpu},
        {TQS_FsTimeStamp, RC_ALL, &FairShare::timeStamp},
    };
    return t;
}

string FairShare::key() const {
    // A type other than 1 counts as a user. The table files an entry under the key it had when
    // added, so name and type must not change while it is there.
    string k = type == 1 ? "GROUP_" : "USER_";
    k += name;
    return k;
}

FairShareQueue::FairShareQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg)
    : JobQueue(path, flags, mode, cb, arg, 3) {}

int FairShareQueue::store(FairShare& fs) {
    std::string b = encodeRecord(fs);
    if (b.empty()) return -1;
    std::lock_guard<std::mutex> g(lock_);
    // clear() and scan() select by the prefix F, so the key made here has to begin with it.
    return store_p->put(tq::queue::fairShareKey(fs.key().view()), b, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int FairShareQueue::eliminate(FairShare& fs) {
    std::lock_guard<std::mutex> g(lock_);
    return store_p->erase(tq::queue::fairShareKey(fs.key().view()), TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int FairShareQueue::clear() {
    tq::queue::WriteBatch b;
    b.erasePrefix("F");
    std::lock_guard<std::mutex> g(lock_);
    return store_p->commit(b, TQ_FUNC) == QueueStore::kOk ? 0 : -1;
}

int FairShareQueue::scan(const std::function<int(FairShare*)>& fn) {
    int delivered = 0;
    // lock_ is not taken here: the callback of readFairShareQueue takes the table's lock, and
    // do_add and update_all take the table's lock before the queue's.
    int rc = store_p->scan("F", [&](std::string_view, std::string_view payload) {
        auto* fs = new FairShare;
        fs->get_ref("int FairShareQueue::scan()");
        if (!decodeRecord(payload, *fs)) {
            dprintfx(D_ALWAYS, "FAIRSHARE: a stored fair-share entry cannot be read; it is skipped.\n");
            fs->rel_ref("int FairShareQueue::scan()");
            return 0;
        }
        ++delivered;
        int answer = fn ? fn(fs) : 0;
        fs->rel_ref("int FairShareQueue::scan()");
        return answer;
    });
    return rc == QueueStore::kOk ? delivered : -1;
}

// Drops the table's references only; records in a queue stay. The joined label is a temporary that
// lives until clear() returns, as the write hold needs.
FairShareHashtable::~FairShareHashtable() { clear((name_ + " Destructor").c_str()); }

void FairShareHashtable::do_add(FairShare* fs, FairShareQueue* q) {
    if (!fs) return;
    std::lock_guard<std::mutex> g(lock_);
    std::string k(fs->key().view());
    auto it = table_.find(k);
    FairShare* kept = fs;
    if (it == table_.end()) {
        fs->get_ref(TQ_FUNC);
        table_[k] = fs;
    } else if (it->second != fs) {
        // Another object under the same key is merged into the one kept: cpu 10 and 5 give 15,
        // times 100 and 90 leave 100. Adding the very same object again skips this, or its usage
        // would double.
        kept = it->second;
        kept->cpu += fs->cpu;
        kept->bgCpu += fs->bgCpu;
        if (fs->timeStamp > kept->timeStamp) kept->timeStamp = fs->timeStamp;
    }
    // Stores `kept`, not `fs`, so that the record has the merged totals. A failed store is logged
    // and the change stays in memory.
    if (q && q->store(*kept) < 0)
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: cannot store the entry %s.\n", name_.c_str(), k.c_str());
}

FairShare* FairShareHashtable::find(const string& key) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = table_.find(std::string(key.view()));
    // No reference is taken for the caller, so the pointer is good only while the table keeps the
    // entry; entries() hands out references.
    return it == table_.end() ? nullptr : it->second;
}

void FairShareHashtable::do_clear() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [k, fs] : table_) fs->rel_ref(TQ_FUNC);
    table_.clear();
}

int FairShareHashtable::do_clear_db(FairShareQueue* q) {
    do_clear();
    return q ? q->clear() : 0;
}

int FairShareHashtable::readFairShareQueue(FairShareQueue* q) {
    if (!q) return -1;
    return q->scan([&](FairShare* fs) {
        // Without a queue argument, loading does not write back what it reads. Known keys are
        // merged, so loading a stored cpu of 10 over an entry that already has 10 gives 20: start
        // from an empty table.
        do_add(fs);
        return 0;
    });
}

int FairShareHashtable::update_all(FairShareQueue* q) {
    if (!q) return -1;
    std::lock_guard<std::mutex> g(lock_);
    int rc = 0;
    // A failed entry does not stop the rest; -1 says that at least one was not stored.
    for (auto& [k, fs] : table_)
        if (q->store(*fs) < 0) rc = -1;
    return rc;
}
