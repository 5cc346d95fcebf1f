// Job intake: the spool receivers over a real connection, a connection that
// dies in the middle of a file, the exported credentials and the new-job
// notice's give-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/submit.h"
#include "schedd/requests/submit_outbound.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/security/security_test_util.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/NetFile.h"

namespace {

using nettest::StreamPair;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Sends one file's body from `path` on the peer's stream.
bool sendFileFrom(TqStream& s, const std::string& path) {
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY);
    if (!fd) return false;
    NetFile nf(string(path.c_str()), fd, s);
    int rc = nf.sendFile();
    delete fd;
    return rc == 0;
}

class SubmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = new ZmDaemon(1);
        ScheddParams p;
        p.spool = spool_.path();
        daemon_->setParams(p);
        job_ = new ZmJob;
        job_->get_ref("test");
        job_->jobQueueKey = 42;
    }
    void TearDown() override {
        job_->rel_ref("test");
        delete daemon_;
    }
    // The job's files in the spool, by name.
    std::vector<std::string> spoolNames() {
        std::vector<std::string> out;
        for (const char* n : {"job000042.ickpt.0", "job000042.ickpt.1", "job000042.ickpt.2", "job000042.ickpt.0.tmp",
                              "job000042.ickpt.1.tmp", "job000042.ickpt.2.tmp", "job000042.jcf", "job000042.cred"})
            if (access(spool_.sub(n).c_str(), F_OK) == 0) out.emplace_back(n);
        return out;
    }
    // The daemon receives the job's executables while the submitter sends
    // the file "a" whole, then announces 100000 bytes of the second, sends a
    // part and is gone: the reception fails.
    void receiveFirstFileThenCutOff(StreamPair& p) {
        std::thread sender([&] {
            ASSERT_TRUE(sendFileFrom(*p.peer, src_.sub("a")));
            p.peer->encode();
            unsigned long long size = 100000;
            char part[1000] = {};
            p.peer->route(size);
            p.peer->route_opaque(part, sizeof part);
            p.peer->xdrbuf_flush();
            tqwire::closeStream(p.peer);
            p.peer = nullptr;
        });
        EXPECT_EQ(daemon_->receiveSubmitExecutables(*p.ours, job_), 0);
        sender.join();
    }
    sectest::TempDir spool_;
    sectest::TempDir src_;
    ZmDaemon* daemon_ = nullptr;
    ZmJob* job_ = nullptr;
};

