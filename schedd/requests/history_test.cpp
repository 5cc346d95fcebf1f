// GetHistory (49) and the accounting merge command's side of it: who gets
// a history file, what is answered when there is none, and that a schedd
// empties its file only once the merged copy is on disk.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "config/ConfigKeys.h"
#include "schedd/requests/commands.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A history file kept the way the daemon keeps one: records are appended
// under the history lock, which the retrieval holds from init to complete.
class FileSource : public ScheddHistorySource {
public:
    explicit FileSource(std::string p) : path_(p.c_str()) {}
    int init() override {
        lock_.lock();
        ++inits;
        int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return -2;
        file_ = new FileDesc(fd);
        struct stat sb;
        if (fstat(fd, &sb) != 0 || sb.st_size < 1) return -1;
        file_->lseek(0, SEEK_SET);
        return 1;
    }
    void complete(int truncate) override {
        if (truncate && file_) (void)::ftruncate(file_->fd(), 0);
        delete file_;
        file_ = nullptr;
        lock_.unlock();
    }
    const string& path() const override { return path_; }
    FileDesc* file() override { return file_; }
    // What step completion does with one job's record.
    void append(const std::string& record) {
        std::unique_lock<std::shared_mutex> g(lock_);
        std::ofstream(path_.c_str(), std::ios::binary | std::ios::app) << record;
    }
    bool locked() {
        if (!lock_.try_lock()) return true;
        lock_.unlock();
        return false;
    }
    int inits = 0;

private:
    string path_;
    std::shared_mutex lock_;
    FileDesc* file_ = nullptr;
};

class HistoryTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        char tmpl[] = "/tmp/tq_history_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        jobs_ = std::make_unique<FileSource>(dir_ + "/history");
        reservations_ = std::make_unique<FileSource>(dir_ + "/reservation_history");
        setScheddHistoryLookup([this](bool r) -> ScheddHistorySource* {
            if (r) return haveReservations_ ? reservations_.get() : nullptr;
            return jobs_.get();
        });
        admins({me()});
    }
    void TearDown() override {
        setScheddHistoryLookup({});
        GetHistoryInboundTransaction::flagTimeoutMs = 30000;
        std::filesystem::remove_all(dir_);
        ScheddRequestsTest::TearDown();
    }
    void admins(std::vector<std::string> names) {
        ScheddParams p = daemon_->params();
        p.admins = std::move(names);
        daemon_->setParams(p);
    }
    // A request as the merge command sends it (the credential is not needed:
    // the Unix socket's peer proves the user).
    static void request(nettest::StreamPair& p, int version, int reservation) {
        tqwire::encode(*p.peer);
        ASSERT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 49), version));
        if (version > 89) {
            string cred;
            ASSERT_TRUE(tqwire::routeInt(*p.peer, reservation));
            ASSERT_TRUE(p.peer->route(cred));
        }
        ASSERT_TRUE(tqwire::endRecord(*p.peer));
        ASSERT_TRUE(tqwire::readHeader(*p.ours, nullptr, nullptr));
    }
    static int answer(nettest::StreamPair& p) {
        tqwire::decode(*p.peer);
        int v = 0;
        EXPECT_TRUE(tqwire::skipRecord(*p.peer));
        EXPECT_TRUE(tqwire::routeInt(*p.peer, v));
        return v;
    }
    // Serves one request on a thread; the future holds nothing.
    std::future<void> serve(nettest::StreamPair& p) {
        return std::async(std::launch::async, [&p] {
            GetHistoryInboundTransaction tx(*p.ours, nullptr);
            tx.do_command();
        });
    }
    std::string receive(nettest::StreamPair& p) {
        std::string got = dir_ + "/got";
        int fd = ::open(got.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        FileDesc d(fd);
        NetFile nf(got.c_str(), &d, *p.peer);
        EXPECT_EQ(nf.receiveFile(), 0);
        return slurp(got);
    }
    void sendFlag(nettest::StreamPair& p, int flag) {
        tqwire::encode(*p.peer);
        ASSERT_TRUE(tqwire::routeInt(*p.peer, flag));
        ASSERT_TRUE(tqwire::endRecord(*p.peer));
    }

    std::string dir_;
    std::unique_ptr<FileSource> jobs_, reservations_;
    bool haveReservations_ = true;
};

