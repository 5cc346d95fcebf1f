/*
 * Reads the typed settings of a class stanza out of its key texts and uses them to admit, refuse
 * or complete a step. The free tq_parse functions turn texts into values, the anonymous helpers
 * add logging and fallbacks, and TqClassSettings picks the key for each setting. ClassLimits finds
 * the stanza for the step's class and compares or applies what it says. Settings are parsed again
 * at each call, so a bad text is logged again too. Unreadable settings do not fail a step by
 * themselves: limits fall back to none and scale-across to false.
 */
#include "schedd/control/ClassLimits.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "config/ConfigSegment.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/text/tqformats.h"

ClassCheckedStep::~ClassCheckedStep() = default;

namespace {

// Decimal digits only, into *v; false on overflow or anything else.
bool parseDigits(const std::string& s, int64_t* v) {
    // An empty text is refused here, which is also what rejects "1::30" as a time and "Name()" as
    // a resource.
    if (s.empty()) return false;
    int64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        // Tested before the multiplication, since signed overflow is undefined. With r at
        // 922337203685477580, a next digit 7 gives exactly INT64_MAX and passes, while 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (r > (INT64_MAX - (c - '0')) / 10) return false;
        r = r * 10 + (c - '0');
    }
    *v = r;
    return true;
}

// The hard or soft part (0 or 1) of a "hard[,soft]" limit; -1 when absent
// or not readable (a bad value is logged and counts as no limit).
int64_t limitPart(const TqStanza& st, int part) {
    std::string text;
    if (!st.get(TQ_CLASS_WALL_CLOCK_LIMIT, &text)) return -1;
    size_t comma = text.find(',');
    // "3600,1800" gives 3600 for part 0 and 1800 for part 1. Without a comma, part 0 is the whole
    // text and part 1 is empty, which parses as no limit. With a second comma, part 1 is "b,c" and
    // fails to parse.
    std::string value = part == 0 ? text.substr(0, comma) : (comma == std::string::npos ? "" : text.substr(comma + 1));
    int64_t v = -1;
    if (!tq_parse_time_limit(value, &v)) {
        dprintfx(D_ALWAYS, "Class %s: %s value \"%s\" is not a time limit; no limit is used.\n", st.name().c_str(),
                 TQ_CLASS_WALL_CLOCK_LIMIT, text.c_str());
        return -1;
    }
    return v;
}

// The entries read before a malformed one are still returned, so a partly bad list yields its
// leading part. A missing key yields an empty list without a log line.
std::vector<TqResourceAmount> resources(const TqStanza& st, const char* key) {
    std::vector<TqResourceAmount> out;
    std::string text;
    if (!st.get(key, &text)) return out;
    if (!tq_parse_resource_list(text, &out))
        dprintfx(D_ALWAYS, "Class %s: %s value \"%s\" is not a list of Name(amount); the rest is ignored.\n",
                 st.name().c_str(), key, text.c_str());
    return out;
}

} // namespace

// On false *value is untouched, so the caller must give it a value first or test the result.
bool tq_parse_bool(const std::string& text, bool* value) {
    std::string t = tq_lower(tq_trim(text));
    if (t == "true" || t == "yes" || t == "on" || t == "1") {
        *value = true;
        return true;
    }
    if (t == "false" || t == "no" || t == "off" || t == "0") {
        *value = false;
        return true;
    }
    return false;
}

bool tq_parse_time_limit(const std::string& text, int64_t* seconds) {
    std::string t = tq_lower(tq_trim(text));
    if (t.empty() || t == "unlimited" || t == "-1") {
        *seconds = -1;
        return true;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at the colons and keeps empty parts, so that a leading, trailing or doubled colon is
    // refused below instead of being skipped.
    for (;;) {
        size_t colon = t.find(':', start);
        parts.push_back(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 3) return false;
    int64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        int64_t v = 0;
        if (!parseDigits(parts[i], &v)) return false;
        // The first part has no such bound: "90:00" is accepted and gives 5400, the same as
        // "1:30:00", while "1:90:00" is refused.
        if (i > 0 && v >= 60) return false; // minutes and seconds after a colon
        // Guards the next line against overflow. For "1:30:00" the total goes 1, then 1 * 60 + 30
        // = 90, then 90 * 60 + 0 = 5400.
        if (total > (INT64_MAX - v) / 60) return false;
        total = total * 60 + v;
    }
    *seconds = total;
    return true;
}

// Appends to *out without clearing it, and keeps duplicate names as separate entries. An empty
// text, or one of only blanks and commas, succeeds and adds nothing.
bool tq_parse_resource_list(const std::string& text, std::vector<TqResourceAmount>* out) {
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
        if (i >= n) return true;
        // The name is whatever stands before the next parenthesis, so a stray word is caught by
        // the character check: in "A B(3)" the name is "A B", and its inner blank is refused.
        size_t open = text.find('(', i);
        if (open == std::string::npos) return false;
        size_t close = text.find(')', open);
        if (close == std::string::npos) return false;
        std::string name = tq_trim(text.substr(i, open - i));
        if (name.empty()) return false;
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
        int64_t amount = 0;
        if (!parseDigits(tq_trim(text.substr(open + 1, close - open - 1)), &amount)) return false;
        out->push_back({name, amount});
        i = close + 1;
    }
}

