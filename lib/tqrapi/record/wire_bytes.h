// Test helper: builds expected XDR byte sequences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Calls append in wire order and return the builder, so a whole message is written as one chain.
class WireBytes {
public:
    WireBytes& i(int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        // Highest byte first, as XDR requires: 29 becomes 00 00 00 1d, and -1 four ff bytes.
        for (int sh = 24; sh >= 0; sh -= 8) b_.push_back(static_cast<uint8_t>(u >> sh));
        return *this;
    }
    WireBytes& h(int64_t v) {
        i(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
        return i(static_cast<int32_t>(v & 0xffffffff));
    }
    // XDR string: length, bytes, zero padding to four.
    WireBytes& s(const std::string& t) {
        i(static_cast<int32_t>(t.size()));
        // The padding is measured on the whole buffer, so it must already be a multiple of four
        // long. "abcde" then gives length 5, five bytes and three zeros.
        b_.insert(b_.end(), t.begin(), t.end());
        while (b_.size() % 4) b_.push_back(0);
        return *this;
    }
    // Element forms: type first.
    WireBytes& int_elem(int32_t v) { return i(29).i(v); }
    WireBytes& str_elem(const std::string& t) { return i(55).s(t); }
    WireBytes& none() { return i(-1); }
    WireBytes& raw(const std::vector<uint8_t>& more) {
        b_.insert(b_.end(), more.begin(), more.end());
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return b_; }
    operator const std::vector<uint8_t>&() const { return b_; }

private:
    std::vector<uint8_t> b_;
};
