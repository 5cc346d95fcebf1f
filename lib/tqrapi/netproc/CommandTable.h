// The command table: one slot per transaction code, each with the name the
// daemon gives the code and the driver that serves it.
#pragma once

class TqStream;
class Machine;

using CommandDriverFn = int (*)(TqStream& stream, Machine* peer, void* context);

struct CommandTableEntry {
    const char* name = nullptr;
    CommandDriverFn driver = nullptr;
};

class CommandTable {
public:
    static constexpr int SLOTS = 227; // codes 0 to 226

    // Fills the slot of the code; 0 for a code outside the table.
    int set(int code, const char* name, CommandDriverFn driver);
    // The entry of the code, or null when the slot is empty or out of range.
    const CommandTableEntry* get(int code) const;
    void clear();
    int count() const;

private:
    CommandTableEntry slots_[SLOTS];
};
