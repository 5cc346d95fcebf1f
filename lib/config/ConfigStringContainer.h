// The raw texts of a configuration as they were read from the files.
//
// Each entry is one "KEY = value" line: its key, its raw value, the file
// and stanza it came from, its line number and the record type of its
// stanza (0 for a global keyword).  The container travels to other
// machines inside the raw configuration buffers; its wire form belongs to
// the record layer.
#pragma once

#include <string>
#include <vector>

class ConfigStringContainer {
 public:
  void add(const std::string& key, const std::string& value, const std::string& file,
           const std::string& stanza, int line, int kind) {
    keys.push_back(key);
    values.push_back(value);
    files.push_back(file);
    stanzas.push_back(stanza);
    lines.push_back(line);
    kinds.push_back(kind);
  }
  int count() const { return static_cast<int>(keys.size()); }
  void clear() {
    keys.clear();
    values.clear();
    files.clear();
    stanzas.clear();
    lines.clear();
    kinds.clear();
  }
  // Index of the last global entry with this key (exact case), -1 if none.
  int findGlobal(const std::string& key) const {
    for (int i = count() - 1; i >= 0; --i)
      if (kinds[i] == 0 && keys[i] == key) return i;
    return -1;
  }

  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::string> files;
  std::vector<std::string> stanzas;  // stanza label, empty for a global keyword
  std::vector<int> lines;
  std::vector<int> kinds;            // record type of the stanza, 0 global
};
