// The schedd's side of the user proxy channel against a stand-in child
// (testbin/fake_userproxy.cpp) that answers as each case asks; the whole
// road with the real proxy as root and as a user is the cluster test
// cluster.userproxy.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/StepParts.h"
#include "schedd/proxy/CredentialProxy.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "tqrapi/job/Credential.h"

namespace {

// Each test gets a new job holding one reference and the credential of the uid that runs the
// tests, so no root is needed. The proxy settings and the fake's mode are process-wide, which is
// why SetUp() and TearDown() set and clear them around each test.
class UserProxyChannel : public ::testing::Test {
protected:
    void SetUp() override {
        install_schedd_allocators();
        // configure() stores settings shared by the class, so setting them here again undoes what
        // an earlier test changed, such as the path that does not exist in
        // AChildThatCannotBeStartedIsReported.
        UserProxySettings s;
        // This is a directory: the program name tquserproxy is appended to it, as the expected
        // spawn error further down shows.
        s.bin = TQ_FAKE_PROXY_DIR;
        s.localHost = "testhost";
        s.stderrTimeoutSeconds = 5;
        UserProxyProcess::configure(s);
        job_ = new ZmJob;
        job_->get_ref("test");
        Credential* c = Credential::ofLocalUser(static_cast<uid_t>(getuid()));
        // A fatal failure here skips the test body but not TearDown(), so job_ has to be set
        // before this point.
        ASSERT_NE(c, nullptr);
        job_->credential(*c);
    }
    void TearDown() override {
        // The environment outlives the test; a mode left behind would reach the children of the
        // next one.
        unsetenv("TQ_FAKE_PROXY");
        job_->rel_ref("test");
    }
    // A new proxy object with one reference for the test.
    UserProxyProcess* proxy(const char* mode, const char* op, string& text, int code = -1) {
        // The child reads its mode from the environment it inherits, so this must happen before
        // the spawn. Creating the object starts nothing yet: start the child before calling
        // proxy() again with another mode.
        setenv("TQ_FAKE_PROXY", mode, 1);
        auto* p = new UserProxyProcess(&peer_, op, job_, text, code);
        p->get_ref("test");
        return p;
    }
    // Drops the test's reference once the waiting thread has dropped its.
    static void release(UserProxyProcess* p) {
        // Waits at most 500 times 10 ms, about 5 seconds. If the thread still holds its reference
        // then, the expectation fails, and the object is left to that thread.
        for (int i = 0; i < 500 && p->display_ref() > 1; ++i) usleep(10000);
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
    static bool has(const string& text, const std::string& part) {
        // An empty part is found at position 0 of any text, so a case that lists "" as its text
        // makes no demand on it.
        return std::string(text.c_str()).find(part) != std::string::npos;
    }
    ZmJob* job_ = nullptr;
    // A stream over descriptor -1 has no connection behind it; the proxies are given its address,
    // so it has to live as long as they do.
    TqStream peer_{new FileDesc(-1, false), true};
};

TEST_F(UserProxyChannel, TheAcknowledgementDecides) {
    struct Case {
        const char* mode;
        const char* op;
        int result;
        const char* text;
    };
    // With ack:5 the child sends ready 1, reads the list and sends 5, which counts as success just
    // as 1 does. With ack:0 the result is -2 and the operation picks the message, 7288-894 for a
    // delete and 7288-890 for a copy. With die the child exits before writing, so the ready flag
    // itself cannot be read.
    const Case cases[] = {
        {"ack:1", "-d", 0, ""},
        {"ack:5", "-d", 0, ""},
        {"ack:-1", "-d", -2, ""}, // a delete turns every negative answer into -2
        {"ack:0", "-d", -2,
         "7288-894 The tquserproxy child process of the Schedd on testhost could not delete all files."},
        {"ack:0", "-rw", -2,
         "7288-890 The tquserproxy child process of the Schedd on testhost could not copy all files."},
        {"ready0", "-d", -2, "7288-887 The tquserproxy child process cannot continue on testhost."},
        {"die", "-d", -2,
         "7288-886 The Schedd on testhost cannot read the ready flag from the tquserproxy child process."},
    };
    for (const Case& c : cases) {
        string text;
        UserProxyProcess* p = proxy(c.mode, c.op, text);
        Vector<string> files(0, 5);
        // The path need not exist, because the fake reads the list and opens none of its files.
        // The list must not be empty, though: an empty delete starts no child.
        files.insert(string("/nowhere/a"));
        int rc = std::string(c.op) == "-d" ? p->deleteFiles(files) : p->copyLocalFiles(files, files, 1);
        EXPECT_EQ(rc, c.result) << c.mode << " " << c.op << ": " << text.c_str();
        EXPECT_TRUE(has(text, c.text)) << c.mode << ": " << text.c_str();
        // After a 0 the fake sends a text of its own, which must stand in the result beside the
        // schedd's message.
        if (std::string(c.mode) == "ack:0") {
            EXPECT_TRUE(has(text, "fake message")) << text.c_str();
        }
        if (std::string(c.mode) == "ready0") {
            EXPECT_TRUE(has(text, "fake: no")) << text.c_str();
        }
        release(p);
    }
}

// Takes the steps of a delete one by one, because deleteFiles() hides the difference between -1
// and -2 that receiveAck() makes.
TEST_F(UserProxyChannel, TheRawAcknowledgementResults) {
    struct Case {
        const char* mode;
        int result;
    };
    for (const Case& c : {Case{"ack:5", 0}, Case{"ack:-1", -1}, Case{"ack:0", -2}}) {
        string text;
        UserProxyProcess* p = proxy(c.mode, "-d", text);
        // The order follows the fake: it decodes a credential first, answers ready, and then reads
        // the list before it acknowledges.
        ASSERT_EQ(p->spawnChild(), 0);
        ASSERT_EQ(p->giveChildIdentity(), 0);
        // An empty list will do here, since the shortcut of deleteFiles() for empty lists is not
        // on this path.
        Vector<string> files(0, 5);
        p->toChild()->encode();
        ASSERT_TRUE(tq_route_item(*p->toChild(), files));
        ASSERT_TRUE(p->toChild()->endofrecord(TRUE));
        EXPECT_EQ(p->receiveAck("delete"), c.result) << c.mode;
        if (c.result == -1) {
            EXPECT_STREQ(text.c_str(), "") << "-1 leaves the text as it was";
        }
        // The fake writes its diagnostic before it acknowledges and then reads until its input
        // ends. For ack:-1 the text was still empty after receiveAck(), so the diagnostic is added
        // later than that.
        p->childTermination();
        // The child's standard error follows in the text.
        EXPECT_TRUE(has(text, "fake diagnostic")) << text.c_str();
        release(p);
    }
}

TEST_F(UserProxyChannel, AnEmptyDeleteListStartsNoChild) {
    string text;
    // The mode is die so that a child started by mistake would turn the result into -2 instead of
    // 0.
    UserProxyProcess* p = proxy("die", "-d", text);
    Vector<string> none(0, 5);
    EXPECT_EQ(p->deleteFiles(none), 0);
    EXPECT_EQ(p->childPid(), -1);
    EXPECT_EQ(p->display_ref(), 1);
    // No thread was started, so there is nothing for release() to wait for.
    p->rel_ref("test");
}

TEST_F(UserProxyChannel, AChildThatCannotBeStartedIsReported) {
    // Starts from the current settings so that the host name in the expected message stays
    // testhost.
    UserProxySettings s = UserProxyProcess::settings();
    s.bin = "/nonexistent/tq_bin";
    UserProxyProcess::configure(s);
    string text;
    UserProxyProcess* p = proxy("ack:1", "-d", text);
    Vector<string> files(0, 5);
    files.insert(string("/x"));
    EXPECT_EQ(p->deleteFiles(files), -2);
    EXPECT_TRUE(has(text,
                    "7288-884 The Schedd on testhost cannot spawn the process to call "
                    "/nonexistent/tq_bin/tquserproxy, errno = 2"))
        << text.c_str();
    // No waiting thread: the test's reference is the only one.
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref("test");
}

TEST_F(UserProxyChannel, TheReparseFlagsDecide) {
    char jcf[] = "/tmp/tq_proxy_test_jcf.XXXXXX";
    // mkstemp() writes the final name over the X characters, so jcf must be a writable array and
    // not a pointer to a literal.
    int fd = mkstemp(jcf);
    ASSERT_GE(fd, 0);
    // The content does not matter, as the fake passes the file on to /dev/null; the file has to
    // exist, as the last part of this test shows.
    ASSERT_EQ(write(fd, "queue\n", 6), 6);
    close(fd);
    struct Case {
        const char* mode;
        int result;
        const char* text;
    };
    // For parse:1 the fake answers 1 and sends a job of one step. For parse:3 it answers 3, sends
    // no job and exits with 255, giving -3 and the general message; parse:2 also gives -3, but the
    // parser's own line from standard error must reach the text. A refusal at the ready stage is
    // -2.
    const Case cases[] = {
        {"parse:1", 0, ""},
        {"parse:3", -3, "7288-878 The Schedd on testhost encountered an error during remote job submission parsing."},
        {"parse:2", -3, "parser: line 3: bad"},
        {"ready0", -2, "7288-876 The Schedd on testhost cannot start the tquserproxy process."},
    };
    for (const Case& c : cases) {
        string text;
        // The fake takes no arguments, so this string does not steer it; the route code is handed
        // to the object separately as the last parameter.
        UserProxyProcess* p = proxy(c.mode, "-p /d 77 h 1 /bin/true 140", text, 140);
        // giveChildIdentity() is not called here, yet the fake refuses without a credential:
        // mergeJobObjects() has to send it itself.
        ASSERT_EQ(p->spawnChild(), 0);
        EXPECT_EQ(p->mergeJobObjects(jcf, 0), c.result) << c.mode << ": " << text.c_str();
        EXPECT_TRUE(has(text, c.text)) << c.mode << ": " << text.c_str();
        if (c.result == 0) {
            // The fake numbers its job 77 and gives it one step, while job_ had no step before, so
            // both values show that the decoded job went into job_.
            EXPECT_EQ(job_->number, 77);
            EXPECT_EQ(job_->steps().size(), 1);
        }
        release(p);
    }
    unlink(jcf);
    string text;
    UserProxyProcess* p = proxy("parse:1", "-p /d 77 h 1 /bin/true 140", text, 140);
    ASSERT_EQ(p->spawnChild(), 0);
    // A command file that cannot be opened gives -1, distinct from the -2 of a refusing child,
    // although both report 7288-876.
    EXPECT_EQ(p->mergeJobObjects("/nonexistent/job000077.jcf", 0), -1);
    EXPECT_TRUE(has(text, "7288-876")) << text.c_str();
    release(p);
}

// A job from another cluster keeps the cluster record it came with when its
// command file (with a cluster_list) gives the reparsed job one of its own.
TEST_F(UserProxyChannel, RouteCode140KeepsTheJobsClusterRecord) {
    char jcf[] = "/tmp/tq_proxy_test_jcf.XXXXXX";
    int fd = mkstemp(jcf);
    ASSERT_GE(fd, 0);
    close(fd);
    Step* step = Step::allocate();
    Node* node = Node::createNew();
    Task* task = Task::createNew();
    task->isMaster = 1;
    task->taskVars()->executable(string("/spool/job000077.ickpt.0"));
    node->addTask(task);
    step->addNode(node);
    job_->addStep(step);
    // The record sent by the fake holds nothing but the cluster list, so alpha, a1 and b1 can come
    // from this one alone.
    ClusterInfo* received = ClusterInfo::createNew();
    received->submittingCluster = "alpha";
    received->sendingCluster = "alpha";
    received->sendingScheddHost = "a1";
    received->clusterList.insert(string("beta"));
    received->receivingScheddHosts.insert(string("b1"));
    job_->clusterInfo(received);
    auto* ss = new ScheddStep(nullptr);
    ss->get_stepRef("test");
    // The hook hands out a reference with each record it returns, and the caller has to drop it;
    // the test keeps its own under "test".
    UserProxyProcess::stepRecord = [ss](const string&) {
        ss->get_stepRef("hook");
        return ss;
    };
    string text;
    UserProxyProcess* p = proxy("parse:1+cluster", "-p /d 77 h 1 /bin/true 140", text, 140);
    ASSERT_EQ(p->spawnChild(), 0);
    EXPECT_EQ(p->mergeJobObjects(jcf, 0), 0) << text.c_str();
    release(p);
    ClusterInfo* ci = job_->clusterInfo();
    // Compares addresses: the job must keep the same record object, not a copy with equal fields.
    ASSERT_EQ(ci, received);
    EXPECT_STREQ(ci->submittingCluster.c_str(), "alpha");
    EXPECT_STREQ(ci->sendingCluster.c_str(), "alpha");
    EXPECT_STREQ(ci->sendingScheddHost.c_str(), "a1");
    ASSERT_EQ(ci->receivingScheddHosts.size(), 1);
    EXPECT_STREQ(ci->receivingScheddHosts[0].c_str(), "b1");
    // The hook is shared by the class and captures ss, so it is cleared before the test gives up
    // its reference.
    UserProxyProcess::stepRecord = nullptr;
    ss->rel_stepRef("test");
    unlink(jcf);
}

// Whether a step runs across clusters is what the received job says: a
// distributed copy whose command file has no cluster option keeps the flag,
// and a re-parse that sets it does not make a job that came without it one.
TEST_F(UserProxyChannel, TheReparseKeepsTheReceivedScaleAcrossFlag) {
    char jcf[] = "/tmp/tq_proxy_test_jcf.XXXXXX";
    int fd = mkstemp(jcf);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        int routeCode;
        bool received;
        const char* mode; // the re-parse: "+sa" the command file's cluster option
    };
    // In the first case the child's step comes without the flag and the merged step must still
    // have it; in the fourth the child sets it and the merged step must not.
    const Case cases[] = {
        {100, true, "parse:1"},     {100, true, "parse:1+sa"}, {140, true, "parse:1"},
        {140, false, "parse:1+sa"}, {140, false, "parse:1"},
    };
    // All cases use the same job_, so the step merged in the round before is taken out first;
    // otherwise the count of one step below would not hold.
    for (const Case& c : cases) {
        while (job_->steps().size() > 0) job_->removeStep(job_->stepAt(0));
        Step* step = Step::allocate();
        Node* node = Node::createNew();
        Task* task = Task::createNew();
        task->isMaster = 1;
        node->addTask(task);
        step->addNode(node);
        // ScheddRecovery::keepWithItsExecutables() tests the bit 0x2000 to keep a job without
        // looking for its executables. The expectation below looks at the scale-across bit alone.
        if (c.received) step->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS | 0x2000;
        job_->addStep(step);
        string text;
        UserProxyProcess* p = proxy(c.mode, "-p /d 77 h 1 /bin/true 140", text, c.routeCode);
        ASSERT_EQ(p->spawnChild(), 0);
        EXPECT_EQ(p->mergeJobObjects(jcf, 0), 0) << c.mode << ": " << text.c_str();
        release(p);
        ASSERT_EQ(job_->steps().size(), 1);
        Step* decoded = job_->stepAt(0);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ((decoded->stepVars().flags & TQ_STEPVARS_SCALE_ACROSS) != 0, c.received)
            << "route code " << c.routeCode << ", " << c.mode;
    }
    unlink(jcf);
}

// The fake's step names /from/the/proxy as its executable, so finding the spool path after the
// merge means that the variables were put back from the step's record.
TEST_F(UserProxyChannel, RouteCode140KeepsTheMasterTasksVariables) {
    char jcf[] = "/tmp/tq_proxy_test_jcf.XXXXXX";
    int fd = mkstemp(jcf);
    ASSERT_GE(fd, 0);
    close(fd);
    // The schedd's job before the re-parse: one step whose master task runs
    // the spooled executable; its record keeps the copy.
    Step* step = Step::allocate();
    Node* node = Node::createNew();
    Task* task = Task::createNew();
    task->isMaster = 1;
    task->taskVars()->executable(string("/spool/job000077.ickpt.0"));
    // The fake never sets a size, so this value can survive only through the saved copy.
    task->taskVars()->execSize = 4242;
    node->addTask(task);
    step->addNode(node);
    job_->addStep(step);
    auto* ss = new ScheddStep(nullptr);
    ss->get_stepRef("test");
    UserProxyProcess::stepRecord = [ss](const string&) {
        ss->get_stepRef("hook");
        return ss;
    };
    string text;
    UserProxyProcess* p = proxy("parse:1", "-p /d 77 h 1 /bin/true 140", text, 140);
    ASSERT_EQ(p->spawnChild(), 0);
    EXPECT_EQ(p->mergeJobObjects(jcf, 0), 0) << text.c_str();
    ASSERT_EQ(job_->steps().size(), 1);
    Step* decoded = job_->stepAt(0);
    ASSERT_NE(decoded, nullptr);
    Task* master = decoded->masterTask();
    ASSERT_NE(master, nullptr);
    EXPECT_STREQ(master->taskVars()->executable().c_str(), "/spool/job000077.ickpt.0");
    EXPECT_EQ(master->taskVars()->execSize, 4242);
    release(p);
    // A record without a saved copy fails the merge.
    if (ss->masterTaskVars) ss->masterTaskVars->rel_ref("test");
    // The copy's reference has just been dropped, so the pointer must not stay behind for the
    // record's own release.
    ss->masterTaskVars = nullptr;
    auto* bare = new ScheddStep(nullptr);
    bare->get_stepRef("test");
    int calls = 0;
    // The first call returns null, so nothing is saved before the re-parse; a later call returns
    // bare, which has no saved variables to put back, and the merge must end with -3. The lambda
    // captures locals by reference and so must be cleared before the test returns.
    UserProxyProcess::stepRecord = [&](const string&) {
        ScheddStep* r = ++calls == 1 ? nullptr : bare; // nothing saved before, asked after
        if (r) r->get_stepRef("hook");
        return r;
    };
    string text2;
    p = proxy("parse:1", "-p /d 77 h 1 /bin/true 140", text2, 140);
    ASSERT_EQ(p->spawnChild(), 0);
    EXPECT_EQ(p->mergeJobObjects(jcf, 0), -3);
    EXPECT_TRUE(has(text2, "7288-878")) << text2.c_str();
    release(p);
    UserProxyProcess::stepRecord = nullptr;
    ss->rel_stepRef("test");
    bare->rel_stepRef("test");
    unlink(jcf);
}

TEST(UserProxyReparseArgument, EachFieldIsAnArgumentOfItsOwn) {
    using W = std::vector<std::string>;
    // The same vector goes through each call and is compared as a whole, so a call has to replace
    // the old arguments and not append to them.
    W out;
    std::string why;
    // An empty option adds no argument, which leaves seven here; the "-w" of the next call makes
    // the eighth.
    EXPECT_TRUE(UserProxyProcess::reparseArgument("/home/u", 12, "sh1", 2, "/bin/x", 140, "", &out, &why));
    EXPECT_EQ(out, (W{"-p", "/home/u", "12", "sh1", "2", "/bin/x", "140"}));
    EXPECT_TRUE(UserProxyProcess::reparseArgument("/home/u", 42, "hostA", 2, "a.out", 140, "-w", &out, &why));
    EXPECT_EQ(out, (W{"-p", "/home/u", "42", "hostA", "2", "a.out", "140", "-w"}));
    // A blank (or a shell character) stays inside its own argument.
    EXPECT_TRUE(UserProxyProcess::reparseArgument("/home/my dir", 12, "sh1", 2, "/bin/a;b", 100, "-rw", &out, &why));
    EXPECT_EQ(out, (W{"-p", "/home/my dir", "12", "sh1", "2", "/bin/a;b", "100", "-rw"}));
    // The refused calls each spoil one field: an empty host, a line break in the program, a
    // program of 1024 characters, and "-d" as the option, where "-w" and "-rw" are accepted.
    EXPECT_FALSE(UserProxyProcess::reparseArgument("/home/u", 12, "", 2, "/bin/x", 140, "", &out, &why));
    EXPECT_FALSE(UserProxyProcess::reparseArgument("/home/u", 12, "sh1", 2, "/bin/a\nb", 140, "", &out, &why));
    EXPECT_FALSE(
        UserProxyProcess::reparseArgument("/home/u", 12, "sh1", 2, std::string(1024, 'a'), 140, "", &out, &why));
    EXPECT_FALSE(UserProxyProcess::reparseArgument("/home/u", 12, "sh1", 2, "/bin/x", 140, "-d", &out, &why));
}

TEST_F(UserProxyChannel, TheCallersTextIsNotWrittenAfterItsRelease) {
    // On the heap, so that it can be freed while the proxy object still exists.
    auto* text = new string;
    UserProxyProcess* p = proxy("ack:1", "-d", *text);
    Vector<string> files(0, 5);
    files.insert(string("/x"));
    EXPECT_EQ(p->deleteFiles(files), 0);
    // The caller goes, with its text, while the waiting thread still holds
    // the object: the thread's release must not touch the text.
    pid_t child = p->childPid();
    // The object may be gone after this, which is why the child's pid was fetched first.
    p->rel_ref("test");
    delete text;
    // Signal 0 only asks whether the process exists. An ended child still counts until it has been
    // waited for, so the loop ends once it has been reaped.
    for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) usleep(10000);
    // Leaves the waiting thread time to finish its release after the child is gone. No expectation
    // follows: a write to the freed text would show as a crash or in a memory checker.
    usleep(50000);
}

