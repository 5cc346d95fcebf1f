// The region manager without sockets: the address order, the adapter status
// path and its references, the subnet tracker with its mails, the region
// machine list, the dumps as golden text, the announcements' bodies and
// tries, RESDnotify's switch and reset, and the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <mutex>
#include <thread>
#include <atomic>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "regionmgr/RegMgrAnnounce.h"
#include "regionmgr/RegMgrCommands.h"
#include "regionmgr/RegMgrDaemon.h"
#include "regionmgr/RegMgrHeartbeat.h"
#include "tqrapi/machine/TqAdapterHeartbeat.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The tests run a real RegMgrDaemon inside the test process, with a small configuration made by
// the fixture. Mails go to a recording script, and in the heartbeat tests a sink catches the
// requests that would be sent to other daemons. Times are passed in as numbers, so late heartbeats
// need no waiting. This mask selects the log classes for the golden dump; dumpSubnets(), for one,
// prints under D_PROGRESS and would vanish without it.
constexpr uint64_t kDump = D_ALWAYS | D_PROGRESS | D_DAEMON;

// Each test starts with a new daemon, the machine rmhost and a cluster whose one region is r1. The
// configuration pointer, the mail program and the machine index outlive a single test, so
// TearDown() resets them; otherwise the next test would begin with leftovers.
class RegMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = new RegMgrDaemon();
        RegMgrParams p;
        p.administrators = {"ann", "bob"};
        p.logFile = "/var/log/RegMgrLog";
        p.resourceManagers = {"rm1"};
        daemon->setParams(p);
        // The daemon finds its region through its own machine record: the local host is rmhost,
        // and the region key of rmhost is r1. The header line of the mails names this host too.
        daemon->settings().localHostName = "rmhost";
        machine("rmhost")->setConfigKeys({"region"}, {"r1"});
        cluster = new TqCluster;
        // This reference keeps the cluster, and with it the region, alive until TearDown() gives
        // it back.
        cluster->get_ref("test");
        cluster->setName("tq_cluster");
        region = new TqRegion;
        region->setName("r1");
        // As the configuration's load makes it: the keys and the values.
        region->set("ADAPTER_HEARTBEAT_INTERVAL", "45");
        region->set("ADAPTER_HEARTBEAT_RETRIES", "5");
        region->set_adapterHeartbeatInterval(45);
        region->set_adapterHeartbeatRetries(5);
        cluster->addMember(region);
        TqConfig::setThisCluster(cluster);
    }
    void TearDown() override {
        // The global pointer is cleared before the reference goes, so that it does not point to a
        // freed cluster.
        TqConfig::setThisCluster(nullptr);
        cluster->rel_ref("test");
        LocalMailer::setMailProgram(nullptr);
        delete daemon;
        Machine::clearIndex();
    }
    // Two calls with one name give the same record, so the tests can compare machines by pointer.
    static RegMgrMachine* machine(const char* name) { return dynamic_cast<RegMgrMachine*>(Machine::get_machine(name)); }
    // A record of the machine's interface, in the path (1) or refused (0).
    int add(const char* host, const char* address, const char* netmask = "255.255.255.0",
            const char* adapter = "eth0") {
        RegMgrInterface i;
        i.adapterName = adapter;
        i.interfaceName = std::string(host) + "-" + adapter;
        i.address = address;
        i.netmask = netmask;
        auto* a = new RegMgrAdapter(machine(host), i, when);
        int rc = a->addAdapterToStatusPath();
        if (!rc) {
            // The path did not take the refused record, so nobody holds it. Taking one reference
            // and giving it back brings the count to 0 and frees it.
            a->get_ref("test");
            a->rel_ref("test");
        }
        return rc;
    }
    // The addresses come in the order of the tree's own walk, so a test of the order sees the
    // tree's comparison and not the order of insertion.
    std::vector<std::string> pathOrder() {
        std::vector<std::string> out;
        auto& path = daemon->adapterStatusPath();
        path.lock_shared();
        // The walk remembers its place between locate_first() and locate_next(). The lock stays
        // held over the whole loop, since an insertion between two steps could change the tree
        // under it.
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (RegMgrAdapter* a = path.locate_first(walk); a; a = path.locate_next(walk))
            out.push_back(a->interfaceAddress());
        path.unlock();
        return out;
    }
    // Does the two steps that belong together: it sets the status of the record and moves the
    // interface between the counters of its subnet. The old status is read before it is
    // overwritten, because the tracker must lower that counter.
    void setStatus(const char* address, HeartbeatStatus_t s) {
        RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>(address));
        // A failed ASSERT leaves only this helper, not the test that called it, so the address is
        // added to the message.
        ASSERT_NE(a, nullptr) << address;
        const HeartbeatStatus_t old = a->adapterHeartbeatStatusValue();
        a->setAdapterHeartbeatStatusValue(s);
        std::string subnet;
        regMgrSubnetOf(a->interfaceAddress(), a->interfaceNetmask(), &subnet);
        daemon->interfaceStatusChangeOnSubnet(subnet, old, s);
        // The lookup took a reference for the caller. Without this line the record would live on
        // after its removal from the path.
        a->rel_ref("test");
    }
    // total/unknown/up/down and the up flag of a subnet.
    std::string counts(const char* subnet) {
        RegMgrDaemon::SubnetTracker t;
        // The word tells a subnet that was never tracked from an emptied one, which reads "0/0/0/0
        // up".
        if (!daemon->subnetTracker(subnet, &t)) return "absent";
        std::ostringstream o;
        o << t.totalCount << "/" << t.unknownCount << "/" << t.upCount << "/" << t.downCount
          << (t.subnetUp ? " up" : " down");
        return o.str();
    }

    // One fixed time goes into every record, so the dump test can build the expected line of the
    // last heartbeat from it.
    time_t when = 1767000000;
    RegMgrDaemon* daemon = nullptr;
    TqCluster* cluster = nullptr;
    TqRegion* region = nullptr; // held by the cluster
};

} // namespace

