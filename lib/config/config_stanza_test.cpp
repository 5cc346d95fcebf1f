/*
 * Pins down the byte form of stanza records and the way a machine group keeps its members and
 * instances. Records are encoded into a datum, compared with bytes built by hand, and decoded
 * through two callbacks: one may offer an existing record to fill, the other receives the records
 * made. One test sends such buffers through shared memory to a forked child. The group tests walk
 * the members under the different locks and feed in encoded reports, which sort machines into
 * instances by their attributes, at the end from several threads at once. Records are reference
 * counted, so the tests give back the references they hold.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqShmConfig.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/stream/TqStream.h"

namespace {

class StanzaTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The decoding tests rely on it when a record
    // has to be made from the type number found in the bytes.
    static void SetUpTestSuite() { tq_register_config_records(); }
};

// A datum that frees its buffer.
struct OwnedDatum {
    // Starts null, so that the free() in the destructor does nothing when no encoder has stored a
    // buffer here.
    datum d{nullptr, 0};
    ~OwnedDatum() { free(d.dptr); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(d.dptr, d.dptr + d.dsize); }
};

// Borrows the vector's memory, so the vector has to outlive the datum. The const_cast is there
// because dptr is a plain char pointer; the tests use such a datum for decoding, not as a target.
datum view(const std::vector<uint8_t>& b) {
    return datum{const_cast<char*>(reinterpret_cast<const char*>(b.data())), static_cast<int>(b.size())};
}

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. After a failed
// load the test is marked failed but goes on with whatever was read.
ConfigFileSet load(const std::string& text) {
    ConfigFileReader r;
    ConfigFileSet set;
    std::vector<std::string> errors;
    EXPECT_TRUE(r.loadTexts({{"cfg", text}}, &set, &errors));
    return set;
}

// Gives back one reference for each record. Clearing the list makes a second call harmless, which
// the loop over refused records below depends on.
void release_all(std::vector<TqStanza*>& v) {
    for (TqStanza* s : v) s->rel_ref("test");
    v.clear();
}

// Appends a string array as 56, 55, the count and then the strings, so {"4"} becomes 56 55 1 and
// "4". In an array of records 17 stands in the place of 55. Returns w so that calls can be
// chained.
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
    ASSERT_TRUE(tq_encode_stanza_buffer({{"small", &c}}, TQ_ROUTE_STANZA_SHM, &out.d, &error)) << error;
    WireBytes want;
    // The name is there twice: first as an element ahead of the record, which lets the decoder
    // choose a target before it reads the record, then inside it as the TQS_StanzaName item. The 2
    // between them is the record type of a class.
    want.str_elem("small").i(2).i(TQS_StanzaName).str_elem("small").i(TQS_StanzaKeys);
    str_array(want, {"max_jobs"}).i(TQS_StanzaValues);
    // The 0 ends the items of the record, and the element -1 stands where the next name would be
    // and ends the buffer.
    str_array(want, {"4"}).i(0).int_elem(-1);
    EXPECT_EQ(out.bytes(), want.bytes());
}

// Sends a class buffer and a user buffer through a segment to a child, which decodes the classes.
// The strings with unexpanded references are encoded too but are decoded in this process, without
// the segment.
TEST_F(StanzaTest, FilesToSegmentAndBackInAnotherProcess) {
    ConfigFileSet set = load(
        "BASE = /opt\n"
        "small: type = class\n  max_jobs = 4\n  where = $(BASE)/small\n"
        "default: type = class\n  max_jobs = 1\n"
        "big: type = class\n"
        "ann: type = user\n  default_class = small\n");
    // Apart from the default, the order of the text is kept: small stays ahead of big, where
    // sorting by name would swap them.
    std::vector<TqStanza*> classes = tq_stanzas_from_files(set, StanzaKind::Class);
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[0]->name(), "default"); // the default comes first
    EXPECT_EQ(classes[1]->name(), "small");
    EXPECT_EQ(classes[2]->name(), "big");
    std::vector<TqStanza*> users = tq_stanzas_from_files(set, StanzaKind::User);
    ASSERT_EQ(users.size(), 1u);

    // The encoder takes names with plain pointers, and the pairs hold no references. The records
    // therefore have to stay alive until the encode calls below are done, and are released after
    // them.
    auto pairs = [](const std::vector<TqStanza*>& v) {
        std::vector<std::pair<std::string, Context*>> p;
        for (TqStanza* s : v) p.emplace_back(s->name(), s);
        return p;
    };
    OwnedDatum classBuf, userBuf, stringsBuf;
    std::string error;
    ASSERT_TRUE(tq_encode_stanza_buffer(pairs(classes), TQ_ROUTE_STANZA_SHM, &classBuf.d, &error));
    ASSERT_TRUE(tq_encode_stanza_buffer(pairs(users), TQ_ROUTE_STANZA_SHM, &userBuf.d, &error));
    ASSERT_TRUE(tq_encode_config_strings(set.globalExpandableConfigStrings, TQ_ROUTE_STANZA_SHM, &stringsBuf.d));
    release_all(classes);
    release_all(users);

    static const unsigned base = static_cast<unsigned>(getpid());
    // Puts the low 16 bits of the process id between a fixed top byte and the number 1. For
    // process 70000 (0x11170) the key is 0x7B117001. The child uses this variable as inherited and
    // does not compute the key again from its own id.
    key_t key = static_cast<key_t>(0x7B000000u | ((base & 0xFFFFu) << 8) | 1u);
    struct Guard {
        key_t k;
        ~Guard() {
            // Size 0 and no flags look up an existing segment without making one. If there is
            // none, the result is negative and the removal is skipped; the semaphore is treated
            // the same way.
            int shm = shmget(k, 0, 0);
            if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
            int sem = semget(k, 0, 0);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
        }
    } guard{key};
    {
        // The writing object is gone before the fork. The segment itself stays, since System V
        // shared memory lasts until it is removed, so the child reads what is stored and shares no
        // object with the writer.
        TqShmConfig seg(key, 1, 0, 0);
        ASSERT_TRUE(seg.valid()) << seg.error();
        ASSERT_EQ(seg.lock(), 0);
        // The two lengths have to match the two writeBuffer() calls below, in number and order.
        ASSERT_EQ(seg.startWrite(TqShmConfigStats(),
                                 {static_cast<size_t>(classBuf.d.dsize), static_cast<size_t>(userBuf.d.dsize)}),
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
        // The buffer is asked for by its type and not by its position, so the child need not know
        // how many buffers there are.
        if (seg.attachShm() != 0 || !seg.readBuffer(TQ_STANZA_CLASS, &raw)) _exit(10);
        // The default stanza is filled in place; the others are adopted.
        TqClass defaults;
        std::map<std::string, std::string> got;
        std::string err;
        datum d{raw.data(), static_cast<int>(raw.size())};
        // The first callback picks the target by name: a record it returns is filled in place, and
        // for null the decoder makes one and passes it to the second callback. The default class
        // takes the first way, so it is absent from the map expected below.
        bool ok = tq_decode_stanza_buffer(
            d, TQ_ROUTE_STANZA_RAW, "TqClass",
            [&](const std::string& n) -> Context* { return n == "default" ? &defaults : nullptr; },
            [&](const std::string& n, Context* rec) {
                auto* c = dynamic_cast<TqClass*>(rec);
                std::string v;
                if (c && c->get("MAX_JOBS", &v)) got[n] = v;
                if (c && c->get("where", &v)) got[n + ".where"] = v;
                // Tells a class that arrived without max_jobs, as big does, from one that did not
                // arrive at all.
                if (c && !c->get("max_jobs", &v)) got[n] = "-";
            },
            &err);
        if (!ok) _exit(11);
        std::string dv;
        if (!defaults.get("max_jobs", &dv) || dv != "1" || defaults.name() != "default") _exit(12);
        std::map<std::string, std::string> want = {{"small", "4"}, {"small.where", "/opt/small"}, {"big", "-"}};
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

// Each case uses a bad or unusual buffer and counts the records handed out; the count has to stay
// 0, since a failed decode must not pass on a half-read record.
TEST_F(StanzaTest, DecodingEdgeCases) {
    std::string error;
    int adopted = 0;
    auto none = [](const std::string&) -> Context* { return nullptr; };
    auto count = [&](const std::string&, Context*) { ++adopted; };

    // Only the end element: success, nothing made.
    std::vector<uint8_t> endOnly = WireBytes().int_elem(-1);
    EXPECT_TRUE(tq_decode_stanza_buffer(view(endOnly), TQ_ROUTE_STANZA_RAW, "TqClass", none, count, &error));
    EXPECT_EQ(adopted, 0);

    // An empty buffer fails on the name.
    EXPECT_FALSE(tq_decode_stanza_buffer(datum{nullptr, 0}, TQ_ROUTE_STANZA_RAW, "TqClass", none, count, &error));
    EXPECT_EQ(error, "Cannot route TqClass name");

    // A buffer cut inside a stanza fails on that stanza.
    TqClass c;
    c.setName("small");
    c.set("k", "v");
    OwnedDatum full;
    ASSERT_TRUE(tq_encode_stanza_buffer({{"small", &c}}, TQ_ROUTE_STANZA_RAW, &full.d, &error));
    std::vector<uint8_t> cut = full.bytes();
    cut.resize(cut.size() - 12);
    // The name small has already been read when the bytes run out, which is why the error names
    // the stanza and not the missing name.
    EXPECT_FALSE(tq_decode_stanza_buffer(view(cut), TQ_ROUTE_STANZA_RAW, "TqClass", none, count, &error));
    EXPECT_EQ(error, "Cannot route TqClass stanza small");
    EXPECT_EQ(adopted, 0);

    // A target of another kind is refused, not overwritten.
    TqUser wrong;
    EXPECT_FALSE(tq_decode_stanza_buffer(
        full.d, TQ_ROUTE_STANZA_RAW, "TqClass", [&](const std::string&) -> Context* { return &wrong; }, count, &error));
    EXPECT_EQ(wrong.count(), 0);

    // Keys and values of different lengths are refused.
    std::vector<uint8_t> uneven;
    {
        // Built by hand with two keys and one value, without TQS_StanzaName, so that the uneven
        // lengths are what the decoder meets.
        WireBytes w;
        w.str_elem("x").i(2).i(TQS_StanzaKeys);
        str_array(w, {"a", "b"}).i(TQS_StanzaValues);
        str_array(w, {"1"}).i(0).int_elem(-1);
        uneven = w.bytes();
    }
    EXPECT_FALSE(tq_decode_stanza_buffer(view(uneven), TQ_ROUTE_STANZA_RAW, "TqClass", none, count, &error));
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
    // The group took its own reference in addMember(), so the machine outlives this release.
    m->rel_ref("TqStanza* tq_new_stanza(int)");
    OwnedDatum out;
    std::string error;
    ASSERT_TRUE(tq_encode_stanza_buffer({{"gpu", &g}}, TQ_ROUTE_STANZA_SHM, &out.d, &error)) << error;
    // The outer record has type 176, and its own two arrays are empty. The members follow as an
    // array of one record of type 179 with its own items. The first 0 closes the machine and the
    // second one the group, so swapping or dropping one would change what belongs to whom.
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
        // Takes a reference to keep the record beyond the callback; release_all() gives it back.
        s->get_ref("test");
        got.push_back(s);
    };
    // With no first callback there is no target to offer, so the records are made by the decoder
    // and arrive in keep.
    ASSERT_TRUE(tq_decode_stanza_buffer(out.d, TQ_ROUTE_STANZA_SHM, "TqMachineGroup", nullptr, keep, &error)) << error;
    ASSERT_EQ(got.size(), 1u);
    auto* back = dynamic_cast<TqMachineGroup*>(got[0]);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->machines().size(), 1u);
    std::string v;
    EXPECT_TRUE(back->machines()[0]->configValue("REGION", &v));
    EXPECT_EQ(v, "east");
    // The bytes of the machine carry region as their sole key. The group name is therefore not
    // read from the member but comes from the group that holds it.
    EXPECT_EQ(back->machines()[0]->machineGroup(), "gpu");
    release_all(got);

    // A class may hold no members, a machine group no class records: a
    // sender cannot nest records where none belong.
    struct Case {
        int parent, member;
    } refused[] = {{TQ_STANZA_CLASS, TQ_STANZA_MACHINE},
                   {TQ_STANZA_MACHINE_GROUP, TQ_STANZA_CLASS},
                   {TQ_STANZA_CLUSTER, TQ_STANZA_MACHINE},
                   {TQ_STANZA_MACHINE_GROUP, TQ_STANZA_MACHINE_GROUP}};
    for (const Case& c : refused) {
        WireBytes w;
        // Writes the forbidden nesting by hand, in the same layout as the accepted case above.
        // What differs is the pair of types, so the refusal has to come from that pair.
        w.str_elem("p").i(c.parent).i(TQS_StanzaName).str_elem("p").i(TQS_StanzaMembers).i(56).i(17).i(1);
        w.i(c.member).i(TQS_StanzaName).str_elem("m").i(0);
        w.i(0).int_elem(-1);
        std::vector<uint8_t> bytes = w.bytes();
        EXPECT_FALSE(tq_decode_stanza_buffer(view(bytes), TQ_ROUTE_STANZA_SHM, "stanza", nullptr, keep, &error))
            << c.parent << " holding " << c.member;
        EXPECT_TRUE(got.empty());
        // Empties the list for the next case even when this one failed and handed a record out.
        release_all(got);
    }
}

TEST_F(StanzaTest, ConfigStringsWithUnevenVectorsAreRefused) {
    ConfigStringContainer c;
    c.add("A", "1", "f", "", 1, 0);
    c.lines.push_back(7); // one line number too many
    OwnedDatum out;
    // The encoder does not compare the vectors and writes two line numbers next to one key.
    // Refusing them is left to the decoder.
    ASSERT_TRUE(tq_encode_config_strings(c, TQ_ROUTE_STANZA_SHM, &out.d));
    ConfigStringContainer back;
    EXPECT_FALSE(tq_decode_config_strings(out.d, TQ_ROUTE_STANZA_SHM, &back));
    EXPECT_FALSE(tq_decode_config_strings(datum{nullptr, 0}, TQ_ROUTE_STANZA_SHM, &back));
}

TEST_F(StanzaTest, StanzaTableLookupIgnoresCase) {
    TqCluster c;
    c.set("Schedd_List", "a");
    c.set("SCHEDD_LIST", "b"); // the same key
    std::string v;
    ASSERT_TRUE(c.get("schedd_list", &v));
    // The second set() replaces the value and adds no entry, so b is found and the count stays 1.
    EXPECT_EQ(v, "b");
    EXPECT_EQ(c.count(), 1);
    EXPECT_FALSE(c.get("other", &v));
    // A type number that has no stanza record gives null, which callers have to expect.
    EXPECT_EQ(tq_new_stanza(4), nullptr);
    TqStanza* g = tq_new_stanza(TQ_STANZA_GROUP);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->type_name(), "TqGroup");
    EXPECT_EQ(g->sub_type(), 5);
    g->rel_ref("test");
}

// ---- machine groups: walks and instances ----------------------------------------

// A group of three machines with an empty member slot between the first two.
TqMachineGroup* three_machine_group() {
    // The reference from tq_new_stanza passes to the caller, who has to release the group.
    auto* g = static_cast<TqMachineGroup*>(tq_new_stanza(TQ_STANZA_MACHINE_GROUP));
    g->setName("gpu");
    // The stanza with the empty name leaves a null slot in machines(). It keeps its place, so m1
    // is at index 0, m2 at 2 and m3 at 3.
    for (const char* n : {"m1", "", "m2", "m3"}) {
        auto* m = static_cast<TqMachineStanza*>(tq_new_stanza(TQ_STANZA_MACHINE));
        m->setName(n);
        g->addMember(m);
        m->rel_ref("test");
    }
    return g;
}

// Collects the machines it is given with the state of their lock.
struct Collect {
    std::vector<std::string> seen;
    // Reads the lock's state during the visit, the one moment at which it shows what the walk has
    // taken.
    void operator()(TqMachine* m) { seen.push_back(std::string(m->name().c_str()) + ":" + m->machineLock.state()); }
};

TEST_F(StanzaTest, WalkOverMembersInOrderSkipsEmptySlotsAndLocksAsAsked) {
    TqMachineGroup* g = three_machine_group();
    struct Case {
        TqMachineGroup::LockingType_t locking;
        const char* state;
    } cases[] = {{TqMachineGroup::NO_LOCK, "Unlocked"},
                 {TqMachineGroup::READ_LOCK, "Shared Lock"},
                 {TqMachineGroup::WRITE_LOCK, "Locked Exclusive"}};
    for (const Case& c : cases) {
        Collect f;
        // The walk works on f itself and not on a copy; otherwise f.seen would still be empty
        // below.
        g->traverseMemberMachines(f, c.locking);
        std::string st = c.state;
        EXPECT_EQ(f.seen, (std::vector<std::string>{"m1:" + st, "m2:" + st, "m3:" + st}));
        // Every machine lock is given back.
        for (TqMachine* m : g->machines()) {
            if (m) {
                EXPECT_STREQ(m->machineLock.state(), "Unlocked");
            }
        }
    }
    // A walk that collects into a list taking references leaves each machine
    // with one more reference, which the list gives back.
    struct Refs {
        std::vector<TqMachine*> list;
        void operator()(TqMachine* m) {
            m->get_ref("test list");
            // Inserting at the front turns the order round, so m3, visited last, ends up first.
            list.insert(list.begin(), m);
        }
    } refs;
    g->traverseMemberMachines(refs, TqMachineGroup::NO_LOCK);
    ASSERT_EQ(refs.list.size(), 3u);
    EXPECT_EQ(std::string(refs.list.front()->name().c_str()), "m3");
    for (TqMachine* m : refs.list) {
        // One reference belongs to the group and one to this list. A count above 2 would mean that
        // the walk had kept one of its own.
        EXPECT_EQ(m->display_ref(), 2);
        m->rel_ref("test list");
    }
    // A group without members calls nothing.
    auto* empty = static_cast<TqMachineGroup*>(tq_new_stanza(TQ_STANZA_MACHINE_GROUP));
    Collect none;
    empty->traverseMemberMachines(none, TqMachineGroup::WRITE_LOCK);
    EXPECT_TRUE(none.seen.empty());
    empty->rel_ref("test");
    g->rel_ref("test");
}

// Encodes an instance as a startd sends it.
void encode_instance(TqMachineGroupInstance& inst, OwnedDatum* out) {
    TqStream s(&out->d, XDR_ENCODE);
    s.setRouteFlag(0x4C000014u);
    // tq_route_item takes the pointer by reference and as an Element, so the derived address is
    // first put into a variable of that type.
    Element* e = &inst;
    ASSERT_TRUE(tq_route_item(s, e));
    // Pushes out what the stream still buffers, so that the datum is complete before it is read. A
    // failed ASSERT leaves this helper alone; its caller carries on.
    ASSERT_TRUE(s.xdrbuf_flush());
}

// Sends a report under a false name and a false group name. The tests expect gpu.1 all the same,
// which shows that the receiving group names the instance itself. Apart from its arguments it
// works on local objects, so the threads below can call it side by side.
int receive(TqMachineGroup* g, TqMachine* m, const std::map<std::string, std::string>& attrs) {
    TqMachineGroupInstance sent;
    sent.setName("whatever the startd calls it");
    sent.setGroupName("another group");
    for (const auto& [k, v] : attrs) sent.setAttribute(k, v);
    OwnedDatum d;
    encode_instance(sent, &d);
    TqStream s(&d.d, XDR_DECODE);
    return g->receiveInstance(s, m, "test");
}

// Gives the name and the number of members, such as gpu.1/2, or none. instanceOf() hands out a
// reference, so it is released once the text is made.
std::string instance_of(TqMachineGroup* g, TqMachine* m) {
    TqMachineGroupInstance* i = g->instanceOf(m);
    if (!i) return "none";
    std::string out = i->name() + "/" + std::to_string(i->size());
    i->rel_ref("test");
    return out;
}

TEST_F(StanzaTest, InstanceTravelsByItsRecordType) {
    TqMachineGroupInstance inst;
    inst.setName("gpu.1");
    inst.setGroupName("gpu");
    inst.setAttribute("ARCH", "x86_64");
    inst.setAttribute("Cpus", "64");
    inst.setAttribute("cpus", "32"); // the same key
    OwnedDatum d;
    encode_instance(inst, &d);
    TqStream s(&d.d, XDR_DECODE);
    // A null pointer leaves it to route_decode to make the record, from the type that comes first
    // in the stream.
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(s, e));
    auto* back = dynamic_cast<TqMachineGroupInstance*>(e);
    ASSERT_NE(back, nullptr);
    // Takes a reference for the test, matched by the release at the end.
    back->get_ref("test");
    EXPECT_EQ(back->name(), "gpu.1");
    EXPECT_EQ(back->groupName(), "gpu");
    std::string v;
    ASSERT_TRUE(back->attribute("CPUS", &v));
    EXPECT_EQ(v, "32");
    // Compared by attributes: the two are similar now and stop being so once ARCH differs, though
    // the names remain the same.
    EXPECT_TRUE(back->isSimilar(inst));
    EXPECT_EQ(back->size(), 0); // the members do not travel
    back->setAttribute("ARCH", "ppc64");
    EXPECT_FALSE(back->isSimilar(inst));
    back->rel_ref("test");
}

// Follows two machines through a series of reports, where each step starts from the state the one
// before it left. The order of the calls therefore matters to the expected names and sizes.
TEST_F(StanzaTest, StartdReportsMoveMachinesBetweenInstances) {
    TqMachineGroup* g = three_machine_group();
    const std::vector<TqMachine*>& ms = g->machines();
    TqMachine* m1 = ms[0];
    // Index 2 and not 1, because the empty slot comes between the first two machines.
    TqMachine* m2 = ms[2];
    const std::map<std::string, std::string> x86{{"ARCH", "x86_64"}, {"CPUS", "8"}};
    const std::map<std::string, std::string> x86Reordered{{"CPUS", "8"}, {"ARCH", "x86_64"}};
    const std::map<std::string, std::string> ppc{{"ARCH", "ppc64"}, {"CPUS", "8"}};

    // The first report makes an instance of the group; its name is the group's.
    EXPECT_EQ(receive(g, m1, x86), 1);
    EXPECT_EQ(instance_of(g, m1), "gpu.1/1");
    // A machine with the same attributes joins it (order does not matter).
    EXPECT_EQ(receive(g, m2, x86Reordered), 1);
    EXPECT_EQ(instance_of(g, m2), "gpu.1/2");
    // The same report again changes nothing.
    EXPECT_EQ(receive(g, m1, x86), 1);
    EXPECT_EQ(g->instanceCount(), 1);
    // Other attributes: the machine leaves for a new instance.
    EXPECT_EQ(receive(g, m1, ppc), 1);
    EXPECT_EQ(instance_of(g, m1), "gpu.2/1");
    EXPECT_EQ(instance_of(g, m2), "gpu.1/1");
    // The last machine of an instance leaves: the instance goes.
    EXPECT_EQ(receive(g, m2, ppc), 1);
    EXPECT_EQ(instance_of(g, m2), "gpu.2/2");
    // m2 has joined m1 in gpu.2, and gpu.1, left without members, is gone; so the count is 1 and
    // not 2.
    EXPECT_EQ(g->instanceCount(), 1);

    // A report that cannot be read changes nothing.
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 0, 177, 0, 2}, std::vector<uint8_t>{0, 0, 0, 55}}) {
        datum d = view(bytes);
        static char none = 0;
        // data() of an empty vector may be null. The static byte gives the stream a valid address,
        // while the size stays 0.
        if (!d.dptr) d.dptr = &none;
        TqStream s(&d, XDR_DECODE);
        EXPECT_EQ(g->receiveInstance(s, m1, "test"), 0);
        // Checked after each bad report, since m1 must not lose its instance before the new report
        // has been read in full.
        EXPECT_EQ(instance_of(g, m1), "gpu.2/2");
        EXPECT_EQ(g->instanceCount(), 1);
    }
    g->rel_ref("test");
}

// Startds reporting at the same time: every machine ends in exactly one
// instance, and no two instances of the group share their attributes.
TEST_F(StanzaTest, ConcurrentReportsKeepOneInstancePerAttributeSet) {
    auto* g = static_cast<TqMachineGroup*>(tq_new_stanza(TQ_STANZA_MACHINE_GROUP));
    g->setName("busy");
    for (int i = 0; i < 8; ++i) {
        auto* m = static_cast<TqMachineStanza*>(tq_new_stanza(TQ_STANZA_MACHINE));
        m->setName("b" + std::to_string(i));
        g->addMember(m);
        m->rel_ref("test");
    }
    const std::vector<TqMachine*>& ms = g->machines();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ms.size(); ++t) {
        // t is captured by value, since the loop moves on while the thread starts. What is
        // captured by reference lives until the threads are joined.
        threads.emplace_back([&, t] {
            // Each machine changes sides on every round, so instances keep emptying and filling
            // while others look for them. In the last round, 39, the machines with even t send
            // x86_64 and those with odd t ppc64, which leaves four on each side.
            for (int round = 0; round < 40; ++round)
                receive(g, ms[t], {{"ARCH", (round + t) % 2 ? "x86_64" : "ppc64"}});
        });
    }
    // The checks below read the group without other writers, which holds only once the threads
    // have ended.
    for (std::thread& t : threads) t.join();
    EXPECT_LE(g->instanceCount(), 2);
    std::set<std::string> names;
    for (TqMachine* m : ms) {
        TqMachineGroupInstance* i = g->instanceOf(m);
        ASSERT_NE(i, nullptr);
        names.insert(i->name());
        i->rel_ref("test");
    }
    // The sizes of the instances the machines are found in add up to the
    // number of machines: none is a member twice.
    int total = 0;
    // Adds the size once for each name, taken from the first machine found in that instance. With
    // four machines on each side this gives 4 + 4 = 8; a machine left behind in its old instance
    // would raise the sum to 9.
    for (const std::string& n : names) {
        for (TqMachine* m : ms) {
            TqMachineGroupInstance* i = g->instanceOf(m);
            if (i->name() == n) {
                total += i->size();
                // The break skips the release at the end of the loop body, so the reference is
                // given back here first.
                i->rel_ref("test");
                break;
            }
            i->rel_ref("test");
        }
    }
    EXPECT_EQ(total, 8);
    g->rel_ref("test");
}

} // namespace
