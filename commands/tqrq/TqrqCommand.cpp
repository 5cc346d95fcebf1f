/*
 * Runs one tqrq invocation from command line to exit code. tqrq_main starts the command frame,
 * gathers the options into one Options record, checks combinations that can be judged only after
 * the last option, and then sends one of three requests: statistics for one step on one host,
 * statistics for the running steps of the queried jobs, or a job listing. Option errors end the
 * process on the spot through fail, incompatible or usage, so code after such a call can rely on
 * the condition it tested. Lists gathered on the way are freed only on the normal path at the end.
 */
#include "commands/tqrq/TqrqCommand.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/listing/QueryCall.h"
#include "commands/tqrq/JobListing.h"
#include "commands/tqrq/JobRecords.h"
#include "commands/tqrq/WlmStat.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/ClusterAttribute.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqGetOpt.h"
#include "tqrapi/record/Context.h"

namespace {

// Each piece is printed in its own brackets. The text travels as an argument to "%s" and not as
// the format, so a percent sign in it would need no doubling.
void usageLine() {
    dprintfx(CMD_MSG, 1, 41, "Usage: %1$s", "tqrq");
    struct Piece {
        int number;
        const char* text;
    };
    static const Piece pieces[] = {
        {48, " -?"},
        {46, " -H"},
        {49, " -v"},
        {67, " -W"},
        {54, " -l"},
        {53, " -w"},
        {55, " -j joblist | joblist"},
        {56, " -u userlist"},
        {57, " -h hostlist"},
        {59, " -f category_list"},
        {60, " -r category_list"},
    };
    for (const Piece& p : pieces) {
        dprintfx(CMD_MSG, 1, 42, " [");
        dprintfx(CMD_MSG, 1, p.number, "%s", p.text);
        dprintfx(CMD_MSG, 1, 43, " ]");
    }
    dprintfx(D_ALWAYS, "\n");
}

// The usage line; with a nonzero flag the program ends with status 1.
void usage(int flag) {
    usageLine();
    if (flag) std::exit(1);
}

// Handed to the command frame as a callback, hence the zero flag: it prints and returns, leaving
// the end of the run to the frame.
void shortUsage() { usage(0); }

// Also a frame callback, so it returns after printing. The table covers the options up to the -f
// heading; the two category paragraphs follow separately because they are printed in different
// ways.
void extendedUsage() {
    usageLine();
    dprintfx(D_ALWAYS, "\n");
    struct Entry {
        int set;
        int number;
        const char* text;
    };
    static const Entry entries[] = {
        {1, 61, "Options:"},
        {1, 63, " -?  Provides a short usage message."},
        {1, 62, " -H  Provides extended help information."},
        {1, 119,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
         "operating system used to build the command."},
        {1, 68,
         " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
         "entry."},
        {14, 435, " -l  Specifies that a long listing be generated for each job for\n     which status is requested."},
        {14, 809,
         " -w  Provides Zentix WLM CPU and memory statistics (real, virtual and large page)\n     for running jobs "
         "only. This option only accepts a single hostname\n     and a single step id when used in conjunction "
         "with the -h flag."},
        {1, 55, " -j joblist | joblist"},
        {14, 436,
         "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - "
         "name of the machine to which the job was submitted\n              (delimited by dot). Defaults to the "
         "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the "
         "tqsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n              "
         "using the tqsubmit command. Default is to include all\n              steps of the job."},
        {1, 56, " -u userlist"},
        {14, 437,
         "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on "
         "the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on "
         "the schedd host are queried."},
        {1, 57, " -h hostlist"},
        {14, 438,
         "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used to "
         "further select\n     jobs for querying."},
        {1, 59, " -f category_list"},
    };
    for (const Entry& e : entries) {
        dprintfx(CMD_MSG, e.set, e.number, "%s", e.text);
        dprintfx(D_ALWAYS, "\n\n");
    }
    // Printed as a format so that "%%" comes out as "%".
    dprintfx(D_ALWAYS,
             "     Specifies that a listing consisting of fields specified in\n     category_list be generated for "
             "each job for which status is\n     requested. The category_list is a blank delimited list and can "
             "be\n     any combinations and permutations of the following categories:\n\n     %%jn    Job Name\n "
             "    %%sn    Step Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    "
             "Queue Date\n     %%dd    Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     "
             "%%cc    Completion Code\n     %%is    Virtual Image Size\n     %%jt    Job Type "
             "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%gl    Talvoren Group\n "
             "    %%gu    Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than "
             "one host allocated to job)");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 60, "%s", " -r category_list");
    dprintfx(D_ALWAYS, "\n\n");
    // Passed as an argument to "%s", unlike the -f paragraph, so this text is taken literally and
    // must not double its percent signs.
    dprintfx(CMD_MSG, 14, 441, "%s",
             "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated "
             "for each machine for which\n     status is requested. The supported categories of -r option are the\n "
             "    same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually "
             "exclusive.");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\n\n");
}

