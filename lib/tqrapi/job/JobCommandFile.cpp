/*
 * Turns the text of a job command file into a job in two passes. tqparseM splits the text into
 * lines, checks each setting against the keyword table and stores one set of text values for each
 * queue line. tqparseV takes that result and fills the caller's job with a step, a node and a task
 * for each set, converting the values and putting in defaults. It leans on the checks of the first
 * pass, so it must run only after tqparseM has answered 0. A step starts as a copy of the one
 * before it, so a setting holds until it is changed.
 */
#include "tqrapi/job/JobCommandFile.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "tqrapi/job/Job.h"
#include "tqrapi/text/texthelpers.h"

namespace {

// Picks the test that checkValue makes; whatever the kind, the value is stored as text.
enum class Kind { Text, Path, Int, YesNo, Choice, Limit, Nodes, Pairs, Words, Environment };

// A Choice entry must have `choices` set, because checkValue builds a string from it; the other
// kinds leave it null.
struct Keyword {
    const char* name;
    Kind kind;
    const char* choices; // blank-separated, for Choice
};

// The limits of the class library's limit kinds ("<name>_limit").
const char* const kLimitNames[] = {"wall_clock", "cpu", "job_cpu", "data",    "core",  "file",   "stack",
                                   "rss",        "as",  "nproc",   "memlock", "locks", "nofile", "ckpt_time"};

// Names are written in lower-case letters and underscores, since tqparseM lower-cases the key and
// refuses other characters before the lookup. An entry makes a keyword accepted and checked; what
// it does to the job is up to tqparseV.
const Keyword kKeywords[] = {
    {"job_name", Kind::Text, nullptr},
    {"step_name", Kind::Text, nullptr},
    {"executable", Kind::Path, nullptr},
    {"arguments", Kind::Words, nullptr},
    {"environment", Kind::Environment, nullptr},
    {"input", Kind::Path, nullptr},
    {"output", Kind::Path, nullptr},
    {"error", Kind::Path, nullptr},
    {"initialdir", Kind::Path, nullptr},
    {"class", Kind::Text, nullptr},
    {"account_no", Kind::Text, nullptr},
    {"group", Kind::Text, nullptr},
    {"notification", Kind::Choice, "always error start never complete"},
    {"notify_user", Kind::Text, nullptr},
    {"job_type", Kind::Choice, "serial parallel pvm"},
    {"restart", Kind::YesNo, nullptr},
    {"hold", Kind::Choice, "user"},
    {"user_priority", Kind::Int, nullptr},
    {"checkpoint", Kind::Choice, "no yes interval"},
    {"ckpt_dir", Kind::Path, nullptr},
    {"ckpt_file", Kind::Path, nullptr},
    {"coschedule", Kind::YesNo, nullptr},
    {"mpich", Kind::YesNo, nullptr},
    {"preemptable", Kind::YesNo, nullptr},
    {"node", Kind::Nodes, nullptr},
    {"tasks_per_node", Kind::Int, nullptr},
    {"total_tasks", Kind::Int, nullptr},
    {"resources", Kind::Text, nullptr},
    {"node_resources", Kind::Text, nullptr},
    {"requirements", Kind::Text, nullptr},
    {"dependency", Kind::Text, nullptr},
    {"tracker", Kind::Text, nullptr},
    {"reservation_id", Kind::Text, nullptr},
    {"scheduler", Kind::Text, nullptr},
    {"cluster_list", Kind::Text, nullptr},
    {"cluster_option", Kind::Choice, "scale_across"},
    {"cluster_input_file", Kind::Pairs, nullptr},
    {"cluster_output_file", Kind::Pairs, nullptr},
};

std::string lower(const std::string& s) { return tq_lower(s); }
std::string trim(const std::string& s) { return tq_trim(s); }

// Tries the table, then the limit names: "wall_clock_limit" loses its 6-character suffix and
// "wall_clock" is looked up. "_limit" alone finds nothing. The limits share one entry with an
// empty name, which is why checkValue is given the key separately.
const Keyword* findKeyword(const std::string& k) {
    for (const Keyword& kw : kKeywords)
        if (k == kw.name) return &kw;
    static Keyword limit{"", Kind::Limit, nullptr};
    const std::string suffix = "_limit";
    if (k.size() > suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::string base = k.substr(0, k.size() - suffix.size());
        for (const char* n : kLimitNames)
            if (base == n) return &limit;
    }
    return nullptr;
}

// Takes a decimal number from 0 to 2147483647 that fills the string to its end. *out is written
// only on success, so a caller can preset a default. errno is cleared first because strtol sets it
// on overflow but does not reset it.
bool parseInt(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff) return false;
    *out = v;
    return true;
}

