/*
 * Reads, checks, caches and rewrites the master configuration file, a list of "Key = value" lines.
 * Reading runs in a fixed order: the text and its stat data are fetched, the text is parsed, and
 * the owner and directory are checked with the user the text names; a parse error counts only
 * after that check has passed. Readers in the process share one immutable parsed copy behind a
 * mutex until it is dropped for a reload. Rewriting goes through the same checks, edits the raw
 * text rather than the parsed data, and swaps the new file in by rename; it leaves the cached copy
 * alone, so a reload is needed to see the change.
 */
#include "config/MasterConfigFile.h"

#include "config/ConfigKeys.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "config/TqPaths.h"
#include "config/ConfigFileReader.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The master file is read by the rules of the configuration files
// (regular file, no symbolic link, not writable by group or others,
// bounded); its owner is checked once the file's own TalvoUserid is known.
bool read_master_text(const std::string& path, std::string* text, struct stat* st, std::string* error) {
    return tq_read_config_file(path, ConfigFileLimits().maxFileBytes, nullptr, text, st, error);
}

// Four octal digits with the set-id and sticky bits kept, so 0775 gives "0775" and a sticky 1777
// gives "1777"; the mask bounds the result to what the buffer holds.
std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// "/etc/x" gives "/etc", "/x" gives "/" and a bare "x" gives ".", so the result can be passed to
// stat and open in each case.
std::string parent_dir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file and the directory that holds it belong to root, the effective
// user or the Talvoren user that `parsed` names (none when null), and
// nobody else may replace the file: the directory is not writable by group
// or others unless it is sticky.
bool master_trusted(const std::string& path, const struct stat& st, const MasterConfigData* parsed,
                    std::string* error) {
    // Stays empty when nothing was parsed or the named user does not resolve; the file is then
    // judged without an additional owner.
    std::set<uid_t> owners;
    uid_t talvo;
    if (parsed && parsed->talvoUid(&talvo)) owners.insert(talvo);
    if (!tq_config_owner_trusted(st.st_uid, owners)) {
        *error = path + ": " + tq_untrusted_owner_text(st.st_uid);
        return false;
    }
    std::string dir = parent_dir(path);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0) {
        *error = path + ": cannot examine its directory " + dir + ": " + errno_text(errno);
        return false;
    }
    if (!tq_config_owner_trusted(ds.st_uid, owners)) {
        *error = path + ": its directory " + dir + " " + tq_untrusted_owner_text(ds.st_uid);
        return false;
    }
    // Mode 0775 is refused for its group write bit, while 1777 passes: in a sticky directory other
    // users cannot rename or remove a file they do not own.
    if ((ds.st_mode & (S_IWGRP | S_IWOTH)) && !(ds.st_mode & S_ISVTX)) {
        *error = path + ": its directory " + dir + " is writable by its group or others (mode " +
                 mode_text(ds.st_mode) + ")";
        return false;
    }
    return true;
}

// A write may take only part of the text, so the loop goes on from the bytes already done; an
// interrupted call is repeated. On false, errno still holds the cause for the caller's message.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The first token of a line: up to blanks or '='.
std::string first_token(const std::string& line) {
    size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = b;
    while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e])) && line[e] != '=') ++e;
    return line.substr(b, e - b);
}

// Base 0 lets the text be decimal, 0x hexadecimal or 0 octal. The range spans both the signed and
// the unsigned 32-bit reading, and the upper half wraps: 0x80000001 and -2147483647 give the same
// key. Empty text, trailing characters and values outside the range are refused with *key
// untouched.
bool parse_key(const std::string& text, key_t* key) {
    std::string t = tq_trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
    *key = static_cast<key_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    return true;
}

// Guards both the cached copy and the last reported problem.
std::mutex g_master_mutex;
std::shared_ptr<const MasterConfigData> g_master;
std::string g_master_error; // the problem reported last

} // namespace

