// Mail to job owners: which mails each notification setting sends, who
// gets them and what their bodies say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/support/OwnerMail.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/process/TqMailer.h"

namespace {

// Sends owner notifications through OwnerMail with its mailer, tracker and clock replaced, then
// compares what was recorded. Each notifyUser() call that mails gets a new recording mailer, which
// gathers address and text and appends the finished mail to a list shared by the fixture; tracker
// calls go to a second list. Tests change the step, its machines or the job between calls, so the
// order of the recorded entries matters, and they clear the lists where a new count begins. The
// final test uses the default mailer instead, with a script in place of the mail program.
struct Sent {
    std::string user, host, subject, body, cluster;
};

// Records one mail. The cluster is fixed at construction, the addresses come with initialize(),
// and the text grows with each append_text(). send() copies the result but does not reset it, so a
// second mail needs a new object. The output vector is held by reference and must outlive the
// mailer.
class RecordingMailer : public Mailer {
public:
    RecordingMailer(std::vector<Sent>& out, std::string cluster) : out_(out) { mail_.cluster = cluster; }
    void initialize(const ::string& user, const ::string& host, const ::string& subject) override {
        mail_.user = user.c_str();
        mail_.host = host.c_str();
        mail_.subject = subject.c_str();
    }
    void append_text(const ::string& text) override { mail_.body += text.c_str(); }
    int send() override {
        out_.push_back(mail_);
        return 0;
    }

private:
    std::vector<Sent>& out_;
    Sent mail_;
};

class OwnerMailTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        job_ = makeJob("sub1", 7, {0});
        job_->name = "nightly";
        job_->owner = "alice";
        job_->submitTime = 1000;
        step_ = stepOf(job_, 0);
        StepVars& v = step_->stepVars();
        // With ALWAYS, a mail missing in a test is due to the state or the step, not to the
        // setting, unless the test changes it.
        v.notification = OwnerMail::ALWAYS;
        Node* n = Node::createNew();
        Task* t = Task::createNew();
        // The %d has to appear unchanged in the bodies; text used as a format string would alter
        // it.
        t->taskVars()->executable(string("/home/alice/run%d.sh"));
        t->taskVars()->execArgs = "-n 5";
        n->addTask(t);
        step_->addNode(n);
        ss_ = new ScheddStep(step_);
        ss_->get_stepRef("test");
        // A null cluster is recorded as an empty string, so the tests see "" for a mail without a
        // remote cluster.
        mail_.makeMailer = [this](const ::string* cluster) -> std::unique_ptr<Mailer> {
            return std::make_unique<RecordingMailer>(sent_, cluster ? cluster->c_str() : "");
        };
        mail_.invokeTracker = [this](ScheddStep*, int state) { trackerStates_.push_back(state); };
        // A fixed clock makes the hold times in the reject mails predictable.
        mail_.now = [] { return static_cast<time_t>(5000); };
    }
    void TearDown() override {
        // The wrapper refers to a step of job_, so its reference is given up before the job's.
        ss_->rel_stepRef("test");
        job_->rel_ref("test");
        ScheddModelTest::TearDown();
    }
    // Gives the step one machine whose status carries `messages`.
    Status* addMachine(const char* name, std::vector<std::string> messages, int level) {
        Status* st = step_->addMachine(string(name));
        for (auto& m : messages) st->setMessage(string(m.c_str()), level);
        // The list must be built before back() has an entry to assign. The status is then the one
        // notifyUser() finds for that machine.
        ss_->createMachineList();
        ss_->machineStatus.back() = st;
        return st;
    }

    OwnerMail mail_;
    ZmJob* job_ = nullptr;
    ZmStep* step_ = nullptr;
    ScheddStep* ss_ = nullptr;
    std::vector<Sent> sent_;
    std::vector<int> trackerStates_;
};