TEST_F(HistoryTest, OnlyAnAdministratorGetsAnAnswerOtherThanRefusal) {
    spit(dir_ + "/history", "RECORDS");
    struct Case {
        const char* name;
        std::vector<std::string> admins;
    } cases[] = {{"no administrators", {}}, {"others only", {"alice", "bob"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admins(c.admins);
        nettest::StreamPair p;
        request(p, 204, 1);
        auto done = serve(p);
        EXPECT_EQ(answer(p), -3);
        done.get();
        // The flag was read, nothing else: the file and its lock untouched.
        EXPECT_EQ(jobs_->inits + reservations_->inits, 0);
        EXPECT_EQ(slurp(dir_ + "/history"), "RECORDS");
    }
    EXPECT_EQ(logged("GET_HISTORY:  User is not authorized."), 2);
}

TEST_F(HistoryTest, MissingAndEmptyFilesAreAnsweredAndLeftAlone) {
    struct Case {
        const char* name;
        bool create;
        bool reservations; // a reservation history object exists
        int reservation;   // the flag sent
        int want;
    } cases[] = {
        {"no file on disk", false, true, 0, -2},
        {"no reservation history object", true, false, 1, -2},
        {"empty file", true, true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ + "/history");
        if (c.create) spit(dir_ + "/history", "");
        haveReservations_ = c.reservations;
        nettest::StreamPair p;
        request(p, 204, c.reservation);
        auto done = serve(p);
        EXPECT_EQ(answer(p), c.want);
        done.get();
        EXPECT_FALSE(jobs_->locked());
        EXPECT_EQ(std::filesystem::exists(dir_ + "/history"), c.create);
        if (c.create) {
            EXPECT_EQ(std::filesystem::file_size(dir_ + "/history"), 0u);
        }
    }
}

TEST_F(HistoryTest, TheFileFollowsAndTheFlagDecidesItsTruncation) {
    spit(dir_ + "/reservation_history", "RES-RECORDS");
    struct Case {
        const char* name;
        int version;
        int reservation;
        int flag;
        const char* sent;
        const char* left;
    } cases[] = {
        {"job history kept", 204, 0, 0, "JOB-RECORDS", "JOB-RECORDS"},
        {"job history emptied", 204, 0, 1, "JOB-RECORDS", ""},
        {"reservation history emptied", 204, 1, 1, "RES-RECORDS", ""},
        // An old requester sends no flag and always gets the job history.
        {"old requester", 89, 1, 1, "JOB-RECORDS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ + "/history", "JOB-RECORDS");
        if (c.reservation && c.version > 89) spit(dir_ + "/reservation_history", "RES-RECORDS");
        nettest::StreamPair p;
        request(p, c.version, c.reservation);
        auto done = serve(p);
        EXPECT_EQ(answer(p), 1);
        // The int and the file share one record.
        tqwire::decode(*p.peer);
        std::string got = dir_ + "/got";
        int fd = ::open(got.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        FileDesc d(fd);
        NetFile nf(got.c_str(), &d, *p.peer);
        ASSERT_EQ(nf.receiveFile(), 0);
        EXPECT_EQ(slurp(got), c.sent);
        sendFlag(p, c.flag);
        done.get();
        const char* file = c.reservation && c.version > 89 ? "/reservation_history" : "/history";
        EXPECT_EQ(slurp(dir_ + file), c.left);
        EXPECT_FALSE(jobs_->locked());
    }
}

TEST_F(HistoryTest, ARequesterThatNeverAnswersReleasesTheLockAndKeepsTheFile) {
    spit(dir_ + "/history", "JOB-RECORDS");
    GetHistoryInboundTransaction::flagTimeoutMs = 300;
    nettest::StreamPair p;
    request(p, 204, 0);
    auto done = serve(p);
    EXPECT_EQ(answer(p), 1);
    tqwire::decode(*p.peer);
    receive(p);
    // No flag: the schedd gives up after its time-out.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(jobs_->locked());
    EXPECT_EQ(slurp(dir_ + "/history"), "JOB-RECORDS");
}

// Over TCP no peer credential exists: only a MUNGE credential made for this
// request proves the requester.
TEST_F(HistoryTest, OverTcpOnlyACredentialForTheRequestProvesTheAdministrator) {
    if (!sectest::TestMunged::available()) GTEST_SKIP() << "munged is not installed";
    sectest::TestMunged munged;
    ASSERT_TRUE(munged.ready());
    tq_munge_set_socket(munged.socket());
    std::string why, forFlag0, forFlag1;
    std::string t0 = tq_gethistory_proof_text(0), t1 = tq_gethistory_proof_text(1);
    ASSERT_EQ(tq_munge_sign(t0.data(), t0.size(), &forFlag0, &why), 0) << why;
    ASSERT_EQ(tq_munge_sign(t1.data(), t1.size(), &forFlag1, &why), 0) << why;
    std::string reused;
    ASSERT_EQ(tq_munge_sign(t0.data(), t0.size(), &reused, &why), 0) << why;
    struct Case {
        const char* name;
        std::string cred;
        int want;
    } cases[] = {
        {"no credential", "", -3},
        {"not a credential", "MUNGE:forged:", -3},
        {"made for the other flag", forFlag1, -3},
        {"made for this request", forFlag0, -1},
        {"a credential once used", reused, -1},
        {"the same again", reused, -3},
    };
    spit(dir_ + "/history", "");
    int port = 0;
    int lfd = tqsock::listenInet(0, TQ_SOCK_STREAM, &port, &why);
    ASSERT_GE(lfd, 0) << why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int cfd = tqsock::connectInet("127.0.0.1", port, TQ_SOCK_STREAM, 2000, &why);
        ASSERT_GE(cfd, 0) << why;
        int sfd = ::accept(lfd, nullptr, nullptr);
        ASSERT_GE(sfd, 0);
        TqStream* peer = tqwire::openStream(cfd);
        TqStream* ours = tqwire::openStream(sfd);
        tqwire::setTimeoutMs(*peer, 3000);
        tqwire::setTimeoutMs(*ours, 3000);
        ASSERT_TRUE(tqwire::writeHeader(*peer, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 49), 204));
        int flag = 0;
        string cred(c.cred.c_str());
        ASSERT_TRUE(tqwire::routeInt(*peer, flag) && peer->route(cred) && tqwire::endRecord(*peer));
        ASSERT_TRUE(tqwire::readHeader(*ours, nullptr, nullptr));
        GetHistoryInboundTransaction tx(*ours, nullptr);
        tx.do_command();
        tqwire::decode(*peer);
        int v = 0;
        EXPECT_TRUE(tqwire::skipRecord(*peer) && tqwire::routeInt(*peer, v));
        EXPECT_EQ(v, c.want);
        tqwire::closeStream(peer);
        tqwire::closeStream(ours);
    }
    ::close(lfd);
    tq_munge_set_socket("");
}

// ---- the merge command against a schedd's Unix socket ----------------------------

class MergeTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        std::filesystem::create_directories(dir_ + "/comm");
        std::filesystem::create_directories(dir_ + "/global");
        std::string why;
        listener_ = tqsock::listenUnix((dir_ + "/comm/" + TQ_SCHEDD_UNIX_STREAM).c_str(), TQ_SOCK_STREAM, &why);
        ASSERT_GE(listener_, 0) << why;
        settings_.haveConfig = true;
        settings_.admins = {me()};
        settings_.historyDir = dir_ + "/global";
        settings_.comm = dir_ + "/comm";
        settings_.localHost = "node1";
        settings_.scheddPort = 1;
        settings_.timeoutMs = 3000;
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
        HistoryTest::TearDown();
    }
    // Serves one connection as the schedd's listener would.
    std::future<void> schedd() {
        return std::async(std::launch::async, [this] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            TqStream* s = tqwire::openStream(fd);
            tqwire::setTimeoutMs(*s, 3000);
            if (tqwire::readHeader(*s, nullptr, nullptr)) {
                GetHistoryInboundTransaction tx(*s, nullptr);
                tx.do_command();
            }
            tqwire::closeStream(s);
        });
    }
    int listener_ = -1;
    AcctMrgSettings settings_;
};

