/*
 * Reads and writes typed values and recycles the storage of the small ones. Decoding reads a type
 * code, builds or checks the object for it and lets that object's route() read the value; arrays
 * and records come back to route_decode for their contents, so a per-thread depth counter limits
 * the recursion. Encoding goes straight to route(), which writes the type itself. Elements are
 * given up through tq_release_element, which treats counted records and plainly owned values
 * differently.
 */
#include "tqrapi/record/Element.h"

#include <climits>
#include <cmath>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Context.h"

namespace {

// Nesting depth of route_decode on this thread; bounds the recursion that
// nested arrays and records cause on hostile input.
thread_local int decode_depth = 0;
// The outermost element counts as level 1, so 64 levels pass and the 65th is refused.
constexpr int kMaxDecodeDepth = 64;

// The destructor runs even when ok is false, so a refused level is counted down again and the
// thread's counter returns to 0.
struct DepthGuard {
    bool ok;
    DepthGuard() : ok(++decode_depth <= kMaxDecodeDepth) {}
    ~DepthGuard() { --decode_depth; }
};

// Null sends route_decode_typed on to the record allocators, so a value type listed here takes
// precedence over an allocator registered under the same code.
Element* new_value_element(int type) {
    switch (type) {
        case TQ_ELEM_INT: return new IntElement;
        case TQ_ELEM_STRING: return new StringElement;
        case TQ_ELEM_INT64: return new Int64Element;
        case TQ_ELEM_FLOAT: return new FloatElement;
        case TQ_ELEM_ARRAY: return new ArrayElement;
        default: return nullptr;
    }
}

// Free lists of element storage by size class (16-byte steps up to 128).
// Under the address sanitizer every element goes to the heap, so that a use
// after release is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBypass = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBypass = true;
#else
constexpr bool kBypass = false;
#endif
#else
constexpr bool kBypass = false;
#endif

// A free block stores the link to the next one in its own first bytes, so the lists need no extra
// memory. A block joins the list of the thread that frees it, which may not be the one that
// allocated it.
struct ElementPool {
    static constexpr size_t kClasses = 8;
    static constexpr int kKeep = 4096; // blocks kept per class
    struct Block {
        Block* next;
    };
    Block* free_[kClasses] = {};
    int count_[kClasses] = {};
    bool gone = false;
    ~ElementPool() {
        gone = true;
        for (Block*& head : free_) {
            while (head) {
                Block* b = head;
                head = b->next;
                ::operator delete(b);
            }
        }
    }
    // Sizes 1 to 16 give class 0, 17 to 32 class 1 and 113 to 128 class 7. 129 gives 8, which
    // equals kClasses and goes to the heap.
    static size_t cls(size_t size) { return (size + 15) / 16 - 1; }
    void* get(size_t size) {
        size_t c = cls(size);
        if (kBypass || gone || c >= kClasses) return ::operator new(size);
        if (Block* b = free_[c]) {
            free_[c] = b->next;
            --count_[c];
            return b;
        }
        // Allocates the full class size, so that the block can later serve any size of the class:
        // a request for 24 bytes takes 32.
        return ::operator new((c + 1) * 16);
    }
    // The size must be the one given to get(), or the block lands in the wrong class.
    void put(void* p, size_t size) {
        size_t c = cls(size);
        if (kBypass || gone || c >= kClasses || count_[c] >= kKeep) {
            ::operator delete(p);
            return;
        }
        auto* b = static_cast<Block*>(p);
        b->next = free_[c];
        free_[c] = b;
        ++count_[c];
    }
};

thread_local ElementPool pool;

} // namespace

// Element's virtual destructor makes a delete through the base pointer use the operator delete of
// the actual class, with that class's size.
#define TQ_POOLED_ELEMENT_DEFS(cls)                                 \
    void* cls::operator new(size_t size) { return pool.get(size); } \
    void cls::operator delete(void* p, size_t size) { pool.put(p, size); }
