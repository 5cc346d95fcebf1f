// The acceptance of a job from another cluster: the user mapper exit (the
// test exit of tests/cluster/exits, in its test settings), the credential
// made from its answer, and the last checks before the job is stored.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobAccept.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The exits never run as root: a test run as root runs them as nobody.
std::string me() {
    // Root becomes nobody without a lookup. Any other effective uid is looked up, and one without
    // a passwd entry gives an empty name.
    if (geteuid() == 0) return "nobody";
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// A local user other than root (for the mapped credential), or "".
std::string someLocalUser() {
    // The first of these accounts that exists with a uid other than 0 wins. Without one, an
    // ordinary run falls back to its own name, while root gets "", on which the credential test
    // skips itself.
    for (const char* n : {"nobody", "daemon", "bin"}) {
        struct passwd* pw = getpwnam(n);
        if (pw && pw->pw_uid != 0) return n;
    }
    return geteuid() != 0 ? me() : "";
}

// Plays the schedd around the acceptance code. A test sets mapper, classRefusal and storeResult to
// steer a call, then reads the counters and returns to see which steps were taken.
class FakeHost : public RemoteJobAcceptHost {
public:
    std::string mapper;
    std::string userMapperPath() override { return mapper; }
    std::string exitUser() override { return me(); }
    std::string localClusterName() override { return "beta"; }
    int classAdmission(ZmJob&, std::string& m) override {
        // An empty classRefusal admits the job and leaves m untouched; any other text refuses it
        // with 1 and becomes the message.
        if (!classRefusal.empty()) m = classRefusal;
        return classRefusal.empty() ? 0 : 1;
    }
    int groupAdmission(ZmJob&, std::string&) override { return 0; }
    int storeJob(ZmJob&) override {
        // Counted whatever the result, so a failing store still shows as one attempt.
        ++stores;
        return storeResult;
    }
    void submitReturn(ZmJob&, int dataType, int command, int rc, const std::string& text) override {
        // Gives one string per answer, such as "1/34/0 Job ..." for data type 1, command 34 and rc
        // 0. The hand-over test compares the first seven characters, so this layout must stay.
        returns.push_back(std::to_string(dataType) + "/" + std::to_string(command) + "/" + std::to_string(rc) + " " +
                          text);
    }
    void jobToNegotiator(ZmJob&) override { ++toNegotiator; }
    void addJobEvent(ZmJob&) override { ++events; }
    int exitTimeoutSeconds() override { return 20; }

    std::string classRefusal;
    int storeResult = 0, stores = 0, toNegotiator = 0, events = 0;
    std::vector<std::string> returns;
};

// Gives each test its own directory with a private copy of the exit. The settings and the call log
// lie beside that copy, so mode, table and calls work through plain files and no test sees
// another's.
class MapperExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tq_mapper_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the directory with mode 0700. In a run as root the exit runs as nobody,
        // who could not enter it without this.
        chmod(dir_.c_str(), 0755);
        exit_ = dir_ + "/cluster_user_mapper";
        std::ifstream in(TQ_MAPPER_EXIT, std::ios::binary);
        ASSERT_TRUE(in.good()) << TQ_MAPPER_EXIT;
        // The unnamed stream closes at the end of the statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(exit_, std::ios::binary) << in.rdbuf();
        chmod(exit_.c_str(), 0755);
        host_.mapper = exit_;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Each write truncates the file, so a new mode replaces the last one; the empty mode leaves
    // just a newline.
    void mode(const std::string& m) { std::ofstream(dir_ + "/mapper_mode") << m << "\n"; }
    void table(const std::string& t) { std::ofstream(dir_ + "/user_map") << t; }
    // A log that does not exist reads as an empty string.
    std::string calls() {
        std::ifstream f(dir_ + "/mapper_calls");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::string dir_, exit_;
    FakeHost host_;
};

} // namespace

