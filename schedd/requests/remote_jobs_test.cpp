// The reception of a job from another cluster (RemoteJobCmd, 137) against
// a scripted sender on a local connection: each refusal of the ladder, one
// row each, with what it leaves, and the failures after the first
// acknowledgement that answer 0 in place of the second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/remote_job_test_util.h"
#include "schedd/requests/remote_jobs.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The low byte, 0x89, is 137, the command under test. deliver gives the same word to the sending
// stream and to the header it writes.
constexpr uint32_t kRoute137 = 0x22000089u;

using remote_job_test::receiveInto;

// The receiving daemon as a set of plain fields: the flags let one table row break one step, and
// the counters and lists keep what the handler called. Both table tests build a new one for each
// row, so the counts start at zero every time.
class FakeReceiver : public ScheddRemoteJobHost {
public:
    explicit FakeReceiver(std::string spool) : spool_(std::move(spool)) {}
    // Empty unless a row sets it; the two mapper rows point it at the copy of the exit that SetUp
    // makes.
    std::string userMapperPath() override { return mapper; }
    // A test run as root names an ordinary account here. Without root a process cannot switch to
    // another user, so its own account is the one it can name; an account with no password entry
    // gives an empty name.
    std::string exitUser() override {
        if (geteuid() == 0) return "nobody";
        struct passwd* pw = getpwuid(geteuid());
        return pw ? pw->pw_name : "";
    }
    std::string localClusterName() override { return "beta"; }
    // The refusal text comes back through the message argument. The restart test looks for it in
    // the submitter's returns, so the wording here and in that table must agree.
    int classAdmission(ZmJob&, std::string& message) override {
        if (refuseClass) message = "class small is not admitted here.\n";
        return refuseClass ? 1 : 0;
    }
    int groupAdmission(ZmJob&, std::string&) override { return 0; }
    // Keeps the reception note as it is at the moment of the store, -1 without a cluster record. A
    // note cleared after the store would therefore still show as 1 or 2 here.
    int storeJob(ZmJob& job) override {
        ClusterInfo* ci = job.clusterInfo();
        stored.push_back(ci ? ci->reception : -1);
        return 0;
    }
    // Type and text are joined in one string so that one search checks both: "1 class small"
    // matches a return of type 1 carrying the refusal.
    void submitReturn(ZmJob&, int dataType, int, int, const std::string& text) override {
        returns.push_back(std::to_string(dataType) + " " + text);
    }
    void jobToNegotiator(ZmJob&) override {}
    void addJobEvent(ZmJob&) override {}
    std::string localMachineName() override { return "b1"; }
    std::string spoolDirectory() const override { return spool_; }
    ScheddTrees& trees() override { return trees_; }
    JobQueue* jobQueue() const override { return nullptr; }
    int insertJob(ZmJob* job, int readBack) override {
        if (loseInserted) return 0; // taken, and gone before the look-up
        return trees_.insertJob(job, readBack);
    }
    // Takes the job out of the trees for real, so that the look-ups at the end of each row see
    // what the handler left and not just that it called.
    int terminateJob(Job* job, int, bool) override {
        ++terminated;
        trees_.deleteJob(job);
        return 0;
    }
    void clearSpoolDirectory(Job*, int) override { ++cleared; }
    // The default 31 differs from the key 5 the job has at the sender, which keeps the two sides'
    // file names apart. A row sets -1 to fail after the first acknowledgement.
    int createCluster() override { return key; }
    // Knows one remote schedd, a1, which is also the peer that deliver passes in. Its cluster is a
    // field, so a row can make the peer's cluster differ from the one the job names.
    bool remoteScheddOf(const char* host, std::string* cluster) const override {
        if (std::string(host ? host : "") != "a1") return false;
        if (cluster) *cluster = peerCluster;
        return true;
    }
    int drainStateValue() override { return drain; }
    // Gamma is taken as well as alpha, so that in the row whose peer is gamma the 5 comes from the
    // mismatch with the job's alpha and not from this answer. Delta is in neither role.
    bool isInboundFor(const std::string& cluster) override { return cluster == "alpha" || cluster == "gamma"; }
    bool scaleAcrossMain() override { return false; }
    bool takesScaleAcrossJobs() override { return false; }
    int userAdmission(ZmJob&, std::string&) override { return 0; }
    // Each executable has its own record: the skip moves on to the next one before every file but
    // the first. The first file that cannot be stored ends the reception with 0.
    int receiveRemoteExecutables(TqStream& s, ZmJob* job) override {
        if (refuseExecutables) return 0;
        for (int i = 0; i < job->executables.size(); ++i) {
            if (i > 0) s.skiprecord();
            if (!receiveInto(s, ScheddRecovery::executablePath(spool_, job->jobQueueKey, i))) return 0;
        }
        return 1;
    }
    int receiveRemoteUsersJCF(TqStream& s, ZmJob* job) override {
        return receiveInto(s, ScheddRecovery::jcfPath(spool_, job->jobQueueKey)) ? 1 : 0;
    }
    void remoteMail(const std::string& user, const std::string&, const std::string&, const std::string& text,
                    const std::string& cluster) override {
        // User, cluster and text share one string, so that the restart test can find "carol alpha
        // Job a1.7" in a single search.
        mails.push_back(user + " " + cluster + " " + text);
    }
    int exitTimeoutSeconds() override { return 20; }

