// Feeds arbitrary bytes to the configuration readers: the file reader and
// the decoders of stanza buffers and string containers, which read what a
// configuration server sends.  The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigStanzas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool registered = (tq_register_config_records(), true);
    (void)registered;
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    std::vector<char> bytes(data + 1, data + size);
    if (mode == 0) {
        ConfigFileReader r;
        r.define("HOST", "fuzzhost");
        ConfigFileSet set;
        std::vector<std::string> errors;
        r.loadTexts({{"fuzz", std::string(bytes.begin(), bytes.end())}}, &set, &errors);
        return 0;
    }
    datum d{bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size())};
    std::string error;
    if (mode == 1) {
        TqClass defaults;
        int adopted = 0;
        tq_decode_stanza_buffer(
            d, TQ_ROUTE_STANZA_RAW, "TqClass",
            [&](const std::string& n) -> Context* { return n == "default" ? &defaults : nullptr; },
            [&](const std::string&, Context*) { ++adopted; }, &error);
        return 0;
    }
    ConfigStringContainer c;
    tq_decode_config_strings(d, TQ_ROUTE_STANZA_SHM, &c);
    return 0;
}