// 7261-038 for the option being read and an earlier one, then the usage.
[[noreturn]] void incompatible(const char* option, const char* earlier) {
    dprintfx(CMD_MSG, 1, 30, "%1$s: 7261-038 The %2$s option and the %3$s option are not compatible.\n", MyName, option,
             earlier);
    usage(1);
    // usage(1) has already ended the process; this call keeps the noreturn promise visible to the
    // compiler, since usage itself can return for a zero flag.
    std::exit(1);
}

// The text is used as the format with MyName as its only argument, so a message passed here may
// refer to %1$s and to no further argument. withUsage adds the usage line for mistakes in how
// options were combined or left incomplete.
[[noreturn]] void fail(int set, int number, const char* text, bool withUsage) {
    dprintfx(CMD_MSG, set, number, text, MyName);
    if (withUsage) usage(1);
    std::exit(1);
}

// The state of one run's options.
struct Options {
    // Stays 0 until an option picks a format, which lets the checks after the pass tell "not
    // chosen" from a choice and fall back to the standard listing.
    int format = 0; // TQRQ_FORMAT_* bit
    int kind = 0;   // 1 job listing, 2 WLM statistics
    int categories[CMD_MAX_CATEGORIES] = {};
    int ncategories = 0;
    // The four word lists are null until filled, belong to this record and are given back with
    // free_list at the end of tqrq_main.
    char** hosts = nullptr;
    int nhosts = 0;
    char** users = nullptr;
    int nusers = 0;
    char** steps = nullptr;
    int nsteps = 0;
    char** jobs = nullptr;
    int njobs = 0;
    // One flag for each option already accepted. Conflicts are tested when the later option is
    // read, so a pair has to be checked from both sides to be caught in either order, as with -u
    // and a job list.
    bool l = false, f = false, r = false, h = false, u = false, w = false, joblist = false;
};

// The category list of "-f" or "-r".
void readCategories(TqGetOpt& opts, Options& o) {
    char** words = opts.list();
    // -f may be given twice, as may -r; the count starts again at 0 so that the second list is not
    // added to the first.
    o.ncategories = 0;
    int rc = -1;
    if (words != nullptr) {
        char** cursor = words;
        rc = GetUserFormatList(&cursor, o.categories, &o.ncategories, TqrqCheckUserFormat, CMD_MAX_CATEGORIES);
    }
    // The words must be parsed before this call gives them up. What is kept from them is plain
    // integers, so nothing in the record refers to the words afterwards.
    opts.freelist();
    // A missing list, a parse error and a list that yields no category all end the run with the
    // same message, so a user or raw listing has at least one category.
    if (words == nullptr || rc == -1 || o.ncategories == 0)
        fail(14, 331, "%1$s: 7261-271 An error was detected while processing the parameters of the -r or -f option.\n",
             false);
}

