/*
 * Turns type codes, field identifiers and transaction codes into printable names. The switch
 * tables are generated by including the .def lists under a local macro, and a null from them means
 * the code is unknown. The public functions then fall back to a formatted "UNKNOWN(<n>)" text;
 * transaction_name asks an installed lookup before the table.
 */
#include "tqrapi/text/tqtypes.h"

#include <atomic>
#include <cstdio>

namespace {

// One buffer per thread serves all three public name functions, so two unknown names in one print
// call would show the same text. The longest result, "UNKNOWN(-2147483648)", needs 21 bytes.
const char* unknown_text(int value) {
    thread_local char buf[32];
    std::snprintf(buf, sizeof buf, "UNKNOWN(%d)", value);
    return buf;
}

const char* known_type(int type) {
    // clang-format off
    switch (type) {
#define TQ_TYPE(name, value, text) \
    case value:                    \
        return text;
#include "tqrapi/text/tqtypes.def"
        default:
            return nullptr;
    }
    // clang-format on
}

const char* known_spec(int id) {
    // clang-format off
    switch (id) {
#define TQ_SPEC(name, value, text) \
    case value:                    \
        return text;
#include "tqrapi/text/tqtypes.def"
        default:
            return nullptr;
    }
    // clang-format on
}

const char* known_transaction(int code) {
    // clang-format off
    switch (code) {
#define TQ_TRANSACTION(code, text) \
    case code:                     \
        return text;
#include "tqrapi/text/tqtransactions.def"
        default:
            return nullptr;
    }
    // clang-format on
}

std::atomic<TransactionNameLookup> g_lookup{nullptr};

} // namespace

const char* type_to_string(int type) {
    const char* t = known_type(type);
    return t ? t : unknown_text(type);
}

const char* specification_name(int id) {
    const char* t = known_spec(id);
    return t ? t : unknown_text(id);
}

int is_known_type(int type) { return known_type(type) != nullptr; }
int is_known_specification(int id) { return known_spec(id) != nullptr; }

void set_transaction_name_lookup(TransactionNameLookup lookup) { g_lookup.store(lookup); }

const char* transaction_name(int code) {
    // The pointer is loaded once into f, so the test and the call use the same lookup even if
    // another thread replaces it in between.
    if (TransactionNameLookup f = g_lookup.load()) {
        if (const char* t = f(code)) return t;
    }
    const char* t = known_transaction(code);
    return t ? t : unknown_text(code);
}
