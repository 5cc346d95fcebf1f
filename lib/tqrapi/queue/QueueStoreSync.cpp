// QueueStore: the writing of groups of changes (one leader writes and syncs
// the groups that wait), and the fold of the journal into a new image.
#include "tqrapi/queue/QueueStoreInternal.h"

namespace tq::queue {

// ------------------------------------------------------------------ writing

int QueueStore::commitOps(std::vector<WriteBatch::Op> ops, const char* fn, bool probe, const LockedStep* underLock,
                          uint64_t* unsyncedTicket, bool keep) {
    for (const auto& op : ops) {
        if (op.kind != WriteBatch::ErasePrefix && op.key.empty()) {
            // A caller's mistake, not a failure of the files: no error state, no
            // callback.  The file format has no empty keys.
            dprintfx(D_ALWAYS, "%s: a record of %s cannot have an empty key.\n", fn ? fn : "QueueStore", path_.c_str());
            return kFailed;
        }
    }
    Pending p;
    p.sync = unsyncedTicket == nullptr;
    p.keep = p.sync || keep;
    if (!underLock && !encodeBody(ops, &p.body, &p.ops)) {
        fail(EFBIG, fn, "store a change too large for one journal entry");
        return kFailed;
    }
    if (!underLock) p.bodyCrc = crc32cOf(p.body);

    std::unique_lock<std::mutex> lk(m_);
    if (readOnly_) {
        lk.unlock();
        fail(EROFS, probe ? nullptr : fn, "write to " + dirPath_);
        return kFailed;
    }
    if (failNext_ > 0) {
        --failNext_;
        // Kept as a failed group write keeps it (the hook's failure comes
        // at once, not in journal order: for tests that write one at a time).
        if (p.keep && !probe && !underLock) keepUnwrittenLocked(p);
        lk.unlock();
        fail(EIO, probe ? nullptr : fn, "write to " + dirPath_ + " (refused by the test hook)");
        return kFailed;
    }
    if (underLock) {
        // The change is made up while the lock is held, so that its place in the
        // journal matches the order in which such changes were made up.
        if (!(*underLock)(ops)) return kFailed;
        encodeBody(ops, &p.body, &p.ops);
        p.bodyCrc = crc32cOf(p.body);
    }
    p.seq = ++seq_;
    queue_.push_back(&p);
    bool led = false;
    waitPendingLocked(lk, p, &led);
    // The writer that finds the journal past its limit folds it; the others
    // go on meanwhile.
    if (led && p.state == 0 && foldDueLocked()) autoFold(lk);
    int state = p.state;
    int err = p.err;
    const bool kept = !unwritten_.ops.empty();
    lk.unlock();
    if (state == 0) {
        if (unsyncedTicket) *unsyncedTicket = p.seq;
        succeed();
        // The file takes writes again: what failed before follows at once,
        // whoever asks (a drained schedd does not check its spool).
        if (kept && !probe) writeUnwritten();
        return kOk;
    }
    fail(err, probe ? nullptr : fn, "write to " + dirPath_);
    return kFailed;
}

void QueueStore::waitPendingLocked(std::unique_lock<std::mutex>& lk, Pending& p, bool* led) {
    while (p.state == 1) {
        if (!leaderActive_) {
            leaderActive_ = true;
            flushLocked(lk, &p);
            leaderActive_ = false;
            cv_.notify_all();
            *led = true;
        } else {
            cv_.wait(lk);
        }
    }
}

int QueueStore::sync(uint64_t ticket, const char* fn) {
    std::unique_lock<std::mutex> lk(m_);
    if (ticket <= durableSeq_) return kOk;
    int err = EIO;
    if (failNext_ > 0) {
        // The test hook: as if the fdatasync had failed.
        --failNext_;
        doubtLocked();
    } else if (ticket > doubtSeq_) {
        Pending p;
        p.write = false;
        p.seq = ticket;
        queue_.push_back(&p);
        bool led = false;
        waitPendingLocked(lk, p, &led);
        if (p.state == 0 && ticket <= durableSeq_) return kOk;
        err = p.err ? p.err : EIO;
    }
    // A sync that failed once leaves what it covered in doubt: a later
    // fdatasync that works does not prove that those pages reached the disk.
    lk.unlock();
    fail(err, fn ? fn : "QueueStore::sync", "sync " + dirPath_);
    return kFailed;
}

void QueueStore::flushLocked(std::unique_lock<std::mutex>& lk, Pending* mine) {
    std::vector<Pending*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    if (batch.empty()) return;
    int err = 0;
    if (journalTailDirty_) {
        if (::ftruncate(journalFd_, off_t(journalEnd_)) == 0)
            journalTailDirty_ = false;
        else
            err = errno;
    }
    uint64_t start = journalEnd_;
    uint32_t chain = journalChain_;
    bool needSync = false;
    bool unsyncedWrites = false;
    uint64_t lastSeq = writtenSeq_;
    if (err == 0) {
        std::vector<std::string_view> parts;
        parts.reserve(batch.size() * 2);
        for (Pending* p : batch) {
            // A sync alone for changes that an earlier fdatasync covered already
            // (its waiter queued while that one ran) needs none of its own.
            if (p->sync && (p->write || p->seq > durableSeq_)) needSync = true;
            if (!p->write) continue;
            if (!p->sync) unsyncedWrites = true;
            p->header = entryHeader(p->seq, uint32_t(p->body.size()), p->bodyCrc, chain);
            chain = entryChain(p->header);
            parts.emplace_back(p->header);
            parts.emplace_back(p->body);
            lastSeq = p->seq;
        }
        lk.unlock();
        if (!parts.empty()) err = writeAllAt(journalFd_, parts, start);
        if (err == 0 && needSync && unsyncedWrites) {
            // Writers that asked for no sync go on once their entries are
            // written, not after the group's fdatasync.
            lk.lock();
            applyBatchLocked(batch, start, chain, lastSeq, false, false);
            // Those that are done may be gone once woken: only the others
            // are looked at again.
            std::vector<Pending*> waiting;
            for (Pending* p : batch)
                if (p->state == 1) waiting.push_back(p);
            if (mine && mine->state == 0) {
                // The leader asked for no sync (it may hold a lock that others
                // wait for): the sync is left to the writers that want it.  Their
                // entries are written; each waits again as a sync alone, its
                // change kept until the sync covers it.
                for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
                    Pending* p = *it;
                    if (p->write && p->keep) awaitingSync_.emplace(p->seq, opsOf(*p));
                    p->write = false;
                    queue_.push_front(p);
                }
                cv_.notify_all();
                return;
            }
            cv_.notify_all();
            lk.unlock();
            const int syncErr = ::fdatasync(journalFd_) != 0 ? errno : 0;
            lk.lock();
            ++stats_.syncs;
            finishSyncLocked(waiting, syncErr);
            return;
        }
        if (err == 0 && needSync && ::fdatasync(journalFd_) != 0) err = errno;
        lk.lock();
        if (needSync) ++stats_.syncs;
    }
    if (err == 0) {
        applyBatchLocked(batch, start, chain, lastSeq, true, needSync);
        // One fdatasync covers every entry written before it.
        if (needSync) markDurableLocked();
    } else {
        uint64_t bytes = 0;
        for (Pending* p : batch)
            if (p->write) bytes += p->header.size() + p->body.size();
        failedBytes_ = std::max(failedBytes_, bytes);
        // Nothing of this group counts; cut it off so that later entries follow
        // the last good one.
        if (::ftruncate(journalFd_, off_t(start)) != 0) journalTailDirty_ = true;
        // Entries written earlier without a sync may not have reached the disk;
        // those the store keeps go before this group's, in journal order.
        if (needSync) doubtLocked();
        for (Pending* p : batch) {
            p->state = -1;
            p->err = err;
            // A synced change that failed: its caller goes on without it (a
            // step's state, a job's end) and the files would keep the old
            // record, read back after a restart as if the change had never
            // been.  An unsynced one (a new job) is the caller's to refuse.
            if (p->write && p->keep && !p->rewrite) keepUnwrittenLocked(*p);
        }
    }
}