// A limit: "unlimited", seconds or bytes as a number, or [[HH:]MM:]SS.
bool parseLimitPart(const std::string& s) {
    if (lower(s) == "unlimited") return true;
    long v = 0;
    if (parseInt(s, &v)) return true;
    int colons = 0;
    std::string part;
    for (size_t i = 0; i <= s.size(); ++i) {
        // The loop runs one past the end, so that the last part is checked like those before a
        // colon. "1:30:00" gives 1, 30 and 00 with two colons; a third colon fails, and so does
        // the empty part in "1::30". Parts may exceed 59.
        if (i == s.size() || s[i] == ':') {
            if (!parseInt(part, &v)) return false;
            part.clear();
            if (i < s.size() && ++colons > 2) return false;
        } else {
            part += s[i];
        }
    }
    return colons > 0;
}

// "10, 20" gives "10" and "20"; "10" gives an empty b and true; "10," gives false. After true, an
// empty b therefore means that there was no comma. Only the first comma splits, so "1,2,3" leaves
// "2,3" in b, which the callers' number checks refuse.
bool splitComma(const std::string& s, std::string* a, std::string* b) {
    size_t c = s.find(',');
    *a = trim(s.substr(0, c));
    *b = c == std::string::npos ? std::string() : trim(s.substr(c + 1));
    return c == std::string::npos || !b->empty();
}

// Why the value is malformed, or empty when it is good.
std::string checkValue(const Keyword& kw, const std::string& key, const std::string& v) {
    switch (kw.kind) {
        case Kind::Text: return std::string();
        case Kind::Path:
            if (v.empty()) return key + " needs a path";
            return std::string();
        case Kind::Int: {
            long n = 0;
            return parseInt(v, &n) ? std::string() : key + " = " + v + " is not a number";
        }
        case Kind::YesNo: {
            std::string l = lower(v);
            return l == "yes" || l == "no" ? std::string() : key + " = " + v + ": yes or no";
        }
        case Kind::Choice: {
            std::string l = lower(v), list = kw.choices;
            size_t b = 0;
            // The value is compared with one whole word at a time, so "inter" does not pass for
            // "interval" and an empty value matches nothing.
            while (b < list.size()) {
                size_t e = list.find(' ', b);
                if (e == std::string::npos) e = list.size();
                if (list.compare(b, e - b, l) == 0 && e - b == l.size()) return std::string();
                b = e + 1;
            }
            return key + " = " + v + ": one of " + kw.choices;
        }
        case Kind::Limit: {
            std::string a, b;
            // The hard limit is required, as ",60" leaves a empty and fails; the soft one may be
            // missing and is not compared with the hard one.
            if (!splitComma(v, &a, &b) || !parseLimitPart(a) || (!b.empty() && !parseLimitPart(b)))
                return key + " = " + v + ": hard[,soft] limits";
            return std::string();
        }
        case Kind::Nodes: {
            std::string a, b;
            long lo = 0, hi = 0;
            // "4,8" passes, "8,4" fails because the maximum is below the minimum, and "0" fails
            // because a step needs at least one node. tqparseV parses the numbers again without
            // looking at most of the answers.
            if (!splitComma(v, &a, &b) || !parseInt(a, &lo) || lo < 1 || (!b.empty() && (!parseInt(b, &hi) || hi < lo)))
                return key + " = " + v + ": min[,max] nodes";
            return std::string();
        }
        case Kind::Words: {
            std::vector<std::string> words;
            std::string why;
            // Split for the check only: the words are dropped and the text is stored as written,
            // so whoever needs the words has to split it again.
            return tqJcfSplitArguments(v, &words, &why) ? std::string() : key + ": " + why;
        }
        case Kind::Environment: {
            std::vector<std::string> entries;
            std::string why;
            return tqJcfSplitEnvironment(v, &entries, &why) ? std::string() : key + ": " + why;
        }
        case Kind::Pairs: {
            std::string t = trim(v);
            size_t sp = t.find_first_of(" \t");
            // What follows the first blank is trimmed, and a blank still left in it means a third
            // word: "a  b" passes, "a b c" leaves "b c" and fails.
            if (sp == std::string::npos || trim(t.substr(sp)).find_first_of(" \t") != std::string::npos)
                return key + " = " + v + ": a local and a remote path";
            return std::string();
        }
    }
    return std::string();
}

