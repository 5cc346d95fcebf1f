/*
 * Reads configuration files, parses them into one draft and expands the "$(KEY)" references into a
 * ConfigFileSet. load reads the files, then loadTexts parses the texts in order, expands labels
 * first and values after them, and checks the typed keywords last. Expansion waits until the last
 * text is parsed, so a value may refer to a keyword that a later file sets or replaces. Problems
 * are gathered rather than thrown, so one pass can report many bad lines, and the caller's set is
 * replaced only when there are none.
 */
#include "config/ConfigFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ConfigKeys.h"
#include "tqrapi/text/texthelpers.h"

namespace {

// name is in lower case, because stanza_kind_from_name lowers its input before comparing. type is
// the number stored with a stanza's strings in the string containers.
struct KindInfo {
    StanzaKind kind;
    const char* name;
    int type;
};

// Region has the code -1, which is also what stanza_kind_type_code returns for a kind that is not
// in this table.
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

// Bounds the recursion of expand and lookup for long chains that are not circular. The test is
// "greater than", so a chain of 64 tags is still expanded and one of 65 is refused.
constexpr int kMaxExpansionDepth = 64;

// The casts to unsigned char are needed: isalpha and isalnum are undefined for negative values,
// which a plain char above 0x7f can have.
bool valid_key(const std::string& k) {
    if (k.empty()) return false;
    if (!(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// `dollarOk`: the label as written, which may still hold "$(KEY)".
bool valid_label(const std::string& l, bool dollarOk) {
    // Used twice for a label: with dollarOk on the header as written, then without it on the
    // expanded text. An empty label fails both times, also one that became empty through
    // expansion.
    if (l.empty()) return false;
    for (char c : l) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '=' || c == '#') return false;
        if (!dollarOk && (c == '$' || c == '(' || c == ')')) return false;
    }
    return true;
}

// Gives "file:line: ". loadTexts compares messages by this prefix, so a change of its form would
// break the test for lines already reported.
std::string where(const std::string& file, int line) { return file + ":" + std::to_string(line) + ": "; }

// Steps over "$$" as a pair, just as expand does: "$$(A)" holds no reference, while "$$$(A)" does.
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
    // The index maps hold the upper-cased key and its position in the entry vector, so entries may
    // be replaced in place but not removed or reordered.
    std::vector<ConfigEntry> globals;
    std::map<std::string, size_t> globalIndex;
    std::vector<ConfigStanza> stanzas;
    // Runs parallel to stanzas: stanzaIndex[i] belongs to stanzas[i], so both must grow together.
    std::vector<std::map<std::string, size_t>> stanzaIndex;
};

class Expander {
public:
    Expander(const Draft& d, const std::map<std::string, std::string>& builtins, size_t maxValue)
        : draft_(d), builtins_(builtins), maxValue_(maxValue) {}

    // Expands `raw`; false (with *error set) on a recursive or malformed
    // reference.  `stanza` is the index of the stanza whose keys come first,
    // or -1 for the global scope.
    bool expand(const std::string& raw, int stanza, std::vector<std::string>* chain, std::string* out,
                std::string* error) const {
        // The chain lists the keywords being expanded at this moment, so its length is the nesting
        // depth.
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
            // "$$" gives one "$". The output is not scanned again, so "$$(A)" ends up as the plain
            // text "$(A)".
            if (raw[i + 1] == '$') {
                out->push_back('$');
                ++i;
                continue;
            }
            // A "$" before any other character stands for itself, as in "$5".
            if (raw[i + 1] != '(') {
                out->push_back(c);
                continue;
            }
            // The first ")" closes the reference, so references cannot be nested: "$(A$(B))" gives
            // the name "A$(B", which valid_key refuses.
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
            if (value.size() > maxValue_ - out->size()) return tooLong(error);
            out->append(value);
            i = close;
        }
        // Literal characters are pushed without a check, so the finished length is judged once
        // more here.
        if (out->size() > maxValue_) return tooLong(error);
        return true;
    }

private:
    // Looks in the stanza first, then in the globals, then in the built-in names. A keyword found
    // nowhere expands to nothing and is no error.
    bool lookup(const std::string& name, int stanza, std::vector<std::string>* chain, std::string* value,
                std::string* error) const {
        std::string key = tq_config_key(name);
        const ConfigEntry* entry = nullptr;
        // The scope follows the place where the keyword was found, not where it is used. With
        // global B = 1 and A = $(B), a stanza that sets B = 2 still gets 1 from $(A), because A's
        // text is expanded among the globals.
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
        // Built-in names come last, so a file that sets HOST overrides the machine's name. Their
        // text is inserted as it is, with no expansion of its own.
        if (!entry) {
            auto b = builtins_.find(key);
            value->assign(b == builtins_.end() ? "" : b->second);
            return true;
        }
        std::string tag = (scope >= 0 ? draft_.stanzas[scope].label + "." : std::string()) + key;
        // A keyword expands to the same text wherever it is used: expand it once.
        auto done = memo_.find(tag);
        if (done != memo_.end()) {
            *value = done->second;
            return true;
        }
        // With A = $(B) and B = $(A), expanding A starts with the chain "A", adds "B" and then
        // meets "A" again: the message shows "A -> B -> A". A keyword that refers to itself is
        // refused the same way.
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
        // Popped on failure too, so the chain returns to the caller as it was given.
        chain->pop_back();
        if (ok) memo_.emplace(tag, *value);
        return ok;
    }

