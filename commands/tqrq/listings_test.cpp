// The user-formatted, raw and long listings of tqrq over hand-made records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrq/JobListing.h"
#include "commands/tqrq/JobRecords.h"
#include "commands/tqrq/StepListings.h"
#include "commands/tqrq/TqrqCommand.h"

namespace {

// 2026-03-04 05:06 UTC.
constexpr int kBase = 1772600760;

// Casts away const because the record fields are plain char pointers. The result still points at
// the caller's text, usually a literal, so writing through it would be undefined behaviour.
char* txt(const char* s) { return const_cast<char*>(s); }

// Holds one completed serial step with its job and its machine as plain members, joined by
// pointers in SetUp. A test changes the fields it is about and then prints through formatted, raw
// or capture. The pointers lead into the fixture itself, so no record has to be freed.
class StepListingTest : public testing::Test {
protected:
    void SetUp() override {
        // The expected dates are fixed text, so local time has to be UTC, and tzset makes the C
        // library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        char name[] = "tqrq";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER, nullptr, nullptr};
        // Here -1 is the result that lets the test go on; with any other value the assertion
        // leaves SetUp before the records are filled.
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
        init_default_disp_recs();
        job_.version = 10;
        job_.job_number = 7;
        job_.job_name = txt("c1.example.com.7");
        job_.schedd_host = txt("c1.example.com");
        job_.submit_host = txt("c1.example.com");
        job_.queue_date = kBase;
        job_.owner = txt("alice");
        job_.unix_group = txt("staff");
        job_.scheduler_id = txt("c1.example.com.7");
        step_.job_rec = &job_;
        step_.job_number = 7;
        step_.step_number = 0;
        step_.id_host = txt("c1.example.com");
        step_.step_name = txt("0");
        step_.class_name = txt("batch");
        step_.group = txt("No_Group");
        step_.account = txt("acct1");
        step_.state = 8; // Completed
        // Dates are set as offsets from kBase, which prints as 05:06. Adding 60 seconds gives the
        // dispatch time 05:07, and adding 3600 gives the completion time 06:06.
        step_.dispatch_time = kBase + 60;
        step_.completion_date = kBase + 3600;
        // Four digits do not fit the three-character CC column, so the formatted listing shows 999
        // while the raw one shows 1234.
        step_.completion_code = 1234;
        step_.image_size = 512;
        step_.preemption_text = txt("");
        // The second slot stays null from the member's initializer, so the list ends in a null
        // pointer as well as having a count.
        machines_[0] = &mach_;
        mach_.name = txt("n1.example.com");
        step_.machines = machines_;
        step_.machine_count = 1;
    }
    // Ends what SetUp began, because the next test starts a frame of its own.
    void TearDown() override { cmd_frame_reset(); }

    // The categories of a keyword list as "-f" would read them.
    std::vector<int> cats(std::vector<const char*> words) {
        std::vector<char*> argv;
        for (const char* w : words) argv.push_back(const_cast<char*>(w));
        // The word list is walked through a moving cursor without a length, so it needs a closing
        // null like an argument vector.
        argv.push_back(nullptr);
        int values[CMD_MAX_CATEGORIES] = {};
        int n = 0;
        char** cursor = argv.data();
        // Each word goes through TqrqCheckUserFormat, and the accepted categories land in values
        // with their number in n. A bad keyword fails the test here, but the function still
        // returns the first n values.
        EXPECT_EQ(GetUserFormatList(&cursor, values, &n, TqrqCheckUserFormat, CMD_MAX_CATEGORIES), 0);
        return std::vector<int>(values, values + n);
    }

