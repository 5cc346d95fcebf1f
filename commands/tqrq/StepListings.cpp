/*
 * Turns job step records into the text of three listings: a table of chosen columns, a raw line of
 * joined fields, and a block of labelled lines. For the first two, category values become indexes
 * into one column table, and one field formatter supplies the text for both. The table's column
 * records are shared state: they must be initialised before use, and the width pass over the steps
 * must come before header, separator and rows. The long block is gathered in one string and
 * printed at its end. All output goes through one shared printer pointer.
 */
#include "commands/tqrq/StepListings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrq/JobRecords.h"
#include "commands/tqrq/StepStatus.h"
#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/text/tqformats.h"

// Must point to a printer before any of the three display functions prints, as they use it without
// a test.
ListingPrinter* tqrq_out = nullptr;

namespace {

// One column: the category value that selects it, its default header, the message number of that
// header in set 14, and its default width in characters.
struct Category {
    int value;
    const char* header;
    int number;
    int width;
};

// In the keyword table's order (set 14).
constexpr Category kCategories[] = {
    {TQRQ_CAT_JN, "Job Name", 147, 20},   {TQRQ_CAT_SN, "Step Name", 148, 20},  {TQRQ_CAT_ID, "Step Id", 149, 24},
    {TQRQ_CAT_O, "Owner", 150, 11},       {TQRQ_CAT_ST, "ST", 151, 2},          {TQRQ_CAT_DQ, "Queue Date", 152, 11},
    {TQRQ_CAT_DD, "Disp. Date", 153, 11}, {TQRQ_CAT_DC, "Comp. Date", 154, 11}, {TQRQ_CAT_DH, "Hold Until", 155, 11},
    {TQRQ_CAT_CC, "CC", 156, 3},          {TQRQ_CAT_IS, "Im.Size", 158, 11},    {TQRQ_CAT_JT, "Type", 159, 4},
    {TQRQ_CAT_NH, "NM", 160, 4},          {TQRQ_CAT_NW, "NW", 161, 4},          {TQRQ_CAT_GL, "TQ Group", 163, 10},
    {TQRQ_CAT_GU, "Unix Group", 164, 10}, {TQRQ_CAT_A, "Account", 165, 8},      {TQRQ_CAT_H, "Running On", 166, 24},
};
// Taken from the table itself, so a new row also enlarges g_catRecs and every loop over the
// columns.
constexpr int kNCategories = sizeof(kCategories) / sizeof(kCategories[0]);
// Runs parallel to kCategories: record i belongs to row i, so one index from categoryIndex serves
// both. The table is constant, while pass 8 of Display_F_Format changes these records.
DISPLAY_RECORD g_catRecs[kNCategories];

// Compares for equality although the values are single bits, so a combined value such as 3 (1 and
// 2) matches no row and gives -1.
int categoryIndex(int value) {
    for (int i = 0; i < kNCategories; ++i)
        if (kCategories[i].value == value) return i;
    return -1;
}

// Building a std::string from a null pointer is undefined, so record texts that may be null go
// through here first.
const char* orEmpty(const char* s) { return s ? s : ""; }

// The states that show a completion date. States 9 and 13 are in this set but not in codeState, so
// such steps show a date and no completion code.
bool completedState(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool codeState(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

std::string num(long long v) { return std::to_string(v); }

// The first non-empty allocated machine, or null.
const char* firstMachine(const TQQ_STEP* s) {
    // Only entry 0 is looked at: when its name is missing or empty the result is null, even if
    // later entries have names.
    if (s->machines && s->machines[0] && s->machines[0]->name && s->machines[0]->name[0] != '\0')
        return s->machines[0]->name;
    return nullptr;
}

// The text of one field; `raw` for the raw listing.
std::string fieldText(const TQQ_STEP* s, int value, bool raw) {
    // Read without a test: Display_F_Format and Display_R_Format return early for a step without a
    // job record, and a new caller must do the same.
    const TQQ_JOB* j = s->job_rec;
    switch (value) {
        case TQRQ_CAT_JN: return orEmpty(j->job_name);
        case TQRQ_CAT_SN: return orEmpty(s->step_name);
        case TQRQ_CAT_O: return orEmpty(j->owner);
        case TQRQ_CAT_GL: return orEmpty(s->group);
        case TQRQ_CAT_GU: return orEmpty(j->unix_group);
        case TQRQ_CAT_A: return orEmpty(s->account);
        case TQRQ_CAT_ID: {
            if (!raw) return CreateIdString(s, 24, 18, 10);
            // The raw id is built in full, with no width limit: host "n1", job 12, step 0 and
            // schedd host "s1" give "n1.12.0@s1". The 64 bytes of tail are ample, since two ints
            // and the punctuation need at most 25 characters.
            std::string id = orEmpty(s->id_host);
            char tail[64];
            std::snprintf(tail, sizeof(tail), ".%d.%d@", s->job_number, s->step_number);
            id += tail;
            id += orEmpty(j->schedd_host);
            return id;
        }
        case TQRQ_CAT_ST: {
            // The call demands both outputs, but this column uses only the returned text. The
            // third argument is 0 here and 1 for the status line of the long listing.
            int active = 0, idle = 0;
            return GetStepStatus(s->state, s->flags, 0, &active, &idle, s->preemption_text);
        }
        // A time of 0 or less gives an empty field instead of a date around 1970. The
        // std::string() branch makes the whole expression a std::string, so the static buffer of
        // CreateTimeString is copied before another call can overwrite it.
        case TQRQ_CAT_DQ: return j->queue_date > 0 ? CreateTimeString(j->queue_date, raw ? 1 : 0) : std::string();
        case TQRQ_CAT_DD: return s->dispatch_time > 0 ? CreateTimeString(s->dispatch_time, raw ? 1 : 0) : std::string();
        case TQRQ_CAT_DH: return s->hold_until > 0 ? CreateTimeString(s->hold_until, raw ? 1 : 0) : std::string();
        case TQRQ_CAT_DC:
            // The date counts only in a completed state; in any other state the field stays empty
            // even if the record holds a date.
            if (!completedState(s->state) || s->completion_date <= 0) return std::string();
            return CreateTimeString(s->completion_date, raw ? 1 : 0);
        case TQRQ_CAT_CC: {
            if (!codeState(s->state)) return std::string();
            int code = s->completion_code;
            // Keeps the number within the three characters of the column: 1200 becomes 999, -7
            // becomes -1, and 256 stays. The raw listing prints the code unchanged.
            if (!raw) code = code > 999 ? 999 : code < 0 ? -1 : code;
            return num(code);
        }
        case TQRQ_CAT_IS: {
            // 99999999999 has 11 digits, which just fills the column. One more, 100000000000, is
            // printed as "1.000e+11" instead; the raw listing keeps all digits.
            if (raw || s->image_size <= 99999999999LL) return num(s->image_size);
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%.3e", static_cast<double>(s->image_size));
            return buf;
        }
        case TQRQ_CAT_JT:
            // The table has room for four characters, so it shows "PAR" for both parallel kinds;
            // only the raw text tells MPICH from general parallel steps. An unknown type gives an
            // empty field.
            switch (s->step_type) {
                case 0: return raw ? "Serial" : "SER";
                case 1: return raw ? (s->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
                case 2: return "PVM3";
                default: return std::string();
            }
        case TQRQ_CAT_NH: {
            const int n = s->machine_count;
            // The raw listing turns a negative count into 0, while the table shows -1 for it and
            // caps large ones to four digits: 12000 becomes 9999.
            if (raw) return n <= 0 ? "0" : num(n);
            return num(n > 9999 ? 9999 : n < 0 ? -1 : n);
        }
        case TQRQ_CAT_H: {
            // Without a machine name the field is empty whatever the status, so the status is
            // asked for only after this test.
            const char* m = firstMachine(s);
            if (m == nullptr) return std::string();
            int active = 0, idle = 0;
            (void)GetStepStatus(s->state, s->flags, 0, &active, &idle, s->preemption_text);
            // The flags set by GetStepStatus decide the text: an active step shows its machine, an
            // idle one that already has a machine shows "(alloc)", and the rest show nothing.
            if (active) return raw ? std::string(m) : trim_domain(m);
            if (idle) return "(alloc)";
            return std::string();
        }
        default: return std::string(); // "nw" shows no value
    }
}

// The column indexes of the values, in list order.
std::vector<int> columns(const int* values, int count) {
    std::vector<int> idx;
    for (int i = 0; i < count; ++i) {
        const int k = categoryIndex(values[i]);
        // Values without a column are dropped silently, while order and repeats are kept: {1, 3,
        // 1} gives the indexes {0, 0}.
        if (k >= 0) idx.push_back(k);
    }
    return idx;
}

} // namespace

// The pointer leads into the shared table, so a change made through it shows in every later use of
// that column.
DISPLAY_RECORD* category_record(int value) {
    const int k = categoryIndex(value);
    return k < 0 ? nullptr : &g_catRecs[k];
}

// Has to run before the first header, width pass or row, because g_catRecs holds no headers or
// widths until then. It sets every column, not just the ones a listing names.
void init_category_recs() {
    for (int i = 0; i < kNCategories; ++i)
        set_disp_rec(&g_catRecs[i], kCategories[i].header, 14, kCategories[i].number, kCategories[i].width);
}

// The result lies in a static buffer, so a caller must copy it before the next call, and two
// threads must not call this at once.
const char* CreateTimeString(int64_t when, int with_year) {
    // Room for any year a time value gives, not only four digits.
    static char text[96];
    time_t t = static_cast<time_t>(when);
    struct tm tm {};
    // localtime_r returns null when the year does not fit its int field. The zeroed fields then
    // give "01/00/1900 00:00", or "01/00 00:00" without the year, rather than leftover values.
    if (localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof(tm));
    // Only the value 1 selects the year. tm_mon counts from 0 and tm_year from 1900, so a tm_year
    // of 124 prints as 2024.
    if (with_year == 1)
        std::snprintf(text, sizeof(text), "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min);
    else
        std::snprintf(text, sizeof(text), "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return text;
}

// One call does one pass. Run pass 8 for each step first, then 1 and 2, then 4 for each step: a
// width changed after the header is printed would put rows and header out of line. Passes 1 and 2
// do not touch the step, so it may be null there.
void Display_F_Format(int pass, TQQ_STEP* step, const int* values, int count) {
    const std::vector<int> idx = columns(values, count);
    switch (pass) {
        case 1: tqrq_out->line(listing_header_line(g_catRecs, idx.data(), static_cast<int>(idx.size()))); return;
        case 2:
            tqrq_out->line(listing_separator_line(g_catRecs, idx.data(), static_cast<int>(idx.size()), 14, 772));
            return;
        case 8:
            if (step == nullptr || step->job_rec == nullptr) return;
            for (int k : idx) {
                const int v = kCategories[k].value;
                // Only columns with free text are measured. The others keep their table width,
                // which the caps in fieldText are matched to.
                if (v == TQRQ_CAT_JN || v == TQRQ_CAT_SN || v == TQRQ_CAT_ID || v == TQRQ_CAT_O || v == TQRQ_CAT_GL ||
                    v == TQRQ_CAT_GU || v == TQRQ_CAT_A || v == TQRQ_CAT_H)
                    resize_disp_rec(&g_catRecs[k], fieldText(step, v, false).c_str());
            }
            return;
        // Pass 4 goes on to the row code below the switch; an unknown pass prints nothing.
        case 4: break;
        default: return;
    }
    if (step == nullptr || step->job_rec == nullptr) return;
    std::string row;
    bool first = true;
    for (int k : idx) {
        // "nw" has no value: nothing is printed in its place, not even
        // its padding.
        if (kCategories[k].value == TQRQ_CAT_NW) continue;
        // The blank goes before each printed cell but the first. As "nw" is skipped before this
        // point, a list that begins with it does not start the row with a blank.
        if (!first) row += ' ';
        first = false;
        append_cell(row, &g_catRecs[k], fieldText(step, kCategories[k].value, false));
    }
    tqrq_out->line(row);
}

void Display_R_Format(TQQ_STEP* step, const int* values, int count) {
    if (step == nullptr || step->job_rec == nullptr) return;
    std::string row;
    for (int k : columns(values, count)) {
        row += fieldText(step, kCategories[k].value, true);
        // Empty fields keep their separator, so a reader can count positions: the fields "a", "",
        // "b", "" first give "a!!b!!" and, after the trim below, "a!!b". A step whose fields are
        // all empty prints an empty line.
        row += '!';
    }
    // The line never ends in "!": empty fields at its end leave no
    // separators behind.
    while (!row.empty() && row.back() == '!') row.pop_back();
    tqrq_out->line(row);
}

// The 1019 characters kept and the four of "...)" make 1023, which with a closing zero byte fills
// 1024. An empty list gives an empty text.
std::string FormatAdapterReqList(const std::vector<std::string>& requirements) {
    // The joined text is cut as a 1024-byte buffer would hold it, but is
    // built as a string: no requirement can write past it.
    constexpr size_t kCut = 1019;
    std::string text;
    for (size_t i = 0; i < requirements.size(); ++i) {
        if (i > 0) text += ',';
        text += requirements[i];
        // Whatever follows would be cut off anyway, so joining stops once the limit is reached.
        if (text.size() >= kCut) break;
    }
    if (text.size() >= kCut) {
        text.resize(kCut);
        text += "...)";
    }
    return text;
}

// Appends to the text instead of replacing it. The comma comes before the first CPU too: "0" and
// "1" give ",0,1". The loop ends at count or at a null entry, whichever comes first.
void FormatCpuList(TQQ_TASK_CPU** cpus, int count, std::string& text) {
    if (cpus == nullptr) return;
    for (int i = 0; i < count && cpus[i]; ++i) {
        text += ',';
        text += orEmpty(cpus[i]->cpu_usage);
    }
}

std::string FormatTaskInstance(const TQQ_TASK_INST* inst) {
    std::string text;
    if (inst == nullptr) return text;
    const char* name = inst->machine ? inst->machine->name : nullptr;
    if (name != nullptr && name[0] != '\0') {
        // strcspn gives the length up to the first ".", or the whole length if there is none, so
        // "node7.site" becomes "node7".
        std::string host(name, std::strcspn(name, "."));
        // A host of exactly 48 characters stays whole. From 49 on, 47 characters are kept and the
        // "-" marks the cut.
        if (host.size() > 48) {
            host.resize(48);
            host[47] = '-';
        }
        text = host;
    } else {
        text = "null";
    }
    text += ':';
    text += std::to_string(inst->task_id);
    text += ':';
    // As the list brings its own leading comma, task 0 on "n1" with CPUs "0" and "1" reads
    // "n1:0:,0,1".
    if (inst->cpu_usage_count > 0) FormatCpuList(inst->cpu_usage, inst->cpu_usage_count, text);
    return text;
}

std::string FormatNetworkUsage(const std::vector<TqrqNetworkUsage>& usages) {
    std::string text;
    for (size_t i = 0; i < usages.size(); ++i) {
        const TqrqNetworkUsage& u = usages[i];
        // 21 is the length of the label "     Network Usages: " in the long listing, so later
        // usages line up under the first. If the label changes, this number must change with it.
        if (i > 0) text.append(21, ' ');
        text += std::to_string(u.id);
        // Id 7, first 1, text "x", ip true, second 2 and value 30 give "7(1,x,IP,2,30),".
        text += '(';
        text += std::to_string(u.first);
        text += ',';
        text += u.text;
        text += ',';
        text += u.ip ? "IP" : "US";
        text += ',';
        text += std::to_string(u.second);
        text += ',';
        text += std::to_string(u.value);
        text += "),\n";
    }
    return text;
}

namespace {

// One labelled line of set 14.
void put(std::string& out, int number, const char* text, std::string_view value) {
    // The value arrives as text even where the format says %1$d, which is why callers turn numbers
    // into text with num first.
    append_message(out, 14, number, text, value);
}
// The date text of a time; the last few are kept, as the steps of a
// listing share their submission times and most of their other times are 0.
std::string_view timeText(long t) {
    // An empty text marks an unused entry. The time alone could not, since -1 may also be asked
    // for.
    struct Kept {
        long t = -1;
        char text[NLS_TIME_BUFSIZE] = "";
    };
    // The returned view points into these entries and holds only until its slot is refilled, four
    // misses later at the earliest. Use it at once, as putTime does, and from one thread only.
    static Kept kept[4];
    static unsigned next = 0;
    for (Kept& k : kept)
        if (k.t == t && k.text[0] != '\0') return k.text;
    // Slots are refilled in turn, regardless of how recently they were used. The counter may wrap
    // without skipping a slot, because its range is a multiple of 4.
    Kept& k = kept[next++ % 4];
    NLS_Time_r(k.text, sizeof(k.text), static_cast<time_t>(t));
    k.t = t;
    return k.text;
}
// Unlike the date columns of fieldText, this has no test for 0: such a time is formatted like any
// other.
void putTime(std::string& out, int number, const char* text, long t) { put(out, number, text, timeText(t)); }
const char* yesNo(int v) { return v ? "yes" : "no"; }

// An unlimited (negative) limit is the common case: its text is made once.
const std::string& unlimited() {
    // -1 stands for every negative limit here; the three functions below test the sign before they
    // use this text.
    static const std::string text = FormatUnitLimit(-1).c_str();
    return text;
}
// The three differ only in the formatter for limits of 0 and more. A limit of 0 is a real value
// and is not shown as unlimited.
std::string timeLimit(long long v) { return v < 0 ? unlimited() : std::string(FormatTimeLimit(v).c_str()); }
std::string byteLimit(long long v) { return v < 0 ? unlimited() : std::string(FormatByteLimit(v).c_str()); }
std::string unitLimit(long long v) { return v < 0 ? unlimited() : std::string(FormatUnitLimit(v).c_str()); }

// A step without limits still gets every label, each with an empty value, so the block keeps the
// same lines for all steps.
void limitLines(std::string& out, const TQQ_LIMITS* l) {
    struct Line {
        int number;
        const char* text;
        std::string value;
    };
    const bool has = l != nullptr;
    // The test of has is needed in each lambda: without it, a missing record would print as limits
    // of 0.
    auto t = [&](long long v) { return has ? timeLimit(v) : std::string(); };
    auto b = [&](long long v) { return has ? byteLimit(v) : std::string(); };
    auto u = [&](long long v) { return has ? unitLimit(v) : std::string(); };
    // Gives L something valid to refer to when l is null, since the table below reads every field
    // before the lambdas decide whether to use it.
    const TQQ_LIMITS z{};
    const TQQ_LIMITS& L = has ? *l : z;
    const Line lines[] = {
        {429, "    Ckpt Hard Limit: %1$s\n", t(static_cast<long long>(L.ckpt_hard))},
        {431, "    Ckpt Soft Limit: %1$s\n", t(static_cast<long long>(L.ckpt_soft))},
        {53, "     Cpu Hard Limit: %1$s\n", t(L.cpu_hard)},
        {55, "     Cpu Soft Limit: %1$s\n", t(L.cpu_soft)},
        {57, "    Data Hard Limit: %1$s\n", b(L.data_hard)},
        {59, "    Data Soft Limit: %1$s\n", b(L.data_soft)},
        {779, "      As Hard Limit: %1$s\n", b(L.as_hard)},
        {780, "      As Soft Limit: %1$s\n", b(L.as_soft)},
        {781, "   Nproc Hard Limit: %1$s\n", u(L.nproc_hard)},
        {782, "   Nproc Soft Limit: %1$s\n", u(L.nproc_soft)},
        {783, " Memlock Hard Limit: %1$s\n", b(L.memlock_hard)},
        {784, " Memlock Soft Limit: %1$s\n", b(L.memlock_soft)},
        {785, "   Locks Hard Limit: %1$s\n", u(L.locks_hard)},
        {786, "   Locks Soft Limit: %1$s\n", u(L.locks_soft)},
        {787, "  Nofile Hard Limit: %1$s\n", u(L.nofile_hard)},
        {788, "  Nofile Soft Limit: %1$s\n", u(L.nofile_soft)},
        {61, "    Core Hard Limit: %1$s\n", b(L.core_hard)},
        {63, "    Core Soft Limit: %1$s\n", b(L.core_soft)},
        {65, "    File Hard Limit: %1$s\n", b(L.file_hard)},
        {67, "    File Soft Limit: %1$s\n", b(L.file_soft)},
        {69, "   Stack Hard Limit: %1$s\n", b(L.stack_hard)},
        {71, "   Stack Soft Limit: %1$s\n", b(L.stack_soft)},
        {73, "     Rss Hard Limit: %1$s\n", b(L.rss_hard)},
        {75, "     Rss Soft Limit: %1$s\n", b(L.rss_soft)},
        {77, "Step Cpu Hard Limit: %1$s\n", t(L.step_cpu_hard)},
        {79, "Step Cpu Soft Limit: %1$s\n", t(L.step_cpu_soft)},
        {81, "Wall Clk Hard Limit: %1$s\n", t(L.wall_clock_hard)},
        {83, "Wall Clk Soft Limit: %1$s\n", t(L.wall_clock_soft)},
    };
    for (const Line& line : lines) put(out, line.number, line.text, line.value);
}

// The first task of the first node, or null.
const TQQ_TASK* firstTask(const TQQ_STEP* s) {
    // Tests each level before the next is read. The task found may be the master or not, as its
    // master field is not looked at.
    if (s->nodes && s->nodes[0] && s->nodes[0]->tasks && s->nodes[0]->tasks[0]) return s->nodes[0]->tasks[0];
    return nullptr;
}

// The resource text of the step's tasks: of a task other than the master
// for a parallel step, else of the master.
std::string taskResources(const TQQ_STEP* s) {
    if (s->nodes == nullptr || s->nodes[0] == nullptr || s->nodes[0]->tasks == nullptr) return std::string();
    const TQQ_TASK* pick = nullptr;
    for (TQQ_TASK** t = s->nodes[0]->tasks; *t; ++t) {
        const bool master = (*t)->master != 0;
        // True for the task wanted: in a parallel step (type 1) the first one that is not the
        // master, in any other type the first master.
        if ((s->step_type == 1) != master) {
            pick = *t;
            break;
        }
    }
    if (pick == nullptr) pick = s->nodes[0]->tasks[0];
    std::string r = orEmpty(pick->resources);
    const size_t a = r.find_first_not_of(' ');
    // A text of blanks only must leave here, because substr with npos as its start would throw.
    if (a == std::string::npos) return std::string();
    // Trims blanks at both ends and keeps inner ones: for "  a b " the first is at 2 and the last
    // at 4, so 3 characters, "a b", remain.
    return r.substr(a, r.find_last_not_of(' ') - a + 1);
}

std::string stepTypeLong(const TQQ_STEP* s) {
    std::string t;
    switch (s->step_type) {
        case 0: t = "Serial"; break;
        case 1: t = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
        case 2: t = "PVM3"; break;
        default: break;
    }
    // Added to whatever the switch chose, so an interactive step of unknown type shows just this
    // suffix.
    if (s->flags & TQQ_INTERACTIVE) t += " (Interactive)";
    return t;
}

void nodePart(std::string& out, const TQQ_STEP* s, int active) {
    // Only parallel and PVM3 steps that are active get node blocks. active comes from the
    // GetStepStatus call in DisplayStepLong, which therefore has to run first.
    if ((s->step_type != 1 && s->step_type != 2) || !active || s->node_count <= 0 || s->nodes == nullptr) return;
    const bool blocking = s->blocking && std::strcmp(s->blocking, "UNSPECIFIED") != 0;
    const char* rule = "--------------------------------------------------------------------------------\n";
    put(out, 366, rule, "");
    // The null entry at the end of the list ends the loop; node_count only decides whether there
    // is a node part at all.
    for (TQQ_NODE** np = s->nodes; *np; ++np) {
        const TQQ_NODE* n = *np;
        put(out, 129, "Node\n", "");
        put(out, 130, "----\n", "");
        append_message(out, 15, 6, "%1$s\n", "");
        put(out, 131, "   Name            : %1$s\n", orEmpty(n->name));
        put(out, 132, "   Requirements    : %1$s\n", orEmpty(n->requirements));
        put(out, 133, "   Preferences     : %1$s\n", orEmpty(n->preferences));
        // With blocking, the node's max is printed as the total of tasks, and the minimum and
        // maximum lines are left out. The word "UNSPECIFIED" counts as no blocking.
        if (blocking) {
            put(out, 363, "   Blocking        : %1$s\n", s->blocking);
            put(out, 364, "   Total Tasks     : %1$d\n", num(n->max));
        } else {
            put(out, 134, "   Node minimum    : %1$d\n", num(n->min));
            put(out, 135, "   Node maximum    : %1$d\n", num(n->max));
        }
        put(out, 136, "   Node actual     : %1$d\n", num(n->machine_count));
        if (n->machines == nullptr || n->machines[0] == nullptr) {
            put(out, 139, "   Allocated Hosts :\n", "");
        } else {
            for (int i = 0; n->machines[i]; ++i) {
                const TQQ_MACH* m = n->machines[i];
                std::string cpus;
                // PVM3 steps print the fixed text "-1" where parallel steps list their CPUs.
                if (s->step_type == 2)
                    cpus = "-1";
                else
                    FormatCpuList(m->cpu_usage, m->cpu_usage_count, cpus);
                // The "::" encloses the empty middle argument. With the leading comma of the CPU
                // list, machine "n1" and CPUs "0" and "1" give "n1::,0,1".
                std::string value = std::string(orEmpty(m->name)) + "::" + cpus;
                // Three arguments: the machine, an empty one and the CPUs.
                const char* fmt = i == 0 ? tq_catalog_text(catd, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n")
                                         : tq_catalog_text(catd, 14, 138, "                   + %1$s:%2$s:%3$s\n");
                std::string f = fmt;
                // append_format is given one value, so the three placeholders, 14 characters
                // together, are replaced by one that takes the joined text. A catalog text that
                // writes them differently is left as it is.
                const size_t at = f.find("%1$s:%2$s:%3$s");
                if (at != std::string::npos) f.replace(at, 14, "%1$s");
                append_format(out, f.c_str(), value);
            }
        }
        // The tasks of a parallel step.  (No hierarchical start is known to
        // the job model, so the task part is never suppressed.)
        if (s->step_type == 1 && n->tasks) {
            for (TQQ_TASK** tp = n->tasks; *tp; ++tp) {
                const TQQ_TASK* t = *tp;
                out += '\n';
                // Only the master task names its executable and arguments; the other tasks show
                // just their heading and instances.
                if (t->master) {
                    put(out, 308, "   Master Task\n", "");
                    put(out, 309, "   -----------\n", "");
                    append_message(out, 15, 6, "%1$s\n", "");
                    put(out, 143, "      Executable   : %1$s\n", orEmpty(t->executable));
                    put(out, 144, "      Exec Args    : %1$s\n", orEmpty(t->arguments));
                } else {
                    put(out, 140, "   Task\n", "");
                    put(out, 141, "   ----\n", "");
                    append_message(out, 15, 6, "%1$s\n", "");
                }
                put(out, 145, "      Num Task Inst: %1$s\n", num(t->instance_count));
                if (t->instances == nullptr || t->instances[0] == nullptr) {
                    put(out, 146, "      Task Instance: %1$s\n", "");
                } else {
                    for (TQQ_TASK_INST** ip = t->instances; *ip; ++ip) {
                        std::string inst = FormatTaskInstance(*ip);
                        // Only instances of the master task of such a job get this tail. The comma
                        // is added even without a virtual address: "n1:0:,0" becomes "n1:0:,0,"
                        // or, with one, "n1:0:,0VIP=" followed by the address and a comma.
                        if (t->master && s->ombrigrid_job) {
                            if (s->virtual_ip && s->virtual_ip[0]) inst += std::string("VIP=") + s->virtual_ip;
                            inst += ',';
                        }
                        put(out, 146, "      Task Instance: %1$s\n", inst);
                    }
                }
            }
        }
    }
    // The closing rule is for parallel steps alone; PVM3 steps have only the opening one.
    if (s->step_type == 1) put(out, 366, rule, "");
}

} // namespace

// Any pass but 4 is ignored, so a driver may run its other passes through here without effect. The
// whole block is collected in out and handed to the printer in a single call.
void DisplayStepLong(int pass, TQQ_STEP* s) {
    if (pass != 4 || s == nullptr || s->job_rec == nullptr) return;
    const TQQ_JOB* j = s->job_rec;
    int active = 0, idle = 0;
    std::string out;
    out.reserve(4096);

    char head[2048];
    // The heading and the id line below use plain printf formats and carry no message number,
    // unlike most lines of the block.
    std::snprintf(head, sizeof(head), "=============== Job Step %s.%d.%d@%s ===============\n", orEmpty(s->id_host),
                  s->job_number, s->step_number, orEmpty(j->schedd_host));
    out += head;
    std::snprintf(head, sizeof(head), "        Job Step Id: %s.%d.%d@%s\n", orEmpty(s->id_host), s->job_number,
                  s->step_number, orEmpty(j->schedd_host));
    out += head;
    put(out, 11, "           Job Name: %1$s\n", orEmpty(j->job_name));
    put(out, 12, "          Step Name: %1$s\n", orEmpty(s->step_name));
    put(out, 13, "  Structure Version: %1$d\n", num(j->version));
    put(out, 14, "              Owner: %1$s\n", orEmpty(j->owner));
    putTime(out, 15, "         Queue Date: %1$s\n", j->queue_date);
    // This call also fills active, which the allocated host and the node part read further down.
    // Moving those above this line would make every step look inactive to them.
    put(out, 16, "             Status: %1$s\n",
        GetStepStatus(s->state, s->flags, 1, &active, &idle, s->preemption_text));
    putTime(out, 17, "      Dispatch Time: %1$s\n", s->dispatch_time);
    if ((s->flags & (TQQ_DSTG_1 | TQQ_DSTG_2)) && firstTask(s))
        put(out, 807, "Data Staging Script: %1$s\n", orEmpty(firstTask(s)->executable));
    // The label is printed in either case and only its value depends on the state, so the line is
    // present for every step.
    if (completedState(s->state))
        putTime(out, 19, "    Completion Date: %1$s\n", s->completion_date);
    else
        put(out, 19, "    Completion Date: %1$s\n", "");
    put(out, 20, "    Completion Code: %1$s\n", codeState(s->state) ? num(s->completion_code) : std::string());
    static const char* const kNotify[] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range test guards the array index; any other number prints an empty value.
    put(out, 26, "      Notifications: %1$s\n",
        s->notification >= 0 && s->notification <= 4 ? kNotify[s->notification] : "");
    // image_size is in units of 1024 bytes here, so 2048 is passed on as 2097152. The size column
    // of the other listings prints the number unmultiplied.
    put(out, 28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s->image_size * 1024).c_str());
    put(out, 602, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    put(out, 750, "         Coschedule: %1$s\n", yesNo(s->coschedule));
    put(out, 753, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    put(out, 755, "    Ombrigrid Job: %1$s\n", yesNo(s->ombrigrid_job));
    if (s->ombrigrid_job) put(out, 756, "  Ombrigrid JobID: %1$d\n", num(s->ombrigrid_job_id));
    put(out, 432, "     Checkpointable: %1$s\n", s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    {
        const char* dir = orEmpty(s->ckpt_dir);
        const char* file = orEmpty(s->ckpt_file);
        std::string value;
        // The directory is put in front only if the file is not an absolute path: "/ck" and "a"
        // give "/ck/a", while "/x/a" stays as it is. A directory that ends in "/" gets no second
        // one.
        if (dir[0] != '\0' && file[0] != '/') {
            value = dir;
            if (value.back() != '/') value += '/';
        }
        value += file;
        // Two arguments (directory and file) given as one text.
        const char* fmt = s->ombrigrid_job ? tq_catalog_text(catd, 14, 754, "  Checkpoint SubDir: %1$s%2$s\n")
                                           : tq_catalog_text(catd, 14, 426, "    Checkpoint File: %1$s%2$s\n");
        std::string f = fmt;
        // The path is already joined, so the two placeholders, 8 characters together, become one,
        // in the same way as for the allocated hosts in nodePart.
        const size_t at = f.find("%1$s%2$s");
        if (at != std::string::npos) f.replace(at, 8, "%1$s");
        append_format(out, f.c_str(), value);
    }
    put(out, 682, "   Ckpt Execute Dir: %1$s\n", orEmpty(s->ckpt_exec_dir));
    put(out, 517, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_ckpt));
    put(out, 427, " Restart Same Nodes: %1$s\n", yesNo(s->restart_same_nodes));
    put(out, 30, "            Restart: %1$s\n", yesNo(s->restart));
    put(out, 627, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    put(out, 628, " Preempt Wait Count: %1$d\n", num(s->preempt_wait_count));
    putTime(out, 31, "     Hold Job Until: %1$s\n", s->hold_until);
    put(out, 711, "               RSet: %1$s\n", orEmpty(s->rset));
    put(out, 712, "Mcm Affinity Option: %1$s\n", orEmpty(s->mcm_affinity));
    put(out, 789, "      Task Affinity: %1$s\n", orEmpty(s->task_affinity));
    put(out, 790, "      Cpus Per Core:  %1$d\n", num(s->cpus_per_core));
    put(out, 797, "   Parallel Threads:  %1$d\n", num(s->parallel_threads));
    const bool serial = s->step_type == 0;
    const TQQ_TASK* task = firstTask(s);
    // Only a serial step shows its command here. For a parallel step, nodePart prints it under the
    // master task, and only while the step is active.
    if (serial) {
        put(out, 32, "                Cmd: %1$s\n", task ? orEmpty(task->executable) : "");
        put(out, 33, "               Args: %1$s\n", task ? orEmpty(task->arguments) : "");
    }
    put(out, 34, "                Env: %1$s\n", "");
    put(out, 35, "                 In: %1$s\n", orEmpty(s->input));
    put(out, 36, "                Out: %1$s\n", orEmpty(s->output));
    put(out, 37, "                Err: %1$s\n", orEmpty(s->error));
    put(out, 38, "Initial Working Dir: %1$s\n", orEmpty(s->iwd));
    put(out, 39, "         Dependency: %1$s\n", orEmpty(s->dependency));
    put(out, 40, "Data Stg Dependency: %1$s\n", orEmpty(s->dstg_dependency));
    // One of the few lines left out altogether when there is no value; most others print their
    // label with an empty one.
    if (s->task_geometry && s->task_geometry[0]) put(out, 361, "      Task_geometry: %1$s\n", s->task_geometry);
    put(out, 362, "          Resources: %1$s\n", taskResources(s));
    {
        std::string nr = s->nodes && s->nodes[0] ? orEmpty(s->nodes[0]->resources) : "";
        const size_t a = nr.find_first_not_of(' ');
        // The same trim as in taskResources, with the same test so that a text of blanks does not
        // make substr throw.
        nr = a == std::string::npos ? std::string() : nr.substr(a, nr.find_last_not_of(' ') - a + 1);
        put(out, 777, "     Node Resources: %1$s\n", nr);
    }
    const TQQ_NODE* n0 = s->nodes ? s->nodes[0] : nullptr;
    if (serial) {
        put(out, 41, "       Requirements: %1$s\n", n0 ? orEmpty(n0->requirements) : "");
        put(out, 42, "        Preferences: %1$s\n", n0 ? orEmpty(n0->preferences) : "");
    }
    put(out, 43, "          Step Type: %1$s\n", stepTypeLong(s));
    if (serial) {
        put(out, 44, "     Min Processors: %1$s\n", "");
        put(out, 45, "     Max Processors: %1$s\n", "");
        // An inactive step shows an empty host even if it has a machine. The name is printed in
        // full, not shortened as in the table.
        const char* m = active ? firstMachine(s) : nullptr;
        put(out, 46, "     Allocated Host: %1$s\n", m ? m : "");
    }
    put(out, 342, "         Node Usage: %1$s\n",
        (s->flags & TQQ_SLICE_NOT_SHARED) ? "slice_not_shared"
        : (s->flags & TQQ_NOT_SHARED)     ? "not_shared"
                                          : "shared");
    put(out, 47, "    Submitting Host: %1$s\n", orEmpty(j->submit_host));
    put(out, 656, "        Schedd Host: %1$s\n", orEmpty(j->schedd_host));
    put(out, 670, "      Job Queue Key: %1$s\n", "");
    put(out, 48, "        Notify User: %1$s\n", orEmpty(s->notify_user));
    put(out, 49, "              Shell: %1$s\n", orEmpty(s->shell));
    put(out, 50, "  Talvoren Group: %1$s\n", orEmpty(s->group));
    put(out, 51, "              Class: %1$s\n", orEmpty(s->class_name));
    limitLines(out, s->limits);
    put(out, 84, "            Comment: %1$s\n", orEmpty(s->comment));
    put(out, 85, "            Account: %1$s\n", orEmpty(s->account));
    put(out, 86, "         Unix Group: %1$s\n", orEmpty(j->unix_group));
    put(out, 621, "      Bulk Transfer: %1$s\n", s->bulk_transfer >= 1 ? "Yes" : "No");
    // The job model carries no adapter requirements, consumable usage or
    // network usages: those lines print their empty values.
    put(out, 209, "Adapter Requirement: %1$s\n", FormatAdapterReqList({}));
    // Made once and used for the three memory lines of every step, since the value 0 does not
    // change.
    static const std::string noBytes = AbbreviatedByteFormat3(0).c_str();
    put(out, 417, "          Step Cpus: %1$d\n", "0");
    put(out, 500, "Step Virtual Memory: %1$s\n", noBytes);
    put(out, 501, "   Step Real Memory: %1$s\n", noBytes);
    put(out, 804, "Step Large Page Mem: %1$s\n", noBytes);
    put(out, 828, "     Network Usages: %1$s\n", FormatNetworkUsage({}));
    append_format(out, "       Scheduler ID: %s\n", orEmpty(j->scheduler_id));
    // Comes last, so the node blocks follow the lines that describe the step as a whole.
    nodePart(out, s, active);
    tqrq_out->raw(out);
}
