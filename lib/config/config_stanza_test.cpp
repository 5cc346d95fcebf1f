#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqShmConfig.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/wire_bytes.h"

namespace {

class StanzaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tq_register_config_records(); }
};

// A datum that frees its buffer.
struct OwnedDatum {
  datum d{nullptr, 0};
  ~OwnedDatum() { free(d.dptr); }
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(d.dptr, d.dptr + d.dsize);
  }
};

datum view(const std::vector<uint8_t>& b) {
  return datum{const_cast<char*>(reinterpret_cast<const char*>(b.data())),
               static_cast<int>(b.size())};
}

ConfigFileSet load(const std::string& text) {
  ConfigFileReader r;
  ConfigFileSet set;
  std::vector<std::string> errors;
  EXPECT_TRUE(r.loadTexts({{"cfg", text}}, &set, &errors));
  return set;
}

void release_all(std::vector<TqStanza*>& v) {
  for (TqStanza* s : v) s->rel_ref("test");
  v.clear();
}

WireBytes& str_array(WireBytes& w, const std::vector<std::string>& v) {
  w.i(56).i(55).i(static_cast<int>(v.size()));
  for (const auto& s : v) w.str_elem(s);
  return w;
}

TEST_F(StanzaTest, StanzaBufferHasItsWireForm) {
  TqClass c;
  c.setName("small");
  c.set("max_jobs", "4");
  OwnedDatum out;
  std::string error;
  ASSERT_TRUE(tq_encode_stanza_buffer({{"small", &c}}, TQ_ROUTE_STANZA_SHM, &out.d, &error))
      << error;
  WireBytes want;
  want.str_elem("small").i(2).i(TQS_StanzaName).str_elem("small").i(TQS_StanzaKeys);
  str_array(want, {"max_jobs"}).i(TQS_StanzaValues);
  str_array(want, {"4"}).i(0).int_elem(-1);
  EXPECT_EQ(out.bytes(), want.bytes());
}