    bool tooLong(std::string* error) const {
        *error = "the value expands to more than " + std::to_string(maxValue_) + " bytes";
        return false;
    }

    const Draft& draft_;
    const std::map<std::string, std::string>& builtins_;
    size_t maxValue_;
    mutable std::map<std::string, std::string> memo_; // tag -> expanded value
};

// A later definition wins but keeps the first one's position: A = 1, B = 2, a = 3 leaves "a = 3"
// before "B = 2". The whole entry is replaced, so file and line point to the definition in force.
void set_entry(std::vector<ConfigEntry>* entries, std::map<std::string, size_t>* index, ConfigEntry entry) {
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
void parse_text(const std::string& file, const std::string& text, size_t maxLine, Draft* draft,
                std::vector<std::string>* errors) {
    // A last line without a line end still counts, while the line end of the final line adds no
    // empty line after it.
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
    // Starts at -1 for every text, so a stanza ends with its file and the next file begins among
    // the globals.
    int stanza = -1; // index of the stanza that the last header opened
    for (size_t i = 0; i < lines.size(); ++i) {
        int lineNo = static_cast<int>(i) + 1;
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto bad_bytes = [&](const std::string& l, int n) {
            if (l.size() > maxLine) {
                errors->push_back(where(file, n) + "line longer than " + std::to_string(maxLine) + " bytes");
                return true;
            }
            if (l.find('\0') != std::string::npos) {
                errors->push_back(where(file, n) + "the line holds a NUL byte");
                return true;
            }
            return false;
        };
        if (bad_bytes(line, lineNo)) continue;
        std::string t = tq_trim(line);
        // Comments are dropped before continuation is looked at, so a comment ending in "\" does
        // not swallow the line after it.
        if (t.empty() || t[0] == '#') continue;
        // Join continuation lines.
        bool brokenContinuation = false;
        // lineNo keeps the number of the first line, which is what entries and messages of a
        // joined line carry. A following line that starts with "#" is joined as text, not skipped
        // as a comment.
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
            if (bad_bytes(next, static_cast<int>(i) + 1)) {
                brokenContinuation = true;
                break;
            }
            // The pieces are joined by one blank: "A = x \" followed by an indented "y" gives "A =
            // x y".
            t = tq_trim(tq_trim(t) + " " + tq_trim(next));
            // The joined text must also meet the line limit; otherwise many short lines could
            // build one of any length.
            if (bad_bytes(t, lineNo)) {
                brokenContinuation = true;
                break;
            }
        }
        if (brokenContinuation) continue;

        size_t colon = t.find(':');
        size_t eq = t.find('=');
        // The character that comes first decides: "small: type = class" is a header, while "PATH =
        // a:b" is a keyword whose value holds a colon.
        if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
            // Stanza header: "label: type = kind".
            std::string label = tq_trim(t.substr(0, colon));
            std::string rest = tq_trim(t.substr(colon + 1));
            size_t eq2 = rest.find('=');
            std::string word = eq2 == std::string::npos ? rest : tq_trim(rest.substr(0, eq2));
            std::string kindName = eq2 == std::string::npos ? "" : tq_trim(rest.substr(eq2 + 1));
            // Reset before the checks, so that keys after a bad header do not overwrite those of
            // the stanza before it. They land among the globals, which does no harm since the
            // reported error fails the load.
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
                errors->push_back(where(file, lineNo) + "stanza \"" + label + "\": unknown type \"" + kindName + "\"");
                continue;
            }
            ConfigStanza s;
            s.label = label;
            s.kind = kind;
            s.file = file;
            s.line = lineNo;
            draft->stanzas.push_back(std::move(s));
            // Keeps the index vector in step with stanzas; the new number is taken only after both
            // have grown.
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
        // Only the first "=" separates, so "A = b=c" has the value "b=c". The entry's value stays
        // empty until loadTexts expands raw.
        e.raw = tq_trim(t.substr(eq + 1));
        e.file = file;
        e.line = lineNo;
        if (stanza >= 0)
            set_entry(&draft->stanzas[stanza].entries, &draft->stanzaIndex[stanza], std::move(e));
        else
            set_entry(&draft->globals, &draft->globalIndex, std::move(e));
    }
}

} // namespace

