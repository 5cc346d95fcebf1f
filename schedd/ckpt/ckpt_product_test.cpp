// The checkpoint product's files of an Ombrigrid step: the task-instance
// walk and the address file's exact text, the first start (addresses, the
// alias through the interface tool, both files written as the owner), the
// restart (read back as the owner, checked, the addresses taken again),
// the release, and the failures that reject the step instead of ending the
// daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "schedd/ckpt/CkptProduct.h"
#include "schedd/ckpt/VipAlias.h"
#include "schedd/ckpt/VipServerClient.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/model/schedd_test_util.h"
#include "tqrapi/job/StepParts.h"

namespace {

// The outside server, in the process: hands out addresses from its pool,
// takes back for a step only addresses it gave that step.
class FakeVipServer : public OmbrixVipClient {
public:
    std::vector<std::string> pool;
    // An address without an entry is free. An empty map at the end of a test therefore means that
    // every address taken was given back.
    std::map<std::string, std::string> owner; // address -> step id
    // One text per call, in the form of the protocol's request line and in the order of arrival.
    // Tests use the position too: calls[2] must be the GET, so two other calls have to come before
    // it.
    std::vector<std::string> calls;
    std::string mask = "255.255.255.0";
    // How many addresses get holds back from each request, to play a server that gives too few.
    int shortBy = 0;
    bool status(std::string&) override {
        calls.push_back("STATUS");
        return true;
    }
    bool getVipserverNetmask(std::string& m, std::string&) override {
        calls.push_back("NETMASK");
        m = mask;
        return true;
    }
    // Answers true as soon as one address was given, even when fewer than count were, so the
    // caller has to count what it got.
    bool get(int count, std::vector<std::string>& out, const std::string& tag, std::string& err) override {
        calls.push_back("GET " + std::to_string(count) + " " + tag);
        for (auto& a : pool) {
            // count falls by one with each address given. For count 4 and shortBy 1 the
            // differences are 3, 2, 1, 0, so three addresses go out and the fourth turn stops.
            if (count - shortBy <= 0) break;
            // A taken address is passed over even when the asking step itself holds it, so a
            // second GET never gives the same one twice.
            if (owner.count(a)) continue;
            owner[a] = tag;
            out.push_back(a);
            --count;
        }
        if (out.empty()) err = "no addresses left";
        return !out.empty();
    }
    // An address passes when it is in the pool and either free or already held by this step. A
    // restart depends on the free case, because its addresses were released when the first run
    // ended.
    bool use(const std::vector<std::string>& list, const std::string& tag, std::string& err) override {
        std::string c = "USE " + tag;
        for (auto& a : list) c += " " + a;
        // Recorded before the check, so a refused USE shows in calls as well.
        calls.push_back(c);
        for (auto& a : list) {
            if (std::find(pool.begin(), pool.end(), a) == pool.end() || (owner.count(a) && owner[a] != tag)) {
                err = a + " is not an address of this step";
                return false;
            }
        }
        // Taken only after the whole list passed. A refusal halfway through the list thus leaves
        // the map as it was, and no address stays behind with the refused step.
        for (auto& a : list) owner[a] = tag;
        return true;
    }
    // The request carries no step id, so the holder is not checked. Erasing an address that nobody
    // holds does nothing, and a double release shows only as a second entry in calls.
    bool release(const std::vector<std::string>& list, std::string&) override {
        std::string c = "RELEASE";
        for (auto& a : list) {
            c += " " + a;
            owner.erase(a);
        }
        calls.push_back(c);
        return true;
    }
    // The route to this address goes through the loopback interface, which is why the tests find
    // "lo" as the alias's interface on any machine.
    std::string serverAddress() const override { return "127.0.0.1"; }
};

class CkptProductTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // pointer to the literal.
        char tmpl[] = "/tmp/schedd-ckptvip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0777); // the owner (nobody) makes its directory here
        rec_ = dir_ + "/tool.rec";
        const std::string tool = dir_ + "/ifconfig";
        std::ofstream f(tool);
        // Each run appends one line with every argument in its own brackets. An argument that
        // holds a blank would show as one bracket, so the record proves how the words were split,
        // not just what they were.
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << rec_ << "'\necho >> '" << rec_
          << "'\n";
        // Closed before anything can run it: the text has to be flushed, and a file still open for
        // writing can be refused by exec.
        f.close();
        chmod(tool.c_str(), 0755);
        vipalias::setToolPath(tool);
        server_ = std::make_shared<FakeVipServer>();
        for (int i = 1; i <= 20; ++i) server_->pool.push_back("10.99.0." + std::to_string(i));
        // The maker captures this copy of the pointer and not the fixture, so it shares ownership
        // of the server. It gives the same server for whatever network is asked.
        auto s = server_;
        tq_set_vipserver_maker([s](const std::string&) -> std::shared_ptr<OmbrixVipClient> { return s; });
    }
    void TearDown() override {
        // The maker and the tool path are set outside the fixture, so both are put back here;
        // otherwise a later test would still reach this server or a tool in a deleted directory.
        tq_set_vipserver_maker({});
        vipalias::setToolPath("");
        // Null when the test was skipped before it made a job.
        if (job_) job_->rel_ref("test");
        std::system(("rm -rf '" + dir_ + "'").c_str());
        ScheddModelTest::TearDown();
    }
    // A file that cannot be opened reads as an empty text, so a comparison with the expected text
    // fails without a crash.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static TaskInstance* instance(Task* t, int id, const char* machine) {
        auto* ti = TaskInstance::createNew();
        ti->taskId = id;
        ti->machineName = machine;
        t->addInstance(ti);
        return ti;
    }
    // The example step: one node, a master task and a task of four
    // instances, two on m1 and two on m2.
    ZmStep* exampleStep() {
        // Overwrites job_ without dropping the job held before. A test that builds several steps
        // has to release the old one first.
        job_ = makeJob("sub1", 7, {0});
        // The files are written as this user, whose uid the tests compare with that of the files.
        job_->owner = "nobody";
        ZmStep* s = stepOf(job_, 0);
        s->jobType = 1;
        s->stepVars().flags |= TQ_STEPVARS_OMBRIGRID;
        s->stepVars().ckptDir = (dir_ + "/ckpt").c_str();
        s->stepVars().ckptSubdir = "run1";
        auto* n = Node::createNew();
        auto* master = Task::createNew();
        // The master's instance is given the id -1 and appears in no TASK_INSTANCE line. It gets
        // an address of its own instead, the one in the STEP_PQE line.
        master->isMaster = 1;
        instance(master, -1, "m1");
        n->addTask(master);
        auto* t = Task::createNew();
        // Task ids 0 and 1 run on m1, 2 and 3 on m2. The machine changes once, which gives two
        // STEP_PMD entries of two instances each.
        for (int i = 0; i < 4; ++i) instance(t, i, i < 2 ? "m1" : "m2");
        n->addTask(t);
        n->addMachine(string("m1"), 2);
        n->addMachine(string("m2"), 2);
        s->addNode(n);
        return s;
    }
    std::string ckptDir() const { return dir_ + "/ckpt/run1"; }
    std::string messages(ZmStep* s) {
        string m;
        // The result is copied into the std::string before the local m is destroyed, so no pointer
        // into it gets out.
        return s->getMessages(m).c_str();
    }
    // Only root can switch to the owner to write and read the files. Tests that need this skip
    // themselves for other users.
    static bool root() { return geteuid() == 0; }

