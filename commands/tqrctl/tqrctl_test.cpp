#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/tqrctl/TqrctlCommand.h"
#include "tqrapi/cmdapi/ControlCommand.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

// A command object whose programs and control requests are recorded; each
// host answers a control request as `answers` says (0 taken, -3 refused,
// -1 not reached).
class FakeControl : public ControlCommand {
public:
    explicit FakeControl(ControlSettings s) : ControlCommand("tqrctl", std::move(s)) {}
    int sendTransaction(CtlParms* parms, int daemon, const char* host) override {
        sentTo.emplace_back(host);
        commands.push_back(parms->command);
        daemons.push_back(daemon);
        auto it = answers.find(host);
        int a = it == answers.end() ? 0 : it->second;
        transactionStatus = a;
        return a == -1 ? 0 : 1;
    }
    ControlRun run(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        ControlRun r;
        r.started = !failStart;
        r.exitCode = failStart ? -1 : exitCode;
        return r;
    }
    int clusterMachineNames(std::vector<std::string>* out) override {
        *out = cluster;
        return 0;
    }
    std::map<std::string, int> answers;
    std::vector<std::string> sentTo;
    std::vector<int> commands, daemons;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> cluster;
    bool failStart = false;
    int exitCode = 0;
};

ControlSettings adminSettings() {
    ControlSettings s;
    s.haveConfig = true;
    s.admins = {"tqadmin", me()};
    s.masterPath = "/bin/sh"; // any file that exists
    s.commandDir = "/opt/tq/bin";
    s.configuratorPath = "/opt/tq/bin/Talvo_configurator";
    s.localHost = "here.example";
    s.machines = {"here.example", "n2.example", "n3.example"};
    return s;
}

using Argv = std::vector<std::string>;

class TqrctlTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "tqrctl";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrctl", CMD_OWN_OPTIONS, nullptr, nullptr};
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
        settings_ = adminSettings();
    }
    void TearDown() override {
        delete fake_;
        cmd_frame_reset();
    }
    // Runs "tqrctl WORDS..."; the output in out_, the command object in
    // fake_ (kept after the run).
    int run(Argv words) {
        words.insert(words.begin(), "tqrctl");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        TqrctlHooks h;
        h.makeCommand = [this](const char*) -> ControlCommand* {
            made_ = true;
            fake_ = new FakeControl(settings_);
            fake_->answers = answers_;
            fake_->cluster = cluster_;
            fake_->failStart = failStart_;
            fake_->exitCode = exitCode_;
            // The run owns what it made; a copy of the record stays here.
            return new Proxy(this);
        };
        h.pause = [this] { ++pauses_; };
        h.exists = [this](const std::string& p) { return p == existing_; };
        h.runEarly = [this](const Argv& a) {
            early_.push_back(a);
            ControlRun r;
            r.started = true;
            r.exitCode = earlyExit_;
            return r;
        };
        h.lang = lang_;
        testing::internal::CaptureStdout();
        int rc = tqrctl_run(static_cast<int>(words.size()), argv.data(), h);
        fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // What the run deletes: passes everything to fake_, which the test keeps.
    class Proxy : public ControlCommand {
    public:
        explicit Proxy(TqrctlTest* t) : ControlCommand("tqrctl", t->settings_), t_(t) {}
        int verifyConfig() override {
            int rc = t_->verify_ ? t_->verify_ : t_->fake_->verifyConfig();
            missingFile = t_->fake_->missingFile;
            return rc;
        }
        int sendTransaction(CtlParms* p, int d, const char* h) override {
            int rc = t_->fake_->sendTransaction(p, d, h);
            transactionStatus = t_->fake_->transactionStatus;
            return rc;
        }
        ControlRun run(const std::vector<std::string>& argv) override { return t_->fake_->run(argv); }
        int clusterMachineNames(std::vector<std::string>* out) override { return t_->fake_->clusterMachineNames(out); }

    private:
        TqrctlTest* t_;
    };

    ControlSettings settings_;
    std::map<std::string, int> answers_;
    std::vector<std::string> cluster_;
    FakeControl* fake_ = nullptr;
    bool made_ = false;
    bool failStart_ = false;
    int exitCode_ = 0;
    int verify_ = 0;
    int pauses_ = 0;
    int earlyExit_ = 0;
    std::vector<Argv> early_;
    std::string existing_;
    const char* lang_ = nullptr;
    std::string out_;
};