// Each notification setting against each caller's (id, state) pair, with
// and without a signal in the completion code and a machine message
// above level 1.
TEST_F(OwnerMailTest, EachNotificationSendsTheMailsOfItsRow) {
    struct Event {
        const char* name;
        // The code is a wait status: 3 << 8 is a normal exit with 3, while a plain 9 is an end by
        // signal 9. States 8, 9, 10, 11 and 13 are Completed, Rejected, Removed, Vacated and Not
        // Run.
        int id, state, code;
        bool error;
    };
    const Event events[] = {
        {"completed exit 3", 1, 8, 3 << 8, false},
        {"completed by signal 9", 1, 8, 9, false},
        {"completed with error message", 1, 8, 0, true},
        {"removed", 1, 10, 0, false},
        {"removed with error message", 1, 10, 0, true},
        {"vacated", 1, 11, 0, false},
        {"not run", 2, 13, 0, false},
        {"rejected below the limit", 2, 13, 0, false},
        {"reject limit, hold", 3, 9, 0, false},
        {"reject limit, cancel", 3, 10, 0, false},
        {"non-restartable", 0, 10, 0, false},
    };
    // One row per setting: a mail for each event above (1) or none (0).
    const std::map<int, std::vector<int>> rows = {
        {OwnerMail::ALWAYS, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},   {OwnerMail::ERROR, {0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}},
        {OwnerMail::START, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},    {OwnerMail::NEVER, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {OwnerMail::COMPLETE, {1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}}, {7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Column i of a row belongs to events[i]. ERROR and COMPLETE differ only in the first column:
    // a normal exit with 3 is mailed under COMPLETE but is no error. The setting 7 matches no
    // named one and sends nothing.
    for (const auto& [setting, want] : rows) {
        for (size_t i = 0; i < std::size(events); ++i) {
            const Event& e = events[i];
            EXPECT_EQ(OwnerMail::wanted(setting, e.id, e.state, e.code, e.error), want[i] == 1)
                << "notification " << setting << ", " << e.name;
        }
    }
    // The same through the whole path: the error flag comes from a machine
    // status with a level-2 message, the code from the step.
    const int settings[] = {OwnerMail::ERROR, OwnerMail::COMPLETE};
    // No machine has a message yet, so the removal is not mailed under either setting. ERROR mails
    // only the reject limit, giving 1; COMPLETE adds the completion, giving 2.
    for (int setting : settings) {
        step_->stepVars().notification = setting;
        sent_.clear();
        step_->exitCode = 3 << 8;
        mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
        mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
        mail_.notifyUser(ss_, OwnerMail::MAIL_MAX_REJECTS, Step::REJECTED);
        EXPECT_EQ(sent_.size(), setting == OwnerMail::ERROR ? 1u : 2u) << "notification " << setting;
    }
    step_->stepVars().notification = OwnerMail::COMPLETE;
    sent_.clear();
    // The level-2 message is what turns the removal, unmailed in the loop above, into a mailed
    // event.
    addMachine("node1", {"disk full"}, 2);
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(OwnerMailTest, OnlyTheReportedStatesRunTheTrackerAndMail) {
    step_->stepVars().tracker = "/bin/tracker";
    const int states[] = {Step::RUNNING, Step::COMPLETED, Step::REJECTED, Step::REMOVED,
                          Step::VACATED, Step::NOT_RUN,   Step::CANCELED, Step::IDLE};
    for (int s : states) mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, s);
    // The tracker also runs for Running (3), which sends no mail; Canceled and Idle cause neither.
    EXPECT_EQ(trackerStates_, (std::vector<int>{3, 8, 9, 10, 11, 13}));
    EXPECT_EQ(sent_.size(), 5u); // not for Running, Canceled or Idle

    // An API job: neither.  A step removed before it ran, or of job type 3:
    // the tracker only.  No tracker program: no tracker.
    trackerStates_.clear();
    sent_.clear();
    job_->apiFlag = 1;
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    job_->apiFlag = 0;
    // Checked before the next calls add their states. The mail list is checked once, further down,
    // for all three cases.
    EXPECT_TRUE(trackerStates_.empty());
    ss_->flags |= ScheddStep::FLAG_REMOVE_NOT_RUNNING;
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
    // Cleared so that the next call is held back by the job type alone.
    ss_->flags = 0;
    step_->jobType = 3;
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    step_->jobType = 0;
    EXPECT_EQ(trackerStates_, (std::vector<int>{10, 8}));
    EXPECT_TRUE(sent_.empty());
    step_->stepVars().tracker = "";
    trackerStates_.clear();
    // Without a tracker program the Running notice leaves no trace at all, so the single mail
    // counted below is the completion's.
    mail_.notifyUser(ss_, OwnerMail::MAIL_START, Step::RUNNING);
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    EXPECT_TRUE(trackerStates_.empty());
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(OwnerMailTest, RecipientIsTheNotifyUserTheOwnerOrTheRemoteSubmitter) {
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    step_->stepVars().notifyUser = "ops@example.org";
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    step_->stepVars().notifyUser = "";
    auto* ci = ClusterInfo::createNew();
    ci->clusterList.insert(string("here"));
    // The submitting user replaces the owner as recipient, and the submitting cluster is handed to
    // the mailer maker. The host remains the job's own, sub1.
    ci->submittingUser = "bob";
    ci->submittingCluster = "far";
    job_->clusterInfo(ci);
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[0].user + "@" + sent_[0].host + "|" + sent_[0].subject + "|" + sent_[0].cluster,
              "alice@sub1|nightly|");
    // A configured recipient is passed whole as the user with an empty host, hence the trailing @
    // in the joined text.
    EXPECT_EQ(sent_[1].user + "@" + sent_[1].host + "|" + sent_[1].cluster, "ops@example.org@|");
    EXPECT_EQ(sent_[2].user + "@" + sent_[2].host + "|" + sent_[2].cluster, "bob@sub1|far");
}

TEST_F(OwnerMailTest, CompletionBodyInOrderWithTimesAndUsage) {
    addMachine("node1", {"out of 100%", "second"}, 1);
    ss_->reject_count = 2;
    // The usage record is looked up by machine name, so the machine has to be added first.
    auto* mu = step_->findMachineUsage(string("node1"));
    for (int i = 0; i < 3; ++i) {
        // The record passes to mu; the test keeps no pointer and never deletes it. Three
        // dispatches of 1 and 2 seconds add up to 3 user, 6 system and 9 total.
        auto* d = new DispatchUsage;
        d->starterUsage.userSec = 1;
        d->starterUsage.sysSec = 2;
        mu->addDispatchUsage(d);
    }
    step_->runCount = 3;
    step_->usage.userSec = 90061; // 1 day, 1 hour, 1 minute, 1 second
    step_->usage.sysSec = 59;
    // Microseconds are dropped, not rounded: the user time stays at 1 01:01:01. With 59 system
    // seconds the total is 90120 seconds, or 1 01:02:00.
    step_->usage.userUsec = 999999;
    step_->startDate = 2000;
    // Real time runs from submission, not from the start: 4661 - 1000 = 3661 seconds, shown as
    // 01:01:01. Counting from 2000 would give 2661.
    step_->completionDate = 1000 + 3661;
    step_->state(Step::COMPLETED, 4661);
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    ASSERT_EQ(sent_.size(), 1u);
    // ctime_r() ends its text with a newline, so the expected body adds none after a date. It uses
    // the local time zone, which keeps the comparison independent of the machine's setting.
    auto ct = [](time_t t) {
        char b[64];
        ctime_r(&t, b);
        return std::string(b);
    };
    const std::string want = std::string("\nTalvoren Job Step: sub1.7.0\n") +
                             "\tExecutable: /home/alice/run%d.sh\n"
                             "\tExecutable arguments: -n 5\n"
                             "\tState for machine: node1\n"
                             "\tout of 100%\n"
                             "\tsecond\n"
                             "This job step was dispatched to run 3 time(s).\n"
                             "This job step was rejected by Starter 2 time(s).\n"
                             "Submitted at: " +
                             ct(1000) + "Started at: " + ct(2000) + "Completed at: " + ct(4661) +
                             "               Real Time:   0 01:01:01\n"
                             "      Job Step User Time:   1 01:01:01\n"
                             "    Job Step System Time:   0 00:00:59\n"
                             "     Total Job Step Time:   1 01:02:00\n"
                             "\n"
                             "       Starter User Time:   0 00:00:03\n"
                             "     Starter System Time:   0 00:00:06\n"
                             "      Total Starter Time:   0 00:00:09\n"
                             "\n";
    EXPECT_EQ(sent_[0].body, want);
}

TEST_F(OwnerMailTest, UnstartedAndUnfinishedStepsLeaveTheirTimeLinesOut) {
    // Neither a start nor a completion date has been set, and a line whose date is missing is left
    // out rather than printed with time zero.
    step_->state(Step::REMOVED, 0);
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
    ASSERT_EQ(sent_.size(), 1u);
    // This refers into sent_, and a further mail may reallocate the vector; b is not used after
    // the next notifyUser().
    const std::string& b = sent_[0].body;
    EXPECT_NE(b.find("Submitted at:"), std::string::npos);
    for (const char* absent : {"Started at:", "Completed at:", "Exited at:", "Real Time:"})
        EXPECT_EQ(b.find(absent), std::string::npos) << absent << " in\n" << b;
    step_->completionDate = 1500;
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::REMOVED);
    EXPECT_NE(sent_[1].body.find("Exited at: "), std::string::npos);
    // The completion notice comes while the step is still Running.
    step_->state(Step::RUNNING, 0);
    // The state passed in decides the label, not the step's own: the step is Running here, yet the
    // line reads "Completed at".
    mail_.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_NE(sent_[2].body.find("Completed at: "), std::string::npos) << sent_[2].body;
    EXPECT_EQ(sent_[2].body.find("Exited at: "), std::string::npos);
}

TEST_F(OwnerMailTest, NonRestartableAddsItsTextToMachineZeroOrAsExtra) {
    // With no machine in the step, the text stands alone before the dispatch count.
    mail_.notifyUser(ss_, OwnerMail::MAIL_NONRESTARTABLE, Step::REMOVED);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_NE(sent_[0].body.find("\n\tNon restartable completion state.\nThis job step was dispatched"),
              std::string::npos)
        << sent_[0].body;
    step_->exitCode = 256;
    step_->addMachine(string("node1"));
    // This builds the list without putting a status in it, unlike the fixture's addMachine().
    // After the mail, entry 0 must hold one that carries the text at level 2, which is above the
    // level-1 limit for errors.
    ss_->createMachineList();
    mail_.notifyUser(ss_, OwnerMail::MAIL_NONRESTARTABLE, Step::REMOVED);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_NE(sent_[1].body.find("\tState for machine: node1\n\tNon restartable completion state.\n"),
              std::string::npos)
        << sent_[1].body;
    ASSERT_NE(ss_->machineStatus[0], nullptr);
    EXPECT_EQ(ss_->machineStatus[0]->messageLevel, 2);
}

TEST_F(OwnerMailTest, RejectLimitMailByHoldType) {
    Status* st = addMachine("node1", {"no such class", "try again"}, 1);
    (void)st;
    // Selects the machine whose messages are quoted as the reason for the rejection.
    ss_->rejectMachineIndex = 0;
    ss_->reject_count = 4;
    // The command name opens the reject text. It is process-wide, so the test resets it at the
    // end.
    dprintf_set_command("Talvo_schedd");
    mail_.notifyUser(ss_, OwnerMail::MAIL_MAX_REJECTS, Step::REJECTED);
    // The default hold type gives a user hold and 1 a system hold. The Removed state sent later
    // reports a cancellation whatever the hold type.
    mail_.rejectHoldType = 1;
    mail_.notifyUser(ss_, OwnerMail::MAIL_MAX_REJECTS, Step::REJECTED);
    step_->completionDate = 3000;
    mail_.notifyUser(ss_, OwnerMail::MAIL_MAX_REJECTS, Step::REMOVED);
    ASSERT_EQ(sent_.size(), 3u);
    // Here the messages share one line, separated by a tab; the completion body gives each its own
    // line.
    const std::string reason = "\nThe reason for the rejection is:\n\tno such class\ttry again\n";
    char when[64];
    // The same value as the fixture's clock. The hold time comes from now(), not from a date in
    // the step.
    time_t five = 5000;
    ctime_r(&five, when);
    EXPECT_NE(sent_[0].body.find("Talvo_schedd: Step sub1.7.0 has been put on user hold because it has been "
                                 "rejected 4 time(s).\n" +
                                 reason + "\nThe job step was put on user hold at: " + when +
                                 "\nUse tqhold to release the job.\nOr contact your System Administrator.\n"),
              std::string::npos)
        << sent_[0].body;
    EXPECT_NE(sent_[1].body.find("put on system hold because"), std::string::npos);
    EXPECT_NE(sent_[1].body.find("\nThe job step was put on system hold at: " + std::string(when) +
                                 "\nUse tqhold to release the job.\nOr contact your System Administrator.\n"),
              std::string::npos)
        << sent_[1].body;
    EXPECT_NE(sent_[2].body.find("has been canceled because it has been rejected 4 time(s).\n"), std::string::npos);
    EXPECT_NE(sent_[2].body.find("Please resubmit the job.\nOr contact your System Administrator.\n"),
              std::string::npos);
    dprintf_set_command(nullptr);
}

TEST_F(OwnerMailTest, NotRunnableBodyCarriesTheStepMessages) {
    step_->messages(string("class long is not known"));
    mail_.notifyUser(ss_, OwnerMail::MAIL_NOT_RUNNABLE, Step::NOT_RUN);
    ASSERT_EQ(sent_.size(), 1u);
    // Compared as a whole: the step's message comes last, after a blank line, and no newline is
    // added to it.
    EXPECT_EQ(sent_[0].body,
              "\nTalvoren Job step: sub1.7.0\n\tExecutable: /home/alice/run%d.sh\n\tExecutable arguments: -n 5\n\n"
              "class long is not known");
}

TEST(OwnerMailFormat, TimeLines) {
    struct Case {
        // 86399 is the last second before the day count changes, and 100 * 86400 + 7 fills all
        // three columns of the day field without moving the time.
        int seconds;
        const char* line;
    } cases[] = {
        {0, "               Real Time:   0 00:00:00\n"},
        {90061, "               Real Time:   1 01:01:01\n"},
        {86399, "               Real Time:   0 23:59:59\n"},
        {100 * 86400 + 7, "               Real Time: 100 00:00:07\n"},
    };
    for (const Case& c : cases) {
        std::vector<Sent> out;
        RecordingMailer m(out, "");
        OwnerMail::mailFormatTime(m, "Real Time:", c.seconds);
        m.send();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].body, c.line) << c.seconds;
    }
}

} // namespace

