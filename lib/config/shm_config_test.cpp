/*
 * Runs TqShmConfig mostly against real System V segments and semaphore sets of the kernel. Tests
 * that make such objects take keys from test_key() and give them to an IpcGuard first, which
 * clears them even after a fatal assertion. A writer locks, announces the buffer lengths with
 * startWrite, writes the buffers, sets the complete mode and unlocks; a reader opens by key,
 * attaches and verifies. Checks that need a second process fork through in_child(), and removal
 * works on a filtered copy of the kernel table. The trusted owner and the wait times belong to the
 * process, so they are changed in a child or put back.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/TqShmConfig.h"

namespace {

// Keys of this test process only: tests running in parallel never meet.
// The pid is taken once, so that forked children compute the same keys.
key_t test_key(int n) {
    // The first call has to come before any fork; the IpcGuard at the start of a test sees to
    // that.
    static const unsigned pid = static_cast<unsigned>(getpid());
    // The top byte is fixed, the middle holds the low 16 bits of the pid and the last byte holds
    // n. With pid 0x1234 and n = 5 the key is 0x7A123405. Numbers from 0 to 255 stay distinct, and
    // the result is never IPC_PRIVATE.
    return static_cast<key_t>(0x7A000000u | ((pid & 0xFFFFu) << 8) | (static_cast<unsigned>(n) & 0xFFu));
}

// Removes every segment and semaphore set of the given keys, whatever the
// test did or failed to do.
class IpcGuard {
public:
    // Clears before the test too: a killed run whose pid had the same low bits may have left
    // objects under these keys.
    explicit IpcGuard(std::vector<key_t> keys) : keys_(std::move(keys)) { cleanup(); }
    ~IpcGuard() { cleanup(); }

private:
    void cleanup() {
        for (key_t k : keys_) {
            // Size 0 and no flags look an object up without making one; a key that is not in use
            // gives -1 and is skipped.
            int shm = shmget(k, 0, 0);
            // A segment that is still attached loses its key now and its memory at the last
            // detach, so a mapping left open by the test does no harm here.
            if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
            int sem = semget(k, 0, 0);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
        }
    }
    std::vector<key_t> keys_;
};

// Runs `fn` in a child process and answers its exit code (-1 when it died
// or ran past its time).
template <class Fn>
int in_child(Fn fn, int seconds = 10) {
    pid_t pid = fork();
    if (pid == 0) {
        // The default action of SIGALRM ends the child, which then has not exited normally, so the
        // parent answers -1 and does not hang.
        alarm(static_cast<unsigned>(seconds));
        // _exit skips the destructors of the objects copied from the parent. Without it the
        // child's copy of the IpcGuard would remove the objects that the parent is still testing.
        // The code has to fit into 0 to 255.
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies by length, so embedded zero bytes survive the comparison.
std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Fixed values, so two calls with the same path describe the same sources. Tests of staleness
// change one field in a copy.
TqShmConfigStats stats_for(const std::string& master) {
    TqShmConfigStats st;
    st.sourceFlags = 2;
    st.masterFile = master;
    st.masterFileTime = 111;
    st.configFilesStamp = 222;
    return st;
}

// Writes a complete configuration of the given buffers (types 2, 9, 5, 117,
// 176, 3 in this order) as the configurator does.
void write_config(TqShmConfig& seg, const std::vector<std::string>& buffers, const TqShmConfigStats& st) {
    // The type follows from the position: a call with two buffers writes types 2 and 9. More than
    // six buffers would run past this table.
    static const int types[] = {2, 9, 5, 117, 176, 3};
    std::vector<size_t> lengths;
    // startWrite needs the lengths in advance because they decide how large the segment must be.
    for (const auto& b : buffers) lengths.push_back(b.size());
    // A fatal assertion returns from this helper but not from the test that called it.
    ASSERT_EQ(seg.lock(), 0) << seg.error();
    ASSERT_EQ(seg.startWrite(st, lengths), 0) << seg.error();
    for (size_t i = 0; i < buffers.size(); ++i)
        ASSERT_EQ(seg.writeBuffer(buffers[i].data(), buffers[i].size(), types[i]), 0) << seg.error();
    // The mode changes last, after all the buffers are in place, because readers take it as the
    // sign of a complete configuration.
    ASSERT_EQ(seg.setShmMode(TQ_SHM_MODE_COMPLETE), 0);
    ASSERT_EQ(seg.unlock(), 0);
}

TEST(TqShmConfig, FreshSegmentIsIncompleteButVerifies) {
    IpcGuard guard({test_key(1)});
    TqShmConfig seg(test_key(1), 1, 0, 0);
    ASSERT_TRUE(seg.valid()) << seg.error();
    EXPECT_GE(seg.semId(), 0);
    EXPECT_EQ(seg.getShmPerm(), 0700);
    EXPECT_FALSE(seg.isComplete());
    ASSERT_EQ(seg.attachShm(), 0);
    // An empty segment already carries a valid header. Being verified and being complete are
    // separate questions: the first concerns the header and the owner, the second whether a
    // configuration was written.
    EXPECT_EQ(seg.verifyShm(), 1);
    EXPECT_EQ(seg.configCount(), 0u);
    EXPECT_TRUE(seg.bufferTypes().empty());
    std::vector<char> out;
    EXPECT_FALSE(seg.readBuffer(2, &out));
    // Attach type 0 opens it and does not make a new one.
    TqShmConfig again(test_key(1), 0, 0, 0);
    EXPECT_EQ(again.shmId(), seg.shmId());
    TqShmConfig none(test_key(2), 0, 0, 0);
    EXPECT_FALSE(none.valid());
    // Asks the kernel directly: the refused open must not leave a segment or a semaphore set
    // behind.
    EXPECT_LT(shmget(test_key(2), 0, 0), 0);
    EXPECT_LT(semget(test_key(2), 0, 0), 0);
}

TEST(TqShmConfig, WrittenSegmentIsReadBackByAnotherProcess) {
    IpcGuard guard({test_key(3)});
    std::vector<std::string> buffers = {"classes", "", std::string("gr\0up", 5), "mc", std::string(10000, 'm'),
                                        "clusters"};
    {
        // This object is gone before the child runs, so the child can find the data only through
        // the key; the segment outlives the object that made it.
        TqShmConfig seg(test_key(3), 1, 0, 0);
        ASSERT_TRUE(seg.valid()) << seg.error();
        write_config(seg, buffers, stats_for("/etc/Talvo.cfg"));
        EXPECT_EQ(seg.getShmPerm(), 0744);
    }
    // The exit code tells which step failed; 22, for example, means that the buffer at index 2,
    // the one with a zero byte inside, came back wrong.
    int rc = in_child([&]() {
        TqShmConfig seg(test_key(3), 0, 0, 0);
        if (!seg.valid() || seg.attachShm() != 0 || seg.verifyShm() != 1) return 10;
        if (!seg.isComplete() || seg.configCount() != 1) return 11;
        if (seg.bufferTypes() != std::vector<int>{2, 9, 5, 117, 176, 3}) return 12;
        static const int types[] = {2, 9, 5, 117, 176, 3};
        for (int i = 0; i < 6; ++i) {
            std::vector<char> out;
            if (!seg.readBuffer(types[i], &out) || out != bytes(buffers[i])) return 20 + i;
        }
        TqShmConfigStats st;
        // The parent wrote the segment, so the recorded writer must be the parent of this child.
        if (!seg.readStats(&st) || st.masterFile != "/etc/Talvo.cfg" || st.sourceFlags != 2 ||
            st.writerPid != getppid())
            return 30;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TqShmConfig, RewriteReplacesACompleteSegmentAndKeepsOldReadersConsistent) {
    IpcGuard guard({test_key(4)});
    TqShmConfig writer(test_key(4), 1, 0, 0);
    ASSERT_TRUE(writer.valid());
    write_config(writer, {"old-class"}, stats_for("/m"));
    int firstId = writer.shmId();

    TqShmConfig reader(test_key(4), 0, 0, 0);
    // The reader attaches before the rewrite, so its mapping belongs to the first segment.
    ASSERT_EQ(reader.attachShm(), 0);

    // A larger configuration: the complete segment is not written in place.
    write_config(writer, {std::string(20000, 'n'), "users"}, stats_for("/m"));
    EXPECT_NE(writer.shmId(), firstId);
    // The count went on from the replaced segment: 1 after the first write, 2 now, although the
    // second segment is a new one.
    EXPECT_EQ(writer.configCount(), 2u);

    std::vector<char> out;
    ASSERT_TRUE(reader.readBuffer(2, &out));
    EXPECT_EQ(out, bytes("old-class"));
    // Type 9 is the second buffer, which exists in the new segment only; finding it here would
    // mean that the reader had moved over or that the old data had been changed.
    EXPECT_FALSE(reader.readBuffer(9, &out));

    // Opening by key after the rewrite leads to the new segment.
    TqShmConfig fresh(test_key(4), 0, 0, 0);
    ASSERT_EQ(fresh.attachShm(), 0);
    ASSERT_TRUE(fresh.readBuffer(9, &out));
    EXPECT_EQ(out, bytes("users"));
    EXPECT_EQ(fresh.getShmPerm(), 0744);
}

TEST(TqShmConfig, WritingNeedsTheLockAndRespectsTheEntryLimit) {
    IpcGuard guard({test_key(5)});
    TqShmConfig seg(test_key(5), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    // The call fails before anything is written because the lock is not held, and the message has
    // to say so.
    EXPECT_EQ(seg.startWrite(stats_for("/m"), {1}), -1);
    EXPECT_NE(seg.error().find("lock"), std::string::npos);
    ASSERT_EQ(seg.lock(), 0);
    // Seven lengths are one more than the segment has entries for.
    EXPECT_EQ(seg.startWrite(stats_for("/m"), {1, 1, 1, 1, 1, 1, 1}), -1);
    ASSERT_EQ(seg.startWrite(stats_for("/m"), {4, 4}), 0);
    // Two buffers were announced, yet more are accepted as long as entries and space last. The
    // write after this loop fails because no entry is left.
    for (int i = 0; i < TQ_SHM_ENTRIES; ++i) EXPECT_EQ(seg.writeBuffer("abcd", 4, i), 0);
    EXPECT_EQ(seg.writeBuffer("abcd", 4, 99), -1);
    // A buffer larger than what the segment holds is refused.
    ASSERT_EQ(seg.startWrite(stats_for("/m"), {4}), 0);
    // One MiB against 4 announced bytes, far more than rounding up to whole pages could make room
    // for.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(seg.writeBuffer(big.data(), big.size(), 2), -1);
    EXPECT_EQ(seg.unlock(), 0);
}

TEST(TqShmConfig, UpToDateComparesTheRecordedSources) {
    IpcGuard guard({test_key(6)});
    TqShmConfig seg(test_key(6), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    ASSERT_EQ(seg.attachShm(), 0);
    TqShmConfigStats st = stats_for("/etc/Talvo.cfg");
    EXPECT_FALSE(seg.isUpToDate(st)); // never written
    write_config(seg, {"c"}, st);
    EXPECT_TRUE(seg.isUpToDate(st));
    struct Change {
        const char* what;
        void (*apply)(TqShmConfigStats&);
    } changes[] = {
        {"source", [](TqShmConfigStats& s) { s.sourceFlags = 1; }},
        {"master path", [](TqShmConfigStats& s) { s.masterFile = "/other"; }},
        {"master time", [](TqShmConfigStats& s) { s.masterFileTime++; }},
        {"files", [](TqShmConfigStats& s) { s.configFilesStamp++; }},
        {"database", [](TqShmConfigStats& s) { s.dbTime = 5; }},
    };
    // Each change alters one field of a fresh copy, so a difference in that field alone must make
    // the segment out of date.
    for (const Change& c : changes) {
        TqShmConfigStats now = st;
        c.apply(now);
        EXPECT_FALSE(seg.isUpToDate(now)) << c.what;
    }
    // A segment back in mode 0700 (being removed or rewritten) is not current.
    ASSERT_EQ(seg.setShmMode(0700), 0);
    // The recorded sources still match `st`, so the mode alone decides here.
    EXPECT_FALSE(seg.isUpToDate(st));
}

TEST(TqShmConfig, ForeignSegmentsDoNotVerify) {
    IpcGuard guard({test_key(7), test_key(8)});
    // Another application's segment under the key.
    int id = shmget(test_key(7), 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as a null pointer.
    ASSERT_NE(p, reinterpret_cast<void*>(-1));
    std::memcpy(p, "SOMETHING ELSE", 14);
    shmdt(p);
    TqShmConfig seg(test_key(7), 1, 0, 0);
    // Opening an existing segment does not look at its contents; telling foreign data apart is
    // left to verifyShm and to readBuffer, which refuses on its own.
    ASSERT_TRUE(seg.valid());
    ASSERT_EQ(seg.attachShm(), 0);
    EXPECT_EQ(seg.verifyShm(), 0);
    std::vector<char> out;
    EXPECT_FALSE(seg.readBuffer(2, &out));

    // A well-formed configuration segment that someone else owns is not
    // trusted either.
    TqShmConfig own(test_key(8), 1, 0, 0);
    ASSERT_TRUE(own.valid());
    write_config(own, {"c"}, stats_for("/m"));
    ASSERT_EQ(own.attachShm(), 0);
    EXPECT_EQ(own.verifyShm(), 1);
    uid_t trusted = TqShmConfig::trustedOwner();
    // Moving the trusted uid makes the process's own segment look foreign, which needs no root.
    // The value is shared by the process and has to be put back.
    TqShmConfig::setTrustedOwner(trusted + 4711);
    EXPECT_EQ(own.verifyShm(), 0);
    TqShmConfig::setTrustedOwner(trusted);
    EXPECT_EQ(own.verifyShm(), 1);
    if (geteuid() == 0) {
        struct shmid_ds ds;
        // IPC_SET writes owner, group and mode together, so the structure is filled with the
        // current values before the uid is changed.
        ASSERT_EQ(shmctl(own.shmId(), IPC_STAT, &ds), 0);
        ds.shm_perm.uid = 4711; // the owner changes, the creator stays
        ASSERT_EQ(shmctl(own.shmId(), IPC_SET, &ds), 0);
        // The creator is still the trusted user, so a check of the creator alone would pass here.
        EXPECT_EQ(own.verifyShm(), 0);
    }
}

TEST(TqShmConfig, CorruptHeadersDoNotVerify) {
    IpcGuard guard({test_key(9)});
    TqShmConfig seg(test_key(9), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    write_config(seg, {"abc", "def"}, stats_for("/m"));
    ASSERT_EQ(seg.attachShm(), 0);
    // A second mapping of the same memory: what is changed through `h` is what `seg` sees.
    auto* h = static_cast<TqShmHeader*>(shmat(seg.shmId(), nullptr, 0));
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    struct Corruption {
        const char* what;
        void (*apply)(TqShmHeader*);
    } cases[] = {
        {"version", [](TqShmHeader* x) { x->version = 2; }},
        {"entry count", [](TqShmHeader* x) { x->entryCount = 7; }},
        {"entry past end", [](TqShmHeader* x) { x->entries[1].length = 1u << 30; }},
        {"entry inside header", [](TqShmHeader* x) { x->entries[0].offset = 4; }},
        {"used bytes", [](TqShmHeader* x) { x->usedBytes = 1ull << 40; }},
    };
    // Each case spoils one field, and the saved header is put back before the next, so the cases
    // do not add up.
    TqShmHeader saved = *h;
    for (const Corruption& c : cases) {
        c.apply(h);
        EXPECT_EQ(seg.verifyShm(), 0) << c.what;
        std::vector<char> out;
        // Type 9 is the second entry. It must be refused even when the damage is in the first
        // entry, because the header as a whole no longer verifies.
        EXPECT_FALSE(seg.readBuffer(9, &out)) << c.what;
        *h = saved;
        // The earlier failure is not remembered; the header is examined again on each call.
        EXPECT_EQ(seg.verifyShm(), 1) << c.what;
    }
    shmdt(h);
}

TEST(TqShmConfig, LockSerialisesProcessesAndIsReleasedWhenTheHolderDies) {
    IpcGuard guard({test_key(10)});
    TqShmConfig seg(test_key(10), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    ASSERT_EQ(seg.lock(), 0);
    // Another process cannot take it while we hold it.
    EXPECT_EQ(in_child([&]() {
                  TqShmConfig other(test_key(10), 0, 0, 0);
                  // The child waits one second at most and reports success when it does not get
                  // the lock.
                  return other.lock(1) == -1 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(seg.unlock(), 0);
    // A holder that dies without unlocking releases the lock.
    EXPECT_EQ(in_child([&]() {
                  TqShmConfig other(test_key(10), 0, 0, 0);
                  return other.lock(1) == 0 ? 0 : 1; // exits holding it
              }),
              0);
    // The limit of two seconds turns a lock that was never released into a failed check and not a
    // hanging test.
    EXPECT_EQ(seg.lock(2), 0);
    EXPECT_EQ(seg.unlock(), 0);
}

TEST(TqShmConfig, LockWithoutASemaphoreSetDoesNotBlock) {
    IpcGuard guard({test_key(11)});
    {
        TqShmConfig seg(test_key(11), 1, 0, 0);
        ASSERT_TRUE(seg.valid());
        // Removes the set alone; the segment stays under the same key.
        ASSERT_EQ(semctl(seg.semId(), 0, IPC_RMID), 0);
    }
    TqShmConfig seg(test_key(11), 0, 0, 0);
    ASSERT_TRUE(seg.valid());
    EXPECT_EQ(seg.semId(), -1);
    // With no set there is nothing to wait on, and lock() reports success. This differs from a set
    // of another user, where it fails.
    EXPECT_EQ(seg.lock(1), 0);
    EXPECT_EQ(seg.unlock(), 0);
    // Attach type 1 makes a new set for the existing segment.
    TqShmConfig maker(test_key(11), 1, 0, 0);
    EXPECT_GE(maker.semId(), 0);
}

TEST(TqShmConfig, SemaphoreSetWhoseMakerDiedIsMadeReady) {
    IpcGuard guard({test_key(12)});
    // A set made but never raised: its maker died between the two steps.
    ASSERT_GE(semget(test_key(12), 1, IPC_CREAT | 0700), 0);
    // Shortens the time that the constructor gives the maker of the set, so the test need not sit
    // through the full wait. The setting is shared by the process and is raised again right after
    // the construction.
    TqShmConfig::setReadyWaitMs(50);
    TqShmConfig seg(test_key(12), 1, 0, 0);
    TqShmConfig::setReadyWaitMs(10000);
    ASSERT_TRUE(seg.valid()) << seg.error();
    EXPECT_EQ(seg.lock(2), 0); // would wait for ever otherwise
    EXPECT_EQ(seg.unlock(), 0);
}

TEST(TqShmConfig, GeneratedKeysDifferPerCounter) {
    std::vector<key_t> keys;
    for (int c = 1; c < 255; ++c) keys.push_back(TqShmConfig::generateShmKey(c));
    for (size_t i = 0; i < keys.size(); ++i) {
        // IPC_PRIVATE would make an unnamed segment that no other process could find by key, and
        // -1 is the error value of ftok.
        EXPECT_NE(keys[i], IPC_PRIVATE);
        EXPECT_NE(keys[i], static_cast<key_t>(-1));
        for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
    }
    // Processes that use the same counter have to arrive at the same key.
    EXPECT_EQ(TqShmConfig::generateShmKey(1), TqShmConfig::generateShmKey(1));
}

TEST(TqShmConfig, ListsTheKernelTableWithoutTheExcludedKeys) {
    std::string table = std::string(TQ_TEST_DATA_DIR) + "/sysvipc_shm";
    // An excluded key of 0 leaves nothing out.
    auto all = TqShmConfig::listShmSegments(0, table);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].key, static_cast<key_t>(0x54514301));
    EXPECT_EQ(all[0].shmid, 10);
    EXPECT_EQ(all[0].perms, 0744);
    EXPECT_EQ(all[0].size, 12288u);
    EXPECT_EQ(all[0].nattch, 4);
    EXPECT_EQ(all[1].perms, 0700);
    // The value lies above the range of a signed 32-bit key, so the cast wraps it to a negative
    // number before the comparison.
    EXPECT_EQ(all[2].key, static_cast<key_t>(0xBEEF0000u));
    EXPECT_EQ(all[2].uid, 33u);
    auto spared = TqShmConfig::listShmSegments(static_cast<key_t>(0x54514301), table);
    ASSERT_EQ(spared.size(), 2u);
    // The first row was left out, so the second row of the table is now at index 0.
    EXPECT_EQ(spared[0].shmid, 12);
    EXPECT_TRUE(TqShmConfig::listShmSegments(0, "/nonexistent/shm").empty());
}

// The real kernel table reduced to this test's keys, so that the removal
// never touches segments of other tests or of a running system.
std::string private_table(const std::vector<key_t>& keys, const std::string& path) {
    // The copy is a snapshot: segments made after this call are missing from it, so the table must
    // be built once the test's segments exist.
    std::ifstream in("/proc/sysvipc/shm");
    std::ofstream out(path);
    std::string line;
    // The heading line is copied as well, so the result has the same layout as the kernel's table.
    std::getline(in, line);
    out << line << "\n";
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        long long key;
        // Lines that do not start with a number carry no key and are dropped.
        if (!(ls >> key)) continue;
        for (key_t k : keys)
            if (static_cast<key_t>(key) == k) out << line << "\n";
    }
    return path;
}

// The private table in a temporary file of its own, removed at the end.
struct PrivateTable {
    // If the temporary file cannot be made, `path` stays empty; the tests assert on that before
    // they remove anything.
    explicit PrivateTable(const std::vector<key_t>& keys) {
        char tmpl[] = "/tmp/tq_shm_table_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            // mkstemp has created the file, which reserves the name; private_table opens it again
            // by that name.
            close(fd);
            file = tmpl;
            path = private_table(keys, file);
        }
    }
    ~PrivateTable() {
        if (!file.empty()) unlink(file.c_str());
    }
    // Points the removal at the private table in place of the kernel's. The wait is the time given
    // to segments that are still attached.
    TqShmRemoveOptions options(unsigned waitSeconds) const {
        TqShmRemoveOptions opt;
        opt.procFile = path;
        opt.waitSeconds = waitSeconds;
        return opt;
    }
    std::string file, path;
};

TEST(TqShmConfig, RemovalTakesConfigurationSegmentsAndLeavesOthers) {
    std::vector<key_t> keys = {test_key(20), test_key(21), test_key(22), test_key(23)};
    IpcGuard guard(keys);
    TqShmConfig a(test_key(20), 1, 0, 0);
    write_config(a, {"a"}, stats_for("/m"));
    TqShmConfig spare(test_key(21), 1, 0, 0);
    // Never written, but its empty header verifies, and that is enough for the removal to take it.
    TqShmConfig noSem(test_key(22), 1, 0, 0);
    ASSERT_TRUE(a.valid() && spare.valid() && noSem.valid());
    ASSERT_EQ(semctl(noSem.semId(), 0, IPC_RMID), 0);
    int foreign = shmget(test_key(23), 4096, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);

    PrivateTable table(keys);
    ASSERT_FALSE(table.path.empty());
    // Starting from -1 shows whether the call set the counters at all.
    int sems = -1, shms = -1;
    EXPECT_EQ(TqShmConfig::removeConfigSegments(test_key(21), &sems, &shms, table.options(0)), 0);
    // The segments of keys 20 and 22 count; 21 is the excluded key and 23 holds no configuration.
    EXPECT_EQ(shms, 2);
    EXPECT_EQ(sems, 2); // a segment without a set counts as one removed set
    EXPECT_LT(shmget(test_key(20), 0, 0), 0);
    EXPECT_LT(semget(test_key(20), 0, 0), 0);
    EXPECT_LT(shmget(test_key(22), 0, 0), 0);
    EXPECT_GE(shmget(test_key(21), 0, 0), 0); // spared
    EXPECT_GE(semget(test_key(21), 0, 0), 0);
    // The foreign segment is listed in the table too, so it survives because of its contents and
    // not because the removal did not see it.
    EXPECT_EQ(shmget(test_key(23), 0, 0), foreign); // not ours
}

TEST(TqShmConfig, RemovalWaitsForASegmentHeldByTheWriter) {
    std::vector<key_t> keys = {test_key(30)};
    IpcGuard guard(keys);
    TqShmConfig seg(test_key(30), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    ASSERT_EQ(seg.lock(), 0);
    PrivateTable table(keys);
    // The fatal checks stand before the thread starts: returning from the test with an unjoined
    // std::thread would end the whole process.
    ASSERT_FALSE(table.path.empty());
    auto start = std::chrono::steady_clock::now();
    int rc = -1;
    std::thread holder([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        seg.unlock();
    });
    // The removal runs in another process, while the lock is held and later released by the
    // parent. A wait option of 0 does not shorten the wait for the lock.
    rc = in_child([&]() {
        int sems = 0, shms = 0;
        TqShmConfig::removeConfigSegments(0, &sems, &shms, table.options(0));
        return shms == 1 && sems == 1 ? 0 : 1;
    });
    holder.join();
    EXPECT_EQ(rc, 0);
    // The lock is released after 300 ms; an earlier finish would mean that the removal had ignored
    // the writer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_LT(shmget(test_key(30), 0, 0), 0);
}

TEST(TqShmConfig, AttachedSegmentIsRemovedAfterTheWaitAndStaysReadable) {
    std::vector<key_t> keys = {test_key(31)};
    IpcGuard guard(keys);
    TqShmConfig seg(test_key(31), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    write_config(seg, {"still-here"}, stats_for("/m"));
    TqShmConfig daemon(test_key(31), 0, 0, 0);
    ASSERT_EQ(daemon.attachShm(), 0); // a daemon keeps it attached
    PrivateTable table(keys);
    ASSERT_FALSE(table.path.empty());
    int sems = 0, shms = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TqShmConfig::removeConfigSegments(0, &sems, &shms, table.options(1)), 0);
    // One second was allowed for the attached reader, who never detaches, so the wait runs out in
    // full before the segment is removed anyway.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(shms, 1);
    EXPECT_EQ(sems, 1);
    EXPECT_LT(shmget(test_key(31), 0, 0), 0); // gone for new readers
    std::vector<char> out;                    // the daemon's mapping stays valid
    ASSERT_TRUE(daemon.readBuffer(2, &out));
    EXPECT_EQ(out, bytes("still-here"));
}

TEST(TqShmConfig, FilesStampChangesWithTheFiles) {
    char tmpl[] = "/tmp/tq_stamp_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string f = tmpl;
    uint64_t s1 = tq_files_stamp({f});
    EXPECT_EQ(tq_files_stamp({f}), s1);
    { std::ofstream(f) << "changed"; }
    uint64_t s2 = tq_files_stamp({f});
    EXPECT_NE(s2, s1);
    // A file that does not exist still enters the stamp, so a path added to the list is noticed.
    EXPECT_NE(tq_files_stamp({f, "/nonexistent"}), s2);
    EXPECT_GT(tq_file_mtime_ns(f), 0);
    unlink(tmpl);
    // Deleting a file changes the stamp as well, and a missing file has the modification time 0.
    EXPECT_NE(tq_files_stamp({f}), s2);
    EXPECT_EQ(tq_file_mtime_ns(f), 0);
}

} // namespace

namespace {

// Both fields stay -1 when there is no set or it cannot be read, which keeps that apart from a
// real value of 0.
struct SemState {
    int value = -1;
    time_t otime = -1;
};

// IPC_STAT and GETVAL only look at the set. Neither counts as an operation, so sem_otime stays as
// it was.
SemState sem_state(key_t key) {
    SemState st;
    int id = semget(key, 0, 0);
    if (id < 0) return st;
    struct semid_ds ds;
    // On Linux the caller has to define this union for semctl.
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return st;
    st.otime = ds.sem_otime;
    st.value = semctl(id, 0, GETVAL);
    return st;
}

// While it lives, the objects of this process's user count as another
// user's: the trusted owner is someone else.
struct OtherTrustedOwner {
    // The old owner is saved before the new one is set, and the destructor puts it back even when
    // a fatal assertion leaves the test early.
    OtherTrustedOwner() : saved(TqShmConfig::trustedOwner()) { TqShmConfig::setTrustedOwner(saved + 4711); }
    ~OtherTrustedOwner() { TqShmConfig::setTrustedOwner(saved); }
    uid_t saved;
};

} // namespace

TEST(TqShmConfig, AnotherUsersSemaphoreSetIsNeitherWaitedOnNorChanged) {
    std::vector<key_t> keys = {test_key(40), test_key(41)};
    IpcGuard guard(keys);
    // Planted sets: made but never raised (value 0), the form that would make
    // a configurator wait for ever, or raise it.
    ASSERT_GE(semget(test_key(40), 1, IPC_CREAT | 0666), 0);
    ASSERT_GE(semget(test_key(41), 1, IPC_CREAT | 0666), 0);
    int shm = shmget(test_key(41), 4096, IPC_CREAT | 0644);
    ASSERT_GE(shm, 0);
    OtherTrustedOwner other;
    auto start = std::chrono::steady_clock::now();
    // Opening must be refused in both forms, with and without the right to make new objects.
    for (int attachType : {1, 0}) {
        TqShmConfig seg(test_key(40), attachType, 0, 0);
        EXPECT_FALSE(seg.valid()) << attachType;
        EXPECT_NE(seg.error().find("was made by uid"), std::string::npos) << seg.error();
        // A refused object does not grant the lock, unlike one whose semaphore set simply does not
        // exist.
        EXPECT_EQ(seg.lock(1), -1);
        // The segment's owner is checked before the set is opened at all.
        TqShmConfig withSegment(test_key(41), attachType, 0, 0);
        EXPECT_FALSE(withSegment.valid());
        EXPECT_NE(withSegment.error().find("belongs to uid"), std::string::npos) << withSegment.error();
    }
    int sems = -1, shms = -1;
    PrivateTable table(keys);
    ASSERT_FALSE(table.path.empty());
    EXPECT_EQ(TqShmConfig::removeConfigSegments(0, &sems, &shms, table.options(0)), 0);
    // Skipping objects of others is not an error: the call returns 0 and counts nothing.
    EXPECT_EQ(sems, 0);
    EXPECT_EQ(shms, 0);
    // Two lock(1) calls that each used up their second would already reach this limit, so the
    // refusals must come without waiting.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    for (key_t k : keys) {
        SemState st = sem_state(k);
        // A value above 0 would mean that the set had been raised, and a time other than 0 that a
        // semaphore operation had run on it.
        EXPECT_EQ(st.value, 0) << std::hex << k;
        EXPECT_EQ(st.otime, 0) << std::hex << k; // never operated on
    }
    EXPECT_EQ(shmget(test_key(41), 0, 0), shm);
}

TEST(TqShmConfig, EveryLockWaitIsBounded) {
    IpcGuard guard({test_key(42)});
    TqShmConfig seg(test_key(42), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    ASSERT_EQ(seg.lock(), 0);
    int saved = TqShmConfig::lockWaitSeconds();
    EXPECT_EQ(in_child([&]() {
                  // Changes the child's copy of the setting; the parent's value stays, as the
                  // comparison with `saved` confirms.
                  TqShmConfig::setLockWaitSeconds(1);
                  TqShmConfig other(test_key(42), 0, 0, 0);
                  auto t0 = std::chrono::steady_clock::now();
                  if (other.lock() != -1) return 1; // the default wait, bounded
                  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                  // The lower bound allows for timer slack, the upper one for a busy machine. Exit
                  // codes 1, 2 and 3 tell apart a lock that was obtained, a wrong duration and a
                  // wrong message.
                  if (s < 0.9 || s > 3.0) return 2;
                  return other.error().find("not free within 1 seconds") != std::string::npos ? 0 : 3;
              }),
              0);
    EXPECT_EQ(TqShmConfig::lockWaitSeconds(), saved);
    EXPECT_EQ(seg.unlock(), 0);
}