public:
    // Public because the preparation functions of the failing starts reach these members through a
    // plain CkptProductTest pointer, which protected access would not allow even inside a derived
    // test.
    std::string dir_, rec_;
    std::shared_ptr<FakeVipServer> server_;
    // Holds the reference that TearDown drops. The step lives within this job, so a step pointer
    // must not be used after the release.
    ZmJob* job_ = nullptr;
};

// How the four addresses of GET 4 are spread: the first two go to m1 and m2 in the order of the
// walk, the third to the STEP_PQE line. The fourth is the schedd's alias and is not in the file.
const char* const kExampleFile =
    "TQ_API_VERSION::version=410\n"
    "STEP_PQE::virtual_ip=10.99.0.3\n"
    "STEP::step_pmd_count=2\n"
    "STEP_PMD::virtual_ip=10.99.0.1:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
    "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
    "STEP_PMD::virtual_ip=10.99.0.2:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
    "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";

TEST_F(CkptProductTest, AFirstStartWritesBothFilesAsTheOwnerAndMountsTheAlias) {
    if (!root()) GTEST_SKIP() << "the files are written as the owner";
    ZmStep* s = exampleStep();
    ASSERT_EQ(ckptproduct::startFiles(*s, "nobody"), 0) << messages(s);
    // Machine count + 2 addresses: two machines, the master, the schedd's.
    EXPECT_EQ(server_->calls[2], "GET 4 sub1.7.0");
    EXPECT_EQ(read(ckptDir() + "/.ckpt_vip.dat"), kExampleFile);
    // The file ends with a zero byte, so it holds 7 bytes for "sub1.7". The byte is added to a
    // std::string because a literal would be cut at it. The id is the job's, without the step
    // number.
    EXPECT_EQ(read(ckptDir() + "/.ombrigrid_job_id.dat"), std::string("sub1.7") + '\0');
    struct stat st {};
    ASSERT_EQ(stat((ckptDir() + "/.ckpt_vip.dat").c_str(), &st), 0);
    // 65534 is the uid of nobody. The test itself runs as root, so a file written without the
    // switch of user would show 0 here.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(ckptDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The fourth address is the schedd's, on the interface towards the server.
    EXPECT_EQ(read(rec_), "[lo][alias][10.99.0.4][netmask][255.255.255.0][up]\n");
    EXPECT_EQ(std::string(s->vip.c_str()), "10.99.0.4");
    EXPECT_FALSE(s->vipReleased);
    // No file of the step's name is left in /tmp, nor a temporary beside.
    EXPECT_NE(access("/tmp/.ckpt_vip.datsub1.7.0", F_OK), 0);
    // ls -A also counts names that begin with a dot, so a leftover temporary file would make
    // three.
    EXPECT_EQ(std::system(("test $(ls -A '" + ckptDir() + "' | wc -l) -eq 2").c_str()), 0);

    // The end gives every address back once and removes the alias.
    ckptproduct::releaseVirtualAddresses(*s);
    // The repeated call must have no effect: the record below holds one delete line, and the count
    // further down finds one RELEASE.
    ckptproduct::releaseVirtualAddresses(*s);
    EXPECT_EQ(read(rec_), "[lo][alias][10.99.0.4][netmask][255.255.255.0][up]\n[lo][delete][10.99.0.4]\n");
    // Master first, then the schedd's alias, then the machines. Each machine's address is named
    // once although two instances share it.
    EXPECT_EQ(server_->calls.back(), "RELEASE 10.99.0.3 10.99.0.4 10.99.0.1 10.99.0.2");
    EXPECT_EQ(std::count(server_->calls.begin(), server_->calls.end(), server_->calls.back()), 1);
    EXPECT_TRUE(server_->owner.empty());
}