std::string lineError(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, pass; as signed values they
// would be negative and count as control characters.
bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t')
            return false;
        else if (c == 0x7f)
            return false;
    return true;
}

} // namespace

namespace {

// Reads the double-quoted part of `text` that begins after the quote at
// `i` onto `out`: `\"` and `\\` stand for `"` and `\`, every other
// character for itself.  Answers the index after the closing quote, or
// npos when there is none.
size_t readQuoted(const std::string& text, size_t i, std::string* out) {
    for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return i + 1;
        // A backslash before any other character is kept, so "a\b" in quotes keeps its backslash,
        // while "a\"b" gives a"b. The pair is taken in one go, which keeps an escaped quote from
        // ending the text.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
            out->push_back(text[++i]);
            continue;
        }
        out->push_back(c);
    }
    return std::string::npos;
}

} // namespace

// Splits at blanks and tabs outside quotes. A quoted part joins the word it touches, so a"b c"d is
// the single word ab cd. `inWord` is kept apart from the word's length so that "" yields an empty
// argument. *words is written only on success.
bool tqJcfSplitArguments(const std::string& text, std::vector<std::string>* words, std::string* why) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
            ++i;
        } else if (c == '"') {
            inWord = true;
            i = readQuoted(text, i, &word);
            if (i == std::string::npos) {
                if (why) *why = "a double quote is not closed";
                return false;
            }
        } else {
            inWord = true;
            word.push_back(c);
            ++i;
        }
    }
    if (inWord) out.push_back(word);
    *words = std::move(out);
    return true;
}

// Splits at semicolons outside quotes. A = "x;y" ; B=2 gives "A= x;y" and "B=2": blanks before the
// equals sign go, those after it stay. *entries is written only on success.
bool tqJcfSplitEnvironment(const std::string& text, std::vector<std::string>* entries, std::string* why) {
    std::vector<std::string> out;
    // `blanks`: unquoted blanks that belong to the entry only when more of
    // it follows, so that an entry's unquoted blanks at either end drop.
    std::string entry, blanks;
    bool started = false;
    // An entry without an equals sign or without a name is dropped silently, so "A=1;;B=2" gives
    // two entries.
    auto finish = [&] {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            std::string name = trim(entry.substr(0, eq));
            if (!name.empty()) out.push_back(name + entry.substr(eq));
        }
        entry.clear();
        blanks.clear();
        started = false;
    };
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ';') {
            finish();
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (started) blanks.push_back(c);
            ++i;
            continue;
        }
        // More of the entry follows, so the blanks held back were inside it and are put in now.
        entry += blanks;
        blanks.clear();
        started = true;
        if (c == '"') {
            i = readQuoted(text, i, &entry);
            if (i == std::string::npos) {
                if (why) *why = "a double quote is not closed";
                return false;
            }
        } else {
            entry.push_back(c);
            ++i;
        }
    }
    // The last entry has no semicolon to end it; after a closing semicolon this adds nothing.
    finish();
    *entries = std::move(out);
    return true;
}

