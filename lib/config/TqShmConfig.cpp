/*
 * Keeps the configuration in a System V shared memory segment, guarded by a one-semaphore set
 * under the same key. The constructor finds or makes both after checking who owns them. A writer
 * then calls lock, startWrite and one writeBuffer per buffer, while a reader calls attachShm and
 * the read methods, which verify the header before using it. The permission bits mark a segment
 * that is still being filled, and startWrite replaces a segment with any other mode. The trusted
 * owner and the wait times are shared by the whole process.
 */
#include "config/TqShmConfig.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tqrapi/log/dprintf.h"

namespace {

constexpr size_t kPage = 4096;

uid_t g_trusted_owner = 0;
int g_ready_wait_ms = 10000;
int g_lock_wait_s = 120;

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. Buffer offsets in the segment
// keep to this grid.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

size_t round_page(size_t n) { return (n + kPage - 1) / kPage * kPage; }

// errno is saved first because building the string may change it. Call this straight after the
// failing call.
std::string err_text(const char* what) {
    int err = errno;
    return std::string(what) + ": " + std::strerror(err);
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into ts, so the loop finishes the
    // wait instead of starting it over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// The result is a valid header with no entries: usedBytes already counts the header, so the first
// buffer lands behind it.
void fill_empty_header(TqShmHeader* h) {
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->magic, TQ_SHM_MAGIC, sizeof h->magic);
    h->version = TQ_SHM_VERSION;
    h->headerSize = sizeof(TqShmHeader);
    h->usedBytes = align8(sizeof(TqShmHeader));
}

} // namespace

// Attach type 1 may create the set and the segment; other values only look for them. Failures are
// left in error_ rather than thrown, and nothing is attached or locked when the constructor
// returns.
TqShmConfig::TqShmConfig(key_t key, int attachType, int, int) : key_(key), attachType_(attachType) {
    if (key == IPC_PRIVATE) {
        error_ = "the private key is not a configuration key";
        return;
    }
    // Ownership first: the semaphore set of a key whose segment belongs to
    // another user is another application's, and is neither waited on nor
    // changed.
    error_ = foreignSegment();
    if (!error_.empty()) return;
    // A creator cannot go on without a semaphore set. A reader can, unless the set was found to be
    // foreign.
    if (!openSemaphore(attachType_ == 1)) {
        if (attachType_ == 1 || foreignSem_) return;
        semId_ = -1; // a segment may outlive its set
    }
    shmId_ = shmget(key_, 0, 0);
    if (shmId_ >= 0) {
        // Made between the check above and now by someone else?
        error_ = foreignSegment();
        if (!error_.empty()) shmId_ = -1;
        return;
    }
    if (errno != ENOENT || attachType_ != 1) {
        error_ = err_text("shmget");
        return;
    }
    // Make the segment under the lock, so that no configurator sees it before
    // its header is in place.
    if (lock() != 0) return;
    // Another creator may have made the segment while this one waited for the lock, so the lookup
    // is repeated before creating.
    shmId_ = shmget(key_, 0, 0);
    if (shmId_ < 0 && errno == ENOENT)
        createSegment(kPage);
    else if (shmId_ < 0)
        error_ = err_text("shmget");
    else if (!(error_ = foreignSegment()).empty())
        shmId_ = -1;
    // The lock covers only the creation. A writer has to take it again before startWrite.
    unlock();
}

// Returns an empty string when the key has no segment or the trusted owner holds it, otherwise the
// reason for refusing. Size 0 and no flags make shmget a pure lookup that creates nothing.
std::string TqShmConfig::foreignSegment() {
    int id = shmget(key_, 0, 0);
    if (id < 0) return {};
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        // Not even readable: certainly not a segment the trusted owner made
        // for every program to read.
        return err_text("shmctl(IPC_STAT)");
    }
    // Both uids must match: the creator uid cannot be changed later, while the owner uid can be
    // handed to someone else.
    if (ds.shm_perm.uid != g_trusted_owner || ds.shm_perm.cuid != g_trusted_owner) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "the segment of key 0x%08x belongs to uid %u, not to uid %u",
                      static_cast<unsigned>(key_), static_cast<unsigned>(ds.shm_perm.uid),
                      static_cast<unsigned>(g_trusted_owner));
        return buf;
    }
    return {};
}

