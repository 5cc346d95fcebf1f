/*
 * Runs real children such as /bin/sh and /bin/sleep and checks what the parent sees of them: wait
 * status, hooks, events, pipes and failed starts. The usual path is a start by open, spawnv or
 * spawnl, then reading the pipes if there are some, then a wait with a generous limit, after which
 * the kept status is examined. CountingProcess shows which hooks ran and how often. The remaining
 * tests cover the process manager, ArgList and the change of credentials; what would spoil the
 * test process for good is done in a child made by gtest.
 */
#include "tqrapi/process/TqProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "thread/Event.h"
#include "tqrapi/log/dprintf.h"

namespace {

// A process that counts its parent-side hooks.
class CountingProcess : public Process {
public:
    // After a child that ran, ends is 1 and the other two are 0; after a failed start ends stays 0
    // and one of the others is 1.
    int inits = 0, execs = 0, ends = 0;
    bool failInit = false;
    // Runs in the forked child, where a counter would be raised in the child's copy of the memory
    // and be lost. Only the parent-side hooks below can count.
    int initialize() override { return failInit ? 1 : 0; }
    void init_failure() override { ++inits; }
    void exec_failure() override { ++execs; }
    void terminated() override { ++ends; }
};

// The list lives in one vector per thread, so the next call on that thread overwrites it: use the
// result for one start at a time. The words themselves are not copied and must outlive the use.
char* const* argv_of(std::initializer_list<const char*> words) {
    static thread_local std::vector<char*> v;
    v.clear();
    for (const char* w : words) v.push_back(const_cast<char*>(w));
    v.push_back(nullptr);
    return v.data();
}

TEST(ProcessEnd, ExitCodesAndSignalsAreKept) {
    struct Case {
        std::vector<const char*> argv;
        bool ok;
        int code;
        int sig;
    } cases[] = {
        {{"/bin/true"}, true, 0, 0},
        {{"/bin/false"}, false, 1, 0},
        {{"/bin/sh", "-c", "exit 7"}, false, 7, 0},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, -1, SIGTERM},
    };
    for (auto& c : cases) {
        CountingProcess p;
        std::vector<char*> v;
        for (const char* w : c.argv) v.push_back(const_cast<char*>(w));
        v.push_back(nullptr);
        ASSERT_EQ(p.spawnv(nullptr, 0, nullptr, v[0], v.data()), 0) << c.argv.back();
        EXPECT_GT(p.pid(), 0);
        ASSERT_EQ(p.wait(10000), 0);
        EXPECT_EQ(p.succeeded(), c.ok) << c.argv.back();
        EXPECT_EQ(p.exitCode(), c.code) << c.argv.back();
        // A child ended by a signal has no exit code, so exitCode() is -1 and the signal has to be
        // taken from the wait status.
        if (c.sig) {
            ASSERT_TRUE(WIFSIGNALED(p.status()));
            EXPECT_EQ(WTERMSIG(p.status()), c.sig);
        }
        EXPECT_EQ(p.ends, 1);
        EXPECT_FALSE(p.running());
        EXPECT_EQ(p.kill(SIGTERM), -1); // nothing left to signal
    }
}

TEST(ProcessEnd, EventIsPostedAtTheEndWithTheStatusKept) {
    Event done;
    CountingProcess p;
    int fds[3];
    ASSERT_EQ(p.open(&done, fds, "/bin/sh", argv_of({"sh", "-c", "sleep 0.1; exit 4"})), 0);
    for (int fd : fds) close(fd);
    // A start value that differs from the expected 0, so that the check below proves the event
    // wrote the code.
    int code = -5;
    ASSERT_EQ(done.wait(10000, &code), 1);
    EXPECT_EQ(code, 0);
    // The event's code is 0 although the child exits with 4: it only reports the end, and the exit
    // code comes from the Process.
    ASSERT_EQ(p.wait(10000), 0);
    EXPECT_EQ(p.exitCode(), 4);
    EXPECT_EQ(p.ends, 1);

    // A start that fails posts nothing: the caller has its answer already.
    Event never;
    CountingProcess q;
    EXPECT_LT(q.open(&never, fds, "/nonexistent/tq-none", argv_of({"x"})), 0);
    EXPECT_EQ(never.posted(), 0);
}

