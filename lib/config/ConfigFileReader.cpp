#include "config/ConfigFileReader.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tqrapi/text/texthelpers.h"

namespace {

struct KindInfo {
  StanzaKind kind;
  const char* name;
  int type;
};

constexpr KindInfo kKinds[] = {
    {StanzaKind::Class, "class", 2},
    {StanzaKind::User, "user", 9},
    {StanzaKind::Group, "group", 5},
    {StanzaKind::Machine, "machine", 6},
    {StanzaKind::MachineGroup, "machine_group", 176},
    {StanzaKind::Cluster, "cluster", 3},
    {StanzaKind::Region, "region", -1},
    {StanzaKind::MCluster, "mcluster", 117},
};

constexpr int kMaxExpansionDepth = 64;

bool valid_key(const std::string& k) {
  if (k.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// `dollarOk`: the label as written, which may still hold "$(KEY)".
bool valid_label(const std::string& l, bool dollarOk) {
  if (l.empty()) return false;
  for (char c : l) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '=' || c == '#')
      return false;
    if (!dollarOk && (c == '$' || c == '(' || c == ')')) return false;
  }
  return true;
}

std::string where(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
}

bool has_reference(const std::string& raw) {
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '$' && raw[i + 1] == '$') {
      ++i;
      continue;
    }
    if (raw[i] == '$' && raw[i + 1] == '(') return true;
  }
  return false;
}

// Parsed but not yet expanded configuration.
struct Draft {
  std::vector<ConfigEntry> globals;
  std::map<std::string, size_t> globalIndex;
  std::vector<ConfigStanza> stanzas;
  std::vector<std::map<std::string, size_t>> stanzaIndex;
};

class Expander {
 public:
  Expander(const Draft& d, const std::map<std::string, std::string>& builtins)
      : draft_(d), builtins_(builtins) {}

  // Expands `raw`; false (with *error set) on a recursive or malformed
  // reference.  `stanza` is the index of the stanza whose keys come first,
  // or -1 for the global scope.
  bool expand(const std::string& raw, int stanza, std::vector<std::string>* chain,
              std::string* out, std::string* error) const {
    if (static_cast<int>(chain->size()) > kMaxExpansionDepth) {
      *error = "expansion nested too deeply";
      return false;
    }
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c != '$' || i + 1 >= raw.size()) {
        out->push_back(c);
        continue;
      }
      if (raw[i + 1] == '$') {
        out->push_back('$');
        ++i;
        continue;
      }
      if (raw[i + 1] != '(') {
        out->push_back(c);
        continue;
      }
      size_t close = raw.find(')', i + 2);
      if (close == std::string::npos) {
        *error = "unterminated \"$(\" reference";
        return false;
      }
      std::string name = raw.substr(i + 2, close - i - 2);
      if (!valid_key(name)) {
        *error = "bad keyword \"" + name + "\" in \"$(\" reference";
        return false;
      }
      std::string value;
      if (!lookup(name, stanza, chain, &value, error)) return false;
      out->append(value);
      i = close;
    }
    return true;
  }

 private:
  bool lookup(const std::string& name, int stanza, std::vector<std::string>* chain,
              std::string* value, std::string* error) const {
    std::string key = tq_config_key(name);
    const ConfigEntry* entry = nullptr;
    int scope = -1;
    if (stanza >= 0) {
      auto it = draft_.stanzaIndex[stanza].find(key);
      if (it != draft_.stanzaIndex[stanza].end()) {
        entry = &draft_.stanzas[stanza].entries[it->second];
        scope = stanza;
      }
    }
    if (!entry) {
      auto it = draft_.globalIndex.find(key);
      if (it != draft_.globalIndex.end()) entry = &draft_.globals[it->second];
    }
    if (!entry) {
      auto b = builtins_.find(key);
      value->assign(b == builtins_.end() ? "" : b->second);
      return true;
    }
    std::string tag = (scope >= 0 ? draft_.stanzas[scope].label + "." : std::string()) + key;
    for (const std::string& seen : *chain) {
      if (seen == tag) {
        std::string path;
        for (const std::string& s : *chain) path += s + " -> ";
        *error = "recursive expansion of " + name + " (" + path + tag + ")";
        return false;
      }
    }
    chain->push_back(tag);
    bool ok = expand(entry->raw, scope, chain, value, error);
    chain->pop_back();
    return ok;
  }

  const Draft& draft_;
  const std::map<std::string, std::string>& builtins_;
};

void set_entry(std::vector<ConfigEntry>* entries, std::map<std::string, size_t>* index,
               ConfigEntry entry) {
  std::string key = tq_config_key(entry.key);
  auto it = index->find(key);
  if (it != index->end()) {
    (*entries)[it->second] = std::move(entry);
  } else {
    (*index)[key] = entries->size();
    entries->push_back(std::move(entry));
  }
}