TEST_F(StanzaTest, FilesToSegmentAndBackInAnotherProcess) {
  ConfigFileSet set = load(
      "BASE = /opt\n"
      "small: type = class\n  max_jobs = 4\n  where = $(BASE)/small\n"
      "default: type = class\n  max_jobs = 1\n"
      "big: type = class\n"
      "ann: type = user\n  default_class = small\n");
  std::vector<TqStanza*> classes = tq_stanzas_from_files(set, StanzaKind::Class);
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0]->name(), "default");  // the default comes first
  EXPECT_EQ(classes[1]->name(), "small");
  EXPECT_EQ(classes[2]->name(), "big");
  std::vector<TqStanza*> users = tq_stanzas_from_files(set, StanzaKind::User);
  ASSERT_EQ(users.size(), 1u);

  auto pairs = [](const std::vector<TqStanza*>& v) {
    std::vector<std::pair<std::string, Context*>> p;
    for (TqStanza* s : v) p.emplace_back(s->name(), s);
    return p;
  };
  OwnedDatum classBuf, userBuf, stringsBuf;
  std::string error;
  ASSERT_TRUE(tq_encode_stanza_buffer(pairs(classes), TQ_ROUTE_STANZA_SHM, &classBuf.d, &error));
  ASSERT_TRUE(tq_encode_stanza_buffer(pairs(users), TQ_ROUTE_STANZA_SHM, &userBuf.d, &error));
  ASSERT_TRUE(tq_encode_config_strings(set.globalExpandableConfigStrings, TQ_ROUTE_STANZA_SHM,
                                       &stringsBuf.d));
  release_all(classes);
  release_all(users);

  static const unsigned base = static_cast<unsigned>(getpid());
  key_t key = static_cast<key_t>(0x7B000000u | ((base & 0xFFFFu) << 8) | 1u);
  struct Guard {
    key_t k;
    ~Guard() {
      int shm = shmget(k, 0, 0);
      if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
      int sem = semget(k, 0, 0);
      if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
  } guard{key};
  {
    TqShmConfig seg(key, 1, 0, 0);
    ASSERT_TRUE(seg.valid()) << seg.error();
    ASSERT_EQ(seg.lock(), 0);
    ASSERT_EQ(seg.startWrite(TqShmConfigStats(),
                                         {static_cast<size_t>(classBuf.d.dsize),
                                          static_cast<size_t>(userBuf.d.dsize)}),
              0);
    ASSERT_EQ(seg.writeBuffer(classBuf.d.dptr, classBuf.d.dsize, TQ_STANZA_CLASS), 0);
    ASSERT_EQ(seg.writeBuffer(userBuf.d.dptr, userBuf.d.dsize, TQ_STANZA_USER), 0);
    ASSERT_EQ(seg.setShmMode(TQ_SHM_MODE_COMPLETE), 0);
    ASSERT_EQ(seg.unlock(), 0);
  }

  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    TqShmConfig seg(key, 0, 0, 0);
    std::vector<char> raw;
    if (seg.attachShm() != 0 || !seg.readBuffer(TQ_STANZA_CLASS, &raw)) _exit(10);
    // The default stanza is filled in place; the others are adopted.
    TqClass defaults;
    std::map<std::string, std::string> got;
    std::string err;
    datum d{raw.data(), static_cast<int>(raw.size())};
    bool ok = tq_decode_stanza_buffer(
        d, TQ_ROUTE_STANZA_RAW, "TqClass",
        [&](const std::string& n) -> Context* { return n == "default" ? &defaults : nullptr; },
        [&](const std::string& n, Context* rec) {
          auto* c = dynamic_cast<TqClass*>(rec);
          std::string v;
          if (c && c->get("MAX_JOBS", &v)) got[n] = v;
          if (c && c->get("where", &v)) got[n + ".where"] = v;
          if (c && !c->get("max_jobs", &v)) got[n] = "-";
        },
        &err);
    if (!ok) _exit(11);
    std::string dv;
    if (!defaults.get("max_jobs", &dv) || dv != "1" || defaults.name() != "default") _exit(12);
    std::map<std::string, std::string> want = {
        {"small", "4"}, {"small.where", "/opt/small"}, {"big", "-"}};
    _exit(got == want ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ConfigStringContainer back;
  ASSERT_TRUE(tq_decode_config_strings(stringsBuf.d, TQ_ROUTE_STANZA_SHM, &back));
  EXPECT_EQ(back.keys, set.globalExpandableConfigStrings.keys);
  EXPECT_EQ(back.values, (std::vector<std::string>{"$(BASE)/small"}));
  EXPECT_EQ(back.stanzas, (std::vector<std::string>{"small"}));
  EXPECT_EQ(back.lines, (std::vector<int>{4}));
  EXPECT_EQ(back.kinds, (std::vector<int>{2}));
}

TEST_F(StanzaTest, DecodingEdgeCases) {
  std::string error;
  int adopted = 0;
  auto none = [](const std::string&) -> Context* { return nullptr; };
  auto count = [&](const std::string&, Context*) { ++adopted; };

  // Only the end element: success, nothing made.
  std::vector<uint8_t> endOnly = WireBytes().int_elem(-1);
  EXPECT_TRUE(tq_decode_stanza_buffer(view(endOnly), TQ_ROUTE_STANZA_RAW, "TqClass", none, count,
                                      &error));
  EXPECT_EQ(adopted, 0);

  // An empty buffer fails on the name.
  EXPECT_FALSE(tq_decode_stanza_buffer(datum{nullptr, 0}, TQ_ROUTE_STANZA_RAW, "TqClass", none,
                                       count, &error));
  EXPECT_EQ(error, "Cannot route TqClass name");

  // A buffer cut inside a stanza fails on that stanza.
  TqClass c;
  c.setName("small");
  c.set("k", "v");
  OwnedDatum full;
  ASSERT_TRUE(tq_encode_stanza_buffer({{"small", &c}}, TQ_ROUTE_STANZA_RAW, &full.d, &error));
  std::vector<uint8_t> cut = full.bytes();
  cut.resize(cut.size() - 12);
  EXPECT_FALSE(tq_decode_stanza_buffer(view(cut), TQ_ROUTE_STANZA_RAW, "TqClass", none, count,
                                       &error));
  EXPECT_EQ(error, "Cannot route TqClass stanza small");
  EXPECT_EQ(adopted, 0);

  // A target of another kind is refused, not overwritten.
  TqUser wrong;
  EXPECT_FALSE(tq_decode_stanza_buffer(
      full.d, TQ_ROUTE_STANZA_RAW, "TqClass",
      [&](const std::string&) -> Context* { return &wrong; }, count, &error));
  EXPECT_EQ(wrong.count(), 0);

  // Keys and values of different lengths are refused.
  std::vector<uint8_t> uneven;
  {
    WireBytes w;
    w.str_elem("x").i(2).i(TQS_StanzaKeys);
    str_array(w, {"a", "b"}).i(TQS_StanzaValues);
    str_array(w, {"1"}).i(0).int_elem(-1);
    uneven = w.bytes();
  }
  EXPECT_FALSE(tq_decode_stanza_buffer(view(uneven), TQ_ROUTE_STANZA_RAW, "TqClass", none, count,
                                       &error));
  EXPECT_EQ(adopted, 0);
}

TEST_F(StanzaTest, MembersTravelAsAFourthItemAndOnlyOfTheirKind) {
  // A machine group with one machine: the members item after the values.
  TqMachineGroup g;
  g.setName("gpu");
  auto* m = tq_new_stanza(TQ_STANZA_MACHINE);
  m->setName("n1");
  m->set("region", "east");
  g.addMember(m);
  m->rel_ref("TqStanza* tq_new_stanza(int)");
  OwnedDatum out;
  std::string error;
  ASSERT_TRUE(tq_encode_stanza_buffer({{"gpu", &g}}, TQ_ROUTE_STANZA_SHM, &out.d, &error)) << error;
  WireBytes want;
  want.str_elem("gpu").i(176).i(TQS_StanzaName).str_elem("gpu").i(TQS_StanzaKeys);
  str_array(want, {}).i(TQS_StanzaValues);
  str_array(want, {}).i(TQS_StanzaMembers).i(56).i(17).i(1);
  want.i(179).i(TQS_StanzaName).str_elem("n1").i(TQS_StanzaKeys);
  str_array(want, {"region"}).i(TQS_StanzaValues);
  str_array(want, {"east"}).i(0);
  want.i(0).int_elem(-1);
  EXPECT_EQ(out.bytes(), want.bytes());

  std::vector<TqStanza*> got;
  auto keep = [&](const std::string&, Context* rec) {
    auto* s = static_cast<TqStanza*>(rec);
    s->get_ref("test");
    got.push_back(s);
  };
  ASSERT_TRUE(tq_decode_stanza_buffer(out.d, TQ_ROUTE_STANZA_SHM, "TqMachineGroup", nullptr, keep, &error))
      << error;
  ASSERT_EQ(got.size(), 1u);
  auto* back = dynamic_cast<TqMachineGroup*>(got[0]);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->machines().size(), 1u);
  std::string v;
  EXPECT_TRUE(back->machines()[0]->configValue("REGION", &v));
  EXPECT_EQ(v, "east");
  EXPECT_EQ(back->machines()[0]->machineGroup(), "gpu");
  release_all(got);

  // A class may hold no members, a machine group no class records: a
  // sender cannot nest records where none belong.
  struct Case {
    int parent, member;
  } refused[] = {{TQ_STANZA_CLASS, TQ_STANZA_MACHINE}, {TQ_STANZA_MACHINE_GROUP, TQ_STANZA_CLASS},
                 {TQ_STANZA_CLUSTER, TQ_STANZA_MACHINE}, {TQ_STANZA_MACHINE_GROUP, TQ_STANZA_MACHINE_GROUP}};
  for (const Case& c : refused) {
    WireBytes w;
    w.str_elem("p").i(c.parent).i(TQS_StanzaName).str_elem("p").i(TQS_StanzaMembers).i(56).i(17).i(1);
    w.i(c.member).i(TQS_StanzaName).str_elem("m").i(0);
    w.i(0).int_elem(-1);
    std::vector<uint8_t> bytes = w.bytes();
    EXPECT_FALSE(tq_decode_stanza_buffer(view(bytes), TQ_ROUTE_STANZA_SHM, "stanza", nullptr, keep, &error))
        << c.parent << " holding " << c.member;
    EXPECT_TRUE(got.empty());
    release_all(got);
  }
}