TEST(ProcessEnd, KillEndsARunningChildAsAFailure) {
    CountingProcess p;
    // The closing null is cast because an uncast NULL may be passed as an int through variable
    // arguments, and the list would then have no proper end.
    ASSERT_EQ(p.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", (char*)nullptr), 0);
    EXPECT_TRUE(p.running());
    // A wait that times out leaves the child alone, so the kill below still finds it running.
    EXPECT_EQ(p.wait(100), -1); // still running
    EXPECT_EQ(p.kill(SIGKILL), 0);
    ASSERT_EQ(p.wait(10000), 0);
    EXPECT_FALSE(p.succeeded());
    EXPECT_TRUE(WIFSIGNALED(p.status()));
    EXPECT_EQ(p.ends, 1);
}

TEST(ProcessStart, ExecAndInitFailuresAreReportedToTheParent) {
    CountingProcess p;
    int fds[3];
    int rc = p.open(nullptr, fds, "/nonexistent/tq-no-such-program", argv_of({"x"}));
    // The errno of the child's execv travels back to the parent and is answered negated.
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(p.execs, 1);
    EXPECT_EQ(p.inits, 0);
    EXPECT_EQ(p.ends, 0); // it never ran
    EXPECT_FALSE(p.running());
    // The status of the failed child is kept, so 127 can be read even though terminated() did not
    // run.
    EXPECT_EQ(p.exitCode(), 127);

    CountingProcess q;
    q.failInit = true;
    EXPECT_LT(q.open(nullptr, fds, "/bin/true", argv_of({"true"})), 0);
    EXPECT_EQ(q.inits, 1);
    EXPECT_EQ(q.execs, 0);

    // A failed start leaves the object reusable.
    ASSERT_EQ(p.spawnv(nullptr, 0, nullptr, "/bin/true", argv_of({"true"})), 0);
    ASSERT_EQ(p.wait(10000), 0);
    EXPECT_TRUE(p.succeeded());

    // Bad requests.
    EXPECT_EQ(p.open(nullptr, nullptr, "/bin/true", argv_of({"true"})), -EINVAL);
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, "/bin/true", nullptr), -EINVAL);
}

TEST(ProcessStart, SecondStartWhileRunningIsRefused) {
    Process p;
    ASSERT_EQ(p.spawnl(nullptr, 0, nullptr, "/bin/sleep", "sleep", "30", (char*)nullptr), 0);
    EXPECT_EQ(p.spawnl(nullptr, 0, nullptr, "/bin/true", "true", (char*)nullptr), -EBUSY);
    // The refused start has left the first child in place, so this signal goes to the sleeper.
    p.kill(SIGKILL);
    ASSERT_EQ(p.wait(10000), 0);
}

TEST(ProcessPipes, StdinStdoutAndStderrAreWired) {
    Process p;
    int fds[3];
    ASSERT_EQ(p.open(nullptr, fds, "/bin/sh", argv_of({"sh", "-c", "read a; echo out:$a; echo err:$a >&2"})), 0);
    ASSERT_EQ(write(fds[0], "hello\n", 6), 6);
    // Only this end is closed here, because readAll closes the other two.
    close(fds[0]);
    ::string out, err;
    EXPECT_EQ(p.readAll(fds[1], fds[2], out, err, 10000), 0);
    EXPECT_STREQ(out.c_str(), "out:hello\n");
    EXPECT_STREQ(err.c_str(), "err:hello\n");
    EXPECT_TRUE(p.succeeded());
}