// What the exit prints and how it ends decide the mapping; a signal and a
// negative exit code are failures, whatever it printed.
TEST_F(MapperExitTest, TheExitsAnswerAndEndDecide) {
    table("alice alpha carol\n");
    struct Case {
        const char* mode;
        const char* user;
        int rc;
        const char* mapped;
        const char* message; // a part of the message, or "" for none
    } cases[] = {
        {"", "alice", 0, "carol", ""},
        {"", "dave", 0, "dave", ""}, // a pair the table does not name keeps its name
        {"rc1", "alice", 0, "carol", ""},
        {"emptyline", "alice", 0, "", ""},
        {"flood", "alice", 0, "carol", ""},
        {"silent", "alice", -1, "", "7288-831"},
        {"rc200", "alice", -1, "", "7288-832 The user mapper program "},
        {"signal", "alice", -1, "", "ended by signal 9"},
    };
    for (const Case& c : cases) {
        // The cases share one directory, so the mode is written anew before each run. mapped and
        // message are fresh too, so nothing left by an earlier case can satisfy a check.
        mode(c.mode);
        std::string mapped, message;
        int rc = remote_jobs::userMapperProcess(host_, c.user, "alpha", mapped, message);
        EXPECT_EQ(rc, c.rc) << c.mode << ": " << message;
        EXPECT_EQ(mapped, c.mapped) << c.mode;
        // An empty expectation needs its own branch: find("") matches any text and would hide an
        // unwanted message.
        if (*c.message)
            EXPECT_NE(message.find(c.message), std::string::npos) << c.mode << ": " << message;
        else
            EXPECT_TRUE(message.empty()) << c.mode << ": " << message;
    }
    // The end code is taken as a signed byte: 200 - 256 = -56, hence a failure. An end code of 1
    // stays positive, which is why rc1 still maps alice to carol.
    mode("rc200");
    std::string mapped, message;
    remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message);
    EXPECT_NE(message.find("rc = -56"), std::string::npos) << message;
}

TEST_F(MapperExitTest, AnExitThatCannotBeRunIsRefusedBeforeItStarts) {
    std::string mapped, message;
    // All execute bits go, because root passes an execute check as soon as one of them is set.
    chmod(exit_.c_str(), 0644);
    EXPECT_EQ(remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message), -1);
    EXPECT_NE(message.find("7288-826"), std::string::npos) << message;
    EXPECT_NE(message.find("cluster_user_mapper"), std::string::npos) << message;
    // Cleared so that the number from the previous refusal cannot satisfy the next search.
    message.clear();
    host_.mapper = dir_ + "/missing";
    EXPECT_EQ(remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message), -1);
    EXPECT_NE(message.find("7288-826"), std::string::npos) << message;
    message.clear();
    // The directory has mode 0755, so its execute bits are set; looking at the permissions alone
    // would let it pass as a program.
    host_.mapper = dir_; // a directory is no program
    EXPECT_EQ(remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message), -1);
    EXPECT_NE(message.find("7288-826"), std::string::npos) << message;
}

// Each argument reaches the exit as itself: blanks, quotes and shell
// characters are data.
TEST_F(MapperExitTest, NamesReachTheExitUnchanged) {
    // The log is made beforehand and opened to all writers. In a run as root the exit is nobody,
    // who may not create files in a root-owned directory of mode 0755.
    std::ofstream(dir_ + "/mapper_calls").close();
    chmod((dir_ + "/mapper_calls").c_str(), 0666);
    // Should a shell ever parse this name, its touch would create the file owned, which the last
    // check expects to be absent.
    const std::string user = "a b;'$(touch " + dir_ + "/owned)'\"`x`";
    const std::string cluster = "c* |d&";
    std::string mapped, message;
    EXPECT_EQ(remote_jobs::userMapperProcess(host_, user, cluster, mapped, message), 0) << message;
    EXPECT_EQ(calls(), "user=[" + user + "] cluster=[" + cluster + "] flag=[1]\n");
    // No table was written here, so the pair has no entry and the user keeps its name.
    EXPECT_EQ(mapped, user);
    EXPECT_NE(access((dir_ + "/owned").c_str(), F_OK), 0);
}

namespace {

// Builds job alpha1.7 with one step, numbered 0. The caller holds the reference taken as "test"
// and must give it back with rel_ref("test").
ZmJob* remoteJob(const char* submittingUser) {
    auto* j = new ZmJob;
    j->get_ref("test");
    j->number = 7;
    j->id("alpha1.7");
    auto* s = new ZmStep;
    s->number = 0;
    j->addStep(s);
    auto* ci = ClusterInfo::createNew();
    ci->submittingCluster = "alpha";
    j->clusterInfo(ci);
    auto* c = Credential::createNew();
    c->userName = submittingUser;
    c->uid = 0; // the wire's ids count for nothing
    j->submittingCredential(*c);
    return j;
}

std::string credUser(ZmJob* j) {
    auto* c = dynamic_cast<Credential*>(j->credential());
    // A job without a credential gives "(none)", which keeps it apart from a credential with an
    // empty name.
    return c ? c->userName.c_str() : "(none)";
}

} // namespace