// Parses one file's text into the draft; problems go to errors.
void parse_text(const std::string& file, const std::string& text, Draft* draft,
                std::vector<std::string>* errors) {
  std::vector<std::string> lines;
  {
    std::string cur;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) lines.push_back(cur);
  }
  int stanza = -1;  // index of the stanza that the last header opened
  for (size_t i = 0; i < lines.size(); ++i) {
    int lineNo = static_cast<int>(i) + 1;
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = tq_trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Join continuation lines.
    bool brokenContinuation = false;
    while (!t.empty() && t.back() == '\\') {
      t.pop_back();
      if (i + 1 >= lines.size()) {
        errors->push_back(where(file, lineNo) + "line continues past the end of the file");
        brokenContinuation = true;
        break;
      }
      ++i;
      std::string next = lines[i];
      if (!next.empty() && next.back() == '\r') next.pop_back();
      t = tq_trim(tq_trim(t) + " " + tq_trim(next));
    }
    if (brokenContinuation) break;

    size_t colon = t.find(':');
    size_t eq = t.find('=');
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
      // Stanza header: "label: type = kind".
      std::string label = tq_trim(t.substr(0, colon));
      std::string rest = tq_trim(t.substr(colon + 1));
      size_t eq2 = rest.find('=');
      std::string word = eq2 == std::string::npos ? rest : tq_trim(rest.substr(0, eq2));
      std::string kindName = eq2 == std::string::npos ? "" : tq_trim(rest.substr(eq2 + 1));
      stanza = -1;
      if (!valid_label(label, true)) {
        errors->push_back(where(file, lineNo) + "bad stanza label \"" + label + "\"");
        continue;
      }
      if (eq2 == std::string::npos || tq_config_key(word) != "TYPE") {
        errors->push_back(where(file, lineNo) + "stanza \"" + label +
                          "\": expected \"type = <kind>\" after the label");
        continue;
      }
      StanzaKind kind;
      if (!stanza_kind_from_name(kindName, &kind)) {
        errors->push_back(where(file, lineNo) + "stanza \"" + label + "\": unknown type \"" +
                          kindName + "\"");
        continue;
      }
      ConfigStanza s;
      s.label = label;
      s.kind = kind;
      s.file = file;
      s.line = lineNo;
      draft->stanzas.push_back(std::move(s));
      draft->stanzaIndex.emplace_back();
      stanza = static_cast<int>(draft->stanzas.size()) - 1;
      continue;
    }
    if (eq == std::string::npos) {
      errors->push_back(where(file, lineNo) + "expected \"KEYWORD = value\"");
      continue;
    }
    std::string key = tq_trim(t.substr(0, eq));
    if (!valid_key(key)) {
      errors->push_back(where(file, lineNo) + "bad keyword \"" + key + "\"");
      continue;
    }
    ConfigEntry e;
    e.key = key;
    e.raw = tq_trim(t.substr(eq + 1));
    e.file = file;
    e.line = lineNo;
    if (stanza >= 0)
      set_entry(&draft->stanzas[stanza].entries, &draft->stanzaIndex[stanza], std::move(e));
    else
      set_entry(&draft->globals, &draft->globalIndex, std::move(e));
  }
}

}  // namespace

std::string tq_config_key(const std::string& key) {
  std::string k = key;
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

const char* stanza_kind_name(StanzaKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

bool stanza_kind_from_name(const std::string& name, StanzaKind* kind) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const KindInfo& k : kKinds) {
    if (lower == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

int stanza_kind_type_code(StanzaKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.type;
  return -1;
}

const ConfigEntry* ConfigStanza::find(const std::string& key) const {
  std::string k = tq_config_key(key);
  for (const ConfigEntry& e : entries)
    if (tq_config_key(e.key) == k) return &e;
  return nullptr;
}

std::string ConfigStanza::get(const std::string& key, const std::string& fallback) const {
  const ConfigEntry* e = find(key);
  return e ? e->value : fallback;
}

bool ConfigFileSet::has(const std::string& key) const { return find(key) != nullptr; }

const ConfigEntry* ConfigFileSet::find(const std::string& key) const {
  auto it = globalIndex_.find(tq_config_key(key));
  return it == globalIndex_.end() ? nullptr : &globals_[it->second];
}

std::string ConfigFileSet::get(const std::string& key, const std::string& fallback) const {
  const ConfigEntry* e = find(key);
  return e ? e->value : fallback;
}

const ConfigStanza* ConfigFileSet::findStanza(const std::string& label, StanzaKind kind) const {
  for (const ConfigStanza& s : stanzas_)
    if (s.kind == kind && s.label == label) return &s;
  return nullptr;
}

std::vector<const ConfigStanza*> ConfigFileSet::stanzasOf(StanzaKind kind) const {
  std::vector<const ConfigStanza*> out;
  for (const ConfigStanza& s : stanzas_)
    if (s.kind == kind) out.push_back(&s);
  return out;
}

ConfigFileSet& ConfigFileSet::operator=(ConfigFileSet&& o) noexcept {
  if (this == &o) return *this;
  globals_ = std::move(o.globals_);
  globalIndex_ = std::move(o.globalIndex_);
  stanzas_ = std::move(o.stanzas_);
  files_ = std::move(o.files_);
  globalExpandableConfigStrings.copyFrom(o.globalExpandableConfigStrings);
  globalNonExpandableConfigStrings.copyFrom(o.globalNonExpandableConfigStrings);
  return *this;
}

void ConfigFileSet::clear() {
  globals_.clear();
  globalIndex_.clear();
  stanzas_.clear();
  files_.clear();
  globalExpandableConfigStrings.clear();
  globalNonExpandableConfigStrings.clear();
}

ConfigFileReader::ConfigFileReader() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string h = host;
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    builtins_["HOST"] = h;
  }
}

void ConfigFileReader::define(const std::string& key, const std::string& value) {
  builtins_[tq_config_key(key)] = value;
}

bool ConfigFileReader::load(const std::vector<std::string>& paths, ConfigFileSet* out,
                            std::vector<std::string>* errors) const {
  std::vector<std::pair<std::string, std::string>> texts;
  bool ok = true;
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      int err = errno;
      errors->push_back(p + ": cannot open: " + std::strerror(err));
      ok = false;
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      errors->push_back(p + ": read error");
      ok = false;
      continue;
    }
    texts.emplace_back(p, ss.str());
  }
  if (!ok) return false;
  return loadTexts(texts, out, errors);
}