TEST_F(CkptProductTest, TheWalkGivesEachNodeAndEachChangeOfMachineAnEntry) {
    // Three nodes, the first with the master task only; in the third two
    // instances on m3 then one on m4.
    job_ = makeJob("sub1", 8, {0});
    ZmStep* s = stepOf(job_, 0);
    auto* n1 = Node::createNew();
    // A node with only the master task adds to the machine count but gets no walk entry, hence
    // four machines and three entries below.
    auto* m = Task::createNew();
    m->isMaster = 1;
    // The id 99 must not turn up in the file's text, which shows that the master's instance is
    // left out whatever its id is.
    instance(m, 99, "m0");
    n1->addTask(m);
    n1->addMachine(string("m0"), 1);
    auto* n2 = Node::createNew();
    auto* t2 = Task::createNew();
    instance(t2, 0, "m1");
    n2->addTask(t2);
    n2->addMachine(string("m1"), 1);
    // Two entries come from this one node: tasks 1 and 2 share m3, and the change to m4 before
    // task 3 opens the next.
    auto* n3 = Node::createNew();
    auto* t3 = Task::createNew();
    instance(t3, 1, "m3");
    instance(t3, 2, "m3");
    instance(t3, 3, "m4");
    n3->addTask(t3);
    n3->addMachine(string("m3"), 2);
    n3->addMachine(string("m4"), 1);
    s->addNode(n1);
    s->addNode(n2);
    s->addNode(n3);
    std::vector<ckptproduct::WalkEntry> e;
    std::string err;
    ASSERT_TRUE(ckptproduct::walk(*s, e, err)) << err;
    EXPECT_EQ(ckptproduct::machineCount(*s), 4); // the master's node counts
    ASSERT_EQ(e.size(), 3u);
    // The addresses are matched to the entries by position. The count line repeats the 4 passed
    // in, not the number of entries, so it may exceed the STEP_PMD lines that follow.
    EXPECT_EQ(ckptproduct::vipFileText("10.0.0.9", 4, e, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}),
              "TQ_API_VERSION::version=410\nSTEP_PQE::virtual_ip=10.0.0.9\nSTEP::step_pmd_count=4\n"
              "STEP_PMD::virtual_ip=10.0.0.1:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
              "STEP_PMD::virtual_ip=10.0.0.2:task_instance_count=2\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
              "STEP_PMD::virtual_ip=10.0.0.3:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n");
    // An instance without a machine is a failure of the step, not the daemon.
    instance(t3, 4, "");
    EXPECT_FALSE(ckptproduct::walk(*s, e, err));
    EXPECT_NE(err.find("task 4 has a NULL machine"), std::string::npos);
}

