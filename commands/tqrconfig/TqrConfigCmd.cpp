/*
 * Provides the working parts of a configuration command: it turns command words into "key=value"
 * items, prints answers, asks yes or no, edits the master configuration file and splits a topology
 * file into two temporary files. Edits of the master file are made on text in memory and written
 * in one replacement, and MasterFileState carries what file_rollback needs to undo them. The
 * temporary file names live in two global buffers that make_tmp_configs fills and
 * atexit_cleanup_tmp_config empties. The signal flags are shared between the handler and the code
 * that reads answers.
 */
#include "commands/tqrconfig/TqrConfigCmd.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "config/MasterConfigFile.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

// An empty string means that there is no file to remove. Both buffers hold 4096 bytes, the limit
// that make_tmp_configs checks before copying a name in.
char topology_config[4096] = "";
char topology_admin[4096] = "";
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_exit_on_signal = 0;

// Records the signal for readChar, which then stops waiting for input. When g_exit_on_signal is
// set the process ends at once; _exit runs no atexit functions and flushes no stdio buffers.
void sigHandler(int signo) {
    g_signal = signo;
    // Only async-signal-safe calls here.
    if (g_exit_on_signal) _exit(1);
}

// ---- "-c" items -----------------------------------------------------------------------

char** strings_convert(char** words, char separator) {
    std::string text;
    for (char** w = words; w && *w; ++w) text += std::string(*w) + " ";
    if (text.empty()) return nullptr;
    std::vector<char> buf(text.begin(), text.end());
    auto isOperator = [&](char c) { return c == '!' || c == separator || c == '>' || c == '<'; };
    // sepMark: a separator was met and its key is still being looked for. keyMark: at least one
    // character of that key was met. looseMark: text was met that no key to its left has claimed
    // yet.
    bool sepMark = false, keyMark = false, looseMark = false;
    for (long i = static_cast<long>(buf.size()) - 1; i >= 0; --i) {
        const char c = buf[static_cast<size_t>(i)];
        if (c == separator) {
            if (i == 0) return nullptr;
            // The character to the left decides. In "R=a != b" the "=" after "!" is part of the
            // value, and the extra step back skips the "!" too. When a separator is already
            // waiting for its key, such an operator cannot belong to a key and the text is
            // refused.
            if (isOperator(buf[static_cast<size_t>(i - 1)])) {
                // An operator such as "!=" inside a value.
                if (sepMark) return nullptr;
                looseMark = true;
                --i;
                continue;
            }
            if (sepMark) {
                // Two separators with a key between them: in "A=B=2" the first "=" becomes a line
                // end, leaving "A" and "B=2". Without a key character between them the text is
                // refused.
                if (!keyMark) return nullptr;
                buf[static_cast<size_t>(i)] = '\n';
                keyMark = false;
            }
            sepMark = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            // The blank in front of a finished key is where the item begins; blanks between a key
            // and its separator change nothing.
            if (keyMark) {
                buf[static_cast<size_t>(i)] = '\n';
                sepMark = keyMark = false;
            }
        } else if (sepMark) {
            keyMark = true;
            looseMark = false;
        } else {
            looseMark = true;
        }
    }
    // Text left over at the front has no key, as in "foo A=1", so the whole input is refused.
    if (looseMark) return nullptr;
    std::vector<std::string> items;
    std::string piece;
    auto flush = [&]() {
        if (piece.empty()) return;
        // A piece whose separator was turned into a line end gets it back, so "A" from "A=B=2"
        // becomes "A=", a key with an empty value.
        if (piece.find(separator) == std::string::npos) piece += separator;
        items.push_back(piece);
        piece.clear();
    };
    for (char c : buf) {
        if (c == '\n')
            flush();
        else
            piece += c;
    }
    flush();
    // calloc leaves the entry after the last item null, which ends the list, and also ends it
    // correctly for free_list when a copy fails halfway.
    char** list = static_cast<char**>(std::calloc(items.size() + 1, sizeof(char*)));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i)
        if (!(list[i] = strdup(items[i].c_str()))) {
            free_list(list);
            return nullptr;
        }
    return list;
}