// The form in which keys are indexed and compared, so "Path" and "PATH" are the same keyword. Any
// lookup in the index maps or the built-in names must pass its key through here.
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

// Ignores case. *kind is left unset when the name is unknown, so the result must be tested before
// it is used.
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

// Searches the entries one by one, because the draft's stanza indexes are not kept in the finished
// set. The pointer is good only while entries is unchanged.
const ConfigEntry* ConfigStanza::find(const std::string& key) const {
    std::string k = tq_config_key(key);
    for (const ConfigEntry& e : entries)
        if (tq_config_key(e.key) == k) return &e;
    return nullptr;
}

// The fallback applies to an absent key only; a key written with an empty value returns the empty
// text.
std::string ConfigStanza::get(const std::string& key, const std::string& fallback) const {
    const ConfigEntry* e = find(key);
    return e ? e->value : fallback;
}

bool ConfigFileSet::has(const std::string& key) const { return find(key) != nullptr; }

// The pointer leads into globals_ and ends with the next clear or assignment.
const ConfigEntry* ConfigFileSet::find(const std::string& key) const {
    auto it = globalIndex_.find(tq_config_key(key));
    return it == globalIndex_.end() ? nullptr : &globals_[it->second];
}

std::string ConfigFileSet::get(const std::string& key, const std::string& fallback) const {
    const ConfigEntry* e = find(key);
    return e ? e->value : fallback;
}

// Labels are compared exactly, case included, unlike keywords. At most one stanza can match, since
// loadTexts refuses a second one of the same kind and label.
const ConfigStanza* ConfigFileSet::findStanza(const std::string& label, StanzaKind kind) const {
    for (const ConfigStanza& s : stanzas_)
        if (s.kind == kind && s.label == label) return &s;
    return nullptr;
}

// Returns pointers into stanzas_ in file order; they must not outlive the set or its next
// assignment.
std::vector<const ConfigStanza*> ConfigFileSet::stanzasOf(StanzaKind kind) const {
    std::vector<const ConfigStanza*> out;
    for (const ConfigStanza& s : stanzas_)
        if (s.kind == kind) out.push_back(&s);
    return out;
}

ConfigFileSet& ConfigFileSet::operator=(ConfigFileSet&& o) noexcept {
    // Moving a container onto itself may leave it empty, so self-assignment ends here.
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

// The buffer starts zeroed and its last byte is not offered to gethostname, so even a cut name is
// terminated. HOST is the part before the first dot: "node7.lab" gives "node7". If the call fails,
// HOST stays undefined and "$(HOST)" expands to nothing.
ConfigFileReader::ConfigFileReader() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) {
        std::string h = host;
        size_t dot = h.find('.');
        if (dot != std::string::npos) h.resize(dot);
        builtins_["HOST"] = h;
    }
}

// Replaces an earlier definition, HOST included. The key is upper-cased because the expander looks
// it up in that form.
void ConfigFileReader::define(const std::string& key, const std::string& value) {
    builtins_[tq_config_key(key)] = value;
}