// An account name is tried before a number, so an account called "123" wins over uid 123. The
// numeric limit leaves out 0xFFFFFFFF, which is (uid_t)-1 and no real user. *uid is set only when
// the answer is true.
bool MasterConfigData::talvoUid(uid_t* uid) const {
    if (userid.empty()) return false;
    if (struct passwd* pw = getpwnam(userid.c_str())) {
        *uid = pw->pw_uid;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(userid.c_str(), &end, 10);
    if (errno != 0 || end == userid.c_str() || *end != 0 || v > 0xFFFFFFFEul) return false;
    *uid = static_cast<uid_t>(v);
    return true;
}

std::vector<std::string> MasterConfigData::configFileList() const { return tq_split_config_list(configFiles); }

std::string tq_master_config_path() { return tq_fixed_path(TQ_MASTER_CONFIG_FILE); }

namespace {

bool parse_master_text(const std::string& path, const std::string& text, MasterConfigData* out, std::string* error) {
    // Filled locally and moved to *out at the end, so a malformed line leaves the caller's data as
    // it was.
    MasterConfigData d;
    d.path = path;
    bool haveDb = false, haveFiles = false, haveServers = false;
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        std::string t = tq_trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Only the first '=' separates, so a value may itself contain '='.
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(lineNo) + ": expected \"Key = value\"";
            return false;
        }
        // Keys match in any case and unknown ones are skipped without an error. For a repeated key
        // the last line decides, even an empty one: "TalvoDB = a" followed by "TalvoDB =" ends
        // with no database and haveDb false.
        std::string key = tq_lower(tq_trim(t.substr(0, eq)));
        std::string value = tq_trim(t.substr(eq + 1));
        if (key == "talvodb") {
            d.database = value;
            haveDb = !value.empty();
        } else if (key == "talvoconfig") {
            d.configFiles = value;
            haveFiles = !value.empty();
        } else if (key == "talvoconfigserver") {
            d.servers = tq_split_config_list(value);
            haveServers = !d.servers.empty();
        } else if (key == "talvoconfigshmkey") {
            // An empty value leaves k at 0, which also cancels a key set on an earlier line.
            key_t k = 0;
            if (!value.empty() && !parse_key(value, &k)) {
                *error = path + ":" + std::to_string(lineNo) + ": TalvoConfigShmKey: \"" + value + "\" is not a key";
                return false;
            }
            d.shmKey = k;
        } else if (key == "talvouserid") {
            d.userid = value;
        } else if (key == "talvogroupid") {
            d.groupid = value;
        }
    }
    // The source flags are set after the loop because a later line can undo an earlier one. A
    // shared memory key of 0 counts as no fixed key.
    if (haveDb) d.sourceFlags |= TQ_SOURCE_DATABASE;
    if (haveFiles) d.sourceFlags |= TQ_SOURCE_FILES;
    if (haveServers) d.sourceFlags |= TQ_SOURCE_SERVER;
    if (d.shmKey != 0) d.sourceFlags |= TQ_SOURCE_FIXED_KEY;
    *out = std::move(d);
    return true;
}

} // namespace

namespace {

// Reads the file, parses it (*parsed tells whether that worked, with the
// reason in *parseError) and checks whose it is.  Whose file it is comes
// first: a stranger's file is refused as such, whatever it holds.
bool read_trusted_master(const std::string& path, std::string* text, struct stat* st, MasterConfigData* d, bool* parsed,
                         std::string* parseError, std::string* error) {
    if (!read_master_text(path, text, st, error)) return false;
    *parsed = parse_master_text(path, *text, d, parseError);
    // The result speaks only for reading and ownership; a caller that needs the parsed values must
    // look at *parsed as well. A failed parse passes null, since *d was not filled.
    return master_trusted(path, *st, *parsed ? d : nullptr, error);
}

} // namespace

bool read_master_config(const std::string& path, MasterConfigData* out, std::string* error) {
    std::string text, parseError;
    struct stat st;
    MasterConfigData d;
    bool parsed = false;
    if (!read_trusted_master(path, &text, &st, &d, &parsed, &parseError, error)) return false;
    if (!parsed) {
        *error = parseError;
        return false;
    }
    *out = std::move(d);
    return true;
}