TEST_F(CkptProductTest, ARestartReadsBothFilesBackAndTakesTheSameAddresses) {
    if (!root()) GTEST_SKIP() << "the files are read as the owner";
    ZmStep* s = exampleStep();
    ASSERT_EQ(ckptproduct::startFiles(*s, "nobody"), 0) << messages(s);
    ckptproduct::releaseVirtualAddresses(*s);
    // The step object is made anew from the job queue at a restart.
    s->vipInfo.reset();
    // With this bit set, the same startFiles call takes the restart path: it reads the two files
    // back and asks for the addresses they name.
    s->stepVars().flags |= 0x2;
    // Another step holds no address of these: the released ones are free.
    ASSERT_EQ(ckptproduct::startFiles(*s, "nobody"), 0) << messages(s);
    EXPECT_EQ(s->vipInfo->masterAddress, "10.99.0.3");
    // One address per task instance, so each machine's address is repeated for its two instances.
    // The USE request checked below names each address once.
    EXPECT_EQ(s->vipInfo->instanceAddresses,
              (std::vector<std::string>{"10.99.0.1", "10.99.0.1", "10.99.0.2", "10.99.0.2"}));
    // The zero byte that ends the file is not part of the id.
    EXPECT_EQ(s->vipInfo->jobId, "sub1.7");
    EXPECT_NE(std::find(server_->calls.begin(), server_->calls.end(), "USE sub1.7.0 10.99.0.3 10.99.0.1 10.99.0.2"),
              server_->calls.end());
    // A new alias address for the schedd; the file is not rewritten.
    EXPECT_EQ(read(ckptDir() + "/.ckpt_vip.dat"), kExampleFile);
    EXPECT_NE(read(rec_).find("[lo][alias][10.99.0.4]"), std::string::npos);
}