// Gives up only this process's mapping and lock. The segment and the set stay in the kernel for
// other programs until they are removed explicitly.
TqShmConfig::~TqShmConfig() {
    detachShm();
    if (locked_) unlock();
}

// Leaves semId_ usable and returns true, or returns false with foreignSem_ telling whether the set
// must be left alone. A missing set is an error only when `create` is true.
bool TqShmConfig::openSemaphore(bool create) {
    // Linux requires the caller of semctl to define this union itself.
    union semun {
        int val;
        struct semid_ds* buf;
        unsigned short* array;
    };
    semId_ = semget(key_, 1, 0);
    if (semId_ >= 0) {
        // Only a set that the trusted owner made (and still owns) is ours:
        // anyone may make a set under the predictable key first, and waiting on
        // it would hang every start-up.
        struct semid_ds ds;
        semun arg;
        arg.buf = &ds;
        if (semctl(semId_, 0, IPC_STAT, arg) != 0) {
            // A set this process may not even read is one it cannot wait on or
            // change either: a reader goes on without it.
            const bool denied = errno == EACCES;
            error_ = err_text("semctl(IPC_STAT)");
            semId_ = -1;
            foreignSem_ = !denied;
            return false;
        }
        if (ds.sem_perm.cuid != g_trusted_owner || ds.sem_perm.uid != g_trusted_owner) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "the semaphore set of key 0x%08x was made by uid %u, not by uid %u",
                          static_cast<unsigned>(key_), static_cast<unsigned>(ds.sem_perm.cuid),
                          static_cast<unsigned>(g_trusted_owner));
            error_ = buf;
            semId_ = -1;
            foreignSem_ = true;
            return false;
        }
        // A set that another configurator has just made is usable once its
        // maker has raised it for the first time (sem_otime is set then).
        for (int waited = 0; waited < g_ready_wait_ms; waited += 10) {
            if (semctl(semId_, 0, IPC_STAT, arg) != 0) return true;
            if (ds.sem_otime != 0) return true;
            // The wait goes in steps of 10 ms, so the default of 10000 ms allows up to 1000 looks.
            sleep_ms(10);
        }
        // Its maker died before raising it; raise it now, or every configurator
        // of the key would wait for ever.
        dprintfx(D_ALWAYS,
                 "The semaphore set of the configuration key 0x%08x was never made ready; "
                 "releasing it.\n",
                 static_cast<unsigned>(key_));
        // No SEM_UNDO here: the raise must outlast this process.
        struct sembuf up = {0, 1, 0};
        semop(semId_, &up, 1);
        return true;
    }
    if (errno != ENOENT || !create) {
        if (create) error_ = err_text("semget");
        return false;
    }
    // IPC_EXCL lets just one process make the set. On Linux its value starts at 0, so nobody can
    // take the lock before the first raise below.
    semId_ = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0700);
    if (semId_ < 0) {
        // Another process made the set first; open that one, with the same ownership check and
        // wait for readiness.
        if (errno == EEXIST && openSemaphore(false)) return true;
        if (!foreignSem_) error_ = err_text("semget");
        return false;
    }
    // This raise turns the value from 0 to 1 and sets sem_otime, which other openers poll. With
    // SEM_UNDO the kernel would take it back when this process exits.
    struct sembuf up = {0, 1, 0};
    if (semop(semId_, &up, 1) != 0) {
        error_ = err_text("semop");
        return false;
    }
    return true;
}

// Makes the segment with the incomplete mode and an empty header, in whole pages: 5000 bytes
// become 8192. IPC_EXCL makes it fail if the key already has a segment. The mapping is dropped
// again, so the caller attaches for itself.
bool TqShmConfig::createSegment(size_t size) {
    shmId_ = shmget(key_, round_page(size), IPC_CREAT | IPC_EXCL | TQ_SHM_MODE_INCOMPLETE);
    if (shmId_ < 0) {
        error_ = err_text("shmget");
        return false;
    }
    void* p = shmat(shmId_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        error_ = err_text("shmat");
        return false;
    }
    fill_empty_header(static_cast<TqShmHeader*>(p));
    shmdt(p);
    return true;
}

