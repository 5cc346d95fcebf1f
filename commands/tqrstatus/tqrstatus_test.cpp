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
    void TearDown() override {
        for (MACH_STATUS_SHORT& r : recs_) FreeMachStatusShort(&r);
        tqrstatus_listing_reset();
        W_option = 0;
        cmd_frame_reset();
    }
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
            status_out = &printer;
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
    recs_.push_back(rec("a-machine-name-longer-than-25.example.com", "x", "y"));
    const std::string out = shortListing();
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "Name                                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    ");
    EXPECT_NE(out.find("a-machine-name-longer-than-25.example.com Avail"), std::string::npos) << out;
}

TEST_F(StatusListingTest, RawAndFormattedListings) {
    recs_.push_back(rec("n1", "x86_64", "Linux", 4, 2, "Idle", "Avail", 1234.5));
    recs_[0].virtual_memory = 2147483648LL;
    recs_[0].cpus = 12345;
    std::vector<MACH_STATUS_SHORT*> p = sorted();
    const int raw[] = {CAT_N, CAT_L, CAT_SCS, CAT_V};
    const int fmt[] = {CAT_N, CAT_INQ, CAT_V, CAT_CPU, CAT_L};
    testing::internal::CaptureStdout();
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
    EXPECT_STREQ(ShortenState("running"), "Run");
    EXPECT_STREQ(ShortenState("Flushed"), "(?\?\?)");
    EXPECT_STREQ(ShortenState("Draining"), "Drning");
    EXPECT_STREQ(schedd_state_name(5), "Unknown");
    EXPECT_STREQ(schedd_state_name(7), "Down");
    int out = 0;
    const int chosen[] = {CAT_N};
    EXPECT_EQ(CheckUserFormat("n", chosen, 1, &out), -2);
    EXPECT_EQ(CheckUserFormat("N", chosen, 1, &out), -1);
    EXPECT_EQ(CheckUserFormat("cm", chosen, 1, &out), 0);
    EXPECT_EQ(out, CAT_CM);
    EXPECT_EQ(p_imax(-4, 10), 0);
    EXPECT_EQ(z_imax64(-4, 10), -1);
    EXPECT_STREQ(DoubleToChar(1e30), "10000000000000000905969664.00");
    char buf[8];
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
    joined = VectorStringToChar3(&small, 0);
    EXPECT_STREQ(joined, "aba b");
    std::free(joined);
    EXPECT_EQ(VectorStringToChar3(nullptr, 0), nullptr);

    char* r = join_bounded({"one", "two", "three"}, " ", 7);
    EXPECT_STREQ(r, "one two");
    std::free(r);
}

TEST(StatusSummaryTest, ArchEntriesCountFirstUnknownThenSlash) {
    TqMachine first("u1"), second("u2"), third("x1");
    third.set_architecture("x86_64");
    third.set_opsys("Linux");
    ARCH_OPSYS_SUMMARY** a = nullptr;
    AppendToArchOpsysSummary(first, &a);
    AppendToArchOpsysSummary(second, &a);
    AppendToArchOpsysSummary(third, &a);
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
