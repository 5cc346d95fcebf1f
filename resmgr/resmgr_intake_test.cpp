// The resource manager's job key ranges in the "keys" file, the machine
// liveness of its records and the intake of the startds' and schedds'
// updates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "resmgr/JobKeySet.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrTransactions.h"
#include "resmgr/ResMgrUpdateQueues.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/log/logtest_util.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// A spool directory of its own, removed at the end.
class SpoolDir {
public:
    SpoolDir() {
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // literal.
        char t[] = "/tmp/tq_keys_XXXXXX";
        path = mkdtemp(t);
        // Retries of a held lock would otherwise take a real second each.
        SpoolListFile::setLockWait([](int) {});
    }
    ~SpoolDir() {
        // The wait function is static and would carry over into the next test; an empty one takes
        // it out again.
        SpoolListFile::setLockWait(nullptr);
        std::string cmd = "rm -rf '" + path + "'";
        // ADD_FAILURE records the failure without a return, so unlike the ASSERT macros it can be
        // used in a destructor.
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
    }
    std::string keys() const { return path + "/keys"; }
    // Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives
    // an empty string.
    std::string bytes() const {
        std::ifstream f(keys(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string path;
};

// The XDR form of the record the file holds, built by hand.
struct Xdr {
    std::string out;
    Xdr& i(uint32_t v) {
        // Highest byte first: 0x10000 becomes 00 01 00 00.
        for (int k = 3; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
        return *this;
    }
    // The length, the bytes, then zeros up to a multiple of four: "s1" becomes 00 00 00 02 73 31
    // 00 00. Padding by the size of the whole buffer works because everything before it already
    // fills whole units of four.
    Xdr& s(const std::string& v) {
        i(static_cast<uint32_t>(v.size()));
        out += v;
        while (out.size() % 4) out += '\0';
        return *this;
    }
};

// The whole "keys" file for these (name, start) pairs: the record mark of
// one last fragment, the version, the list flags 0 and 0, the mode 1, then
// each set as its key (the integer element 0), its sub-type and its two
// fields, and the end marker.
std::string keysFile(const std::vector<std::pair<std::string, int>>& sets) {
    Xdr body;
    body.i(204).i(0).i(0).i(1);
    for (const auto& [name, start] : sets) body.i(TQ_ELEM_INT).i(0).i(TQ_TYPE_JOB_KEY_SET).s(name).i(start);
    // The marker text has 21 bytes and so takes 4 + 24 with its length and padding. With its
    // element type that is 32 bytes, and with the four integers at the start the body of an empty
    // list has 48.
    body.i(TQ_ELEM_STRING).s(".end of context list.");
    Xdr file;
    // The top bit marks the last fragment and the rest is the body's length: 0x80000030 for the
    // empty list of 48 bytes. It has to be computed after the body is complete.
    file.i(0x80000000u | static_cast<uint32_t>(body.out.size()));
    return file.out + body.out;
}

std::string hex(const std::string& b) {
    std::string o;
    char t[4];
    // The bytes are taken as unsigned; a signed 0x80 would be widened to ffffff80 and not fit the
    // buffer of two digits and the end.
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        o += t;
    }
    return o;
}

// Asks for the range as a schedd's request would, so a name that is not yet known is given one and
// the file is written. The manager's lock is held across the call and the read of the start, which
// is copied before the lock is given up. -1 stands for no range; real starts are positive.
int startOf(JobKeySetManager& m, const char* name) {
    m.lock().p("test", "job_key_set_manager");
    JobKeySet* k = m.getJobKeySet(string(name));
    int v = k ? k->_job_key_range_start : -1;
    m.lock().v("test", "job_key_set_manager");
    return v;
}

} // namespace

TEST(JobKeyRanges, TheFileIsMadeEmptyAndEveryNewScheddGetsTheLowestFreeRange) {
    SpoolDir dir;
    {
        JobKeySetManager m;
        m.spoolDirectory(string(dir.path.c_str()));
        EXPECT_EQ(m.loadJobKeySets(), 0);
        struct stat st {};
        ASSERT_EQ(stat(dir.keys().c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // An empty list is still a full record, 52 bytes with its mark. Both sides go through
        // hex() so that a mismatch prints readably.
        EXPECT_EQ(hex(dir.bytes()), hex(keysFile({})));

        EXPECT_EQ(startOf(m, "s1"), 0x10000);
        EXPECT_EQ(startOf(m, "s2"), 0x20000);
        // Each new schedd is saved at once: both are in the file while the manager is still alive.
        EXPECT_EQ(hex(dir.bytes()), hex(keysFile({{"s1", 0x10000}, {"s2", 0x20000}})));
        // A schedd that asks again gets its range from memory: the file
        // is not opened (its lock is not even tried).
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        EXPECT_EQ(startOf(m, "s1"), 0x10000);
        EXPECT_NE(log.all().find("job_key_range_start=0x10000> located."), std::string::npos) << log.all();
        EXPECT_EQ(log.all().find("Attempting to lock"), std::string::npos) << log.all();
    }
    // A restart reads the ranges back and hands none out twice.
    JobKeySetManager again;
    // The first manager is gone by now, so these two ranges can only come from the file.
    again.spoolDirectory(string(dir.path.c_str()));
    EXPECT_EQ(again.loadJobKeySets(), 0);
    EXPECT_EQ(again.sets().list.count, 2);
    EXPECT_EQ(startOf(again, "s2"), 0x20000);
    EXPECT_EQ(startOf(again, "s3"), 0x30000);
}

TEST(JobKeyRanges, AGapIsFilledAndAShorterListLeavesOnlyUnreadBytes) {
    SpoolDir dir;
    {
        std::ofstream f(dir.keys(), std::ios::binary);
        // Ranges 0x20000 and 0x40000 are left free between the three sets.
        f << keysFile({{"a", 0x10000}, {"b", 0x30000}, {"long-name-of-a-schedd.example.org", 0x50000}});
    }
    const size_t before = dir.bytes().size();
    JobKeySetManager m;
    m.spoolDirectory(string(dir.path.c_str()));
    ASSERT_EQ(m.loadJobKeySets(), 0);
    // The lowest gap is used, not the range after the highest one in use, which would be 0x60000.
    EXPECT_EQ(startOf(m, "c"), 0x20000);
    // Saving a shorter list: the new file holds the new record alone (a save
    // replaces the file whole), and the load reads it.
    m.lock().p("test", "k");
    // Empties the list in memory; the file keeps its sets until the save.
    m.destroyJobKeySets();
    ASSERT_EQ(m.openFile(), 0);
    m.addJobKeySet(new JobKeySet(string("only"), 0x40000));
    m.doSaveJobKeySets(m.sets());
    m.closeFile();
    m.lock().v("test", "k");
    // Makes sure the test means something: the new file of 76 bytes is shorter than the 156
    // before, so bytes left over from the old record would show in the comparison below.
    EXPECT_LT(keysFile({{"only", 0x40000}}).size(), before);
    EXPECT_EQ(dir.bytes(), keysFile({{"only", 0x40000}}));
    JobKeySetManager reader;
    reader.spoolDirectory(string(dir.path.c_str()));
    ASSERT_EQ(reader.loadJobKeySets(), 0);
    ASSERT_EQ(reader.sets().list.count, 1);
}

// Two resource managers on one spool directory (a fail-over): each reads
// the file again under its lock before it hands out a range, so neither
// gives a range the other gave, and a schedd keeps the range the other one
// gave it.
TEST(JobKeyRanges, TwoManagersOnOneSpoolNeverHandOutOneRangeTwice) {
    SpoolDir dir;
    JobKeySetManager a, b;
    // Both load the same empty list, so from here on neither knows from memory what the other one
    // hands out.
    a.spoolDirectory(string(dir.path.c_str()));
    b.spoolDirectory(string(dir.path.c_str()));
    ASSERT_EQ(a.loadJobKeySets(), 0);
    ASSERT_EQ(b.loadJobKeySets(), 0);
    EXPECT_EQ(startOf(a, "s1"), 0x10000);
    // From its own memory b would give 0x10000 again; it gets to 0x20000 because it finds s1 in
    // the file.
    EXPECT_EQ(startOf(b, "s2"), 0x20000);
    EXPECT_EQ(startOf(a, "s3"), 0x30000);
    EXPECT_EQ(startOf(a, "s2"), 0x20000) << "the range b gave is kept";
    EXPECT_EQ(startOf(b, "s1"), 0x10000);
    EXPECT_EQ(hex(dir.bytes()), hex(keysFile({{"s1", 0x10000}, {"s2", 0x20000}, {"s3", 0x30000}})));
}

TEST(JobKeyRanges, ALockHeldElsewhereIsTriedFiveTimesAndOnlyANewScheddGoesWithout) {
    SpoolDir dir;
    JobKeySetManager m;
    m.spoolDirectory(string(dir.path.c_str()));
    ASSERT_EQ(m.loadJobKeySets(), 0);
    // This range is given while the lock is still free, so that "known" is in memory before the
    // file is closed off.
    ASSERT_EQ(startOf(m, "known"), 0x10000);
    // Another process holds the file's lock.
    int ready[2];
    // The child writes a byte here once it has the lock; without it the parent could ask too early
    // and succeed.
    ASSERT_EQ(pipe(ready), 0);
    // The lock has to come from another process, as a lock taken with F_SETLK belongs to the
    // process as a whole.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(dir.keys().c_str(), O_RDWR);
        // The zeroed l_start and l_len make the lock cover the whole file.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // _exit ends the child without the exit handlers and output buffers it copied from the
        // parent. The parent sees the failure as a read of 0 bytes.
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // Keeps the process, and with it the lock, until the parent kills it.
        pause();
        _exit(0);
    }
    // With the parent's own write end closed, the read below returns 0 instead of blocking when
    // the child ends without writing.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int waits = 0;
    // Takes the place of SpoolDir's empty wait and adds up the seconds asked for. SpoolDir's
    // destructor removes it.
    SpoolListFile::setLockWait([&](int s) { waits += s; });
    {
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        EXPECT_EQ(startOf(m, "newcomer"), -1);
        const std::string& l = log.all();
        EXPECT_NE(l.find("Attempt 5 out of 5 to lock " + dir.keys() + " did not succeed"), std::string::npos) << l;
        EXPECT_NE(l.find("Failed to acquire a lock on " + dir.keys() + " after 5 attempts"), std::string::npos);
        EXPECT_NE(l.find("Make sure " + dir.keys() + " is not already locked by some other process"),
                  std::string::npos);
        EXPECT_NE(l.find("getJobKeySet() ERROR - Stream is not available."), std::string::npos);
        // The wait follows the fifth attempt as well, so the sum is 5 and not 4.
        EXPECT_EQ(waits, 5) << "one second after every attempt";
    }
    // The holder still has the lock here: a known schedd is answered from memory.
    EXPECT_EQ(startOf(m, "known"), 0x10000);
    kill(holder, SIGKILL);
    // The kernel drops the lock when the process ends, so waiting for that end makes sure the next
    // attempt finds the file free.
    waitpid(holder, nullptr, 0);
    // The refused request used up no range: the next one after 0x10000 is still free.
    EXPECT_EQ(startOf(m, "newcomer"), 0x20000);
}

TEST(JobKeyRanges, WhenEveryRangeIsTakenANewScheddGetsNone) {
    SpoolDir dir;
    JobKeySetManager m;
    m.spoolDirectory(string(dir.path.c_str()));
    ASSERT_EQ(m.loadJobKeySets(), 0);
    // The sets go straight into memory, without 32767 saves. The counter is a long long because
    // the step past the last start, 0x7FFF0000 + 0x10000, no longer fits an int.
    for (long long s = JobKeySet::FIRST_START; s <= JobKeySet::LAST_START; s += JobKeySet::RANGE)
        m.addJobKeySet(new JobKeySet(string(("s" + std::to_string(s)).c_str()), static_cast<int>(s)));
    EXPECT_EQ(m.sets().list.count, 32767);
    DefaultPrinterScope log(D_ALWAYS);
    EXPECT_EQ(startOf(m, "one-too-many"), -1);
    EXPECT_NE(log.all().find("getJobKeySet() ERROR - Ran out of free JobKeySets."), std::string::npos);
}

// ---- liveness and intake ---------------------------------------------------------------

namespace {

class ResMgrIntake : public ::testing::Test {
protected:
    void SetUp() override {
        Machine::clearIndex();
        // The machines read the time from `now`, so a test moves it by hand and the limits come
        // out to the second.
        ResMgrMachine::setClock([this] { return now; });
        daemon = new ResMgrDaemon();
        ResMgrParams p;
        p.comm = "/tmp/comm";
        p.clusterMachines = {"s1", "n1", "n2"};
        daemon->setParams(p);
        // Comes after setParams, so that it works on the parameters given above.
        daemon->init_params();
    }
    void TearDown() override {
        delete daemon;
        // The clock refers to this fixture and is static, so it must be taken out before the
        // fixture is gone.
        ResMgrMachine::setClock(nullptr);
        Machine::clearIndex();
    }
    // The cast gives null when the record was made as a plain Machine, so the daemon has to be set
    // up first.
    ResMgrMachine* machine(const char* name) { return dynamic_cast<ResMgrMachine*>(Machine::get_machine(name)); }

    // A StartdInfo datum: the machine group instance, then the record.
    static std::string startdDatum(const char* name, const std::string& state, int configTime, int cpus = 4) {
        auto* m = new TqMachine(name);
        m->get_ref("test");
        m->set_startd_state(state);
        m->set_startd_configtime(configTime);
        m->set_cpus(cpus);
        datum d{nullptr, 0};
        {
            TqStream s(&d, XDR_ENCODE);
            TqMachineGroupInstance inst;
            inst.get_ref("test");
            inst.setGroupName("default");
            // The instance carries the same number of cpus as the record, so machines that report
            // equal values describe equal instances.
            inst.setAttribute("Cpus", std::to_string(cpus));
            TqMachineRecord rec(m);
            Element* i = &inst;
            Element* e = &rec;
            // The instance has to go ahead of the record. EXPECT is used because ASSERT needs a
            // function that returns void.
            EXPECT_TRUE(tq_route_item(s, i) && tq_route_item(s, e) && s.xdrbuf_flush());
        }
        m->rel_ref("test");
        // The length is given explicitly because XDR data contains zero bytes. When nothing was
        // written the result is empty.
        std::string out(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        return out;
    }
    static std::string scheddDatum(const char* name, int drainState) {
        datum d{nullptr, 0};
        {
            TqStream s(&d, XDR_ENCODE);
            string n(name);
            s.route(n);
            // Twelve integers follow the name. All are 0 except the one at index 10, which carries
            // the state the tests vary.
            for (int i = 0; i < 12; ++i) {
                int v = i == 10 ? drainState : 0;
                s.route(v);
            }
            s.xdrbuf_flush();
        }
        std::string out(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        return out;
    }
    // Runs an update through the machine's own queue.
    template <class Local>
    void update(ResMgrMachine* m, const std::string& bytes) {
        // The extra byte keeps malloc from being asked for 0 bytes; the datum's size leaves it
        // out. The buffer, the datum and the transaction are handed over and not freed here.
        auto* d = new datum{static_cast<char*>(std::malloc(bytes.size() + 1)), static_cast<int>(bytes.size())};
        memcpy(d->dptr, bytes.data(), bytes.size());
        daemon->queueLocal(m, new Local(m, d));
        // The update runs on another thread, so the caller may look at the machine once the queues
        // are idle. On a timeout the ASSERT leaves this function, not the calling test.
        ASSERT_TRUE(daemon->updateQueues().waitIdle(5000));
    }

    time_t now = 1000000;
    ResMgrDaemon* daemon = nullptr;
};

} // namespace

TEST_F(ResMgrIntake, SilenceOfExactlyOneIntervalKeepsAMachineAndOneSecondMoreTakesItDown) {
    const int T = 30;
    ResMgrMachine* n1 = machine("n1");
    ResMgrMachine* n2 = machine("n2");
    update<StartdInfoLocalTransaction>(n1, startdDatum("n1", "Idle", 5));
    n1->writeLock("test");
    // Set by hand, so that one takedown has three flags to clear: the startd's, the schedd's and
    // the connection.
    n1->set_connected(1);
    n1->setFlags(ResMgrMachine::SCHEDD_UP);
    n1->writeUnlock("test");
    ASSERT_NE(n1->flags() & ResMgrMachine::STARTD_UP, 0);
    // The silence is now exactly 30 seconds, from 1000000 to 1000030; the limit itself still
    // counts as alive.
    now += T;
    {
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        daemon->monitor_machines(T);
        EXPECT_NE(n1->flags() & ResMgrMachine::STARTD_UP, 0) << log.all();
        EXPECT_EQ(log.all().find("resd_machine n1 down"), std::string::npos);
    }
    // 31 seconds of silence, the first value over the limit.
    now += 1;
    DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
    daemon->monitor_machines(T);
    const std::string& l = log.all();
    EXPECT_NE(l.find("resd_machine n1 down"), std::string::npos) << l;
    EXPECT_EQ(n1->flags() & (ResMgrMachine::STARTD_UP | ResMgrMachine::CONNECTED | ResMgrMachine::SCHEDD_UP), 0);
    EXPECT_EQ(n1->startdState(), "Down");
    EXPECT_EQ(n1->scheddState(), ResMgrMachine::SCHEDD_DOWN_STATE);
    EXPECT_EQ(n1->updateStamp(), now) << "a machine taken down gets a fresh stamp";
    EXPECT_NE(l.find("Send TQR_MACHINE_DOWN_EVENT for machine n1"), std::string::npos);
    EXPECT_NE(l.find("Send TQR_JOB_MGR_DOWN_EVENT"), std::string::npos);
    // A machine that never sent anything is never taken down.
    EXPECT_EQ(l.find("n2"), std::string::npos) << l;
    EXPECT_EQ(n2->flags() & ResMgrMachine::NEW_RECORD, ResMgrMachine::NEW_RECORD);
    // A schedd already down sends no second event.
    DefaultPrinterScope again(D_ALWAYS | D_DAEMON);
    // The state is changed under the machine's write lock, as in the direct changes above.
    n1->writeLock("test");
    n1->schedd_down();
    n1->writeUnlock("test");
    EXPECT_EQ(again.all().find("JOB_MGR_DOWN"), std::string::npos);
}

// The rows share one machine and run in order. A config time that differs from the stored one
// raises the config event, so 5 does at first, the next two 5s give update events, 6 raises it
// again and the last 6 does not.
TEST_F(ResMgrIntake, StartdInfoRaisesAConfigChangeThenUpdatesAndStoresDrainAsIdle) {
    ResMgrMachine* n1 = machine("n1");
    struct Step {
        std::string state;
        int configTime;
        const char* event;
        const char* stored;
    } steps[] = {
        {"Idle", 5, "TQR_MACHINE_CONFIG_EVENT", "Idle"},  {"Running", 5, "TQR_MACHINE_UPDATE_EVENT", "Running"},
        {"Drain", 5, "TQR_MACHINE_UPDATE_EVENT", "Idle"}, {"Flush", 6, "TQR_MACHINE_CONFIG_EVENT", "Idle"},
        {"Busy", 6, "TQR_MACHINE_UPDATE_EVENT", "Busy"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        update<StartdInfoLocalTransaction>(n1, startdDatum("n1", s.state, s.configTime));
        EXPECT_NE(log.all().find(std::string("Send ") + s.event + " for machine n1"), std::string::npos) << log.all();
        EXPECT_EQ(n1->startdState(), s.stored);
        EXPECT_EQ(n1->updateStamp(), now);
        EXPECT_NE(n1->flags() & ResMgrMachine::STARTD_UP, 0);
    }
    // Every machine of one kind lands in one instance of its group.
    update<StartdInfoLocalTransaction>(machine("n2"), startdDatum("n2", "Idle", 1));
    TqMachineGroup* g = daemon->machineGroup("default");
    EXPECT_EQ(g->instanceCount(), 1);
    // A record that does not decode changes nothing and sends no event.
    DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
    // Config time 9 is new, so this report would raise a config event if it were taken. The 8
    // bytes cut off come from the end, so the record is hit and the instance before it stays
    // whole.
    std::string cut = startdDatum("n1", "Idle", 9);
    update<StartdInfoLocalTransaction>(n1, cut.substr(0, cut.size() - 8));
    EXPECT_EQ(log.all().find("TQR_MACHINE"), std::string::npos) << log.all();
}

TEST_F(ResMgrIntake, ConsumableCpusAreBoundedByWhatTheStartdReports) {
    ResMgrParams p = daemon->params();
    p.enforcedResources = {"ConsumableCpus", "ConsumableVirtualMemory"};
    daemon->setParams(p);
    struct Case {
        const char* resources;
        int reported;
        long long expect;
    } cases[] = {
        {"ConsumableCpus(8)", 4, 4},
        {"ConsumableCpus(2)", 4, 2},
        {"ConsumableCpus(ALL)", 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        ResMgrMachine* n1 = machine("n1");
        n1->writeLock("test");
        // The configuration has to be in place before resdInit, which makes the resources from it.
        // The report that follows then sets the bound.
        n1->setConfigKeys({"resources"}, {c.resources});
        n1->resdInit("n1");
        n1->writeUnlock("test");
        update<StartdInfoLocalTransaction>(n1, startdDatum("n1", "Idle", 1, c.reported));
        ASSERT_NE(n1->getResource("ConsumableCpus"), nullptr);
        EXPECT_EQ(n1->getResource("ConsumableCpus")->initial, c.expect);
    }
    // No swap: virtual memory is bounded by all the real memory.
    ResMgrMachine* n1 = machine("n1");
    n1->writeLock("test");
    n1->setConfigKeys({"resources"}, {"ConsumableVirtualMemory(64 gb)"});
    n1->resdInit("n1");
    n1->set_total_real_memory(2048);
    // With swap at 0 the bound is the real memory of 2048, well below the 64 gb configured.
    n1->set_swap_space(0);
    n1->correctResources();
    n1->writeUnlock("test");
    EXPECT_EQ(n1->getResource("ConsumableVirtualMemory")->initial, 2048);
    // The flag records that the configured value was not kept.
    EXPECT_TRUE(n1->getResource("ConsumableVirtualMemory")->changed);
}

TEST_F(ResMgrIntake, ScheddInfoWithStateZeroActsAsAResetAndAFencedOneIsReadAndDropped) {
    ResMgrMachine* s1 = machine("s1");
    {
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        // State 0 from a schedd that was not up brings it up and queues its registrations.
        update<ScheddInfoLocalTransaction>(s1, scheddDatum("s1", 0));
        EXPECT_NE(log.all().find("Schedd on machine s1 is up"), std::string::npos) << log.all();
        EXPECT_NE(log.all().find("Send TQR_JOB_MGR_UP_EVENT"), std::string::npos);
        EXPECT_NE(s1->flags() & ResMgrMachine::SCHEDD_UP, 0);
        EXPECT_NE(s1->flags() & ResMgrMachine::REGISTRATIONS_QUEUED, 0);
        EXPECT_NE(s1->flags() & ResMgrMachine::CONNECTED, 0);
    }
    {
        // Draining: the schedd goes down.
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        update<ScheddInfoLocalTransaction>(s1, scheddDatum("s1", 2));
        EXPECT_NE(log.all().find("Send TQR_JOB_MGR_DOWN_EVENT"), std::string::npos) << log.all();
        EXPECT_EQ(s1->flags() & ResMgrMachine::SCHEDD_UP, 0);
    }
    // The same report that brought the schedd up in the first block now has to leave it down.
    s1->setFenced(true);
    DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
    update<ScheddInfoLocalTransaction>(s1, scheddDatum("s1", 0));
    EXPECT_NE(log.all().find("SCHEDD update for \"s1\" discarded. Schedd has been fenced."), std::string::npos)
        << log.all();
    EXPECT_EQ(s1->flags() & ResMgrMachine::SCHEDD_UP, 0);
}

// A heartbeat entry of a machine this resource manager does not know is
// read whole and dropped: the entries behind it are still taken.
TEST_F(ResMgrIntake, HeartbeatStatusSkipsAnUnknownMachineAndTakesADownOneDown) {
    ResMgrMachine* n1 = machine("n1");
    update<StartdInfoLocalTransaction>(n1, startdDatum("n1", "Idle", 1));
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        int count = 2;
        s.route(count);
        // The unknown machine comes first on purpose: n1's entry is reached only if the stranger's
        // record was read to its exact end.
        for (const char* name : {"stranger.example", "n1"}) {
            string n(name);
            s.route(n);
            auto* m = new TqMachine(name);
            m->get_ref("test");
            m->set_startd_state("Down");
            TqMachineRecord rec(m);
            Element* e = &rec;
            tq_route_item(s, e);
            m->rel_ref("test");
        }
        s.xdrbuf_flush();
    }
    std::string bytes(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
    // The report runs in the queue of s1, the machine that sent it, and changes n1 from there.
    update<HeartbeatStatusLocalTransaction>(machine("s1"), bytes);
    EXPECT_NE(log.all().find("machine stranger.example is not known; its entry is skipped"), std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("Send TQR_MACHINE_DOWN_EVENT for machine n1"), std::string::npos) << log.all();
    EXPECT_EQ(n1->flags() & ResMgrMachine::STARTD_UP, 0);
    // find_machine looks without making a record, unlike get_machine, so the check does not create
    // what it looks for.
    EXPECT_EQ(Machine::find_machine("stranger.example", 0), nullptr) << "no record is made for it";
}

// Of a heartbeat report only the heartbeat states are taken: the region
// manager's copy of the startd's values does not undo the startd's reports,
// and a report that is not whole changes no machine.
TEST_F(ResMgrIntake, HeartbeatStatusTakesTheHeartbeatStatesOfAWholeReportOnly) {
    ResMgrMachine* n1 = machine("n1");
    update<StartdInfoLocalTransaction>(n1, startdDatum("n1", "Idle", 1));
    const int cpus = n1->get_cpus();
    auto reportOf = [cpus](HeartbeatStatus_t adapter) {
        datum d{nullptr, 0};
        TqStream s(&d, XDR_ENCODE);
        int count = 1;
        s.route(count);
        string n("n1");
        s.route(n);
        auto* m = new TqMachine("n1");
        m->get_ref("test");
        // A number other than the startd's (4 + 7 = 11), so that a copy of it into the machine
        // would show.
        m->set_cpus(cpus + 7);
        TqAdapterInfo a;
        a.adapterName = "eth0";
        a.interfaceName = "n1";
        a.address = "10.0.0.1";
        a.netmask = "255.255.255.0";
        a.heartbeat = adapter;
        m->setAdapterList({a});
        m->setMachineHeartbeatStatusValue(HB_STATUS_UP);
        TqMachineRecord rec(m);
        Element* e = &rec;
        tq_route_item(s, e);
        m->rel_ref("test");
        s.xdrbuf_flush();
        std::string bytes(d.dptr, static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        return bytes;
    };
    update<HeartbeatStatusLocalTransaction>(machine("s1"), reportOf(HB_STATUS_UP));
    ASSERT_EQ(n1->adapterList().size(), 1u);
    EXPECT_EQ(n1->adapterList()[0].heartbeat, HB_STATUS_UP);
    EXPECT_EQ(n1->machineHeartbeatStatusValue(), HB_STATUS_UP);
    EXPECT_EQ(n1->get_cpus(), cpus);
    EXPECT_NE(n1->flags() & ResMgrMachine::STARTD_UP, 0);
    const std::string down = reportOf(HB_STATUS_DOWN);
    // Cutting 5 bytes ends the report inside a unit of four; the parts before the cut still decode
    // and must not be applied by themselves.
    update<HeartbeatStatusLocalTransaction>(machine("s1"), down.substr(0, down.size() - 5));
    EXPECT_EQ(n1->adapterList()[0].heartbeat, HB_STATUS_UP) << "a cut report changed the machine";
    // The same bytes, whole this time, are taken, so the refusal above was due to the cut alone.
    update<HeartbeatStatusLocalTransaction>(machine("s1"), down);
    EXPECT_EQ(n1->adapterList()[0].heartbeat, HB_STATUS_DOWN);
}

// The startd's adapter list: the record's values and an adapter event, also
// when the record does not decode.
TEST_F(ResMgrIntake, SendAllAdaptersUpdatesTheRecordAndAlwaysSendsTheAdapterEvent) {
    ResMgrMachine* n1 = machine("n1");
    // Just the record, without the group instance that startdDatum puts ahead of it.
    auto recordOnly = [](const char* name, int cpus) {
        auto* m = new TqMachine(name);
        m->get_ref("test");
        m->set_cpus(cpus);
        datum d{nullptr, 0};
        {
            TqStream s(&d, XDR_ENCODE);
            TqMachineRecord rec(m);
            Element* e = &rec;
            tq_route_item(s, e);
            s.xdrbuf_flush();
        }
        m->rel_ref("test");
        std::string out(d.dptr, static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        return out;
    };
    // The second row sends a record named n2 through n1's queue. It is refused with a logged
    // error, but the adapter event for n1 is sent all the same.
    for (const auto& [bytes, decodes] :
         {std::pair{recordOnly("n1", 12), true}, std::pair{recordOnly("n2", 3), false}}) {
        DefaultPrinterScope log(D_ALWAYS | D_DAEMON);
        update<SendAllAdaptersLocalTransaction>(n1, bytes);
        EXPECT_NE(log.all().find("Send TQR_MACHINE_UPDATE_ADAPTER_EVENT for machine n1"), std::string::npos)
            << log.all();
        // Compares two truths: the error text is absent exactly when the row is expected to
        // decode.
        EXPECT_EQ(log.all().find("Error receiving machine context") == std::string::npos, decodes) << log.all();
        EXPECT_EQ(n1->get_cpus(), 12) << "a record of another machine changes nothing";
    }
}

// The updates of one machine run one at a time and in order; different
// machines' updates run side by side.
TEST(ResMgrUpdateQueuesOrder, OneMachineInOrderManyMachinesAtOnce) {
    Machine::clearIndex();
    // No daemon is made here, so the allocator is set by hand; without it the casts below would
    // give null.
    Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
    // One lock for the whole map, since the updates of different machines add entries to it at the
    // same time.
    std::mutex lock;
    std::map<std::string, std::vector<int>> seen;
    // An update that carries no data and only notes its number under its machine's name, so that
    // the order of the runs can be read afterwards.
    class Probe : public ResMgrLocalTransaction {
    public:
        Probe(ResMgrMachine* m, int n, std::mutex& l, std::map<std::string, std::vector<int>>& s)
            : ResMgrLocalTransaction(20, m, nullptr), n_(n), l_(l), s_(s) {}
        void do_command() override {
            std::lock_guard<std::mutex> g(l_);
            s_[machine()->name().c_str()].push_back(n_);
        }

    private:
        int n_;
        std::mutex& l_;
        std::map<std::string, std::vector<int>>& s_;
    };
    {
        // The queues are gone at the end of this block, so the map can be read below without the
        // lock.
        ResMgrUpdateQueues q(4);
        std::vector<ResMgrMachine*> ms;
        for (int i = 0; i < 20; ++i)
            ms.push_back(dynamic_cast<ResMgrMachine*>(Machine::get_machine(("m" + std::to_string(i)).c_str())));
        // The number is the outer loop, so the updates of all machines are mixed: between two
        // updates of one machine stand those of the 19 others.
        for (int n = 0; n < 50; ++n)
            for (ResMgrMachine* m : ms) ASSERT_TRUE(q.enqueue(m, new Probe(m, n, lock, seen)));
        ASSERT_TRUE(q.waitIdle(10000));
        // 20 machines with 50 updates each.
        EXPECT_EQ(q.ran(), 1000);
    }
    ASSERT_EQ(seen.size(), 20u);
    for (const auto& [name, order] : seen) {
        // Checked before the loop, which reads 50 elements by index.
        ASSERT_EQ(order.size(), 50u) << name;
        for (int n = 0; n < 50; ++n) EXPECT_EQ(order[n], n) << name;
    }
    // The allocator is static and would otherwise still be in place for tests that run later.
    Machine::_allocFcn = nullptr;
    Machine::clearIndex();
}