// Returns 0 when the caller may proceed and -1 on failure. A negative timeout takes the
// process-wide default, and 0 tries once without waiting.
int TqShmConfig::lock(int timeoutSeconds) {
    if (foreignSem_) {
        if (error_.empty()) error_ = "the semaphore set of the key is not ours";
        return -1;
    }
    // Without a set there is nothing to wait on, so this reports success but leaves locked_ false.
    if (semId_ < 0) {
        dprintfx(D_CONFIG, "The configuration segment 0x%08x has no semaphore set.\n", static_cast<unsigned>(key_));
        return 0;
    }
    // Locks do not nest: a second call changes nothing, and a single unlock releases it.
    if (locked_) return 0;
    // SEM_UNDO makes the kernel give the lock back if the holder dies.
    struct sembuf down = {0, -1, SEM_UNDO};
    if (timeoutSeconds < 0) timeoutSeconds = g_lock_wait_s;
    // A fixed deadline keeps repeated signals from stretching the wait, and the monotonic clock
    // ignores changes to the system time.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutSeconds;
    for (;;) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        // Borrows a second when the nanoseconds go negative: from 7.9 s to a deadline of 10.2 s
        // the fields are 3 s and -0.7 s, which become 2 s and 0.3 s.
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) left = {0, 0};
        int rc = semtimedop(semId_, &down, 1, &left);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "the lock of key 0x%08x was not free within %d seconds",
                          static_cast<unsigned>(key_), timeoutSeconds);
            error_ = buf;
        } else {
            error_ = err_text("semop");
        }
        return -1;
    }
    locked_ = true;
    return 0;
}

int TqShmConfig::unlock() {
    if (!locked_) return 0;
    // Cleared before the semop, so a failed release is not tried again by the destructor.
    locked_ = false;
    if (semId_ < 0) return 0;
    // SEM_UNDO must match the one in lock, cancelling its undo record. Otherwise the kernel would
    // raise the semaphore once more at exit, and a value of 2 would admit two holders.
    struct sembuf up = {0, 1, SEM_UNDO};
    if (semop(semId_, &up, 1) != 0) {
        error_ = err_text("semop");
        return -1;
    }
    return 0;
}

// Does nothing when already attached. If write access is denied it falls back to a read-only
// mapping and notes that in readOnly_, which the writing methods check.
int TqShmConfig::attachShm() {
    if (base_) return 0;
    if (shmId_ < 0) return -1;
    void* p = shmat(shmId_, nullptr, 0);
    readOnly_ = false;
    if (p == reinterpret_cast<void*>(-1) && errno == EACCES) {
        p = shmat(shmId_, nullptr, SHM_RDONLY);
        readOnly_ = true;
    }
    if (p == reinterpret_cast<void*>(-1)) {
        error_ = err_text("shmat");
        return -1;
    }
    base_ = p;
    return 0;
}

int TqShmConfig::detachShm() {
    if (!base_) return 0;
    int rc = shmdt(base_);
    // The pointer is forgotten even if shmdt fails, so no later call uses it.
    base_ = nullptr;
    return rc == 0 ? 0 : -1;
}