const char* kShort = "tqrctl: Usage: tqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const char* kLongStart = "tqrctl: Usage: tqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t        \n";

TEST_F(TqrctlTest, OptionsAndOperandsThatEndTheRunBeforeAnyCommandObject) {
    struct Case {
        Argv words;
        int rc;
        std::string out; // "S" short usage, "L" long usage, "" nothing, else a text the output holds
    };
    const std::vector<Case> cases = {
        {{"-?"}, 0, "S"},
        {{"-x", "drain"}, 0, "S"},
        {{"drain", "-h"}, 0, "S"},
        {{"-q", "-H"}, 0, ""},
        {{"-H", "-q"}, 0, "L"},
        {{"-a", "drain"}, 1, "L"},
        {{"-q", "-s"}, 1, ""},
        {{"-h", "n2", "-g", "drain"},
         1,
         "7261-039 The -g option is not compatible with any of the following options: -h."},
        {{"-g", "-h", "n2", "drain"},
         1,
         "7261-039 The -h option is not compatible with any of the following options: -g."},
        {{}, 1, "L"},
        {{"-"}, 1, "L"},
        {{"--", "-q"}, 1, "L"},
        {{"capture"}, 1, "tqrctl: 7261-185 No event name specified for capture. Command was not sent.\n"},
        {{"shutdown"}, 1, "tqrctl: 7261-182 The keyword shutdown is not valid.\n"},
        {{"drain", "startd"}, 1, "7261-182 The keyword drain is not valid."},
        {{"stop", "now"}, 1, "7261-182 The keyword stop is not valid."},
        {{"-q", "bogus"}, 1, "7261-182"},
    };
    for (const Case& c : cases) {
        made_ = false;
        std::string what;
        for (auto& w : c.words) what += w + " ";
        EXPECT_EQ(run(c.words), c.rc) << what << out_;
        EXPECT_FALSE(made_) << what;
        if (c.out == "S")
            EXPECT_EQ(out_, kShort) << what;
        else if (c.out == "L")
            EXPECT_EQ(out_.rfind(kLongStart, 0), 0u) << what << out_;
        else if (c.out.empty())
            EXPECT_EQ(out_, "") << what;
        else
            EXPECT_NE(out_.find(c.out), std::string::npos) << what << out_;
    }
    // The long usage ends with the keywords; the keyword list is whole.
    run({"-H"});
    EXPECT_NE(
        out_.find("\t\t        \t\t\"capture <eventname>\"\n\t\t        \t\t\"ckconfig\"\n\t\t        \t\t\"rmshm\"\n"),
        std::string::npos);
    // "-q" after the keyword counts as before it.
    EXPECT_EQ(run({"bogus", "-q"}), 1);
    EXPECT_EQ(out_, "tqrctl: 7261-182 The keyword bogus is not valid.\n");
}

TEST_F(TqrctlTest, ControlRequestsGoToEveryHostAndEachFailureIsCountedAndNamed) {
    cluster_ = {"n1.example", "n2.example", "n3.example", "n4.example"};
    answers_ = {{"n2.example", -3}, {"n3.example", -1}, {"n4.example", -2}};
    EXPECT_EQ(run({"-g", "drain"}), 1);
    EXPECT_EQ(fake_->sentTo, cluster_);
    EXPECT_EQ(fake_->commands, (std::vector<int>{4, 4, 4, 4}));
    EXPECT_EQ(fake_->daemons, (std::vector<int>{3, 3, 3, 3}));
    EXPECT_EQ(out_,
              "tqrctl: Sent drain command to host n1.example\n"
              "tqrctl: 7261-025 Only the Talvoren administrator is permitted to issue this command.\n"
              "tqrctl: 7261-183 Error occurred sending drain command to n3.example\n"
              "tqrctl: 7261-183 Error occurred sending drain command to n4.example\n");
    EXPECT_EQ(pauses_, 0);

    // All taken: exit 0; quiet says nothing; recycle pauses after each host.
    answers_.clear();
    delete fake_;
    EXPECT_EQ(run({"-q", "-g", "recycle"}), 0);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(pauses_, 4);
    EXPECT_EQ(fake_->commands, (std::vector<int>{2, 2, 2, 2}));
}

