// QueueStore: jobs and their steps as records, and the numbering of jobs.
#include "tqrapi/queue/QueueStoreInternal.h"

namespace tq::queue {

// ------------------------------------------------------------------- jobs

namespace {

// The job and exactly these steps (older steps beyond them go).
WriteBatch jobBatch(int key, std::string_view job, const std::vector<std::string>& steps) {
    WriteBatch b;
    b.erasePrefix(stepPrefix(key));
    b.put(jobKey(key), job);
    for (size_t i = 0; i < steps.size(); ++i) b.put(stepKey(key, int(i)), steps[i]);
    return b;
}

} // namespace

int QueueStore::storeJob(int key, std::string_view job, const std::vector<std::string>& steps, const char* fn) {
    WriteBatch b = jobBatch(key, job, steps);
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::storeJob");
}

int QueueStore::storeJobUnsynced(int key, std::string_view job, const std::vector<std::string>& steps, uint64_t* ticket,
                                 const char* fn, std::string_view carried) {
    WriteBatch b = jobBatch(key, job, steps);
    if (!carried.empty()) b.put(carriedKey(key), carried);
    uint64_t t = 0;
    int rc = commitOps(std::move(b.ops_), fn ? fn : "QueueStore::storeJob", false, nullptr, &t);
    if (ticket) *ticket = t;
    return rc;
}

int QueueStore::updateJob(int key, std::string_view job, const char* fn) {
    return put(jobKey(key), job, fn ? fn : "QueueStore::updateJob");
}

int QueueStore::updateStep(int key, int index, std::string_view step, const char* fn) {
    return put(stepKey(key, index), step, fn ? fn : "QueueStore::updateStep");
}

int QueueStore::updateStepUnsynced(int key, int index, std::string_view step, uint64_t* ticket, const char* fn) {
    WriteBatch b;
    b.put(stepKey(key, index), step);
    uint64_t t = 0;
    int rc = commitOps(std::move(b.ops_), fn ? fn : "QueueStore::updateStep", false, nullptr, &t, true);
    if (ticket) *ticket = t;
    return rc;
}

int QueueStore::dropCarried(const std::vector<int>& keys, const char* fn) {
    if (keys.empty()) return kOk;
    WriteBatch b;
    for (int key : keys) b.erase(carriedKey(key));
    uint64_t t = 0;
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::dropCarried", false, nullptr, &t);
}

int QueueStore::terminateJob(int key, const char* fn) {
    WriteBatch b;
    b.erase(jobKey(key));
    b.erasePrefix(stepPrefix(key));
    b.erase(carriedKey(key));
    return commitOps(std::move(b.ops_), fn ? fn : "QueueStore::terminateJob");
}

int QueueStore::fetchJob(int key, std::string* job, std::vector<StepRecord>* steps, const char* fn) {
    std::string prefix = stepPrefix(key);
    int err = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lk(m_);
        rc = fetchLocked(jobKey(key), job, &err, true);
        if (rc == kOk && steps) {
            steps->clear();
            std::vector<std::pair<int, std::string>> found;
            for (auto it = index_.lower_bound(prefix); it != index_.end() && startsWith(it->first, prefix); ++it) {
                int k = 0;
                int i = 0;
                if (parseStepKey(it->first, &k, &i) && k == key) found.emplace_back(i, it->first);
            }
            std::sort(found.begin(), found.end());
            std::string payload;
            for (const auto& [i, skey] : found) {
                int src = fetchLocked(skey, &payload, &err, true);
                if (src == kFailed) {
                    rc = kFailed;
                    break;
                }
                if (src == kOk) steps->push_back(StepRecord{i, payload});
            }
        }
    }
    if (rc == kFailed) fail(err, fn ? fn : "QueueStore::fetchJob", "read " + path_);
    return rc;
}