// What the owner can change in the checkpoint directory: each variant is
// refused, the step is rejected with the reason, the daemon goes on.
TEST_F(CkptProductTest, ARestartRefusesAForgedOrMismatchedFile) {
    if (!root()) GTEST_SKIP() << "the files are read as the owner";
    struct Case {
        const char* name;
        // The first occurrence of from in the good file is replaced by to. An empty to removes the
        // line.
        std::string from, to;
        const char* reason;
    } cases[] = {
        {"forged master", "STEP_PQE::virtual_ip=10.99.0.3", "STEP_PQE::virtual_ip=10.254.0.11",
         "The vipserver refused the addresses"},
        {"no address", "STEP_PQE::virtual_ip=10.99.0.3", "STEP_PQE::virtual_ip=10.99.0.3;reboot",
         "which is no usable IPv4 address"},
        {"loopback", "STEP_PQE::virtual_ip=10.99.0.3", "STEP_PQE::virtual_ip=127.0.0.1",
         "which is no usable IPv4 address"},
        {"version", "version=410", "version=409", "was created with TQ_API_VERSION 409.  This Schedd is running 410."},
        {"task id", "task_id=2:", "task_id=7:", "Task ID mismatch encountered."},
        {"pmd count", "step_pmd_count=2", "step_pmd_count=1", "has pmd count of 1, but this job step has at least 2"},
        {"instance count", "10.99.0.2:task_instance_count=2", "10.99.0.2:task_instance_count=5",
         "has a task instance count of 5 for machine m2, but this job step has 2."},
        {"cut short", "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n", "",
         "Error reading TASK_INSTANCE from file"},
    };
    // All cases share this step. One good start creates the directory and the files, and the
    // release then frees the addresses so that the server begins with none taken.
    ZmStep* s = exampleStep();
    ASSERT_EQ(ckptproduct::startFiles(*s, "nobody"), 0) << messages(s);
    ckptproduct::releaseVirtualAddresses(*s);
    const std::string file = ckptDir() + "/.ckpt_vip.dat";
    for (auto& c : cases) {
        // Each case starts from the good text, so it has exactly one change and its reason cannot
        // come from an earlier case.
        std::string text = kExampleFile;
        const size_t at = text.find(c.from);
        // A case whose text is not found would test the unchanged file, so it stops the test here.
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        std::string errors;
        // Written as the owner, so the restart meets a file that the owner could have made, with
        // the right uid, and refuses it for its content alone.
        ASSERT_EQ(ckptproduct::writeAsUser("nobody", ckptDir(), ".ckpt_vip.dat", text, errors), 0) << errors;
        s->vipInfo.reset();
        s->stepVars().flags |= 0x2;
        // Without this, the reason of an earlier case would still be in the messages.
        s->clearMessages();
        const size_t before = server_->calls.size();
        EXPECT_EQ(ckptproduct::startFiles(*s, "nobody"), -1) << c.name;
        EXPECT_NE(messages(s).find(c.reason), std::string::npos) << c.name << ": " << messages(s);
        EXPECT_NE(messages(s).find("Errors encountered while adding Ombrigrid virtual IP addresses to job step on "
                                   "restart from a checkpoint."),
                  std::string::npos)
            << c.name;
        EXPECT_TRUE(s->vipReleased) << c.name;
        // Nothing is asked of the server before the whole file was checked.
        if (std::string(c.name) != "forged master") {
            EXPECT_EQ(server_->calls.size(), before) << c.name;
        }
        EXPECT_EQ(std::string(s->vip.c_str()), "10.99.0.4") << c.name << ": no new alias";
    }
    // The refused USE took no address, not even the two of its list that were in the pool.
    EXPECT_TRUE(server_->owner.empty());
}