TEST_F(MergeTest, HistoriesLandInTheMergedFileAndTheScheddsAreEmptied) {
    AcctMrgCommand cmd("tqracctmrg", false, settings_);
    EXPECT_EQ(cmd.verifyConfig(), 0);
    cmd.buildFileName();
    const std::string base = std::filesystem::path(cmd.fileName).filename();
    EXPECT_EQ(base.rfind("globalhist.", 0), 0u) << base;
    EXPECT_EQ(base.size(), std::string("globalhist.YYYYMMDDHHmm").size());

    for (const char* text : {"FIRST-", "SECOND"}) {
        spit(dir_ + "/history", text);
        auto done = schedd();
        cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
        done.get();
        EXPECT_EQ(cmd.result, AcctMrgCommand::OK);
        EXPECT_EQ(cmd.bytes, std::string(text).size());
        EXPECT_EQ(slurp(dir_ + "/history"), "");
    }
    EXPECT_EQ(slurp(cmd.fileName), "FIRST-SECOND");

    // An empty history, then a refusal: the merged file keeps what it has.
    auto done = schedd();
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
    done.get();
    EXPECT_EQ(cmd.result, AcctMrgCommand::EMPTY);
    admins({"someoneelse"});
    spit(dir_ + "/history", "KEPT");
    done = schedd();
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
    done.get();
    EXPECT_EQ(cmd.result, AcctMrgCommand::REFUSED);
    EXPECT_EQ(slurp(dir_ + "/history"), "KEPT");
    EXPECT_EQ(slurp(cmd.fileName), "FIRST-SECOND");
}