TEST(RegMgrAddresses, OrderIsNumericAndEqualOnlyForEqualTexts) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"10.0.0.9", "10.0.0.10", -1},
        {"10.0.0.10", "10.0.0.9", 1},
        {"10.0.0.9", "10.0.0.9", 0},
        {"9.255.255.255", "10.0.0.0", -1},
        {"192.168.1.2", "192.168.10.1", -1},
        {"10.0.0.1", "eth0", -1},
        {"", "10.0.0.1", 1},
        {"abc", "abd", -1},
        {"010.0.0.1", "10.0.0.1", 1},
    };
    for (const Case& c : cases) {
        // Any positive or negative result is folded to 1 or -1, so the test depends on the sign
        // alone.
        const int r = regMgrAddressCompare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(RegMgrAddresses, SubnetOfAnAddressAndItsNetmask) {
    std::string s;
    ASSERT_TRUE(regMgrSubnetOf("10.1.2.3", "255.255.0.0", &s));
    EXPECT_EQ(s, "10.1.0.0");
    // The last byte shows the mask at work: 200 is 128 + 72, and the mask byte 128 keeps only the
    // 128.
    ASSERT_TRUE(regMgrSubnetOf("192.168.7.200", "255.255.255.128", &s));
    EXPECT_EQ(s, "192.168.7.128");
    EXPECT_FALSE(regMgrSubnetOf("", "255.255.255.0", &s));
    EXPECT_FALSE(regMgrSubnetOf("10.0.0.1", "", &s));
    // Only dotted IPv4 texts have a subnet here; an IPv6 pair is refused like an empty address or
    // an empty netmask.
    EXPECT_FALSE(regMgrSubnetOf("fe80::1", "ffff::", &s));
}

TEST(RegMgrNames, StateAndHeartbeatNames) {
    // The codes have gaps, and 16, 22 and -1 share the text NOT READY, so a text cannot be turned
    // back into its code.
    const std::pair<int, const char*> states[] = {
        {0, "READY"},       {1, "ErrNotConnected"}, {2, "ErrNotInitialized"}, {4, "ErrQDTB"},
        {12, "ErrAdapter"}, {13, "ErrInternal"},    {7, "ErrPerm"},           {8, "ErrKMQD"},
        {20, "ErrDown"},    {14, "ErrType"},        {15, "ErrQDTBVersion"},   {16, "NOT READY"},
        {18, "ErrQDR"},     {19, "ErrQDRVersion"},  {21, "ErrNotConfigured"}, {22, "NOT READY"},
        {-1, "NOT READY"},
    };
    for (auto [v, n] : states) EXPECT_STREQ(regMgrAdapterStateName(v), n) << v;
    EXPECT_STREQ(regMgrHeartbeatName(0), "HB_UNKNOWN");
    EXPECT_STREQ(regMgrHeartbeatName(1), "HB_UP");
    EXPECT_STREQ(regMgrHeartbeatName(2), "HB_DOWN");
    EXPECT_STREQ(regMgrHeartbeatName(3), "HB_REGION_DOWN");
    // UNKNOWN is the text for a value outside the list, while HB_UNKNOWN is the regular status 0.
    // The names of a machine's status follow other rules: its value 3 reads UNKNOWN, where an
    // adapter's reads HB_REGION_DOWN.
    EXPECT_STREQ(regMgrHeartbeatName(4), "UNKNOWN");
    EXPECT_STREQ(regMgrMachineStatusName(1), "UP");
    EXPECT_STREQ(regMgrMachineStatusName(2), "DOWN");
    EXPECT_STREQ(regMgrMachineStatusName(3), "UNKNOWN");
}

TEST_F(RegMgrTest, ThePathKeepsOneRecordPerAddressInNumericOrder) {
    EXPECT_EQ(add("n1", "10.0.0.10"), 1);
    EXPECT_EQ(add("n2", "10.0.0.9"), 1);
    EXPECT_EQ(add("n3", "10.0.0.2"), 1);
    EXPECT_EQ(pathOrder(), (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "10.0.0.10"}));
    // A new record is counted as unknown, hence three in total and three unknown. The subnet is
    // up, since unknown interfaces do not make it down.
    EXPECT_EQ(counts("10.0.0.0"), "3/3/0/0 up");

    // A second record of an address is refused and counts nowhere.
    EXPECT_EQ(add("n4", "10.0.0.9"), 0);
    EXPECT_EQ(counts("10.0.0.0"), "3/3/0/0 up");
    RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>("10.0.0.9"));
    ASSERT_NE(a, nullptr);
    // The first record of an address wins: it still belongs to n2, not to n4.
    EXPECT_EQ(a->machine(), machine("n2"));
    // The path's reference and the lookup's.
    EXPECT_EQ(a->display_ref(), 2);
    a->rel_ref("test");
    // A miss returns null and leaves no reference to give back.
    EXPECT_EQ(RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>("10.0.0.99")), nullptr);
}

TEST_F(RegMgrTest, ARemovedRecordLivesWhileALookupHoldsIt) {
    add("n1", "10.0.0.1");
    RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>("10.0.0.1"));
    ASSERT_NE(a, nullptr);
    auto& path = daemon->adapterStatusPath();
    // The caller holds the path exclusively around the removal, as the method changes the tree.
    // The second removal finds nothing and returns 0.
    path.lock_exclusive();
    EXPECT_EQ(RegMgrAdapter::removeAdapterFromStatusPath(const_cast<char*>("10.0.0.1")), 1);
    EXPECT_EQ(RegMgrAdapter::removeAdapterFromStatusPath(const_cast<char*>("10.0.0.1")), 0);
    path.unlock();
    // The path has given up its reference, and the one of the lookup keeps the record readable.
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(a->interfaceAddress(), "10.0.0.1");
    {
        // Reference logging is switched on just for the last release. The line must still name the
        // address, so it has to be written before the record is gone.
        DefaultPrinterScope log(D_ALWAYS | D_REFCOUNT);
        EXPECT_EQ(a->rel_ref("last"), 0);
        EXPECT_NE(log.all().find("-REF(RegMgrAdapter): 10.0.0.1: count decremented to 0, label last."),
                  std::string::npos)
            << log.all();
    }
    EXPECT_EQ(counts("10.0.0.0"), "0/0/0/0 up");
}

TEST_F(RegMgrTest, RemovingAMachineTakesOnlyItsRecordsAndTheirCounts) {
    add("n1", "10.0.0.1");
    add("n1", "10.0.1.1", "255.255.255.0", "eth1");
    add("n2", "10.0.0.2");
    setStatus("10.0.0.1", HB_STATUS_UP);
    RegMgrAdapter::removeAllAdaptersOfMachine(machine("n1"));
    EXPECT_EQ(pathOrder(), std::vector<std::string>{"10.0.0.2"});
    // The record of n1 was counted as up and leaves that counter: 2/1/1/0 becomes 1/1/0/0.
    // Lowering the unknown counter instead would give 1/0/1/0.
    EXPECT_EQ(counts("10.0.0.0"), "1/1/0/0 up");
    EXPECT_EQ(counts("10.0.1.0"), "0/0/0/0 up");
    // A machine without records: nothing changes.
    RegMgrAdapter::removeAllAdaptersOfMachine(machine("n9"));
    EXPECT_EQ(pathOrder(), std::vector<std::string>{"10.0.0.2"});
}

TEST_F(RegMgrTest, ResetSetsEveryRecordUnknownAndTheCountsFollow) {
    add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    add("n3", "10.0.0.3");
    setStatus("10.0.0.1", HB_STATUS_UP);
    setStatus("10.0.0.2", HB_STATUS_DOWN);
    setStatus("10.0.0.3", HB_STATUS_DOWN);
    // Two of three are down, but the one that is up keeps the subnet up.
    EXPECT_EQ(counts("10.0.0.0"), "3/0/1/2 up");
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>(ip));
        EXPECT_EQ(a->adapterHeartbeatStatusValue(), HB_STATUS_UNKNOWN) << ip;
        a->rel_ref("test");
    }
    EXPECT_EQ(counts("10.0.0.0"), "3/3/0/0 up");
    // Unknown interfaces are no down ones: the subnet is not reported.
    setStatus("10.0.0.1", HB_STATUS_DOWN);
    setStatus("10.0.0.2", HB_STATUS_DOWN);
    // Down is 2 and the total is 3, because the third interface is still unknown after the reset,
    // so the flag is not cleared.
    EXPECT_EQ(counts("10.0.0.0"), "3/1/0/2 up");
}

namespace {

// A mail program that keeps each mail as one file of a directory.
struct MailRecorder {
    std::string dir;
    MailRecorder() {
        // mkdtemp() writes the final name into this buffer, so it must be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/tq_regmgr_mail_XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        const std::string script = dir + "/sendmail";
        // The script writes its arguments on a first line that starts with argv: and then copies
        // the mail from its input. mktemp gives every call a file of its own, so two mails with
        // the same text are still counted as two.
        std::ofstream(script) << "#!/bin/sh\nf=$(mktemp '" << dir << "/mail.XXXXXX')\n"
                              << "{ printf 'argv:'; printf ' %s' \"$@\"; printf '\\n'; cat; } >\"$f\"\n";
        ::chmod(script.c_str(), 0755);
        LocalMailer::setMailProgram(script.c_str());
    }
    ~MailRecorder() {
        // The mail program is unset before its directory goes, so a later mail is not sent through
        // a path that no longer exists.
        LocalMailer::setMailProgram(nullptr);
        // With an error code remove_all() reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A directory is listed in no fixed order, so mails[0] need not be the first one sent. The
    // tests that look into it expect the same text from every mail they have sent so far.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(dir))
            if (f.path().filename().string().rfind("mail.", 0) == 0) {
                std::ifstream in(f.path());
                std::stringstream s;
                s << in.rdbuf();
                out.push_back(s.str());
            }
        return out;
    }
};

} // namespace

