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

namespace {

key_t seg_key(int n) {
  static const unsigned pid = static_cast<unsigned>(getpid());
  return static_cast<key_t>(0x7C000000u | ((pid & 0xFFFFu) << 8) | (static_cast<unsigned>(n) & 0xFFu));
}

struct KeyGuard {
  explicit KeyGuard(key_t k) : key(k) { cleanup(); }
  ~KeyGuard() { cleanup(); }
  void cleanup() {
    int shm = shmget(key, 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }
  key_t key;
};

struct TempFiles {
  TempFiles() {
    char tmpl[] = "/tmp/tq_cfgseg_XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~TempFiles() {
    for (const auto& f : made) unlink(f.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    made.push_back(p);
    return p;
  }
  std::string dir;
  std::vector<std::string> made;
};

constexpr const char* kConfig =
    "SPOOL = /var/spool/tq\n"
    "tq_cluster: type = cluster\n  schedd_list = $(HOST)\n"
    "zeta: type = class\n  max_jobs = 9\n"
    "alpha: type = class\n  max_jobs = 2\n"
    "default: type = class\n  max_jobs = 1\n"
    "default: type = user\n  default_class = alpha\n"
    "ops: type = group\n  admin = yes\n";

TEST(ConfigSegment, FilesReachAnotherProcessThroughTheSegment) {
  TempFiles tmp;
  ASSERT_FALSE(tmp.dir.empty());
  std::string cfg = tmp.write("talvo.config", kConfig);
  std::string master = tmp.write("Talvo.cfg", "TalvoConfig = " + cfg + "\n");
  MasterConfigData m;
  std::string error;
  ASSERT_TRUE(read_master_config(master, &m, &error)) << error;

  ConfigFileReader reader;
  reader.define("HOST", "cm1");
  ConfigFileSet files;
  std::vector<std::string> errors;
  ASSERT_TRUE(reader.load(m.configFileList(), &files, &errors));
  TqStanzaSet set;
  tq_build_stanza_set(files, &set);
  EXPECT_EQ(set.size(), 6);
  // Default first, then name order.
  ASSERT_EQ(set.of(TQ_STANZA_CLASS).size(), 3u);
  EXPECT_EQ(set.of(TQ_STANZA_CLASS)[0]->name(), "default");
  EXPECT_EQ(set.of(TQ_STANZA_CLASS)[1]->name(), "alpha");
  EXPECT_EQ(set.of(TQ_STANZA_CLASS)[2]->name(), "zeta");

  KeyGuard guard(seg_key(1));
  TqShmConfig seg(seg_key(1), 1, 0, 0);
  ASSERT_TRUE(seg.valid()) << seg.error();
  TqShmConfigStats now = tq_current_source_stats(m);
  ASSERT_EQ(seg.lock(), 0);
  ASSERT_TRUE(tq_write_config_segment(seg, now, set, &error)) << error;
  ASSERT_EQ(seg.unlock(), 0);
  EXPECT_EQ(seg.getShmPerm(), 0744);

  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    TqShmConfig r(seg_key(1), 0, 0, 0);
    TqStanzaSet got;
    std::string err;
    if (!tq_read_config_segment(r, &got, &err)) _exit(10);
    if (got.size() != 6) _exit(11);
    std::string v;
    TqStanza* c = got.find(TQ_STANZA_CLUSTER, "tq_cluster");
    if (!c || !c->get("schedd_list", &v) || v != "cm1") _exit(12);
    if (!dynamic_cast<TqCluster*>(c)) _exit(13);
    TqStanza* z = got.find(TQ_STANZA_CLASS, "zeta");
    if (!z || !z->get("max_jobs", &v) || v != "9") _exit(14);
    TqStanza* u = got.find(TQ_STANZA_USER, "default");
    if (!u || !u->get("default_class", &v) || v != "alpha") _exit(15);
    if (!got.find(TQ_STANZA_GROUP, "ops")) _exit(16);
    if (r.bufferTypes() != std::vector<int>{2, 9, 5, 117, 176, 3}) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The segment is current until a source changes.
  ASSERT_EQ(seg.attachShm(), 0);
  EXPECT_TRUE(seg.isUpToDate(tq_current_source_stats(m)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tmp.write("talvo.config", std::string(kConfig) + "B = 1\n");
  EXPECT_FALSE(seg.isUpToDate(tq_current_source_stats(m)));
}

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
  datum d{nullptr, 0};
  ASSERT_TRUE(tq_encode_stanza_buffer({{"x", &stray}}, TQ_ROUTE_STANZA_SHM, &d, &error));
  datum end{nullptr, 0};
  ASSERT_TRUE(tq_encode_stanza_buffer({}, TQ_ROUTE_STANZA_SHM, &end, &error));
  ASSERT_EQ(seg.lock(), 0);
  std::vector<size_t> lengths = {static_cast<size_t>(d.dsize)};
  for (int i = 1; i < 6; ++i) lengths.push_back(static_cast<size_t>(end.dsize));
  ASSERT_EQ(seg.startWrite(TqShmConfigStats(), lengths), 0);
  ASSERT_EQ(seg.writeBuffer(d.dptr, static_cast<size_t>(d.dsize), 2), 0);
  for (int i = 1; i < 6; ++i)
    ASSERT_EQ(seg.writeBuffer(end.dptr, static_cast<size_t>(end.dsize), TQ_SEGMENT_BUFFER_TYPES[i]),
              0);
  ASSERT_EQ(seg.setShmMode(0744), 0);
  ASSERT_EQ(seg.unlock(), 0);
  free(d.dptr);
  free(end.dptr);
  EXPECT_FALSE(tq_read_config_segment(seg, &set, &error));
  EXPECT_NE(error.find("holds other records"), std::string::npos) << error;
  EXPECT_EQ(set.size(), 0);

  // A configuration with no stanzas at all reads back as an empty set.
  TqStanzaSet none;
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
  set.add(b);  // replaces the first, whose reference the set gives back
  a->rel_ref("test");
  b->rel_ref("test");
  ASSERT_EQ(set.of(TQ_STANZA_CLASS).size(), 1u);
  std::string v;
  ASSERT_TRUE(set.find(TQ_STANZA_CLASS, "a")->get("k", &v));
  EXPECT_EQ(v, "2");
  EXPECT_EQ(set.find(TQ_STANZA_USER, "a"), nullptr);
  EXPECT_TRUE(set.of(TQ_STANZA_USER).empty());
}

}  // namespace
