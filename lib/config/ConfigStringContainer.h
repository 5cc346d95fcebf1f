// The raw texts of a configuration as they were read from the files.
//
// Each entry is one "KEY = value" line: its key, its raw value, the file
// and stanza it came from, its line number and the record type of its
// stanza (0 for a global keyword).  The container is a record, so that it
// travels to other machines inside the raw configuration buffers: six
// items, each an array element (four of strings, two of integers).
#pragma once

#include <string>
#include <vector>

#include "tqrapi/record/Context.h"

// Field identifiers of the container's items.
enum : int {
    TQS_CfgStrKeys = 160011,
    TQS_CfgStrValues = 160012,
    TQS_CfgStrFiles = 160013,
    TQS_CfgStrStanzas = 160014,
    TQS_CfgStrLines = 160015,
    TQS_CfgStrKinds = 160016,
};

// Record sub-type of the container.
inline constexpr int TQ_CONFIG_STRING_CONTAINER_TYPE = 160010;

class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() = default;

    void add(const std::string& key, const std::string& value, const std::string& file, const std::string& stanza,
             int line, int kind) {
        keys.push_back(key);
        values.push_back(value);
        files.push_back(file);
        stanzas.push_back(stanza);
        lines.push_back(line);
        kinds.push_back(kind);
    }
    int count() const { return static_cast<int>(keys.size()); }
    void clear() override {
        keys.clear();
        values.clear();
        files.clear();
        stanzas.clear();
        lines.clear();
        kinds.clear();
    }
    void copyFrom(const ConfigStringContainer& o) {
        keys = o.keys;
        values = o.values;
        files = o.files;
        stanzas = o.stanzas;
        lines = o.lines;
        kinds = o.kinds;
    }
    // Index of the last global entry with this key (exact case), -1 if none.
    int findGlobal(const std::string& key) const {
        for (int i = count() - 1; i >= 0; --i)
            if (kinds[i] == 0 && keys[i] == key) return i;
        return -1;
    }
    // All six vectors have the same length.
    bool consistent() const {
        size_t n = keys.size();
        return values.size() == n && files.size() == n && stanzas.size() == n && lines.size() == n && kinds.size() == n;
    }

    // Record interface.
    int sub_type() const override { return TQ_CONFIG_STRING_CONTAINER_TYPE; }
    const char* type_name() const override { return "ConfigStringContainer"; }
    const char* type_name() override { return "ConfigStringContainer"; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    int insert(TQ_Specification id, Element* e) override;
    // A decoded container whose vectors differ in length is refused.
    int verify_content() override { return consistent() ? 1 : 0; }

    // Registers the allocator of the sub-type (done once by the stanza code).
    static void registerAllocator();

    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<std::string> files;
    std::vector<std::string> stanzas; // stanza label, empty for a global keyword
    std::vector<int> lines;
    std::vector<int> kinds; // record type of the stanza, 0 global
};