TEST_F(StanzaTest, ConfigStringsWithUnevenVectorsAreRefused) {
  ConfigStringContainer c;
  c.add("A", "1", "f", "", 1, 0);
  c.lines.push_back(7);  // one line number too many
  OwnedDatum out;
  ASSERT_TRUE(tq_encode_config_strings(c, TQ_ROUTE_STANZA_SHM, &out.d));
  ConfigStringContainer back;
  EXPECT_FALSE(tq_decode_config_strings(out.d, TQ_ROUTE_STANZA_SHM, &back));
  EXPECT_FALSE(tq_decode_config_strings(datum{nullptr, 0}, TQ_ROUTE_STANZA_SHM, &back));
}

TEST_F(StanzaTest, StanzaTableLookupIgnoresCase) {
  TqCluster c;
  c.set("Schedd_List", "a");
  c.set("SCHEDD_LIST", "b");  // the same key
  std::string v;
  ASSERT_TRUE(c.get("schedd_list", &v));
  EXPECT_EQ(v, "b");
  EXPECT_EQ(c.count(), 1);
  EXPECT_FALSE(c.get("other", &v));
  EXPECT_EQ(tq_new_stanza(4), nullptr);
  TqStanza* g = tq_new_stanza(TQ_STANZA_GROUP);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->type_name(), "TqGroup");
  EXPECT_EQ(g->sub_type(), 5);
  g->rel_ref("test");
}

}  // namespace