TEST(ProcessPipes, ChildSeesNoDescriptorAboveTwo) {
    int spare = dup(1); // not close-on-exec in the parent
    ASSERT_GT(spare, 2);
    Process p;
    int fds[3];
    ASSERT_EQ(p.open(nullptr, fds, "/bin/ls", argv_of({"ls", "/proc/self/fd"})), 0);
    close(fds[0]);
    ::string out, err;
    ASSERT_EQ(p.readAll(fds[1], fds[2], out, err, 10000), 0);
    close(spare);
    // ls itself opens one descriptor for the directory it lists.
    std::string listed(out.c_str());
    // ls writes one name per line into a pipe, so the line ends count the descriptors: 0, 1 and 2
    // plus the directory make 4. An inherited spare would make it 5.
    int count = 0;
    for (char c : listed) count += (c == '\n');
    EXPECT_LE(count, 4) << listed;
}

TEST(ProcessPipes, ReadAllTimeOutKillsAndLimitCaps) {
    Process p;
    int fds[3];
    // With exec the sleeper takes the shell's place, so the SIGKILL hits it directly and no
    // grandchild is left holding the pipes open.
    ASSERT_EQ(p.open(nullptr, fds, "/bin/sh", argv_of({"sh", "-c", "echo started; exec sleep 30"})), 0);
    close(fds[0]);
    ::string out, err;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.readAll(fds[1], fds[2], out, err, 300), -ETIMEDOUT);
    // Far less than the 30 seconds of the sleep, so the child must have been killed and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_STREQ(out.c_str(), "started\n");
    EXPECT_TRUE(p.ended());
    EXPECT_TRUE(WIFSIGNALED(p.status()));

    Process big;
    ASSERT_EQ(big.open(nullptr, fds, "/bin/sh", argv_of({"sh", "-c", "head -c 100000 /dev/zero"})), 0);
    close(fds[0]);
    // Of 100000 bytes 4096 are kept, and the other 95904 must still be read: head would otherwise
    // block on a full pipe and could not exit with 0.
    EXPECT_EQ(big.readAll(fds[1], fds[2], out, err, 10000, 4096), 0);
    EXPECT_EQ(out.length(), 4096); // the rest was read and dropped
    EXPECT_TRUE(big.succeeded());
}

TEST(ProcessPipes, ReportStdErrCollectsAndLogsLines) {
    Process p;
    int fds[3];
    ASSERT_EQ(p.open(nullptr, fds, "/bin/sh", argv_of({"sh", "-c", "echo first >&2; echo second >&2"})), 0);
    close(fds[0]);
    std::vector<std::string> logged;
    dprintf_set_sink([&](uint64_t, const char* t) { logged.push_back(t); });
    testing::internal::CaptureStderr();
    ::string text("before:");
    // 13 is 6 bytes for "first\n" and 7 for "second\n"; the text that was there before is kept but
    // not counted.
    EXPECT_EQ(Process::reportStdErr(fds[2], "Create ckpt_subdir", 1, text, 10000), 13);
    testing::internal::GetCapturedStderr();
    dprintf_set_sink(nullptr);
    EXPECT_STREQ(text.c_str(), "before:first\nsecond\n");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Create ckpt_subdir: first\n");
    EXPECT_EQ(logged[1], "Create ckpt_subdir: second\n");
    // reportStdErr leaves its descriptor open, unlike readAll, so both are closed here.
    close(fds[1]);
    close(fds[2]);
    ASSERT_EQ(p.wait(10000), 0);
}