int QueueStore::scanJobs(const JobFn& fn, ScanStats* stats) {
    std::vector<StepRecord> records;
    return scanJobsInPlace(
        [&](int key, std::string_view job, const std::vector<StepView>& steps) {
            records.clear();
            for (const StepView& v : steps) records.push_back(StepRecord{v.index, std::string(v.data)});
            return fn(key, job, records);
        },
        nullptr, stats);
}

int QueueStore::scanJobsInPlace(const JobViewFn& fn, const std::function<void()>& finish, ScanStats* stats) {
    // Where each record lies, taken at one moment; the views are made from
    // these places as long as the index has not changed since (a change
    // counts in changes_), and from a fresh look-up otherwise.
    struct Place {
        int key;
        int index; // of the step; -1 for the job record
        std::string name;
        Loc loc;
        bool checked = false; // `check` holds the record's check, made up front
        RecordCheck check = RecordCheck::Short;
    };
    ScratchVector<Place> jobs;
    ScratchVector<Place> steps;
    std::shared_ptr<const ImageMap> image;
    // The records still in the journal are read through one mapping of it,
    // not one read each.
    JournalCopy copy;
    uint64_t changes = 0;
    // With `finish`, no fold from here to the end of the scan: the journal is
    // only appended to and the image stays the same file, so the views hold
    // to the end.  Without, a record of the journal is copied under the lock
    // (a fold may cut the journal as soon as the lock is let go).
    const bool hold = bool(finish);
    {
        std::unique_lock<std::mutex> lk(m_);
        if (hold) {
            cv_.wait(lk, [this] { return !folding_; });
            ++inPlaceScans_;
        }
        for (auto it = index_.lower_bound("J"); it != index_.end() && it->first[0] == 'J'; ++it) {
            int k = 0;
            if (parseJobKey(it->first, &k)) jobs.push_back(Place{k, -1, it->first, it->second});
        }
        for (auto it = index_.lower_bound("S"); it != index_.end() && it->first[0] == 'S'; ++it) {
            int k = 0;
            int i = 0;
            if (parseStepKey(it->first, &k, &i)) steps.push_back(Place{k, i, it->first, it->second});
        }
        image = imageMap_;
        changes = changes_;
        copy.generation = journalGeneration_;
        if (journalEnd_ > 0 && journalEnd_ <= SIZE_MAX) {
            void* map = ::mmap(nullptr, size_t(journalEnd_), PROT_READ, MAP_SHARED, journalFd_, 0);
            if (map != MAP_FAILED) {
                copy.data = static_cast<const char*>(map);
                copy.size = size_t(journalEnd_);
            }
        }
    }
    struct EndScan {
        QueueStore* self;
        bool hold;
        ~EndScan() {
            if (!hold) return;
            std::lock_guard<std::mutex> lk(self->m_);
            --self->inPlaceScans_;
            self->cv_.notify_all();
        }
    } endScan{this, hold};
    // Into job and step order (the index holds them in byte order), by a
    // small key each rather than moving the places about.
    auto inOrder = [](ScratchVector<Place>& places) {
        ScratchVector<std::pair<uint64_t, uint32_t>> order;
        order.reserve(places.size());
        for (size_t i = 0; i < places.size(); ++i)
            order.emplace_back(uint64_t(uint32_t(places[i].key)) << 32 | (uint32_t(places[i].index) + 1u), uint32_t(i));
        std::sort(order.begin(), order.end());
        ScratchVector<Place> sorted;
        sorted.reserve(places.size());
        for (const auto& o : order) sorted.push_back(std::move(places[o.second]));
        places.swap(sorted);
    };
    inOrder(jobs);
    inOrder(steps);

    // The stored value at the place taken above, when it is mapped.
    auto mapped = [&](const Place& p, std::string_view* stored) {
        if (p.loc.where == Where::Image && p.loc.offset != 0 && image) {
            *stored = std::string_view(image->data + p.loc.offset, p.loc.length);
            return true;
        }
        if (p.loc.where == Where::Journal && copy.data && p.loc.offset + p.loc.length <= copy.size) {
            *stored = std::string_view(copy.data + p.loc.offset, p.loc.length);
            return true;
        }
        return false;
    };
    if (hold) {
        // The mapped records are checked up front by a few threads: the
        // checksums are most of the scan's own work.  (Without `finish`, a
        // fold may cut the journal under them.)
        ScratchVector<Place*> all;
        all.reserve(jobs.size() + steps.size());
        for (Place& p : jobs) all.push_back(&p);
        for (Place& p : steps) all.push_back(&p);
        auto checkRange = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                std::string_view stored;
                if (!mapped(*all[i], &stored)) continue;
                all[i]->check = checkRecord(all[i]->name, stored);
                all[i]->checked = true;
            }
        };
        const size_t helpers = all.size() < 4096 ? 0 : std::min<size_t>(3, std::thread::hardware_concurrency());
        const size_t share = all.size() / (helpers + 1);
        std::vector<std::thread> threads;
        size_t from = 0;
        for (size_t t = 0; t < helpers; ++t, from += share) {
            try {
                threads.emplace_back(checkRange, from, from + share);
            } catch (const std::system_error&) {
                break; // the rest is checked here
            }
        }
        checkRange(from, all.size());
        for (std::thread& t : threads) t.join();
    }

    // Records read through a fresh look-up (the index changed meanwhile, or
    // the record is not mapped), and without `finish` those of the journal:
    // kept here until the scan is over (without `finish`, until the next job).
    std::deque<std::string> copies;
    // kOk with a view of the payload, kNotFound, kCorrupt (reported) or kFailed.
    auto view = [&](const Place& p, std::string_view* payload, int* err) -> int {
        std::string_view stored;
        if (changes_ == changes && mapped(p, &stored)) {
            if (!hold && p.loc.where == Where::Journal) stored = copies.emplace_back(stored);
        } else {
            std::string& c = copies.emplace_back();
            int rc = fetchLocked(p.name, &c, err, true, &copy);
            *payload = c;
            return rc;
        }
        RecordCheck c = p.checked ? p.check : checkRecord(p.name, stored);
        if (c != RecordCheck::Ok) {
            dprintfx(D_ALWAYS, "QueueStore: record \"%s\" of %s is damaged (%s); it is skipped.\n", p.name.c_str(),
                     path_.c_str(), recordCheckText(c));
            return kCorrupt;
        }
        *payload = stored.substr(kRecordHeaderSize);
        return kOk;
    };

    ScanStats local;
    size_t si = 0;
    std::string_view job;
    std::string_view payload;
    std::vector<StepView> records;
    int result = kOk;
    for (const Place& jp : jobs) {
        while (si < steps.size() && steps[si].key < jp.key) ++si; // steps without a job
        records.clear();
        if (!hold) copies.clear();
        int err = 0;
        int rc;
        {
            std::lock_guard<std::mutex> lk(m_);
            rc = view(jp, &job, &err);
            for (; si < steps.size() && steps[si].key == jp.key; ++si) {
                if (rc != kOk) continue;
                int src = view(steps[si], &payload, &err);
                if (src == kFailed) {
                    rc = kFailed;
                } else if (src == kCorrupt) {
                    ++local.bad;
                } else if (src == kOk) {
                    records.push_back(StepView{steps[si].index, payload});
                }
            }
        }
        if (rc == kFailed) {
            fail(err, TQ_METHOD, "read " + path_);
            result = kFailed;
            break;
        }
        if (rc == kCorrupt) ++local.bad;
        if (rc != kOk) continue;
        ++local.delivered;
        if (fn(jp.key, job, records) != 0) break;
    }
    if (stats) *stats = local;
    if (finish) finish();
    // The scan has read every page of the image, which the mapping keeps
    // resident in this process although the page cache holds them anyway:
    // they are let go (a later read faults its page back in).
    if (hold && image) ::madvise(const_cast<char*>(image->data), image->size, MADV_DONTNEED);
    return result;
}