TEST_F(TqrctlTest, KeywordNumbersAndTheirArgumentsTravelInTheParameters) {
    struct Case {
        Argv words;
        int number;
    };
    for (const Case& c : std::vector<Case>{{{"stop"}, 1},
                                           {{"reconfig"}, 3},
                                           {{"drain"}, 4},
                                           {{"drain", "jobmgr"}, 6},
                                           {{"resume"}, 11},
                                           {{"resume", "jobmgr"}, 13},
                                           {{"capture", "ev1"}, 15},
                                           {{"dumplogs"}, 19}}) {
        delete fake_;
        fake_ = nullptr;
        Argv w = {"-h", "n2.example"};
        w.insert(w.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(run(w), 0) << out_;
        ASSERT_EQ(fake_->commands.size(), 1u);
        EXPECT_EQ(fake_->commands[0], c.number) << c.words[0];
        EXPECT_EQ(fake_->sentTo[0], "n2.example");
        EXPECT_EQ(out_, "tqrctl: Sent " + c.words[0] + " command to host n2.example\n");
    }
    CtlParms p;
    char k[] = "capture", e[] = "ev9";
    char* argv[] = {k, e, nullptr};
    EXPECT_EQ(setResmgrCtlParms(&p, 2, argv, 0), 0);
    ASSERT_EQ(p.arguments.size(), 1);
    EXPECT_STREQ(p.arguments[0].c_str(), "ev9");
}

TEST_F(TqrctlTest, TheConfigurationAndRightsChecks) {
    struct Case {
        int verify; // 0: the real check
        Argv words;
        int rc;
        std::string out;
        bool sent;
    };
    const std::vector<Case> cases = {
        {-1, {"drain"}, 1, "tqrctl: 7261-023 Could not obtain configuration data.\n", false},
        {-2,
         {"drain"},
         1,
         "tqrctl: 7261-007 TALVO_ADMIN not specified in configuration file!\nNo administrator commands are "
         "permitted.\n",
         false},
        {-3,
         {"drain"},
         1,
         "tqrctl: 7261-025 Only the Talvoren administrator is permitted to issue this command.\n",
         false},
        {-5, {"drain"}, 1, "", false},
        {-3, {"-q", "start"}, 0, "", false},
    };
    for (const Case& c : cases) {
        delete fake_;
        fake_ = nullptr;
        verify_ = c.verify;
        EXPECT_EQ(run(c.words), c.rc) << c.words.back();
        EXPECT_EQ(out_, c.out) << c.words.back();
        EXPECT_EQ(!fake_->sentTo.empty(), c.sent);
    }
    // "start" by someone who is no administrator goes on to start the master.
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0], (Argv{"/bin/sh", "-q"}));

    // The real check: the real user, and the master program must exist.
    verify_ = 0;
    settings_.admins = {"tqadmin"};
    delete fake_;
    EXPECT_EQ(run({"drain"}), 1);
    EXPECT_EQ(out_, "tqrctl: 7261-025 Only the Talvoren administrator is permitted to issue this command.\n");
    settings_ = adminSettings();
    settings_.masterPath = "/nonexistent/Talvo_master";
    delete fake_;
    EXPECT_EQ(run({"drain"}), 1);
    EXPECT_EQ(out_, "tqrctl: 7261-034 File /nonexistent/Talvo_master not found.\n");
    settings_ = adminSettings();
    settings_.admins.clear();
    delete fake_;
    EXPECT_EQ(run({"drain"}), 1);
    EXPECT_NE(out_.find("7261-007"), std::string::npos);
    settings_ = adminSettings();
    settings_.securityMechanism = "qvsec";
    settings_.secAdminGroup = "tqadm";
    delete fake_;
    EXPECT_EQ(run({"drain"}), 1);
    EXPECT_EQ(out_,
              "tqrctl: 7261-191 QVSEC is enabled for this Talvoren cluster. The SEC_SERVICES_GROUP keyword of the "
              "configuration file must be assigned a value.\n");
}