TEST(ProcessMgr, InitRegistersOnceAndSpawnKeepsTheRequest) {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    ASSERT_NE(m, nullptr);
    m->init();
    // lock() calls init() again, which must change nothing the second time.
    m->lock();
    EXPECT_TRUE(m->initialized());
    EXPECT_EQ(ProcessQueuedInterrupt::initial_code(), 0);
    Process p;
    // Slots set to NUL make no pipes, so there is nothing to close afterwards.
    int fds[3] = {Process::NUL, Process::NUL, Process::NUL};
    ASSERT_EQ(p.spawnv(nullptr, 3, fds, "/bin/true", argv_of({"true"})), 0);
    const SpawnRequest* r = p.spawnRequest();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->form, 1);
    EXPECT_EQ(r->count, 3);
    EXPECT_STREQ(r->path, "/bin/true");
    EXPECT_EQ(r->last, 0);
    ASSERT_EQ(p.wait(10000), 0);
}

TEST(ProcessMgrDeathTest, MissingManagerIsFatal) {
    // The statement runs in a child process, so the manager set to null there does not reach the
    // other tests. The last argument must be found in what the child writes to standard error.
    EXPECT_DEATH(
        {
            ProcessQueuedInterrupt::process_manager = nullptr;
            Process p;
            p.spawnv(nullptr, 0, nullptr, "/bin/true", argv_of({"true"}));
        },
        "process_manager");
}

TEST(ArgList, AddAndMakeSplitAtBlanks) {
    ArgList a;
    EXPECT_EQ(a.count(), 0);
    // Even an empty list holds its closing null, which count() leaves out.
    EXPECT_EQ(a.argv()[0], nullptr);
    EXPECT_EQ(a.add("prog"), 0);
    // Only the first 2 characters are taken, so "-i extra" adds "-i".
    EXPECT_EQ(a.add("-i extra", 2), 0);
    EXPECT_EQ(a.add(nullptr), -1);
    EXPECT_EQ(a.add("x", -1), -1);
    // Spaces and tabs both separate, and runs of them give no empty words, so this adds three.
    EXPECT_EQ(a.make("  one\ttwo   three "), 0);
    EXPECT_EQ(a.make(""), 0);
    EXPECT_NE(a.make(nullptr), 0);
    // One word from each good add and three from make; the refused calls and the empty line have
    // added nothing.
    ASSERT_EQ(a.count(), 5);
    const char* want[] = {"prog", "-i", "one", "two", "three"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(a.argv()[i], want[i]);
    EXPECT_EQ(a.argv()[5], nullptr);
    EXPECT_EQ(a[5], nullptr);
    a.clear();
    EXPECT_EQ(a.count(), 0);
}

TEST(SetPcred, NegativeIdsAreRefused) {
    int err = 0;
    EXPECT_NE(tq_linux_setpcred(-1, 0, &err), 0);
    EXPECT_EQ(err, EINVAL);
    EXPECT_NE(tq_linux_setpcred(0, -1, &err), 0);
    EXPECT_EQ(err, EINVAL);
    // Where long has 64 bits this arrives as 4294967295, which is not negative, so a plain sign
    // test would let it through. The set-id calls read that value as "leave unchanged", and the
    // old id would stay.
    EXPECT_NE(tq_linux_setpcred(static_cast<uid_t>(-1), 0, &err), 0); // -1 in an unsigned id
    EXPECT_EQ(err, EINVAL);
    EXPECT_NE(tq_linux_setpcred(0, static_cast<gid_t>(-1), &err), 0);
    EXPECT_EQ(err, EINVAL);
}

TEST(SetPcred, RootBecomesTheUserForGood) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The change cannot be undone, so it is made in a child process. The exit codes tell the
    // checks apart: 10 for a failed call, 11 for wrong ids, 12 for root taken back, 13 for group 0
    // left among the groups.
    EXPECT_EXIT(
        {
            int err = 0;
            if (tq_linux_setpcred(65534, 65534, &err) != 0) _exit(10);
            if (getuid() != 65534 || geteuid() != 65534 || getgid() != 65534) _exit(11);
            if (setuid(0) == 0) _exit(12);
            gid_t groups[64];
            int n = getgroups(64, groups);
            for (int i = 0; i < n; ++i) {
                if (groups[i] == 0) _exit(13);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
