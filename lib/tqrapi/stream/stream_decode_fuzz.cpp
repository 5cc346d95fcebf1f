// Feeds arbitrary bytes to the decoders of a memory stream: texts, C texts,
// byte strings, counts and numbers, in an order the first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned plan = data[0];
    // The copy is exactly as long as the input, so a read past its end leaves the allocation,
    // where a memory checker can notice it.
    std::vector<char> bytes(data + 1, data + size);
    datum d{bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size())};
    TqStream s(&d, XDR_DECODE);
    for (int step = 0; step < 16; ++step) {
        int rc = 0;
        // The plan byte holds four choices of two bits, used four times over: 0xE4 selects cases
        // 0, 1, 2, 3 and then starts again.
        switch ((plan >> (step % 4 * 2)) & 3) {
            case 0: {
                string v;
                rc = s.route(v);
                // A decoder that reports success beyond its own bound is turned into a crash,
                // which the fuzzer records.
                if (rc && v.length() > static_cast<int>(NetStream::MAX_STRING)) __builtin_trap();
                break;
            }
            case 1: {
                // Has to start empty, since decoding frees the buffer that a datum already holds.
                datum v{nullptr, 0};
                rc = s.route(v);
                if (rc && (v.dsize < 0 || static_cast<unsigned>(v.dsize) > NetStream::MAX_DATUM)) __builtin_trap();
                std::free(v.dptr);
                break;
            }
            case 2: {
                int n = 0;
                rc = s.route_count(n);
                if (rc && (n < 0 || n > NetStream::MAX_COUNT)) __builtin_trap();
                long long h = 0;
                if (rc) rc = s.route(h);
                break;
            }
            default: {
                char* t = nullptr;
                rc = s.route(t);
                // Freed whether or not the decoding succeeded; a null pointer is fine here.
                std::free(t);
                double x = 0;
                if (rc) rc = s.route(x);
                break;
            }
        }
        // The first failed read ends the run.
        if (!rc) break;
    }
    return 0;
}