TEST_F(TqrctlTest, StartRunsTheMasterHereAndTqrctlElsewhereThroughTheRemoteShell) {
    settings_.masterCoreDir = "/var/cores";
    EXPECT_EQ(run({"start"}), 0);
    EXPECT_EQ(out_, "tqrctl: Attempting to start Talvoren on host here.example\n");
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0], (Argv{"/bin/sh", "-C", "/var/cores"}));
    EXPECT_EQ(pauses_, 0);

    for (const char* dir : {"/tmp", ""}) {
        settings_.masterCoreDir = dir;
        delete fake_;
        EXPECT_EQ(run({"-q", "start"}), 0);
        EXPECT_EQ(out_, "");
        EXPECT_EQ(fake_->runs[0], (Argv{"/bin/sh", "-q"}));
    }

    // Another machine: its own tqrctl, every word quoted for the remote shell.
    settings_.commandDir = "/opt/t q/bin";
    delete fake_;
    EXPECT_EQ(run({"start", "-q", "-h", "n2.example"}), 0);
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0],
              (Argv{"/usr/bin/rsh", "n2.example", "-n", "--", "'/opt/t q/bin/tqrctl'", "'-q'", "'start'"}));
    EXPECT_EQ(pauses_, 1);
    EXPECT_EQ(out_, "");

    // The real outcome: a start that fails, here or there, is said and counted.
    failStart_ = true;
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "start"}), 1);
    EXPECT_EQ(out_, "tqrctl: Not starting Talvoren on n2.example.\n");
    failStart_ = false;
    exitCode_ = 1;
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "start"}), 1);
    EXPECT_EQ(out_, "tqrctl: Talvoren could not be started on n2.example (exit status 1).\n");
    delete fake_;
    EXPECT_EQ(run({"-q", "start"}), 1);
    EXPECT_EQ(out_, "tqrctl: Talvoren could not be started on here.example (exit status 1).\n");
}

TEST_F(TqrctlTest, StartWithMachineAuthenticationSkipsHostsOffTheMachineList) {
    settings_.machineAuthenticate = true;
    cluster_ = {"n2.example", "stranger.example"};
    EXPECT_EQ(run({"-g", "-q", "start"}), 0);
    EXPECT_EQ(out_,
              "tqrctl: Host name stranger.example not in machine list.\ntqrctl: Not starting Talvoren on "
              "stranger.example.\n");
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0][1], "n2.example");
}

TEST_F(TqrctlTest, VersionCkconfigAndRmshmRunTheirProgramsWithoutAShell) {
    cluster_ = {"here.example", "n2.example"};
    lang_ = "en_US.UTF-8";
    EXPECT_EQ(run({"-g", "version"}), 0);
    ASSERT_EQ(fake_->runs.size(), 2u);
    EXPECT_EQ(fake_->runs[0], (Argv{"/bin/sh", "-E"}));
    EXPECT_EQ(fake_->runs[1],
              (Argv{"/usr/bin/rsh", "n2.example", "-n", "--", "LANG=en_US.UTF-8", "'/bin/sh'", "'-E'"}));
    EXPECT_EQ(out_, "");

    // A LANG that could change the remote line goes as "C".
    lang_ = "x;rm -rf /";
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "version"}), 0);
    EXPECT_EQ(fake_->runs[0][4], "LANG=C");

    // ckconfig -g: said, then on this machine only.
    delete fake_;
    EXPECT_EQ(run({"-g", "ckconfig"}), 0);
    EXPECT_EQ(out_, "tqrctl: 7261-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".\n");
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0], (Argv{"/bin/sh", "-c"}));

    // rmshm on another machine: no "-n".
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "rmshm"}), 0);
    EXPECT_EQ(fake_->runs[0], (Argv{"/usr/bin/rsh", "n2.example", "--", "'/opt/tq/bin/Talvo_configurator'", "'-d'"}));

    // The local rmshm is the configurator's alone, and its refusal is the
    // command's failure.
    delete fake_;
    fake_ = nullptr;
    made_ = false;
    EXPECT_EQ(run({"rmshm"}), 0);
    EXPECT_FALSE(made_);
    ASSERT_EQ(early_.size(), 1u);
    EXPECT_EQ(early_[0][1], "-d");
    earlyExit_ = 1;
    EXPECT_EQ(run({"rmshm"}), 1);
}

TEST_F(TqrctlTest, TheRemoteShellMustExistAndAHostMayNotPassForAnOption) {
    settings_.rshCommand = "/usr/local/bin/myrsh";
    EXPECT_EQ(run({"-h", "n2.example", "version"}), 1);
    EXPECT_EQ(out_,
              "tqrctl: 7261-629 The configuration keyword TQ_RSH_COMMAND is set to \"/usr/local/bin/myrsh\".  However, "
              "\"/usr/local/bin/myrsh\" is not found on the system.  Please verify that the full path name of the "
              "executable is specified.\n");
    EXPECT_TRUE(fake_->runs.empty());
    existing_ = "/usr/local/bin/myrsh";
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "version"}), 0);
    EXPECT_EQ(fake_->runs[0][0], "/usr/local/bin/myrsh");

    delete fake_;
    EXPECT_EQ(run({"-h", "-oProxyCommand=x", "start"}), 1);
    EXPECT_EQ(out_, "tqrctl: 7261-040 Invalid input specified: \"-oProxyCommand=x\" is not valid for \"-h\".\n");
    EXPECT_TRUE(fake_->runs.empty());
    // A name of the resource manager's list gets the same check.
    cluster_ = {"-evil", "n2.example"};
    delete fake_;
    EXPECT_EQ(run({"-g", "-q", "start"}), 1);
    ASSERT_EQ(fake_->runs.size(), 1u);
    EXPECT_EQ(fake_->runs[0][1], "n2.example");
}