// A job list ("-j", "-s" or a run of bare words): its words.
void readJobList(std::vector<char*> words, Options& o) {
    if (o.joblist) fail(14, 333, "%1$s: 7261-273 A job list can be specified only once.\n", true);
    if (o.u)
        fail(14, 334, "%1$s: 7261-274 A job list can not be specified when a user list has also been specified.\n",
             false);
    // Has to be read before the null is appended, because from then on the vector is not empty.
    const bool any = !words.empty();
    words.push_back(nullptr);
    PROC_ID* ids = nullptr;
    int count = 0;
    char** cursor = words.data();
    // The tests run left to right and stop at the first failure: no parsing without words, no
    // splitting without parsed ids. Success means at least one step or one job is known, which
    // later checks rely on.
    const bool ok = any && GetProcs2(&cursor, &ids, &count) == 1 && count > 0 &&
                    CreateSteplistJoblist2(&o.steps, &o.jobs, ids, &o.nsteps, &o.njobs) == 1 &&
                    (o.nsteps > 0 || o.njobs > 0);
    // The parsed ids serve only to build the two lists. When parsing was skipped the pointer is
    // still null, which free accepts.
    std::free(ids);
    if (!ok) fail(14, 335, "%1$s: 7261-275 An error was detected while processing the list of job names.\n", false);
    o.joblist = true;
}

// A null list gives an empty vector, so callers need a single test for "no words".
std::vector<char*> listWords(TqGetOpt& opts) {
    std::vector<char*> words;
    if (char** l = opts.list())
        for (char** p = l; *p; ++p) words.push_back(*p);
    return words;
}

} // namespace

// The value is stored in *out before the search for duplicates, so a repeated keyword answers -2
// with *out still set. For "st" and earlier values 1 and 16, *out becomes 16 and the answer is -2.
int TqrqCheckUserFormat(const char* name, const int* values, int count, int* out) {
    struct Keyword {
        const char* name;
        int value;
    };
    // Each value is a distinct single bit, so two keywords cannot be mistaken for each other in
    // the duplicate test.
    static const Keyword table[] = {
        {"jn", 1},    {"sn", 2},     {"id", 4},     {"o", 8},       {"st", 16},    {"dq", 32},
        {"dd", 64},   {"dc", 256},   {"dh", 512},   {"cc", 1024},   {"is", 2048},  {"jt", 4096},
        {"nh", 8192}, {"nw", 16384}, {"gl", 65536}, {"gu", 131072}, {"a", 262144}, {"h", 524288},
    };
    for (const Keyword& k : table) {
        // A null name matches no row and ends as unknown.
        if (name == nullptr || std::strcmp(name, k.name) != 0) continue;
        *out = k.value;
        for (int i = 0; i < count; ++i)
            if (values[i] == k.value) return -2;
        return k.value;
    }
    *out = -1;
    return -1;
}