// Asks the kernel rather than the header, and answers 0 on failure.
size_t TqShmConfig::segmentSize() {
    struct shmid_ds ds;
    if (shmId_ < 0 || shmctl(shmId_, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

// Returns 1 only for an attached segment of the trusted owner whose header is consistent. It does
// not look at the mode, so an incomplete segment can pass.
int TqShmConfig::verifyShm() {
    if (!base_) return 0;
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) return 0;
    if (ds.shm_perm.uid != g_trusted_owner || ds.shm_perm.cuid != g_trusted_owner) return 0;
    size_t size = ds.shm_segsz;
    // The size is checked before any header field is read, because a smaller segment would be read
    // past its end.
    if (size < sizeof(TqShmHeader)) return 0;
    const TqShmHeader* h = header();
    if (std::memcmp(h->magic, TQ_SHM_MAGIC, sizeof h->magic) != 0) return 0;
    if (h->version != TQ_SHM_VERSION || h->headerSize != sizeof(TqShmHeader)) return 0;
    // entryCount is bounded before the loop, which uses it to index the fixed entry table.
    if (h->usedBytes > size || h->entryCount > TQ_SHM_ENTRIES) return 0;
    for (uint32_t i = 0; i < h->entryCount; ++i) {
        const TqShmEntry& e = h->entries[i];
        // The sum is taken in 64 bits: offset 0xFFFFFFF8 plus length 16 would wrap to 8 in 32 bits
        // and pass the test.
        if (e.offset < sizeof(TqShmHeader) || static_cast<uint64_t>(e.offset) + e.length > h->usedBytes) return 0;
    }
    return 1;
}

int TqShmConfig::getShmPerm() {
    struct shmid_ds ds;
    if (shmId_ < 0 || shmctl(shmId_, IPC_STAT, &ds) != 0) return -1;
    // The mask drops the kernel's status flags, which share the mode field with the permission
    // bits.
    return ds.shm_perm.mode & 0777;
}

// The current record is read first because IPC_SET also writes the owner and group, which must
// stay as they are.
int TqShmConfig::setShmMode(int mode) {
    struct shmid_ds ds;
    if (shmId_ < 0 || shmctl(shmId_, IPC_STAT, &ds) != 0) {
        error_ = err_text("shmctl");
        return -1;
    }
    ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777) | (mode & 0777));
    if (shmctl(shmId_, IPC_SET, &ds) != 0) {
        error_ = err_text("shmctl");
        return -1;
    }
    return 0;
}

// Prepares an empty segment large enough for the given buffer lengths, attached and with its
// source data filled in. The buffers follow through writeBuffer. The mode is left incomplete, so
// marking the finished segment is up to the caller.
int TqShmConfig::startWrite(const TqShmConfigStats& stats, const std::vector<size_t>& bufferLengths) {
    if (shmId_ < 0) return -1;
    if (semId_ >= 0 && !locked_) {
        error_ = "the segment is written only under its lock";
        return -1;
    }
    if (bufferLengths.size() > static_cast<size_t>(TQ_SHM_ENTRIES)) {
        error_ = "too many buffers";
        return -1;
    }
    // Counts each buffer at its padded size: lengths 5 and 16 add 8 and 16 bytes to the aligned
    // header.
    size_t need = align8(sizeof(TqShmHeader));
    for (size_t n : bufferLengths) {
        if (n > UINT32_MAX) {
            error_ = "buffer too large";
            return -1;
        }
        need += align8(n);
    }
    // Entries store offsets in 32 bits, so the whole layout has to fit in that range.
    if (need > UINT32_MAX) {
        error_ = "configuration too large";
        return -1;
    }
    uint32_t count = 0;
    if (attachShm() != 0) return -1;
    // The old count is saved before the segment is replaced or its header cleared, so that the
    // numbering goes on.
    if (verifyShm()) count = header()->configCount;
    if (readOnly_ || getShmPerm() != TQ_SHM_MODE_INCOMPLETE || segmentSize() < need) {
        // Never write into a segment that readers may trust: start a new one.
        detachShm();
        // Processes still attached keep the old memory until they detach. The semaphore set is not
        // touched, so the lock stays held during the swap.
        if (shmctl(shmId_, IPC_RMID, nullptr) != 0) {
            error_ = err_text("shmctl(IPC_RMID)");
            return -1;
        }
        shmId_ = -1;
        if (!createSegment(need)) return -1;
        if (attachShm() != 0) return -1;
    }
    TqShmHeader* h = header();
    fill_empty_header(h);
    h->configCount = count + 1;
    h->sourceFlags = stats.sourceFlags;
    // A zero pid or write time in `stats` means this process and the current time.
    h->writerPid = stats.writerPid ? stats.writerPid : static_cast<int32_t>(getpid());
    h->masterFileTime = stats.masterFileTime;
    h->configFilesStamp = stats.configFilesStamp;
    h->dbTime = stats.dbTime;
    h->writeTime = stats.writeTime ? stats.writeTime : static_cast<int64_t>(time(nullptr));
    std::snprintf(h->masterFile, sizeof h->masterFile, "%s", stats.masterFile.c_str());
    return 0;
}

