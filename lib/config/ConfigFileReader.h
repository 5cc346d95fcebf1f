// Reader of the cluster configuration files.
//
// Syntax (one logical line at a time):
//   # comment                      a line whose first non-blank is '#'
//   KEYWORD = value                a global keyword, or a key of the stanza
//                                  that the last stanza header opened
//   label: type = <kind>           opens a stanza; <kind> is one of class,
//                                  user, group, machine, machine_group,
//                                  cluster, region, mcluster
// A line ending in '\' continues on the next line.  "$(KEYWORD)" in a value
// is replaced by the keyword's value (a stanza's own keys first, then the
// global keywords, then the built-in ones such as HOST); "$$" stands for
// one '$'.  An unknown keyword expands to the empty text.  A stanza label
// may hold references too ("$(HOST): type = machine"); they are expanded
// against the global and built-in keywords.  Continued lines are joined
// with one blank.  Keywords and stanza kinds are matched without regard to
// case; labels are compared exactly.
//
// A load either succeeds completely or changes nothing: every bad line is
// reported as "file:line: message" and the caller's result stays as it was.
// Bytes of the files that appear in a message are shown escaped ("\x01").
//
// A file is read only when it is a regular file, reached without a symbolic
// link as its last component, owned by a trusted user (root, the reader's
// effective user, and whom trustOwner adds) and not writable by its group or
// others.  Files, lines and expanded values are bounded (ConfigFileLimits).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigStringContainer.h"

enum class StanzaKind { Class, User, Group, Machine, MachineGroup, Cluster, Region, MCluster };

// The keyword of the kind as written in the files ("machine_group", ...).
const char* stanza_kind_name(StanzaKind kind);
// false when the text names no kind.
bool stanza_kind_from_name(const std::string& name, StanzaKind* kind);
// The record type of the kind's stanza objects (2 class, 3 cluster, 5
// group, 6 machine, 9 user, 117 mcluster, 176 machine group); -1 for kinds
// without a fixed type (region).
int stanza_kind_type_code(StanzaKind kind);

struct ConfigEntry {
    std::string key;   // as written
    std::string raw;   // the value before expansion
    std::string value; // the value after expansion
    std::string file;
    int line = 0;
};

struct ConfigStanza {
    std::string label;
    StanzaKind kind = StanzaKind::Class;
    std::string file;
    int line = 0;
    std::vector<ConfigEntry> entries; // in file order, one per key (last wins)

    const ConfigEntry* find(const std::string& key) const;
    // Expanded value, or `fallback` when the stanza has no such key.
    std::string get(const std::string& key, const std::string& fallback = "") const;
};

// The result of a load: the global keywords, the stanzas and the raw texts.
class ConfigFileSet {
public:
    ConfigFileSet() = default;
    ConfigFileSet(ConfigFileSet&& o) noexcept { *this = std::move(o); }
    ConfigFileSet& operator=(ConfigFileSet&& o) noexcept;
    ConfigFileSet(const ConfigFileSet&) = delete;
    ConfigFileSet& operator=(const ConfigFileSet&) = delete;

    bool has(const std::string& key) const;
    const ConfigEntry* find(const std::string& key) const;
    // Expanded value of a global keyword, or `fallback` when it is not set.
    std::string get(const std::string& key, const std::string& fallback = "") const;
    // Every global keyword in file order.
    const std::vector<ConfigEntry>& globals() const { return globals_; }

    const std::vector<ConfigStanza>& stanzas() const { return stanzas_; }
    const ConfigStanza* findStanza(const std::string& label, StanzaKind kind) const;
    std::vector<const ConfigStanza*> stanzasOf(StanzaKind kind) const;

    // The files that were read, in order.
    const std::vector<std::string>& files() const { return files_; }

    // Raw texts: values holding a "$(" reference go into the expandable
    // container, the others into the non-expandable one.
    ConfigStringContainer globalExpandableConfigStrings;
    ConfigStringContainer globalNonExpandableConfigStrings;

    void clear();

private:
    friend class ConfigFileReader;
    std::vector<ConfigEntry> globals_;
    std::map<std::string, size_t> globalIndex_; // upper-cased key -> index
    std::vector<ConfigStanza> stanzas_;
    std::vector<std::string> files_;
};

// Bounds of one load.
struct ConfigFileLimits {
    size_t maxFileBytes = 8u << 20;      // one configuration file
    size_t maxLineBytes = 64u << 10;     // one line, also after joining continuations
    size_t maxValueBytes = 1u << 20;     // one value after expansion
    size_t maxExpandedBytes = 32u << 20; // all values of the load after expansion
};

class ConfigFileReader {
public:
    ConfigFileReader();

    void setLimits(const ConfigFileLimits& limits) { limits_ = limits; }
    const ConfigFileLimits& limits() const { return limits_; }
    // One more user whose files are trusted (the Talvoren user).
    void trustOwner(uid_t uid) { owners_.insert(uid); }

    // A built-in keyword, used when neither the stanza nor the global part
    // sets it.  HOST (the short host name) is defined by the constructor.
    void define(const std::string& key, const std::string& value);

    // Reads the files in order as one configuration.  On success the result
    // replaces *out and true is returned; otherwise *out is untouched and
    // every problem is appended to *errors.
    bool load(const std::vector<std::string>& paths, ConfigFileSet* out, std::vector<std::string>* errors) const;

    // The same for texts already in memory: (name used in messages, text).
    bool loadTexts(const std::vector<std::pair<std::string, std::string>>& texts, ConfigFileSet* out,
                   std::vector<std::string>* errors) const;

private:
    // Opens and reads one file by the rules above; false with *error.
    bool readFile(const std::string& path, std::string* text, std::string* error) const;

    std::map<std::string, std::string> builtins_; // upper-cased key
    ConfigFileLimits limits_;
    std::set<uid_t> owners_;
};

// Opens and reads one file by the rules above: a regular file, no symbolic
// link as the last component, not writable by group or others, at most
// `maxBytes`, owned by a user tq_config_owner_trusted accepts with
// `owners`.  With `owners` null the owner is left to the caller (who finds
// it in *st).  false with *error ("path: why").
bool tq_read_config_file(const std::string& path, size_t maxBytes, const std::set<uid_t>* owners, std::string* text,
                         struct stat* st, std::string* error);
// Root, the effective user and the users of `owners`.
bool tq_config_owner_trusted(uid_t uid, const std::set<uid_t>& owners);
// "is owned by uid N, not by root or the Talvoren user".
std::string tq_untrusted_owner_text(uid_t uid);

// The text with control bytes, DEL and bytes above 0x7f written as "\xNN"
// (a tab as "\t"), so that a message shows exactly what a file holds.
std::string tq_escape_text(const std::string& text);

// Upper-cased copy of a keyword (ASCII).
std::string tq_config_key(const std::string& key);