// Keeps a message on one line and free of terminal control bytes: a line end becomes "\x0a". Bytes
// from 0x7f up are escaped too, so UTF-8 letters show as hex. A backslash is not doubled, so the
// result is for display and cannot be turned back.
std::string tq_escape_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for "\x", two hex digits and the terminator.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool tq_read_config_file(const std::string& path, size_t maxBytes, const std::set<uid_t>* owners, std::string* text,
                         struct stat* stOut, std::string* error) {
    // O_NONBLOCK: a FIFO must not hang the open; the file type is checked on
    // the descriptor, so what is checked is what is read.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        // With O_NOFOLLOW, open reports a symbolic link as the last part of the path by ELOOP.
        if (err == ELOOP)
            *error = path + ": cannot open: the path is a symbolic link";
        else
            *error = path + ": cannot open: " + std::strerror(err);
        return false;
    }
    struct stat st;
    // Closes the descriptor, so any failure after the open must return through here. The callers
    // build the errno text in the argument, before close can change errno.
    auto fail = [&](const std::string& why) {
        *error = path + ": " + why;
        ::close(fd);
        return false;
    };
    if (fstat(fd, &st) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("is a directory, not a configuration file");
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    // A null owners skips only this test; the mode test below still applies.
    if (owners && !tq_config_owner_trusted(st.st_uid, *owners)) return fail(tq_untrusted_owner_text(st.st_uid));
    // Mode 0644 passes, while 0664 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(std::string("is writable by its group or others (mode ") + mode + ")");
    }
    const std::string tooBig = "is larger than " + std::to_string(maxBytes) + " bytes";
    // Tested before the reserve below, so a huge file does not claim its memory first.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return fail(tooBig);
    // Back to blocking reads; the size may still grow while it is read.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    text->clear();
    text->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(std::string("read error: ") + std::strerror(errno));
        if (r == 0) break;
        // The limit is applied again to the bytes really read, since st_size is from before the
        // reading. A file of exactly maxBytes is accepted. After a failure *text may hold a part
        // of the file.
        if (text->size() + static_cast<size_t>(r) > maxBytes) return fail(tooBig);
        text->append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    if (stOut) *stOut = st;
    return true;
}

// Root and the process's current effective user pass without being listed in owners, so the answer
// can change when the process switches its user.
bool tq_config_owner_trusted(uid_t uid, const std::set<uid_t>& owners) {
    return uid == 0 || uid == geteuid() || owners.count(uid) != 0;
}

std::string tq_untrusted_owner_text(uid_t uid) {
    return "is owned by uid " + std::to_string(uid) + ", not by root or the Talvoren user";
}

// Passes the address of owners_, so the owner test applies even when that set is empty.
bool ConfigFileReader::readFile(const std::string& path, std::string* text, std::string* error) const {
    return tq_read_config_file(path, limits_.maxFileBytes, &owners_, text, nullptr, error);
}

bool ConfigFileReader::load(const std::vector<std::string>& paths, ConfigFileSet* out,
                            std::vector<std::string>* errors) const {
    std::vector<std::pair<std::string, std::string>> texts;
    bool ok = true;
    // Tries the remaining paths after a failure, so that each unreadable file is reported. Nothing
    // is parsed unless they could all be read, since a missing file could change what the others
    // mean.
    for (const std::string& p : paths) {
        std::string text, error;
        if (!readFile(p, &text, &error)) {
            errors->push_back(tq_escape_text(error));
            ok = false;
            continue;
        }
        texts.emplace_back(p, std::move(text));
    }
    if (!ok) return false;
    return loadTexts(texts, out, errors);
}