TEST_F(RegMgrTest, ASubnetIsDownWhileAllItsInterfacesAreAndMailedAtEveryPass) {
    MailRecorder mail;
    add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    add("n3", "10.0.5.1");
    setStatus("10.0.0.1", HB_STATUS_DOWN);
    // One is down and the other still unknown, so down 1 is less than total 2 and the subnet stays
    // up.
    EXPECT_EQ(counts("10.0.0.0"), "2/1/0/1 up");
    setStatus("10.0.0.2", HB_STATUS_DOWN);
    EXPECT_EQ(counts("10.0.0.0"), "2/0/0/2 down");
    {
        // sendRegionMail() logs the detail under D_ALWAYS as well, so the same sentence must show
        // up in the log and in the mail.
        DefaultPrinterScope log(D_ALWAYS);
        daemon->updateDownSubnetList();
        EXPECT_NE(log.all().find("Talvo_region_mgr: The subnet 10.0.0.0 is down.\n"), std::string::npos) << log.all();
    }
    EXPECT_EQ(daemon->downSubnets(), std::vector<std::string>{"10.0.0.0"});
    // Nothing has changed since the first pass, and the subnet is mailed again: two mails in all.
    daemon->updateDownSubnetList();
    std::vector<std::string> mails = mail.mails();
    ASSERT_EQ(mails.size(), 2u);
    // Each administrator arrives as a separate argument, and the blank that sendRegionMail()
    // leaves after the last name adds none.
    EXPECT_NE(mails[0].find("argv: -oi -- ann bob\n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Subject: Talvo Region Notification"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Talvo_region_mgr: Failure report from region manager daemon on machine: rmhost\n"),
              std::string::npos)
        << mails[0];
    EXPECT_NE(mails[0].find("Talvo_region_mgr: The subnet 10.0.0.0 is down.\n"), std::string::npos) << mails[0];

    // One interface up: the next pass drops it and mails nothing.
    setStatus("10.0.0.2", HB_STATUS_UP);
    EXPECT_EQ(counts("10.0.0.0"), "2/0/1/1 up");
    daemon->updateDownSubnetList();
    EXPECT_TRUE(daemon->downSubnets().empty());
    EXPECT_EQ(mail.mails().size(), 2u);
}

TEST_F(RegMgrTest, ASubnetEmptiedOfItsInterfacesIsUpAndNoLongerMailed) {
    MailRecorder mail;
    add("n1", "10.0.0.1");
    setStatus("10.0.0.1", HB_STATUS_DOWN);
    EXPECT_EQ(counts("10.0.0.0"), "1/0/0/1 down");
    RegMgrAdapter::removeAllAdaptersOfMachine(machine("n1"));
    // Removing the last interface brings the total from 1 to 0 and sets the flag back to up.
    // Otherwise the empty subnet would be mailed at every pass.
    EXPECT_EQ(counts("10.0.0.0"), "0/0/0/0 up");
    daemon->updateDownSubnetList();
    EXPECT_TRUE(daemon->downSubnets().empty());
    EXPECT_TRUE(mail.mails().empty());
    // The tracker stays for the interfaces to come.
    add("n1", "10.0.0.1");
    EXPECT_EQ(counts("10.0.0.0"), "1/1/0/0 up");
}

TEST_F(RegMgrTest, SubnetCountsTakeEveryStatusAndRefuseNoSubnet) {
    DefaultPrinterScope log(D_ALWAYS);
    EXPECT_EQ(daemon->addInterfaceToSubnet("", 0), -1);
    EXPECT_EQ(daemon->addInterfaceToSubnet("0.0.0.0", 0), -1);
    EXPECT_EQ(daemon->addInterfaceToSubnet(nullptr, 0), -1);
    EXPECT_EQ(daemon->removeInterfaceFromSubnet("0.0.0.0", 0), -1);
    EXPECT_EQ(daemon->addInterfaceToSubnet("10.9.0.0", HB_STATUS_UP), 1);
    // This status has no counter of its own and raises the total only, which gives 2/0/1/0.
    EXPECT_EQ(daemon->addInterfaceToSubnet("10.9.0.0", HB_STATUS_NOT_MONITORED), 1);
    EXPECT_EQ(counts("10.9.0.0"), "2/0/1/0 up");
    // A change to HB_REGION_DOWN lowers the old count and raises none; one
    // from HB_UNKNOWN on a subnet without unknowns goes below 0.
    daemon->interfaceStatusChangeOnSubnet("10.9.0.0", HB_STATUS_UP, HB_STATUS_NOT_MONITORED);
    EXPECT_EQ(counts("10.9.0.0"), "2/0/0/0 up");
    daemon->interfaceStatusChangeOnSubnet("10.9.0.0", HB_STATUS_UNKNOWN, HB_STATUS_UP);
    EXPECT_EQ(counts("10.9.0.0"), "2/-1/1/0 up");
    daemon->interfaceStatusChangeOnSubnet("", HB_STATUS_UNKNOWN, HB_STATUS_UP);
    EXPECT_EQ(log.all(), "");
    daemon->interfaceStatusChangeOnSubnet("10.8.0.0", HB_STATUS_UNKNOWN, HB_STATUS_UP);
    EXPECT_EQ(daemon->removeInterfaceFromSubnet("10.8.0.0", 0), 1);
    EXPECT_EQ(log.all(),
              "HB: interfaceStatusChangeOnSubnet(): Subnet 10.8.0.0 was not found in subnet map\n"
              "HB: Subnet 10.8.0.0 was not found in subnet map\n");
}

TEST_F(RegMgrTest, RegionMachinesAreKeptOnceInTheirOrder) {
    daemon->addRegionMachine("a");
    daemon->addRegionMachine("b");
    // The second "a" is not added and does not move the first one.
    daemon->addRegionMachine("a");
    daemon->addRegionMachine("c");
    EXPECT_EQ(daemon->regionMachines(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(daemon->removeRegionMachine("x"), 0);
    EXPECT_EQ(daemon->removeRegionMachine("a"), 1);
    EXPECT_EQ(daemon->regionMachines(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(RegMgrTest, TheDumpsAsGoldenText) {
    MailRecorder mail;
    add("n1", "10.0.0.10");
    add("n2", "10.0.0.9", "255.255.255.0", "ib0");
    add("n3", "192.168.100.7", "255.255.255.0");
    setStatus("10.0.0.10", HB_STATUS_UP);
    setStatus("192.168.100.7", HB_STATUS_DOWN);
    {
        RegMgrMachine* m = machine("n1");
        // The status of the machine is set under its own lock. Only n1 gets one, so the expected
        // text shows n2 and n3 with machine status UNKNOWN, although the adapter of n3 is down.
        m->machineLock.p("test", "n1");
        m->setMachineHeartbeatStatusValue(HB_STATUS_UP);
        m->machineLock.v("test", "n1");
    }
    // The dump prints the down list but does not build it, so this pass has to come first. It also
    // sends a mail and logs it, which is why the log scope opens only later.
    daemon->updateDownSubnetList();
    daemon->addRegionMachine("n1");
    daemon->addRegionMachine("n2");
    char when1[64];
    // ctime_r() ends its text with a newline, so the line with %T in the pattern has none of its
    // own. The text depends on the time zone and is therefore made at run time.
    ctime_r(&when, when1);
    DefaultPrinterScope log(kDump);
    daemon->dumpState();
    const std::string record =
        "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n"
        "HB:dump: \tAdapter name      : %A\n"
        "HB:dump: \tInterface name    : %H-%A\n"
        "HB:dump: \tIP Address        : %I\n"
        "HB:dump: \tNetmask           : 255.255.255.0\n"
        "HB:dump: \tIPv6 Address      : \n"
        "HB:dump: \tNetmask v6        : \n"
        "HB:dump: \tConfig State      : READY\n"
        "HB:dump: \tConnection State  : READY\n"
        "HB:dump: \tHeartbeat Status  : %S\n"
        "HB:dump: \tLast Heartbeat at : %T"
        "HB:dump: \tMissed count      : 0\n"
        "HB:dump: \tMachine           : %H\n"
        "HB:dump: \tMachine Status    : %M\n"
        "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n";
    auto block = [&](const char* a, const char* h, const char* ip, const char* s, const char* m) {
        std::string out = record;
        // Replaces every occurrence, as %A and %H each stand in the pattern more than once. The
        // search starts again from the front after each step, so a value must not contain its own
        // key, or the loop would not end.
        auto put = [&](const std::string& k, const std::string& v) {
            for (size_t p; (p = out.find(k)) != std::string::npos;) out.replace(p, k.size(), v);
        };
        put("%A", a);
        put("%H", h);
        put("%I", ip);
        put("%S", s);
        put("%T", when1);
        put("%M", m);
        return out;
    };
    // The interval 45 and the retries 5 are those of region r1 in the fixture, not the defaults 30
    // and 2.
    const std::string want =
        "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n"
        "Dump the regional manager configuration:\n"
        "\tlog file name: /var/log/RegMgrLog\n"
        "\tdebug flags: \n"
        "\tmax log size: 0\n"
        "\tmax log buffer size: 0\n"
        "\ttruncate the log file on open: no\n"
        "\tadapter_heartbeat_interval: 45\n"
        "\tadapter_heartbeat_port: 9681\n"
        "\tadapter_heartbeat_retries: 5\n"
        "HB:dump :=================================\n"
        "HB:dump: ADAPTER STATUS TREE DUMP\n"
        "HB:dump: =================================\n" +
        block("ib0", "n2", "10.0.0.9", "HB_UNKNOWN", "UNKNOWN") + block("eth0", "n1", "10.0.0.10", "HB_UP", "UP") +
        block("eth0", "n3", "192.168.100.7", "HB_DOWN", "UNKNOWN") +
        "HB:dump: =================================\n"
        "HB:dump: ==========================================================\n"
        "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n"
        "HB:dump: ==========================================================\n"
        "HB:dump:        10.0.0.0         1         1         0         2\n"
        "HB:dump:   192.168.100.0         0         0         1         1\n"
        "HB:dump: ===========================================================\n"
        "HB:dump: Following subnets of this region are DOWN:\n"
        "HB:dump: 192.168.100.0\n"
        "HB:dump: >>>>> Region machines >>>>>\n"
        "HB:dump: machine[0]=n1\n"
        "HB:dump: machine[1]=n2\n"
        "HB:dump: <<<<< Region Machines <<<<<\n"
        "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n";
    EXPECT_EQ(log.all(), want);
}

TEST_F(RegMgrTest, TheSettingsDumpSaysYesForAnyTruncateValue) {
    // The parameters are copied, changed and set as a whole, so the fixture's other values stay.
    RegMgrParams p = daemon->params();
    p.truncateOnOpen = true;
    p.debugText = "D_HEARTBEAT";
    daemon->setParams(p);
    DefaultPrinterScope log(D_DAEMON);
    daemon->printConfig();
    EXPECT_NE(log.all().find("\ttruncate the log file on open: yes\n"), std::string::npos) << log.all();
    EXPECT_NE(log.all().find("\tdebug flags: D_HEARTBEAT\n"), std::string::npos) << log.all();
}

TEST_F(RegMgrTest, TheRegionNoticeCarriesTheRegionAsItIsWhenItRuns) {
    datum d{nullptr, 0};
    // The transaction is made before the region changes. It must read the region in do_command(),
    // or the decoded interval below would be 45 and not 12.
    RegMgrnotifyRESDOutboundTransaction tx;
    // Changed after the queueing.
    region->set("ADAPTER_HEARTBEAT_INTERVAL", "12");
    region->set_adapterHeartbeatInterval(12);
    {
        TqStream out(&d, XDR_ENCODE);
        tx.setStream(&out);
        tx.do_command();
        // The transaction outlives the stream, so it must let go of it before the scope ends.
        tx.setStream(nullptr);
        // The flush hands the encoded bytes to d, whose buffer the test frees at the end.
        out.xdrbuf_flush();
    }
    EXPECT_EQ(tx.getStatus(), 1);
    // The record types are registered first, because the decode gets a null pointer and has to
    // make the object itself from the type in the stream.
    tq_register_config_records();
    TqStream in(&d, XDR_DECODE);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    auto* r = dynamic_cast<TqRegion*>(e);
    ASSERT_NE(r, nullptr);
    std::string name;
    r->get_name(name);
    EXPECT_EQ(name, "r1");
    EXPECT_EQ(r->get_adapterHeartbeatInterval(), 12);
    EXPECT_EQ(r->get_adapterHeartbeatRetries(), 5);
    tq_release_element(e);
    std::free(d.dptr);
}

TEST_F(RegMgrTest, AMachineInNoRegionSendsNoNoticeAndDoesNotRetryIt) {
    // Two ways to be in no region: the key is empty, or it names a region that the cluster does
    // not have.
    for (const char* regionName : {"", "nowhere"}) {
        machine("rmhost")->setConfigKeys({"region"}, {regionName});
        datum d{nullptr, 0};
        RegMgrnotifyRESDOutboundTransaction tx;
        DefaultPrinterScope log(D_ALWAYS);
        {
            TqStream out(&d, XDR_ENCODE);
            tx.setStream(&out);
            tx.do_command();
            tx.setStream(nullptr);
        }
        std::free(d.dptr);
        EXPECT_EQ(tx.getStatus(), 0) << regionName;
        EXPECT_TRUE(tx.noRegion());
        // Another try would find the same configuration, so the transaction gives up at its first
        // failure.
        EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::GIVE_UP);
        EXPECT_NE(log.all().find("This machine is in no region of the configuration"), std::string::npos);
    }
    // A connection that failed is tried again while there is a region.
    RegMgrnotifyRESDOutboundTransaction tx;
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
}

TEST_F(RegMgrTest, RegionMgrInfoIsTriedThreeTimesAndCarriesNoBody) {
    RegMgrInfoOutboundTransAction tx;
    // reInit() is called after a failure, so two retries and then GIVE_UP make three tries in all.
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    for (int which = 0; which < 2; ++which) {
        datum d{nullptr, 0};
        {
            TqStream out(&d, XDR_ENCODE);
            RegMgrNotifyOutboundTransAction notify;
            RegMgrInfoOutboundTransAction info;
            // The cast gives both branches the common base type; two different transaction types
            // could not be chosen between otherwise.
            TransAction& tx = which ? static_cast<TransAction&>(info) : notify;
            tx.setStream(&out);
            tx.do_command();
            tx.setStream(nullptr);
            EXPECT_EQ(tx.getStatus(), 1);
            out.xdrbuf_flush();
        }
        // Nothing but the record's end: no item can be read.
        TqStream in(&d, XDR_DECODE);
        int v = 0;
        // Reading an int must fail for both, which shows that do_command() wrote no item into the
        // record.
        EXPECT_FALSE(tqwire::routeInt(in, v)) << which;
        std::free(d.dptr);
    }
}

namespace {

// The body of a RESDnotify: one string, or an int where the name belongs.
datum resdBody(const char* name) {
    datum d{nullptr, 0};
    TqStream out(&d, XDR_ENCODE);
    if (name) {
        string n(name);
        // The same call encodes and decodes and so needs a variable, not a temporary.
        out.route(n);
    } else {
        // The value itself does not matter; it only has to be something that cannot be read as a
        // name.
        int v = 7;
        tqwire::routeInt(out, v);
    }
    tqwire::endRecord(out);
    out.xdrbuf_flush();
    return d;
}

} // namespace

TEST_F(RegMgrTest, RESDnotifySwitchesTheResourceManagerAndResetsTheAdapters) {
    add("n1", "10.0.0.1");
    setStatus("10.0.0.1", HB_STATUS_UP);
    // The cases run in order on one daemon. An unreadable body and an empty name both leave rm1 in
    // place and the adapter up. Only the name rm2 switches the host, and with it the adapter goes
    // back to unknown.
    struct Case {
        const char* name;
        const char* host;
        HeartbeatStatus_t status;
    } cases[] = {{nullptr, "rm1", HB_STATUS_UP}, {"", "rm1", HB_STATUS_UP}, {"rm2", "rm2", HB_STATUS_UNKNOWN}};
    for (const Case& c : cases) {
        datum d = resdBody(c.name);
        {
            TqStream in(&d, XDR_DECODE);
            RESDnotifyInboundTransaction tx(in, machine("rmhost"));
            DefaultPrinterScope log(D_ALWAYS);
            tx.do_command();
            if (!c.name) {
                EXPECT_NE(log.all().find("RESD_NOTIFY: Can't receive RESD name from master."), std::string::npos);
            }
        }
        std::free(d.dptr);
        EXPECT_EQ(daemon->resourceManagerHost(), c.host) << (c.name ? c.name : "(int)");
        RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(const_cast<char*>("10.0.0.1"));
        EXPECT_EQ(a->adapterHeartbeatStatusValue(), c.status);
        a->rel_ref("test");
    }
    // The reset moved the tracker along with the record: 1/0/1/0 became 1/1/0/0.
    EXPECT_EQ(counts("10.0.0.0"), "1/1/0/0 up");
}

TEST_F(RegMgrTest, TheTableHasTheFourRequestsInOrder) {
    const auto& rows = regMgrCommands();
    // The size must be asserted first, because the loop below uses the same index for the four
    // wanted rows.
    ASSERT_EQ(rows.size(), 4u);
    const std::pair<int, const char*> want[] = {
        {120, "SendAllAdapters"}, {191, "AdapterStatus"}, {201, "RemoveStartdMonitoring"}, {193, "RESDnotify"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].code, want[i].first);
        EXPECT_STREQ(rows[i].name, want[i].second);
    }
    EXPECT_EQ(regMgrCommand(189), nullptr);
}

TEST_F(RegMgrTest, TheUnixPathIsFixedAtItsFirstUse) {
    daemon->settings().commDirectory = "/comm/one";
    // The text is copied. Keeping only the returned pointer would compare a buffer with itself if
    // the daemon wrote a new path into it.
    const std::string first = daemon->netprocessUnixPath();
    EXPECT_EQ(first, "/comm/one/region_mgr_stream");
    daemon->settings().commDirectory = "/comm/two";
    EXPECT_EQ(std::string(daemon->netprocessUnixPath()), first);
}

TEST(RegMgrDaemonAlone, WithoutAConfigurationThePortIs9680) {
    // There is no fixture here, so no cluster is set and the daemon has to fall back on its
    // defaults.
    RegMgrDaemon d;
    EXPECT_EQ(d.netprocessStreamPort(), 9680);
    EXPECT_EQ(d.transactionOrigin(), 11);
    EXPECT_STREQ(d.myDebugName(), "regm_debug");
    EXPECT_STREQ(d.netprocessService(), "RegionalManagerService");
    // No region: the heartbeat defaults.
    EXPECT_EQ(d.adapterHeartbeatInterval(), 30);
    EXPECT_EQ(d.adapterHeartbeatRetries(), 2);
    Machine::clearIndex();
}

TEST(RegMgrParamsTest, KeywordsAndTheirDefaults) {
    std::map<std::string, std::string> keys;
    // A key that is missing gives an empty string, which the reader must take as not set.
    auto get = [&](const std::string& k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    };
    RegMgrParams p = readRegMgrParams(get);
    EXPECT_EQ(p.streamPort, 9680);
    EXPECT_EQ(p.heartbeatPort, 9681);
    EXPECT_EQ(p.machineUpdateInterval, 300);
    EXPECT_EQ(p.logFile, "/var/talvoren/log/RegMgrLog");
    keys = {{"REGION_MGR_PORT", "9700"},
            {"ADAPTER_HEARTBEAT_PORT", "9701"},
            {"MACHINE_UPDATE_INTERVAL", "0"},
            {"LOG", "/l"},
            {"MAX_REGION_MGR_LOG", "5000"},
            {"REGION_MGR_TRUNC_LOG_ON_OPEN", "yes"},
            {"REGION_MGR_DEBUG", "D_HEARTBEAT, d_regmgr 0x40"},
            {"resource_mgr_list", "rm1 rm2"},
            {"TALVO_ADMIN", "ann,bob"}};
    p = readRegMgrParams(get);
    EXPECT_EQ(p.streamPort, 9700);
    EXPECT_EQ(p.heartbeatPort, 9701);
    // 0 or less is the default, never a stopped timer.
    EXPECT_EQ(p.machineUpdateInterval, 300);
    // Only the directory comes from the keyword: "/l" plus the fixed file name gives
    // "/l/RegMgrLog".
    EXPECT_EQ(p.logFile, "/l/RegMgrLog");
    EXPECT_EQ(p.maxLogBytes, 5000);
    EXPECT_TRUE(p.truncateOnOpen);
    // The text mixes a comma and a blank, upper and lower case, and names with a number.
    // D_PROGRESS is not named in it and is still in the result.
    EXPECT_EQ(p.debugFlags, D_PROGRESS | D_HEARTBEAT | D_DAEMON | D_STREAM);
    // One list is separated by a blank and the next by a comma; both give two names.
    EXPECT_EQ(p.resourceManagers, (std::vector<std::string>{"rm1", "rm2"}));
    EXPECT_EQ(p.administrators, (std::vector<std::string>{"ann", "bob"}));
}

// ---- enrolment and heartbeats -----------------------------------------------------------

namespace {

// A machine record with these interfaces as a startd sends it (one record
// in a counted buffer).
datum enrolmentOf(const char* host, const std::vector<TqAdapterInfo>& list) {
    // This machine is made directly and not taken from the index, so building the report does not
    // touch the record that the daemon keeps under the same name. The caller frees the buffer that
    // is returned.
    auto* m = new TqMachine(host);
    m->get_ref("test");
    m->setAdapterList(list);
    m->set_cpus(8);
    datum d{nullptr, 0};
    TqStream s(&d, XDR_ENCODE);
    // The word is 0x4B000078: 4 in the top four bits, 11 in the next four, and 120, the code of
    // SendAllAdapters in the command table. 11 is also what the daemon's transactionOrigin()
    // returns.
    s.setRouteFlag(4u << 28 | 11u << 24 | 120u);
    TqMachineRecord rec(m);
    Element* e = &rec;
    // These are EXPECT and not ASSERT, because an ASSERT returns without a value and this function
    // returns a datum.
    EXPECT_TRUE(tq_route_item(s, e));
    EXPECT_TRUE(s.xdrbuf_flush());
    m->rel_ref("test");
    return d;
}

TqAdapterInfo iface(const char* address, const char* netmask = "255.255.255.0", const char* name = "eth0") {
    TqAdapterInfo a;
    a.adapterName = name;
    a.interfaceName = "if-" + std::string(address);
    a.address = address;
    a.netmask = netmask;
    return a;
}

class RegMgrHeartbeatTest : public RegMgrTest {
protected:
    void SetUp() override {
        // The base must run first, as it makes the region and the daemon that are changed here.
        RegMgrTest::SetUp();
        // With an interval of 10 and 3 retries the tests can follow each missed heartbeat by hand.
        region->set_adapterHeartbeatInterval(10);
        region->set_adapterHeartbeatRetries(3);
        daemon->setLocalInterfaces({{"eth0", "10.0.0.100", "255.255.255.0"},
                                    {"eth1", "10.0.0.101", "255.255.255.0"},
                                    {"eth2", "192.168.7.1", "255.255.255.0"}});
        // The sink keeps each request with its target instead of sending it. It is locked because
        // the enrolments of the last fixture test call it from several threads.
        daemon->requestSink = [this](OutboundTransAction* tx, int target, const std::string& host) {
            std::lock_guard<std::mutex> g(sentLock);
            sent.push_back({target, host, tx});
        };
    }
    void TearDown() override {
        for (Sent& s : sent) {
            // The requests were never sent, so nobody else holds them. One reference taken and
            // given back frees each.
            s.tx->get_ref("test");
            s.tx->rel_ref("test");
        }
        // The sink refers to this fixture, so it is unset before the fixture goes.
        daemon->requestSink = nullptr;
        RegMgrTest::TearDown();
    }
    // The daemon only reads the buffer; it stays the test's to free whether the enrolment succeeds
    // or not.
    bool enrol(const char* host, const std::vector<TqAdapterInfo>& list) {
        datum d = enrolmentOf(host, list);
        const bool ok = daemon->enrolMachine(machine(host), d);
        std::free(d.dptr);
        return ok;
    }
    // A heartbeat takes two steps: the datagram is checked and queued with its arrival time, and
    // applyHeartbeats() then works off the queue.
    void heartbeat(const char* address, time_t at) {
        ASSERT_TRUE(daemon->takeHeartbeatDatagram("TQ_HB\n", 6, address, at));
        daemon->applyHeartbeats();
    }
    std::string status(const char* address) {
        RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress(address);
        if (!a) return "absent";
        std::string s = regMgrHeartbeatName(a->adapterHeartbeatStatusValue());
        s += "/" + std::to_string(a->missedHeartbeats);
        a->rel_ref("test");
        return s;
    }
    struct Sent {
        int target;
        std::string host;
        OutboundTransAction* tx;
    };
    std::mutex sentLock;
    std::vector<Sent> sent;
};

TEST_F(RegMgrHeartbeatTest, TheHeartbeatPayloadIsTheTagOverItsOwnLength) {
    // The tag is six characters with its newline, and anything may follow it. "TQ_HB" alone is too
    // short. The last case has a zero byte where the newline belongs; its length is given because
    // a plain literal would end at that byte.
    const struct {
        std::string payload;
        bool taken;
    } cases[] = {
        {"TQ_HB\n", true},
        {"TQ_HB\nand more after the tag", true},
        {std::string("TQ_HB\n") + std::string(80, 'x'), true},
        {"TQ_HB", false},
        {"", false},
        {"tq_hb\n", false},
        {std::string("TQ_HB\0\n", 7), false},
    };
    for (const auto& c : cases) {
        DefaultPrinterScope log(D_ALWAYS);
        EXPECT_EQ(daemon->takeHeartbeatDatagram(c.payload.data(), c.payload.size(), "10.0.0.1", 100), c.taken)
            << c.payload;
        if (!c.taken) {
            EXPECT_NE(log.all().find("Unknown string"), std::string::npos) << log.all();
        }
    }
    // Three of the seven datagrams were taken and queued. All count, although they come from one
    // address that no machine has enrolled.
    EXPECT_EQ(daemon->applyHeartbeats(), 3);
    // A stranger's control characters do not reach the log as they came.
    DefaultPrinterScope log(D_ALWAYS);
    daemon->takeHeartbeatDatagram("x\nHB: forged line", 17, "10.9.9.9", 1);
    EXPECT_NE(log.all().find("\"x.HB: forged line\""), std::string::npos) << log.all();
}

TEST_F(RegMgrHeartbeatTest, EnrolmentMonitorsTheUsableInterfacesAndPairsThemBySubnet) {
    ASSERT_TRUE(enrol("n1", {iface("10.0.0.1"), iface("0.0.0.0"), iface("10.0.0.2", "0.0.0.0"), iface("", ""),
                             iface("172.16.0.1"), iface("192.168.7.5", "255.255.255.0", "eth1")}));
    EXPECT_EQ(pathOrder(), (std::vector<std::string>{"10.0.0.1", "172.16.0.1", "192.168.7.5"}));
    EXPECT_EQ(status("10.0.0.1"), "HB_UNKNOWN/0");
    EXPECT_EQ(daemon->regionMachines(), std::vector<std::string>{"n1"});
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_UNKNOWN);
    // The reported values reached the machine.
    EXPECT_EQ(machine("n1")->get_cpus(), 8);
    // One map to the startd: each interface with every own interface of its
    // subnet, in the own list's order; 172.16.0.1 reaches none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, TQ_KIND_STARTD);
    EXPECT_EQ(sent[0].host, "n1");
    auto* map = dynamic_cast<AdapterHeartbeatMap*>(sent[0].tx);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map()->interval(), 10);
    EXPECT_EQ(map->map()->port(), 9681);
    EXPECT_EQ(map->map()->pairs(),
              (std::vector<TqAdapterHeartbeat::Pair>{
                  {"10.0.0.1", "10.0.0.100"}, {"10.0.0.1", "10.0.0.101"}, {"192.168.7.5", "192.168.7.1"}}));
    // The top byte 0xB4 holds 11 and then 4, the reverse of the word in enrolmentOf(), and 0xBE is
    // 190.
    EXPECT_EQ(map->routeFlag(), 0xB40000BEu);

    // A second enrolment starts from its own list alone.
    heartbeat("10.0.0.1", time(nullptr));
    ASSERT_TRUE(enrol("n1", {iface("10.0.0.3")}));
    EXPECT_EQ(pathOrder(), std::vector<std::string>{"10.0.0.3"});
    // The old records went with their counts, also the one that had just come up. The new one
    // starts as unknown, which gives 1/1/0/0.
    EXPECT_EQ(counts("10.0.0.0"), "1/1/0/0 up");
    // Another machine's address stays the first machine's.
    ASSERT_TRUE(enrol("n2", {iface("10.0.0.3"), iface("10.0.0.4")}));
    RegMgrAdapter* a = RegMgrAdapter::findAdapterByIpAddress("10.0.0.3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->machine(), machine("n1"));
    a->rel_ref("test");
    EXPECT_EQ(daemon->regionMachines(), (std::vector<std::string>{"n1", "n2"}));
}

TEST_F(RegMgrHeartbeatTest, AReportThatIsNotWholeChangesNothing) {
    ASSERT_TRUE(enrol("n1", {iface("10.0.0.1"), iface("10.0.0.2")}));
    datum d = enrolmentOf("n1", {iface("10.0.0.7")});
    // Cut: the scratch decode fails before the machine or the path change.
    for (int cut : {d.dsize - 1, d.dsize / 2, 4, 0}) {
        // The shortened datum points into the bytes of d, so only d is freed.
        datum part{d.dptr, cut};
        DefaultPrinterScope log(D_ALWAYS);
        EXPECT_FALSE(daemon->enrolMachine(machine("n1"), part)) << cut;
        EXPECT_NE(log.all().find("Error receiving machine context from Startd at n1"), std::string::npos);
        EXPECT_EQ(pathOrder(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"})) << cut;
        EXPECT_EQ(machine("n1")->adapterList().size(), 2u);
    }
    // Another machine's record is refused too.
    datum other = enrolmentOf("n9", {iface("10.0.0.9")});
    EXPECT_FALSE(daemon->enrolMachine(machine("n1"), other));
    EXPECT_EQ(pathOrder(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    std::free(d.dptr);
    std::free(other.dptr);
    daemon->removeStartdMonitoring(machine("n1"));
    EXPECT_TRUE(pathOrder().empty());
    EXPECT_TRUE(daemon->regionMachines().empty());
    // A second removal finds neither records nor a name and changes nothing.
    daemon->removeStartdMonitoring(machine("n1"));
    EXPECT_TRUE(daemon->regionMachines().empty());
}

TEST_F(RegMgrHeartbeatTest, ASilentInterfaceGoesDownOnTheThirdLateRunAndComesBackWithAHeartbeat) {
    ASSERT_TRUE(enrol("n1", {iface("10.0.0.1"), iface("10.0.0.2")}));
    const time_t t = 1000000;
    heartbeat("10.0.0.1", t);
    heartbeat("10.0.0.2", t);
    EXPECT_EQ(status("10.0.0.1"), "HB_UP/0");
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_UP);
    // Both came up: two entries, one event.
    EXPECT_EQ(daemon->statusChangeCount(), 2u);
    EXPECT_TRUE(daemon->statusChangeEvent().posted());
    // Taking the changes empties the queue and clears the event, so the runs below start from
    // nothing.
    daemon->takeStatusChanges();
    EXPECT_FALSE(daemon->statusChangeEvent().posted());

    // Runs every 10 s; only 10.0.0.1 is heard.
    const struct {
        time_t at;
        const char* silent;
    } runs[] = {
        {t + 10, "HB_UP/0"}, {t + 11, "HB_UP/1"}, {t + 21, "HB_UP/2"}, {t + 31, "HB_DOWN/3"}, {t + 41, "HB_DOWN/3"}};
    for (const auto& r : runs) {
        heartbeat("10.0.0.1", r.at);
        daemon->superviseAdapters(r.at);
        EXPECT_EQ(status("10.0.0.2"), r.silent) << r.at - t;
        EXPECT_EQ(status("10.0.0.1"), "HB_UP/0") << r.at - t;
    }
    // Queued once; the machine keeps its other interface and stays up.
    std::vector<RegMgrDaemon::StatusChange> changes = daemon->takeStatusChanges();
    EXPECT_EQ(changes, (std::vector<RegMgrDaemon::StatusChange>{{"n1", "10.0.0.2"}}));
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_UP);
    // The machine's own list carries the status too, not only the record in the path.
    EXPECT_EQ(machine("n1")->adapterList()[1].heartbeat, HB_STATUS_DOWN);

    // The last one silent too: the machine goes down in that run.
    for (time_t at : {t + 52, t + 62, t + 72}) daemon->superviseAdapters(at);
    EXPECT_EQ(status("10.0.0.1"), "HB_DOWN/3");
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_DOWN);
    EXPECT_EQ(counts("10.0.0.0"), "2/0/0/2 down");

    // A heartbeat brings its interface, the machine and the subnet back.
    daemon->takeStatusChanges();
    heartbeat("10.0.0.2", t + 80);
    EXPECT_EQ(status("10.0.0.2"), "HB_UP/0");
    EXPECT_EQ(machine("n1")->machineHeartbeatStatusValue(), HB_STATUS_UP);
    EXPECT_EQ(counts("10.0.0.0"), "2/0/1/1 up");
    EXPECT_EQ(daemon->takeStatusChanges(), (std::vector<RegMgrDaemon::StatusChange>{{"n1", "10.0.0.2"}}));
    // A steady heartbeat of an interface that is up queues nothing.
    heartbeat("10.0.0.2", t + 85);
    EXPECT_EQ(daemon->statusChangeCount(), 0u);
    // An unknown sender changes nothing.
    heartbeat("10.0.0.77", t + 86);
    EXPECT_EQ(daemon->statusChangeCount(), 0u);
}

TEST_F(RegMgrHeartbeatTest, TheReportGoesWholeToBothManagersWithEachMachineOnce) {
    ASSERT_TRUE(enrol("n1", {iface("10.0.0.1"), iface("10.0.0.2")}));
    ASSERT_TRUE(enrol("n2", {iface("10.0.0.3")}));
    heartbeat("10.0.0.1", 100);
    heartbeat("10.0.0.2", 100);
    heartbeat("10.0.0.3", 100);
    // The enrolments have sent their heartbeat maps already. These are freed and dropped so that
    // only the reports remain to be counted.
    for (Sent& s : sent) {
        s.tx->get_ref("test");
        s.tx->rel_ref("test");
    }
    sent.clear();
    std::vector<RegMgrDaemon::StatusChange> changes = daemon->takeStatusChanges();
    // Three interfaces came up, two of them on n1; the report must still name n1 once.
    ASSERT_EQ(changes.size(), 3u);
    changes.push_back({"nobody", "10.9.9.9"}); // no record: left out
    EXPECT_EQ(daemon->reportStatusChanges(changes), 2);
    ASSERT_EQ(sent.size(), 2u);
    // The words differ in the second hex digit only, 3 for TQ_KIND_CM and 12 for TQ_KIND_RESMGR.
    // The first is again 11, and 0xCE is 206.
    const unsigned words[] = {0xB30000CEu, 0xBC0000CEu};
    for (int k = 0; k < 2; ++k) {
        auto* r = dynamic_cast<SendHeartbeatStatus*>(sent[k].tx);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(sent[k].target, k == 0 ? TQ_KIND_CM : TQ_KIND_RESMGR);
        EXPECT_EQ(r->routeFlag(), words[k]);
        EXPECT_TRUE(r->complete());
        EXPECT_EQ(r->machineNames(), (std::vector<std::string>{"n1", "n2"}));
        // The buffer: a count, then each machine's name and record.
        datum d = r->data();
        TqStream s(&d, XDR_DECODE);
        int count = 0;
        ASSERT_TRUE(s.route(count));
        EXPECT_EQ(count, 2);
        for (const char* want : {"n1", "n2"}) {
            string name;
            ASSERT_TRUE(s.route(name));
            EXPECT_EQ(std::string(name.c_str()), want);
            // The decode makes a separate machine record with a reference for the caller, given
            // back after the checks.
            TqMachine* got = regMgrDecodeScratch(s, want);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->machineHeartbeatStatusValue(), HB_STATUS_UP);
            for (const TqAdapterInfo& a : got->adapterList()) EXPECT_EQ(a.heartbeat, HB_STATUS_UP) << a.address;
            got->rel_ref("test");
        }
    }
    // Without changes there is no report to send.
    EXPECT_EQ(daemon->reportStatusChanges({}), 0);
}

TEST_F(RegMgrHeartbeatTest, AnOwnInterfaceDownIsMailedOnceUntilItIsSeenUp) {
    MailRecorder mail;
    std::vector<RegMgrLocalInterface> down = {{"eth1", "10.0.0.101", "255.255.255.0"}};
    int answer = 1;
    // The source replaces the look at the system's interfaces. It refers to two local variables,
    // which lets the test change the answer between checks, and it must be unset before they go
    // out of scope.
    daemon->downInterfaceSource = [&](std::vector<RegMgrLocalInterface>* out) {
        *out = down;
        return answer;
    };
    daemon->checkDownRegMgrInterfaces(1000);
    EXPECT_EQ(daemon->downRegMgrInterfaces(), std::vector<std::string>{"eth1"});
    // Within one interval: not checked again; later: not mailed again.
    daemon->checkDownRegMgrInterfaces(1005);
    daemon->checkDownRegMgrInterfaces(1020);
    std::vector<std::string> mails = mail.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Talvo_region_mgr: The region manager interface eth1 with IP address 10.0.0.101 "
                            "connected to subnet 10.0.0.0 is down.\n"),
              std::string::npos)
        << mails[0];
    // A failed check changes nothing; all up empties the list.
    answer = -1;
    daemon->checkDownRegMgrInterfaces(1040);
    EXPECT_EQ(daemon->downRegMgrInterfaces(), std::vector<std::string>{"eth1"});
    answer = 0;
    down.clear();
    daemon->checkDownRegMgrInterfaces(1060);
    EXPECT_TRUE(daemon->downRegMgrInterfaces().empty());
    answer = 1;
    down = {{"eth1", "10.0.0.101", "255.255.255.0"}};
    daemon->checkDownRegMgrInterfaces(1080);
    // The check at 1060 saw eth1 up and took it off the list, so its next failure counts as new
    // and brings the second mail.
    EXPECT_EQ(mail.mails().size(), 2u);
    daemon->downInterfaceSource = nullptr;
}

// Enrolments (machine lock, then the path), supervision runs (the path,
// then the machines), heartbeats and dumps side by side: one lock order, so
// the threads all finish (a cycle would hang here until the test's time-out).
TEST_F(RegMgrHeartbeatTest, EnrolmentsHeartbeatsAndSupervisionRunSideBySide) {
    // The records are looked up once before the threads start, so the threads share records that
    // exist.
    for (const char* h : {"n1", "n2", "n3"}) machine(h);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const char* hosts[] = {"n1", "n2", "n3"};
    for (int k = 0; k < 3; ++k)
        threads.emplace_back([&, k] {
            const std::string a = "10.0.0." + std::to_string(10 + k), b = "10.0.0." + std::to_string(20 + k);
            // Each thread encodes its report once and enrols it 200 times, so enrolMachine() must
            // leave the bytes as they are.
            datum d = enrolmentOf(hosts[k], {iface(a.c_str()), iface(b.c_str())});
            for (int i = 0; i < 200; ++i) daemon->enrolMachine(machine(hosts[k]), d);
            std::free(d.dptr);
        });
    threads.emplace_back([&] {
        for (time_t t = 1; !stop.load(); t += 7) daemon->superviseAdapters(t);
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Only the addresses ending in 10, 11 and 12 are heard, one per host. Those ending in
            // 20 to 22 stay silent, so the supervision has late interfaces to deal with.
            const std::string a = "10.0.0." + std::to_string(10 + i % 3);
            daemon->takeHeartbeatDatagram("TQ_HB\n", 6, a, i);
            daemon->applyHeartbeats();
            daemon->takeStatusChanges();
        }
    });
    // The first three threads end by themselves. The other two loop until stop is set, so they can
    // be joined only after it.
    for (int k = 0; k < 3; ++k) threads[k].join();
    stop.store(true);
    for (size_t k = 3; k < threads.size(); ++k) threads[k].join();
    // Three hosts with two interfaces each make six records: none was lost and none doubled.
    EXPECT_EQ(pathOrder().size(), 6u);
    EXPECT_EQ(daemon->regionMachines().size(), 3u);
}

TEST(TqAdapterHeartbeatTest, ThePairListKeepsItsOrderOnTheWireAndTheLastReferenceFreesIt) {
    auto* map = new TqAdapterHeartbeat();
    map->get_ref("test");
    map->setInterval(15);
    map->setPort(9681);
    map->insertHeartbeatPair("10.0.0.1", "10.0.0.100");
    map->insertHeartbeatPair("10.0.0.2", "10.0.0.100");
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        ASSERT_TRUE(map->routeFastPath(s));
        ASSERT_TRUE(s.xdrbuf_flush());
    }
    auto* got = new TqAdapterHeartbeat();
    got->get_ref("test");
    // A pair that is already there survives the decode and ends up behind the decoded ones, as the
    // expected list shows.
    got->insertHeartbeatPair("held", "before");
    {
        TqStream s(&d, XDR_DECODE);
        ASSERT_TRUE(got->routeFastPath(s));
    }
    EXPECT_EQ(got->interval(), 15);
    EXPECT_EQ(got->port(), 9681);
    EXPECT_EQ(got->pairs(), (std::vector<TqAdapterHeartbeat::Pair>{
                                {"10.0.0.1", "10.0.0.100"}, {"10.0.0.2", "10.0.0.100"}, {"held", "before"}}));
    // A cut buffer is refused.
    datum part{d.dptr, d.dsize - 4};
    auto* cut = new TqAdapterHeartbeat();
    cut->get_ref("test");
    {
        TqStream s(&part, XDR_DECODE);
        EXPECT_FALSE(cut->routeFastPath(s));
    }
    cut->rel_ref("test");
    std::free(d.dptr);
    // Both calls return the new count: 2 after the second reference, then 1 and 0. At 0 the object
    // frees itself, so map must not be used after that.
    EXPECT_EQ(map->get_ref("test"), 2);
    EXPECT_EQ(map->display_ref(), 2);
    EXPECT_EQ(map->rel_ref("test"), 1);
    EXPECT_EQ(map->rel_ref("test"), 0);
    got->rel_ref("test");
    // Giving back a reference that was never taken ends the process. The macro runs the block in a
    // child process, so the test itself goes on.
    EXPECT_DEATH(
        {
            auto* m = new TqAdapterHeartbeat();
            m->rel_ref("test");
        },
        "");
}

TEST(TqAdapterListTest, TheWordsCarryWholeInterfacesOnly) {
    std::vector<TqAdapterInfo> list = {iface("10.0.0.1"), iface("10.0.0.2", "255.255.0.0", "eth1")};
    // One status differs from the default, so the comparison also shows that the heartbeat status
    // is carried.
    list[1].heartbeat = HB_STATUS_DOWN;
    std::vector<TqAdapterInfo> back;
    ASSERT_TRUE(tq_adapters_from_words(tq_adapter_words(list), &back));
    EXPECT_EQ(back, list);
    std::vector<std::string> words = tq_adapter_words(list);
    // One word less leaves the second interface incomplete, and the whole list is refused, not
    // just its end.
    words.pop_back();
    EXPECT_FALSE(tq_adapters_from_words(words, &back));
    words = tq_adapter_words(list);
    // The fifth word does not accept this text, and a word that cannot be read refuses the list as
    // well.
    words[4] = "ready";
    EXPECT_FALSE(tq_adapters_from_words(words, &back));
    // The failed calls left the output as the first, successful one had filled it.
    EXPECT_EQ(back, list);
}

} // namespace