TEST_F(CkptProductTest, TheFilesAreWrittenAndReadOnlyAsTheOwner) {
    if (!root()) GTEST_SKIP() << "the files are written as the owner";
    std::string errors;
    // A stale, longer file and a link planted at the name: the name gets
    // exactly the new text, the link's target is untouched.
    const std::string target = dir_ + "/root-owned";
    { std::ofstream(target) << "keep"; }
    // Writable by everyone, so that a write through the link would succeed. The unchanged "keep"
    // then proves that the link was not followed, not that permissions stopped it.
    chmod(target.c_str(), 0666);
    // The directory d does not exist yet; this call makes it.
    ASSERT_EQ(ckptproduct::writeAsUser("nobody", dir_ + "/d", "f", "a much longer old text", errors), 0) << errors;
    ASSERT_EQ(ckptproduct::writeAsUser("nobody", dir_ + "/d", "f", "new", errors), 0) << errors;
    // An overwrite in place without truncation would leave the tail of the longer text behind
    // "new".
    EXPECT_EQ(read(dir_ + "/d/f"), "new");
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/d/g").c_str()), 0);
    ASSERT_EQ(ckptproduct::writeAsUser("nobody", dir_ + "/d", "g", "x", errors), 0) << errors;
    EXPECT_EQ(read(target), "keep");
    std::string got;
    // Reading g succeeds because the write replaced the link with a regular file.
    EXPECT_EQ(ckptproduct::readAsUser("nobody", dir_ + "/d/g", 100, got, errors), 0);
    EXPECT_EQ(got, "x");
    // A file the owner may not read is not read for it.
    { std::ofstream(dir_ + "/secret") << "s"; }
    // The file belongs to root, so root could read it and nobody cannot. A read made before the
    // switch of user would succeed and fail this check.
    chmod((dir_ + "/secret").c_str(), 0600);
    EXPECT_LT(ckptproduct::readAsUser("nobody", dir_ + "/secret", 100, got, errors), -1);
    // A link is not followed when reading either.
    ASSERT_EQ(symlink((dir_ + "/secret").c_str(), (dir_ + "/d/h").c_str()), 0);
    EXPECT_LT(ckptproduct::readAsUser("nobody", dir_ + "/d/h", 100, got, errors), -1);
    // Never as root, never for a user without an entry.
    for (const char* u : {"root", "no-such-owner"}) {
        // Emptied for each user, so that the text left by root cannot satisfy the check for the
        // second one.
        errors.clear();
        EXPECT_EQ(ckptproduct::writeAsUser(u, dir_ + "/e", "f", "x", errors), -1) << u;
        EXPECT_NE(errors.find("Unable to create ckpt_subdir"), std::string::npos) << u;
    }
    // The refusal comes before the directory is made, so no trace of the call is left.
    EXPECT_NE(access((dir_ + "/e").c_str(), F_OK), 0);
}

TEST_F(CkptProductTest, AFailedStartRejectsTheStepWithBothTextsAndGivesTheAddressesBack) {
    if (!root()) GTEST_SKIP() << "the files are written as the owner";
    struct Case {
        const char* name;
        // Runs on the finished step just before the start. It gets the fixture as an argument,
        // since some cases change the server or the tool instead of the step.
        std::function<void(ZmStep*, CkptProductTest*)> prepare;
        const char* reason;
    } cases[] = {
        {"line break in the directory", [](ZmStep* s, CkptProductTest*) { s->stepVars().ckptSubdir = "run1\n/etc"; },
         "holds a line break"},
        {"relative directory",
         [](ZmStep* s, CkptProductTest*) {
             // Both are emptied so that neither can give the path an absolute beginning.
             s->stepVars().ckptDir = "";
             s->stepVars().iwd = "";
         },
         "is not an absolute path"},
        {"owner is root", [](ZmStep* s, CkptProductTest*) { s->job()->owner = "root"; },
         "never written or read as root"},
        {"too few addresses", [](ZmStep*, CkptProductTest* t) { t->server_->shortBy = 1; },
         "The vipserver gave 3 distinct addresses; the step needs 4."},
        {"the tool fails", [](ZmStep*, CkptProductTest* t) { vipalias::setToolPath(t->dir_ + "/missing-tool"); },
         "Unable to mount the schedd's virtual address"},
    };
    for (auto& c : cases) {
        // Drops the job of the previous case before exampleStep overwrites the pointer. The last
        // one is left to TearDown.
        if (job_) job_->rel_ref("test");
        ZmStep* s = exampleStep();
        // Undoes what an earlier case changed, and has to come before prepare. With shortBy still
        // 1, the case of the failing tool would end with the reason for too few addresses.
        server_->shortBy = 0;
        vipalias::setToolPath(dir_ + "/ifconfig");
        c.prepare(s, this);
        // The owner is taken from the job because one case changes it to root.
        EXPECT_EQ(ckptproduct::startFiles(*s, s->job()->owner.c_str()), -1) << c.name;
        const std::string m = messages(s);
        EXPECT_NE(m.find(c.reason), std::string::npos) << c.name << ": " << m;
        // One failed start reports both parts, the addresses first and the job id second,
        // whichever of them the reason belongs to.
        const size_t vip = m.find("Errors encountered while adding Ombrigrid virtual IP addresses to job step.");
        const size_t jid = m.find("Errors encountered while saving Ombrigrid Job Id for job step.");
        EXPECT_NE(vip, std::string::npos) << c.name;
        EXPECT_NE(jid, std::string::npos) << c.name;
        EXPECT_LT(vip, jid) << c.name;
        EXPECT_TRUE(s->vipReleased) << c.name;
        // Covers the partial cases as well: the three addresses of the short answer and the four
        // taken before the tool failed are all given back.
        EXPECT_TRUE(server_->owner.empty()) << c.name;
    }
}

