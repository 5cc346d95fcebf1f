/*
 * Runs a listing in two passes over the same records. The first pass builds a record tree for each
 * job, drops steps whose state is above 22, counts the rest, and either prints them at once (raw,
 * long) or, with W_option, fits the column widths to them (user, standard). The second pass prints
 * the headings and hands each step to its row function. Standard rows are only collected there,
 * and come out sorted after the records are freed. g_out and tqrq_out share one printer that lives
 * just for the call; init_default_disp_recs has to fill the column records beforehand.
 */
#include "commands/tqrq/JobListing.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/tqrq/JobRecords.h"
#include "commands/tqrq/StepListings.h"
#include "commands/tqrq/StepStatus.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

// Serves two one-time actions in turn: the password check at the first step of the first pass,
// then the headings at the first step of the second. DisplayJobInfo sets it back to 1 between
// them.
int first_trip = 1;
int query_all_jobs = 1;
DISPLAY_RECORD standard_recs[TQRQ_COLS];

namespace {

// The listing's line printer (made by the driver for one run).
ListingPrinter* g_out = nullptr;

// Local time of a submission as "%2d/%-2d %02d:%02d"; the last minute
// converted is kept, as jobs come in bursts.
const char* submittedText(int when) {
    // Both statics persist between calls, so 120 and 179 (both minute 2) convert once. Division
    // rounds toward zero, which would put -30 in minute 0 as well; negative times are therefore
    // converted each time and leave the cache at -1, which no later time of 0 or more can match.
    static long lastMinute = -1;
    static char text[32];
    const long minute = when / 60;
    if (minute != lastMinute || when < 0) {
        time_t t = when;
        struct tm tm {};
        // A time that cannot be converted is printed from a cleared struct, which gives " 1/0
        // 00:00".
        if (localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof(tm));
        std::snprintf(text, sizeof(text), "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        lastMinute = when < 0 ? -1 : minute;
    }
    return text;
}

// Record texts are null when their source was empty, so the column code passes them through here.
const char* orEmpty(const char* s) { return s ? s : ""; }

// The Running On value: empty but for an active step.
std::string runningOn(const TQQ_STEP* s, int active) {
    if (!active) return std::string();
    // This test comes before the machine list, so a scale-across step shows that word even when it
    // has machines.
    if (s->cluster_option && stricmp(s->cluster_option, "scale_across") == 0) return "scale_across";
    // The first machine stands for the whole step; its slot, name and first character are tested
    // in turn, since a record may have no machine array.
    if (s->machines && s->machines[0] && s->machines[0]->name && s->machines[0]->name[0] != '\0')
        return trim_domain(s->machines[0]->name);
    return std::string();
}

void countStep(TqrqCounts& c, const TQQ_STEP* s) {
    // Counted before the switch, so the total can exceed the sum of the other counts: a step in
    // state 5, for example, raises only the total.
    ++c.total;
    switch (s->state) {
        case 0:
        case 15:
            // The hold bits matter only in states 0 and 15. A running step with a hold bit still
            // counts as running.
            if (s->flags & (TQQ_USER_HOLD | TQQ_SYSTEM_HOLD))
                ++c.held;
            else
                ++c.waiting;
            break;
        case 1:
        case 2:
        case 21:
        case 22: ++c.pending; break;
        case 3: ++c.running; break;
        case 17:
        case 18:
        case 19: ++c.held; break;
        case 20: ++c.preempted; break;
        default: break;
    }
}

// The real user must have a password entry before a long listing.
void checkPasswd() {
    const uid_t uid = getuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 with a null result when the uid simply has no entry, so both outcomes
    // are tested.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        dprintfx(CMD_MSG, 2, 78, "%1$s: 7261-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                 static_cast<int>(uid));
        std::exit(1);
    }
}

} // namespace