// ---- "-d" answers ---------------------------------------------------------------------

void print_answers(char** answers) {
    for (int i = 0; answers && answers[i]; ++i) {
        const std::string a(answers[i]);
        dprintfx(D_JOBQUEUE, "DEBUG - result[%d]: %s.\n", i, a.c_str());
        // "host:keyword=value": the value is everything after the first "=",
        // so that a value holding "=" is shown whole.
        const size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string head = a.substr(0, eq), value = a.substr(eq + 1);
        const size_t colon = head.find(':');
        if (colon == std::string::npos || value.empty()) continue;
        const std::string host = head.substr(0, colon), key = head.substr(colon + 1);
        const bool isDefault = strcasecmp(host.c_str(), "default") == 0;
        if (value == "NULL") {
            if (isDefault)
                dprintfx(CMD_MSG, 61, 14, "No configured default value has been set for %1$s.\n", key.c_str());
            else
                dprintfx(CMD_MSG, 61, 15, "No configured value has been set for %1$s on %2$s.\n", key.c_str(),
                         host.c_str());
        } else if (isDefault) {
            dprintfx(CMD_MSG, 61, 17, "%1$s = %2$s\n", key.c_str(), value.c_str());
        } else if (value[0] == '#') {
            dprintfx(CMD_MSG, 61, 15, "No configured value has been set for %1$s on %2$s.\n", key.c_str(),
                     host.c_str());
            // A value of the form "#source#value" is inherited. For "#default#5" the second "#" is
            // at 8, the source is "default" and the value "5". An empty source or an empty value
            // prints nothing beyond the line above.
            const size_t second = value.find('#', 1);
            if (second == std::string::npos || second == 1 || second + 1 >= value.size()) continue;
            const std::string source = value.substr(1, second - 1), inherited = value.substr(second + 1);
            if (strcasecmp(source.c_str(), "default") == 0)
                dprintfx(CMD_MSG, 61, 18, "The configured default value: %1$s is used.\n", inherited.c_str());
            else
                dprintfx(CMD_MSG, 61, 20, "The configured value from machine group %1$s %2$s is used.\n",
                         source.c_str(), inherited.c_str());
        } else {
            dprintfx(CMD_MSG, 61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), key.c_str(), value.c_str());
        }
    }
}

// ---- questions --------------------------------------------------------------------------

namespace {

// One character of the answer; -1 at the end of the input or on a signal.
int readChar(FILE* in) {
    for (;;) {
        // fgetc does not clear errno at the end of the input, so an old EINTR would look like an
        // interruption and the loop would never end.
        errno = 0;
        int c = std::fgetc(in);
        if (c != EOF) return c;
        // An interruption that did not set g_signal is not meant to end the question: the error
        // mark on the stream is cleared and the read is tried again.
        if (errno == EINTR && !g_signal) {
            std::clearerr(in);
            continue;
        }
        return -1;
    }
}

} // namespace

// The first character of a line decides: "yes" answers 1, "no" answers 0, and " y" asks again. The
// end of the input and a recorded signal count as no.
int read_answer(FILE* in) {
    std::fflush(stdout);
    for (;;) {
        int c = readChar(in);
        if (c < 0) return 0;
        // The rest of the line goes; an empty line has no rest.
        if (c != '\n') {
            int d;
            while ((d = readChar(in)) >= 0 && d != '\n') {}
            // A signal in the middle of the line cancels even a "y" already read, while "y" at the
            // end of the input without a line end still counts.
            if (d < 0 && g_signal) return 0;
        }
        if (c == 'y' || c == 'Y') return 1;
        if (c == 'n' || c == 'N') return 0;
        dprintfx(CMD_MSG, 61, 9, "Enter y or n: ");
        std::fflush(stdout);
    }
}