bool ConfigFileReader::loadTexts(const std::vector<std::pair<std::string, std::string>>& texts,
                                 ConfigFileSet* out, std::vector<std::string>* errors) const {
  Draft draft;
  std::vector<std::string> found;
  for (const auto& t : texts) parse_text(t.first, t.second, &draft, &found);

  // Expand every value against the final keyword set.
  Expander ex(draft, builtins_);
  std::string error;
  std::vector<std::string> chain;
  // Labels first ("$(HOST): type = machine"), against the global keywords;
  // then a label may be given once per kind.
  for (size_t i = 0; i < draft.stanzas.size(); ++i) {
    ConfigStanza& s = draft.stanzas[i];
    std::string label;
    chain.clear();
    if (!ex.expand(s.label, -1, &chain, &label, &error)) {
      found.push_back(where(s.file, s.line) + "stanza \"" + s.label + "\": " + error);
      continue;
    }
    if (!valid_label(label, false)) {
      found.push_back(where(s.file, s.line) + "bad stanza label \"" + label + "\"");
      continue;
    }
    s.label = label;
    for (size_t j = 0; j < i; ++j) {
      const ConfigStanza& o = draft.stanzas[j];
      if (o.kind == s.kind && o.label == s.label) {
        found.push_back(where(s.file, s.line) + "stanza \"" + s.label + "\" of type " +
                        stanza_kind_name(s.kind) + " is already defined at " + o.file + ":" +
                        std::to_string(o.line));
        break;
      }
    }
  }
  for (ConfigEntry& e : draft.globals) {
    chain.assign(1, tq_config_key(e.key));
    if (!ex.expand(e.raw, -1, &chain, &e.value, &error))
      found.push_back(where(e.file, e.line) + e.key + ": " + error);
  }
  for (size_t s = 0; s < draft.stanzas.size(); ++s) {
    for (ConfigEntry& e : draft.stanzas[s].entries) {
      chain.assign(1, draft.stanzas[s].label + "." + tq_config_key(e.key));
      if (!ex.expand(e.raw, static_cast<int>(s), &chain, &e.value, &error))
        found.push_back(where(e.file, e.line) + e.key + ": " + error);
    }
  }
  if (!found.empty()) {
    errors->insert(errors->end(), found.begin(), found.end());
    return false;
  }

  ConfigFileSet result;
  for (const ConfigEntry& e : draft.globals) {
    ConfigStringContainer& c = has_reference(e.raw) ? result.globalExpandableConfigStrings
                                                    : result.globalNonExpandableConfigStrings;
    c.add(e.key, e.raw, e.file, "", e.line, 0);
  }
  for (const ConfigStanza& s : draft.stanzas) {
    int type = stanza_kind_type_code(s.kind);
    for (const ConfigEntry& e : s.entries) {
      ConfigStringContainer& c = has_reference(e.raw) ? result.globalExpandableConfigStrings
                                                      : result.globalNonExpandableConfigStrings;
      c.add(e.key, e.raw, e.file, s.label, e.line, type);
    }
  }
  result.globals_ = std::move(draft.globals);
  result.globalIndex_ = std::move(draft.globalIndex);
  result.stanzas_ = std::move(draft.stanzas);
  for (const auto& t : texts) result.files_.push_back(t.first);
  *out = std::move(result);
  return true;
}