void init_default_disp_recs() {
    set_disp_rec(&standard_recs[TQRQ_COL_ID], "Id", 14, 757, 24);
    set_disp_rec(&standard_recs[TQRQ_COL_OWNER], "Owner", 14, 758, 10);
    // The 11 equals the length of submittedText's usual text: 2 + 1 + 2 for the date, a space, and
    // 5 for the time.
    set_disp_rec(&standard_recs[TQRQ_COL_SUBMITTED], "Submitted", 14, 759, 11);
    set_disp_rec(&standard_recs[TQRQ_COL_ST], "ST", 14, 760, 2);
    set_disp_rec(&standard_recs[TQRQ_COL_CLASS], "Class", 14, 762, 12);
    set_disp_rec(&standard_recs[TQRQ_COL_RUNNING_ON], "Running On", 14, 763, -11);
    init_category_recs();
}

void DisplayStepStandard(int pass, TQQ_STEP* step) {
    switch (pass) {
        case 1: g_out->line(listing_header_line(standard_recs, nullptr, TQRQ_COLS)); return;
        case 2: g_out->line(listing_separator_line(standard_recs, nullptr, TQRQ_COLS, 14, 772)); return;
        case 8:
            if (step == nullptr) return;
            // The same arguments as in the row pass, so that the text measured here is the text
            // printed later.
            resize_disp_rec(&standard_recs[TQRQ_COL_ID], CreateIdString(step, 24, 18, 10));
            if (step->job_rec) resize_disp_rec(&standard_recs[TQRQ_COL_OWNER], orEmpty(step->job_rec->owner));
            resize_disp_rec(&standard_recs[TQRQ_COL_CLASS], orEmpty(step->class_name));
            return;
        case 4: break;
        default: return;
    }
    if (step == nullptr || step->job_rec == nullptr) return;
    int active = 0, idle = 0;
    const char* id = CreateIdString(step, 24, 18, 10);
    std::string row;
    row.reserve(96);
    append_cell(row, &standard_recs[TQRQ_COL_ID], id);
    row += ' ';
    append_cell(row, &standard_recs[TQRQ_COL_OWNER], orEmpty(step->job_rec->owner));
    row += ' ';
    append_cell(row, &standard_recs[TQRQ_COL_SUBMITTED], submittedText(step->job_rec->queue_date));
    row += ' ';
    // GetStepStatus also fills active, which the Running On cell reads, so this cell must be built
    // before that one.
    append_cell(row, &standard_recs[TQRQ_COL_ST],
                GetStepStatus(step->state, step->flags, 0, &active, &idle, step->preemption_text));
    row += ' ';
    append_cell(row, &standard_recs[TQRQ_COL_CLASS], orEmpty(step->class_name));
    row += ' ';
    append_cell(row, &standard_recs[TQRQ_COL_RUNNING_ON], runningOn(step, active));

    // Allocated with calloc because free_query_status_lines releases both the row and its text
    // with std::free.
    auto* line = static_cast<TQQ_STATUS_LINE*>(std::calloc(1, sizeof(TQQ_STATUS_LINE)));
    if (line == nullptr) OutOfMemory();
    line->rank = StepSortRank(step->state);
    line->submit_time = step->job_rec->queue_date;
    line->text = strdupx(row.c_str());
    if (line->text == nullptr) OutOfMemory();
    query_status_lines.push_back(line);
}

void DisplayQueryStatusLines() {
    // A copy of the pointers is sorted; query_status_lines keeps the listing order and still owns
    // the rows.
    std::vector<TQQ_STATUS_LINE*> rows(query_status_lines.begin(), query_status_lines.end());
    // Higher rank first, then the earlier submission; rows equal in both
    // keep the order in which they were listed.
    std::stable_sort(rows.begin(), rows.end(), [](const TQQ_STATUS_LINE* a, const TQQ_STATUS_LINE* b) {
        // A row of rank 5 precedes one of rank 3 whatever their times; two of rank 3 submitted at
        // 100 and 200 print in that order.
        if (a->rank != b->rank) return a->rank > b->rank;
        return a->submit_time < b->submit_time;
    });
    for (const TQQ_STATUS_LINE* r : rows) g_out->line(r->text);
}

