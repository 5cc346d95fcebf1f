/*
 * Checks that configuration text, parsed and turned into a set of stanza records, survives a trip
 * through a System V shared memory segment into another process. The path in the two largest tests
 * is the same: a ConfigFileReader fills a ConfigFileSet, tq_build_stanza_set makes records of it,
 * tq_write_config_segment stores them between lock() and unlock(), and a forked child opens the
 * same key and decodes them. The child answers by exit code or through a pipe, because a gtest
 * failure recorded in it would not reach the parent. The other tests cover refused segments and,
 * in memory alone, replacement by name, multi-cluster flags, change marks and the configured
 * values of machines.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSegment.h"
#include "config/test_config_files.h"
#include "tqrapi/machine/TqMachine.h"

namespace {

// The forked children call this again, so it has to give the same key there as in the parent;
// otherwise a child would look for a different segment. The tests here use different numbers (1, 2
// and 5) and so do not meet each other's segments.
key_t seg_key(int n) { return tqtest::process_key(0x7C, n); }
using tqtest::KeyGuard;
using tqtest::TempFiles;

// The classes stand as zeta, alpha, default, so the sorted order checked below cannot come from
// the order of the text. The label default appears once as a class and once as a user: a label is
// unique within its type, not across the text.
constexpr const char* kConfig =
    "SPOOL = /var/spool/tq\n"
    "tq_cluster: type = cluster\n  schedd_list = $(HOST)\n"
    "zeta: type = class\n  max_jobs = 9\n"
    "alpha: type = class\n  max_jobs = 2\n"
    "default: type = class\n  max_jobs = 1\n"
    "default: type = user\n  default_class = alpha\n"
    "ops: type = group\n  admin = yes\n";

// Runs the whole way from files on disk to a reader in another process. Each exit code from 10 to
// 17 stands for one failed check in the child, so the status seen by the parent tells which one it
// was.
TEST(ConfigSegment, FilesReachAnotherProcessThroughTheSegment) {
    TempFiles tmp;
    ASSERT_FALSE(tmp.dir.empty());
    std::string cfg = tmp.write("talvo.config", kConfig);
    // The master file holds no stanzas itself. It names the configuration file, and
    // m.configFileList() hands that name to the reader below.
    std::string master = tmp.write("Talvo.cfg", "TalvoConfig = " + cfg + "\n");
    MasterConfigData m;
    std::string error;
    ASSERT_TRUE(read_master_config(master, &m, &error)) << error;

    ConfigFileReader reader;
    // Has to come before load(), which replaces $(HOST) in the cluster stanza. The segment then
    // carries the finished value: the child has no reader and still expects schedd_list to be cm1.
    reader.define("HOST", "cm1");
    ConfigFileSet files;
    std::vector<std::string> errors;
    ASSERT_TRUE(reader.load(m.configFileList(), &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    // One cluster, three classes, one user and one group make 6; the SPOOL line belongs to no
    // stanza and is not counted.
    EXPECT_EQ(set.size(), 6);
    // Default first, then name order.
    ASSERT_EQ(set.of(TQ_STANZA_CLASS).size(), 3u);
    EXPECT_EQ(set.of(TQ_STANZA_CLASS)[0]->name(), "default");
    EXPECT_EQ(set.of(TQ_STANZA_CLASS)[1]->name(), "alpha");
    EXPECT_EQ(set.of(TQ_STANZA_CLASS)[2]->name(), "zeta");

    // Declared ahead of seg and therefore destroyed after it, also when an ASSERT leaves the test
    // early.
    KeyGuard guard(seg_key(1));
    // The second argument is 1 for the object that sets the segment up and 0 for those that open
    // an existing one, as the child does.
    TqShmConfig seg(seg_key(1), 1, 0, 0);
    ASSERT_TRUE(seg.valid()) << seg.error();
    // Taken before the records are written and stored along with them. The isUpToDate() calls at
    // the end compare newly taken stats of the same sources with these.
    TqShmConfigStats now = tq_current_source_stats(m);
    ASSERT_EQ(seg.lock(), 0);
    ASSERT_TRUE(tq_write_config_segment(seg, now, set, &error)) << error;
    ASSERT_EQ(seg.unlock(), 0);
    // Mode 0744 is what marks a segment as complete. The writer has set it by now, while a fresh
    // segment has 0700 and is refused by readers.
    EXPECT_EQ(seg.getShmPerm(), 0744);

    pid_t pid = fork();
    if (pid == 0) {
        // A child that blocks, on the segment's lock for instance, is ended by SIGALRM after 10
        // seconds. WIFEXITED is then false and the test fails instead of hanging in waitpid().
        alarm(10);
        TqShmConfig r(seg_key(1), 0, 0, 0);
        TqStanzaSet got;
        std::string err;
        // _exit() ends the child without unwinding, so its inherited copies of guard and tmp do
        // not run their destructors while the parent still needs what they look after.
        if (!tq_read_config_segment(r, &got, &err)) _exit(10);
        if (got.size() != 6) _exit(11);
        std::string v;
        TqStanza* c = got.find(TQ_STANZA_CLUSTER, "tq_cluster");
        if (!c || !c->get("schedd_list", &v) || v != "cm1") _exit(12);
        // The values could be right in a plain TqStanza as well; the cast shows that decoding made
        // the derived type that belongs to the record.
        if (!dynamic_cast<TqCluster*>(c)) _exit(13);
        TqStanza* z = got.find(TQ_STANZA_CLASS, "zeta");
        if (!z || !z->get("max_jobs", &v) || v != "9") _exit(14);
        TqStanza* u = got.find(TQ_STANZA_USER, "default");
        if (!u || !u->get("default_class", &v) || v != "alpha") _exit(15);
        if (!got.find(TQ_STANZA_GROUP, "ops")) _exit(16);
        // Kinds without a stanza still get a buffer. The text fills four kinds (cluster, class,
        // user, group), yet six types are listed, and their order is part of what is checked.
        if (r.bufferTypes() != std::vector<int>{2, 9, 5, 117, 176, 3}) _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal has to
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The segment is current until a source changes.
    ASSERT_EQ(seg.attachShm(), 0);
    EXPECT_TRUE(seg.isUpToDate(tq_current_source_stats(m)));
    // Lets the clock move on, so that the rewritten file gets a later modification time. The added
    // line makes the file longer as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tmp.write("talvo.config", std::string(kConfig) + "B = 1\n");
    EXPECT_FALSE(seg.isUpToDate(tq_current_source_stats(m)));
}

// Takes one segment through three states in turn: fresh, complete but with the wrong records in
// one buffer, and complete with no records. The same set is passed to the reads, and its size
// shows whether a refused read left something in it.
TEST(ConfigSegment, IncompleteOrForeignSegmentsAreNotRead) {
    KeyGuard guard(seg_key(2));
    TqShmConfig seg(seg_key(2), 1, 0, 0);
    ASSERT_TRUE(seg.valid());
    TqStanzaSet set;
    std::string error;
    // Fresh (0700): nothing to read.
    EXPECT_FALSE(tq_read_config_segment(seg, &set, &error));
    EXPECT_EQ(error, "the configuration segment is incomplete");

    // A complete segment whose class buffer holds user records is refused
    // and leaves nothing behind.
    TqUser stray;
    stray.setName("x");
    // Starts out null; the encoder stores a buffer here that the test has to release with free().
    // That happens once the bytes are in the segment and before they are read back.
    datum d{nullptr, 0};
    ASSERT_TRUE(tq_encode_stanza_buffer({{"x", &stray}}, TQ_ROUTE_STANZA_SHM, &d, &error));
    // An empty list still encodes to some bytes, the element that ends a buffer. The kinds without
    // records need this, since a buffer of zero bytes does not decode.
    datum end{nullptr, 0};
    ASSERT_TRUE(tq_encode_stanza_buffer({}, TQ_ROUTE_STANZA_SHM, &end, &error));
    ASSERT_EQ(seg.lock(), 0);
    // startWrite() wants the lengths of the six buffers up front, in the order in which they are
    // written. Slot 0 gets the stray user record and slots 1 to 5 the end element alone.
    std::vector<size_t> lengths = {static_cast<size_t>(d.dsize)};
    for (int i = 1; i < 6; ++i) lengths.push_back(static_cast<size_t>(end.dsize));
    ASSERT_EQ(seg.startWrite(TqShmConfigStats(), lengths), 0);
    // Type 2 announces class records while the bytes hold a user. The reader has to notice this
    // from the record itself, as the buffer's type looks right.
    ASSERT_EQ(seg.writeBuffer(d.dptr, static_cast<size_t>(d.dsize), 2), 0);
    for (int i = 1; i < 6; ++i)
        ASSERT_EQ(seg.writeBuffer(end.dptr, static_cast<size_t>(end.dsize), TQ_SEGMENT_BUFFER_TYPES[i]), 0);
    // Set after the last buffer is written. With the fresh mode left in place the read would be
    // refused as incomplete, and the check of the buffer's contents would not be reached.
    ASSERT_EQ(seg.setShmMode(0744), 0);
    ASSERT_EQ(seg.unlock(), 0);
    free(d.dptr);
    free(end.dptr);
    EXPECT_FALSE(tq_read_config_segment(seg, &set, &error));
    EXPECT_NE(error.find("holds other records"), std::string::npos) << error;
    EXPECT_EQ(set.size(), 0);

    // A configuration with no stanzas at all reads back as an empty set.
    TqStanzaSet none;
    // Writes over the refused contents in the same segment, so this also shows that a segment can
    // be used again after a bad one.
    ASSERT_EQ(seg.lock(), 0);
    ASSERT_TRUE(tq_write_config_segment(seg, TqShmConfigStats(), none, &error)) << error;
    ASSERT_EQ(seg.unlock(), 0);
    TqShmConfig again(seg_key(2), 0, 0, 0);
    EXPECT_TRUE(tq_read_config_segment(again, &set, &error)) << error;
    EXPECT_EQ(set.size(), 0);
}

TEST(ConfigSegment, StanzaSetReplacesByName) {
    TqStanzaSet set;
    TqStanza* a = tq_new_stanza(TQ_STANZA_CLASS);
    a->setName("a");
    a->set("k", "1");
    TqStanza* b = tq_new_stanza(TQ_STANZA_CLASS);
    b->setName("a");
    b->set("k", "2");
    set.add(a);
    set.add(b); // replaces the first, whose reference the set gives back
    // Releasing after the adds matters: the set holds its own reference by then, so b stays alive
    // for the lookups below. Released before add(), it would lose its last reference.
    a->rel_ref("test");
    b->rel_ref("test");
    ASSERT_EQ(set.of(TQ_STANZA_CLASS).size(), 1u);
    std::string v;
    ASSERT_TRUE(set.find(TQ_STANZA_CLASS, "a")->get("k", &v));
    EXPECT_EQ(v, "2");
    // Lookups go by type and name together: the class a does not answer a search for a user a.
    EXPECT_EQ(set.find(TQ_STANZA_USER, "a"), nullptr);
    EXPECT_TRUE(set.of(TQ_STANZA_USER).empty());
}

} // namespace

namespace {

// The records differ in what they leave out. node3 names no group, node4 names lab, which has no
// stanza, east gives no retries, and west gives neither an interval nor managers.
constexpr const char* kMachines =
    "tq_cluster: type = cluster\n  schedd_list = cm1\n"
    "default: type = machine_group\n  max_starters = 1\n"
    "gpu: type = machine_group\n  max_starters = 4\n"
    "node1: type = machine\n  machine_group = gpu\n  region = east\n"
    "node2: type = machine\n  machine_group = gpu\n"
    "node3: type = machine\n"
    "node4: type = machine\n  machine_group = lab\n"
    "east: type = region\n  region_mgr_list = rm1, rm2\n  adapter_heartbeat_interval = 15\n"
    "west: type = region\n  adapter_heartbeat_retries = 2\n"
    "here: type = mcluster\n  local = true\n  main_scale_across_cluster = true\n"
    "there: type = mcluster\n  allow_scale_across_jobs = true\n";

// What a reader sees of the machine, machine group, region and
// multi-cluster records; the same text in the writer and in the reader
// shows that they travelled whole.
std::string describe(const TqStanzaSet& set) {
    // Builds text instead of using EXPECT, because it also runs in the forked child. A record of
    // the wrong type ends the walk early with a line that says so, which then shows up in the
    // comparison.
    std::string out;
    for (TqStanza* s : set.of(TQ_STANZA_MACHINE_GROUP)) {
        auto* g = dynamic_cast<TqMachineGroup*>(s);
        if (!g) return "not a TqMachineGroup: " + s->name();
        std::string v;
        // The result is not looked at on purpose of the format: v stays empty where the group
        // lacks the key, so lab reads "max_starters=:". The region of a machine below works the
        // same way.
        g->get("max_starters", &v);
        out += "group " + g->name() + " max_starters=" + v + ":";
        for (TqMachine* m : g->machines()) {
            std::string r;
            m->configValue("region", &r);
            out += " " + std::string(m->name().c_str()) + "(" + m->machineGroup() + "," + r + ")";
        }
        out += "\n";
    }
    auto* local = dynamic_cast<TqCluster*>(set.find(TQ_STANZA_CLUSTER, "tq_cluster"));
    if (!local) return out + "no local cluster";
    for (const char* name : {"east", "west", "north"}) {
        // A region found here comes with a reference, given back at the end of the loop body; the
        // same holds for getMCluster() further down. Records taken from the set are borrowed and
        // not released.
        TqRegion* r = local->getRegion(name);
        if (!r) {
            out += std::string("region ") + name + " none\n";
            continue;
        }
        std::vector<std::string> mgrs;
        r->get_region_mgr_list(mgrs);
        std::string active;
        r->get_activeRegMgr(active);
        out += std::string("region ") + name + " interval=" + std::to_string(r->get_adapterHeartbeatInterval()) +
               " retries=" + std::to_string(r->get_adapterHeartbeatRetries()) + " active=" + active + " mgrs=";
        for (const std::string& m : mgrs) out += m + ";";
        out += "\n";
        r->rel_ref("describe");
    }
    for (TqStanza* s : set.of(TQ_STANZA_MCLUSTER)) {
        auto* c = dynamic_cast<TqMCluster*>(s);
        if (!c) return out + "not a TqMCluster: " + s->name();
        out += "mcluster " + c->name() + " flags=" + std::to_string(c->flags()) + "\n";
    }
    // Finds the mcluster whose stanza says local = true, which is here and not there. Without such
    // a record it is null, and the text says none.
    TqMCluster* mine = local->getMCluster();
    out += "local multi=" + std::to_string(local->multiCluster()) +
           " mcluster=" + (mine ? mine->name() : std::string("none")) +
           " main=" + std::to_string(local->isScaleAcrossMain()) +
           " local=" + std::to_string(local->isScaleAcrossLocal()) + "\n";
    if (mine) mine->rel_ref("describe");
    return out;
}

} // namespace

TEST(ConfigSegment, MachineRegionAndMultiClusterRecordsReachAnotherProcess) {
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    ASSERT_TRUE(reader.loadTexts({{"cfg", kMachines}}, &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    // node3 falls into default, and lab is made for node4 without keys of its own. west shows the
    // default interval of 30 and east the default of 2 retries. The main setting gives flags=1 and
    // the allow setting flags=2. multi is 1 although the cluster stanza does not mention it.
    const std::string want =
        "group default max_starters=1: node3(default,)\n"
        "group gpu max_starters=4: node1(gpu,east) node2(gpu,)\n"
        "group lab max_starters=: node4(lab,)\n"
        "region east interval=15 retries=2 active=None mgrs=rm1;rm2;\n"
        "region west interval=30 retries=2 active=None mgrs=\n"
        "region north none\n"
        "mcluster here flags=1\n"
        "mcluster there flags=2\n"
        "local multi=1 mcluster=here main=1 local=0\n";
    // Checked before anything is written: if this holds and the last comparison fails, the records
    // were changed on the way and not by the parser.
    EXPECT_EQ(describe(set), want);

    KeyGuard guard(seg_key(5));
    TqShmConfig seg(seg_key(5), 1, 0, 0);
    ASSERT_TRUE(seg.valid()) << seg.error();
    std::string error;
    ASSERT_EQ(seg.lock(), 0);
    ASSERT_TRUE(tq_write_config_segment(seg, TqShmConfigStats(), set, &error)) << error;
    ASSERT_EQ(seg.unlock(), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        close(fds[0]);
        TqShmConfig r(seg_key(5), 0, 0, 0);
        TqStanzaSet got;
        std::string err;
        // A failed read sends its error text through the pipe in place of the description, so the
        // parent's comparison prints the reason.
        std::string text = tq_read_config_segment(r, &got, &err) ? describe(got) : "read failed: " + err;
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(2);
        _exit(0);
    }
    // The parent has to drop its own write end. While one is open, read() waits for more data, and
    // the loop below would not see the end of the child's text.
    close(fds[1]);
    std::string got;
    char buf[512];
    // Drains the pipe before waitpid(). In the other order a child blocked on a full pipe and a
    // parent waiting for its exit would hold each other up.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, want);
}

TEST(ConfigSegment, ScaleAcrossTestsFollowTheMultiClusterFlags) {
    struct Case {
        int multi;
        bool withRecord;
        const char* keys; // of the local mcluster stanza
        int main, local;
    } cases[] = {
        {0, true, "main_scale_across_cluster = true\n", 0, 0}, // no multi-cluster setting
        {1, false, "", 0, 0},                                  // no record
        {1, true, "main_scale_across_cluster = true\n", 1, 0},
        {1, true, "allow_scale_across_jobs = true\n", 0, 1},
        // A main cluster is never a local participant.
        {1, true, "main_scale_across_cluster = true\nallow_scale_across_jobs = true\n", 1, 0},
        {1, true, "", 0, 0},
    };
    for (const Case& c : cases) {
        ConfigFileReader reader;
        ConfigFileSet files;
        std::vector<std::string> errors;
        std::string text = "tq_cluster: type = cluster\n";
        if (c.withRecord) text += std::string("m: type = mcluster\nlocal = true\n") + c.keys;
        ASSERT_TRUE(reader.loadTexts({{"cfg", text}}, &files, &errors));
        TqStanzaSet set;
        tq_build_stanza_set(files, &set);
        auto* local = dynamic_cast<TqCluster*>(set.find(TQ_STANZA_CLUSTER, "tq_cluster"));
        ASSERT_NE(local, nullptr);
        // Comes after the build, so that the row's value replaces what the load derived from the
        // mcluster stanza. In the first row the record asks for the main role, but with 0 here
        // both answers are 0.
        local->setMultiCluster(c.multi);
        EXPECT_EQ(local->isScaleAcrossMain(), c.main) << text;
        EXPECT_EQ(local->isScaleAcrossLocal(), c.local) << text;
    }
}

TEST(ConfigSegment, ClusterUpAnswersAChangeAndAlwaysMarksItsField) {
    auto* c = static_cast<TqMCluster*>(tq_new_stanza(TQ_STANZA_MCLUSTER));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flagIsSet(TqMCluster::kUp), 0);
    // The return value tells whether the state changed, not whether the call worked: 1 for down to
    // up, 0 when it was up already.
    EXPECT_EQ(c->set_cluster_up(1), 1);
    EXPECT_TRUE(c->isChanged(TqMCluster::kFieldClusterUp));
    // Clears the mark of the first call; otherwise the next check could pass on that old mark.
    c->changeBits().reset();
    EXPECT_EQ(c->set_cluster_up(1), 0); // already up: no change, but marked
    EXPECT_TRUE(c->isChanged(TqMCluster::kFieldClusterUp));
    // Only kUp has been set, yet the answer for both bits is 1: one matching bit of the mask is
    // enough, and the result is 1 and not the bits found.
    EXPECT_EQ(c->flagIsSet(TqMCluster::kUp | TqMCluster::kMain), 1);
    EXPECT_EQ(c->set_cluster_up(0), 1);
    EXPECT_EQ(c->flagIsSet(TqMCluster::kUp), 0);
    c->rel_ref("TqStanza* tq_new_stanza(int)");
}

// Each row: the value stored before, the value set, what is stored after
// and whether the field is marked changed.
TEST(ConfigSegment, RegionSettersStoreChangesAndDefaultBadValues) {
    struct Row {
        const char* what;
        bool interval; // else the retries
        int before, set, after;
        bool marked;
    };
    // The given value is compared with the stored one before a bad value is replaced by the
    // default. Hence 0 over 30 stores 30 again and marks the field although the number stays the
    // same, while 45 over 45 leaves no mark.
    const std::vector<Row> rows = {
        {"interval 0 over 45: the default, marked", true, 45, 0, 30, true},
        {"interval 45 over 45: nothing", true, 45, 45, 45, false},
        {"interval 10 over 30", true, 30, 10, 10, true},
        {"interval 0 over the default 30: stored again, marked", true, 30, 0, 30, true},
        {"retries -1 over 3: the default", false, 3, -1, 2, true},
        {"retries 3 over 3: nothing", false, 3, 3, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* fresh = static_cast<TqRegion*>(tq_new_stanza(TQ_STANZA_REGION));
        ASSERT_NE(fresh, nullptr);
        // The value before comes from the region's stanza, unmarked.
        ConfigStanza st;
        st.label = "r";
        ConfigEntry e;
        e.key = row.interval ? "ADAPTER_HEARTBEAT_INTERVAL" : "ADAPTER_HEARTBEAT_RETRIES";
        e.value = std::to_string(row.before);
        st.entries.push_back(e);
        // Loading from a stanza stores the value without a change mark, as the assertion below
        // makes sure. A mark found later must then come from the setter.
        fresh->setFrom(st);
        const int spec = row.interval ? TQS_AdapterHeartbeatInterval : TQS_AdapterHeartbeatRetries;
        ASSERT_EQ(row.interval ? fresh->get_adapterHeartbeatInterval() : fresh->get_adapterHeartbeatRetries(),
                  row.before);
        ASSERT_FALSE(fresh->isChanged(spec));
        if (row.interval)
            fresh->set_adapterHeartbeatInterval(row.set);
        else
            fresh->set_adapterHeartbeatRetries(row.set);
        EXPECT_EQ(row.interval ? fresh->get_adapterHeartbeatInterval() : fresh->get_adapterHeartbeatRetries(),
                  row.after);
        EXPECT_EQ(fresh->isChanged(spec), row.marked);
        // The setter for one heartbeat field must leave the other field's mark alone.
        EXPECT_FALSE(fresh->isChanged(row.interval ? TQS_AdapterHeartbeatRetries : TQS_AdapterHeartbeatInterval));
        fresh->rel_ref("TqStanza* tq_new_stanza(int)");
    }
    // The active region manager is marked changed also when set to the
    // name it holds.
    auto* r = static_cast<TqRegion*>(tq_new_stanza(TQ_STANZA_REGION));
    std::string mgr;
    r->get_activeRegMgr(mgr);
    EXPECT_FALSE(r->isChanged(TqRegion::kFieldActiveRegMgr));
    // Unlike the heartbeat setters, this one does not skip the mark for an equal value.
    r->set_activeRegMgr(mgr);
    EXPECT_TRUE(r->isChanged(TqRegion::kFieldActiveRegMgr));
    r->set_activeRegMgr("rm1");
    r->get_activeRegMgr(mgr);
    EXPECT_EQ(mgr, "rm1");
    r->rel_ref("TqStanza* tq_new_stanza(int)");
}

// The configuration load sets the machine records' configured values from
// their stanzas: what every program finds in TqMachineGroup::machines().
TEST(ConfigSegment, MachineStanzasSetTheConfiguredValuesOfTheirRecords) {
    // Commas and blanks both separate list items, alone or together. plain leaves the keys out and
    // odd gives an empty pool_list; both end with an empty list.
    const char* text =
        "fast: type = machine\n"
        "  speed = 2.5\n  feature = gpu, ssd gpu\n  pool_list = 1, 4\n  adapter_stanzas = eth0 ib0\n"
        "plain: type = machine\n"
        "odd: type = machine\n  pool_list =\n";
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    // A speed or a pool that is not a number fails the load.
    EXPECT_FALSE(
        reader.loadTexts({{"cfg", "odd: type = machine\n  speed = quick\n  pool_list = 1 4 x -2\n"}}, &files, &errors));
    // One load reports both bad lines, so it does not stop at the first. Within a list it names
    // the first bad item: x is reported, the -2 after it is not. Line numbers count from 1.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"cfg:2: speed: \"quick\" is not a number above 0",
                                        "cfg:3: pool_list: \"1 4 x -2\" holds \"x\", not a number (at least 0)"}));
    errors.clear();
    ASSERT_TRUE(reader.loadTexts({{"cfg", text}}, &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    // The text has no machine_group stanza, but machines that name no group are placed in default,
    // which is made for them.
    auto* g = dynamic_cast<TqMachineGroup*>(set.find(TQ_STANZA_MACHINE_GROUP, "default"));
    ASSERT_NE(g, nullptr);
    struct Want {
        const char* name;
        double speed;
        std::vector<std::string> features;
        std::vector<int> pools;
        std::vector<std::string> adapters;
    } wants[] = {
        // Names are kept as given (a list may name one twice); pools are the
        // numbers of the list.
        {"fast", 2.5, {"gpu", "ssd", "gpu"}, {1, 4}, {"eth0", "ib0"}},
        {"plain", 1.0, {}, {}, {}},
        {"odd", 1.0, {}, {}, {}},
    };
    ASSERT_EQ(g->machines().size(), 3u);
    for (const Want& w : wants) {
        // Returns the machine with a reference, given back at the end of the loop body.
        TqMachine* m = g->findMachine(w.name);
        ASSERT_NE(m, nullptr) << w.name;
        EXPECT_DOUBLE_EQ(m->get_machine_speed(), w.speed) << w.name;
        EXPECT_EQ(m->get_feature_list(), w.features) << w.name;
        EXPECT_EQ(m->get_pool_list(), w.pools) << w.name;
        EXPECT_EQ(m->adapters(), w.adapters) << w.name;
        m->rel_ref("test");
    }
}