// Uses only the sizes of the buffers to reserve room; their contents still have to be passed to
// writeBuffer.
int TqShmConfig::updateConfigSourceData(const TqShmConfigStats& stats, const SimpleVector<datum>& buffers) {
    std::vector<size_t> lengths;
    for (int i = 0; i < buffers.size(); ++i) {
        const datum& d = buffers[i];
        // Checked before the cast, which would turn a negative size into a huge one.
        if (d.dsize < 0) {
            error_ = "a buffer has a negative length";
            return -1;
        }
        lengths.push_back(static_cast<size_t>(d.dsize));
    }
    return startWrite(stats, lengths);
}

// Appends one buffer and its table entry. With usedBytes at 1005, a buffer of 20 bytes goes to
// offset 1008 and leaves usedBytes at 1028; the next one starts at 1032.
int TqShmConfig::writeBuffer(const void* data, size_t length, int type) {
    if (!base_ || readOnly_ || !verifyShm()) {
        error_ = "no writable configuration segment attached";
        return -1;
    }
    TqShmHeader* h = header();
    if (h->entryCount >= TQ_SHM_ENTRIES) {
        error_ = "the segment holds all its buffers already";
        return -1;
    }
    size_t offset = align8(h->usedBytes);
    if (offset + length > segmentSize() || length > UINT32_MAX) {
        error_ = "the buffer does not fit into the segment";
        return -1;
    }
    // An empty buffer still gets an entry, but its data pointer may be null and is not handed to
    // memcpy.
    if (length) std::memcpy(static_cast<char*>(base_) + offset, data, length);
    TqShmEntry& e = h->entries[h->entryCount];
    e.type = type;
    e.offset = static_cast<uint32_t>(offset);
    e.length = static_cast<uint32_t>(length);
    e.reserved = 0;
    h->usedBytes = offset + length;
    // Counted last, once the entry is filled in, since verifyShm checks every counted entry.
    ++h->entryCount;
    return 0;
}

bool TqShmConfig::readStats(TqShmConfigStats* out) {
    if (!verifyShm()) return false;
    const TqShmHeader* h = header();
    out->sourceFlags = h->sourceFlags;
    out->writerPid = h->writerPid;
    out->masterFileTime = h->masterFileTime;
    out->configFilesStamp = h->configFilesStamp;
    out->dbTime = h->dbTime;
    out->writeTime = h->writeTime;
    // strnlen stops at the end of the field, even if the name in the segment has no terminator.
    out->masterFile.assign(h->masterFile, strnlen(h->masterFile, sizeof h->masterFile));
    return true;
}

uint32_t TqShmConfig::configCount() { return verifyShm() ? header()->configCount : 0; }

// Copies the first buffer of the type, so the result stays valid after a detach. A stored buffer
// of length 0 gives true and an empty vector; false means no such entry or an invalid segment.
bool TqShmConfig::readBuffer(int type, std::vector<char>* out) {
    if (!verifyShm()) return false;
    const TqShmHeader* h = header();
    for (uint32_t i = 0; i < h->entryCount; ++i) {
        const TqShmEntry& e = h->entries[i];
        if (e.type != type) continue;
        const char* p = static_cast<const char*>(base_) + e.offset;
        out->assign(p, p + e.length);
        return true;
    }
    return false;
}

// Types come in the order of writing, repeats included.
std::vector<int> TqShmConfig::bufferTypes() {
    std::vector<int> types;
    if (!verifyShm()) return types;
    for (uint32_t i = 0; i < header()->entryCount; ++i) types.push_back(header()->entries[i].type);
    return types;
}

bool TqShmConfig::isUpToDate(const TqShmConfigStats& now) {
    TqShmConfigStats old;
    if (!isComplete() || !readStats(&old)) return false;
    // Times are compared for equality, not for age, so restoring an older file also counts as a
    // change. The writer's pid and write time say nothing about the sources and are left out.
    return old.sourceFlags == now.sourceFlags && old.masterFile == now.masterFile &&
           old.masterFileTime == now.masterFileTime && old.configFilesStamp == now.configFilesStamp &&
           old.dbTime == now.dbTime;
}