void QueueStore::applyBatchLocked(const std::vector<Pending*>& batch, uint64_t start, uint32_t chain, uint64_t lastSeq,
                                  bool allDone, bool durable) {
    uint64_t off = start;
    for (Pending* p : batch) {
        // Entries that wait for the group's sync are done after it.
        if (allDone || !p->sync) p->state = 0;
        if (!p->write) continue;
        if (p->rewrite) {
            unwritten_ = Unwritten();
        } else if (!unwritten_.ops.empty()) {
            // Written again after what is kept, so that the rewrite does
            // not undo it.
            keepUnwrittenLocked(*p);
        }
        applyLocked(p->ops, off);
        off += p->header.size() + p->body.size();
        ++stats_.commits;
        if (!p->sync && p->keep && !durable) awaitingSync_.emplace(p->seq, opsOf(*p));
    }
    journalEnd_ = off;
    journalChain_ = chain;
    writtenSeq_ = lastSeq;
}

void QueueStore::finishSyncLocked(const std::vector<Pending*>& waiting, int syncErr) {
    if (syncErr == 0) {
        markDurableLocked();
        for (Pending* p : waiting) p->state = 0;
        return;
    }
    // The group is in the journal, but a sync that failed proves nothing of
    // it: every entry since the last good sync is in doubt, and the changes
    // of this group that asked for the sync are kept to be written again
    // (they are in the index already: readers see them, as they will once
    // the rewrite is on disk).
    doubtLocked();
    for (Pending* p : waiting) {
        p->state = -1;
        p->err = syncErr;
        if (p->write && p->keep && !p->rewrite) keepUnwrittenLocked(*p);
    }
}