namespace {

// Through the real mailer: the addresses follow "--", and a notify_user
// text that is not a plain mail address never reaches the mail program.
TEST_F(OwnerMailTest, TheMailProgramGetsOnlyPlainAddressesAfterTheDashes) {
    // mkdtemp() writes the generated name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/schedd-ownermail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, log = dir + "/argv", script = dir + "/sendmail";
    {
        std::ofstream f(script);
        // Each argument becomes one line in the log, which shows where one ends and the next
        // begins. The script also reads its input to the end, so the mailer never writes to a
        // closed pipe.
        f << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" << log << "'\ncat >/dev/null\n";
    }
    chmod(script.c_str(), 0755);
    // The mail program is a process-wide setting; the old one is kept and put back before the
    // results are checked.
    const ::string before = LocalMailer::mailProgram();
    LocalMailer::setMailProgram(script.c_str());
    OwnerMail real; // the default mailer maker
    real.now = mail_.now;
    // A leading option dash, a shell separator, an embedded newline and a command substitution:
    // one example of each kind of text that is not a plain address.
    const char* bad[] = {"-oQ/tmp/x", "alice;touch /tmp/x", "a\nb", "$(id)"};
    for (const char* user : bad) {
        step_->stepVars().notifyUser = user;
        real.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    }
    step_->stepVars().notifyUser = "ops@example.org";
    real.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    step_->stepVars().notifyUser = "";
    real.notifyUser(ss_, OwnerMail::MAIL_COMPLETION, Step::COMPLETED);
    LocalMailer::setMailProgram(before.c_str());
    std::ifstream in(log);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Just two runs of three lines each: the configured address, then the owner once the setting
    // is empty. A rejected text starts no program and does not fall back to the owner.
    EXPECT_EQ(got, "-oi\n--\nops@example.org\n-oi\n--\nalice@sub1\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
