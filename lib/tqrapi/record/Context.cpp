/*
 * Frames records on a stream as identified items and manages how long they live. Encoding closes
 * the items with a 0; decoding hands each identifier to decode(), which reads an element and
 * passes it to insert(), and the default insert() drops it. The reference count starts at 0, so a
 * new record is deleted by the first rel_ref() that brings the count back there. A process-wide
 * table of allocators indexed by type code supplies the empty records that decoding fills.
 */
#include "tqrapi/record/Context.h"

#include <cstdlib>

#include "tqrapi/log/dprintf.h"

Context::Context() = default;

Context::~Context() { delete lock_sem_.load(std::memory_order_acquire); }

Semaphore& Context::lock_sem() {
    Semaphore* s = lock_sem_.load(std::memory_order_acquire);
    if (s) return *s;
    auto* fresh = new Semaphore(1, 0);
    // When the exchange fails it loads the winner's pointer into s, which is why *s is valid below
    // once our own semaphore is deleted.
    if (lock_sem_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh; // another thread made it first
    return *s;
}

int Context::route(TqStream& s) {
    // When decoding, the sub-type is already consumed: route_decode read it to choose the object.
    if (tq_encoding(s)) {
        int t = sub_type();
        if (!xdr_int(tq_xdr(s), &t)) return 0;
    }
    return route_items(s);
}

int Context::route_items(TqStream& s) {
    XDR* x = tq_xdr(s);
    if (tq_encoding(s)) {
        if (!encode(s)) return 0;
        int end = 0;
        return xdr_int(x, &end);
    }
    if (!tq_decoding(s)) return 0;
    for (;;) {
        int id = 0;
        if (!xdr_int(x, &id)) return 0;
        // The 0 ends the loop, so no field can use 0 as its identifier.
        if (id == 0) return 1;
        if (!decode(static_cast<TQ_Specification>(id), s)) return 0;
    }
}

int Context::encode(TqStream&) { return 1; }

int Context::decode(TQ_Specification id, TqStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        // A half-read element may be left in e. For a new record this raises the count to 1 and
        // drops it to 0, which deletes it.
        tq_release_element(e);
        return 0;
    }
    // A record that insert() does not keep (by a reference of its own) goes
    // when our reference is dropped.
    Context* rec = (e && e->type() == TQ_ELEM_CONTEXT) ? static_cast<Context*>(e) : nullptr;
    // The count goes from 0 to 1 here. If insert() takes a reference it reaches 2 and rel_ref()
    // leaves 1; otherwise rel_ref() brings it to 0 and deletes the record.
    if (rec) rec->get_ref(TQ_FUNC);
    // e is null when the stream carried "no element", so an insert() override must accept null.
    int rc = insert(id, e);
    if (rec) rec->rel_ref(TQ_FUNC);
    return rc;
}

Element* Context::fetch(TQ_Specification) { return nullptr; }

Element* Context::fetch(const char* name) {
    int id = specification_from_name(name);
    if (id <= 0) return nullptr;
    return fetch(static_cast<TQ_Specification>(id));
}

int Context::insert(TQ_Specification id, Element* e) { return do_insert(id, e); }

int Context::do_insert(TQ_Specification, Element* e) {
    // Frees a value element but does nothing on a record, which decode() drops through its own
    // reference.
    if (e) e->deallocate();
    return 1;
}

int Context::get_ref(const char*) { return ref_count.fetch_add(1, std::memory_order_relaxed) + 1; }

int Context::rel_ref(const char* tag) {
    // Release for what this holder wrote, acquire for the one that deletes.
    int n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) negative_count(tag, n);
    // Only the caller whose subtraction gave 0 deletes. After that only the local n may be
    // touched.
    if (n == 0) delete this;
    return n;
}

void Context::negative_count(const char* tag, int count) {
    dprintfx(D_ALWAYS, "%s(%p): reference count fell to %d, label %s.\n", type_name(), static_cast<void*>(this), count,
             tag ? tag : "NULL");
    abort();
}

int Context::route_variable(TqStream& s, TQ_Specification id) {
    Element* e = fetch(id);
    if (!e) return 0;
    int i = id;
    int rc = xdr_int(tq_xdr(s), &i) && tq_route_item(s, e);
    // Frees a value element made by fetch(); a member record stays with its owner.
    e->deallocate();
    return rc;
}

Context* Context::allocate_context(int type) { return context_factory().allocate(type); }

int ContextFactory::add_context_allocator(int type, ContextAllocator alloc) {
    if (type < 0 || type >= kMaxType) return 0;
    table_[type].store(alloc, std::memory_order_release);
    return 1;
}

ContextAllocator ContextFactory::allocator(int type) {
    if (type < 0 || type >= kMaxType) return nullptr;
    return table_[type].load(std::memory_order_acquire);
}

Context* ContextFactory::allocate(int type) {
    ContextAllocator a = allocator(type);
    return a ? a() : nullptr;
}

namespace {
Context* new_plain_context() { return new Context; }
} // namespace

ContextFactory& context_factory() {
    // The static is initialised once even when threads race here, and the factory is never
    // destroyed.
    static ContextFactory* f = [] {
        auto* factory = new ContextFactory;
        // A plain record: reads and drops the items of a record of no known
        // class.
        factory->add_context_allocator(TQ_ELEM_CONTEXT, new_plain_context);
        return factory;
    }();
    return *f;
}

int specification_from_name(const char* name) {
    struct Entry {
        const char* text;
        int id;
    };
    static const Entry table[] = {
#define TQ_SPEC(n, v, t) {t, v},
#include "tqrapi/text/tqtypes.def"
    };
    if (!name) return 0;
    for (const Entry& e : table)
        if (strcmpx(e.text, name) == 0) return e.id;
    return 0;
}
