// The owner check of a submitted job: the kernel's peer credentials of a
// Unix socket, or a MUNGE credential over the job from another machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/wire_stream.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"
#include "tqrapi/trans/TransThread.h"

namespace {

constexpr uid_t kNobody = 65534;

Job* newJob(const char* owner) {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id("n1.5");
    j->number = 5;
    j->owner = owner;
    j->uid = 0; // whatever the wire says is never believed
    j->executables.insert(string("/bin/true"));
    Step* s = Step::allocate();
    j->addStep(s);
    return j;
}

// The job's credential as the user nobody makes it (a child drops to
// nobody and signs); empty when that fails.
std::string signedByNobody(Job* job) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        std::string why;
        if (tq_job_sign(job, &why) != 0) _exit(3);
        std::string c = job->authenticity.c_str();
        ssize_t n = write(fds[1], c.data(), c.size());
        _exit(n == static_cast<ssize_t>(c.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : std::string();
}

class JobIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        if (!sectest::TestMunged::available()) GTEST_SKIP() << "munged is not installed";
        if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        munged_ = std::make_unique<sectest::TestMunged>();
        ASSERT_TRUE(munged_->ready());
        tq_munge_set_socket(munged_->socket());
    }
    void TearDown() override {
        tqtrans::setPeerCredentials(nullptr);
        tq_munge_set_socket("");
        munged_.reset();
    }
    std::unique_ptr<sectest::TestMunged> munged_;
};

TEST_F(JobIdentityTest, TheOwnerMustBeTheUserTheCredentialProves) {
    Job* j = newJob("nobody");
    const std::string cred = signedByNobody(j);
    ASSERT_FALSE(cred.empty());
    j->authenticity = cred.c_str();
    EXPECT_EQ(deCryption(j), 0);
    EXPECT_EQ(j->uid, static_cast<int>(kNobody));
    EXPECT_TRUE(j->authenticity.empty()); // never stored or passed on

    // The same credential a second time: refused by munged.
    j->authenticity = cred.c_str();
    EXPECT_EQ(deCryption(j), -1);
    j->rel_ref("test");
}

TEST_F(JobIdentityTest, ForgedChangedOrMissingCredentialsAreRefused) {
    struct Case {
        const char* what;
        const char* signer; // owner when signed
        const char* owner;  // owner when checked
        bool change;        // the job changed after signing
        bool otherKey;      // made by a munged of another key
        bool drop;          // no credential at all
    } cases[] = {
        {"another owner than the signer", "nobody", "daemon", false, false, false},
        {"a job changed after signing", "nobody", "nobody", true, false, false},
        {"a credential of another key", "nobody", "nobody", false, true, false},
        {"no credential", "nobody", "nobody", false, false, true},
        {"an owner unknown here", "nobody", "no-such-user-here", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<sectest::TestMunged> stranger;
        if (c.otherKey) {
            stranger = std::make_unique<sectest::TestMunged>();
            ASSERT_TRUE(stranger->ready());
            tq_munge_set_socket(stranger->socket());
        }
        Job* j = newJob(c.signer);
        std::string cred = signedByNobody(j);
        tq_munge_set_socket(munged_->socket());
        ASSERT_FALSE(cred.empty());
        j->owner = c.owner;
        if (c.change) j->executables.insert(string("/tmp/evil"));
        j->authenticity = c.drop ? "" : cred.c_str();
        EXPECT_EQ(deCryption(j), -1);
        j->rel_ref("test");
    }
}

TEST_F(JobIdentityTest, OnTheUnixSocketThePeerCredentialsDecide) {
    struct Case {
        const char* owner;
        uid_t peer;
        int result;
    } cases[] = {
        {"nobody", kNobody, 0},
        {"daemon", kNobody, -1}, // a job for another user
        {"root", 0, -1},         // never a job of root
        {"nobody", 0, -1},       // root claiming another user's job
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        tqtrans::PeerCredentials pc;
        pc.uid = c.peer;
        tqtrans::setPeerCredentials(&pc);
        Job* j = newJob(c.owner);
        // A credential on the job does not count on the Unix socket.
        j->authenticity = "MUNGE:forged:";
        EXPECT_EQ(deCryption(j), c.result);
        j->rel_ref("test");
        tqtrans::setPeerCredentials(nullptr);
    }
}

// A job as the schedd reads it off the submission stream, carrying a
// credential the submitter made up: root's, asking for a proxy.
Job* jobWithForgedCredential(const char* owner) {
    Job* j = newJob(owner);
    auto* forged = new Credential;
    forged->userName = "root";
    forged->uid = 0;
    forged->gid = 0;
    forged->groupName = "root";
    forged->flags = Credential::FLAG_PROXY;
    j->credential(*forged);
    j->group = "root";
    j->gid = 0;
    WireEncoder enc;
    enc.s().setRouteFlag(TQ_ROUTE_SUBMIT);
    Element* e = j;
    EXPECT_TRUE(tq_route_item(enc.s(), e));
    j->rel_ref("test");
    Job* got = Job::allocate();
    got->get_ref("test");
    WireDecoder dec(enc.bytes());
    dec.s().setRouteFlag(TQ_ROUTE_SUBMIT);
    Element* into = got;
    EXPECT_TRUE(Element::route_decode(dec.s(), into));
    auto* c = dynamic_cast<Credential*>(got->credential());
    EXPECT_TRUE(c && c->uid == 0) << "the forged credential did not come off the wire";
    return got;
}

// The job's credential after the check is the proven owner's from the local
// user data, whatever the job named, on the Unix socket and from another
// machine alike.
TEST_F(JobIdentityTest, TheJobsCredentialIsTheProvenOwnersNeverTheOneItCameWith) {
    struct group* g = getgrgid(kNobody);
    const std::string nobodyGroup = g ? g->gr_name : "";
    for (bool unixSocket : {true, false}) {
        SCOPED_TRACE(unixSocket ? "unix socket" : "munge");
        Job* j = jobWithForgedCredential("nobody");
        tqtrans::PeerCredentials pc;
        if (unixSocket) {
            pc.uid = kNobody;
            tqtrans::setPeerCredentials(&pc);
        } else {
            const std::string cred = signedByNobody(j); // signs the forged credential too
            ASSERT_FALSE(cred.empty());
            j->authenticity = cred.c_str();
        }
        ASSERT_EQ(deCryption(j), 0);
        tqtrans::setPeerCredentials(nullptr);
        auto* c = dynamic_cast<Credential*>(j->credential());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->userName, "nobody");
        EXPECT_EQ(c->uid, static_cast<int>(kNobody));
        EXPECT_EQ(c->gid, static_cast<int>(kNobody));
        EXPECT_EQ(std::string(c->groupName.c_str()), nobodyGroup);
        EXPECT_EQ(c->flags, 0);
        EXPECT_EQ(j->gid, static_cast<int>(kNobody));
        EXPECT_EQ(std::string(j->group.c_str()), nobodyGroup);
        j->rel_ref("test");
    }
}

} // namespace