TEST_F(UserProxyChannel, ACredentialProxyHoldsTheUserUntilItIsEnded) {
    // In this mode the fake answers ready and then blocks until its input ends, so the child stays
    // alive until the proxy is ended.
    setenv("TQ_FAKE_PROXY", "hold", 1);
    StepProxyProcess* cp = CredentialProxy::start(job_, nullptr);
    ASSERT_NE(cp, nullptr);
    pid_t child = static_cast<CredentialProxy*>(cp)->process()->childPid();
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_EQ(cp->kill(15), 0);
    EXPECT_EQ(cp->kill(15), 0); // once only
    for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) usleep(10000);
    // The probe has to fail now, which also shows that no zombie was left.
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_EQ(cp->rel_ref("test"), 0);

    // A child its user stopped still ends: the signal waits for no one.
    setenv("TQ_FAKE_PROXY", "hold", 1);
    cp = CredentialProxy::start(job_, nullptr);
    ASSERT_NE(cp, nullptr);
    child = static_cast<CredentialProxy*>(cp)->process()->childPid();
    // A stopped process neither notices the end of its input nor acts on a SIGTERM until it is
    // continued, while SIGKILL still works on it; kill(15) must end the child all the same.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    EXPECT_EQ(cp->kill(15), 0);
    for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) usleep(10000);
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_EQ(cp->rel_ref("test"), 0);

    // The child refuses at the ready stage, so start() must return null, and there is no reference
    // to drop.
    setenv("TQ_FAKE_PROXY", "ready0", 1);
    EXPECT_EQ(CredentialProxy::start(job_, nullptr), nullptr);
}

} // namespace