int tqrq_main(int argc, char** argv, CmdQuerySource& src) {
    const CmdFrameSpec spec{"tqrq", CMD_NULL_PRINTER | CMD_OPEN_INTERFACE, shortUsage, extendedUsage};
    // The cluster attributes inside decoded steps are the library's own
    // records; registered before anything can be decoded.
    context_factory().add_context_allocator(TQ_TYPE_CLUSTER_ATTRIBUTE, &TqClusterAttribute::allocate);
    const int started = cmd_frame_start(argc, argv, spec);
    // A result of 0 or more is already the exit code and the run stops here; only a negative one
    // lets the option pass begin.
    if (started >= 0) return started;

    Options o;
    // "-s" takes a step and job list like "-j": the schedd runs "tqrq -s"
    // to list steps of this cluster for another one.
    TqGetOpt opts(argc, argv, "DX^j^h^u^c^xds^blr!%f!%wR^W");
    (void)opts.check_valid_optlist();
    std::vector<char*> bare; // a run of bare words: one job list
    // Closes a run of bare words and treats it as one job list. The swap empties the run first, so
    // a later run starts afresh and is refused as a second list: in "a.1 -l b.2" the first list is
    // taken at -l, and the words after it end in message 7261-273.
    auto endBare = [&]() {
        if (bare.empty()) return;
        std::vector<char*> words;
        words.swap(bare);
        readJobList(words, o);
    };
    int letter = 0;
    int rc;
    // Set by an -s that had no names of its own, and settled once the pass is over.
    bool sAwaitsNames = false;
    while ((rc = opts.next(&letter)) != TqGetOpt::END) {
        if (rc != TqGetOpt::OPTION) usage(1);
        // '@' marks a bare word; it is collected and not yet judged, since more words of the same
        // list may follow.
        if (letter == '@') {
            bare.push_back(const_cast<char*>(opts.value()));
            continue;
        }
        // An option ends the run of words before it. This must come before the switch so that the
        // option's own checks see the job list: "a.1 -u bob" is refused at -u.
        endBare();
        switch (letter) {
            case 'D': Cmd_Debug = 1; break;
            case 'W': W_option = 1; break;
            case 'f':
            case 'r': {
                const char* me = letter == 'f' ? "-f" : "-r";
                // Conflicts are tested before the category list is read, so a forbidden pair is
                // reported as such even if the list itself is bad.
                if (o.l) incompatible(me, "-l");
                if (letter == 'f' && o.r) incompatible(me, "-r");
                if (letter == 'r' && o.f) incompatible(me, "-f");
                if (o.w) incompatible(me, "-w");
                o.format = letter == 'f' ? TQRQ_FORMAT_USER : TQRQ_FORMAT_RAW;
                readCategories(opts, o);
                (letter == 'f' ? o.f : o.r) = true;
                break;
            }
            case 'l':
                if (o.r) incompatible("-l", "-r");
                if (o.f) incompatible("-l", "-f");
                if (o.w) incompatible("-l", "-w");
                o.format = TQRQ_FORMAT_LONG;
                o.l = true;
                break;
            case 'w':
                if (o.l) incompatible("-w", "-l");
                if (o.f) incompatible("-w", "-f");
                if (o.r) incompatible("-w", "-r");
                if (o.u) incompatible("-w", "-u");
                // Only the kind changes; the format stays unset and later falls back to the
                // standard one, which the statistics paths do not use.
                o.kind = 2;
                o.w = true;
                break;
            case 'u': {
                if (o.w) incompatible("-u", "-w");
                if (o.joblist)
                    fail(14, 321,
                         "%1$s: 7261-261 The -u option can not be used when a job list has already been specified.\n",
                         true);
                char** words = opts.list();
                if (words == nullptr || words[0] == nullptr)
                    fail(14, 318,
                         "%1$s: 7261-251 No userlist was specified. A userlist is required with the -u option.\n",
                         true);
                char** cursor = words;
                // A repeated -u replaces the earlier list, which is freed first. The parser
                // advances its own cursor, and the option's words are given up only after it has
                // built the new list.
                free_list(o.users);
                o.users = GetStrings2(&cursor, &o.nusers);
                opts.freelist();
                if (o.nusers == 0)
                    fail(14, 323,
                         "%1$s: 7261-263 Encountered one or more errors while processing the list of user names.\n",
                         false);
                o.u = true;
                break;
            }
            case 'h': {
                // No conflict is tested here: whether -h may go with a job list depends on -w,
                // which may still follow, so that is decided after the pass.
                char** words = opts.list();
                if (words == nullptr || words[0] == nullptr)
                    fail(14, 317,
                         "%1$s: 7261-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         true);
                char** cursor = words;
                free_list(o.hosts);
                o.hosts = GetHosts2(&cursor, &o.nhosts);
                opts.freelist();
                if (o.nhosts == 0)
                    fail(14, 322,
                         "%1$s: 7261-262 Encountered one or more errors while processing the list of host names.\n",
                         false);
                o.h = true;
                break;
            }
            case 'j':
            case 's': {
                std::vector<char*> words = listWords(opts);
                opts.freelist();
                // "-s -- NAMES": the names come after the end of the options
                // (the schedd's step listing for another cluster), as bare
                // words; the list must still come.
                if (letter == 's' && words.empty()) {
                    sAwaitsNames = true;
                    break;
                }
                readJobList(words, o);
                break;
            }
            default: usage(1);
        }
    }
    // Words at the end of the command line have no option after them to close the run. This also
    // takes in the names an earlier -s is waiting for, so it must precede the next test.
    endBare();
    if (sAwaitsNames && !o.joblist)
        fail(14, 335, "%1$s: 7261-275 An error was detected while processing the list of job names.\n", false);

    // The checks after the pass.
    if (o.u || o.h || o.joblist) query_all_jobs = 0;
    if (!o.w) o.kind = 1;
    if (o.format == 0) o.format = TQRQ_FORMAT_STANDARD;
    // A guard on the record itself: one format bit must be set, and the kind must be one of the
    // two.
    if ((o.format != 1 && o.format != 2 && o.format != 4 && o.format != 8) || (o.kind != 1 && o.kind != 2))
        InternalErrors();
    Printer::setDefPrinter(out_printer);
    // Decided here and not while reading, so that "-h" before "-w" is judged like the reverse
    // order.
    if (o.joblist && o.h && !o.w) {
        dprintfx(D_ALWAYS | D_PLAIN,
                 "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n",
                 MyName);
        usage(1);
    }
    if (o.w && o.h && !o.joblist)
        fail(14, 451, "%1$s: 7261-278 A step id must be specified when the -w and -h options are specified.\n", true);
    if (o.w && o.h) {
        if (o.nhosts > 1) fail(14, 452, "%1$s: 7261-279 The -w option only supports a single hostname.\n", true);
        // A name that was sorted into the job list does not single out a step, so it gets the same
        // message as a missing step id.
        if (o.njobs > 0)
            fail(14, 451, "%1$s: 7261-278 A step id must be specified when the -w and -h options are specified.\n",
                 true);
        if (o.nsteps > 1)
            fail(14, 453, "%1$s: 7261-280 The combination of -w and -h only supports a single step id.\n", true);
    }
    init_default_disp_recs();
    first_trip = 1;

    // The checks above leave exactly one host and one step: the lists cannot be empty, more than
    // one of either is refused, and whole jobs are refused. The function's result is not used; its
    // failures set the exit status themselves.
    if (o.kind == 2 && o.h) {
        // One step on one host: that host's startd only.
        ProcessWlmStat(src, o.hosts, o.steps);
    } else if (o.kind == 2) {
        // The running steps of the jobs, each machine's startd asked in turn.
        CmdQueryFilter filters[2];
        // Without a job list no filter is set, and n stays 0. With both whole jobs and single
        // steps both filters are sent, which is the most the array holds.
        int n = 0;
        if (o.njobs > 0) filters[n++] = {CMD_FILTER_JOBS, o.jobs};
        if (o.nsteps > 0) filters[n++] = {CMD_FILTER_STEPS, o.steps};
        void** data = cmd_run_query(src, CMD_QUERY_JOBS, n, filters);
        if (data == nullptr) {
            dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        } else {
            // The workload queries replace the job answer: the jobs are
            // held here until the walk is over.
            std::vector<Job*> jobs;
            for (void** p = data; *p; ++p) {
                Job* j = static_cast<Job*>(*p);
                // The reference must be taken before the first workload query and released under
                // the same tag after the walk.
                j->get_ref("tqrq -w");
                jobs.push_back(j);
            }
            // ProcessJobsForWlmStat finds the end by this null, and the release loop below has to
            // skip it.
            jobs.push_back(nullptr);
            ProcessJobsForWlmStat(src, jobs.data());
            for (Job* j : jobs)
                if (j) j->rel_ref("tqrq -w");
        }
    } else {
        CmdQueryFilter filters[2];
        int n = 0;
        // A job list stands alone here: -u with it was refused during the pass, and -h without -w
        // after it. Otherwise hosts and users may be combined, so "-h n1 -u bob" sends two
        // filters.
        if (o.joblist) {
            if (o.njobs > 0) filters[n++] = {CMD_FILTER_JOBS, o.jobs};
            if (o.nsteps > 0) filters[n++] = {CMD_FILTER_STEPS, o.steps};
        } else {
            if (o.h) filters[n++] = {CMD_FILTER_HOSTS, o.hosts};
            if (o.u) filters[n++] = {CMD_FILTER_USERS, o.users};
        }
        void** data = cmd_run_query(src, CMD_QUERY_JOBS, n, filters);
        if (data == nullptr)
            dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        else
            DisplayJobInfo(reinterpret_cast<Job**>(data), cmd_count_objects(data), o.categories, o.ncategories,
                           o.format);
    }

    // The query's answer is released only now, after the listing or the statistics have been
    // printed from it.
    src.release();
    free_query_status_lines();
    free_list(o.hosts);
    free_list(o.users);
    free_list(o.steps);
    free_list(o.jobs);
    return cmd_frame_end();
}