// The job runs as a user of this machine, made from the local user data:
// never root, never an unknown name, never the ids the job brought.
TEST_F(MapperExitTest, TheCredentialIsALocalUserOtherThanRoot) {
    const std::string local = someLocalUser();
    if (local.empty()) GTEST_SKIP() << "no local user other than root";
    struct passwd* pw = getpwnam(local.c_str());
    // result and mapped take the place of what userMapperProcess would have given, so no exit runs
    // in this test.
    struct Case {
        const char* what;
        bool withExit;
        int result;
        std::string mapped;
        std::string submitting;
        const char* refusal; // "" accepted
    } cases[] = {
        {"no exit: the submitting user", false, 0, "", local, ""},
        {"no exit: a submitting user unknown here", false, 0, "", "no_such_user_xq", "7288-829"},
        {"no exit: root", false, 0, "", "root", "7288-829"},
        {"mapped", true, 0, local, "alice", ""},
        {"mapped to root", true, 0, "root", "alice", "7288-829"},
        {"mapped to an empty name", true, 0, "", "alice", "7288-829"},
        {"the exit's result 1: the submitting user", true, 1, "", local, ""},
        {"the exit failed: its message", true, -1, "", local, "the exit's reason"},
    };
    for (const Case& c : cases) {
        // Result 0 with an empty mapped name is accepted as the submitting user when no mapper is
        // set, but refused with 7288-829 when one is.
        host_.mapper = c.withExit ? exit_ : "";
        ZmJob* j = remoteJob(c.submitting.c_str());
        // Null means accepted. Otherwise the caller owns the returned string and deletes it, as
        // done below for both outcomes, since deleting null does nothing.
        std::string* refused = remote_jobs::mapUserCredential(host_, *j, c.result, c.mapped, "the exit's reason");
        if (*c.refusal) {
            ASSERT_NE(refused, nullptr) << c.what;
            EXPECT_NE(refused->find(c.refusal), std::string::npos) << c.what << ": " << *refused;
            // A refused job must be left without a credential to run under.
            EXPECT_EQ(j->credential(), nullptr) << c.what;
        } else {
            EXPECT_EQ(refused, nullptr) << c.what << ": " << (refused ? *refused : "");
            EXPECT_EQ(credUser(j), local) << c.what;
            auto* cred = dynamic_cast<Credential*>(j->credential());
            ASSERT_NE(cred, nullptr);
            // The job arrived with uid 0 in its submitting credential and the local user is never
            // uid 0, so a copied id would show here. The job's own uid must follow the credential.
            EXPECT_EQ(cred->uid, static_cast<int>(pw->pw_uid)) << c.what;
            EXPECT_EQ(j->uid, static_cast<int>(pw->pw_uid)) << c.what;
        }
        delete refused;
        j->rel_ref("test");
    }
}

// The exit's answer root is refused by the schedd itself, and an exit that
// would map to root fails.
TEST_F(MapperExitTest, AMappingToRootIsRefused) {
    table("alice alpha root\n");
    std::string mapped, message;
    EXPECT_EQ(remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message), -1);
    // The table entry for root already ends in -1. This mode is needed to get the name root out
    // with result 0, so that the check in mapUserCredential is reached.
    mode("forceroot");
    mapped.clear();
    message.clear();
    ASSERT_EQ(remote_jobs::userMapperProcess(host_, "alice", "alpha", mapped, message), 0);
    EXPECT_EQ(mapped, "root");
    ZmJob* j = remoteJob("alice");
    std::string* refused = remote_jobs::mapUserCredential(host_, *j, 0, mapped, message);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->find("7288-829"), std::string::npos) << *refused;
    delete refused;
    j->rel_ref("test");
}

