// A fixed-size set of bits.  Setting or clearing a bit outside the vector
// changes nothing (callers are expected to test bounds first), and testing
// one answers 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BitVector {
public:
    explicit BitVector(int bits = 0) { resize(bits); }

    // Sets bit i.
    BitVector& operator+=(int i) {
        if (in_range(i)) words_[static_cast<size_t>(i) >> 6] |= mask(i);
        return *this;
    }
    // Clears bit i.
    BitVector& operator-=(int i) {
        if (in_range(i)) words_[static_cast<size_t>(i) >> 6] &= ~mask(i);
        return *this;
    }
    // 1 when bit i is set.
    int test(int i) const { return in_range(i) && (words_[static_cast<size_t>(i) >> 6] & mask(i)) ? 1 : 0; }
    int operator[](int i) const { return test(i); }

    int size() const { return bits_; }
    // Changes the size; kept bits stay, new bits are clear.
    void resize(int bits);
    // Clears every bit, or sets every bit.
    void reset();
    void set_all();
    // The number of set bits.
    int count() const;
    // The first set bit at or after `from`, or -1.
    int next_set(int from = 0) const;

    bool operator==(const BitVector& o) const { return bits_ == o.bits_ && words_ == o.words_; }
    bool operator!=(const BitVector& o) const { return !(*this == o); }

private:
    bool in_range(int i) const { return i >= 0 && i < bits_; }
    static uint64_t mask(int i) { return uint64_t{1} << (i & 63); }
    void trim_tail();

    int bits_ = 0;
    std::vector<uint64_t> words_;
};
