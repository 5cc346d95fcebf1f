// Encodes and decodes a list of 10,000 records of 30 fields each, in the
// plain form and in the fast path, beside a plain loop of xdr_int and
// xdr_string calls over the same values that decodes into plain structs
// (no records, no semaphores, no lists), all over memory streams.  Prints
// records per second and the ratio to the plain loop beside the goal (at
// least 0.5), and exits non-zero when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/stream/TqStream.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kFields = 30;
constexpr int kType = 4090;
constexpr int kBaseId = 95000;

// Fields alternate: even ones integers, odd ones texts.
class BenchRecord : public Context {
public:
    int sub_type() const override { return kType; }
    Element* key() { return Element::allocate_string(texts[0]); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }

    int encode(TqStream& s) override {
        for (int f = 0; f < kFields; ++f)
            if (!route_variable(s, static_cast<TQ_Specification>(kBaseId + f))) return 0;
        return 1;
    }
    Element* fetch(TQ_Specification id) override {
        int f = id - kBaseId;
        if (f < 0 || f >= kFields) return nullptr;
        return f % 2 == 0 ? Element::allocate_int(ints[f / 2]) : Element::allocate_string(texts[f / 2]);
    }
    using Context::fetch;
    int insert(TQ_Specification id, Element* e) override {
        int f = id - kBaseId;
        if (e && f >= 0 && f < kFields) {
            if (f % 2 == 0) {
                e->to_int(ints[f / 2]);
            } else {
                e->to_string(texts[f / 2]);
            }
        }
        if (e) e->deallocate();
        return 1;
    }
    int routeFastPath(TqStream& s) override {
        for (int i = 0; i < kFields / 2; ++i)
            if (!s.route(ints[i]) || !s.route(texts[i])) return 0;
        return 1;
    }

    int ints[kFields / 2] = {};
    string texts[kFields / 2];
};

Context* make_record() { return new BenchRecord; }

// What the plain loop decodes into: the same values, nothing else.
struct PlainRecord {
    std::string key;
    int ints[kFields / 2] = {};
    std::string texts[kFields / 2];
};

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(ContextList<BenchRecord>& l) {
    for (int r = 0; r < kRecords; ++r) {
        auto* rec = new BenchRecord;
        for (int i = 0; i < kFields / 2; ++i) {
            rec->ints[i] = r * 31 + i;
            rec->texts[i] = string::format("r%05d-field%02d", r, i);
        }
        l.insert_last(rec);
    }
}

// One encode and decode of the whole list; answers the seconds it took and
// checks what arrived.
double list_round(ContextList<BenchRecord>& sent, bool fast) {
    datum d{nullptr, 0};
    int ok = 1;
    double t = seconds([&] {
        {
            TqStream enc(&d, XDR_ENCODE);
            tq_list_mode(enc) = 0;
            Element* e = &sent;
            ok = fast ? sent.routeFastPath(enc) : tq_route_item(enc, e);
            enc.xdrbuf_flush();
        }
        ContextList<BenchRecord> got;
        TqStream dec(&d, XDR_DECODE);
        Element* e = &got;
        ok = ok && (fast ? got.routeFastPath(dec) : Element::route_decode(dec, e));
        ok = ok && got.list.count == kRecords && got.list.tail->element->ints[3] == (kRecords - 1) * 31 + 3;
    });
    free(d.dptr);
    if (!ok) {
        fprintf(stderr, "list round trip failed (%s)\n", fast ? "fast path" : "plain form");
        exit(1);
    }
    return t;
}

// The same values through bare XDR calls: per record the key text, then
// the 30 fields.
double plain_round(ContextList<BenchRecord>& sent) {
    datum d{nullptr, 0};
    int ok = 1;
    double t = seconds([&] {
        {
            TqStream enc(&d, XDR_ENCODE);
            XDR* x = enc.xdrs();
            UiList<BenchRecord>::cursor_t cur = nullptr;
            while (BenchRecord* r = sent.list.next(cur)) {
                char* k = r->texts[0].data();
                ok &= xdr_string(x, &k, 1 << 20);
                for (int i = 0; i < kFields / 2; ++i) {
                    char* p = r->texts[i].data();
                    ok &= xdr_int(x, &r->ints[i]) && xdr_string(x, &p, 1 << 20);
                }
            }
            enc.xdrbuf_flush();
        }
        TqStream dec(&d, XDR_DECODE);
        XDR* x = dec.xdrs();
        std::vector<PlainRecord> got(kRecords);
        char buf[256];
        for (PlainRecord& rec : got) {
            char* k = buf;
            ok &= xdr_string(x, &k, sizeof buf);
            rec.key = buf;
            for (int i = 0; i < kFields / 2; ++i) {
                char* p = buf;
                ok &= xdr_int(x, &rec.ints[i]) && xdr_string(x, &p, sizeof buf);
                rec.texts[i] = buf;
            }
        }
        ok = ok && got.back().ints[3] == (kRecords - 1) * 31 + 3;
    });
    free(d.dptr);
    if (!ok) {
        fprintf(stderr, "plain loop failed\n");
        exit(1);
    }
    return t;
}

// The three kinds are timed in turns, so that a change of the machine's load
// falls on all of them alike; each sample is `passes` whole round trips
// (enough work for a tenth of a second of the plain loop at least), and each
// kind's figure is its best sample.
struct Figures {
    double plain = 1e30, fast = 1e30, framed = 1e30;
};

Figures measure(ContextList<BenchRecord>& sent, int rounds, int passes) {
    Figures f;
    auto sample = [&](const std::function<double()>& once) {
        double t = 0;
        for (int p = 0; p < passes; ++p) t += once();
        return t / passes;
    };
    for (int r = 0; r < rounds; ++r) {
        f.plain = std::min(f.plain, sample([&] { return plain_round(sent); }));
        f.fast = std::min(f.fast, sample([&] { return list_round(sent, true); }));
        f.framed = std::min(f.framed, sample([&] { return list_round(sent, false); }));
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    context_factory().add_context_allocator(kType, make_record);
    ContextList<BenchRecord> sent;
    fill(sent);

    // Warm-up, and the passes per sample from the plain loop's time.
    double once = plain_round(sent);
    list_round(sent, true);
    list_round(sent, false);
    int passes = static_cast<int>(0.1 / std::max(once, 1e-6)) + 1;
    if (passes > 200) passes = 200;
    Figures f = measure(sent, rounds, passes);
    const double plain = f.plain, fast = f.fast, framed = f.framed;

    printf("%d records of %d fields, encode + decode; best of %d samples of %d round trips each\n", kRecords, kFields,
           rounds, passes);
    printf("  plain xdr loop into structs: %10.0f records/s\n", kRecords / plain);
    printf("  list fast path             : %10.0f records/s  ratio %.2f\n", kRecords / fast, plain / fast);
    printf("  list plain form            : %10.0f records/s  ratio %.2f\n", kRecords / framed, plain / framed);
    BenchGoals goals;
    goals.atLeast("fast path / plain loop", plain / fast, 0.5);
    goals.atLeast("plain form / plain loop", plain / framed, 0.5);
    return goals.finish();
}