// A schedd that goes away in the middle of its file: the merged file is cut
// back to what it held and no truncate flag is sent.
TEST_F(MergeTest, ATransferCutShortLeavesOnlyWholeHistoriesInTheMergedFile) {
    AcctMrgCommand cmd("tqracctmrg", false, settings_);
    cmd.buildFileName();
    spit(cmd.fileName, "EARLIER");
    std::promise<bool> flagSeen;
    auto done = std::async(std::launch::async, [this, &flagSeen] {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        TqStream* s = tqwire::openStream(fd);
        tqwire::setTimeoutMs(*s, 3000);
        tqwire::readHeader(*s, nullptr, nullptr);
        tqwire::skipRecord(*s);
        tqwire::encode(*s);
        int one = 1;
        unsigned long long size = 100;
        char part[10] = "PARTIAL-R";
        tqwire::routeInt(*s, one);
        s->route(size);
        s->route_opaque(part, sizeof part);
        // Sent without ending the record: flush what there is and go.
        s->endofrecord(FALSE);
        ::shutdown(fd, SHUT_WR);
        tqwire::decode(*s);
        int flag = 0;
        flagSeen.set_value(tqwire::skipRecord(*s) && tqwire::routeInt(*s, flag));
        tqwire::closeStream(s);
    });
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
    done.get();
    EXPECT_EQ(cmd.result, AcctMrgCommand::RECEIVE_ERROR);
    EXPECT_EQ(slurp(cmd.fileName), "EARLIER");
    EXPECT_FALSE(flagSeen.get_future().get());
}

TEST_F(MergeTest, NoRoomForTheHistoryLeavesBothFilesAsTheyWere) {
    settings_.reserveBytes = ~0ULL;
    AcctMrgCommand cmd("tqracctmrg", false, settings_);
    cmd.buildFileName();
    spit(dir_ + "/history", "JOB-RECORDS");
    auto done = schedd();
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
    done.get();
    EXPECT_EQ(cmd.result, AcctMrgCommand::NO_SPACE);
    EXPECT_EQ(slurp(dir_ + "/history"), "JOB-RECORDS");
    EXPECT_FALSE(std::filesystem::exists(cmd.fileName));
    EXPECT_FALSE(jobs_->locked());
}

TEST_F(MergeTest, AJobEndingDuringTheTransferLandsAfterTheTruncation) {
    AcctMrgCommand cmd("tqracctmrg", false, settings_);
    cmd.buildFileName();
    spit(dir_ + "/history", "OLD");
    auto done = schedd();
    // The job ends once the transfer holds the history lock.
    std::thread ender([this] {
        ASSERT_TRUE(nettest::waitFor([this] { return jobs_->inits > 0; }));
        jobs_->append("NEW");
    });
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "node1");
    done.get();
    ender.join();
    EXPECT_EQ(cmd.result, AcctMrgCommand::OK);
    EXPECT_EQ(slurp(cmd.fileName), "OLD");
    EXPECT_EQ(slurp(dir_ + "/history"), "NEW");
}

TEST_F(MergeTest, RefusedCallersAndUnreachableMachines) {
    struct Case {
        const char* name;
        bool haveConfig;
        std::vector<std::string> admins;
        int want;
    } cases[] = {{"no configuration", false, {"x"}, -1},
                 {"no administrators", true, {}, -2},
                 {"not one of them", true, {"alice"}, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcctMrgSettings s = settings_;
        s.haveConfig = c.haveConfig;
        s.admins = c.admins;
        AcctMrgCommand cmd("tqracctmrg", true, s);
        EXPECT_EQ(cmd.verifyConfig(), c.want);
    }
    // Nobody listens on the other machine's port.
    AcctMrgCommand cmd("tqracctmrg", true, settings_);
    cmd.buildFileName();
    EXPECT_EQ(std::filesystem::path(cmd.fileName).filename().string().rfind("reservation_globalhist.", 0), 0u);
    cmd.sendTransaction(AcctMrgCommand::SCHEDD, "127.0.0.1");
    EXPECT_EQ(cmd.result, AcctMrgCommand::NO_CONNECTION);
    EXPECT_FALSE(std::filesystem::exists(cmd.fileName));
}

} // namespace