TQ_POOLED_ELEMENT_DEFS(IntElement)
TQ_POOLED_ELEMENT_DEFS(Int64Element)
TQ_POOLED_ELEMENT_DEFS(FloatElement)
TQ_POOLED_ELEMENT_DEFS(StringElement)

Element::~Element() = default;

const char* Element::type_name() { return type_to_string(sub_type()); }

string& Element::to_string(string& out) {
    out = "";
    return out;
}

int Element::route_type(TqStream& s) {
    if (!tq_encoding(s)) return 1;
    int t = sub_type();
    return xdr_int(tq_xdr(s), &t);
}

int Element::route_decode(TqStream& s, Element*& target) {
    int t = 0;
    if (!xdr_int(tq_xdr(s), &t)) return 0;
    return route_decode_typed(s, t, target);
}

int Element::route_decode_typed(TqStream& s, int t, Element*& target) {
    DepthGuard depth;
    if (!depth.ok) {
        dprintfx(D_ALWAYS, "route_decode: elements nested deeper than %d levels\n", kMaxDecodeDepth);
        return 0;
    }
    // The target is left as it was: a null one stays null, and an existing object keeps its old
    // value.
    if (t == TQ_NO_ELEMENT) return 1;
    if (target) {
        // The type has been consumed but the value has not, so the stream cannot simply be read on
        // after this failure.
        if (target->sub_type() != t) return 0;
        return target->route(s);
    }
    Element* e = new_value_element(t);
    if (!e) e = Context::allocate_context(t);
    if (!e) return 0;
    // Set before the value is read, so that the caller can release the object if route() fails.
    target = e;
    return e->route(s);
}