void QueueStore::doubtLocked() {
    doubtSeq_ = std::max(doubtSeq_, writtenSeq_);
    for (auto& [seq, kept] : awaitingSync_) keepUnwrittenLocked(std::move(kept));
    awaitingSync_.clear();
}

std::vector<WriteBatch::Op> QueueStore::opsOf(const Pending& p) {
    std::vector<WriteBatch::Op> out;
    out.reserve(p.ops.size());
    for (const OpView& v : p.ops) {
        WriteBatch::Op op{v.kind, std::string(v.key), {}};
        if (v.kind == WriteBatch::Put) op.record.assign(p.body, v.recOffset - kEntryHeaderSize, v.recLen);
        out.push_back(std::move(op));
    }
    return out;
}

void QueueStore::markDurableLocked() {
    durableSeq_ = std::max(durableSeq_, writtenSeq_);
    awaitingSync_.erase(awaitingSync_.begin(), awaitingSync_.upper_bound(durableSeq_));
}

void QueueStore::keepUnwrittenLocked(const Pending& p) { keepUnwrittenLocked(opsOf(p)); }

void QueueStore::keepUnwrittenLocked(std::vector<WriteBatch::Op> ops) {
    auto under = [](const std::string& key, const std::string& prefix) {
        return key.compare(0, prefix.size(), prefix) == 0;
    };
    for (WriteBatch::Op& op : ops) {
        if (op.kind == WriteBatch::ErasePrefix) {
            // Replaces every earlier change of a key under the prefix.
            for (auto it = unwritten_.ops.begin(); it != unwritten_.ops.end();) {
                if (!under(it->key, op.key)) {
                    ++it;
                    continue;
                }
                if (it->kind != WriteBatch::ErasePrefix) unwritten_.byKey.erase(it->key);
                it = unwritten_.ops.erase(it);
            }
            unwritten_.ops.push_back(std::move(op));
            continue;
        }
        auto known = unwritten_.byKey.find(op.key);
        if (known != unwritten_.byKey.end()) {
            unwritten_.ops.erase(known->second);
            unwritten_.byKey.erase(known);
        }
        const std::string key = op.key;
        unwritten_.ops.push_back(std::move(op));
        unwritten_.byKey[key] = std::prev(unwritten_.ops.end());
    }
}

