// Keyed, ordered store of reference-counted records over the B-tree.
//
// T must offer get_ref(const char*) and rel_ref(const char*); K is the key
// type handed to the compare function as a pointer.  The store holds one
// reference on each record it keeps and keeps the record itself.  find,
// enqueue and dequeue take the store lock exclusively; the do_ forms take no
// lock and serve callers that already hold it.  A walk takes the lock
// shared (lock_shared / unlock) and brings a path list of its own.
//
// The lock type needs p() (exclusive), pr() (shared) and v() (release);
// the default is the small gate below, a daemon may plug in its traced
// semaphore type (BTreeManager<Job, string, Semaphore>) and take traced
// holds through lock().
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "tqrapi/text/BTree.h"

// Read/write gate with the p/pr/v calling convention: v releases whichever
// hold the calling thread took.
class TqRwGate {
public:
    void p() {
        std::unique_lock<std::mutex> g(m_);
        ++waiting_writers_;
        cv_.wait(g, [&] { return state_ == 0; });
        --waiting_writers_;
        state_ = -1;
    }
    void pr() {
        std::unique_lock<std::mutex> g(m_);
        // Waiting writers go first, so a stream of readers cannot starve one.
        cv_.wait(g, [&] { return state_ >= 0 && waiting_writers_ == 0; });
        ++state_;
    }
    void v() {
        std::lock_guard<std::mutex> g(m_);
        if (state_ < 0)
            state_ = 0;
        else if (state_ > 0)
            --state_;
        cv_.notify_all();
    }
    // Shared holders now (-1: held exclusively).
    int state() const {
        std::lock_guard<std::mutex> g(m_);
        return state_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int state_ = 0;
    int waiting_writers_ = 0;
};

template <class T, class K, class Lock = TqRwGate>
class BTreeManager {
public:
    using compare_fn = int (*)(void*, void*);
    using PList = BT_Path::PList;

    explicit BTreeManager(compare_fn compare) : tree_(compare), path_(&tree_) {}
    // Passes the remaining arguments to the lock's constructor.
    template <class... LockArgs>
    BTreeManager(compare_fn compare, LockArgs&&... lock_args)
        : lock_(std::forward<LockArgs>(lock_args)...), tree_(compare), path_(&tree_) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;
    // Records still stored are neither released nor deleted.
    ~BTreeManager() = default;

    T* find(K* key) {
        lock_.p();
        T* r = do_find(key);
        lock_.v();
        return r;
    }
    int enqueue(T* record, K* key) {
        lock_.p();
        int r = do_enqueue(record, key);
        lock_.v();
        return r;
    }
    int dequeue(K* key) {
        lock_.p();
        int r = do_dequeue(key);
        lock_.v();
        return r;
    }

    T* do_find(K* key) { return do_find(path_.own_path(), key); }
    int do_enqueue(T* record, K* key) { return do_enqueue(path_.own_path(), record, key); }
    int do_dequeue(K* key) { return do_dequeue(path_.own_path(), key); }

    template <class PathVec>
    T* do_find(PathVec& path, K* key) {
        T* r = static_cast<T*>(path_.locate_value(path, key));
        if (r) r->get_ref(nullptr);
        return r;
    }
    template <class PathVec>
    int do_enqueue(PathVec& path, T* record, K* key) {
        if (!record) return 0;
        void* k = key ? static_cast<void*>(key) : static_cast<void*>(record);
        if (path_.locate_value(path, k)) return 0;
        if (!path_.insert_element(path, record)) return 0;
        record->get_ref(nullptr);
        return 1;
    }
    template <class PathVec>
    int do_dequeue(PathVec& path, K* key) {
        T* r = static_cast<T*>(path_.locate_value(path, key));
        if (!r) return 0;
        if (!path_.delete_element(path)) return 0;
        r->rel_ref(nullptr);
        return 1;
    }

    // Walks in compare order; the caller holds the lock (shared at least).
    template <class PathVec>
    T* locate_first(PathVec& path) {
        return static_cast<T*>(path_.locate_first(path));
    }
    template <class PathVec>
    T* locate_next(PathVec& path) {
        return static_cast<T*>(path_.locate_next(path));
    }

    void lock_exclusive() { lock_.p(); }
    void lock_shared() { lock_.pr(); }
    void unlock() { lock_.v(); }
    Lock& lock() { return lock_; }

    // The number of stored records.
    int count() const { return tree_.count(); }
    BTree& tree() { return tree_; }
    BT_Path& path() { return path_; }

private:
    Lock lock_;
    BTree tree_;
    BT_Path path_;
};