Element* Element::allocate_int(int value) { return new IntElement(value); }
Element* Element::allocate_int64(long long value) { return new Int64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
Element* Element::allocate_string(const string& value) { return new StringElement(value); }
Element* Element::allocate_string(const char* value) { return new StringElement(string(value)); }
Element* Element::allocate_array(int elem_type) { return new ArrayElement(elem_type); }

// The elements made are strings whatever elem_type says; the code is only stored.
Element* Element::allocate_array(int elem_type, const SimpleVector<string>& values) {
    auto* a = new ArrayElement(elem_type);
    for (int i = 0; i < values.size(); ++i) a->add(new StringElement(values[i]));
    return a;
}

string& IntElement::to_string(string& out) {
    out = string(value);
    return out;
}

int IntElement::route(TqStream& s) { return route_type(s) && xdr_int(tq_xdr(s), &value); }

string& Int64Element::to_string(string& out) {
    out = string(value);
    return out;
}

int Int64Element::to_int(int& out) {
    // Clamps instead of wrapping: 3000000000 becomes 2147483647.
    out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    return 1;
}

int Int64Element::route(TqStream& s) {
    // xdr_hyper needs a quad_t to point at. The member is changed only once the transfer has
    // succeeded.
    quad_t v = value;
    if (!route_type(s) || !xdr_hyper(tq_xdr(s), &v)) return 0;
    value = v;
    return 1;
}

string& FloatElement::to_string(string& out) {
    out = string(value);
    return out;
}

int FloatElement::to_int(int& out) {
    if (std::isnan(value)) return 0;
    // The limits are tested before the cast, because converting an out-of-range double to int is
    // undefined. 1e10 gives INT_MAX, and -2.7 is cut to -2.
    out = value >= INT_MAX ? INT_MAX : value <= INT_MIN ? INT_MIN : static_cast<int>(value);
    return 1;
}

int FloatElement::to_int64(long long& out) {
    if (std::isnan(value)) return 0;
    // LLONG_MAX is about 9.223e18 and has no exact double, so the limit sits a little below it;
    // anything from 9.2e18 up becomes LLONG_MAX.
    out = value >= 9.2e18 ? LLONG_MAX : value <= -9.2e18 ? LLONG_MIN : static_cast<long long>(value);
    return 1;
}

int FloatElement::route(TqStream& s) { return route_type(s) && xdr_double(tq_xdr(s), &value); }

int StringElement::route(TqStream& s) { return route_type(s) && tq_route_item(s, value); }

ArrayElement::~ArrayElement() { clear(); }

void ArrayElement::clear() {
    // The vector holds bare pointers, so the elements must be released before it forgets them.
    for (int i = 0; i < elements.size(); ++i) tq_release_element(elements[i]);
    elements.clear();
}

Element* ArrayElement::copy() {
    auto* a = new ArrayElement(elem_type);
    for (int i = 0; i < elements.size(); ++i) {
        Element* e = elements[i];
        Element* c = e ? e->copy() : nullptr;
        // A record copies as itself; the array cannot own it twice.
        if (c == e && e) c = nullptr;
        // A null is added too, so that the copy keeps the count and positions of the source.
        a->add(c);
    }
    return a;
}

// The values are inserted into out without clearing it first. A null slot yields an empty text or
// 0, and so does an element that cannot convert, since t and v keep their initial values.
int ArrayElement::to_vector(GenericVector& out) {
    if (auto* sv = dynamic_cast<SimpleVector<string>*>(&out)) {
        for (int i = 0; i < elements.size(); ++i) {
            string t;
            if (elements[i]) elements[i]->to_string(t);
            sv->insert(t);
        }
        return 1;
    }
    if (auto* iv = dynamic_cast<SimpleVector<int>*>(&out)) {
        for (int i = 0; i < elements.size(); ++i) {
            int v = 0;
            if (elements[i]) elements[i]->to_int(v);
            iv->insert(v);
        }
        return 1;
    }
    return 0;
}

int ArrayElement::route(TqStream& s) {
    XDR* x = tq_xdr(s);
    if (tq_encoding(s)) {
        int n = elements.size();
        // Each element still writes its own type, so elem_type travels as information and is not
        // checked against the contents.
        if (!route_type(s) || !xdr_int(x, &elem_type) || !xdr_int(x, &n)) return 0;
        for (int i = 0; i < n; ++i) {
            Element* e = elements[i];
            if (!tq_route_item(s, e)) return 0;
        }
        return 1;
    }
    int n = 0;
    if (!xdr_int(x, &elem_type) || !xdr_int(x, &n)) return 0;
    // The count comes from the stream, so it is checked before the loop relies on it. A bad count
    // returns before clear(), leaving the old elements in place.
    if (n < 0 || n > TQ_MAX_WIRE_COUNT) return 0;
    clear();
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        int rc = route_decode(s, e);
        add(e); // kept even when partly read, so that clear() frees it
        if (!rc) return 0;
    }
    return 1;
}

int tq_route_item(TqStream& s, Element*& v) {
    if (tq_decoding(s)) return Element::route_decode(s, v);
    // Only encoding gets here. A null pointer has no route() to call, so the "no element" code is
    // written for it.
    if (!v) {
        int none = TQ_NO_ELEMENT;
        return xdr_int(tq_xdr(s), &none);
    }
    return v->route(s);
}

int tq_route_item(TqStream& s, GenericVector& v) { return v.route(s); }

void tq_release_element(Element* e) {
    if (!e) return;
    if (e->type() == TQ_ELEM_CONTEXT) {
        auto* c = static_cast<Context*>(e);
        // Taking and dropping a reference deletes a record only if nobody holds it: a count of 0
        // goes to 1 and back to 0, while a count of 2 goes to 3 and back to 2.
        c->get_ref("void tq_release_element(Element*)");
        c->rel_ref("void tq_release_element(Element*)");
        return;
    }
    e->deallocate();
}

int route_element(TqStream& s, Element*& e) { return tq_route_item(s, e); }

int route_element(TqStream& s, Element& e) {
    // The pointer is never null, so decoding reads into e itself and fails if the stream carries
    // another sub-type.
    Element* p = &e;
    return tq_route_item(s, p);
}

int route_element(TqStream& s, GenericVector& v) { return v.route(s); }
