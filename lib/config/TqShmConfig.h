// The configuration segment: a System V shared-memory segment with a
// one-semaphore set under the same IPC key.
//
// Layout (native byte order, every program of the machine reads it):
//   offset 0   TqShmHeader: magic "TQCFGSEG", version 1, header size,
//              segment bytes in use, configuration count, statistics of the
//              configuration's sources, six (type, offset, length) entries
//   after it   the typed buffers, each at an 8-byte aligned offset
// The segment's permission bits tell its state: 0700 while it is being
// written (or when its writing never completed), 0744 once complete.  A
// complete segment is never written again: a rewrite replaces it by a new
// segment under the same key, so that readers still attached to the old
// one keep a consistent copy.
//
// Writers hold the semaphore (lock/unlock) from making the segment to
// setting its final mode.  The semaphore is taken with SEM_UNDO, so a
// writer that dies releases it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/stream/TqDatum.h"

inline constexpr char TQ_SHM_MAGIC[8] = {'T', 'Q', 'C', 'F', 'G', 'S', 'E', 'G'};
inline constexpr uint32_t TQ_SHM_VERSION = 1;
inline constexpr int TQ_SHM_ENTRIES = 6;
inline constexpr int TQ_SHM_MODE_COMPLETE = 0744;
inline constexpr int TQ_SHM_MODE_INCOMPLETE = 0700;

// What a segment records about the sources of its configuration; compared
// by isUpToDate.
struct TqShmConfigStats {
    int sourceFlags = 0;           // as in the master configuration record
    std::string masterFile;        // path of the master configuration file
    int64_t masterFileTime = 0;    // its modification time, nanoseconds
    uint64_t configFilesStamp = 0; // tq_files_stamp of the configuration files
    int64_t dbTime = 0;            // the database's own change time, 0 if none
    int64_t writeTime = 0;         // when the segment was written (seconds)
    int writerPid = 0;
};

struct TqShmEntry {
    int32_t type;
    uint32_t offset;
    uint32_t length;
    uint32_t reserved;
};

struct TqShmHeader {
    char magic[8];
    uint32_t version;
    uint32_t headerSize;
    uint64_t usedBytes;
    uint32_t configCount;
    uint32_t entryCount;
    int32_t sourceFlags;
    int32_t writerPid;
    int64_t masterFileTime;
    uint64_t configFilesStamp;
    int64_t dbTime;
    int64_t writeTime;
    char masterFile[256];
    TqShmEntry entries[TQ_SHM_ENTRIES];
};
// The layout is shared by every program of the machine; keep it fixed.
static_assert(sizeof(TqShmHeader) == 424, "configuration segment header changed size");
static_assert(offsetof(TqShmHeader, entries) == 328, "configuration segment entries moved");

// One line of the machine's shared-memory table.
struct TqShmSegmentInfo {
    key_t key = 0;
    int shmid = -1;
    int perms = 0;
    uint64_t size = 0;
    int nattch = 0;
    uid_t uid = 0;
    uid_t cuid = 0;
};

struct TqShmRemoveOptions {
    std::string procFile = "/proc/sysvipc/shm";
    unsigned waitSeconds = 5; // grace time for processes still attached
    // The operation named in the error lines.
    const char* logName = "virtual int TqConfigToShm::deleteShm(key_t, int*, int*)";
};

class TqShmConfig {
public:
    // attachType 1 makes the segment (mode 0700, empty header) and the
    // semaphore set when they are missing; 0 only opens what exists.  The two
    // further arguments are reserved and must be 0.  Check valid() after.
    TqShmConfig(key_t key, int attachType, int, int);
    ~TqShmConfig(); // detaches; never removes anything
    TqShmConfig(const TqShmConfig&) = delete;
    TqShmConfig& operator=(const TqShmConfig&) = delete;

    bool valid() const { return shmId_ >= 0; }
    const std::string& error() const { return error_; }
    key_t key() const { return key_; }
    int shmId() const { return shmId_; }
    int semId() const { return semId_; } // -1 when the set is missing

    // 0 on success, -1 on failure.  timeoutSeconds < 0 waits for the default
    // bound (setLockWaitSeconds); no wait is without limit.  Without a
    // semaphore set there is nothing to wait for: lock answers 0.  A set that
    // the trusted owner did not make is never waited on: -1.
    int lock(int timeoutSeconds = -1);
    int unlock();
    bool locked() const { return locked_; }

