// Test helper: streams over memory for golden bytes and round trips.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"

// An encoding stream over memory; bytes() answers what was written.
class WireEncoder {
public:
    explicit WireEncoder(int peer = TQ_PROTOCOL_CURRENT) : s_(&d_, XDR_ENCODE) { s_.setRemoteVersion(peer); }
    ~WireEncoder() { free(d_.dptr); }
    TqStream& s() { return s_; }
    std::vector<uint8_t> bytes() {
        s_.xdrbuf_flush();
        if (d_.dptr) bytes_.insert(bytes_.end(), d_.dptr, d_.dptr + d_.dsize);
        free(d_.dptr);
        d_.dptr = nullptr;
        d_.dsize = 0;
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
    datum d_{nullptr, 0};
    TqStream s_;
};

// A decoding stream over a copy of the bytes.
class WireDecoder {
public:
    explicit WireDecoder(const std::vector<uint8_t>& b, int peer = TQ_PROTOCOL_CURRENT)
        : bytes_(b.empty() ? std::vector<uint8_t>(1) : b),
          d_{reinterpret_cast<char*>(bytes_.data()), static_cast<int>(b.size())},
          s_(&d_, XDR_DECODE) {
        s_.setRemoteVersion(peer);
    }
    TqStream& s() { return s_; }
    // Every byte consumed.
    bool at_end() { return xdr_getpos(s_.xdrs()) == static_cast<unsigned>(d_.dsize); }

private:
    std::vector<uint8_t> bytes_;
    datum d_;
    TqStream s_;
};
