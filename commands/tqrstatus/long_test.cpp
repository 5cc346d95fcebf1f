// The long, adapter and region listings of tqrstatus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrstatus/MachLong.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// The fixture gives every test the same time zone and a freshly started command frame, and resets
// the frame afterwards so that no state carries into the next test. The zone is set first, before
// any frame or listing code runs.
class MachLongTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Changing TZ alone is not enough: functions such as localtime_r need not reread the
        // variable, so the C library is told to load it here.
        tzset();
        char name[] = "tqrstatus";
        char* argv[] = {name, nullptr};
        const CmdFrameSpec spec{"tqrstatus", 0, nullptr, nullptr};
        // A return of -1 is the result these tests need to carry on. A failed ASSERT in SetUp
        // keeps the test body from running on a half-started frame.
        ASSERT_EQ(cmd_frame_start(1, argv, spec), -1);
    }
    void TearDown() override { cmd_frame_reset(); }

    template <typename F>
    std::string capture(F f) {
        // The inner block ends the printer's life before stdout is flushed and the capture is
        // read, so anything the printer writes as it is destroyed still lands in the returned
        // text.
        testing::internal::CaptureStdout();
        {
            ListingPrinter out;
            f(out);
        }
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// Builds the sample machine behind the expected texts below, and the caller deletes it. The
// negative amounts are deliberate inputs for the clamps: a swap space of -5 is listed as "0 kb"
// and a total memory of -1 as "0 mb". A changed value here usually needs a matching change in
// kLong.
TqMachine* machine(const char* name) {
    auto* m = new TqMachine(name);
    m->set_architecture("x86_64");
    m->set_opsys("Linux6");
    m->set_swap_space(-5);
    m->set_disk(2048);
    m->set_tmp(100);
    m->set_keyboard_idle(7);
    m->set_load_average(0.5);
    m->set_cpus(4);
    m->set_real_memory(8192);
    m->set_total_real_memory(-1);
    m->set_free_real_memory(4000);
    m->set_startd_state("Idle");
    m->set_startd_running(1);
    m->set_pool_list({1, 2});
    m->set_feature_list({"fast", "gpu"});
    m->set_machine_speed(1.0);
    m->set_schedd_total_jobs(3);
    m->set_schedd_state(0);
    // Keys and values pair up by position. The repeated class name collapses: "small small big"
    // with max_starters 1 is listed as "small(1) big(1)", not as small(2).
    m->setConfigKeys({"class", "max_starters"}, {"small small big", "1"});
    return m;
}

// The exact listing of machine("n1.example.com"), blanks included: list values such as "1 2 " end
// in a space, and empty fields keep the space after the equals sign. Values never set show their
// defaults, for example UNKNOWN for a time and "undefined" for the large page size, while the
// schedd state 0 reads Avail.
const char* kLong =
    "===============================================================================\n"
    "Name                = n1.example.com\n"
    "Machine             = n1.example.com\n"
    "Arch                = x86_64\n"
    "OpSys               = Linux6\n"
    "VirtualMemory       = 0 kb\n"
    "Disk                = 2048 kb\n"
    "KeyboardIdle        = 7\n"
    "Tmp                 = 100 kb\n"
    "LoadAvg             = 0.500000\n"
    "ConfiguredClasses   = small(1) big(1) \n"
    "Pool                = 1 2 \n"
    "FabricConnectivity  = \n"
    "Adapter             = \n"
    "Feature             = fast gpu \n"
    "Max_Starters        = 1\n"
    "Max_Dstg_Starters   = 0\n"
    "Prestarted_Starters = 0\n"
    "Total Memory        = 0 mb\n"
    "Memory              = 8192 mb\n"
    "FreeRealMemory      = 4000 mb\n"
    "LargePageSize       = undefined\n"
    "LargePageMemory     = 0 b\n"
    "FreeLargePageMemory = 0 b\n"
    "PagesFreed          = 0\n"
    "PagesScanned        = 0\n"
    "PagesPagedIn        = 0\n"
    "PagesPagedOut       = 0\n"
    "ConsumableResources = \n"
    "ConfigTimeStamp     = UNKNOWN\n"
    "Cpus                = 4\n"
    "RSetSupportType     = RSET_NONE\n"
    "Speed               = 1.000000\n"
    "Subnet              = \n"
    "MasterMachPriority  = 0.000000\n"
    "CustomMetric        = 0\n"
    "StartdAvail         = 1\n"
    "State               = Idle\n"
    "EnteredCurrentState = UNKNOWN\n"
    "START               = \n"
    "SUSPEND             = \n"
    "CONTINUE            = \n"
    "VACATE              = \n"
    "KILL                = \n"
    "Machine Mode        = \n"
    "ScheddAvail         = 1\n"
    "ScheddState         = Avail\n"
    "ScheddRunning       = 0\n"
    "Pending             = 0\n"
    "Starting            = 0\n"
    "Idle                = 0\n"
    "Unexpanded          = 0\n"
    "Held                = 0\n"
    "Removed             = 0\n"
    "RemovedPending      = 0\n"
    "Completed           = 0\n"
    "TotalJobs           = 3\n"
    "Running Steps       = \n"
    "SMT                 = Not Supported\n"
    "Region              = \n"
    "TimeStamp           = UNKNOWN\n";

TEST_F(MachLongTest, LongListingOfOneMachine) {
    TqMachine* m = machine("n1.example.com");
    MACH_STATUS_LONG rec{};
    const std::string out = capture([&](ListingPrinter& p) {
        // The call without a record comes first and accounts for the rule line at the top; the
        // call with the record prints the fields.
        DisplayLongFormat(p, nullptr);
        CreateMachStatusLong(*m, &rec, nullptr);
        DisplayLongFormat(p, &rec);
    });
    EXPECT_EQ(out, kLong);
    FreeMachStatusLong(&rec);
    delete m;
}

TEST_F(MachLongTest, RegionManagerShowsHeartbeatLinesLastAndLargePages) {
    TqMachine* m = machine("n1.example.com");
    // The size is in bytes: 16 * 1024 * 1024 prints as 16.00 mb, and 4 pages of it make 64.00 mb.
    // The free count of -3 is treated as zero and prints "0 b" rather than a negative amount.
    m->set_large_page_size(16 * 1024 * 1024);
    m->set_large_page_count(4);
    m->set_large_page_free(-3);
    m->set_startd_running(0);
    RegionHeartbeat hb;
    hb.interval = 30;
    hb.retries = 2;
    MACH_STATUS_LONG rec{};
    const std::string out = capture([&](ListingPrinter& p) {
        // Passing a heartbeat instead of a null pointer is what adds the two AdapterHB lines. They
        // follow TimeStamp, which is otherwise the last line, so the test compares the end of the
        // output.
        CreateMachStatusLong(*m, &rec, &hb);
        DisplayLongFormat(p, &rec);
    });
    const std::string tail = "TimeStamp           = UNKNOWN\nAdapterHBInterval   = 30\nAdapterHBRetries    = 2\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_NE(out.find("LargePageSize       = 16.00 mb\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LargePageMemory     = 64.00 mb\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FreeLargePageMemory = 0 b\n"), std::string::npos) << out;
    // Without its startd the machine has no configured classes.
    EXPECT_NE(out.find("ConfiguredClasses   = \n"), std::string::npos) << out;
    FreeMachStatusLong(&rec);
    delete m;
}

// One record goes through two rounds of create, display and free, first with no adapters and then
// with three. Only the first round asks for the rule line, so the second text starts directly with
// the machine name.
TEST_F(MachLongTest, AdapterAndRegionListings) {
    TqMachine* m = machine("n2");
    ADAPTER_STATUS_LONG rec{};
    std::string out = capture([&](ListingPrinter& p) {
        DisplayAdapterLongFormat(p, nullptr);
        CreateAdapterStatusLong(*m, &rec);
        DisplayAdapterLongFormat(p, &rec);
    });
    EXPECT_EQ(out, std::string(79, '=') + "\nn2\nNo adapters are available.\n\n");
    FreeAdapterStatusLong(&rec);
    // The interfaces the startd reported, with their heartbeat states.
    TqAdapterInfo a;
    a.adapterName = "eth0";
    a.interfaceName = "n2";
    a.address = "10.0.0.2";
    a.netmask = "255.255.255.0";
    a.heartbeat = HB_STATUS_UP;
    // The copy keeps the adapter and interface names, so eth0 appears twice with different
    // addresses. Both lines must survive, because adapters are not merged by name.
    TqAdapterInfo b = a;
    b.address = "10.0.0.102";
    b.heartbeat = HB_STATUS_DOWN;
    TqAdapterInfo c = a;
    c.adapterName = "ib0";
    c.address = "10.1.0.2";
    // The configuration state decides READY or NOT READY separately from the heartbeat: a and b
    // keep the default and are READY even though b is HB_DOWN, while 11 makes ib0 NOT READY.
    c.configState = 11;
    c.heartbeat = HB_STATUS_UNKNOWN;
    m->setAdapterList({a, b, c});
    out = capture([&](ListingPrinter& p) {
        CreateAdapterStatusLong(*m, &rec);
        DisplayAdapterLongFormat(p, &rec);
    });
    EXPECT_EQ(out,
              "n2\neth0(n2) 10.0.0.2/255.255.255.0 READY HB_UP\neth0(n2) 10.0.0.102/255.255.255.0 READY HB_DOWN\n"
              "ib0(n2) 10.1.0.2/255.255.255.0 NOT READY HB_UNKNOWN\n");
    FreeAdapterStatusLong(&rec);
    delete m;

    REGION_STATUS r{};
    // The strings are heap copies because the record is handed to FreeRegionStatus at the end.
    r.name = strdup("west");
    r.active_region_manager = strdup("n2.example.com");
    out = capture([&](ListingPrinter& p) { DisplayRegionFormat(p, &r); });
    EXPECT_EQ(out, "west: n2.example.com\n");
    FreeRegionStatus(&r);
}

} // namespace
