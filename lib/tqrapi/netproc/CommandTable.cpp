/*
 * Keeps one slot per code in a fixed array, where a slot counts as filled only while it has a
 * driver: get and count pass over a name stored without one.
 */
#include "tqrapi/netproc/CommandTable.h"

int CommandTable::set(int code, const char* name, CommandDriverFn driver) {
    if (code < 0 || code >= SLOTS) return 0;
    slots_[code].name = name;
    slots_[code].driver = driver;
    return 1;
}

const CommandTableEntry* CommandTable::get(int code) const {
    if (code < 0 || code >= SLOTS || !slots_[code].driver) return nullptr;
    return &slots_[code];
}

void CommandTable::clear() {
    for (auto& s : slots_) s = CommandTableEntry();
}

int CommandTable::count() const {
    int n = 0;
    for (const auto& s : slots_)
        if (s.driver) ++n;
    return n;
}