// Answers 0, or -1 with the line and reason in *error. *out is reset first and may hold the steps
// queued before the bad line, so it counts only after 0.
int tqparseM(const std::string& text, TqJcf* out, std::string* error) {
    std::string err;
    auto fail = [&](int line, const std::string& what) {
        if (error) *error = lineError(line, what);
        return -1;
    };
    if (!out) return fail(0, "no result");
    *out = TqJcf();
    if (static_cast<long>(text.size()) > TQ_JCF_MAX_BYTES) return fail(0, "the file is larger than 4 MiB");

    // Split into physical lines.
    std::vector<std::string> lines;
    {
        // Empty lines are kept, so that lines[i] is line i + 1 of the file in every message. A
        // newline at the end adds no further line: "a\nb\n" and "a\nb" both give two.
        size_t b = 0;
        while (b <= text.size()) {
            size_t e = text.find('\n', b);
            if (e == std::string::npos) {
                if (b < text.size()) lines.push_back(text.substr(b));
                break;
            }
            lines.push_back(text.substr(b, e - b));
            b = e + 1;
        }
    }
    // Runs over the whole file before a setting is read, so comments and script text are held to
    // the same rules. The carriage return of a CRLF line end is taken off first, because printable
    // would refuse it.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > static_cast<size_t>(TQ_JCF_MAX_LINE))
            return fail(static_cast<int>(i + 1), "longer than 4095 bytes");
        std::string l = lines[i];
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!printable(l)) return fail(static_cast<int>(i + 1), "not printable text");
    }
    // One line that starts with "#TQ " makes the whole file a script, where only such lines hold
    // settings. This is settled before the main loop because it also changes how the lines above
    // the first one are read.
    bool script = false;
    for (const std::string& l : lines)
        if (l.compare(0, 4, "#TQ ") == 0) script = true;
    out->script = script;

    // Lives across queue lines: `values` carries over into the next step, while `lines` holds only
    // what the present step has set itself.
    TqJcfStep current;
    bool pending = false; // settings since the last queue
    int pendingLine = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Taken before continuations move i on, so that a message names the line where the setting
        // starts.
        const int lineNo = static_cast<int>(i + 1);
        std::string l = lines[i];
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (script) {
            if (l.compare(0, 4, "#TQ ") != 0) continue;
            l = l.substr(4);
        } else {
            std::string t = trim(l);
            if (t.empty() || t[0] == '#') continue;
        }
        // Continuations.
        while (!l.empty() && l.back() == '\\') {
            // Pieces are joined with nothing between them, so a blank has to stand before the
            // backslash or at the start of the next line. A continued script line may repeat "#TQ
            // ", which is taken off. The joined text has the same length limit as a single line,
            // and a backslash on the file's last line is simply dropped.
            l.pop_back();
            if (i + 1 >= lines.size()) break;
            std::string next = lines[++i];
            if (!next.empty() && next.back() == '\r') next.pop_back();
            if (script && next.compare(0, 4, "#TQ ") == 0) next = next.substr(4);
            l += next;
            if (l.size() > static_cast<size_t>(TQ_JCF_MAX_LINE)) return fail(lineNo, "longer than 4095 bytes");
        }
        std::string t = trim(l);
        if (t.empty() || (t[0] == '#' && !script)) continue;
        if (lower(t) == "queue") {
            if (static_cast<int>(out->steps.size()) >= TQ_JCF_MAX_STEPS) return fail(lineNo, "more than 1024 steps");
            current.queueLine = lineNo;
            out->steps.push_back(current);
            // The next step starts from a copy; its own settings are new.
            current.lines.clear();
            pending = false;
            continue;
        }
        // Only the first equals sign splits, so "environment = A=1" gives the value "A=1".
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail(lineNo, "not \"keyword = value\": " + t);
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (key.empty()) return fail(lineNo, "no keyword before \"=\"");
        for (char c : key)
            if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') return fail(lineNo, "unknown keyword " + key);
        key = lower(key);
        const Keyword* kw = findKeyword(key);
        if (!kw) return fail(lineNo, "unknown keyword " + key);
        // Looks in `lines` and not in `values`, which also holds what was carried over: changing
        // an earlier step's setting is allowed, giving it twice before one queue is not.
        if (current.lines.count(key)) return fail(lineNo, key + " is given twice in one step");
        std::string why = checkValue(*kw, key, value);
        if (!why.empty()) return fail(lineNo, why);
        // Stored with its case as written; tqparseV lower-cases a value where it compares it.
        current.values[key] = value;
        current.lines[key] = lineNo;
        if (!pending) pendingLine = lineNo;
        pending = true;
    }
    // Checked before `pending`, so a file with settings but no queue at all is told "no queue".
    // Settings after the last queue belong to no step and are refused, with the line of the first
    // of them.
    if (out->steps.empty()) return fail(static_cast<int>(lines.size()), "no queue");
    if (pending) return fail(pendingLine, "settings after the last queue");
    return 0;
}