    std::string mapper, peerCluster = "alpha";
    int key = 31, drain = 0, terminated = 0, cleared = 0;
    bool loseInserted = false, refuseExecutables = false, refuseClass = false;
    std::vector<std::string> returns, mails;
    std::vector<int> stored; // the reception note of each store

private:
    std::string spool_;
    ScheddTrees trees_;
};

// Plays both clusters in one process: "out" under the temporary directory is the sender's spool
// and "in" the receiver's, so a file found in "in" was delivered or noted there.
class RemoteJobReception : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        // Fixed answers for the two host names keep the tests independent of the machine's own
        // name service.
        Machine::setTestResolver({{"a1", "a1"}, {"b1", "b1"}});
        char tmpl[] = "/tmp/tq_rjr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the directory with mode 0700. When the tests run as root the exit's user
        // is another account, which needs to pass through here to reach the exit; the two spools
        // below stay closed to it.
        chmod(dir_.c_str(), 0755);
        mkdir((dir_ + "/out").c_str(), 0700);
        mkdir((dir_ + "/in").c_str(), 0700);
        exit_ = dir_ + "/cluster_user_mapper";
        std::ifstream in(TQ_MAPPER_EXIT, std::ios::binary);
        // The output stream is a temporary that closes at the end of this statement. The copy is
        // thus complete, and no longer open for writing, before it is made executable and run.
        std::ofstream(exit_, std::ios::binary) << in.rdbuf();
        chmod(exit_.c_str(), 0755);
    }
    void TearDown() override {
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ScheddModelTest::TearDown();
    }
    // Alpha's job 7 of carol, with one executable and its command file in
    // the sending spool under key 5.
    ZmJob* alphasJob(bool withClusterRecord, const char* sendingCluster = "alpha") {
        // Gives the id a1.7, which the look-ups, the taken list and the expected mail text all
        // spell out. The caller owns a reference and releases it at the end of its row.
        ZmJob* j = makeJob("a1", 7, {0});
        j->jobQueueKey = 5;
        j->executables.insert(string("/home/carol/prog"));
        std::ofstream(ScheddRecovery::executablePath(dir_ + "/out", 5, 0)) << "program";
        std::ofstream(ScheddRecovery::jcfPath(dir_ + "/out", 5)) << "executable = /home/carol/prog\nqueue\n";
        if (withClusterRecord) {
            auto* ci = new ClusterInfo;
            ci->submittingCluster = "alpha";
            ci->sendingCluster = sendingCluster;
            ci->requestedCluster = "beta";
            ci->submittingUser = "carol";
            j->clusterInfo(ci);
        }
        auto* c = Credential::createNew();
        c->userName = "carol";
        j->submittingCredential(*c);
        return j;
    }
    // A value of -1 means that the sender read no such answer. An ack2 of -1 beside a refusal
    // shows that the exchange stopped before the files.
    struct Ladder {
        int ack1 = -1, ack2 = -1;
    };
    // The scripted sender on a thread, the handler here.
    Ladder deliver(FakeReceiver& host, ZmJob* job) {
        nettest::StreamPair p;
        Ladder seen;
        // Both sides wait for each other's bytes, so they cannot share one thread. The sender
        // stops at the first step that fails, and any first answer but REMOTE_JOB_ACCEPTED keeps
        // it from sending files.
        std::thread sender([&] {
            RemoteJobExchange x(*p.peer, 204);
            tqwire::setRouteWord(*p.peer, kRoute137);
            if (!tqwire::writeHeader(*p.peer, kRoute137, 204) || !x.sendJob(*job, false)) return;
            if (!x.readAck(seen.ack1) || seen.ack1 != REMOTE_JOB_ACCEPTED) return;
            if (!x.sendFiles(*job, dir_ + "/out")) return;
            x.readAck(seen.ack2);
        });
        uint32_t route = 0;
        int version = 0;
        // The header is taken off the stream first, because run begins with the job that follows
        // it.
        if (tqwire::readHeader(*p.ours, &route, &version)) {
            RemoteJobInboundTransaction tx(*p.ours, Machine::get_machine("a1"));
            tx.run(host);
        }
        // Until the join the sender may still write to seen and use its end of the pair, so
        // neither may be read or destroyed earlier.
        sender.join();
        return seen;
    }
    bool returned(FakeReceiver& h, const std::string& part) {
        for (const std::string& r : h.returns)
            if (r.find(part) != std::string::npos) return true;
        return false;
    }
    std::string dir_, exit_;
};

} // namespace

