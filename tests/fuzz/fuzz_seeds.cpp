// Seed inputs of the fuzzers, made with the library's own writers.
//
//   tq_fuzz_seeds --write SOURCE_DIR   writes <fuzzer>_corpus/ beside each fuzzer
//   tq_fuzz_seeds --check SOURCE_DIR   fails when a committed seed is missing,
//                                      differs or is no longer made
//
// Each seed is a valid input at one wire form (records under each route
// word, lists in each form and at each peer version, frames, journal
// entries of both forms), laid out as the fuzzer reads its first bytes, so
// that the fuzzers' bounded time goes into the inputs near valid ones.  The
// check runs in the test suite: a change of a wire form that leaves the
// seeds behind fails there until they are written anew.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/containers/list_test_records.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

using namespace listtest;
using Bytes = std::string;

namespace {

// fuzzer source (relative to the source root) -> seed name -> bytes
std::map<std::string, std::map<std::string, Bytes>> g_seeds;

// Seeds are held in sorted maps, so their order is the same on every run. A second seed under the
// same fuzzer and name replaces the first without a word, so names must be unique within a fuzzer.
// The loops below build their counters into the names for that reason.
void seed(const std::string& fuzzer, const std::string& name, const Bytes& bytes) { g_seeds[fuzzer][name] = bytes; }

// Plain XDR bytes written by `fill` on a memory stream.
template <class Fill>
Bytes plain(Fill fill, int peer = 204, unsigned route = 0) {
    // The memory stream starts with no buffer and leaves its result in d, which this function then
    // owns.
    datum d{nullptr, 0};
    {
        TqStream s(&d, XDR_ENCODE);
        // Peer version and route word are set before fill runs, since the form that fill writes
        // may depend on either. A route of 0 leaves the stream's own route flag untouched.
        s.setRemoteVersion(peer);
        if (route) s.setRouteFlag(route);
        if (!fill(s)) {
            std::fprintf(stderr, "a seed could not be written\n");
            std::exit(2);
        }
        // The flush comes before d is read, so that dptr and dsize cover everything fill wrote.
        // The inner block also ends the stream's life before its buffer is copied and freed.
        s.xdrbuf_flush();
    }
    // The length is given explicitly because XDR bytes contain zeros. A null dptr is replaced by
    // an empty text, as a string may not be built from a null pointer.
    Bytes out(d.dptr ? d.dptr : "", size_t(d.dsize));
    std::free(d.dptr);
    return out;
}

// Record-marked bytes (as a socket carries them) written by `fill`.
template <class Fill>
Bytes framed(Fill fill) {
    // A file stands in for the socket, so that the bytes collected include the record marks. It is
    // unlinked as soon as it is open: the data lives until the descriptor is closed, and nothing
    // is left in /tmp even when fill fails and the program exits.
    char path[] = "/tmp/tq_fuzz_seeds_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) std::exit(2);
    ::unlink(path);
    {
        // The descriptor is still needed after the stream is gone: the code below rewinds it,
        // reads it back and closes it itself.
        TqStream s(new FileDesc(fd, false), true);
        s.encode();
        if (!fill(s)) std::exit(2);
    }
    Bytes out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    // Writing left the file offset at the end, so without the rewind this loop would read nothing.
    // Each piece is appended with its own count, which keeps zero bytes.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// One byte holding the low eight bits of b. It is built by count because byte(0) must give a
// string of length 1 with a zero in it, where an empty literal would add nothing to a seed.
Bytes byte(int b) { return Bytes(1, char(b)); }

// Callers pass a Job*, a Step* or the address of a list, which becomes an Element* here. The
// parameter is a copy, so the caller's own pointer stays as it was.
int route(TqStream& s, Element* e) { return tq_route_item(s, e); }

// ---- records of the job model ------------------------------------------------

Step* sampleStep(int n) {
    // The state and dispatch times are fixed numbers and not the clock's. The check compares seeds
    // byte for byte, so a value that changed from run to run would make each seed holding a step
    // look stale.
    Step* s = Step::allocate();
    s->number = n;
    s->name = string("step") + string(n);
    s->state(Step::RUNNING, 1000);
    s->dispatchTime = 900;
    s->messages("started");
    s->stepVars().className = "batch";
    Status* st = s->addMachine("node1");
    st->update(Status::RUNNING);
    st->smt = Status::SMT_ON;
    s->updateSmtStatus("node1", Status::SMT_ON);
    return s;
}

void jobSeeds() {
    const char* f = "lib/tqrapi/job/job_decode_fuzz";
    // The first byte of a job or step seed is an index into this table, and the rest is written
    // under the word found there. With r = 1 the seed starts with byte 1 and its record is routed
    // under 0x27000000. The last word, 0, means that plain() sets no route flag at all. Reordering
    // the table changes what the leading byte stands for.
    static const unsigned routes[] = {0x26000000u, 0x27000000u, 0x23000019u, 0x2100001Fu, 0xC100001Fu, 0};
    Job* j = Job::allocate();
    // The reference keeps the job alive through all twelve routings below; it is given back only
    // after the last one.
    j->get_ref("seeds");
    j->id("submit.example.12");
    j->number = 12;
    j->name = "job12";
    j->owner = "alice";
    j->submitTime = 12345;
    j->executables.insert("/bin/a");
    j->addStep(sampleStep(0));
    j->addStep(sampleStep(1));
    for (int r = 0; r < 6; ++r) {
        seed(f, "job-route" + std::to_string(r),
             byte(r) + plain([&](TqStream& s) { return route(s, j); }, 204, routes[r]));
        // The step is borrowed from the job, so it is routed while the job is still held and is
        // not released here.
        Step* st = j->stepAt(0);
        seed(f, "step-route" + std::to_string(r),
             byte(r) + plain([&](TqStream& s) { return route(s, st); }, 204, routes[r]));
    }
    j->rel_ref("seeds");
    auto* q = new QueryParms;
    q->get_ref("seeds");
    // No route word is passed, so plain() uses 0. The leading 5 agrees with that, being the index
    // of the 0 in the table above.
    seed(f, "query-parms", byte(5) + plain([&](TqStream& s) { return route(s, q); }));
    q->rel_ref("seeds");
}

// ---- lists and vectors -------------------------------------------------------

void listSeeds() {
    const char* f = "lib/tqrapi/containers/record_list_fuzz";
    register_test_types();
    static const int peers[] = {99, 150, 204};
    for (int pi = 0; pi < 3; ++pi) {
        const int peer = peers[pi];
        for (int mode : {0, 1}) {
            // The second byte packs the case: the peer's index in bits 0 and 1, the list mode in
            // bit 2 and the locate flag on top. For peer 204 (index 2) in mode 1 that is 2 | 4 |
            // 0x80 = 0x86. The same peer and mode are given to the writer, so the byte and the
            // bytes after it must be changed together.
            const int flags = pi | mode << 2 | 0x80; // the locate flag bit for the locating lists
            ContextList<Item> items;
            items.insert_last(new Item("k1", 7));
            items.insert_last(new Item("n2", 9));
            auto plainList = [&](TqStream& s) {
                // The mode belongs to the stream, and plain() makes a new stream for each seed, so
                // each writer sets it again before routing.
                tq_list_mode(s) = mode;
                return route(s, &items);
            };
            auto fastList = [&](TqStream& s) {
                tq_list_mode(s) = mode;
                return items.routeFastPath(s);
            };
            std::string tag = "-peer" + std::to_string(peer) + "-mode" + std::to_string(mode);
            // This seed and the next carry the same list bytes and differ only in the first byte,
            // which picks the reader. The third is written by routeFastPath instead.
            seed(f, "element-list" + tag, byte(0) + byte(flags) + plain(plainList, peer));
            seed(f, "list-plain" + tag, byte(1) + byte(flags) + plain(plainList, peer));
            seed(f, "list-fast" + tag, byte(2) + byte(flags) + plain(fastList, peer));
            ContextList<LocItem> located;
            located.insert_last(new LocItem("k1", 3));
            located.insert_last(new LocItem("k2", 4));
            seed(f, "located-list" + tag,
                 byte(3) + byte(flags) +
                     plain(
                         [&](TqStream& s) {
                             tq_list_mode(s) = mode;
                             return route(s, &located);
                         },
                         peer));
            AttributedList<LocItem, Tag> pairs;
            auto* a = new LocItem("k1", 1);
            // The association is made from *a, so a is held by a reference of its own until both
            // attributed seeds are written.
            a->get_ref("seeds");
            pairs.list.insert_last(new AttributedList<LocItem, Tag>::AttributedAssociation(*a));
            seed(f, "attributed-plain" + tag,
                 byte(4) + byte(flags) +
                     plain(
                         [&](TqStream& s) {
                             tq_list_mode(s) = mode;
                             return route(s, &pairs);
                         },
                         peer));
            seed(f, "attributed-fast" + tag,
                 byte(5) + byte(flags) +
                     plain(
                         [&](TqStream& s) {
                             tq_list_mode(s) = mode;
                             return pairs.routeFastPath(s);
                         },
                         peer));
            // The list is emptied first, while a is still held, and the reference is dropped
            // afterwards. The other way round, the association could outlive the item it was made
            // from.
            pairs.list.destroy();
            a->rel_ref("seeds");
        }
    }
    // A vector of vectors and a vector of numbers share one seed, one after the other. The numbers
    // include 0xffffffff, the largest value of the type. The flags byte 2 names peer index 2 in
    // mode 0, which matches the default peer 204 of plain().
    Vector<Vector<string>> vv;
    Vector<string> inner;
    inner.insert(string("a"));
    inner.insert(string("bc"));
    vv.insert(inner);
    Vector<unsigned int> vu;
    vu.insert(7u);
    vu.insert(0xffffffffu);
    seed(f, "vectors", byte(6) + byte(2) + plain([&](TqStream& s) { return vv.route(s) && vu.route(s); }));
    Vector<Element*> ve;
    ve.insert(Element::allocate_int(3));
    ve.insert(Element::allocate_string("x"));
    // An empty slot is put in on purpose, so that the seed covers null elements too. The clean-up
    // loop below has to skip it.
    ve.insert(nullptr);
    seed(f, "element-vector", byte(7) + byte(2) + plain([&](TqStream& s) { return ve.route(s); }));
    for (int i = 0; i < ve.size(); ++i)
        if (ve[i]) ve[i]->deallocate();
}

// ---- streams -----------------------------------------------------------------

void streamSeeds() {
    const char* f = "lib/tqrapi/stream/stream_decode_fuzz";
    // plan: two bits per step, steps 0..3 repeating: 0 text, 1 bytes, 2 count
    // and hyper, 3 C text and double.
    auto values = [](unsigned plan) {
        // The plan goes in as the first byte and also drives the writer, so the reader can choose
        // the same types in the same order.
        return byte(int(plan)) + plain([&](TqStream& s) {
                   for (int step = 0; step < 16; ++step) {
                       // The lowest two bits belong to step 0. Plan 0xE4 is 11 10 01 00 in binary,
                       // so its steps are 0, 1, 2, 3, repeated four times over the sixteen steps;
                       // 0x1B gives 3, 2, 1, 0.
                       switch ((plan >> (step % 4 * 2)) & 3) {
                           case 0: {
                               string v("text of step " + std::to_string(step));
                               if (!s.route(v)) return 0;
                               break;
                           }
                           case 1: {
                               char b[] = {1, 2, 3, 4, 5};
                               // The length runs from 0 to 5 with the step, so that empty values
                               // and lengths that are not a multiple of four, which XDR pads, both
                               // occur. At step 6 it is 0 again.
                               datum v{b, step % 6};
                               if (!s.route(v)) return 0;
                               break;
                           }
                           case 2: {
                               int n = step;
                               // A negative value beyond 32 bits, so that both halves of the hyper
                               // are needed to read it back.
                               long long h = -1LL << 40;
                               if (!s.route_count(n) || !s.route(h)) return 0;
                               break;
                           }
                           default: {
                               char t[] = "c text";
                               char* p = t;
                               double x = 0.5 * step;
                               if (!s.route(p) || !s.route(x)) return 0;
                               break;
                           }
                       }
                   }
                   return 1;
               });
    };
    // The first four plans repeat one kind for every step (0x55 is 01 four times); the last two
    // mix all four kinds, in rising and in falling order.
    for (unsigned plan : {0x00u, 0x55u, 0xAAu, 0xFFu, 0xE4u, 0x1Bu}) {
        char name[32];
        std::snprintf(name, sizeof name, "plan-%02x", plan);
        seed(f, name, values(plan));
    }

    const char* r = "lib/tqrapi/stream/stream_record_fuzz";
    // plan: two bits per step, eight steps repeating: 0 text, 1 bytes, 2 count,
    // 3 skip to the next record; one record per step here.
    auto records = [](unsigned plan, size_t big) {
        // Eight steps of two bits need sixteen bits, so the plan takes two leading bytes, the low
        // one first. For 0x0505 both are 5 and the steps are 1, 1, 0, 0, 1, 1, 0, 0.
        return byte(int(plan & 0xff)) + byte(int(plan >> 8)) + framed([&](TqStream& s) {
                   for (int step = 0; step < 8; ++step) {
                       switch ((plan >> (step * 2)) & 3) {
                           case 0: {
                               string v(std::string(big, 't'));
                               if (!s.route(v)) return 0;
                               break;
                           }
                           case 1: {
                               std::string b(big, 'b');
                               datum v{b.data(), int(b.size())};
                               if (!s.route(v)) return 0;
                               break;
                           }
                           case 2: {
                               int n = 3;
                               if (!s.route(n)) return 0;
                               break;
                           }
                           default: break;
                       }
                       // Every step ends its record, also a skip step, which writes nothing and so
                       // leaves an empty record. Eight steps therefore always give eight records.
                       if (!s.endofrecord(TRUE)) return 0;
                   }
                   return 1;
               });
    };
    seed(r, "small-records", records(0xE4E4u, 10));
    seed(r, "fragmented-records", records(0x0505u, 9000)); // records of several fragments
    // The steps of 0xFAFA are 2, 2, 3, 3, twice over: two counts, then two empty records. No text
    // or bytes are written, so the size given here plays no part.
    seed(r, "counts-and-skips", records(0xFAFAu, 1));
}

// ---- daemon frames -----------------------------------------------------------

void frameSeeds() {
    const char* f = "lib/tqrapi/netproc/netproc_frame_fuzz";
    auto header = [](TqStream& s, int code, int version = 204) {
        // The code fills the low bits under two fixed fields: code 5 gives 0x82000005. It has to
        // stay below 1 << 24 or it would run into them. The word is written through the XDR handle
        // directly, and the version follows it.
        unsigned word = (8u << 28) | (2u << 24) | unsigned(code);
        return xdr_u_int(tq_xdr(s), &word) && s.route(version);
    };
    seed(f, "echo", framed([&](TqStream& s) {
             int v = 41;
             return header(s, 5) && s.route(v) && s.endofrecord(TRUE);
         }));
    // Three frames on one stream, each closed by its own endofrecord, so that the reader has to
    // carry on from one frame to the next. The last has code 0 and no body.
    seed(f, "two-echoes-then-end", framed([&](TqStream& s) {
             int v = 1;
             int w = 2;
             return header(s, 5) && s.route(v) && s.endofrecord(TRUE) && header(s, 5) && s.route(w) &&
                    s.endofrecord(TRUE) && header(s, 0) && s.endofrecord(TRUE);
         }));
    seed(f, "refused", framed([&](TqStream& s) {
             int v = 1;
             return header(s, 6) && s.route(v) && s.endofrecord(TRUE);
         }));
    seed(f, "element", framed([&](TqStream& s) {
             Element* e = Element::allocate_string("routed");
             // The result is kept so that the element can be freed before returning, whether or
             // not the routing succeeded.
             int ok = header(s, 7) && tq_route_item(s, e) && s.endofrecord(TRUE);
             e->deallocate();
             return ok;
         }));
    seed(f, "unknown-code", framed([&](TqStream& s) { return header(s, 200) && s.endofrecord(TRUE); }));
    // Only the version written in the header is 150; the stream's own remote version is not
    // changed.
    seed(f, "older-peer", framed([&](TqStream& s) {
             int v = 5;
             return header(s, 5, 150) && s.route(v) && s.endofrecord(TRUE);
         }));
}

// ---- the queue journal -------------------------------------------------------

void journalSeeds() {
    using namespace tq::queue;
    const char* f = "lib/tqrapi/queue/queue_journal_fuzz";
    // Structured (first byte even): per entry an op count, then per op a kind,
    // a key and (puts) a payload, each text as its length byte and bytes; a
    // byte with the top bit set after an entry ends the entries, and the rest
    // damages them.
    auto text = [](const std::string& t) { return byte(int(t.size())) + t; };
    // The leading 0 chooses the structured form. The first entry has two ops of kind 0, each with
    // a key and a payload; the next two have one op each, of kind 1 and kind 2, with a key alone.
    // The byte(0) after an entry has its top bit clear, so another follows, and 0x80 after the
    // third ends them.
    Bytes structured = byte(0);
    structured += byte(2) + byte(0) + text("J1") + text("job one") + byte(0) + text("S1.0") + text("step") + byte(0);
    structured += byte(1) + byte(1) + text("J1") + byte(0);
    structured += byte(1) + byte(2) + text("S1.") + byte(0x80);
    seed(f, "structured-undamaged", structured);
    // Everything after the 0x80 is read as damage, so these six bytes alter the same three entries
    // that the seed above leaves whole.
    seed(f, "structured-flipped", structured + byte(0) + byte(30) + byte(0x10) + byte(0) + byte(5) + byte(1));
    // Raw (first byte odd): journal bytes as they stand, in both entry forms.
    auto entry = [](uint64_t seq, std::vector<WriteBatch::Op> ops, uint32_t* chain, bool older) {
        std::string body;
        std::vector<OpView> views;
        encodeBody(ops, &body, &views);
        if (older) {
            // The older header does not take the chain value in, but it still sets it, so that a
            // chained entry can follow an older one.
            std::string h = testing::olderEntryHeader(seq, body);
            *chain = entryChain(h);
            return h + body;
        }
        // The header depends on the chain left by the entry before, so entries must be made in
        // journal order with the same chain variable. The update has to come after this line,
        // which still needs the old value.
        std::string h = entryHeader(seq, body, *chain);
        *chain = entryChain(h);
        return h + body;
    };
    for (bool older : {false, true}) {
        uint32_t chain = 0;
        Bytes j;
        j += entry(1, {WriteBatch::Op{WriteBatch::Put, "J7", encodeRecord("J7", "job")}}, &chain, older);
        j += entry(2,
                   {WriteBatch::Op{WriteBatch::Put, "S7.0", encodeRecord("S7.0", "step")},
                    WriteBatch::Op{WriteBatch::Erase, "S7.1", {}}},
                   &chain, older);
        // The last entry is chained in both rounds. The "older-form" journal is thus two older
        // entries followed by one in the chained form, as when a journal is carried on in the
        // newer form.
        j += entry(3, {WriteBatch::Op{WriteBatch::ErasePrefix, "S7.", {}}}, &chain, false);
        std::string tag = older ? "older-form" : "chained";
        seed(f, "raw-" + tag, byte(1) + j);
        Bytes damaged = j;
        // One bit is flipped in a copy, so the length stays the same and j remains whole for the
        // torn seed below.
        damaged[30] = char(damaged[30] ^ 0x40);
        seed(f, "raw-" + tag + "-damaged", byte(1) + damaged);
        // The last five bytes are dropped, so the journal breaks off inside its last entry.
        seed(f, "raw-" + tag + "-torn", byte(1) + j.substr(0, j.size() - 5));
    }
}

// ---- configuration -----------------------------------------------------------

void configSeeds() {
    const char* f = "lib/config/config_input_fuzz";
    tq_register_config_records();
    seed(f, "text",
         byte(0) + Bytes("# comment\nMAXJOBS = 4\nSCHEDD_HOST = $(HOST)\n"
                         "default: type = class\n  priority = 10\nbatch: type = class\n"
                         "  max_processors = 8\nnode1: type = machine\n"));
    auto* def = new TqClass;
    auto* batch = new TqClass;
    def->get_ref("seeds");
    batch->get_ref("seeds");
    datum d{nullptr, 0};
    std::string error;
    // The encoder hands over a buffer that is freed here. When it fails, no seed is recorded; the
    // check then reports a committed one as no longer made.
    if (tq_encode_stanza_buffer({{"default", def}, {"batch", batch}}, TQ_ROUTE_STANZA_RAW, &d, &error)) {
        seed(f, "class-stanzas", byte(1) + Bytes(d.dptr ? d.dptr : "", size_t(d.dsize)));
        std::free(d.dptr);
    }
    def->rel_ref("seeds");
    batch->rel_ref("seeds");
    ConfigStringContainer c;
    c.add("MAXJOBS", "4", "talvo.config", "", 2, 0);
    c.add("SCHEDD_HOST", "$(HOST)", "talvo.config", "", 3, 1);
    // The buffer d pointed to may have been freed just above, so d is cleared before it is given
    // to another encoder.
    d = datum{nullptr, 0};
    if (tq_encode_config_strings(c, TQ_ROUTE_STANZA_SHM, &d)) {
        seed(f, "config-strings", byte(2) + Bytes(d.dptr ? d.dptr : "", size_t(d.dsize)));
        std::free(d.dptr);
    }

    const char* r = "lib/config/raw_buffers_fuzz";
    // Each buffer: its length in units of 16 bytes, then the bytes (padded).
    TqConfig cfg;
    std::vector<datum> buffers;
    cfg.prepareRawBuffers(&buffers, 79, true);
    Bytes packed;
    for (const datum& b : buffers) {
        // The length is rounded up to whole units: 33 bytes give (33 + 15) / 16 = 3 units, padded
        // with zeros to 48. An empty buffer becomes a single zero byte. The count must fit in one
        // byte, so anything over 255 units, or 4080 bytes, is cut there by the resize.
        size_t units = (size_t(b.dsize) + 15) / 16;
        if (units > 255) units = 255;
        Bytes part(b.dptr ? b.dptr : "", size_t(b.dsize));
        part.resize(units * 16, '\0');
        packed += byte(int(units)) + part;
    }
    tq_free_raw_buffers(buffers);
    // The cluster pointer is static and outlives cfg, which is local, so it is cleared before cfg
    // goes.
    TqConfig::setThisCluster(nullptr);
    seed(r, "defaults", packed);
}

void catalogSeeds() {
    const char* f = "lib/tqrapi/log/catalog_format_fuzz";
    // The two formats are separated by one zero byte. It is made by count because appending the
    // literal "\0" would add nothing.
    auto pair = [](const std::string& a, const std::string& b) { return a + Bytes(1, '\0') + b; };
    seed(f, "same", pair("%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "%s: Failed to route %s (%ld) in %s\n"));
    // Positions decide the types here: argument 1 is the %d and argument 2 the %s, which is the
    // order the second format states plainly.
    seed(f, "reordered", pair("%2$s %1$d", "%d %s"));
    seed(f, "one-string", pair("job %s", "%s"));
    seed(f, "widths", pair("%-10.3s|%5d|%lld|%%", "%s|%d|%lld|%%"));
}

// Job history files: records as the schedd appends them (the job with one
// step under the history route word), whole, cut in the middle and at the end.
void historySeeds() {
    const char* f = "lib/tqrapi/job/history_read_fuzz";
    Job* j = Job::allocate();
    j->get_ref("seeds");
    j->id("submit.example.12");
    j->number = 12;
    j->owner = "alice";
    j->submitTime = 12345;
    j->addStep(sampleStep(0));
    const Bytes rec = framed([&](TqStream& s) {
        // framed() takes no route word, so it is set on the stream here, before the job is routed.
        s.setRouteFlag(0x27000000u);
        return route(s, j) && s.endofrecord(TRUE);
    });
    j->rel_ref("seeds");
    seed(f, "one-record", rec);
    seed(f, "three-records", rec + rec + rec);
    // The half record is followed by a whole one, so that a reader meets good data after the
    // damage. In the next seed the damage is the end of the file.
    seed(f, "cut-in-the-middle", rec + rec.substr(0, rec.size() / 2) + rec);
    seed(f, "cut-at-the-end", rec + rec.substr(0, rec.size() - 3));
}

// ---- files -------------------------------------------------------------------

std::string corpusDir(const std::string& root, const std::string& fuzzer) { return root + "/" + fuzzer + "_corpus"; }

// A directory that cannot be opened gives an empty set: the check then reports each of its seeds
// as missing, and a write has nothing to remove. Names starting with a dot are left out, which
// drops "." and ".." and also means that hidden files are neither reported nor deleted.
std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Every fuzzer source under `root`/lib, as "lib/.../<name>_fuzz".
std::set<std::string> g_found;
// nftw passes no user data to its callback, so the root and the names found are kept in globals.
// The root must be set before the walk starts.
std::string g_root;
int noteFuzzer(const char* path, const struct stat*, int kind, struct FTW*) {
    // Takes off the root with its slash and the ".cpp" at the end, giving a key as g_seeds has it.
    // With root "src", "src/lib/config/raw_buffers_fuzz.cpp" has 35 characters, and 27 are taken
    // from position 4: "lib/config/raw_buffers_fuzz".
    std::string p = path;
    const std::string tail = "_fuzz.cpp";
    if (kind == FTW_F && p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
        g_found.insert(p.substr(g_root.size() + 1, p.size() - g_root.size() - 1 - 4));
    // Any other value would end the walk at this file.
    return 0;
}

// Binary mode keeps the bytes as they are on disk, for an exact comparison with the seed.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "--write") != 0 && std::strcmp(argv[1], "--check") != 0)) {
        std::fprintf(stderr, "usage: %s --write|--check SOURCE_DIR\n", argv[0]);
        return 2;
    }
    // Log messages raised while the seeds are made are dropped, so that the output holds only this
    // program's own lines.
    dprintf_set_sink([](uint64_t, const char*) {});
    // The job model is set up before the first job or step is allocated.
    tq_job_model_init();
    jobSeeds();
    historySeeds();
    listSeeds();
    streamSeeds();
    frameSeeds();
    journalSeeds();
    configSeeds();
    catalogSeeds();
    const bool write = std::strcmp(argv[1], "--write") == 0;
    const std::string root = argv[2];
    int bad = 0;
    size_t total = 0;
    // Both modes make all seeds in memory first and differ only in this loop. Problems are counted
    // and the loop goes on, so one run reports them all.
    for (const auto& [fuzzer, seeds] : g_seeds) {
        // A key without a source file beside it, as after a fuzzer is moved or renamed, is an
        // error in both modes. Its corpus directory is then neither made nor touched.
        if (::access((root + "/" + fuzzer + ".cpp").c_str(), R_OK) != 0) {
            std::fprintf(stderr, "no fuzzer %s.cpp under %s\n", fuzzer.c_str(), root.c_str());
            ++bad;
            continue;
        }
        std::string dir = corpusDir(root, fuzzer);
        std::set<std::string> present = listDir(dir);
        // Only the last directory level can be missing, as the fuzzer's source was just found
        // beside it; when it exists already, mkdir simply fails. Files that are no longer seeds
        // are removed, so that a check after a write finds no leftovers.
        if (write) {
            ::mkdir(dir.c_str(), 0755);
            for (const std::string& old : present)
                if (!seeds.count(old)) ::unlink((dir + "/" + old).c_str());
        }
        for (const auto& [name, bytes] : seeds) {
            ++total;
            std::string path = dir + "/" + name;
            if (write) {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), std::streamsize(bytes.size()));
                if (!out) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    ++bad;
                }
            } else if (!present.count(name)) {
                std::fprintf(stderr, "missing seed %s\n", path.c_str());
                ++bad;
            } else if (readFile(path) != bytes) {
                std::fprintf(stderr, "stale seed %s (the wire form changed: run %s --write)\n", path.c_str(), argv[0]);
                ++bad;
            }
        }
        // The reverse comparison: a file in the corpus that no function above makes any more
        // counts as a failure too.
        if (!write)
            for (const std::string& name : present)
                if (!seeds.count(name)) {
                    std::fprintf(stderr, "seed %s/%s is no longer made\n", dir.c_str(), name.c_str());
                    ++bad;
                }
    }
    // The last test looks from the sources to the seeds: a new fuzzer under lib without any seeds
    // fails, in write mode as well. FTW_PHYS keeps the walk from following symbolic links.
    g_root = root;
    ::nftw((root + "/lib").c_str(), noteFuzzer, 16, FTW_PHYS);
    for (const std::string& fz : g_found)
        if (!g_seeds.count(fz)) {
            std::fprintf(stderr, "fuzzer %s has no seeds\n", fz.c_str());
            ++bad;
        }
    std::printf("%s %zu seeds for %zu fuzzers: %s\n", write ? "wrote" : "checked", total, g_seeds.size(),
                bad ? "FAILED" : "ok");
    // Any counted problem gives 1. The value 2 is kept for bad arguments and for a seed that could
    // not be made.
    return bad ? 1 : 0;
}