TEST_F(CkptProductTest, TheAliasToolRunsOnlyWithCheckedWords) {
    job_ = makeJob("sub1", 9, {0});
    ZmStep* s = stepOf(job_, 0);
    // Nothing mounted: no removal is run.
    EXPECT_EQ(ombrigrid_unmout_schedd_virtual_interface(*s), -1);
    EXPECT_EQ(logged("un-mounting virtual interface failed, vip is empty"), 1);
    // A valid interface name, so that the refusals that follow come from the address or the
    // netmask.
    s->interface_name = "lo";
    EXPECT_EQ(ombrigrid_set_and_mount_schedd_virtual_interface(*s, "10.99.0.5", ""), -1);
    EXPECT_EQ(logged("either vip or netmask is empty"), 1);
    // The first would put a second word into the argument, the second would look like an option to
    // the tool, and the third has a part above 255.
    for (const char* bad : {"10.99.0.5 up", "-x", "10.99.0.300"})
        EXPECT_EQ(ombrigrid_set_and_mount_schedd_virtual_interface(*s, bad, "255.255.255.0"), -1) << bad;
    s->interface_name = "lo;reboot";
    EXPECT_EQ(ombrigrid_set_and_mount_schedd_virtual_interface(*s, "10.99.0.5", "255.255.255.0"), -1);
    EXPECT_EQ(ombrigrid_set_and_mount_schedd_virtual_interface(*s, "10.99.0.5", "255.0.255.0"), -1);
    EXPECT_EQ(std::string(s->vip.c_str()), "");
    // The tool creates this record on its first run, so its absence shows that each refusal came
    // before anything was started.
    EXPECT_NE(access(rec_.c_str(), F_OK), 0) << "the tool ran";
    // The interface comes from the kernel's route.
    EXPECT_EQ(vipalias::interfaceTowards("127.0.0.1"), "lo");
    // A text that is no address gives an empty name, which the caller can tell from a real
    // interface.
    EXPECT_EQ(vipalias::interfaceTowards("not an address"), "");
}

TEST_F(CkptProductTest, TheJobIdFileKeepsAtMost1023BytesAndAnEmptyId) {
    if (!root()) GTEST_SKIP() << "the files are read as the owner";
    ZmStep* s = exampleStep();
    std::string errors;
    // The two ends of the range: an empty id is accepted, and one of 2000 characters is cut to its
    // first 1023 instead of being refused.
    for (const std::string& id : {std::string(), std::string(2000, 'j')}) {
        // The zero byte is written too, so the files hold 1 and 2001 bytes. The call also makes
        // the directory, as no start ran before it.
        ASSERT_EQ(ckptproduct::writeAsUser("nobody", ckptDir(), ".ombrigrid_job_id.dat", id + '\0', errors), 0);
        ASSERT_EQ(ckptproduct::addOmbrigridJobIdInfo(*s, "nobody", errors), 0) << errors;
        EXPECT_EQ(s->vipInfo->jobId, id.substr(0, 1023));
    }
    // A file with an empty id passes, while no file at all is an error.
    ASSERT_EQ(unlink((ckptDir() + "/.ombrigrid_job_id.dat").c_str()), 0);
    EXPECT_EQ(ckptproduct::addOmbrigridJobIdInfo(*s, "nobody", errors), -1);
    EXPECT_NE(errors.find("Cannot open checkpoint ombrigrid job id file"), std::string::npos);
}

} // namespace