// Each refusal before the first acknowledgement, and each failure after it,
// with its answer and its reason; no job is left in the trees.
TEST_F(RemoteJobReception, TheAnswerLadder) {
    // In each row a first answer of 1 goes with a second of 0, the failure after acceptance; every
    // other first answer goes with -1, since no second one follows a refusal.
    struct Case {
        const char* what;
        int ack1, ack2;
        const char* reason; // in the submitter's (or the log's) text
    } cases[] = {
        {"no cluster record", 2, -1, "7288-840"},
        {"a duplicate of a job held here", 3, -1, "7288-841"},
        {"a job taken here before that has ended", 3, -1, "was taken by this schedd before and has ended here"},
        {"not found after its insertion", 4, -1, "7288-843"},
        {"a sending cluster that is not the peer's own", 5, -1, "7288-845"},
        {"a cluster this schedd takes no jobs from", 5, -1, "7288-845"},
        {"drained", 6, -1, "7288-844"},
        {"no job queue key", 1, 0, "has no job queue key"},
        {"the executables cannot be stored", 1, 0, "7288-838"},
        {"the mapper exit ends with 200", 1, 0, "7288-832"},
        {"the mapper answers root", 1, 0, "7288-829"},
    };
    for (const Case& c : cases) {
        FakeReceiver host(dir_ + "/in");
        const std::string what = c.what;
        ZmJob* job = alphasJob(what != "no cluster record",
                               what == "a cluster this schedd takes no jobs from" ? "delta" : "alpha");
        ZmJob* held = nullptr;
        if (what == "a duplicate of a job held here") {
            // A second object with the same id, put into the trees before the delivery, makes the
            // delivered job the duplicate.
            held = alphasJob(true);
            ASSERT_EQ(host.trees().insertJob(held, 0), 0);
        }
        if (what == "not found after its insertion") host.loseInserted = true;
        // Nothing is in the trees in this row: the 3 has to come from the list of taken ids alone.
        if (what == "a job taken here before that has ended") taken_remote_jobs::note(dir_ + "/in", "a1.7");
        if (what == "a sending cluster that is not the peer's own") host.peerCluster = "gamma";
        if (what == "drained") host.drain = 2;
        if (what == "no job queue key") host.key = -1;
        if (what == "the executables cannot be stored") host.refuseExecutables = true;
        if (what == "the mapper exit ends with 200" || what == "the mapper answers root") {
            host.mapper = exit_;
            // The exit's behaviour is chosen by this one-word file beside it; the row's end
            // removes it so that the next mapper row starts from its own word.
            std::ofstream(dir_ + "/mapper_mode") << (what == "the mapper answers root" ? "forceroot" : "rc200") << "\n";
        }
        // Two rows share the code 7288-845, so a line left in the log by one could satisfy the
        // other.
        clearLog();
        Ladder seen = deliver(host, job);
        EXPECT_EQ(seen.ack1, c.ack1) << c.what;
        EXPECT_EQ(seen.ack2, c.ack2) << c.what;
        EXPECT_TRUE(returned(host, c.reason) || logged(c.reason) > 0) << c.what;
        // Nothing of the delivery stays: only the job held before.
        ScheddJob* r = host.trees().findJob(string("a1.7"));
        EXPECT_EQ(r != nullptr, held != nullptr) << c.what;
        if (r) {
            // The ids are equal, so the pointers are compared: the record must still hold the job
            // from before and not the delivered copy.
            EXPECT_EQ(r->job, held) << c.what;
            r->rel_ref("test");
        }
        // After the first acknowledgement the spool files go as well.
        if (c.ack1 == 1) {
            EXPECT_GE(host.cleared, 1) << c.what;
        }
        if (held) {
            host.trees().deleteJob(held);
            held->rel_ref("test");
        }
        job->rel_ref("test");
        // The rows share one spool and one id. A note left from the taken-before row would let
        // later rows be answered 3 as well.
        taken_remote_jobs::forget(dir_ + "/in", "a1.7");
        std::remove((dir_ + "/mapper_mode").c_str());
    }
}

