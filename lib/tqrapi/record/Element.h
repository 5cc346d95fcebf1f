// Routable values.
//
// An element travels type first: its sub-type as an XDR int, then its
// value.  Element::route writes both when the stream encodes; when it
// decodes, route reads the value only, because Element::route_decode has
// already read the type to pick (or check) the object to read into.  A null
// element travels as the sub-type -1 alone and reads back as "no element".
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/record/RecordTypes.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/tqstring.h"

class Context;
struct ELEM;
enum Operator : int;

// Sub-type that stands for "no element" on the wire.
constexpr int TQ_NO_ELEMENT = -1;

class Element {
public:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    virtual ~Element();

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char* type_name();
    virtual string& to_string(string& out);
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(long long&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    virtual void deallocate() { delete this; }
    virtual int route(TqStream& s) = 0;
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // Reads the next element, type first.  With a target the value is read
    // into it (its sub-type must be the one read); without one the object is
    // built from the type: value elements here, records by the allocator
    // registered for the type.  Answers 1 on success, 0 on failure; "no
    // element" is a success that leaves `target` null.  On failure an object
    // built here stays in `target` and is the caller's to release.
    static int route_decode(TqStream& s, Element*& target);
    // The same once the type has been read.
    static int route_decode_typed(TqStream& s, int type, Element*& target);

    static Element* allocate_int(int value);
    static Element* allocate_int64(long long value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const string& value);
    static Element* allocate_string(const char* value);
    // An array of elements of the given type, empty, or holding the texts.
    static Element* allocate_array(int elem_type);
    static Element* allocate_array(int elem_type, const SimpleVector<string>& values);

protected:
    // Writes the sub-type when the stream encodes; nothing when it decodes.
    int route_type(TqStream& s);
};

// Value elements come and go by the million while records travel; they are
// kept on a per-thread free list instead of going back to the heap.
#define TQ_POOLED_ELEMENT                   \
    static void* operator new(size_t size); \
    static void operator delete(void* p, size_t size)

// Integer element, type 29.
class IntElement : public Element {
public:
    TQ_POOLED_ELEMENT;
    explicit IntElement(int v = 0) : value(v) {}
    int type() const override { return TQ_ELEM_INT; }
    string& to_string(string& out) override;
    int to_int(int& out) override {
        out = value;
        return 1;
    }
    int to_int64(long long& out) override {
        out = value;
        return 1;
    }
    int to_float(double& out) override {
        out = value;
        return 1;
    }
    int route(TqStream& s) override;
    Element* copy() override { return new IntElement(value); }
    void clear() override { value = 0; }
    int value;
};

// 64-bit integer element, travels as an XDR hyper.
class Int64Element : public Element {
public:
    TQ_POOLED_ELEMENT;
    explicit Int64Element(long long v = 0) : value(v) {}
    int type() const override { return TQ_ELEM_INT64; }
    string& to_string(string& out) override;
    int to_int(int& out) override;
    int to_int64(long long& out) override {
        out = value;
        return 1;
    }
    int to_float(double& out) override {
        out = static_cast<double>(value);
        return 1;
    }
    int route(TqStream& s) override;
    Element* copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }
    long long value;
};

// Floating element, travels as an XDR double.
class FloatElement : public Element {
public:
    TQ_POOLED_ELEMENT;
    explicit FloatElement(double v = 0) : value(v) {}
    int type() const override { return TQ_ELEM_FLOAT; }
    string& to_string(string& out) override;
    int to_int(int& out) override;
    int to_int64(long long& out) override;
    int to_float(double& out) override {
        out = value;
        return 1;
    }
    int route(TqStream& s) override;
    Element* copy() override { return new FloatElement(value); }
    void clear() override { value = 0; }
    double value;
};

// String element, type 55.
class StringElement : public Element {
public:
    TQ_POOLED_ELEMENT;
    StringElement() = default;
    explicit StringElement(const string& v) : value(v) {}
    int type() const override { return TQ_ELEM_STRING; }
    string& to_string(string& out) override {
        out = value;
        return out;
    }
    int route(TqStream& s) override;
    Element* copy() override { return new StringElement(value); }
    void clear() override { value.clear(); }
    string value;
};

// Array of elements, type 56: its element type, a count, then the elements
// each type first.  The array owns its elements.
class ArrayElement : public Element {
public:
    explicit ArrayElement(int elem_type = TQ_ELEM_STRING) : elem_type(elem_type) {}
    ~ArrayElement() override;
    ArrayElement(const ArrayElement&) = delete;
    ArrayElement& operator=(const ArrayElement&) = delete;
    int type() const override { return TQ_ELEM_ARRAY; }
    // Fills a SimpleVector<string> or SimpleVector<int> with the values.
    int to_vector(GenericVector& out) override;
    int route(TqStream& s) override;
    Element* copy() override;
    void clear() override;
    // Takes the element over.
    void add(Element* e) { elements.insert(e); }
    int elem_type;
    SimpleVector<Element*> elements;
};