TqrqCounts DisplayJobInfo(Job** jobs, int count, const int* categories, int ncategories, int format) {
    TqrqCounts c;
    if (jobs == nullptr) std::exit(1);
    ListingPrinter out;
    g_out = &out;
    tqrq_out = &out;

    // The records, the counts and the width pass.
    std::vector<TQQ_JOB*> records;
    records.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int j = 0; j < count; ++j) {
        TQQ_JOB* job = Create_TQQ_JOB(jobs[j]);
        // A null entry in jobs gives no record and is passed over.
        if (job == nullptr) continue;
        records.push_back(job);
        for (int i = 0; i < job->step_count; ++i) {
            TQQ_STEP* s = job->steps[i];
            if (s == nullptr) continue;
            // Done at the first step rather than at the start, so a query without steps never
            // needs a password entry.
            if (first_trip) {
                first_trip = 0;
                if (format == TQRQ_FORMAT_LONG) checkPasswd();
            }
            if (s->state > 22) {
                if (Cmd_Debug)
                    dprintfx(D_ALWAYS | D_PLAIN, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                             orEmpty(s->id_host), s->job_number, s->step_number, orEmpty(job->schedd_host), s->state);
                // Free_TQQ_STEP leaves the block itself, so it is freed here. The null slot then
                // makes the second pass and Free_TQQ_JOB skip the step, which also stays out of
                // the counts.
                Free_TQQ_STEP(s);
                std::free(s);
                job->steps[i] = nullptr;
                continue;
            }
            countStep(c, s);
            // Raw and long output is written here in job order. The other formats only measure,
            // because the headings cannot be printed until the widths are final.
            switch (format) {
                case TQRQ_FORMAT_RAW: Display_R_Format(s, categories, ncategories); break;
                case TQRQ_FORMAT_LONG: DisplayStepLong(4, s); break;
                case TQRQ_FORMAT_USER:
                    if (W_option) Display_F_Format(8, s, categories, ncategories);
                    break;
                default:
                    if (W_option) DisplayStepStandard(8, s);
                    break;
            }
        }
    }

    // The rows of the column listings.
    first_trip = 1;
    const bool user = format == TQRQ_FORMAT_USER;
    if (user || format == TQRQ_FORMAT_STANDARD) {
        for (TQQ_JOB* job : records) {
            for (int i = 0; i < job->step_count; ++i) {
                TQQ_STEP* s = job->steps[i];
                if (s == nullptr) continue;
                // Headings wait for the first step that is left, so an empty listing prints none.
                // Standard headings go out now, ahead of the rows still being collected.
                if (first_trip) {
                    first_trip = 0;
                    if (user) {
                        Display_F_Format(1, nullptr, categories, ncategories);
                        Display_F_Format(2, nullptr, categories, ncategories);
                    } else {
                        DisplayStepStandard(1, nullptr);
                        DisplayStepStandard(2, nullptr);
                    }
                }
                if (user)
                    Display_F_Format(4, s, categories, ncategories);
                else
                    DisplayStepStandard(4, s);
            }
        }
    }
    // The collected rows own their text, so the records can go before the rows are printed.
    for (TQQ_JOB* job : records) Free_TQQ_JOB(job);
    records.clear();

    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    // Flushed before the summary, which goes through dprintfx instead of this printer. Both
    // pointers are then cleared because out ends with this call.
    out.flush();
    g_out = nullptr;
    tqrq_out = nullptr;
    if (format == TQRQ_FORMAT_RAW) return c;

    NewLine();
    if (query_all_jobs)
        dprintfx(CMD_MSG, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
    else
        dprintfx(CMD_MSG, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
    return c;
}

void tqrq_listing_reset() {
    // Rows outlive DisplayJobInfo; without this a second listing would print the earlier rows
    // again.
    free_query_status_lines();
    first_trip = 1;
    query_all_jobs = 1;
}
