/*
 * Checks the tqrstatus listings and their helpers by building small records or machines, running
 * the display functions and comparing the captured text character by character. The fixture covers
 * the short, raw, formatted and resource listings, which share global width and option state, so
 * it resets that state around each test. Within a listing the order matters: widths are worked out
 * from the records, the display records are initialised, and then the heading and rows are
 * printed. The later tests cover text helpers, the filling of short records from a machine, the
 * carrying of the schedd report through encoded fields, and the summary by architecture and
 * machine list.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrstatus/MachListing.h"
#include "commands/tqrstatus/MachRecords.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// Makes a short record whose strings are heap copies, to be released with FreeMachStatusShort.
// Name, arch and opsys may be null, but the two states may not, since they go straight to strdup
// and std::string. Only the exact text "Down" clears an availability flag; "Drained", for
// instance, still counts as available.
MACH_STATUS_SHORT rec(const char* name, const char* arch, const char* opsys, int inq = 0, int act = 0,
                      const char* startd = "Idle", const char* schedd = "Avail", double load = 0.0) {
    MACH_STATUS_SHORT r{};
    r.name = name ? strdup(name) : nullptr;
    r.arch = arch ? strdup(arch) : nullptr;
    r.opsys = opsys ? strdup(opsys) : nullptr;
    r.jobs_in_queue = inq;
    r.active_jobs = act;
    r.startd_state = strdup(startd);
    r.schedd_state = strdup(schedd);
    r.schedd_avail = std::string(schedd) == "Down" ? 0 : 1;
    r.startd_avail = std::string(startd) == "Down" ? 0 : 1;
    r.load_avg = load;
    return r;
}

class StatusListingTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "tqrstatus";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrstatus", 0, nullptr, nullptr};
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
        tqrstatus_listing_reset();
    }
    // The records are freed here, so tests only add to recs_. W_option is a global that a test may
    // set, and leaving it at 1 would widen the listings of later tests.
    void TearDown() override {
        for (MACH_STATUS_SHORT& r : recs_) FreeMachStatusShort(&r);
        tqrstatus_listing_reset();
        W_option = 0;
        cmd_frame_reset();
    }
    // Returns pointers into recs_, so no record may be added while they are in use: a growing
    // vector would move the records. The closing null ends the list for code that walks it, and it
    // stays outside the count given to qsort, so Name_Comp never receives it.
    std::vector<MACH_STATUS_SHORT*> sorted() {
        std::vector<MACH_STATUS_SHORT*> p;
        for (MACH_STATUS_SHORT& r : recs_) p.push_back(&r);
        p.push_back(nullptr);
        std::qsort(p.data(), recs_.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
        return p;
    }
    // The short listing as the driver prints it.
    std::string shortListing() {
        std::vector<MACH_STATUS_SHORT*> p = sorted();
        testing::internal::CaptureStdout();
        {
            ListingPrinter printer;
            // The global points at a printer on this stack frame. It must be flushed while still
            // alive and the pointer cleared before the block ends, or later output would go
            // through a dangling pointer.
            status_out = &printer;
            // Needs the whole list up front, because one large count changes the column width for
            // all rows. It runs before init_default_disp_recs, as in the formatted listing below.
            Set_ShortFormat_Flags(p.data(), static_cast<int>(recs_.size()));
            init_default_disp_recs();
            if (W_option)
                for (size_t i = 0; i < recs_.size(); ++i) DisplayShortFormat(8, p[i]);
            for (size_t i = 0; i < recs_.size(); ++i) {
                if (i == 0) DisplayShortFormat(1, nullptr);
                DisplayShortFormat(4, p[i]);
            }
            printer.flush();
            status_out = nullptr;
        }
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<MACH_STATUS_SHORT> recs_;
};

TEST_F(StatusListingTest, ShortListingSortsByArchOpsysNameWithStatesAndCounts) {
    recs_.push_back(rec("n2.example.com", "x86_64", "Linux6", 3, 1, "Busy", "Avail", 1.5));
    recs_.push_back(rec("n1.example.com", "x86_64", "Linux6", 0, 0, "Idle", "Drained", 123.4));
    recs_.push_back(rec("m9", "aarch64", "Linux6", 12, 2, "Running", "Down", 1234.6));
    recs_.push_back(rec("n3", "x86_64", "Linux6", 0, 0, "Down", "Flushed", 200000));
    EXPECT_EQ(shortListing(),
              "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
              "m9                        Down     12   2 Run    1235     0 aarch64   Linux6   \n"
              "n1.example.com            Drned     0   0 Idle   123.4    0 x86_64    Linux6   \n"
              "n2.example.com            Avail     3   1 Busy   1.50     0 x86_64    Linux6   \n"
              "n3                        (?\?\?)     0   0 Down   99999    0 x86_64    Linux6   \n");
}

// Five digits do not fit the normal InQ column, nor four the normal Act column. Both widen for the
// heading and for every row, so the small values 1 and 5 are padded as well.
TEST_F(StatusListingTest, ManyJobsWidenInQAndActForEveryRow) {
    recs_.push_back(rec("a", "x", "y", 12345, 5));
    recs_.push_back(rec("b", "x", "y", 1, 1000));
    EXPECT_EQ(shortListing(),
              "Name                      Schedd InQ    Act    Startd LdAvg Idle Arch      OpSys    \n"
              "a                         Avail   12345      5 Idle   0.00     0 x         y        \n"
              "b                         Avail       1   1000 Idle   0.00     0 x         y        \n");
}

TEST_F(StatusListingTest, WideListingWidensTheNameColumn) {
    W_option = 1;
    // This name has 41 characters, more than the normal 25, so the heading and the row both move
    // Schedd to just after the 41st character and one space.
    recs_.push_back(rec("a-machine-name-longer-than-25.example.com", "x", "y"));
    const std::string out = shortListing();
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "Name                                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    ");
    EXPECT_NE(out.find("a-machine-name-longer-than-25.example.com Avail"), std::string::npos) << out;
}

TEST_F(StatusListingTest, RawAndFormattedListings) {
    recs_.push_back(rec("n1", "x86_64", "Linux", 4, 2, "Idle", "Avail", 1234.5));
    // One more than the largest signed 32-bit value, so a listing that narrowed it to an int would
    // show a wrong number.
    recs_[0].virtual_memory = 2147483648LL;
    recs_[0].cpus = 12345;
    std::vector<MACH_STATUS_SHORT*> p = sorted();
    const int raw[] = {CAT_N, CAT_L, CAT_SCS, CAT_V};
    const int fmt[] = {CAT_N, CAT_INQ, CAT_V, CAT_CPU, CAT_L};
    testing::internal::CaptureStdout();
    // The raw form joins the chosen categories with "!" and no padding, and here it is called
    // before any widths are set. The number passed must match the array length. The load of 1234.5
    // appears as 1.23e+03 in both forms, whereas the processor count of 12345 is capped at 9999 in
    // the formatted one.
    DisplayUser_R_Format(raw, 4, p[0]);
    Set_F_FORMAT_Flags(p.data(), 1);
    init_default_disp_recs();
    DisplayUser_F_Format(1, fmt, 5, nullptr);
    DisplayUser_F_Format(4, fmt, 5, p[0]);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "n1!1.23e+03!Avail!2147483648\n"
              "Name                      InQ     FreeVMemory          Cpus  LdAvg      \n"
              "n1                        4       2147483648           9999  1.23e+03   \n");
}

TEST_F(StatusListingTest, ResourcesListingMarksNamesAndDownStartds) {
    // The names have 31 characters for a column of 30. A cut name ends in "-", leaving 29
    // characters of it; a machine whose startd is down also needs a "#", leaving 28. Both results
    // still fill exactly 30 columns.
    recs_.push_back(rec("abcdefghijklmnopqrstuvwxyz01234", "x", "y"));
    recs_.push_back(rec("abcdefghijklmnopqrstuvwxyz01234", "x", "y", 0, 0, "Down"));
    recs_[0].consumable_resources = strdup("ConsumableCpus(4)");
    testing::internal::CaptureStdout();
    init_default_disp_recs();
    DisplayMachineResourceFormat(1, nullptr);
    DisplayMachineResourceFormat(2, nullptr);
    DisplayMachineResourceFormat(4, &recs_[0]);
    DisplayMachineResourceFormat(4, &recs_[1]);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Machine                        Consumable Resource(Total)                       \n"
              "------------------------------ -------------------------------------------------\n"
              "abcdefghijklmnopqrstuvwxyz012- ConsumableCpus(4)                                \n"
              "abcdefghijklmnopqrstuvwxyz01-#                                                  \n");
}

TEST(StatusHelpersTest, StatesCategoriesAndClamps) {
    EXPECT_STREQ(ShortenState(nullptr), "(?\?\?)");
    // State names match regardless of case, but a state outside the table, like a null one, gives
    // the unknown marker instead of the original text.
    EXPECT_STREQ(ShortenState("running"), "Run");
    EXPECT_STREQ(ShortenState("Flushed"), "(?\?\?)");
    EXPECT_STREQ(ShortenState("Draining"), "Drning");
    EXPECT_STREQ(schedd_state_name(5), "Unknown");
    EXPECT_STREQ(schedd_state_name(7), "Down");
    int out = 0;
    const int chosen[] = {CAT_N};
    // The results tell three cases apart: -2 for a category already chosen, -1 for a name that is
    // not recognised, and 0 for a new one, whose code is stored in out. Unlike states, category
    // names depend on case, so "N" is not a repeat of "n".
    EXPECT_EQ(CheckUserFormat("n", chosen, 1, &out), -2);
    EXPECT_EQ(CheckUserFormat("N", chosen, 1, &out), -1);
    EXPECT_EQ(CheckUserFormat("cm", chosen, 1, &out), 0);
    EXPECT_EQ(out, CAT_CM);
    // The two clamps differ below zero: p_imax turns -4 into 0, while z_imax64 turns it into -1.
    EXPECT_EQ(p_imax(-4, 10), 0);
    EXPECT_EQ(z_imax64(-4, 10), -1);
    // The digits after the leading 1 are the exact value of the double nearest to 1e30, so the
    // helper needs room for every digit of a large number.
    EXPECT_STREQ(DoubleToChar(1e30), "10000000000000000905969664.00");
    char buf[8];
    // The limit counts characters without the terminator, so 3 needs four bytes of buf. A null
    // source returns null but still empties the buffer, so the earlier "abc" cannot be mistaken
    // for a result.
    EXPECT_STREQ(truncate_string(buf, "abcdefgh", 3), "abc");
    EXPECT_EQ(truncate_string(buf, nullptr, 3), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(StatusHelpersTest, JoinsCountTheirSeparatorsAndNeverPassTheBuffer) {
    // Texts that fit exactly only without their separators: the last one
    // is left out rather than overrunning.
    std::vector<std::string> texts(2, std::string(4080, 'x'));
    texts.push_back(std::string(20, 'y'));
    char* joined = VectorStringToChar3(&texts, 1);
    const std::string j = joined;
    std::free(joined);
    EXPECT_LE(j.size(), 8190u);
    EXPECT_EQ(j, texts[0] + "\n" + std::string(22, ' ') + texts[1]);

    std::vector<std::string> small = {"a", "b", "a b"};
    // With 0 as the second argument the texts are joined with nothing between them, and a space
    // inside a text is kept. The result is a heap string for the caller to free.
    joined = VectorStringToChar3(&small, 0);
    EXPECT_STREQ(joined, "aba b");
    std::free(joined);
    EXPECT_EQ(VectorStringToChar3(nullptr, 0), nullptr);

    // The limit of 7 is exactly the length of "one two", so it leaves out the terminator. Adding "
    // three" would need 13, and the word is omitted rather than cut.
    char* r = join_bounded({"one", "two", "three"}, " ", 7);
    EXPECT_STREQ(r, "one two");
    std::free(r);
}

// Two machines without architecture or system get different keys depending on position: the first
// entry of an empty list is named "Unknown Arch", and the next one is built as arch, slash, opsys
// from empty parts. The second therefore does not match the first and opens its own entry.
TEST(StatusSummaryTest, ArchEntriesCountFirstUnknownThenSlash) {
    TqMachine first("u1"), second("u2"), third("x1");
    third.set_architecture("x86_64");
    third.set_opsys("Linux");
    ARCH_OPSYS_SUMMARY** a = nullptr;
    AppendToArchOpsysSummary(first, &a);
    AppendToArchOpsysSummary(second, &a);
    AppendToArchOpsysSummary(third, &a);
    // The length of the list is a global shared by all summaries, so one list must be freed, which
    // sets it back to 0, before another is begun.
    ASSERT_EQ(cur_len, 3);
    EXPECT_STREQ(a[0]->key, "Unknown Arch");
    EXPECT_EQ(a[0]->machines, 1);
    EXPECT_STREQ(a[1]->key, "/");
    EXPECT_STREQ(a[2]->key, "x86_64/Linux");
    EXPECT_EQ(a[3], nullptr);
    FreeArchOpsysSummary(a);
    EXPECT_EQ(cur_len, 0);
}

} // namespace

namespace {

TEST(StatusRecordTest, ShortRecordTakesTheScheddReportAndStartdValues) {
    TqMachine m("n1.example.com");
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_startd_state("Busy");
    m.set_load_average(-2.0);
    m.set_keyboard_idle(123456);
    m.set_schedd_state(0);
    m.set_schedd_total_jobs(9);
    m.set_schedd_count(TqMachine::SCHEDD_RUNNING, 2);
    m.set_schedd_count(TqMachine::SCHEDD_PENDING, -3); // a negative count adds nothing
    m.set_schedd_count(TqMachine::SCHEDD_STARTING, 1);
    m.set_schedd_count(TqMachine::SCHEDD_REMOVE_PENDING, 1);
    MACH_STATUS_SHORT r{};
    CreateMachStatusShort(m, &r);
    EXPECT_STREQ(r.name, "n1.example.com");
    EXPECT_STREQ(r.schedd_state, "Avail");
    EXPECT_EQ(r.schedd_avail, 1);
    EXPECT_EQ(r.startd_avail, 1);
    EXPECT_EQ(r.jobs_in_queue, 9);
    // Running 2, starting 1 and remove-pending 1 make 4. The queue length is taken from the
    // reported total of 9, not added up from the counts. The load of -2.0 is raised to 0 and the
    // idle time of 123456 is capped at 9999.
    EXPECT_EQ(r.active_jobs, 4);
    EXPECT_EQ(r.load_avg, 0.0);
    EXPECT_EQ(r.keyboard_idle, 9999);
    EXPECT_EQ(r.consumable_resources, nullptr);
    EXPECT_EQ(r.mcms, nullptr);

    // A schedd in state 7 is down; 5 is unknown but available; a startd
    // that says Down is not available.
    const struct {
        int state;
        const char* name;
        int avail;
    } cases[] = {{7, "Down", 0}, {5, "Unknown", 1}, {1, "Drained", 1}, {4, "Flushing", 1}};
    for (const auto& c : cases) {
        m.set_schedd_state(c.state);
        m.set_startd_state("Down");
        CreateMachStatusShort(m, &r);
        EXPECT_STREQ(r.schedd_state, c.name);
        EXPECT_EQ(r.schedd_avail, c.avail);
        EXPECT_EQ(r.startd_avail, 0);
    }
    FreeMachStatusShort(&r);
    // A machine no schedd reported for counts as down.
    TqMachine fresh("n2");
    EXPECT_EQ(machine_schedd_counts(fresh).state, 7);
}

TEST(StatusRecordTest, ScheddReportTravelsWithTheMachineRecord) {
    // The report is a field of the machine's full encoding: a record
    // decoded from the fields' values carries it.
    auto* m = new TqMachine("n1");
    m->set_schedd_state(2);
    m->set_schedd_total_jobs(41);
    m->set_schedd_count(TqMachine::SCHEDD_HELD, 3);
    TqMachineRecord rec(m); // each record holds its machine
    auto* c = new TqMachine("n1");
    TqMachineRecord into(c);
    TqMachine& copy = *c;
    // The loop relies on the schedd fields having consecutive specification numbers, with the
    // state first and the total last. The held count is set only to show that the fields between
    // the two ends are carried too.
    for (int spec = TQS_MachineScheddState; spec <= TQS_MachineScheddTotalJobs; ++spec) {
        Element* e = rec.fetch(static_cast<TQ_Specification>(spec));
        ASSERT_NE(e, nullptr) << spec;
        EXPECT_TRUE(into.insert(static_cast<TQ_Specification>(spec), e)) << spec;
    }
    EXPECT_EQ(copy.get_schedd_state(), 2);
    EXPECT_EQ(copy.get_schedd_total_jobs(), 41);
    EXPECT_EQ(copy.get_schedd_count(TqMachine::SCHEDD_HELD), 3);
}

} // namespace

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"

namespace {

// Follows one summary from the configured machine list to the printed text. The cluster must be in
// place before the entries are created, since they come from its machine_list, and it is taken
// away again at the end.
TEST(StatusSummaryTest, MachineListNamesWithoutAMachineAndTheSummaryText) {
    char name[] = "tqrstatus";
    char* argv[] = {name, nullptr};
    const CmdFrameSpec spec{"tqrstatus", 0, nullptr, nullptr};
    ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
    auto* cluster = new TqCluster;
    cluster->setName("tq_cluster");
    cluster->set("machine_list", "m1 ghost m3");
    TqConfig::setThisCluster(cluster);
    // No machine record exists for any name: each entry keeps its name.
    MACH_STATUS_SUMMARY** entries = CreateMachStatusSummary();
    ASSERT_NE(entries, nullptr);
    ASSERT_NE(entries[2], nullptr);
    EXPECT_EQ(entries[3], nullptr);
    EXPECT_STREQ(entries[1]->name, "ghost");
    EXPECT_EQ(entries[1]->submit_only, 0);

    std::vector<std::string> notListed;
    MACH_STATUS_SHORT present = rec("m1", "x86_64", "Linux");
    MACH_STATUS_SHORT stranger = rec("other", "x86_64", "Linux");
    // A record whose name is on the list marks that entry present; any other name is added to
    // notListed. Here m1 is marked and "other" is collected.
    UpdateMachStatusSummary(&present, entries, notListed);
    UpdateMachStatusSummary(&stranger, entries, notListed);
    EXPECT_EQ(entries[0]->present, 1);
    ASSERT_EQ(notListed, std::vector<std::string>{"other"});

    TqMachine a("m1"), b("other");
    a.set_architecture("x86_64");
    a.set_opsys("Linux");
    a.set_schedd_total_jobs(7);
    a.set_schedd_count(TqMachine::SCHEDD_RUNNING, 2);
    b.set_architecture("x86_64");
    b.set_opsys("Linux");
    ARCH_OPSYS_SUMMARY** archs = nullptr;
    // Both machines share the key x86_64/Linux, so they form one entry with 2 machines, and the
    // jobs add up to 7 + 0.
    AppendToArchOpsysSummary(a, &archs);
    AppendToArchOpsysSummary(b, &archs);

    // The global owns a heap string, so the old one is freed before it is replaced.
    std::free(activeResd);
    activeResd = strdup("m3");
    testing::internal::CaptureStdout();
    // Neither ghost nor m3 was marked present, yet only ghost is listed as absent: m3 is the
    // machine given here as the Resource Manager.
    DisplaySummary(entries, archs, notListed, "m3");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "x86_64/Linux                2 machines      7  jobs      2  running tasks\n"
              "Total Machines              2 machines      7  jobs      2  running tasks\n"
              "\n"
              "The Resource Manager is defined on m3\n"
              "\n"
              "The following machine is absent\n"
              "ghost\n"
              "\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "other\n");
    FreeArchOpsysSummary(archs);
    FreeMachStatusSummary(entries);
    FreeMachStatusShort(&present);
    FreeMachStatusShort(&stranger);
    TqConfig::setThisCluster(nullptr);
    cmd_frame_reset();
}

} // namespace
