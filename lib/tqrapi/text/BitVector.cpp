/*
 * Keeps a bit set in 64-bit words whose unused high bits stay zero, so that counting, scanning and
 * comparing can take whole words.
 */
#include "tqrapi/text/BitVector.h"

void BitVector::trim_tail() {
    // For 70 bits, 70 & 63 is 6, so the last word keeps its low 6 bits.
    if (bits_ & 63) words_.back() &= (uint64_t{1} << (bits_ & 63)) - 1;
}

void BitVector::resize(int bits) {
    if (bits < 0) bits = 0;
    words_.resize((static_cast<size_t>(bits) + 63) / 64, 0);
    bits_ = bits;
    trim_tail();
}

void BitVector::reset() {
    for (auto& w : words_) w = 0;
}

void BitVector::set_all() {
    for (auto& w : words_) w = ~uint64_t{0};
    trim_tail();
}

int BitVector::count() const {
    int n = 0;
    for (uint64_t w : words_) n += __builtin_popcountll(w);
    return n;
}

int BitVector::next_set(int from) const {
    if (from < 0) from = 0;
    if (from >= bits_) return -1;
    size_t wi = static_cast<size_t>(from) >> 6;
    // Masks off the lower bits: from 65 skips bit 64.
    uint64_t w = words_[wi] & (~uint64_t{0} << (from & 63));
    for (;;) {
        if (w) return static_cast<int>(wi * 64 + static_cast<size_t>(__builtin_ctzll(w)));
        if (++wi >= words_.size()) return -1;
        w = words_[wi];
    }
}