// ---- the master configuration file ----------------------------------------------------

namespace {

// Each line keeps its line end, so joining the pieces gives back the same text: "a\nb" gives "a\n"
// and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// Stops at a blank or at "=", so "TalvoDB=x" and "TalvoDB = x" both give "TalvoDB".
std::string firstToken(const std::string& line) {
    size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = b;
    while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e])) && line[e] != '=') ++e;
    return line.substr(b, e - b);
}

bool commentOrBlank(const std::string& line) {
    const std::string t = tq_trim(line);
    return t.empty() || t[0] == '#';
}

} // namespace

// Keys are compared without regard to case and the last matching line with a "=" wins. *value is
// left untouched when the key is not found.
bool config_value_in(const std::string& text, const std::string& key, std::string* value) {
    bool found = false;
    for (std::string line : splitLines(text)) {
        if (commentOrBlank(line) || strcasecmp(firstToken(line).c_str(), key.c_str()) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        *value = tq_trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

// Comments out every active line of the key, including earlier duplicates and lines without "=";
// the other lines are kept as they are.
std::string comment_key_lines(const std::string& text, const std::string& key, bool* changed) {
    std::string out;
    *changed = false;
    for (const std::string& line : splitLines(text)) {
        if (!commentOrBlank(line) && strcasecmp(firstToken(line).c_str(), key.c_str()) == 0) {
            out += "#" + line;
            *changed = true;
        } else {
            out += line;
        }
    }
    return out;
}

// Makes TalvoDB name the given dsn and, if asked, comments out TalvoConfig. Answers false with
// *error set by the helper that failed. A new file holds no TalvoConfig line, so commentConfig has
// no effect there.
bool point_master_at(MasterFileState* st, const std::string& dsn, bool commentConfig, std::string* error) {
    if (!st->existed) {
        dprintfx(D_JOBQUEUE, "DEBUG - Creating /etc/Talvo.cfg ...\n");
        const std::string text = "TalvoUserid = talvo\nTalvoGroupid = talvo\nTalvoDB = " + dsn + "\n";
        if (!tq_replace_master_text(st->path, text, geteuid(), getegid(), 0644, error)) return false;
        st->changed = true;
        dprintfx(D_JOBQUEUE, "DEBUG - /etc/Talvo.cfg is created.\n");
        return true;
    }
    std::string text;
    struct stat sb;
    // The whole file is read before anything is written; a file that cannot
    // be read is left alone.
    if (!tq_read_trusted_master_text(st->path, &text, &sb, error)) return false;
    std::string now = text, old;
    bool changed = false;
    dprintfx(D_JOBQUEUE, "DEBUG - extract configure value of TalvoDB from %s ...\n", st->path.c_str());
    // The comparison ignores case, so a value that differs only in case leaves the line alone.
    if (!config_value_in(text, "TalvoDB", &old) || strcasecmp(old.c_str(), dsn.c_str()) != 0) {
        if (old.empty())
            dprintfx(D_JOBQUEUE, "DEBUG - TalvoDB is not configured, and will be configured to %s in %s.\n",
                     dsn.c_str(), st->path.c_str());
        else
            dprintfx(D_JOBQUEUE, "DEBUG - TalvoDB is configured to %s, and will be changed to %s.\n", old.c_str(),
                     dsn.c_str());
        bool c = false;
        now = comment_key_lines(now, "TalvoDB", &c);
        // A last line without a line end would otherwise run together with the new TalvoDB line.
        if (!now.empty() && now.back() != '\n') now += "\n";
        now += "TalvoDB = " + dsn + "\n";
        changed = true;
    } else {
        dprintfx(D_JOBQUEUE, "DEBUG - TalvoDB is configured to %s, and match with the configuration in %s.\n",
                 old.c_str(), st->path.c_str());
    }
    if (commentConfig) {
        bool c = false;
        std::string value;
        config_value_in(now, "TalvoConfig", &value);
        now = comment_key_lines(now, "TalvoConfig", &c);
        if (c) {
            dprintfx(D_JOBQUEUE, "DEBUG - configure TalvoConfig = %s is commented in %s.\n", value.c_str(),
                     st->path.c_str());
            changed = true;
        }
    }
    if (!changed) return true;
    // Owner, group and mode are those found when the file was read; the mask keeps the permission
    // bits and drops the file type.
    if (!tq_replace_master_text(st->path, now, sb.st_uid, sb.st_gid, sb.st_mode & 07777, error)) return false;
    // Only the first change saves the text. A second call would read text that was already
    // changed, and a rollback must return to the state before the first.
    if (!st->changed) st->saved = text;
    st->changed = true;
    return true;
}

// Restores the saved text of a file that existed and removes one that was created. The changed
// mark is cleared only on success, so a failed attempt can be repeated and a finished one is not
// done twice. The closing message is printed even when there was nothing to undo.
void file_rollback(MasterFileState* st) {
    if (st->changed) {
        std::string error;
        bool ok;
        if (st->existed)
            ok = tq_replace_master_text(st->path, st->saved, st->uid, st->gid, st->mode, &error);
        else
            ok = unlink(st->path.c_str()) == 0 || errno == ENOENT;
        if (ok) {
            st->changed = false;
            dprintfx(D_JOBQUEUE, "DEBUG - %s is roll-back.\n", st->path.c_str());
        } else {
            dprintfx(D_ALWAYS | D_PLAIN, "%s: %s\n", MyName, error.c_str());
        }
    }
    dprintfx(CMD_MSG, 61, 2, "%1$s: The database was not initialized.\n", dprintf_command());
}

// Answers an empty string for a missing file, an unreadable one and one without DSN. Only the
// unreadable file is reported, which is why its existence is tested first.
std::string get_dsn(const std::string& path) {
    std::string text, error, dsn;
    struct stat sb;
    if (access(path.c_str(), F_OK) != 0) return "";
    if (!tq_read_trusted_master_text(path, &text, &sb, &error)) {
        dprintfx(D_ALWAYS | D_PLAIN, "%s: %s\n", MyName, error.c_str());
        return "";
    }
    config_value_in(text, "DSN", &dsn);
    return dsn;
}

// ---- topology conversion ------------------------------------------------------------

namespace {

// Splits "tq-config: A = 1" into the label "tq-config" and the rest " A = 1". Both outputs are
// left alone when the line is not a label line.
bool labelOf(const std::string& line, std::string* label, std::string* rest) {
    if (!is_label_line(line.c_str())) return false;
    size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = b;
    while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e])) && line[e] != ':') ++e;
    *label = line.substr(b, e - b);
    *rest = e < line.size() ? line.substr(e + 1) : std::string();
    return true;
}