// A job answered as taken before a stop ends its reception at the restart:
// whole, it passes the last checks, is stored with its note cleared and
// stays; without its cluster input files, or refused by the checks, it goes
// and its owner hears why.  A job whose reception ended is not touched.
TEST_F(RemoteJobReception, ARestartEndsTheReceptionsItFinds) {
    // The reception note is 0 for an ended reception, 1 for a job stored before its second answer
    // and 2 once its input files are in. A null text belongs to the row where nobody is told
    // anything.
    struct Case {
        const char* what;
        int reception;
        bool inputFiles, refuse, stays;
        const char* told; // to the submitting side, or in the mail
    } cases[] = {
        {"stored before its second answer", 1, false, false, true, "has been submitted to cluster \"beta\""},
        {"its input files are in", 2, true, false, true, "has been submitted to cluster \"beta\""},
        {"its input files had not arrived", 1, true, false, false, "its cluster input files had not arrived"},
        {"refused by the last checks", 1, false, true, false, "class small is not admitted here."},
        {"a reception that ended", 0, false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        FakeReceiver host(dir_ + "/in");
        host.refuseClass = c.refuse;
        ZmJob* job = alphasJob(true);
        job->clusterInfo()->reception = c.reception;
        if (c.inputFiles) {
            // One name in each list is enough to make the note matter: with these files due, a
            // note of 1 means they are missing and the job goes, while 2 lets it stay.
            job->clusterInputFrom.insert(string("/home/carol/in"));
            job->clusterInputTo.insert(string("/scratch/carol/in"));
        }
        ASSERT_EQ(host.trees().insertJob(job, 1), 0) << c.what;
        clearLog();
        resumeReceptions(host);
        ScheddJob* r = host.trees().findJob(string("a1.7"));
        EXPECT_EQ(r != nullptr, c.stays) << c.what;
        if (r) r->rel_ref("test");
        EXPECT_EQ(host.terminated, c.stays ? 0 : 1) << c.what;
        if (c.reception == 0) {
            EXPECT_TRUE(host.stored.empty() && host.returns.empty() && host.mails.empty()) << c.what;
        } else if (c.stays) {
            EXPECT_EQ(job->clusterInfo()->reception, 0) << c.what;
            ASSERT_EQ(host.stored.size(), 1u) << c.what;
            // The stored copy must already carry 0. With the old note in it, the next restart
            // would end the same reception again.
            EXPECT_EQ(host.stored[0], 0) << c.what;
            EXPECT_TRUE(returned(host, c.told)) << c.what;
            EXPECT_GT(logged("answered as taken before this schedd stopped; its reception ends now"), 0) << c.what;
        } else if (c.refuse) {
            // The leading "1 " is the type of the return, which sets a refusal apart from the type
            // 0 of a notice.
            EXPECT_TRUE(returned(host, std::string("1 ") + c.told)) << c.what;
        } else {
            ASSERT_EQ(host.mails.size(), 1u) << c.what;
            EXPECT_NE(host.mails[0].find(std::string("carol alpha Job a1.7 from cluster alpha")), std::string::npos)
                << host.mails[0];
            EXPECT_NE(host.mails[0].find(c.told), std::string::npos) << host.mails[0];
            EXPECT_TRUE(host.stored.empty()) << c.what;
        }
        // The jobs that go were taken out of the trees by terminateJob already. The test's own
        // reference is still to be released in either case.
        if (c.stays) host.trees().deleteJob(job);
        job->rel_ref("test");
    }
}

// The list of jobs taken from other clusters is a file of one id a line: a
// note appends, a forget writes the rest again; a line cut off by a stop
// is no id.
TEST_F(RemoteJobReception, TheJobsTakenHereAreKeptInTheSpool) {
    const std::string spool = dir_ + "/out";
    const std::string path = spool + "/remote_jobs_taken";
    taken_remote_jobs::note(spool, "a1.7");
    taken_remote_jobs::note(spool, "a1.8");
    taken_remote_jobs::note(spool, "a1.7");
    // The second note of a1.7 adds no line, and the ids keep the order in which they first came.
    EXPECT_EQ(remote_job_test::slurp(path), "a1.7\na1.8\n");
    EXPECT_TRUE(taken_remote_jobs::known(spool, "a1.8"));
    taken_remote_jobs::forget(spool, "a1.7");
    EXPECT_EQ(remote_job_test::slurp(path), "a1.8\n");
    EXPECT_FALSE(taken_remote_jobs::known(spool, "a1.7"));
    struct stat st {};
    // lstat does not follow a link, so the mode checked is that of the entry itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read back by a new schedd: the cut-off last line is left out.
    const std::string other = dir_ + "/in";
    // The last line has no newline, as after a write cut short. What is left of it, a1, would
    // otherwise pass for an id.
    std::ofstream(other + "/remote_jobs_taken") << "a1.3\na1.4\na1";
    EXPECT_TRUE(taken_remote_jobs::known(other, "a1.4"));
    EXPECT_FALSE(taken_remote_jobs::known(other, "a1"));
    taken_remote_jobs::forget(other, "a1.3");
    taken_remote_jobs::forget(other, "a1.4");
}