// -------------------------------------------------------------- numbering

namespace {

// The change that stores the queue header with `next` as its next number.
WriteBatch::Op headerOp(int64_t next) {
    QueueHeader h;
    h.next = next;
    std::string key(kHeaderKey);
    std::string rec = encodeRecord(key, encodeHeader(h));
    return WriteBatch::Op{WriteBatch::Put, std::move(key), std::move(rec)};
}

} // namespace

int QueueStore::getCluster(const char* fn) {
    fn = fn ? fn : "QueueStore::getCluster";
    {
        // A number below the reserved mark is covered by the header on disk
        // already.  While the files fail, every draw goes to the disk, so that
        // a full or broken file system shows at the next number asked for.
        std::lock_guard<std::mutex> lk(m_);
        if (!readOnly_ && !failing_ && failNext_ == 0 && next_ < reservedTo_) return int(next_++);
    }
    // A block is reserved only while the journal has room for the jobs that
    // take its numbers: a full file system shows at the next block, not first
    // when a job is stored.
    if (!readOnly_ && !journalHasRoom(kNumberBlockRoom)) {
        int e = lastErrno();
        fail(e ? e : ENOSPC, fn, "reserve room in " + dirPath_);
        return -1;
    }
    int64_t n = -1;
    int64_t mark = 0;
    bool usedUp = false;
    // The number is drawn and its header queued under one hold of the lock:
    // headers reach the journal in the order the numbers were drawn, so the
    // last header on disk always holds the highest.  The header reserves a
    // block of numbers: the next draws take theirs from it without a write,
    // and after a crash numbering goes on past the whole block.
    LockedStep draw = [&](std::vector<WriteBatch::Op>& ops) {
        if (next_ > INT_MAX) {
            usedUp = true;
            return false;
        }
        n = next_++;
        mark = std::min<int64_t>(int64_t(INT_MAX) + 1, std::max(reservedTo_, next_ + kNumberBlock - 1));
        ops.push_back(headerOp(mark));
        return true;
    };
    int rc = commitOps({}, fn, false, &draw);
    if (usedUp) {
        std::lock_guard<std::mutex> lk(m_);
        errorText_ = std::string(fn) + ": the numbers of " + path_ + " are used up";
    }
    if (rc == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = std::max(reservedTo_, mark);
    }
    return rc == kOk && n > 0 ? int(n) : -1;
}