// The next line without its line end; false at the end of the file.
bool nextLine(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        *line += static_cast<char>(c);
    }
    // True for a last line that lacks its line end; false only when nothing at all was left to
    // read.
    return any;
}

// Opens one of our own temporary files for appending (never through a link).
FILE* openOwn(const char* path) {
    // Appending matters: the admin file is opened again for each of its stanzas, and truncating
    // would lose the earlier ones.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

} // namespace

// A colon anywhere in the line is enough; blank lines and comment lines never count.
int is_label_line(const char* line) {
    if (!line) return 0;
    const std::string l(line);
    const std::string t = tq_trim(l);
    if (t.empty() || t[0] == '#' || l[0] == '#') return 0;
    return l.find(':') != std::string::npos ? 1 : 0;
}

// Copies stanzas of the topology file: tq-config and tq-setup into the config file, tq-regions
// into the admin file, others nowhere. Answers the number of tq-config and tq-regions stanzas;
// tq-setup is copied but not counted. A topology file that cannot be opened gives 0.
int gen_tmp_configs(const char* topology, const char* config, const char* admin) {
    FILE* in = std::fopen(topology, "r");
    if (!in) return 0;
    std::string text, line, label, rest;
    int count = 0;
    bool have = nextLine(in, &line);
    // Lines before the first label line are not copied.
    while (have && !is_label_line(line.c_str())) have = nextLine(in, &line);
    // Every branch reads on until the next label line or the end of the file, so each turn starts
    // with a label in line.
    while (have) {
        labelOf(line, &label, &rest);
        const bool configStanza =
            strcasecmp(label.c_str(), "tq-config") == 0 || strcasecmp(label.c_str(), "tq-setup") == 0;
        const bool adminStanza = strcasecmp(label.c_str(), "tq-regions") == 0;
        if (configStanza) {
            text += "# Automatically generated from stanza " + label + " of file " + topology + ".\n";
            text += "# " + label + ":\n";
            if (!rest.empty()) text += rest + "\n";
            if (strcasecmp(label.c_str(), "tq-config") == 0) ++count;
            while ((have = nextLine(in, &line)) && !is_label_line(line.c_str())) text += line + "\n";
        } else if (adminStanza) {
            FILE* out = openOwn(admin);
            // The config text is still only in memory here, so this return leaves the config file
            // unwritten.
            if (!out) {
                dprintfx(CMD_MSG, 1, 55, "%1$s: 7261-409 unable to create file %2$s.\n",
                         "int gen_tmp_configs(const char*, const char*, const char*)", admin);
                std::fclose(in);
                return count;
            }
            std::fprintf(out, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(), topology);
            ++count;
            std::fprintf(out, "%s: ", label.c_str());
            if (!rest.empty()) std::fputs(rest.c_str(), out);
            std::fputs("\n", out);
            while ((have = nextLine(in, &line)) && !is_label_line(line.c_str()))
                std::fprintf(out, "%s\n", line.c_str());
            std::fclose(out);
        } else {
            while ((have = nextLine(in, &line)) && !is_label_line(line.c_str())) {}
        }
    }
    std::fclose(in);
    // The config file is written last because this line depends on the final count. One tq-config
    // and one tq-regions stanza give 2, and the config then points to the admin file.
    if (count > 1) text += std::string("ADMIN_FILE = ") + admin + "\n";
    if (FILE* out = openOwn(config)) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    return count;
}