namespace {

// The default stands in only for a keyword that was not given: "class =" answers the empty string.
std::string value(const TqJcfStep& s, const char* key, const std::string& dflt = std::string()) {
    auto it = s.values.find(key);
    return it == s.values.end() ? dflt : it->second;
}

// A value carried over from an earlier step has no line in this one, so the step's queue line is
// named instead.
int lineOf(const TqJcfStep& s, const char* key) {
    auto it = s.lines.find(key);
    return it == s.lines.end() ? s.queueLine : it->second;
}

// Goes through once from the left and does not look again at text it has put in. Names match in
// any case, so the keys of `vars` must be in lower case. With jobid 12, "out.$(JobId).$(x)" gives
// "out.12.$(x)": an unknown name stays as written, as does one without its closing parenthesis.
std::string substitute(std::string v, const std::map<std::string, std::string>& vars) {
    std::string out;
    size_t i = 0;
    while (i < v.size()) {
        if (v.compare(i, 2, "$(") == 0) {
            size_t e = v.find(')', i + 2);
            if (e != std::string::npos) {
                auto it = vars.find(lower(v.substr(i + 2, e - i - 2)));
                if (it != vars.end()) {
                    out += it->second;
                    i = e + 1;
                    continue;
                }
            }
        }
        out += v[i++];
    }
    return out;
}

// Works on the text alone: "./out" against "/home/u" gives "/home/u/out", and ".." is not
// resolved. An empty path stays empty, and with an empty `dir` the result stays relative.
std::string absolute(const std::string& p, const std::string& dir) {
    if (p.empty() || p[0] == '/') return p;
    std::string q = p.compare(0, 2, "./") == 0 ? p.substr(2) : p;
    return dir.empty() ? q : dir + (dir.back() == '/' ? "" : "/") + q;
}

std::string baseName(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// "local remote": both made absolute against `dir`, from local to remote
// (or the other way with `back`); a pair already listed is not added again.
void addClusterFilePair(const std::string& v, const std::string& dir, bool back, Vector<string>& from,
                        Vector<string>& to) {
    std::string t = trim(v);
    if (t.empty()) return;
    size_t sp = t.find_first_of(" \t");
    if (sp == std::string::npos) return;
    std::string a = absolute(t.substr(0, sp), dir);
    std::string b = absolute(trim(t.substr(sp)), dir);
    if (back) std::swap(a, b);
    // Both sides must match for a repeat, so one file copied to two places stays as two pairs. The
    // two lists grow together, because the same index in both makes up a pair.
    for (int i = 0; i < from.size(); ++i)
        if (from[i] == a.c_str() && to[i] == b.c_str()) return;
    from.insert(string(a.c_str()));
    to.insert(string(b.c_str()));
}

// The code is the position in the list, "start" giving 2, so reordering the names changes what is
// stored in the step. Text that is not listed gives 0, the same as "always".
int notificationCode(const std::string& v) {
    static const char* names[] = {"always", "error", "start", "never", "complete"};
    for (int i = 0; i < 5; ++i)
        if (lower(v) == names[i]) return i;
    return 0;
}

} // namespace

// On -1 the job may be partly filled, with steps before the failing one already added, so the
// caller should not go on with it.
int tqparseV(const TqJcf& jcf, const TqJcfContext& ctx, Job* job, std::string* error) {
    if (!job) return -1;
    if (jcf.steps.empty()) {
        if (error) *error = lineError(0, "no queue");
        return -1;
    }
    // Host "n1" and number 12 give the id "n1.12"; the same number also serves as the job queue
    // key.
    const std::string jobId = ctx.scheddHost + "." + std::to_string(ctx.jobNumber);
    job->number = ctx.jobNumber;
    job->jobQueueKey = ctx.jobNumber;
    job->id(jobId.c_str());
    job->submitHost = ctx.submitHost.c_str();
    job->submitDir = ctx.submitDir.c_str();
    job->submitTime = time(nullptr);
    job->owner = ctx.user.c_str();
    job->group = ctx.group.c_str();
    job->uid = ctx.uid;
    job->gid = ctx.gid;
    // The job's name, scheduler and cluster list are read from the first step alone; what later
    // steps set for them has no effect on the job.
    const TqJcfStep& first = jcf.steps.front();
    job->name = value(first, "job_name", baseName(ctx.jcfPath)).c_str();
    job->schedulerId = value(first, "scheduler").c_str();
    std::string clusters = value(first, "cluster_list");
    if (!clusters.empty()) {
        if (!ctx.remote) {
            if (error) *error = lineError(lineOf(first, "cluster_list"), "cluster_list needs multi-cluster submission");
            return -1;
        }
        ClusterInfo* ci = ClusterInfo::createNew();
        std::string c = clusters;
        size_t b = 0;
        while (b < c.size()) {
            size_t e = c.find_first_of(" \t", b);
            if (e == std::string::npos) e = c.size();
            // Two blanks in a row give an empty piece, which is passed over. The word "any" asks
            // for a choice by metric and still goes into the list.
            if (e > b) {
                std::string name = c.substr(b, e - b);
                if (lower(name) == "any") ci->metricRequest = 1;
                ci->clusterList.insert(string(name.c_str()));
            }
            b = e + 1;
        }
        ci->submittingUser = ctx.user.c_str();
        job->clusterInfo(ci);
    }

    for (size_t i = 0; i < jcf.steps.size(); ++i) {
        const TqJcfStep& s = jcf.steps[i];
        // Built anew for each step because of `stepid`, the step's index from 0.
        std::map<std::string, std::string> vars = {{"host", ctx.scheddHost},
                                                   {"jobid", std::to_string(ctx.jobNumber)},
                                                   {"stepid", std::to_string(i)},
                                                   {"user", ctx.user}};
        // Worked out before the input, output and error paths, which are taken relative to it; the
        // executable is relative to the submit directory instead.
        std::string iwd = absolute(substitute(value(s, "initialdir", ctx.submitDir), vars), ctx.submitDir);
        std::string exe = value(s, "executable");
        // In a script the command file is itself the program to run; a plain command file has
        // nothing to fall back on.
        if (exe.empty()) {
            if (!jcf.script) {
                if (error) *error = lineError(s.queueLine, "the step has no executable");
                return -1;
            }
            exe = ctx.jcfPath;
        }
        exe = absolute(exe, ctx.submitDir);

        Step* st = Step::allocate();
        st->number = static_cast<int>(i);
        st->name = value(s, "step_name", std::to_string(i)).c_str();
        std::string jt = lower(value(s, "job_type", "serial"));
        st->jobType = jt == "parallel" ? 1 : jt == "pvm" ? 2 : 0;
        long prio = 0;
        // Without a user_priority the text is empty and parseInt refuses it, so the step keeps the
        // priority it was made with.
        if (parseInt(value(s, "user_priority"), &prio)) st->priority = static_cast<int>(prio);
        st->reservationId = value(s, "reservation_id").c_str();
        if (lower(value(s, "hold")) == "user") {
            st->holdType = 1;
            st->flags |= Step::FLAG_USER_HOLD;
        }
        StepVars& v = st->stepVars();
        v.notification = notificationCode(value(s, "notification", "always"));
        v.notifyUser = value(s, "notify_user", ctx.user).c_str();
        v.className = value(s, "class").c_str();
        v.account = value(s, "account_no").c_str();
        v.iwd = iwd.c_str();
        v.environment = value(s, "environment").c_str();
        v.input = absolute(substitute(value(s, "input", "/dev/null"), vars), iwd).c_str();
        v.output = absolute(substitute(value(s, "output", "/dev/null"), vars), iwd).c_str();
        v.error = absolute(substitute(value(s, "error", "/dev/null"), vars), iwd).c_str();
        v.ckptDir = value(s, "ckpt_dir").c_str();
        v.restart = lower(value(s, "restart", "yes")) == "no" ? 0 : 1;
        v.requirements = value(s, "requirements").c_str();
        {
            // "tracker = program [argument text]"
            std::string t = value(s, "tracker");
            // Splits at the first run of blanks only: "prog  -v 2" gives the program "prog" and
            // the single argument text "-v 2".
            size_t b = t.find_first_not_of(" \t");
            if (b != std::string::npos) {
                size_t e = t.find_first_of(" \t", b);
                v.tracker = t.substr(b, e == std::string::npos ? std::string::npos : e - b).c_str();
                if (e != std::string::npos) {
                    size_t a = t.find_first_not_of(" \t", e);
                    if (a != std::string::npos) v.trackerArg = t.substr(a).c_str();
                }
            }
        }
        // Restart is held both as a field and as a flag bit, and the two have to agree.
        if (v.restart) v.flags |= 0x1;
        if (lower(value(s, "coschedule")) == "yes") v.flags |= 0x20;
        // Checkpointing by the machines' checkpoint program ("yes" or "interval").
        if (const std::string c = lower(value(s, "checkpoint")); c == "yes" || c == "interval") {
            v.flags |= TQ_STEPVARS_OMBRIGRID;
            v.checkpoint = c == "yes" ? 3 : 5;
        }
        if (lower(value(s, "mpich")) == "yes") v.flags |= 0x40;
        if (lower(value(s, "cluster_option")) == "scale_across") v.flags |= 0x200;

        Node* n = Node::createNew();
        std::string a, b;
        // "4" gives a minimum and maximum of 4, "4,8" gives 4 and 8, and a step without the
        // keyword gets one node.
        splitComma(value(s, "node", "1"), &a, &b);
        long lo = 1, hi = 0;
        parseInt(a, &lo);
        n->minInstances = static_cast<int>(lo);
        n->maxInstances = b.empty() ? static_cast<int>(lo) : (parseInt(b, &hi) ? static_cast<int>(hi) : 1);
        Task* t = Task::createNew();
        long per = 1;
        parseInt(value(s, "tasks_per_node", "1"), &per);
        t->numInstances = static_cast<int>(per);
        t->isMaster = st->jobType == 1 ? 1 : 0;
        TaskVars* tv = t->taskVars();
        tv->executable(exe.c_str());
        tv->execArgs = value(s, "arguments").c_str();
        // Each owner takes the one reference of a new record.
        n->addTask(t);
        st->addNode(n);
        job->addStep(st);
        // One entry for each step in step order, repeats included, unlike the cluster files below.
        job->executables.insert(string(exe.c_str()));
        // Cluster files belong to the job: a pair that a later step repeats
        // (every step starts from the one before it) is kept once.
        // Each pair names the local path (this cluster's) first and the
        // remote one second: input files go from the first to the second,
        // output files from the second back to the first.
        addClusterFilePair(value(s, "cluster_input_file"), ctx.submitDir, false, job->clusterInputFrom,
                           job->clusterInputTo);
        addClusterFilePair(value(s, "cluster_output_file"), ctx.submitDir, true, job->clusterOutputFrom,
                           job->clusterOutputTo);
    }
    return 0;
}

// Reads digits with an optional K, M or G: "64M" gives 64 << 20 = 67108864. Empty text, another
// unit such as "KB", zero and a number that is too large give the default and not an error.
long long tq_max_executable_bytes(const std::string& value) {
    size_t n = 0;
    while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
    // A number of at most 15 digits fits a long long, so std::stoll below cannot throw.
    if (n == 0 || n > 15) return TQ_DEFAULT_MAX_EXECUTABLE_BYTES;
    const std::string unit = value.substr(n);
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return TQ_DEFAULT_MAX_EXECUTABLE_BYTES;
    const long long v = std::stoll(value.substr(0, n));
    // The bound is tested before the shift, which could overflow. For G the largest number is
    // 8589934591; one more gives the default.
    if (v <= 0 || v > (0x7fffffffffffffffLL >> shift)) return TQ_DEFAULT_MAX_EXECUTABLE_BYTES;
    return v << shift;
}
