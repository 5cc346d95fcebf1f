/*
 * Checks how configuration travels between files, a System V segment, raw buffers and TqConfig
 * objects. A test writes text through master(), loads it into stanzas, and then either reads a
 * second object from a segment or passes raw buffers to one, comparing the two ends. Other tests
 * put shell scripts in the configurator's place to see how its exit, its signals and its output
 * are judged. The owner, configurator path, timeout and current cluster are static, so the fixture
 * sets the first three before each test and resets all four afterwards. An object needs
 * setMasterConfig() before it loads files or looks for a segment.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/TqConfig.h"
#include "config/test_config_files.h"
#include "tqrapi/log/TqError.h"

namespace {

// Numbers must differ between tests that could leave something behind. With process id 0x1234,
// test_key(1) is 0x7D123401.
key_t test_key(int n) { return tqtest::process_key(0x7D, n); }
using tqtest::KeyGuard;
using TempDir = tqtest::TempFiles;

// The tests count on these details: SCHEDD_INTERVAL is 60 globally but 30 in the cluster stanza,
// SPOOL is set globally alone, and there are exactly two classes, "default" and "batch". The name
// "default" also occurs as a user, so lookups need the type as well as the name.
constexpr const char* kConfig =
    "SPOOL = /var/spool/tq\n"
    "SCHEDD_INTERVAL = 60\n"
    "tq_cluster: type = cluster\n  schedd_list = alpha\n  SCHEDD_INTERVAL = 30\n"
    "default: type = class\n  class_comment = plain\n"
    "batch: type = class\n  max_jobs = 9\n"
    "default: type = user\n  default_class = batch\n"
    "staff: type = group\n  admin = root\n";

// Takes ownership of a caught error: the text is copied out before the delete, and the pointer
// must not be used afterwards. Call it once per catch.
std::string error_text(TqError* e) {
    std::string t = e->explain().c_str();
    delete e;
    return t;
}

// A configuration object whose master record names the given files and,
// when key != 0, a fixed segment key.
class TqConfigTest : public ::testing::Test {
protected:
    // Segments made here belong to the effective user of the test process, so that user is set as
    // the expected owner. The configurator path names a file no test creates, so an unexpected run
    // raises an error instead of starting a real program.
    void SetUp() override {
        TqShmConfig::setTrustedOwner(geteuid());
        TqConfig::setConfiguratorPath(tmp.dir + "/no-such-configurator");
        TqConfig::setConfiguratorTimeout(10000);
    }
    // These settings are static and would otherwise carry over into the next test, as would the
    // cluster left by a read.
    void TearDown() override {
        TqShmConfig::setTrustedOwner(0);
        TqConfig::setConfiguratorPath("");
        TqConfig::setConfiguratorTimeout(0);
        TqConfig::setThisCluster(nullptr);
    }
    // Each call rewrites the same two files, so a record from an earlier call in the same test
    // then points at the new text. Key 0 leaves the fixed-key flag out.
    std::shared_ptr<MasterConfigData> master(const std::string& configText, key_t key) {
        auto m = std::make_shared<MasterConfigData>();
        m->path = tmp.write("Talvo.cfg", "TalvoConfig = " + tmp.dir + "/talvo.config\n");
        m->configFiles = tmp.write("talvo.config", configText);
        m->sourceFlags = TQ_SOURCE_FILES | (key ? TQ_SOURCE_FIXED_KEY : 0);
        m->shmKey = key;
        return m;
    }
    // Writes the configuration of `m` into its segment as the configurator does.
    void writeSegment(const std::shared_ptr<MasterConfigData>& m) {
        // The segment must outlast both local objects, since the callers read it afterwards; their
        // KeyGuard removes it. A failed ASSERT returns from this helper alone, and the calling
        // test goes on.
        TqConfig writer;
        writer.setMasterConfig(m);
        writer.getRawConfigFromFiles();
        TqShmConfig seg(m->shmKey, 1, 0, 0);
        ASSERT_TRUE(seg.valid()) << seg.error();
        ASSERT_EQ(seg.lock(), 0);
        ASSERT_EQ(seg.attachShm(), 0);
        std::string err;
        ASSERT_TRUE(tq_write_config_segment(seg, writer.currentSourceStats(), writer.stanzas(), &err)) << err;
        seg.unlock();
    }
    // A stand-in configurator: a script with the given body.
    std::string fakeConfigurator(const std::string& body) {
        // Reuses one file name, so a later call replaces the script behind a path returned
        // earlier. Mode 0755 is needed for it to be executed.
        return tmp.write("fake_configurator", "#!/bin/sh\n" + body + "\n", 0755);
    }
    // A member of the fixture, so it outlives TearDown(), and each test gets its own directory.
    TempDir tmp;
};

// ---- loading from the files ----------------------------------------------------------

TEST_F(TqConfigTest, FilesGiveTheLocalClusterTheGlobalKeywordsItDoesNotSetItself) {
    TqConfig cfg;
    cfg.setMasterConfig(master(kConfig, 0));
    cfg.getRawConfigFromFiles();
    TqStanza* c = cfg.stanzas().find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
    ASSERT_NE(c, nullptr);
    std::string v;
    ASSERT_TRUE(c->get("SPOOL", &v));
    EXPECT_EQ(v, "/var/spool/tq");
    ASSERT_TRUE(c->get("SCHEDD_INTERVAL", &v));
    EXPECT_EQ(v, "30") << "the stanza's own value must win over the global one";
    EXPECT_EQ(cfg.stanzas().of(TQ_STANZA_CLASS).size(), 2u);
    // The sum is tested because it does not matter here which of the two tables a keyword lands
    // in.
    EXPECT_GT(cfg.globalNonExpandableConfigStrings.count() + cfg.globalExpandableConfigStrings.count(), 0);

    // Without a cluster stanza the globals still reach one.
    TqConfig bare;
    // The global keyword is what brings the cluster stanza into being: the same class line without
    // SPOOL yields none, as RawBuffersWithoutALocalClusterLeaveThisClusterEmpty relies on.
    bare.setMasterConfig(master("SPOOL = /s\nbatch: type = class\n", 0));
    bare.getRawConfigFromFiles();
    c = bare.stanzas().find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->get("SPOOL", &v));
    EXPECT_EQ(v, "/s");
}

TEST_F(TqConfigTest, LoadFailuresRaiseAndKeepTheTables) {
    TqConfig cfg;
    cfg.setMasterConfig(master(kConfig, 0));
    cfg.getRawConfigFromFiles();
    const size_t classes = cfg.stanzas().of(TQ_STANZA_CLASS).size();

    cfg.setMasterConfig(master("batch: type = class\nthis line is no keyword\n", 0));
    try {
        cfg.getRawConfigFromFiles();
        FAIL() << "a bad file was accepted";
    } catch (TqError* e) {
        EXPECT_NE(error_text(e).find("talvo.config:2"), std::string::npos);
    }
    EXPECT_EQ(cfg.stanzas().of(TQ_STANZA_CLASS).size(), classes);

    // Says that files are the source but leaves configFiles empty, so the load must fail before
    // opening anything.
    auto none = std::make_shared<MasterConfigData>();
    none->sourceFlags = TQ_SOURCE_FILES;
    cfg.setMasterConfig(none);
    try {
        cfg.getRawConfigFromFiles();
        FAIL() << "a master record without files was accepted";
    } catch (TqError* e) {
        EXPECT_NE(error_text(e).find("names no configuration file"), std::string::npos);
    }
}

// ---- the segment -----------------------------------------------------------------------

TEST_F(TqConfigTest, ACurrentSegmentIsReadWithoutRunningTheConfigurator) {
    // Declared first so that it is destroyed last, after the objects that read the segment. Its
    // constructor also clears leftovers of an earlier process that had the same key.
    KeyGuard g(test_key(1));
    auto m = master(kConfig, test_key(1));
    writeSegment(m);

    TqConfig first;
    first.setMasterConfig(m);
    ASSERT_EQ(first.read(), 0); // the configurator path does not exist
    EXPECT_NE(first.stanzas().find(TQ_STANZA_CLASS, "batch"), nullptr);
    EXPECT_NE(first.stanzas().find(TQ_STANZA_GROUP, "staff"), nullptr);
    TqCluster* c = TqConfig::thisCluster();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), "tq_cluster");
    c->rel_ref("test");
    // Lower case finds SPOOL, so the lookup ignores case. The value was set globally and reaches
    // the cluster stanza through the merge.
    EXPECT_EQ(TqConfig::clusterValue("spool"), "/var/spool/tq");
    EXPECT_EQ(TqConfig::clusterValue("NO_SUCH_KEY", "dflt"), "dflt");
    EXPECT_TRUE(first.isCurrent());

    TqConfig second;
    second.setMasterConfig(m);
    ASSERT_EQ(second.read(), 0);
    EXPECT_TRUE(second.isCurrent());
    EXPECT_FALSE(first.isCurrent()) << "a later read makes the earlier object out of date";
    // The count runs across objects, which is how an earlier object can tell that a later read has
    // overtaken it.
    EXPECT_EQ(second.config_count(), first.config_count() + 1);
}

TEST_F(TqConfigTest, AnIncompleteOrForeignSegmentIsNotRead) {
    KeyGuard g(test_key(2));
    auto m = master(kConfig, test_key(2));
    TqConfig cfg;
    cfg.setMasterConfig(m);
    {
        // Made but never completed: mode 0700.
        TqShmConfig seg(test_key(2), 1, 0, 0);
        ASSERT_TRUE(seg.valid());
    }
    EXPECT_EQ(cfg.getShm(0), nullptr);

    KeyGuard g3(test_key(3));
    // Made with plain shmget, so it has the right key but no semaphore set and nothing but zero
    // bytes in it.
    ASSERT_GE(shmget(test_key(3), 4096, IPC_CREAT | 0600), 0);
    cfg.setMasterConfig(master(kConfig, test_key(3)));
    EXPECT_EQ(cfg.getShm(0), nullptr);
    // Having no segment must be tolerated: the null that getShm() returns can be passed on.
    EXPECT_EQ(cfg.readFromShm(nullptr), 0);
}

TEST_F(TqConfigTest, AChangedFileMakesTheSegmentOutOfDate) {
    KeyGuard g(test_key(4));
    auto m = master(kConfig, test_key(4));
    writeSegment(m);
    TqConfig cfg;
    cfg.setMasterConfig(m);
    TqShmConfig* seg = cfg.getShm(0);
    ASSERT_NE(seg, nullptr);
    EXPECT_TRUE(cfg.isUpToDate(*seg));
    // The temporary stream is closed at the end of this statement, so the 20 added bytes are in
    // the file before the next check. The size changes along with the time, so the change does not
    // hang on the clock's resolution.
    std::ofstream(m->configFiles, std::ios::app) << "extra: type = class\n";
    EXPECT_FALSE(cfg.isUpToDate(*seg));
    // The segment goes back before read() looks for it anew; seg must not be used after this.
    cfg.releaseShm(seg);
    // Out of date: read() must run the configurator, which does not exist.
    try {
        cfg.read();
        FAIL() << "an out-of-date segment was used";
    } catch (TqError* e) {
        EXPECT_NE(error_text(e).find("Cannot start"), std::string::npos);
    }
}

// ---- raw buffers ---------------------------------------------------------------------

TEST_F(TqConfigTest, RawBuffersCarryTheWholeConfiguration) {
    TqConfig src;
    src.setMasterConfig(master(kConfig, 0));
    src.getRawConfigFromFiles();
    std::vector<datum> raw;
    src.prepareRawBuffers(&raw, 79, true);
    ASSERT_EQ(raw.size(), 8u);
    for (int i : {TQ_RAW_NON_EXPANDABLE, TQ_RAW_EXPANDABLE}) EXPECT_GT(raw[i].dsize, 0);

    // Has no master record, so whatever it holds afterwards came from the buffers.
    TqConfig dst;
    std::string err;
    ASSERT_TRUE(dst.readRawBuffers(raw, &err)) << err;
    for (int type : {TQ_STANZA_CLASS, TQ_STANZA_USER, TQ_STANZA_GROUP, TQ_STANZA_CLUSTER})
        EXPECT_EQ(dst.stanzas().of(type).size(), src.stanzas().of(type).size()) << "type " << type;
    std::string v;
    ASSERT_NE(dst.stanzas().find(TQ_STANZA_CLASS, "batch"), nullptr);
    ASSERT_TRUE(dst.stanzas().find(TQ_STANZA_CLASS, "batch")->get("max_jobs", &v));
    EXPECT_EQ(v, "9");
    EXPECT_EQ(dst.globalNonExpandableConfigStrings.count(), src.globalNonExpandableConfigStrings.count());
    EXPECT_EQ(dst.globalExpandableConfigStrings.count(), src.globalExpandableConfigStrings.count());
    TqCluster* c = TqConfig::thisCluster();
    ASSERT_NE(c, nullptr);
    c->rel_ref("test");

    // An empty buffer fails at its first name and leaves the object alone.
    std::vector<datum> broken = raw;
    // Copying the vector copies pointers, not the data behind them. Replacing an entry here loses
    // nothing, because raw still holds it, and freeing raw alone at the end is enough.
    broken[TQ_RAW_CLASS] = datum{nullptr, 0};
    TqConfig other;
    EXPECT_FALSE(other.readRawBuffers(broken, &err));
    EXPECT_EQ(err, "Cannot route TqClass name");
    EXPECT_EQ(other.stanzas().size(), 0);
    // One buffer short of the eight that make up a configuration.
    broken.resize(7);
    EXPECT_FALSE(other.readRawBuffers(broken, &err));
    tq_free_raw_buffers(raw);
}

// Values from a configuration server are checked against the keyword table
// as a load of files is, with the file and line the server's raw texts give.
TEST_F(TqConfigTest, BadValuesFromAServerAreToldWithTheirLines) {
    TqConfig src;
    src.setMasterConfig(master("MAX_CONNECTIONS = 100\nSTART_DAEMONS = yes\n", 0));
    src.getRawConfigFromFiles();
    std::vector<datum> raw;
    src.prepareRawBuffers(&raw, 79, true);
    TqConfig good;
    std::string err;
    ASSERT_TRUE(good.readRawBuffers(raw, &err)) << err;
    EXPECT_TRUE(good.badKeywords().empty());
    // Freed here because the same vector is filled again below.
    tq_free_raw_buffers(raw);

    // A server of another make that sends what our load would refuse.
    TqStanza* local = src.stanzas().find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
    ASSERT_NE(local, nullptr);
    local->set("MAX_CONNECTIONS", "0");
    local->set("STARTD_STREAM_PORT", "70000"); // no raw text: no line to tell
    src.prepareRawBuffers(&raw, 79, true);
    TqConfig dst;
    // Bad values do not make the read fail; they are collected for badKeywords().
    ASSERT_TRUE(dst.readRawBuffers(raw, &err)) << err;
    std::vector<std::string> bad = dst.badKeywords();
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_NE(bad[0].find(":1: MAX_CONNECTIONS: \"0\" is out of range (from 1 to 65536)"), std::string::npos) << bad[0];
    EXPECT_EQ(bad[1], "STARTD_STREAM_PORT: \"70000\" is not a port number (from 1 to 65535)");
    tq_free_raw_buffers(raw);
}

TEST_F(TqConfigTest, RawBuffersWithoutALocalClusterLeaveThisClusterEmpty) {
    TqConfig src;
    src.setMasterConfig(master("batch: type = class\n", 0));
    src.getRawConfigFromFiles();
    ASSERT_EQ(src.stanzas().find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA), nullptr);
    std::vector<datum> raw;
    src.prepareRawBuffers(&raw, 79, true);
    TqConfig dst;
    std::string err;
    ASSERT_TRUE(dst.readRawBuffers(raw, &err)) << err;
    EXPECT_EQ(TqConfig::thisCluster(), nullptr);
    tq_free_raw_buffers(raw);
}

TEST_F(TqConfigTest, RawRecordsRoundTripAndRefuseBadTransfers) {
    TqConfig src;
    src.setMasterConfig(master(kConfig, 0));
    src.getRawConfigFromFiles();
    std::vector<datum> raw;
    src.prepareRawBuffers(&raw, 79, true);

    // One thread writes everything before it reads, so the records must fit in the pipe's buffer.
    // A much larger kConfig would block the write for good.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string err;
    ASSERT_TRUE(tq_write_raw_records(p[1], raw, &err)) << err;
    // With the write end closed, a reader that wants more gets end of file instead of waiting.
    close(p[1]);
    std::vector<datum> back;
    ASSERT_TRUE(tq_read_raw_records(p[0], 5, &back, &err)) << err;
    close(p[0]);
    ASSERT_EQ(back.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(back[i].dsize, raw[i].dsize);
        EXPECT_EQ(memcmp(back[i].dptr, raw[i].dptr, static_cast<size_t>(raw[i].dsize)), 0);
    }
    tq_free_raw_buffers(back);

    // Seven buffers, and a transfer cut after the count.
    std::vector<datum> seven(raw.begin(), raw.begin() + 7);
    ASSERT_EQ(pipe(p), 0);
    ASSERT_TRUE(tq_write_raw_records(p[1], seven, &err));
    close(p[1]);
    EXPECT_FALSE(tq_read_raw_records(p[0], 5, &back, &err));
    EXPECT_NE(err.find("7 raw buffers"), std::string::npos) << err;
    close(p[0]);
    // A failed read leaves the output empty, so there is nothing to free.
    EXPECT_TRUE(back.empty());

    ASSERT_EQ(pipe(p), 0);
    // The reader meets end of file where the first buffer should begin.
    const unsigned char countOnly[] = {0x80, 0, 0, 4, 0, 0, 0, 8};
    ASSERT_EQ(write(p[1], countOnly, sizeof countOnly), static_cast<ssize_t>(sizeof countOnly));
    close(p[1]);
    EXPECT_FALSE(tq_read_raw_records(p[0], 5, &back, &err));
    close(p[0]);
    EXPECT_TRUE(back.empty());
    tq_free_raw_buffers(raw);
}

// ---- running the configurator ------------------------------------------------------

TEST_F(TqConfigTest, RunConfiguratorJudgesTheChildByItsEnd) {
    struct Case {
        const char* name;
        const char* body;
        const char* error; // null: success
    };
    // "$$" is the script's own shell, so the signal ends the very process being waited for. The
    // last case exits with 4 if it is given any argument; the "-r" belongs to TqConfigMaster.
    const Case cases[] = {
        {"exit 0", "exit 0", nullptr},
        {"exit 8", "exit 8", "ended with exit code 8"},
        {"signal", "kill -KILL $$", "ended by signal 9"},
        {"no arguments expected", "[ $# -eq 0 ] || exit 4", nullptr},
    };
    for (const Case& c : cases) {
        std::string path = fakeConfigurator(c.body);
        TqConfig cfg;
        try {
            EXPECT_EQ(cfg.runConfigurator(path.c_str()), 0) << c.name;
            EXPECT_EQ(c.error, nullptr) << c.name << ": succeeded";
        } catch (TqError* e) {
            // Done before the ASSERT, which can leave the test, so that the error is freed either
            // way.
            std::string t = error_text(e);
            ASSERT_NE(c.error, nullptr) << c.name << ": " << t;
            EXPECT_NE(t.find(c.error), std::string::npos) << c.name << ": " << t;
        }
    }
}

TEST_F(TqConfigTest, ARunThatTakesTooLongIsKilled) {
    std::string pidFile = tmp.dir + "/child.pid";
    // The script writes this file itself, so it is listed by hand; left in place, it would keep
    // the directory from being removed.
    tmp.made.push_back(pidFile);
    // exec lets sleep take over the shell's process, so the recorded id is that of the process to
    // be killed. Without it, sleep would be a separate child.
    std::string path = fakeConfigurator("echo $$ > " + pidFile + "\nexec sleep 30");
    TqConfig::setConfiguratorTimeout(500);
    TqConfig cfg;
    auto start = std::chrono::steady_clock::now();
    try {
        cfg.runConfigurator(path.c_str());
        FAIL() << "a hanging configurator was waited for";
    } catch (TqError* e) {
        EXPECT_NE(error_text(e).find("was killed"), std::string::npos);
    }
    // The bound lies well below the 30 seconds of the sleep, so waiting for the script to finish
    // fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // Must come before the kill below, where an id of 0 would address the test's own process
    // group.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just asks whether the process exists. A dead child not yet waited
    // for still counts as existing, so the child must have been reaped too.
    EXPECT_NE(kill(pid, 0), 0) << "the configurator was left running";
}

// The script writes no segment, so a current one is prepared beforehand. Its records are empty, so
// finding "batch" proves that the stanzas come from the segment while the records are kept apart
// in rawBuffers().
TEST_F(TqConfigTest, TheMasterObjectReadsTheRawRecordsOfItsRun) {
    KeyGuard g(test_key(5));
    auto m = master(kConfig, test_key(5));
    writeSegment(m);
    // "-r" output: the count 8, then eight empty buffers.
    std::string path = fakeConfigurator(
        "[ \"$1\" = -r ] || exit 5\n"
        "printf '\\200\\000\\000\\004\\000\\000\\000\\010'\n"
        "printf '\\200\\000\\000\\040'\n"
        "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n"
        "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'");
    TqConfig::setConfiguratorPath(path);
    TqConfigMaster cfg;
    cfg.setMasterConfig(m);
    ASSERT_EQ(cfg.read(), 0);
    EXPECT_EQ(cfg.rawBuffers().size(), 8u);
    EXPECT_NE(cfg.stanzas().find(TQ_STANZA_CLASS, "batch"), nullptr);

    // A run that answers with no records fails even though it exits 0.
    TqConfig::setConfiguratorPath(fakeConfigurator("exit 0"));
    try {
        cfg.read();
        FAIL() << "a run without records was accepted";
    } catch (TqError* e) {
        EXPECT_NE(error_text(e).find("raw configuration"), std::string::npos);
    }
}

} // namespace