// Creates both files empty and leaves their names in the global buffers; they are closed here and
// opened again by name later. If either fails, the cleanup removes the one already made.
bool make_tmp_configs(const std::string& configStem, const std::string& adminStem) {
    auto make = [](const std::string& stem, char* buf) {
        std::string tmpl = stem + ".XXXXXX";
        // The name and its closing null must fit into the 4096 bytes, so 4095 characters is the
        // longest name accepted.
        if (tmpl.size() >= 4096) return false;
        std::strcpy(buf, tmpl.c_str());
        int fd = mkstemp(buf);
        if (fd < 0) {
            // The buffer still holds a name that was not created; emptying it keeps the cleanup
            // from removing a file of that name.
            buf[0] = '\0';
            return false;
        }
        close(fd);
        return true;
    };
    if (!make(configStem, topology_config) || !make(adminStem, topology_admin)) {
        atexit_cleanup_tmp_config();
        return false;
    }
    return true;
}

void atexit_cleanup_tmp_config() {
    // The files were made by mkstemp in a sticky directory: only their owner
    // can have replaced them, so removing them by name is safe.
    if (topology_config[0]) {
        unlink(topology_config);
        // Emptying the name makes a second call harmless, such as one after a failed
        // make_tmp_configs and another at exit.
        topology_config[0] = '\0';
    }
    if (topology_admin[0]) {
        unlink(topology_admin);
        topology_admin[0] = '\0';
    }
}