    // The lines of one listing call, captured.
    template <typename F>
    std::string capture(F f) {
        // The capture begins before the printer exists and ends after it is gone. The inner scope
        // destroys the printer first, so anything it writes on destruction is still part of the
        // result.
        testing::internal::CaptureStdout();
        {
            ListingPrinter out;
            // The display functions take no printer argument and write through this global, so it
            // has to be set before f runs.
            tqrq_out = &out;
            f();
        }
        // The printer was local to the block above, so the global would otherwise be left
        // dangling.
        tqrq_out = nullptr;
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Runs the display function once per pass: 1 prints the headings, 2 the dashes beneath them
    // and 4 the row of the step. The first two passes need no step and get null.
    std::string formatted(const std::vector<int>& v) {
        return capture([&] {
            Display_F_Format(1, nullptr, v.data(), static_cast<int>(v.size()));
            Display_F_Format(2, nullptr, v.data(), static_cast<int>(v.size()));
            Display_F_Format(4, &step_, v.data(), static_cast<int>(v.size()));
        });
    }
    // A raw listing has neither headings nor dashes, so one call gives the complete output.
    std::string raw(const std::vector<int>& v) {
        return capture([&] { Display_R_Format(&step_, v.data(), static_cast<int>(v.size())); });
    }

    // Empty braces make every field zero or null, so a field that SetUp leaves alone counts as not
    // given.
    TQQ_JOB job_{};
    TQQ_STEP step_{};
    TQQ_MACH mach_{};
    TQQ_MACH* machines_[2] = {};
};

TEST_F(StepListingTest, FormattedListingCutsAndPadsEveryColumn) {
    // The dashes in the expected text show each column's width, for example 24 for the step id, 11
    // for a date and 3 for the completion code.
    const std::vector<int> v =
        cats({"%id", "%o", "%st", "%dq", "%dd", "%dc", "%cc", "%is", "%jt", "%nh", "%gl", "%a", "%h"});
    // The id loses the domain before the job number but keeps it after the at sign. NM is 1
    // because the step has a machine, yet Running On is blank because a completed step no longer
    // runs there.
    EXPECT_EQ(formatted(v),
              "Step Id                  Owner       ST Queue Date  Disp. Date  Comp. Date  CC  Im.Size     Type NM   "
              "TQ Group   Account  Running On              \n"
              "------------------------ ----------- -- ----------- ----------- ----------- --- ----------- ---- ---- "
              "---------- -------- ------------------------\n"
              "c1.7.0@c1.example.com    alice       C  03/04 05:06 03/04 05:07 03/04 06:06 999 512         SER  1    "
              "No_Group   acct1                            \n");
}

TEST_F(StepListingTest, RawListingKeepsFullValuesAndYears) {
    // The same step without column limits: the host in the id keeps its domain, years have four
    // digits, the type is spelled out and the code stays 1234. The completed step has no running
    // host, which leaves an empty field and so two marks in a row before acct1.
    const std::vector<int> v = cats({"%id", "%st", "%dq", "%dc", "%cc", "%is", "%jt", "%nh", "%h", "%a"});
    EXPECT_EQ(raw(v),
              "c1.example.com.7.0@c1.example.com!C!03/04/2026 05:06!03/04/2026 06:06!1234!512!Serial!1!!acct1\n");
}

TEST_F(StepListingTest, CodesSizesAndHostsByState) {
    // One state, code and size with the text expected from both listings. The formatted text
    // leaves out the padding at the end of the row, which the loop adds.
    struct Case {
        int state;
        int code;
        long long size;
        const char* f; // cc, is, h under -f
        const char* r; // the same under -r
    };
    // The formatted code is held between -1 and 999, so 1234 becomes 999 and -5 becomes -1. A size
    // of eleven digits just fits its column, while one of twelve digits turns into 1.000e+11. The
    // raw listing shows the numbers unchanged.
    const Case cases[] = {
        {8, 1234, 99999999999LL, "999 99999999999 ", "1234!99999999999"},
        {10, -5, 100000000000LL, "-1  1.000e+11 ", "-5!100000000000"},
        {9, 3, 1, "    1           ", "!1"},                  // rejected: no code
        {3, 3, 1, "    1           n1", "!1!n1.example.com"}, // running: domain cut in -f
        {0, 3, 1, "    1           (alloc)", "!1!(alloc)"},   // idle with machines
        {2, 0, 0, "    0           n1", "!0!n1.example.com"}, // starting
    };
    const std::vector<int> v = cats({"%cc", "%is", "%h"});
    for (const Case& c : cases) {
        step_.state = c.state;
        step_.completion_code = c.code;
        step_.image_size = c.size;
        const std::string f = formatted(v);
        // The search for a line break starts just before the final one, so it finds the end of the
        // dashes, and the text after it is the row.
        const std::string row = f.substr(f.rfind('\n', f.size() - 2) + 1);
        std::string want = c.f;
        // The three columns and two blanks between them make 3 + 1 + 11 + 1 + 24 = 40 characters.
        // The first case has 16 of them, so 24 blanks are added for its empty host column.
        want.resize(3 + 1 + 11 + 1 + 24, ' ');
        EXPECT_EQ(row, want + "\n") << c.state;
        EXPECT_EQ(raw(v), std::string(c.r) + "\n") << c.state;
    }
}

TEST_F(StepListingTest, NwHasItsHeaderButNoCellAndAnEmptyRawField) {
    const std::vector<int> v = cats({"%o", "%nw", "%st"});
    // The row has no cell for NW, so the state follows the owner column directly and stands below
    // the NW heading.
    EXPECT_EQ(formatted(v), "Owner       NW   ST\n----------- ---- --\nalice       C \n");
    // The raw line does keep a place for the category, which shows as two marks in a row between
    // alice and C.
    EXPECT_EQ(raw(v), "alice!!C\n");
    // A raw line whose last field is empty ends without "!".
    step_.account = nullptr;
    // A null account is treated as an empty field.
    EXPECT_EQ(raw(cats({"%o", "%st", "%a"})), "alice!C\n");
}

TEST_F(StepListingTest, KeywordsAreExactAndOnce) {
    int out = 0;
    const int jn[] = {1};
    // Category 1 is already in the list of chosen ones, so the answer is -2, and out still names
    // the repeated category.
    EXPECT_EQ(TqrqCheckUserFormat("jn", jn, 1, &out), -2);
    EXPECT_EQ(out, 1);
    // An unknown keyword gives -1 both as the result and in out. Case matters, so JN is not taken
    // for jn.
    EXPECT_EQ(TqrqCheckUserFormat("JN", nullptr, 0, &out), -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(TqrqCheckUserFormat("Xu", nullptr, 0, &out), -1);
}

TEST_F(StepListingTest, WidePassWidensNamesNotDates) {
    // This is a global that outlives the fixture, so it is set back below, before the check.
    W_option = 1;
    job_.owner = txt("an_owner_of_many_letters");
    const std::vector<int> v = cats({"%o", "%dq"});
    const std::string out = capture([&] {
        // Pass 8 prints nothing but measures the step, so it has to come before the headings. The
        // owner has 24 letters, which widens its column from 11 to 24, while the date column stays
        // at 11.
        Display_F_Format(8, &step_, v.data(), 2);
        Display_F_Format(1, nullptr, v.data(), 2);
        Display_F_Format(4, &step_, v.data(), 2);
    });
    W_option = 0;
    EXPECT_EQ(out, "Owner                    Queue Date \nan_owner_of_many_letters 03/04 05:06\n");
}

// The result has at most 1023 characters when it is cut: up to 1019 of the joined text and then
// the four characters that mark the cut.
TEST(StepFormatTest, AdapterRequirementsAreCutWithoutOverflow) {
    EXPECT_EQ(FormatAdapterReqList({}), "");
    EXPECT_EQ(FormatAdapterReqList({"(a,b)", "(c,d)"}), "(a,b),(c,d)");
    const std::string big(2000, 'x');
    EXPECT_EQ(FormatAdapterReqList({big}), std::string(1019, 'x') + "...)");
    // The first entry and the comma make 1019 characters, so there is no room for z and the mark
    // follows the comma. The next check has the same entry alone, which fits and stays whole.
    EXPECT_EQ(FormatAdapterReqList({std::string(1018, 'y'), "z"}), std::string(1018, 'y') + ",...)");
    EXPECT_EQ(FormatAdapterReqList({std::string(1018, 'y')}), std::string(1018, 'y'));
}

// Walks one instance through a full, an empty and an overlong form, then prints a list of network
// usages.
TEST(StepFormatTest, TaskInstancesAndNetworkUsages) {
    TQQ_TASK_CPU c0{txt("0")}, c1{txt("1")};
    TQQ_TASK_CPU* cpus[] = {&c0, &c1, nullptr};
    TQQ_MACH m{};
    m.name = txt("node1.example.com");
    TQQ_TASK_INST inst{};
    inst.task_id = 3;
    inst.machine = &m;
    inst.cpu_usage = cpus;
    inst.cpu_usage_count = 2;
    // The machine name loses its domain, and each processor is written with a comma before it,
    // which is why one follows the second colon.
    EXPECT_EQ(FormatTaskInstance(&inst), "node1:3:,0,1");
    // A missing machine is printed as the word null. The processor array is still set at this
    // point, so it is the count of 0 that leaves the list empty.
    inst.machine = nullptr;
    inst.cpu_usage_count = 0;
    EXPECT_EQ(FormatTaskInstance(&inst), "null:3:");
    // The record will point into this string's buffer, so the string has to stay alive and
    // unchanged until the last use of the machine.
    const std::string longName(60, 'n');
    m.name = txt(longName.c_str());
    inst.machine = &m;
    // A name of 60 letters is cut to 47 and a dash, 48 characters together.
    EXPECT_EQ(FormatTaskInstance(&inst), std::string(47, 'n') + "-:3:");

    std::vector<TqrqNetworkUsage> u(2);
    u[0] = {5, 1, "sn_all", true, 2, 7};
    u[1] = {6, 0, "ib0", false, 1, 9};
    // The true flag prints as IP and the false one as US. Each entry ends in a comma and a line
    // break, and the second is indented by 21 blanks.
    EXPECT_EQ(FormatNetworkUsage(u), "5(1,sn_all,IP,2,7),\n" + std::string(21, ' ') + "6(0,ib0,US,1,9),\n");
}

TEST(StepFormatTest, TimeStrings) {
    // This test does not use the fixture, so it has to set the time zone itself.
    setenv("TZ", "UTC", 1);
    tzset();
    // The second argument chooses the form: 0 leaves the year out and 1 writes it with four
    // digits.
    EXPECT_STREQ(CreateTimeString(kBase, 0), "03/04 05:06");
    EXPECT_STREQ(CreateTimeString(kBase, 1), "03/04/2026 05:06");
}

// ---- the long listing ------------------------------------------------------------

TEST_F(StepListingTest, LongListingOfACompletedSerialStep) {
    // Three kinds of value are covered: 3600 seconds print as 01:00:00, -1 prints as undefined and
    // a plain count such as 64 stays a number. Limits left at zero show as times of 00:00:00 where
    // the line is a time.
    TQQ_LIMITS limits{};
    limits.cpu_hard = 3600;
    limits.cpu_soft = -1;
    limits.data_hard = 1 << 20;
    limits.nproc_hard = 64;
    step_.limits = &limits;
    step_.notification = 0;
    step_.ckpt_dir = txt("/ckpt");
    step_.ckpt_file = txt("job.ck");
    step_.input = txt("/dev/null");
    step_.output = txt("out.txt");
    step_.iwd = txt("/home/alice");
    step_.flags = TQQ_NOT_SHARED;
    const std::string out = capture([&] { DisplayStepLong(4, &step_); });
    // The line break is part of the search, so a value must end where the expected text ends. A
    // label given without a value passes only if nothing follows it.
    auto has = [&](const std::string& line) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n---\n" << out;
    };
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // checks how the output begins.
    EXPECT_EQ(out.rfind("=============== Job Step c1.example.com.7.0@c1.example.com ===============\n"
                        "        Job Step Id: c1.example.com.7.0@c1.example.com\n"
                        "           Job Name: c1.example.com.7\n"
                        "          Step Name: 0\n"
                        "  Structure Version: 10\n"
                        "              Owner: alice\n",
                        0),
              0u)
        << out;
    has("             Status: Completed");
    has("    Completion Code: 1234");
    has("      Notifications: Always");
    has("    Checkpoint File: /ckpt/job.ck");
    // The step has a machine, but it is completed, so the line stays without a host.
    has("     Allocated Host: ");
    has("          Step Type: Serial");
    has("         Node Usage: not_shared");
    has("     Cpu Hard Limit: 01:00:00");
    has("     Cpu Soft Limit: undefined");
    has("   Nproc Hard Limit: 64");
    has("Wall Clk Soft Limit: 00:00:00");
    has("       Scheduler ID: c1.example.com.7");
    // Every limit line, in order.
    const char* limitLabels[] = {
        "    Ckpt Hard Limit", "    Ckpt Soft Limit", "     Cpu Hard Limit", "     Cpu Soft Limit",
        "    Data Hard Limit", "    Data Soft Limit", "      As Hard Limit", "      As Soft Limit",
        "   Nproc Hard Limit", "   Nproc Soft Limit", " Memlock Hard Limit", " Memlock Soft Limit",
        "   Locks Hard Limit", "   Locks Soft Limit", "  Nofile Hard Limit", "  Nofile Soft Limit",
        "    Core Hard Limit", "    Core Soft Limit", "    File Hard Limit", "    File Soft Limit",
        "   Stack Hard Limit", "   Stack Soft Limit", "     Rss Hard Limit", "     Rss Soft Limit",
        "Step Cpu Hard Limit", "Step Cpu Soft Limit", "Wall Clk Hard Limit", "Wall Clk Soft Limit"};
    // Each search starts behind the label found before it, so a label printed out of order is not
    // found.
    size_t at = 0;
    for (const char* l : limitLabels) {
        const size_t next = out.find(std::string("\n") + l + ": ", at);
        // Has to stop the test: npos + 1 wraps to 0, and the following searches would start again
        // at the top.
        ASSERT_NE(next, std::string::npos) << l;
        at = next + 1;
    }
    // A step without limits prints all 28 lines empty.
    step_.limits = nullptr;
    const std::string none = capture([&] { DisplayStepLong(4, &step_); });
    for (const char* l : limitLabels) EXPECT_NE(none.find(std::string("\n") + l + ": \n"), std::string::npos) << l;
}

TEST_F(StepListingTest, LongListingValuesByCase) {
    // A case is one change to the completed step and the line it must lead to; what is shown when
    // the check fails.
    struct Case {
        const char* what;
        std::function<void(TQQ_STEP&)> set;
        const char* line;
    };
    // The cases pin which input wins. An absolute checkpoint file ignores the directory, a
    // directory gets exactly one slash whether or not it brings its own, and slice_not_shared
    // beats not_shared when both flags are set. A notification of 7 has no text, so its value
    // stays empty.
    const Case cases[] = {
        {"rejected: date, no code", [](TQQ_STEP& s) { s.state = 9; }, "    Completion Code: \n"},
        {"removed: code", [](TQQ_STEP& s) { s.state = 10; }, "    Completion Code: 1234\n"},
        {"running: no date", [](TQQ_STEP& s) { s.state = 3; }, "    Completion Date: \n"},
        {"running serial: host", [](TQQ_STEP& s) { s.state = 3; }, "     Allocated Host: n1.example.com\n"},
        {"notification 7", [](TQQ_STEP& s) { s.notification = 7; }, "      Notifications: \n"},
        {"ckpt file absolute",
         [](TQQ_STEP& s) {
             s.ckpt_dir = txt("/d/");
             s.ckpt_file = txt("/abs/f");
         },
         "    Checkpoint File: /abs/f\n"},
        {"ckpt dir with slash",
         [](TQQ_STEP& s) {
             s.ckpt_dir = txt("/d/");
             s.ckpt_file = txt("f");
         },
         "    Checkpoint File: /d/f\n"},
        {"ckpt dir without slash",
         [](TQQ_STEP& s) {
             s.ckpt_dir = txt("/d");
             s.ckpt_file = txt("f");
         },
         "    Checkpoint File: /d/f\n"},
        {"slice not shared", [](TQQ_STEP& s) { s.flags = TQQ_SLICE_NOT_SHARED | TQQ_NOT_SHARED; },
         "         Node Usage: slice_not_shared\n"},
        {"interactive parallel",
         [](TQQ_STEP& s) {
             s.step_type = 1;
             s.flags = TQQ_INTERACTIVE;
         },
         "          Step Type: General Parallel (Interactive)\n"},
        {"smt as is", [](TQQ_STEP& s) { s.smt_required = 2; }, "       SMT required: as_is\n"},
    };
    for (const Case& c : cases) {
        // Each case works on its own copy, so changes do not add up. The copy shares the records
        // it points to, which is fine because the cases replace pointers and numbers in the copy
        // itself.
        TQQ_STEP s = step_;
        c.set(s);
        const std::string out = capture([&] { DisplayStepLong(4, &s); });
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << "\n" << out;
    }
}

// Builds the tree a parallel step prints from: the step has a node, the node has machines and
// tasks, and the task has instances. Each list carries a count and a closing null, and all parts
// are locals that outlive the listing call.
TEST_F(StepListingTest, ParallelStepPrintsItsNodesAndNoSerialLines) {
    step_.step_type = 1;
    step_.state = 3;
    TQQ_TASK_CPU c0{txt("0")};
    TQQ_TASK_CPU* cpus[] = {&c0, nullptr};
    TQQ_MACH nm{};
    nm.name = txt("n1.example.com");
    nm.cpu_usage = cpus;
    nm.cpu_usage_count = 1;
    TQQ_MACH* nms[] = {&nm, nullptr};
    TQQ_TASK_INST inst{};
    inst.task_id = 0;
    inst.machine = &nm;
    TQQ_TASK_INST* insts[] = {&inst, nullptr};
    TQQ_TASK master{};
    // This mark puts the task under the Master Task heading.
    master.master = 1;
    master.executable = txt("/bin/true");
    master.instance_count = 1;
    master.instances = insts;
    TQQ_TASK* tasks[] = {&master, nullptr};
    TQQ_NODE node{};
    node.name = txt("");
    node.min = 1;
    node.max = 2;
    node.machine_count = 1;
    node.machines = nms;
    node.task_count = 1;
    node.tasks = tasks;
    TQQ_NODE* nodes[] = {&node, nullptr};
    step_.nodes = nodes;
    step_.node_count = 1;
    step_.blocking = txt("UNSPECIFIED");
    const std::string out = capture([&] { DisplayStepLong(4, &step_); });
    EXPECT_EQ(out.find("                Cmd: "), std::string::npos);
    // The node section has its own Allocated Hosts line, which this search does not match because
    // there an s stands before the colon.
    EXPECT_EQ(out.find("     Allocated Host: "), std::string::npos);
    const std::string rule(80, '-');
    // The host line keeps the domain and lists the node's processor 0. The task instance below it
    // has the short name and nothing after the last colon, because that instance has no processors
    // of its own.
    const std::string tail = rule +
                             "\nNode\n----\n\n"
                             "   Name            : \n"
                             "   Requirements    : \n"
                             "   Preferences     : \n"
                             "   Node minimum    : 1\n"
                             "   Node maximum    : 2\n"
                             "   Node actual     : 1\n"
                             "   Allocated Hosts : n1.example.com::,0\n"
                             "\n   Master Task\n   -----------\n\n"
                             "      Executable   : /bin/true\n"
                             "      Exec Args    : \n"
                             "      Num Task Inst: 1\n"
                             "      Task Instance: n1:0:\n" +
                             rule + "\n";
    // Without this check a short output would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

} // namespace

// ---- workload statistics -----------------------------------------------------------

#include "commands/listing/QueryCall.h"
#include "commands/tqrq/WlmStat.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/TqError.h"

namespace {

// Startds by host: a statistics record, none (no data), or unreachable.
class FakeStartds : public CmdQuerySource {
public:
    std::map<std::string, WlmStat> stats;
    // A host listed here fails with 1 even if it also has a record, because it is looked up first.
    std::set<std::string> down;
    // Hosts in the order of the queries, including those that fail, so a test can check which were
    // asked and which were not.
    std::vector<std::string> asked;
    int set(int kind, int, CmdQueryFilter*, TqError**) override { return kind == CMD_QUERY_WLM ? 0 : -1; }
    int get(int source, const char* host, void*** data, TqError**) override {
        EXPECT_EQ(source, 1);
        asked.push_back(host);
        if (down.count(host)) return 1;
        // Uses find, because the index operator would add an empty record for an unknown host and
        // turn no data into an answer.
        auto it = stats.find(host);
        // The array is a member so that it is still there after the return. It holds one record
        // and a closing null, and the next query overwrites it.
        answer_[0] = it == stats.end() ? nullptr : &it->second;
        *data = it == stats.end() ? nullptr : answer_;
        return 0;
    }
    // Nothing to free, since the records belong to the map.
    void release() override {}
    const char* managerHost() const override { return "n1"; }

private:
    void* answer_[2] = {};
};

// Keeps real Job objects for the walk over jobs. Each is held by one reference from job() until
// TearDown.
class WlmTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "tqrq";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER, nullptr, nullptr};
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
    }
    void TearDown() override {
        for (Job* j : jobs_)
            if (j) j->rel_ref("test");
        cmd_frame_reset();
    }
    // Steps are numbered from 0 in the order given, each with its state and the hosts it runs on.
    void job(const char* id, int number, std::vector<std::pair<int, std::vector<const char*>>> steps) {
        Job* j = Job::allocate();
        j->id(id);
        j->number = number;
        for (size_t i = 0; i < steps.size(); ++i) {
            Step* s = Step::allocate();
            s->number = static_cast<int>(i);
            s->state(steps[i].first, 0);
            for (const char* m : steps[i].second) s->addMachine(m);
            j->addStep(s);
        }
        // Matches the release in TearDown and keeps the job alive through the walk.
        j->get_ref("test");
        jobs_.push_back(j);
    }
    std::string walk(FakeStartds& src, int* rc) {
        // The walk gets no count, so the copied list needs a null at its end.
        std::vector<Job*> a = jobs_;
        a.push_back(nullptr);
        testing::internal::CaptureStdout();
        *rc = ProcessJobsForWlmStat(src, a.data());
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<Job*> jobs_;
};

// Fills a startd's record in place (records are not copied).
void stat(WlmStat& s, int cpu) {
    s.cpu_snapshot = cpu;
    // The total is a thousand times the snapshot, so 7 gives 7000. The other values all differ, so
    // two mixed-up lines would show in the output.
    s.cpu_total = 1000LL * cpu;
    s.real_memory_snapshot = 2;
    s.real_memory_high_water = 3;
    s.virtual_memory_snapshot = 4;
    s.virtual_memory_high_water = 5;
    s.large_page_snapshot = 6;
}

TEST_F(WlmTest, FirstStartdDownSecondAnswersExitOne) {
    job("n1.4", 4, {{Step::RUNNING, {"n2", "n3"}}, {Step::IDLE, {}}});
    FakeStartds src;
    src.down.insert("n2");
    stat(src.stats["n3"], 7);
    int rc = 0;
    const std::string out = walk(src, &rc);
    // The failed host does not change the result of the walk. It is the frame that remembers the
    // error and ends with 1.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cmd_frame_end(), 1);
    EXPECT_EQ(out,
              "=============== Job Step n1.4.0 ===============\n"
              "tqrq: 7261-301 An error occurred while receiving data from the Talvo_startd daemon on host n2.\n"
              "n3:\n\tResource: CPU\n\t\tsnapshot: 7\n\t\ttotal: 7000\n\tResource: Real Memory\n\t\tsnapshot: 2\n"
              "\t\thigh water: 3\n\tResource: Virtual Memory\n\t\tsnapshot: 4\n\t\thigh water: 5\n"
              "\tResource: Large Page Memory\n\t\tsnapshot: 6\n");
    // The failure on n2 does not stop the step's next host from being asked. The idle second step
    // adds neither a query nor a heading.
    EXPECT_EQ(src.asked, (std::vector<std::string>{"n2", "n3"}));
}

TEST_F(WlmTest, IdleStepsOnlySayNoStatusOnceAndExitZero) {
    // The pending step does have a host, but it is not running yet, so no startd is asked.
    job("n1.5", 5, {{Step::IDLE, {}}, {Step::PENDING, {"n2"}}});
    FakeStartds src;
    int rc = -1;
    const std::string out = walk(src, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "tqrq: There is currently no job status to report.\n");
    EXPECT_TRUE(src.asked.empty());
    EXPECT_EQ(cmd_frame_end(), 0);
}

TEST_F(WlmTest, OneHostOnlyWithMinusH) {
    FakeStartds src;
    // Both hosts could answer, so the check of the asked hosts below shows that n3 was left out by
    // choice.
    stat(src.stats["n2"], 1);
    stat(src.stats["n3"], 2);
    char h[] = "n2", st[] = "n1.4.0";
    char* hosts[] = {h, nullptr};
    char* steps[] = {st, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ProcessWlmStat(src, hosts, steps), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // With a host given, the heading names it after the step. Only the start is compared here, not
    // the figures.
    EXPECT_EQ(out.rfind("=============== Job Step n1.4.0@n2 ===============\nn2:\n", 0), 0u) << out;
    EXPECT_EQ(src.asked, (std::vector<std::string>{"n2"}));
    // A startd without a workload manager answers no data.
    src.stats.clear();
    testing::internal::CaptureStdout();
    ProcessWlmStat(src, hosts, steps);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tqrq: There is currently no job status to report.\n");
}

} // namespace