// Attempts both removals even if the first fails, and returns -1 if either did. It takes no lock
// and checks no owner, which is up to the caller.
int TqShmConfig::removeSegment() {
    detachShm();
    int rc = 0;
    if (shmId_ >= 0 && shmctl(shmId_, IPC_RMID, nullptr) != 0) rc = -1;
    shmId_ = -1;
    if (semId_ >= 0 && semctl(semId_, 0, IPC_RMID) != 0) rc = -1;
    semId_ = -1;
    // The lock went with its set, so the destructor must not try to release it.
    locked_ = false;
    return rc;
}

// Only the low 8 bits of the counter count: 1 gives 0x54514301, and so does 257.
key_t TqShmConfig::generateShmKey(int counter) {
    return static_cast<key_t>(0x54514300u | (static_cast<unsigned>(counter) & 0xFFu));
}

// These settings apply to every TqShmConfig of the process. A negative lock wait is stored as 0,
// because lock itself reads a negative timeout as a request for this default.
void TqShmConfig::setTrustedOwner(uid_t uid) { g_trusted_owner = uid; }
void TqShmConfig::setReadyWaitMs(int ms) { g_ready_wait_ms = ms; }
void TqShmConfig::setLockWaitSeconds(int seconds) { g_lock_wait_s = seconds < 0 ? 0 : seconds; }
int TqShmConfig::lockWaitSeconds() { return g_lock_wait_s; }
uid_t TqShmConfig::trustedOwner() { return g_trusted_owner; }

// Lists the keyed segments of every user except the one of `spare`; judging ownership is left to
// the caller. An unreadable table gives an empty list.
std::vector<TqShmSegmentInfo> TqShmConfig::listShmSegments(key_t spare, const std::string& procFile) {
    std::vector<TqShmSegmentInfo> out;
    std::ifstream in(procFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
        dprintfx(D_ALWAYS, "Cannot read the shared memory table %s.\n", procFile.c_str());
        return out;
    }
    // Columns: key shmid perms size cpid lpid nattch uid gid cuid cgid ...
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        long long key;
        TqShmSegmentInfo s;
        long long pid1, pid2, gid, cgid;
        unsigned long long uid, cuid;
        std::string permsText;
        // A row that lacks one of these columns or does not parse is skipped.
        if (!(ls >> key >> s.shmid >> permsText >> s.size >> pid1 >> pid2 >> s.nattch >> uid >> gid >> cuid >> cgid))
            continue;
        s.key = static_cast<key_t>(key);
        // The table prints permissions in octal, so "600" becomes 384.
        s.perms = static_cast<int>(std::strtol(permsText.c_str(), nullptr, 8));
        s.uid = static_cast<uid_t>(uid);
        s.cuid = static_cast<uid_t>(cuid);
        // Key 0 is IPC_PRIVATE, which cannot be looked up again by key.
        if (s.key == 0 || s.key == static_cast<key_t>(-1) || s.key == spare) continue;
        out.push_back(s);
    }
    return out;
}