int QueueStore::setCluster(int n, const char* fn) {
    fn = fn ? fn : "QueueStore::setCluster";
    if (n < 0) return kOk;
    bool needed = true;
    int64_t mark = 0;
    LockedStep raise = [&](std::vector<WriteBatch::Op>& ops) {
        if (int64_t(n) < next_) {
            needed = false;
            return false;
        }
        next_ = int64_t(n) + 1;
        // Inside the reserved block the header on disk covers it already.
        if (next_ <= reservedTo_) {
            needed = false;
            return false;
        }
        mark = next_;
        ops.push_back(headerOp(next_));
        return true;
    };
    int rc = commitOps({}, fn, false, &raise);
    if (rc == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = std::max(reservedTo_, mark);
    }
    return needed ? rc : kOk;
}

// The numbers of the reserved block not handed out go back at a close, so
// that numbering after a clean stop goes on without a gap.
void QueueStore::returnUnusedNumbers() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (readOnly_ || failing_ || next_ >= reservedTo_) return;
    }
    LockedStep back = [&](std::vector<WriteBatch::Op>& ops) {
        if (next_ >= reservedTo_) return false;
        ops.push_back(headerOp(next_));
        return true;
    };
    if (commitOps({}, nullptr, true, &back) == kOk) {
        std::lock_guard<std::mutex> lk(m_);
        reservedTo_ = next_;
    }
}

} // namespace tq::queue