TEST_F(TqrctlTest, AConfigurationServerSourceHasTheConfiguratorSignalEachMaster) {
    settings_.sourceFlags = TQ_SOURCE_SERVER;
    settings_.machines = {"here.example", "n2.example", "n3.example"};
    fake_ = nullptr;
    EXPECT_EQ(run({"-g", "stop"}), 0);
    EXPECT_TRUE(fake_->sentTo.empty());
    ASSERT_EQ(fake_->runs.size(), 3u);
    EXPECT_EQ(fake_->runs[0], (Argv{"/opt/tq/bin/Talvo_configurator", "-u", "stop"}));
    EXPECT_EQ(fake_->runs[1],
              (Argv{"/usr/bin/rsh", "n2.example", "-n", "--", "'/opt/tq/bin/Talvo_configurator'", "'-u'", "'stop'"}));
    EXPECT_EQ(out_,
              "tqrctl: Sent stop command to host here.example\ntqrctl: Sent stop command to host n2.example\n"
              "tqrctl: Sent stop command to host n3.example\n");
    exitCode_ = 3;
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "reconfig"}), 255);
    EXPECT_EQ(out_, "tqrctl: Unable to reach host n2.example.\n");
    EXPECT_EQ(fake_->runs[0].back(), "'reconfig'");
    // drain is a control request whatever the source.
    exitCode_ = 0;
    delete fake_;
    EXPECT_EQ(run({"-h", "n2.example", "drain"}), 0);
    EXPECT_EQ(fake_->sentTo.size(), 1u);
}

// ---- the library's pieces ---------------------------------------------------------

TEST(ControlWords, QuotingLangAndHosts) {
    EXPECT_EQ(tq_shell_quote("a b"), "'a b'");
    EXPECT_EQ(tq_shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(tq_shell_quote("$(reboot)"), "'$(reboot)'");
    EXPECT_EQ(tq_shell_quote(""), "''");
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{{nullptr, "C"},
                                                                           {"", "C"},
                                                                           {"de_DE.UTF-8", "de_DE.UTF-8"},
                                                                           {"sr@latin", "sr@latin"},
                                                                           {"C;id", "C"},
                                                                           {"a b", "C"},
                                                                           {"x`id`", "C"},
                                                                           {"é", "C"}})
        EXPECT_EQ(tq_remote_lang(in), out) << (in ? in : "null");
    for (auto [h, ok] : std::vector<std::pair<const char*, bool>>{{"n1", true},
                                                                  {"n1.example.com", true},
                                                                  {"10.0.0.1", true},
                                                                  {"", false},
                                                                  {"-x", false},
                                                                  {"a;b", false},
                                                                  {"a b", false},
                                                                  {"a$b", false}})
        EXPECT_EQ(tq_remote_host_ok(h), ok) << h;
}