// Removes each listed segment that proves to be a configuration segment, together with its
// semaphore set. A problem with one segment is logged and the loop moves on, so the result is 0
// even when some were left.
int TqShmConfig::removeConfigSegments(key_t spare, int* sems, int* shms, const TqShmRemoveOptions& options) {
    const char* fn = options.logName;
    if (sems) *sems = 0;
    if (shms) *shms = 0;
    for (const TqShmSegmentInfo& s : listShmSegments(spare, options.procFile)) {
        // Another user's segment is another application's: nothing of its key
        // (segment or semaphore set) is opened, waited on or changed.
        if (s.uid != g_trusted_owner || s.cuid != g_trusted_owner) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to TQ, ignor it.\n", s.shmid,
                     static_cast<unsigned>(s.key));
            continue;
        }
        struct shmid_ds ds;
        if (shmctl(s.shmid, IPC_STAT, &ds) != 0) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", fn, errno,
                     std::strerror(errno));
            continue;
        }
        // The key is taken from the kernel because the table was only a snapshot.
        key_t key = ds.shm_perm.__key;
        int semId = semget(key, 0, 0);
        if (semId < 0 && errno != ENOENT && errno != EINVAL) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking semget! errno = %d [%s].\n", fn, errno,
                     std::strerror(errno));
            continue;
        }
        dprintfx(D_CONFIG, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), semId, s.shmid);
        // Attach type 0 looks up what exists and creates nothing. Leaving the loop body by any
        // path runs the destructor, which releases the mapping and the lock.
        TqShmConfig seg(key, 0, 0, 0);
        if (seg.foreignSemaphore()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is left in place: %s.\n", s.shmid, static_cast<unsigned>(key),
                     seg.error().c_str());
            continue;
        }
        // The id is compared because the key may have been given to a new segment since the table
        // was read.
        if (!seg.valid() || seg.shmId() != s.shmid || seg.attachShm() != 0 || !seg.verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to TQ, ignor it.\n", s.shmid,
                     static_cast<unsigned>(key));
            continue;
        }
        seg.detachShm();
        // Verified again under the lock, since a writer may have removed or changed the segment
        // during the wait.
        if (seg.lock() != 0 || seg.attachShm() != 0 || !seg.verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to TQ, ignor it.\n", s.shmid,
                     static_cast<unsigned>(key));
            continue;
        }
        // Detached so that shm_nattch below counts only other mappings.
        seg.detachShm();
        // From here on startWrite no longer sees a finished segment, but the lock still keeps
        // writers out.
        seg.setShmMode(TQ_SHM_MODE_INCOMPLETE);
        if (shmctl(s.shmid, IPC_STAT, &ds) != 0) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", fn, errno,
                     std::strerror(errno));
            continue;
        }
        if (ds.shm_nattch > 0) {
            dprintfx(D_CONFIG, "Waiting for the shm %d(0x%08x)...\n", s.shmid, static_cast<unsigned>(key));
            // Attached processes get one grace period to detach. Whoever remains is logged and the
            // removal goes ahead; their mappings last until they detach.
            sleep_ms(static_cast<long>(options.waitSeconds) * 1000);
            if (shmctl(s.shmid, IPC_STAT, &ds) != 0) {
                dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", fn, errno,
                         std::strerror(errno));
                continue;
            }
            if (ds.shm_nattch > 0)
                dprintfx(D_CONFIG, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                         s.shmid, static_cast<unsigned>(key));
        }
        if (shmctl(s.shmid, IPC_RMID, nullptr) != 0) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", fn, errno,
                     std::strerror(errno));
            continue;
        }
        if (shms) ++*shms;
        // The set goes after the segment, so the lock is held until the segment is gone. A process
        // waiting in lock then gets an error instead of the lock.
        if (seg.semId() >= 0) {
            if (semctl(seg.semId(), 0, IPC_RMID) != 0) {
                dprintfx(D_CONFIG, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", fn, errno,
                         std::strerror(errno));
                continue;
            }
        }
        if (sems) ++*sems;
    }
    return 0;
}

// Nanoseconds since the epoch, so 5 s and 20 ns give 5000000020. A file that cannot be examined
// gives 0.
int64_t tq_file_mtime_ns(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Folds each path with its inode, size and modification time into one number without reading the
// files. The order of the paths matters, and replacing a file by another of the same size and time
// still shows through the inode.
uint64_t tq_files_stamp(const std::vector<std::string>& paths) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
    };
    for (const std::string& path : paths) {
        mix(path.data(), path.size());
        struct stat st;
        int64_t fields[4] = {0, 0, 0, 0};
        if (stat(path.c_str(), &st) == 0) {
            fields[0] = static_cast<int64_t>(st.st_ino);
            fields[1] = static_cast<int64_t>(st.st_size);
            fields[2] = static_cast<int64_t>(st.st_mtim.tv_sec);
            fields[3] = st.st_mtim.tv_nsec;
        } else {
            // A missing file is hashed as -1, so its appearing or vanishing changes the stamp.
            fields[0] = -1;
        }
        mix(fields, sizeof fields);
    }
    return h;
}