int QueueStore::writeUnwritten() {
    std::unique_lock<std::mutex> lk(m_);
    if (unwritten_.ops.empty()) return kOk;
    acquireLeaderLocked(lk);
    // Every change queued before goes first: the rewrite follows them in the
    // journal, and nothing else is written until it is done.
    while (!queue_.empty()) flushLocked(lk);
    int rc = kFailed;
    int err = EFBIG;
    Pending p;
    p.rewrite = true;
    std::vector<WriteBatch::Op> ops(unwritten_.ops.begin(), unwritten_.ops.end());
    if (failNext_ > 0) {
        --failNext_;
        err = EIO;
    } else if (!unwritten_.ops.empty() && encodeBody(ops, &p.body, &p.ops)) {
        p.bodyCrc = crc32cOf(p.body);
        p.seq = ++seq_;
        queue_.push_back(&p);
        flushLocked(lk);
        err = p.err;
        if (p.state == 0) rc = kOk;
    } else if (unwritten_.ops.empty()) {
        rc = kOk;
    }
    releaseLeaderLocked();
    const size_t left = unwritten_.ops.size();
    lk.unlock();
    if (rc == kOk) {
        if (!ops.empty())
            dprintfx(D_ALWAYS, "QueueStore: %zu changes of %s that could not be written before are written now.\n",
                     ops.size(), path_.c_str());
        succeed();
        return kOk;
    }
    fail(err ? err : EIO, nullptr, "write again the " + std::to_string(left) + " changes kept for " + dirPath_);
    return kFailed;
}

void QueueStore::acquireLeaderLocked(std::unique_lock<std::mutex>& lk) {
    cv_.wait(lk, [this] { return !leaderActive_; });
    leaderActive_ = true;
}

void QueueStore::releaseLeaderLocked() {
    leaderActive_ = false;
    cv_.notify_all();
}

bool QueueStore::foldDueLocked() const {
    return !readOnly_ && !folding_ && inPlaceScans_ == 0 && journalEnd_ > nextCheckpointAt_;
}

void QueueStore::autoFold(std::unique_lock<std::mutex>& lk) {
    int err = 0;
    std::string what;
    if (fold(lk, &err, &what) != kOk) {
        // The changes are safe in the journal; try again once it has grown by
        // another limit.
        dprintfx(D_ALWAYS, "QueueStore: cannot fold the journal of %s: %s: %s\n", path_.c_str(), what.c_str(),
                 std::strerror(err));
        nextCheckpointAt_ = journalEnd_ + journalLimit_;
    }
}

