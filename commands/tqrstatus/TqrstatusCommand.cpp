/*
 * Runs the tqrstatus command from its arguments to the printed listing. Options are read first and
 * settle one mode, the categories and the host list; conflicting options end the program with the
 * usage text. The long, adapter and region modes then print straight from the answer's objects,
 * while the other modes copy the machines into short records, sort them and print those. The long
 * mode makes two queries, regions before machines, and releases the first answer before asking for
 * the second. The default and -f listings add a cluster summary when no hosts were named.
 */
#include "commands/tqrstatus/TqrstatusCommand.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/listing/Listing.h"
#include "commands/listing/QueryCall.h"
#include "commands/tqrstatus/MachListing.h"
#include "commands/tqrstatus/MachLong.h"
#include "config/ConfigStanzas.h"
#include "tqrapi/machine/Machine.h"
#include "commands/tqrstatus/MachRecords.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/netproc/TqGetOpt.h"

namespace {

// The command name is a positional argument, because extendedUsage reuses this text as the start
// of a longer format.
constexpr const char* kUsage =
    "%1$s: Usage: tqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r category_list] [-h "
    "hostlist | hostlist]\n";

// Does not return, so callers need no code for the case after it.
[[noreturn]] void usage(int status) {
    dprintfx(D_ALWAYS | D_PLAIN, kUsage, MyName);
    std::exit(status);
}

// Handed to the command frame, which needs a function that returns, unlike usage.
void shortUsage() { dprintfx(D_ALWAYS | D_PLAIN, kUsage, MyName); }

// Collects the whole help in one string and prints it with a single call, the command name being
// the only argument.
void extendedUsage() {
    const std::string in(16, ' ');
    std::string t = kUsage;
    // Indents one line by 16 blanks and ends it; blank adds an empty line without the indent.
    auto add = [&](const char* line) {
        t += in;
        t += line;
        t += "\n";
    };
    auto blank = [&]() { t += "\n"; };
    blank();
    add("Options:");
    blank();
    add("-?  Provides a short usage message.");
    blank();
    add("-H  Provides extended help information.");
    blank();
    add("-v  Outputs the name of the command, release number, service level,");
    add("service level date, and operating system used to build the command.");
    blank();
    add("-W  Specifies that the width of columns in tabular output will be");
    add("increased to fit widest entry.");
    blank();
    add("-d  Displays the current list of regions and its region managers for");
    add("the cluster.");
    blank();
    add("-R  Displays status of consumable resources associated with");
    add("selected machines.");
    blank();
    add("-M  Displays status of MCMs associated with the selected machines.");
    add("-l  Specifies that a long listing be generated for each machine for");
    add("which status is requested.");
    blank();
    add("-a  Displays status of the the actual physical adapters on each machine.");
    blank();
    add("-f category_list");
    blank();
    add("Specifies that a short listing consisting of fields specified in");
    add("category list be generated for each machine for which status is");
    add("requested. Each category that you specify must be preceded by");
    add("a percent sign. This flag allows you to create a customized");
    add("version of the standard tqrstatus listing. The category list is a");
    add("blank delimited list and can be any combinations and permutations");
    add("of the following categories:");
    blank();
    static const char* const cats[] = {
        "%n     Machine Name",
        "%sca   Schedd Availability",
        "%sta   Startd Availability",
        "%scs   State of the schedd daemon",
        "%sts   State of the startd daemon",
        "%inq   Number of jobs in the queue that are",
        "       scheduled from this machine",
        "%act   Number of jobs that the schedd has dispatched",
        "%l     Berkeley one-minute load average",
        "%i     Number of seconds since keyboard or mouse",
        "       activity was detected",
        "%o     OpSys. Operating System",
        "%a     Arch. Hardware Architecture",
        "%v     Free virtual memory. Available swap space",
        "%d     Available disk space in Talvoren execute directory",
        "%m     Physical memory",
        "%cpu   Number of CPUs on this machine",
        "%cm    CustomMetric",
    };
    for (const char* c : cats) add(c);
    blank();
    add("-r category_list");
    blank();
    add("Specifies that a short raw listing consisting of fields");
    add("specified in category list be generated for each machine for which");
    add("status is requested. The supported categories of -r option are the");
    add("same as those associated with the -f option.");
    blank();
    add("hostlist");
    blank();
    add("Is a blank-delimited list of machine names.");
    blank();
    add("NOTE: -l, -f, -r, -R, -M options are mutually exclusive.");
    blank();
    // The text holds "%" only as the first argument's place and the
    // category names, which come out as they are written here.
    std::string escaped;
    for (size_t i = 0; i < t.size(); ++i) {
        // Doubles each "%" that does not begin "%1$s", as the text is used as a format: "%sca"
        // becomes "%%sca" and prints as "%sca" again. Without this the category names would be
        // read as conversions and take arguments that were not passed.
        if (t[i] == '%' && t.compare(i, 4, "%1$s") != 0)
            escaped += "%%";
        else
            escaped += t[i];
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The format is built at run time, so the compiler's format warnings are turned off around
    // this one call.
    dprintfx(D_ALWAYS | D_PLAIN, escaped.c_str(), MyName);
#pragma GCC diagnostic pop
}

// Names the option just read and the ones it conflicts with, then leaves through usage with status
// 1.
[[noreturn]] void flagIncompatibility(const char* option, const char* others) {
    dprintfx(CMD_MSG, 1, 31,
             "%1$s: 7261-039 The %2$s option is not compatible with any of the following options: %3$s.\n", MyName,
             option, others);
    usage(1);
}

enum Mode { SHORT = 0, LONG = 1, FORMATTED = 2, RAW = 3, ADAPTERS = 4, RESOURCES = 5, MCMS = 6, REGIONS = 7 };

// The flags stand beside the mode because each option checks which others came before it. -h has a
// flag but no mode, as it only narrows the machines asked for.
struct Options {
    Mode mode = SHORT;
    bool l = false, f = false, r = false, a = false, R = false, M = false, d = false, h = false;
    int categories[CMD_MAX_CATEGORIES] = {};
    int ncategories = 0;
    char** hosts = nullptr;
};

// Fills the categories of -f or -r. It returns only with at least one category; the other outcomes
// end in usage. The count restarts at 0, so a repeated option replaces the earlier list.
void readCategories(TqGetOpt& opts, Options& o) {
    o.ncategories = 0;
    char** words = opts.list();
    if (words != nullptr) {
        // The parser moves this copy, so words still tells below whether a list was given.
        char** cursor = words;
        if (GetUserFormatList(&cursor, o.categories, &o.ncategories, CheckUserFormat, CMD_MAX_CATEGORIES) == -1) {
            opts.freelist();
            usage(1);
        }
    }
    opts.freelist();
    if (o.ncategories == 0) {
        // Only the pointer is tested here, as the list itself is already freed. The message is for
        // an option without a list; a list that yielded no category gets the usage text alone.
        if (words == nullptr)
            dprintfx(CMD_MSG, 15, 88,
                     "%1$s: 7261-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
        usage(1);
    }
}

// Returns null for no words, which the caller treats as "no host filter".
char** readHosts(std::vector<char*>& words) {
    if (words.empty()) return nullptr;
    // The terminator goes in before data() is taken, since adding an element may move the vector's
    // storage.
    words.push_back(nullptr);
    char** cursor = words.data();
    return GetHosts(&cursor, 1);
}

// Tells whether a record has something to show for -M (mcm) or -R. For -M the text must be
// non-empty; for -R a non-null pointer is enough.
bool any(MACH_STATUS_SHORT** recs, int n, bool mcm) {
    for (int i = 0; i < n; ++i) {
        if (!recs[i]) continue;
        if (mcm ? (recs[i]->mcms && recs[i]->mcms[0]) : recs[i]->consumable_resources != nullptr) return true;
    }
    return false;
}

} // namespace

int tqrstatus_main(int argc, char** argv, CmdQuerySource& src) {
    const CmdFrameSpec spec{"tqrstatus", CMD_OPEN_INTERFACE, shortUsage, extendedUsage};
    const int started = cmd_frame_start(argc, argv, spec);
    // Zero or more is a final exit status from the frame; only a negative value lets the command
    // go on.
    if (started >= 0) return started;
    // The configured resource manager, before the summary may replace
    // activeResd with the one that served.
    const std::string resourceManager = activeResd ? activeResd : "";
    tqrstatus_listing_reset();

    Options o;
    TqGetOpt opts(argc, argv, "DdlaRMr!%f!%h^W");
    (void)opts.check_valid_optlist();
    std::vector<char*> operands;
    bool operandGroup = false; // a group of operands made the host list
    // Closes a run of operands and makes it the host list. In "hostA hostB -l" the -l closes a
    // group of two; in "hostA -l hostB" the second group finds a list already set and ends in
    // usage.
    auto endOperands = [&]() {
        if (operands.empty()) return;
        std::vector<char*> words;
        // Empties operands, so that the next call sees only what was collected after this point.
        words.swap(operands);
        if (o.h) return; // operands after -h are ignored
        if (o.hosts != nullptr) usage(1);
        o.hosts = readHosts(words);
        operandGroup = true;
    };
    int letter = 0;
    int rc;
    while ((rc = opts.next(&letter)) != TqGetOpt::END) {
        if (rc != TqGetOpt::OPTION) usage(1);
        // Operands arrive one at a time under this letter and are only gathered here; the next
        // option or the end of the line closes the group.
        if (letter == '@') {
            operands.push_back(const_cast<char*>(opts.value()));
            continue;
        }
        // Must run before the option is handled: a group in front of -h is then still judged with
        // o.h unset.
        endOperands();
        switch (letter) {
            case 'D': Cmd_Debug = 1; break;
            case 'W': W_option = 1; break;
            case 'l':
                // The option's own flag is not tested, so giving the same option twice is
                // accepted. The same holds for the other mode options.
                if (o.f || o.r || o.R || o.M || o.d || o.a) flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
                o.l = true;
                o.mode = LONG;
                break;
            case 'f':
                if (o.r || o.l || o.a || o.R || o.M || o.d) flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d");
                readCategories(opts, o);
                o.f = true;
                o.mode = FORMATTED;
                break;
            case 'r':
                if (o.f || o.l || o.R || o.M || o.d || o.a) flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a");
                readCategories(opts, o);
                o.r = true;
                o.mode = RAW;
                break;
            case 'a':
                if (o.l || o.f || o.r || o.R || o.M || o.d) flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d");
                o.a = true;
                o.mode = ADAPTERS;
                break;
            case 'R':
                if (o.f || o.r || o.l || o.a || o.M || o.d) flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d");
                o.R = true;
                o.mode = RESOURCES;
                break;
            case 'M':
                if (o.f || o.r || o.l || o.a || o.d) flagIncompatibility("-M", "-f, -r, -l, -a, -d");
                o.M = true;
                o.mode = MCMS;
                break;
            case 'd':
                // The conflict with -h is checked here and under -h, so it is found in either
                // order.
                if (o.l || o.a || o.f || o.r || o.M || o.R || o.h)
                    flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h");
                o.d = true;
                o.mode = REGIONS;
                break;
            case 'h': {
                if (o.d) flagIncompatibility("-h", "-d");
                std::vector<char*> words;
                if (char** l = opts.list())
                    for (char** p = l; *p; ++p) words.push_back(*p);
                // The words point into the option's list, so the list may be freed only after this
                // call.
                char** hosts = readHosts(words);
                opts.freelist();
                // A later -h replaces the hosts set so far, operands included; an empty one leaves
                // them as they are.
                if (hosts != nullptr) {
                    free_list(o.hosts);
                    o.hosts = hosts;
                }
                // Set even when -h gave no hosts, so operands after it are ignored in that case
                // too.
                o.h = true;
                break;
            }
            default: usage(1);
        }
    }
    // Operands at the end of the line have no option behind them to close their group.
    endOperands();
    (void)operandGroup;

    // The regions come first for the long and the region listings.
    std::vector<RegionHeartbeat> regions;
    if (o.mode == LONG || o.mode == REGIONS) {
        // Asked without a filter: the host list does not narrow the regions.
        void** rdata = cmd_run_query(src, CMD_QUERY_REGIONS, 0, nullptr);
        if (o.mode == REGIONS) {
            if (rdata == nullptr) {
                // An empty answer is reported but is not an early exit; the release and the end of
                // the frame below still run.
                dprintfx(CMD_MSG, 15, 252, "%1$s: There is currently no region status to report.\n", MyName);
            } else {
                Printer::setDefPrinter(out_printer);
                ListingPrinter printer;
                // One zeroed record serves all regions and is freed once after the loop.
                REGION_STATUS rec{};
                for (int i = 0; rdata[i]; ++i) {
                    CreateRegionStatus(*static_cast<TqRegion*>(static_cast<Context*>(rdata[i])), &rec);
                    DisplayRegionFormat(printer, &rec);
                }
                FreeRegionStatus(&rec);
            }
            src.release();
            free_list(o.hosts);
            return cmd_frame_end();
        }
        // The long listing keeps copies of what it needs, because this answer is released before
        // the machines are asked for. With no answer the list stays empty and each machine is
        // printed without a region.
        for (int i = 0; rdata && rdata[i]; ++i)
            regions.push_back(region_heartbeat(*static_cast<TqRegion*>(static_cast<Context*>(rdata[i]))));
        src.release();
    }
    if (o.mode == LONG || o.mode == ADAPTERS) {
        // The filter is passed only when hosts were named; otherwise the count is 0 and the
        // pointer null, which asks for the machines without restriction.
        CmdQueryFilter hostFilter{CMD_FILTER_HOSTS, o.hosts};
        void** mdata = cmd_run_query(src, CMD_QUERY_MACHINES, o.hosts ? 1 : 0, o.hosts ? &hostFilter : nullptr);
        if (mdata == nullptr) {
            dprintfx(CMD_MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        } else {
            Printer::setDefPrinter(out_printer);
            ListingPrinter printer;
            // CreateMachStatusLong frees what the record held, so it must start zeroed, and a
            // single free after the loop covers the last machine.
            MACH_STATUS_LONG lrec{};
            ADAPTER_STATUS_LONG arec{};
            // In the order the resource manager sent them.
            for (int i = 0; mdata[i]; ++i) {
                const TqMachine& m = *static_cast<TqMachine*>(mdata[i]);
                if (o.mode == LONG) {
                    const RegionHeartbeat* region = nullptr;
                    // Takes the first region whose active region manager has this machine's name;
                    // a machine that manages none keeps a null region.
                    for (const RegionHeartbeat& r : regions)
                        if (Machine::nameCompare(m.name().c_str(), r.active_region_manager.c_str()) == 0) {
                            region = &r;
                            break;
                        }
                    // The call without a record prints the separator, so one precedes each
                    // machine, the first included.
                    DisplayLongFormat(printer, nullptr);
                    CreateMachStatusLong(m, &lrec, region);
                    DisplayLongFormat(printer, &lrec);
                } else {
                    DisplayAdapterLongFormat(printer, nullptr);
                    CreateAdapterStatusLong(m, &arec);
                    DisplayAdapterLongFormat(printer, &arec);
                }
            }
            FreeMachStatusLong(&lrec);
            FreeAdapterStatusLong(&arec);
        }
        src.release();
        free_list(o.hosts);
        return cmd_frame_end();
    }

    // The summary compares the answer with the cluster's whole machine list. With named hosts,
    // machines that were merely not asked for would stay unmarked, so it is left out.
    const bool summary = (o.mode == SHORT || o.mode == FORMATTED) && o.hosts == nullptr;
    MACH_STATUS_SUMMARY** entries = summary ? CreateMachStatusSummary() : nullptr;
    ARCH_OPSYS_SUMMARY** archs = nullptr;
    std::vector<std::string> notListed;

    CmdQueryFilter filter{CMD_FILTER_HOSTS, o.hosts};
    void** data = cmd_run_query(src, CMD_QUERY_MACHINES, o.hosts ? 1 : 0, o.hosts ? &filter : nullptr);
    if (data == nullptr) {
        dprintfx(CMD_MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    } else {
        const int count = cmd_count_objects(data);
        // Zeroed pointers, one more than the count, so the block is never of size zero.
        auto** recs = static_cast<MACH_STATUS_SHORT**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
        if (recs == nullptr) OutOfMemory();
        Printer::setDefPrinter(out_printer);
        for (int i = 0; i < count; ++i) {
            const TqMachine& m = *static_cast<TqMachine*>(data[i]);
            // Must be zeroed, since CreateMachStatusShort frees the record's texts before it fills
            // them.
            recs[i] = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof(MACH_STATUS_SHORT)));
            if (recs[i] == nullptr) OutOfMemory();
            CreateMachStatusShort(m, recs[i]);
            if (summary) {
                // Both tallies are fed here, while the machine is at hand. The architecture array
                // is passed by address because the first call allocates it and later ones may move
                // it.
                UpdateMachStatusSummary(recs[i], entries, notListed);
                AppendToArchOpsysSummary(m, &archs);
            }
        }
        // The array holds pointers, so Name_Comp is given pointers to record pointers, and only
        // these are moved.
        std::qsort(recs, static_cast<size_t>(count), sizeof(MACH_STATUS_SHORT*), Name_Comp);

        ListingPrinter printer;
        // The printer lives in this block only, so the pointer to it is cleared again after the
        // last flush.
        status_out = &printer;
        switch (o.mode) {
            case SHORT:
                Set_ShortFormat_Flags(recs, count);
                init_default_disp_recs();
                // With -W all records are passed through once ahead of the first printed row,
                // since a column can fit its widest entry only after each entry was seen.
                if (W_option)
                    for (int i = 0; i < count; ++i) DisplayShortFormat(8, recs[i]);
                for (int i = 0; i < count; ++i) {
                    // Called once, ahead of the first record; with no records it is not called at
                    // all.
                    if (i == 0) DisplayShortFormat(1, nullptr);
                    DisplayShortFormat(4, recs[i]);
                }
                break;
            case FORMATTED:
                Set_F_FORMAT_Flags(recs, count);
                init_default_disp_recs();
                if (W_option)
                    for (int i = 0; i < count; ++i) DisplayUser_F_Format(8, o.categories, o.ncategories, recs[i]);
                // Same order as the short listing, but limited to the chosen categories in the
                // order they were parsed.
                for (int i = 0; i < count; ++i) {
                    if (i == 0) DisplayUser_F_Format(1, o.categories, o.ncategories, nullptr);
                    DisplayUser_F_Format(4, o.categories, o.ncategories, recs[i]);
                }
                break;
            case RAW:
                // The raw listing has no call without a record and none of the setup calls the
                // other tables make.
                for (int i = 0; i < count; ++i) DisplayUser_R_Format(o.categories, o.ncategories, recs[i]);
                break;
            case RESOURCES:
                init_default_disp_recs();
                // One machine with resources is enough for the table; machines without any are
                // then passed to it as well. With none, a message takes its place.
                if (any(recs, count, false)) {
                    if (W_option)
                        for (int i = 0; i < count; ++i) DisplayMachineResourceFormat(8, recs[i]);
                    for (int i = 0; i < count; ++i) {
                        if (i == 0) {
                            DisplayMachineResourceFormat(1, nullptr);
                            DisplayMachineResourceFormat(2, nullptr);
                        }
                        DisplayMachineResourceFormat(4, recs[i]);
                        // Noted while the rows are printed and read below to decide on the last of
                        // the notes.
                        if (!recs[i]->startd_avail) some_startd_is_down = 1;
                    }
                    // The notes go out through dprintfx and not through this printer, so the table
                    // is flushed first to keep it ahead of them.
                    printer.flush();
                    bool first = true;
                    // Puts one empty line before the first note only: with two of the three flags
                    // set, the output is an empty line and two notes; with none, nothing.
                    auto note = [&](int number, const char* text) {
                        if (first) NewLine();
                        first = false;
                        dprintfx(CMD_MSG, 15, number, text);
                    };
                    if (resources_from_startd)
                        note(113,
                             "Resources with \"+\" appended to their names have the Total value reported from "
                             "Startd.\n");
                    if (resource_generated)
                        note(153, "Resources with \"<\" appended to their names were created automatically.\n");
                    if (some_startd_is_down)
                        note(111, "Talvo_startd daemons of machines with \"#\" appended to their names are down.\n");
                } else {
                    dprintfx(CMD_MSG, 15, 207,
                             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                             MyName, "consumable resources");
                }
                break;
            case MCMS:
                if (any(recs, count, true)) {
                    for (int i = 0; i < count; ++i) {
                        if (i == 0) DisplayMCMFormat(nullptr);
                        DisplayMCMFormat(recs[i]);
                    }
                } else {
                    dprintfx(CMD_MSG, 15, 207,
                             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                             MyName, "MCMs");
                }
                break;
            default: break;
        }
        // Sends out the rows before the summary that follows them.
        printer.flush();
        status_out = nullptr;
        if (summary) {
            NewLine();
            DisplaySummary(entries, archs, notListed, resourceManager);
        }
        // The records own their texts, so each is emptied before its own memory is freed, and the
        // array goes last.
        for (int i = 0; i < count; ++i) {
            FreeMachStatusShort(recs[i]);
            std::free(recs[i]);
        }
        std::free(recs);
    }
    // Both calls accept null, which is what they get when no summary was made; this one also
    // resets the counters of the tally.
    FreeArchOpsysSummary(archs);
    FreeMachStatusSummary(entries);
    // The answer is released once nothing reads its machines any more. The region and long
    // listings above end with the same three steps, and a new way out of this function needs them
    // too.
    src.release();
    free_list(o.hosts);
    return cmd_frame_end();
}