    int attachShm(); // 0 / -1; read-only when this process may not write
    int detachShm(); // 0 / -1
    bool attached() const { return base_ != nullptr; }

    // 1 when the attached segment is a configuration segment made by the
    // trusted owner (root, see setTrustedOwner) and its header is sound.
    int verifyShm();
    // The segment's permission bits, -1 when they cannot be read.
    int getShmPerm();
    int setShmMode(int mode);
    bool isComplete() { return getShmPerm() == TQ_SHM_MODE_COMPLETE; }

    // startWrite begins a write: makes sure the segment (replacing a complete or too
    // small one by a fresh segment under the same key) holds the header and
    // buffers of the given lengths, then writes the header with the
    // statistics, a new configuration count and no buffers.  Needs the lock.
    int startWrite(const TqShmConfigStats& stats, const std::vector<size_t>& bufferLengths);
    // The same for the configurator's raw buffer vector (the lengths of its
    // datums).
    int updateConfigSourceData(const TqShmConfigStats& stats, const SimpleVector<datum>& buffers);
    // Appends one typed buffer after startWrite/updateConfigSourceData.
    int writeBuffer(const void* data, size_t length, int type);
    int writeBuffer(const datum& d, int type) {
        return d.dsize < 0 ? -1 : writeBuffer(d.dptr, static_cast<size_t>(d.dsize), type);
    }

    // Reading (any attached, verified segment).  A reader checks
    // isComplete() first: only a complete segment holds a whole configuration.
    bool readStats(TqShmConfigStats* out);
    uint32_t configCount();
    // Copies the first buffer of the type; false when it is absent or out of
    // the segment's bounds.
    bool readBuffer(int type, std::vector<char>* out);
    // The buffer types in segment order.
    std::vector<int> bufferTypes();
    // True when the segment is complete and its recorded sources match `now`.
    bool isUpToDate(const TqShmConfigStats& now);

    // Removes the segment and the semaphore set (IPC_RMID).  0 when both
    // went (or the set never existed), -1 otherwise.
    int removeSegment();

    // A new key per counter value (1..255); the same on every machine.
    static key_t generateShmKey(int counter);
    // The owner a configuration segment must have; 0 unless changed.
    static void setTrustedOwner(uid_t uid);
    static uid_t trustedOwner();
    // How long a new handle waits for a semaphore set that another process
    // has made but not yet made ready (10 s unless changed, for tests).
    static void setReadyWaitMs(int ms);
    // The default bound of lock() (120 s unless changed).
    static void setLockWaitSeconds(int seconds);
    static int lockWaitSeconds();

    // Whether the key's semaphore set was found but refused (not made by the
    // trusted owner); the handle then never touches it.
    bool foreignSemaphore() const { return foreignSem_; }

    // The machine's segments with the keys 0, 0xffffffff and `spare` left out,
    // read from the kernel's table (no external command).
    static std::vector<TqShmSegmentInfo> listShmSegments(key_t spare,
                                                         const std::string& procFile = "/proc/sysvipc/shm");
    // Removes every configuration segment of the machine but the one of
    // `spare`, each with its semaphore set, each under its lock; segments of
    // other applications are left alone.  The counters (may be null) get the
    // numbers of removed semaphore sets and segments.  Answers 0.
    static int removeConfigSegments(key_t spare, int* sems, int* shms,
                                    const TqShmRemoveOptions& options = TqShmRemoveOptions());

private:
    bool openSemaphore(bool create);
    // Empty when the segment of the key (when there is one) belongs to the
    // trusted owner, else why it is refused; the set is not opened then.
    std::string foreignSegment();
    bool createSegment(size_t size);
    TqShmHeader* header() { return static_cast<TqShmHeader*>(base_); }
    size_t segmentSize();

    key_t key_;
    int attachType_;
    int shmId_ = -1;
    int semId_ = -1;
    bool locked_ = false;
    bool foreignSem_ = false;
    void* base_ = nullptr;
    bool readOnly_ = false;
    std::string error_;
};

// A stamp over the files' identity, size and modification time; changes
// whenever one of them is touched, added or removed.  Missing files count.
uint64_t tq_files_stamp(const std::vector<std::string>& paths);
// Modification time in nanoseconds, 0 when the file is missing.
int64_t tq_file_mtime_ns(const std::string& path);
