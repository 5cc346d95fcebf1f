// Growable arrays: GenericVector, SimpleVector<T> and the routable Vector<T>.
//
// Elements are appended through the index operator, which grows the array
// (doubling) and raises the size when an index at or past the end is written.
// The array never owns what pointer elements point to.
#pragma once

#include <type_traits>

#include "tqrapi/record/StreamOps.h"
#include "tqrapi/text/texthelpers.h"

class TqStream;

class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    // At this level nothing travels.
    virtual int route(TqStream&) { return 1; }
    virtual void assign(GenericVector* target) = 0;
};

namespace tq_detail {
template <class T>
concept HasCStr = requires(const T& t) {
    t.c_str();
};

template <class T>
int default_compare(const T& a, const T& b) {
    if constexpr (HasCStr<T>) {
        return strcmpx(a.c_str(), b.c_str());
    } else {
        return a == b ? 0 : 1;
    }
}
} // namespace tq_detail

template <class T>
class SimpleVector : public GenericVector {
public:
    using compare_fn = int (*)(const T&, const T&);

    explicit SimpleVector(int cap = 0, int grow = 5) : capacity(0), count(0), growth(grow), data(nullptr) {
        if (cap > 0) {
            data = new T[cap]();
            capacity = cap;
        }
    }
    SimpleVector(const SimpleVector& other) : GenericVector(), capacity(0), count(0), growth(5), data(nullptr) {
        *this = other;
    }
    ~SimpleVector() override { clear(); }

    int size() const override { return count; }

    T& operator[](int i) {
        if (i < 0) return slot0();
        if (i >= capacity) {
            if (resize(i) < 0) return capacity > 0 ? data[capacity - 1] : sink();
        }
        if (i >= count) count = i + 1;
        return data[i];
    }

    const T& operator[](int i) const {
        if (i >= 0 && i < capacity) return data[i];
        return capacity > 0 ? data[0] : const_sink();
    }

    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity) {
            count = n;
            return n;
        }
        if (growth <= 0) return -1;
        // Doubling; an index far ahead sets the capacity to that index + 1.
        long long want = 2LL * capacity;
        if (n >= want) want = static_cast<long long>(n) + 1;
        if (want > kMaxCapacity) {
            if (n >= kMaxCapacity) return -1;
            want = kMaxCapacity;
        }
        regrow(static_cast<int>(want));
        count = n;
        return n;
    }

    int insert(T value) {
        int at = count;
        (*this)[at] = value;
        return at;
    }

    SimpleVector& insert(const SimpleVector& other) {
        int mine = size();
        int theirs = other.size();
        // From the last slot to the first, so that the array grows at most once.
        for (int i = theirs - 1; i >= 0; --i) (*this)[mine + i] = other[i];
        return *this;
    }

    void assign(GenericVector* target) override {
        auto* t = static_cast<SimpleVector<T>*>(target);
        if (t == this) return;
        if (t->data) t->clear();
        t->capacity = capacity;
        t->count = count;
        t->growth = growth;
        t->data = data;
        capacity = 0;
        count = 0;
        data = nullptr;
    }

    // Destroys every slot (delete[] runs from the last to the first) and frees
    // the array; the growth step stays.
    void clear() {
        delete[] data;
        data = nullptr;
        capacity = 0;
        count = 0;
    }

    SimpleVector& operator=(const SimpleVector& other) {
        if (this == &other) return *this;
        T* fresh = nullptr;
        if (other.capacity >= 1) {
            fresh = new T[other.capacity]();
            for (int i = 0; i < other.count; ++i) fresh[i] = other.data[i];
        }
        delete[] data;
        data = fresh;
        capacity = other.capacity;
        count = other.count;
        growth = other.growth;
        return *this;
    }

    int find(T value, compare_fn compare = nullptr) const {
        for (int i = 0; i < count; ++i) {
            int c = compare ? compare(value, data[i]) : tq_detail::default_compare(value, data[i]);
            if (c == 0) return 1;
        }
        return 0;
    }

    int locate(T value, int start = 0, compare_fn compare = nullptr) const {
        if (start < 0) start = 0;
        for (int i = start; i < count; ++i) {
            if (compare ? compare(value, data[i]) == 0 : value == data[i]) return i;
        }
        return -1;
    }

    // Largest array the vector ever allocates; bigger requests are refused
    // like a zero growth step.
    static constexpr int kMaxCapacity = 1 << 28;

    int capacity;
    int count;
    int growth;
    T* data;

protected:
    // New array of exactly `cap` default slots holding the first `count`
    // elements.
    void regrow(int cap) {
        T* fresh = new T[cap]();
        for (int i = 0; i < count && i < cap; ++i) fresh[i] = data[i];
        delete[] data;
        data = fresh;
        capacity = cap;
    }

private:
    T& slot0() { return capacity > 0 ? data[0] : sink(); }
    // Writes into a vector that has no array and may not grow land here and
    // are lost; reads see a default value.
    static T& sink() {
        thread_local T s{};
        s = T{};
        return s;
    }
    static const T& const_sink() {
        thread_local const T s{};
        return s;
    }
};

template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int cap = 0, int grow = 5) : SimpleVector<T>(cap, grow) {}
    Vector(const Vector& other) : SimpleVector<T>(other) {}
    Vector& operator=(const Vector& other) {
        SimpleVector<T>::operator=(other);
        return *this;
    }
    Vector& operator=(const SimpleVector<T>& other) {
        SimpleVector<T>::operator=(other);
        return *this;
    }

    // Routes the count and the growth step.  Decoding empties the vector and
    // makes room for the first elements only (at most kFirstChunk): the
    // elements are appended as they are read, so the storage grows with what
    // arrives and never by a count read from the wire.  `announced` (when
    // given) gets the count read.
    int route_size(TqStream& s, int* announced = nullptr);
    int route(TqStream& s) override;

    static constexpr int kFirstChunk = 1024;
};

template <class T>
int Vector<T>::route_size(TqStream& s, int* announced) {
    int n = this->count;
    if (!xdr_int(tq_xdr(s), &n)) return 0;
    if (tq_decoding(s)) {
        if (n < 0 || n > TQ_MAX_WIRE_COUNT) return 0;
        int grow = 0;
        if (!xdr_int(tq_xdr(s), &grow)) return 0;
        this->clear();
        this->growth = grow;
        if (n > 0) this->regrow(n < kFirstChunk ? n : kFirstChunk);
        this->count = 0;
        if (announced) *announced = n;
        return 1;
    }
    if (announced) *announced = n;
    return xdr_int(tq_xdr(s), &this->growth);
}

template <class T>
int Vector<T>::route(TqStream& s) {
    int n = 0;
    if (!route_size(s, &n)) return 0;
    if (!tq_decoding(s)) {
        for (int i = 0; i < this->count; ++i)
            if (!tq_route_item(s, this->data[i])) return 0;
        return 1;
    }
    // Decoding: each element gets its slot when it arrives.
    for (int i = 0; i < n; ++i) {
        if (i >= this->capacity) {
            int cap = 2 * this->capacity;
            if (cap > n) cap = n;
            this->regrow(cap);
        }
        this->count = i + 1;
        if (!tq_route_item(s, this->data[i])) return 0;
    }
    return 1;
}