bool TqClassSettings::allowScaleAcross() const {
    std::string text;
    if (!stanza_.get(TQ_CLASS_ALLOW_SCALE_ACROSS, &text)) return false;
    bool v = false;
    if (!tq_parse_bool(text, &v)) {
        dprintfx(D_ALWAYS, "Class %s: %s value \"%s\" is not true or false; false is used.\n", stanza_.name().c_str(),
                 TQ_CLASS_ALLOW_SCALE_ACROSS, text.c_str());
        return false;
    }
    return v;
}

int64_t TqClassSettings::hardWallClockLimit() const { return limitPart(stanza_, 0); }
int64_t TqClassSettings::softWallClockLimit() const { return limitPart(stanza_, 1); }

std::vector<TqResourceAmount> TqClassSettings::defaultTaskResources() const {
    return resources(stanza_, TQ_CLASS_DEFAULT_RESOURCES);
}
std::vector<TqResourceAmount> TqClassSettings::defaultNodeResources() const {
    return resources(stanza_, TQ_CLASS_DEFAULT_NODE_RESOURCES);
}

const TqStanza* tq_find_class_stanza(const TqStanzaSet& set, const std::string& className) {
    if (const TqStanza* s = set.find(TQ_STANZA_CLASS, className)) return s;
    return set.find(TQ_STANZA_CLASS, "default");
}

int parse_get_class_allow_scale_across(const char* className, const TqStanzaSet& set) {
    // A null name is looked up as an empty one, which can still end at the "default" stanza.
    const TqStanza* st = tq_find_class_stanza(set, className ? className : "");
    if (!st) return 0;
    return TqClassSettings(*st).allowScaleAcross() ? 1 : 0;
}

int ClassLimits::validClass(ClassCheckedStep& step, string& message) const {
    std::string name = step.className();
    // A class with neither its own nor a "default" stanza is refused here, whereas
    // validWallClockLimit passes it.
    if (parse_get_class_allow_scale_across(name.c_str(), set_)) return 1;
    dprintfToBuf(message, D_ALWAYS | D_PLAIN, "Class %s does not allow jobs that require scale-across scheduling.\n",
                 name.c_str());
    return 0;
}

int ClassLimits::validWallClockLimit(ClassCheckedStep& step, string& message) const {
    std::string name = step.className();
    const TqStanza* st = tq_find_class_stanza(set_, name);
    if (!st) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n",
                 "bool_t ZmStep::validWallClockLimit(string&)", name.c_str());
        return 1;
    }
    TqClassSettings cls(*st);
    std::string id = step.stepId();
    string hardText, softText;
    bool failed = false;
    int64_t stepHard = step.hardWallClockLimit(), classHard = cls.hardWallClockLimit();
    // A step without a limit of its own passes whatever the class says. A class limit of 0 is a
    // real limit, hence the >= 0 test: a step asking for 1 second exceeds it.
    if (stepHard != -1 && classHard >= 0 && stepHard > classHard) {
        string a = FormatTimeLimit(stepHard), b = FormatTimeLimit(classHard);
        dprintfToBuf(
            hardText, D_ALWAYS | D_PLAIN,
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
            a.c_str(), id.c_str(), b.c_str(), name.c_str());
        failed = true;
    }
    int64_t stepSoft = step.softWallClockLimit(), classSoft = cls.softWallClockLimit();
    if (stepSoft != -1 && classSoft >= 0 && stepSoft > classSoft) {
        string a = FormatTimeLimit(stepSoft), b = FormatTimeLimit(classSoft);
        dprintfToBuf(
            softText, D_ALWAYS | D_PLAIN,
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class %s. ",
            a.c_str(), id.c_str(), b.c_str(), name.c_str());
        failed = true;
    }
    if (!failed) return 1;
    // Assigned only after both comparisons, so a step that breaks both limits is told of both at
    // once.
    message = hardText + softText;
    return 0;
}

void ClassLimits::applyClassDefaultResources(ClassCheckedStep& step) const {
    // A class name without any stanza: no class, nothing to apply.
    const TqStanza* st = tq_find_class_stanza(set_, step.className());
    if (!st) return;
    TqClassSettings cls(*st);
    std::vector<TqResourceAmount> nodeDefaults = cls.defaultNodeResources();
    std::vector<TqResourceAmount> taskDefaults = cls.defaultTaskResources();
    if (nodeDefaults.empty() && taskDefaults.empty()) return;

    // Both flags cover the whole step and are settled before anything is added, so that defaults
    // added here are not taken for the user's own requests. One request on node 1 of two nodes
    // keeps the defaults off node 0 as well.
    bool userNodeReqs = false, userTaskReqs = false;
    const int nodes = step.nodeCount();
    for (int n = 0; n < nodes; ++n) {
        for (const std::string& r : step.nodeResourceNames(n))
            if (r != "RDMA") userNodeReqs = true;
        // The master task is counted here too: a requirement on it alone suppresses the task
        // defaults of the other tasks.
        for (int t = 0, tasks = step.taskCount(n); t < tasks; ++t)
            if (step.taskResourceCount(n, t) > 0) userTaskReqs = true;
    }
    if (!userNodeReqs && !nodeDefaults.empty()) {
        for (int n = 0; n < nodes; ++n)
            for (const TqResourceAmount& r : nodeDefaults) step.addNodeResource(n, r.name, r.amount);
    }
    if (!userTaskReqs && !taskDefaults.empty()) {
        const bool parallel = step.isParallel();
        for (int n = 0; n < nodes; ++n)
            for (int t = 0, tasks = step.taskCount(n); t < tasks; ++t) {
                if (parallel && step.isMasterTask(n, t)) continue;
                for (const TqResourceAmount& r : taskDefaults) step.addTaskResource(n, t, r.name, r.amount);
            }
    }
}