bool ConfigFileReader::loadTexts(const std::vector<std::pair<std::string, std::string>>& texts, ConfigFileSet* out,
                                 std::vector<std::string>* errors) const {
    Draft draft;
    std::vector<std::string> found;
    // One draft takes the texts in order, so a keyword in a later text replaces the same one in an
    // earlier text.
    for (const auto& t : texts) parse_text(t.first, t.second, limits_.maxLineBytes, &draft, &found);

    // Expand every value against the final keyword set.
    Expander ex(draft, builtins_, limits_.maxValueBytes);
    std::string error;
    std::vector<std::string> chain;
    // Labels first ("$(HOST): type = machine"), against the global keywords;
    // then a label may be given once per kind.
    for (size_t i = 0; i < draft.stanzas.size(); ++i) {
        ConfigStanza& s = draft.stanzas[i];
        std::string label;
        chain.clear();
        // Scope -1: a label cannot use the keys of its own stanza. The chain is empty here, as a
        // label has no keyword of its own to guard.
        if (!ex.expand(s.label, -1, &chain, &label, &error)) {
            found.push_back(where(s.file, s.line) + "stanza \"" + s.label + "\": " + error);
            continue;
        }
        // Without dollarOk, what expansion leaves must be plain: an empty result or a "$" that
        // came from "$$" is refused.
        if (!valid_label(label, false)) {
            found.push_back(where(s.file, s.line) + "bad stanza label \"" + label + "\"");
            continue;
        }
        s.label = label;
        // Labels before i are already expanded, so "$(HOST)" and "node7" of the same kind are
        // found equal on the machine node7. Different kinds may share a label.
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
    // All values together are bounded too: many keys that each stay below
    // the value limit must not exhaust the memory either.
    size_t total = 0;
    bool overTotal = false;
    auto account = [&](const ConfigEntry& e) {
        total += e.value.size();
        // Reports the overrun once, at the entry that crossed the limit. overTotal then ends both
        // loops below, leaving later values unexpanded.
        if (total > limits_.maxExpandedBytes && !overTotal) {
            overTotal = true;
            found.push_back(where(e.file, e.line) + e.key + ": the configuration expands to more than " +
                            std::to_string(limits_.maxExpandedBytes) + " bytes");
        }
    };
    for (ConfigEntry& e : draft.globals) {
        if (overTotal) break;
        // The chain starts with the keyword itself, so a value that refers back to its own key is
        // caught.
        chain.assign(1, tq_config_key(e.key));
        if (!ex.expand(e.raw, -1, &chain, &e.value, &error))
            found.push_back(where(e.file, e.line) + e.key + ": " + error);
        else
            account(e);
    }
    for (size_t s = 0; s < draft.stanzas.size() && !overTotal; ++s) {
        for (ConfigEntry& e : draft.stanzas[s].entries) {
            if (overTotal) break;
            chain.assign(1, draft.stanzas[s].label + "." + tq_config_key(e.key));
            if (!ex.expand(e.raw, static_cast<int>(s), &chain, &e.value, &error))
                found.push_back(where(e.file, e.line) + e.key + ": " + error);
            else
                account(e);
        }
    }
    ConfigFileSet result;
    // The string containers take the raw text and are filled here because the draft's parts are
    // moved away below. A raw text with a live reference goes to the expandable one: "$(HOST)/log"
    // does, "$$(HOST)" does not.
    for (const ConfigEntry& e : draft.globals) {
        ConfigStringContainer& c =
            has_reference(e.raw) ? result.globalExpandableConfigStrings : result.globalNonExpandableConfigStrings;
        c.add(e.key, e.raw, e.file, "", e.line, 0);
    }
    for (const ConfigStanza& s : draft.stanzas) {
        int type = stanza_kind_type_code(s.kind);
        for (const ConfigEntry& e : s.entries) {
            ConfigStringContainer& c =
                has_reference(e.raw) ? result.globalExpandableConfigStrings : result.globalNonExpandableConfigStrings;
            c.add(e.key, e.raw, e.file, s.label, e.line, type);
        }
    }
    // No expansion may follow these moves, because the expander refers to the draft and does not
    // own a copy.
    result.globals_ = std::move(draft.globals);
    result.globalIndex_ = std::move(draft.globalIndex);
    result.stanzas_ = std::move(draft.stanzas);
    for (const auto& t : texts) result.files_.push_back(t.first);
    // The typed keywords: a bad value fails the load like a bad line.  They
    // are checked also when other lines failed, so that one pass tells every
    // bad line; a line already reported (its value did not expand) is not
    // judged again.
    if (!overTotal) {
        // Skipped after an overrun, because values left unexpanded are empty and would be judged
        // wrongly.
        std::vector<std::string> bad;
        ConfigKeys(result).check(&bad);
        std::set<std::string> reported;
        // Cuts each message after its first ": ", leaving a prefix such as "tq.cfg:12: ". A
        // typed-keyword message with the same prefix is then dropped.
        for (const std::string& f : found) reported.insert(f.substr(0, f.find(": ") + 2));
        for (const std::string& b : bad)
            if (!reported.count(b.substr(0, b.find(": ") + 2))) found.push_back(b);
    }
    if (!found.empty()) {
        // Messages are added to what errors already holds. Escaping happens only here, after the
        // prefixes have been compared in their plain form. *out has not been touched on this path.
        for (const std::string& f : found) errors->push_back(tq_escape_text(f));
        return false;
    }
    *out = std::move(result);
    return true;
}