// Writes the live records into a new "<path>.pag" and empties the journal.
// The bulk of the copy runs without the lock, from a snapshot of the index,
// so that readers and writers go on meanwhile; what changed in the meantime
// is brought over at the end under the lock, while no group is being written.
int QueueStore::fold(std::unique_lock<std::mutex>& lk, int* err, std::string* what) {
    folding_ = true;
    std::vector<std::pair<std::string, Loc>> snapshot(index_.begin(), index_.end());
    const uint64_t cut = journalEnd_; // entries below this are in the snapshot
    std::string tmp = pagPath_ + ".tmp";
    struct stat old;
    mode_t mode = mode_;
    bool haveOld = ::stat(pagPath_.c_str(), &old) == 0;
    if (haveOld) mode = old.st_mode & 07777;
    lk.unlock();

    GDBM_FILE nf = nullptr;
    GDBM_FILE src = nullptr;
    bool leader = false;
    auto finish = [&](int rc, int e, const std::string& w) -> int {
        if (nf) gdbm_close(nf);
        if (src) gdbm_close(src);
        if (rc != kOk) {
            ::unlink(tmp.c_str());
            *err = e;
            *what = w;
        }
        if (!lk.owns_lock()) lk.lock();
        if (leader) releaseLeaderLocked();
        folding_ = false;
        cv_.notify_all();
        return rc;
    };
    auto copy = [&](GDBM_FILE from, const std::string& key, const Loc& loc, std::string* stored, int* e) -> int {
        int rc = readStored(from, key, loc, stored, e);
        if (rc != kOk) return rc;
        // Damaged records are copied as they are, so they stay visible to scans.
        errno = 0;
        if (gdbm_store(nf, toDatum(key), toDatum(*stored), GDBM_REPLACE) != 0) {
            *e = gdbmErrno();
            return kFailed;
        }
        return kOk;
    };

    ::unlink(tmp.c_str());
    errno = 0;
    nf = gdbm_open(tmp.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_CLOEXEC | GDBM_NOMMAP, int(mode), nullptr);
    if (!nf) return finish(kFailed, gdbmErrno(), "create " + tmp + " (" + gdbmText() + ")");
    // A handle of its own on the current file: gdbm handles are not shared
    // between threads, and readers keep using the store's.
    errno = 0;
    src = gdbm_open(pagPath_.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    if (!src) return finish(kFailed, gdbmErrno(), "open " + pagPath_ + " (" + gdbmText() + ")");
    std::string stored;
    std::vector<std::pair<std::string, Loc>> lost;
    for (const auto& [key, loc] : snapshot) {
        int e = 0;
        int rc = copy(src, key, loc, &stored, &e);
        if (rc == kCorrupt) lost.emplace_back(key, loc);
        if (rc == kFailed) return finish(kFailed, e, "copy record \"" + key + "\" into " + tmp);
    }
    errno = 0;
    if (gdbm_sync(nf) != 0) return finish(kFailed, gdbmErrno(), "sync " + tmp + " (" + gdbmText() + ")");

    if (foldHook_) foldHook_();
    lk.lock();
    acquireLeaderLocked(lk);
    leader = true;
    // Bring over what changed since the snapshot.
    for (const auto& [key, loc] : index_) {
        if (loc.where != Where::Journal || loc.offset < cut) continue;
        int e = 0;
        int rc = copy(src, key, loc, &stored, &e);
        if (rc == kCorrupt) lost.emplace_back(key, loc);
        if (rc == kFailed) return finish(kFailed, e, "copy record \"" + key + "\" into " + tmp);
    }
    for (const auto& [key, loc] : snapshot)
        if (!index_.count(key)) gdbm_delete(nf, toDatum(key));
    errno = 0;
    if (gdbm_sync(nf) != 0) return finish(kFailed, gdbmErrno(), "sync " + tmp + " (" + gdbmText() + ")");
    int fd = gdbm_fdesc(nf);
    if (haveOld) {
        if (::fchmod(fd, mode) != 0) return finish(kFailed, errno, "set the mode of " + tmp);
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return finish(kFailed, errno, "set the owner of " + tmp);
    }
    if (::fsync(fd) != 0) return finish(kFailed, errno, "sync " + tmp);
    errno = 0;
    int closed = gdbm_close(nf);
    nf = nullptr;
    if (closed != 0) return finish(kFailed, gdbmErrno(), "close " + tmp);
    if (::rename(tmp.c_str(), pagPath_.c_str()) != 0) return finish(kFailed, errno, "rename " + tmp);
    // From here the new file is the queue; the journal entries still on disk
    // describe changes it already holds, and replaying them again is harmless.
    fsyncDir(pagPath_);
    errno = 0;
    GDBM_FILE img = gdbm_open(pagPath_.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_CLOEXEC, 0, nullptr);
    if (!img) {
        // The old file stays open and, with the journal, still reads correctly.
        return finish(kFailed, gdbmErrno(), "reopen " + pagPath_ + " (" + gdbmText() + ")");
    }
    gdbm_close(db(image_));
    image_ = img;
    imageMap_.reset(); // in-place scans that still hold it keep it mapped
    ++changes_;
    for (const auto& [key, loc] : lost) {
        auto it = index_.find(key);
        if (it == index_.end() || it->second.where != loc.where || it->second.offset != loc.offset) continue;
        dprintfx(D_ALWAYS, "QueueStore: record \"%s\" of %s could not be read back and is dropped.\n", key.c_str(),
                 path_.c_str());
        eraseIndexLocked(it);
    }
    for (auto& [key, loc] : index_) loc = Loc{Where::Image, 0, loc.length};
    ++journalGeneration_;
    if (::ftruncate(journalFd_, 0) == 0) {
        ::fdatasync(journalFd_);
        journalEnd_ = 0;
        journalChain_ = 0;
        journalTailDirty_ = false;
    } else {
        dprintfx(D_ALWAYS, "QueueStore: cannot empty %s: %s\n", dirPath_.c_str(), std::strerror(errno));
    }
    struct stat st;
    imageSize_ = ::stat(pagPath_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    nextCheckpointAt_ = std::max(journalLimit_, imageSize_);
    ++stats_.checkpoints;
    // The new file was synced with every record the index holds.
    markDurableLocked();
    return finish(kOk, 0, "");
}

} // namespace tq::queue