TEST(ControlRunTest, ProgramsRunFromTheirArgumentVectorAndTellTheirOutcome) {
    ControlCommand c("tqrctl", ControlSettings{});
    ControlRun r = c.run({"/bin/sh", "-c", "exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    // A word is a word: no shell reads it.
    char path[] = "/tmp/tq_ctl_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    const std::string marker = std::string(path) + "/made";
    r = c.run({"/bin/echo", "; touch " + marker});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    rmdir(path);
    r = c.run({"/nonexistent/program"});
    EXPECT_FALSE(r.started);
    r = c.run({});
    EXPECT_FALSE(r.started);
}

TEST(ControlHostList, OneEntryAndFreed) {
    char** list = nullptr;
    set_ptp_hostlist(&list, "n1.example", 1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "n1.example");
    EXPECT_EQ(list[1], nullptr);
    set_ptp_hostlist(&list, "n2.example", 1);
    EXPECT_STREQ(list[0], "n2.example");
    free_ptp_hostlist(&list);
    EXPECT_EQ(list, nullptr);
}

// A master stand-in on a loopback port: reads one control request, checks
// whose credential it carries and answers `answer` (or closes without an
// answer when `answer` is 99).
class MasterStandIn {
public:
    explicit MasterStandIn(int answer) : answer_(answer) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MasterStandIn() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int port = 0;
    uint32_t route = 0;
    int command = -1;
    int uid = -2;
    int provenUid = -2; // what the credential proves (-2: none)
    std::string user;
    std::vector<std::string> arguments;
    uint32_t next = 0xFFFFFFFF; // the route word after the answer

private:
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        TqStream* s = tqwire::openStream(c);
        int version = 0;
        if (tqwire::readHeader(*s, &route, &version)) {
            Element* e = nullptr;
            if (Element::route_decode(*s, e) && e) {
                if (auto* p = dynamic_cast<CtlParms*>(static_cast<Context*>(e))) {
                    command = p->command;
                    uid = p->uid;
                    user = p->userName.c_str();
                    for (int i = 0; i < p->arguments.size(); ++i) arguments.emplace_back(p->arguments[i].c_str());
                    uid_t proven = 0;
                    std::string why;
                    if (tq_cmdparms_user(p, &proven, &why) == 0) provenUid = static_cast<int>(proven);
                }
                e->deallocate();
            }
            if (answer_ != 99) {
                tqwire::encode(*s);
                int a = answer_;
                tqwire::routeInt(*s, a);
                tqwire::endRecord(*s);
                uint32_t r2 = 0;
                if (tqwire::readHeader(*s, &r2, &version)) next = r2;
            }
        }
        tqwire::closeStream(s);
    }
    int fd_ = -1;
    int answer_;
    std::thread thread_;
};

TEST(ControlTransaction, TheRequestOnTheWireAndTheMastersAnswers) {
    std::unique_ptr<sectest::LibraryMunged> munged;
    if (sectest::TestMunged::available()) munged = std::make_unique<sectest::LibraryMunged>();
    struct Case {
        int answer;
        int rc;
        int status;
    };
    for (const Case& c : std::vector<Case>{{0, 1, 0}, {-1, 1, -3}, {7, 1, -2}, {99, 0, -1}}) {
        MasterStandIn m(c.answer);
        ControlSettings s = adminSettings();
        s.masterPort = m.port;
        s.timeoutMs = 5000;
        ControlCommand cmd("tqrctl", s);
        CtlParms* p = new CtlParms;
        p->get_ref("test");
        char k[] = "capture", ev[] = "ev1";
        char* argv[] = {k, ev, nullptr};
        ASSERT_EQ(setResmgrCtlParms(p, 2, argv, 0), 0);
        p->uid = 12345; // a claim the command replaces with the real one
        EXPECT_EQ(cmd.sendTransaction(p, ControlCommand::MASTER, "127.0.0.1"), c.rc) << c.answer;
        EXPECT_EQ(cmd.transactionStatus, c.status) << c.answer;
        p->rel_ref("test");
        m.join();
        EXPECT_EQ(m.route, tqRouteWord(TQ_KIND_API, TQ_KIND_MASTER, 71));
        EXPECT_EQ(m.command, 15);
        EXPECT_EQ(m.arguments, (std::vector<std::string>{"ev1"}));
        EXPECT_EQ(m.uid, static_cast<int>(getuid()));
        EXPECT_EQ(m.user, me());
        if (munged && munged->ready()) {
            EXPECT_EQ(m.provenUid, static_cast<int>(getuid()));
        }
        // After an answer the batch is ended (code 0), so the master closes quietly.
        if (c.answer != 99) {
            EXPECT_EQ(m.next & 0xFFFFFF, 0u);
        }
    }
    // Nobody listening: not sent.
    ControlSettings s = adminSettings();
    s.masterPort = 1;
    ControlCommand cmd("tqrctl", s);
    CtlParms* p = new CtlParms;
    p->get_ref("test");
    EXPECT_EQ(cmd.sendTransaction(p, ControlCommand::MASTER, "127.0.0.1"), 0);
    EXPECT_EQ(cmd.transactionStatus, -1);
    EXPECT_EQ(cmd.sendTransaction(p, 2, "127.0.0.1"), 0);
    p->rel_ref("test");
}

} // namespace
