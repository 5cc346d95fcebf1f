// Records: objects made of fields addressed by TQ_Specification identifiers.
//
// Plain form on the wire: the record's sub-type, then items, each an
// identifier (XDR int) followed by its value as a routed element; the
// identifier 0 ends the record.  The reader hands every identifier to
// decode(id, s); the default reads one element and gives it to insert().
//
// Records are reference counted: get_ref/rel_ref change the count atomically,
// a count that reaches 0 deletes the record and one that
// would fall below 0 stops the process.  deallocate() does nothing on a
// record, so that fetch() may answer a member record that the caller then
// "releases" like any value element.
#pragma once

#include <atomic>

#include "thread/Semaphore.h"

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/record/Element.h"

struct NameRef;
class Context;

using ContextAllocator = Context* (*)();

class Context : public Element {
public:
    Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() override;

    int type() const override { return TQ_ELEM_CONTEXT; }
    void deallocate() override {}
    // Plain form: encode() framed by the sub-type and the end identifier, or
    // decode(id, s) for each identifier read.
    int route(TqStream& s) override;
    void clear() override {}

    virtual const char* type_name() const { return "Context"; }
    using Element::type_name;
    // Writes the record's items (without the sub-type and the end mark).
    virtual int encode(TqStream& s);
    // Reads the value of one item.  The default reads one element and hands
    // it to insert(); a record element keeps living only when insert took a
    // reference on it.
    virtual int decode(TQ_Specification id, TqStream& s);
    // A new element holding the field, or a member record; the caller gives it
    // back with deallocate().  Null for an unknown identifier.
    virtual Element* fetch(TQ_Specification id);
    virtual Element* fetch(const char* name);
    // Takes a decoded value; answers 1 unless the record cannot use it.
    virtual int insert(TQ_Specification id, Element* e);
    virtual int do_insert(TQ_Specification id, Element* e);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(TqStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }
    virtual int get_ref(const char* tag);
    virtual int rel_ref(const char* tag);
    virtual int display_ref() { return ref_count; }
    virtual void contextLock(TqStream*) {}
    virtual void contextReadLock(TqStream*) {}
    virtual void contextUnLock(TqStream*) {}

    // Writes the identifier and the element that fetch(id) answers.
    int route_variable(TqStream& s, TQ_Specification id);
    // The plain form without the leading sub-type: the items and the end
    // identifier, or (decoding) every item up to the end identifier.  The
    // fast path of a record that has no positional form of its own, since
    // the lists send the sub-type themselves.
    int route_items(TqStream& s);

    // A new empty record of the type from the registered allocator, or null.
    static Context* allocate_context(int type);

protected:
    // Stops the process after a reference count fell below zero.
    [[noreturn]] void negative_count(const char* tag, int count);

    // The record's own lock, made on first use: few records are ever locked,
    // and the pointer costs each record 8 bytes where the lock would cost 24.
    Semaphore& lock_sem();

private:
    std::atomic<Semaphore*> lock_sem_{nullptr};

protected:
    // The reference count, changed atomically: a record's count needs no lock
    // of its own (the count used to have a semaphore each, the most of a small
    // record's memory).  It comes last, so that a record's first 4-byte field
    // takes the 4 bytes after it instead of padding.
    std::atomic<int> ref_count{0};
    // (No vector of names and of values: nothing in the library or the
    // daemons keeps fields there, and two empty vectors cost each record 64
    // bytes.)
};

// The registry of record allocators, one per type code.
class ContextFactory {
public:
    // Registers (or replaces) the allocator of a type; answers 1, or 0 for a
    // type outside the table.
    int add_context_allocator(int type, ContextAllocator alloc);
    // A new empty record of the type, or null when none is registered.
    Context* allocate(int type);
    ContextAllocator allocator(int type);

    static constexpr int kMaxType = 4096;

private:
    std::atomic<ContextAllocator> table_[kMaxType] = {};
};

ContextFactory& context_factory();