// Returns null when the file cannot be used. The shared pointer keeps a caller's copy alive and
// unchanged across a reload, so settings that belong together should be taken from one returned
// pointer.
std::shared_ptr<const MasterConfigData> masterConfig() {
    std::lock_guard<std::mutex> lock(g_master_mutex);
    // A file that cannot be read is tried again at every question, but the
    // same problem is reported only once.
    if (!g_master) {
        auto d = std::make_shared<MasterConfigData>();
        std::string error;
        if (!read_master_config(tq_master_config_path(), d.get(), &error)) {
            error = tq_escape_text(error);
            if (error != g_master_error) dprintfx(D_ALWAYS, "%s\n", error.c_str());
            g_master_error = error;
            return nullptr;
        }
        g_master_error.clear();
        g_master = d;
    }
    return g_master;
}

// The next masterConfig() call reads the file again. Clearing the remembered problem lets the same
// message be logged once more if it persists.
void reload_master_config() {
    std::lock_guard<std::mutex> lock(g_master_mutex);
    g_master.reset();
    g_master_error.clear();
}

// Succeeds for text that does not parse, as long as the file and its directory pass the checks;
// the parse error is dropped.
bool tq_read_trusted_master_text(const std::string& path, std::string* text, struct stat* st, std::string* error) {
    std::string ignored;
    MasterConfigData d;
    bool parsed = false;
    return read_trusted_master(path, text, st, &d, &parsed, &ignored, error);
}

bool tq_replace_master_text(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode,
                            std::string* error) {
    std::string dir = parent_dir(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. For "/etc/x" the template is "/etc/.x.XXXXXX"; for "/x" the root is dropped first,
    // which avoids a double slash.
    std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + base + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a modifiable, terminated
    // buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = path + ": cannot create a temporary file in " + dir + ": " + errno_text(errno);
        return false;
    }
    auto fail = [&](const std::string& what) {
        // Saved first, because close and unlink may overwrite errno before the message is built.
        int err = errno;
        close(fd);
        unlink(name.data());
        *error = path + ": " + what + ": " + errno_text(err);
        return false;
    };
    // Skipped when the owner already matches, as an ordinary user may not be allowed to change it.
    // It comes before fchmod because changing the owner can clear set-id bits.
    if ((uid != geteuid() || gid != getegid()) && fchown(fd, uid, gid) != 0)
        return fail("cannot give the new file the old owner");
    if (fchmod(fd, mode & 07777) != 0) return fail("cannot give the new file the old mode");
    if (!write_all(fd, text)) return fail("write error");
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (fsync(fd) != 0) return fail("fsync failed");
    // The descriptor must not be closed a second time after a failed close, so this branch cleans
    // up without the fail helper.
    if (close(fd) != 0) {
        int err = errno;
        unlink(name.data());
        *error = path + ": close failed: " + errno_text(err);
        return false;
    }
    if (rename(name.data(), path.c_str()) != 0) {
        int err = errno;
        unlink(name.data());
        *error = path + ": cannot replace the file: " + errno_text(err);
        return false;
    }
    // Syncing the directory makes the rename itself durable. The new file is already in place, so
    // a failure here is not reported.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool tq_rewrite_config_key(const std::string& path, const std::string& key, const std::string& value,
                           std::string* error) {
    // The same checks as for reading: a link, a stranger's file or a file in
    // a directory others may write is neither read nor replaced.
    std::string text, ignored;
    struct stat st;
    MasterConfigData d;
    bool parsed = false;
    if (!read_trusted_master(path, &text, &st, &d, &parsed, &ignored, error)) return false;

    std::string wanted = tq_lower(key);
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        std::string t = tq_trim(line);
        // Drops each line that sets the key, in any case, while comments and other lines keep
        // their exact text and order. Rewriting key "A" to 7 in "a=1", "B=2", "A = 3" leaves "B=2"
        // and then "A = 7".
        if (!t.empty() && t[0] != '#' && tq_lower(first_token(line)) == wanted) continue;
        result += line;
    }
    // A last line without a newline would otherwise run together with the appended setting.
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += key + " = " + value + "\n";

    return tq_replace_master_text(path, result, st.st_uid, st.st_gid, st.st_mode & 07777, error);
}

// Written as a signed decimal, so a key with the top bit set appears negative; parse_key reads it
// back to the same key. Saving 0 reads back as no fixed key.
bool tq_save_shm_key(key_t key, const std::string& path, std::string* error) {
    return tq_rewrite_config_key(path, "TalvoConfigShmKey", std::to_string(static_cast<int>(key)), error);
}