TEST_F(SubmitTest, ExecutablesArriveUnderTheirFinalNamesOnly) {
    // Sizes around the transfer's chunk: empty, one byte short of it, and
    // several chunks with a tail.
    const std::string a, b(NetFile::CHUNK - 1, 'b'), c(3 * NetFile::CHUNK + 17, 'c');
    spit(src_.sub("a"), a);
    spit(src_.sub("b"), b);
    spit(src_.sub("c"), c);
    for (const char* n : {"a", "b", "c"}) job_->executables.insert(string(src_.sub(n).c_str()));
    StreamPair p;
    std::thread sender([&] {
        for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(sendFileFrom(*p.peer, src_.sub(n)));
    });
    EXPECT_EQ(daemon_->receiveSubmitExecutables(*p.ours, job_), 1);
    sender.join();
    EXPECT_EQ(spoolNames(), (std::vector<std::string>{"job000042.ickpt.0", "job000042.ickpt.1", "job000042.ickpt.2"}));
    EXPECT_EQ(slurp(spool_.sub("job000042.ickpt.0")), a);
    EXPECT_EQ(slurp(spool_.sub("job000042.ickpt.1")), b);
    EXPECT_EQ(slurp(spool_.sub("job000042.ickpt.2")), c);
    struct stat sb;
    ASSERT_EQ(stat(spool_.sub("job000042.ickpt.2").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
}

TEST_F(SubmitTest, AConnectionThatDiesMidFileLeavesNothingOfTheJob) {
    spit(src_.sub("a"), "first");
    job_->executables.insert(string(src_.sub("a").c_str()));
    job_->executables.insert(string(src_.sub("b").c_str()));
    StreamPair p;
    receiveFirstFileThenCutOff(p);
    EXPECT_TRUE(spoolNames().empty()) << spoolNames().front();
}

TEST_F(SubmitTest, NoExecutablesIsAFailureThatReadsNothing) {
    StreamPair p;
    EXPECT_EQ(daemon_->receiveSubmitExecutables(*p.ours, job_), 0);
    EXPECT_TRUE(spoolNames().empty());
}

TEST_F(SubmitTest, PlantedLinkIsNotFollowed) {
    // A link under the transfer name must not lead the schedd's write
    // elsewhere: the file fails and the link's target stays as it was.
    spit(src_.sub("target"), "keep");
    ASSERT_EQ(symlink(src_.sub("target").c_str(), spool_.sub("job000042.ickpt.0.tmp").c_str()), 0);
    spit(src_.sub("a"), "payload");
    job_->executables.insert(string(src_.sub("a").c_str()));
    StreamPair p;
    EXPECT_EQ(daemon_->receiveSubmitExecutables(*p.ours, job_), 0);
    EXPECT_EQ(slurp(src_.sub("target")), "keep");
}

TEST_F(SubmitTest, JobCommandFileArrivesAndAFailedOneIsRemoved) {
    spit(src_.sub("j"), "executable = /bin/true\nqueue\n");
    {
        StreamPair p;
        std::thread sender([&] { ASSERT_TRUE(sendFileFrom(*p.peer, src_.sub("j"))); });
        EXPECT_EQ(daemon_->receiveSubmitUsersJCF(*p.ours, job_), 1);
        sender.join();
        EXPECT_EQ(slurp(spool_.sub("job000042.jcf")), "executable = /bin/true\nqueue\n");
    }
    {
        StreamPair p;
        std::thread sender([&] {
            p.peer->encode();
            unsigned long long size = 5000;
            p.peer->route(size);
            p.peer->xdrbuf_flush();
            tqwire::closeStream(p.peer);
            p.peer = nullptr;
        });
        EXPECT_EQ(daemon_->receiveSubmitUsersJCF(*p.ours, job_), 0);
        sender.join();
        EXPECT_TRUE(spoolNames().empty());
    }
}

// The bounds of the files a submission brings: an executable above
// MAX_EXECUTABLE_SIZE and a job command file above the parser's bound are
// refused on their announced size, before a byte is written, with the
// reason for the submitter; nothing of them is left.  At the bound a file
// is taken.
TEST_F(SubmitTest, FilesAboveTheirBoundsAreRefusedOnTheirSizeWithTheReason) {
    ScheddParams params;
    params.spool = spool_.path();
    params.maxExecutableBytes = 4096;
    daemon_->setParams(params);
    job_->executables.insert(string("/u/big"));
    struct Case {
        bool jcf;
        unsigned long long size;
        int result;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {false, 4096, 1, ""},
        {false, 4097, 0, "the executable /u/big is larger than 4096 bytes (MAX_EXECUTABLE_SIZE)"},
        {true, static_cast<unsigned long long>(TQ_JCF_MAX_BYTES), 1, ""},
        {true, static_cast<unsigned long long>(TQ_JCF_MAX_BYTES) + 1, 0,
         "the job command file is larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jcf ? "job command file of " : "executable of ") + std::to_string(c.size));
        StreamPair p;
        std::thread sender([&] {
            // The size, then the body for a file that is taken.
            p.peer->encode();
            unsigned long long size = c.size;
            p.peer->route(size);
            std::vector<char> chunk(NetFile::CHUNK, 'x');
            for (unsigned long long left = c.result ? c.size : 0; left > 0;) {
                unsigned n = left < NetFile::CHUNK ? static_cast<unsigned>(left) : NetFile::CHUNK;
                p.peer->route_opaque(chunk.data(), n);
                left -= n;
            }
            p.peer->endofrecord(TRUE);
        });
        std::string why;
        const int got = c.jcf ? daemon_->receiveSubmitUsersJCF(*p.ours, job_, nullptr, &why)
                              : daemon_->receiveSubmitExecutables(*p.ours, job_, nullptr, &why);
        sender.join();
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(why, c.reason);
        EXPECT_EQ(spoolNames().size(), c.result ? 1u : 0u);
        for (const std::string& n : spoolNames()) ::unlink(spool_.sub(n).c_str());
    }
}

// The syncs of one submission run at once on the shared threads: every
// file and the directory are synced by the time wait() answers, a file that
// is not there fails with its name, and many submissions at a time each
// hear only of their own files.
TEST(SpoolSyncsTest, EverySyncIsWaitedForAndAFailureNamesItsFile) {
    sectest::TempDir dir;
    for (int i = 0; i < 8; ++i) spit(dir.sub("f" + std::to_string(i)), std::string(1000, 'a' + i));
    {
        SpoolSyncs none;
        EXPECT_EQ(none.wait(), 0);
    }
    std::vector<std::thread> submissions;
    std::atomic<int> good{0}, failedRight{0};
    for (int t = 0; t < 8; ++t) {
        submissions.emplace_back([&, t] {
            SpoolSyncs syncs;
            syncs.file(dir.sub("f" + std::to_string(t)));
            syncs.file(dir.sub("f" + std::to_string((t + 1) % 8)));
            if (t % 2) syncs.file(dir.sub("missing" + std::to_string(t)));
            syncs.directory(dir.path());
            std::string what;
            const int err = syncs.wait(&what);
            if (t % 2 == 0 && err == 0 && what.empty()) ++good;
            if (t % 2 && err == ENOENT && what == dir.sub("missing" + std::to_string(t))) ++failedRight;
        });
    }
    for (auto& th : submissions) th.join();
    EXPECT_EQ(good.load(), 4);
    EXPECT_EQ(failedRight.load(), 4);
    // A link under a file's name is not followed.
    ASSERT_EQ(symlink(dir.sub("f0").c_str(), dir.sub("link").c_str()), 0);
    SpoolSyncs syncs;
    syncs.file(dir.sub("link"));
    EXPECT_EQ(syncs.wait(), ELOOP);
}

// Spare files made ahead take the spool names as a plain create would: the
// same final names, contents, mode and owner, one link each; a cut-off
// transfer leaves nothing of the job.
TEST_F(SubmitTest, SpareFilesTakeTheSpoolNamesAsAPlainCreateWould) {
    const std::string empty, big(3 * NetFile::CHUNK + 17, 'c'), jcf = "executable = /bin/true\nqueue\n";
    spit(src_.sub("a"), empty);
    spit(src_.sub("c"), big);
    spit(src_.sub("j"), jcf);
    job_->executables.insert(string(src_.sub("a").c_str()));
    job_->executables.insert(string(src_.sub("c").c_str()));
    stockSpareSpoolFiles(spool_.path());
    {
        StreamPair p;
        std::thread sender([&] {
            for (const char* n : {"a", "c"}) ASSERT_TRUE(sendFileFrom(*p.peer, src_.sub(n)));
        });
        EXPECT_EQ(daemon_->receiveSubmitExecutables(*p.ours, job_), 1);
        sender.join();
    }
    {
        StreamPair p;
        std::thread sender([&] { ASSERT_TRUE(sendFileFrom(*p.peer, src_.sub("j"))); });
        EXPECT_EQ(daemon_->receiveSubmitUsersJCF(*p.ours, job_), 1);
        sender.join();
    }
    EXPECT_EQ(spoolNames(), (std::vector<std::string>{"job000042.ickpt.0", "job000042.ickpt.1", "job000042.jcf"}));
    const std::pair<const char*, const std::string*> want[] = {
        {"job000042.ickpt.0", &empty}, {"job000042.ickpt.1", &big}, {"job000042.jcf", &jcf}};
    for (const auto& [name, text] : want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(slurp(spool_.sub(name)), *text);
        struct stat sb;
        ASSERT_EQ(lstat(spool_.sub(name).c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 07777, 0700u);
        EXPECT_EQ(sb.st_nlink, 1u);
        EXPECT_EQ(sb.st_uid, geteuid());
    }
    for (const auto& [name, text] : want) ::unlink(spool_.sub(name).c_str());

    // The second executable is cut off: its named spare goes with the first.
    stockSpareSpoolFiles(spool_.path());
    StreamPair p;
    receiveFirstFileThenCutOff(p);
    EXPECT_TRUE(spoolNames().empty()) << spoolNames().front();
}

// A spare never goes over what stands under its name, follows no link
// planted there, serves only its own directory and runs out.
TEST_F(SubmitTest, ASpareTakesOnlyAFreeNameOfItsOwnDirectory) {
    spit(src_.sub("target"), "keep");
    spit(spool_.sub("taken"), "old");
    ASSERT_EQ(symlink(src_.sub("target").c_str(), spool_.sub("planted").c_str()), 0);
    stockSpareSpoolFiles(spool_.path());
    for (const char* n : {"taken", "planted"}) {
        SCOPED_TRACE(n);
        errno = 0;
        EXPECT_EQ(takeSpareSpoolFile(spool_.path(), spool_.sub(n)), nullptr);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(slurp(spool_.sub("taken")), "old");
    EXPECT_EQ(slurp(src_.sub("target")), "keep");
    EXPECT_EQ(takeSpareSpoolFile(src_.path(), src_.sub("elsewhere")), nullptr);
    EXPECT_NE(access(src_.sub("elsewhere").c_str(), F_OK), 0);

    // The refused names kept their spares: the whole stock is there once
    // the calls have made it, so many at a time.
    for (size_t made = TQ_SPARE_SPOOL_FILLS; made < TQ_SPARE_SPOOL_FILES; made += TQ_SPARE_SPOOL_FILLS)
        stockSpareSpoolFiles(spool_.path());
    std::vector<std::unique_ptr<FileDesc>> taken;
    auto takeAll = [&](const std::string& prefix) {
        size_t n = 0;
        for (;;) {
            std::unique_ptr<FileDesc> f(takeSpareSpoolFile(spool_.path(), spool_.sub(prefix + std::to_string(n))));
            if (!f) break;
            taken.push_back(std::move(f));
            ++n;
        }
        return n;
    };
    EXPECT_EQ(takeAll("n"), TQ_SPARE_SPOOL_FILES);
    EXPECT_NE(access(spool_.sub("n" + std::to_string(TQ_SPARE_SPOOL_FILES)).c_str(), F_OK), 0);
    stockSpareSpoolFiles(spool_.path());
    EXPECT_EQ(takeAll("again"), TQ_SPARE_SPOOL_FILLS);
}

TEST_F(SubmitTest, ExportedCredentialsAreBoundedAndKeptPrivate) {
    struct Case {
        const char* what;
        std::vector<std::string> items;
        int count; // sent as the count
        int result;
    } cases[] = {
        {"none", {}, 0, 0},
        {"two items", {"token-one", "token-two"}, 2, 1},
        {"a count above the bound", {}, TQ_MAX_EXPORTED_CREDS + 1, -1},
        {"a negative count", {}, -1, -1},
        {"an item above the bound", {std::string(TQ_MAX_EXPORTED_CRED_BYTES + 1, 'x')}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(spool_.sub("job000042.cred").c_str());
        StreamPair p;
        std::thread sender([&] {
            p.peer->encode();
            int n = c.count;
            p.peer->route(n);
            for (const std::string& i : c.items) {
                string s(i.c_str());
                p.peer->route(s);
            }
            p.peer->endofrecord(TRUE);
        });
        EXPECT_EQ(daemon_->receiveExportedCreds(*p.ours, job_), c.result);
        sender.join();
        struct stat sb;
        const bool stored = stat(spool_.sub("job000042.cred").c_str(), &sb) == 0;
        EXPECT_EQ(stored, c.result == 1);
        if (stored) {
            EXPECT_EQ(sb.st_mode & 07777, 0600u);
            EXPECT_EQ(slurp(spool_.sub("job000042.cred")), "9:token-one\n9:token-two\n");
        }
    }
}

int g_resets = 0;

TEST(JobArrivedNotice, SixthFailureGivesUpWithOneReset) {
    g_resets = 0;
    auto saved = JobArrivedOutboundTransaction::resetCM;
    JobArrivedOutboundTransaction::resetCM = [] { return ++g_resets; };
    auto* job = new ZmJob;
    job->get_ref("test");
    job->id("h.1");
    {
        JobArrivedOutboundTransaction tx(job, nullptr);
        EXPECT_EQ(tx.command(), 7);
        for (int i = 1; i <= JobArrivedOutboundTransaction::ATTEMPT_LIMIT; ++i) {
            EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::RETRY) << "attempt " << i;
            EXPECT_EQ(g_resets, 0);
        }
        EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
        EXPECT_EQ(g_resets, 1);
        // The request keeps the job alive while it is queued.
        EXPECT_EQ(job->display_ref(), 2);
    }
    EXPECT_EQ(job->display_ref(), 1);
    job->rel_ref("test");
    JobArrivedOutboundTransaction::resetCM = saved;
}

TEST(JobArrivedNotice, TheJobTheEndingIntegerAndTheAckAreOneExchange) {
    auto* job = new ZmJob;
    job->get_ref("test");
    job->id("h.3");
    job->owner = "alice";
    auto* st = new ZmStep;
    job->addStep(st);
    StreamPair p;
    JobArrivedOutboundTransaction tx(job, nullptr);
    std::thread cm([&] {
        // What the central manager reads: a job, the ending integer 9.
        p.peer->decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(*p.peer, e));
        Job* got = dynamic_cast<Job*>(e);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->id().c_str(), "h.3");
        EXPECT_EQ(got->steps().size(), 1);
        tq_release_element(e);
        int ending = 0;
        EXPECT_TRUE(tq_read_int_element_job(*p.peer, ending));
        EXPECT_EQ(ending, 9);
        p.peer->skiprecord();
        p.peer->encode();
        int ack = 1;
        p.peer->route(ack);
        p.peer->endofrecord(TRUE);
    });
    tx.setStream(p.ours);
    tx.do_command();
    cm.join();
    EXPECT_EQ(tx.getStatus(), 1);
    job->rel_ref("test");
}

} // namespace

namespace {

// A job as tqsubmit builds it for schedd "n1" and number 12.
ZmJob* submitted(int steps = 2) {
    auto* j = new ZmJob;
    j->get_ref("test");
    j->id("n1.12");
    j->number = 12;
    j->jobQueueKey = 12;
    for (int i = 0; i < steps; ++i) {
        auto* s = new ZmStep;
        s->number = i;
        j->addStep(s);
        j->executables.insert(string("/bin/true"));
    }
    return j;
}

TEST(SubmissionCheck, OnlyAJobAsASubmitterBuildsItIsTaken) {
    struct Case {
        const char* what;
        void (*change)(ZmJob*);
        const char* problem; // empty: taken
    } cases[] = {
        {"as built", [](ZmJob*) {}, ""},
        {"held by its user", [](ZmJob* j) { j->stepAt(1)->flags |= Step::FLAG_USER_HOLD; }, ""},
        {"another schedd's id", [](ZmJob* j) { j->id("n2.12"); }, "its id n2.12 is not n1.12"},
        {"another job's queue key", [](ZmJob* j) { j->jobQueueKey = 3; }, "its job queue key is not its number"},
        {"more executables than steps", [](ZmJob* j) { j->executables.insert(string("/bin/x")); },
         "it has more executables than steps"},
        {"a step that ran", [](ZmJob* j) { j->stepAt(0)->state(Step::RUNNING, 1); }, "step 0 is not Idle"},
        {"a step with machines", [](ZmJob* j) { j->stepAt(1)->addMachine(string("m")); }, "step 1 names machines"},
        {"a system hold", [](ZmJob* j) { j->stepAt(0)->flags |= Step::FLAG_SYSTEM_HOLD; }, "step 0 carries flags"},
        {"steps out of order", [](ZmJob* j) { j->stepAt(1)->number = 5; }, "its steps are not numbered in order"},
        {"bound for another cluster",
         [](ZmJob* j) {
             auto* ci = ClusterInfo::createNew();
             ci->clusterList.insert(string("beta"));
             j->clusterInfo(ci);
         },
         ""},
        {"bound for another cluster under another queue key",
         [](ZmJob* j) {
             auto* ci = ClusterInfo::createNew();
             ci->clusterList.insert(string("beta"));
             j->clusterInfo(ci);
             j->jobQueueKey = 3;
         },
         "its job queue key is not its number"},
        {"bound for other clusters, none named", [](ZmJob* j) { j->clusterInfo(ClusterInfo::createNew()); },
         "it names no cluster to go to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmJob* j = submitted();
        c.change(j);
        EXPECT_EQ(scheddSubmissionProblem(j, "n1"), c.problem);
        j->rel_ref("test");
    }
    ZmJob* none = submitted(0);
    EXPECT_EQ(scheddSubmissionProblem(none, "n1"), "it has 0 steps");
    none->rel_ref("test");
    ZmJob* many = submitted(TQ_MAX_SUBMITTED_STEPS + 1);
    EXPECT_EQ(scheddSubmissionProblem(many, "n1"), "it has 1025 steps");
    many->rel_ref("test");
}

TEST(SubmissionCheck, AJobNumberIsClaimedOnceAndOnlyWhenHandedOut) {
    ZmDaemon d(1);
    const std::string u = "uid 1000";
    EXPECT_FALSE(d.claimJobNumber(u, 7));
    d.jobNumberIssued(u, 7);
    d.jobNumberIssued(u, -1);
    EXPECT_FALSE(d.claimJobNumber(u, -1));
    EXPECT_TRUE(d.claimJobNumber(u, 7));
    EXPECT_FALSE(d.claimJobNumber(u, 7)); // a second job with the same number
    // Only the most recent numbers are kept.
    for (int n = 100; n < 100 + 65537; ++n) d.jobNumberIssued(u, n);
    EXPECT_FALSE(d.claimJobNumber(u, 100));
    EXPECT_TRUE(d.claimJobNumber(u, 101));
    EXPECT_TRUE(d.claimJobNumber(u, 100 + 65536));
}

} // namespace