// The last checks: each refusal with its reason, and what an accepted job
// is told and handed to.
TEST(ProcessRemoteJob, RefusalsAndTheHandOver) {
    // The allocators are in place before the first job is built and are removed after the last one
    // is released.
    install_schedd_allocators();
    // Builds on remoteJob: its single step gets one node with one master task, whose executable is
    // the path named in the 7261-034 refusals.
    auto prepared = [](int moved, int ckpt, const char* exe, const char* scheduler, int flags) {
        ZmJob* j = remoteJob("alice");
        j->clusterInfo()->moved = moved;
        j->schedulerId = scheduler;
        Step* s = j->stepAt(0);
        StepVars& v = s->stepVars();
        v.checkpoint = ckpt;
        v.flags = flags;
        v.savedFlags = 0x40;
        auto* n = Node::createNew();
        auto* t = Task::createNew();
        t->isMaster = 1;
        t->taskVars()->executable(exe);
        n->addTask(t);
        s->addNode(n);
        return j;
    };
    // With checkpoint 2 a missing executable does no harm, while 3 and 5 refuse it, except for a
    // distributed copy. That copy has storeResult -1 yet expects rc 0 and stores 0, which proves
    // the store is never called. An external scheduler's job is stored and answered, but the
    // negotiator does not get it.
    struct Case {
        const char* what;
        int moved, ckpt;
        const char* exe;
        const char* scheduler;
        int flags;
        std::string classRefusal;
        int storeResult;
        int rc;
        const char* message;
        int stores, returns, negotiator, events;
    } cases[] = {
        {"accepted", 0, 2, "/no/such", remote_jobs::kOwnScheduler, 0, "", 0, 0,
         "Job alpha1.7 has been submitted to cluster \"beta\"", 1, 1, 1, 1},
        {"an external scheduler's job", 0, 2, "/no/such", "ext1", 0, "", 0, 0, "submitted", 1, 1, 0, 1},
        {"class refused", 0, 2, "/no/such", remote_jobs::kOwnScheduler, 0, "class refused", 0, -1, "class refused", 0,
         0, 0, 0},
        {"checkpointable, the executable missing", 0, 3, "/no/such/exe", remote_jobs::kOwnScheduler, 0, "", 0, -1,
         "tqsubmit: 7261-034 File /no/such/exe not found.", 0, 0, 0, 0},
        {"moved, checkpointable, missing", 1, 5, "/no/such/exe", remote_jobs::kOwnScheduler, 0, "", 0, -1,
         "tqmovejob: 7261-034", 0, 0, 0, 0},
        {"checkpointable, the executable here", 0, 3, "/bin/sh", remote_jobs::kOwnScheduler, 0, "", 0, 0, "submitted",
         1, 1, 1, 1},
        {"moved, the store fails: tqsubmit", 1, 2, "/bin/sh", remote_jobs::kOwnScheduler, 0, "", -1, -1,
         "tqsubmit: 7261-373 Failure storing job alpha1.7 in JobQueue.", 1, 0, 0, 0},
        {"a distributed copy: not stored, no answer", 0, 3, "/no/such", remote_jobs::kOwnScheduler,
         remote_jobs::STEP_DISTRIBUTED_COPY, "", -1, 0, "submitted", 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        // A new host for each case starts its counters from zero.
        FakeHost host;
        host.classRefusal = c.classRefusal;
        host.storeResult = c.storeResult;
        ZmJob* j = prepared(c.moved, c.ckpt, c.exe, c.scheduler, c.flags);
        std::string message;
        EXPECT_EQ(remote_jobs::processRemoteJob(host, *j, message), c.rc) << c.what << ": " << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        // The four counts show how far the job got. A refused class or missing executable leaves
        // all at 0; a failed store gives 1, 0, 0, 0, so the answer, the negotiator and the event
        // come only after a successful store.
        EXPECT_EQ(host.stores, c.stores) << c.what;
        EXPECT_EQ(static_cast<int>(host.returns.size()), c.returns) << c.what;
        EXPECT_EQ(host.toNegotiator, c.negotiator) << c.what;
        EXPECT_EQ(host.events, c.events) << c.what;
        if (c.returns) {
            EXPECT_EQ(host.returns[0].substr(0, 7), c.moved ? "1/143/0" : "1/34/0 ") << c.what;
        }
        // A moved job's steps take back their saved flag word.
        if (c.moved && c.rc == 0) {
            EXPECT_EQ(j->stepAt(0)->flags, 0x40) << c.what;
        }
        j->rel_ref("test");
    }
    remove_schedd_allocators();
}
