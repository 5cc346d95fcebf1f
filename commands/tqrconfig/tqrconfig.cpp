// tqrconfig: the configuration database tool.
//
//   tqrconfig -i [-q] [-f files] [-t topology]   point the master configuration
//                                                file at the database and load it
//   tqrconfig [-h hosts] -d keywords ...          show keywords of the database
//   tqrconfig [-h hosts] -c keyword=value ...     change them
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "commands/tqrconfig/TqrConfigCmd.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigKeys.h"
#include "config/MasterConfigFile.h"
#include "config/TqPaths.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/cmdapi/TqrConfig.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqGetOpt.h"
#include "tqrdbapi/DBConnection.h"

namespace {

const char* const kName = "tqrconfig";
// The DSN location file and the shipped sample configuration.
const char* const kDsnLocation = "/etc/talvoren/cfgloc";
const char* const kSampleConfig = "/opt/zorvanetq/Talvo/resmgr/full/samples/Talvo_config.l";

// Set by shortUsage and read by main when cmd_frame_start answers 0, so that a run which ended in
// the short usage exits with 1 and one which ended in the extended help exits with 0.
bool g_short_usage = false;

void shortUsage() {
    g_short_usage = true;
    dprintfx(CMD_MSG, 61, 21,
             "%1$s: Usage: tqrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
             "{-d keywords ... | -c keyword=value ...}\n",
             kName);
}

void extendedUsage() {
    dprintfx(CMD_MSG, 61, 22,
             "%1$s: Usage: tqrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
             "{-d keywords ... | -c keyword=value ...}\n\n            Options:\n\n            -?  Provides a short "
             "usage message.\n\n            -H  Provides extended help information.\n\n            -v  Outputs the "
             "name of the command, release number, service level,\n            service level date, and operating "
             "system used to build the command.\n\n            -q  Quiet mode for initialization database "
             "procedure.\n\n            -i  Initializes the configuration database.\n\n            -f "
             "config_file_list\n\n            Is a blank-delimited list of configuration files which are used\n      "
             "      to initialize the database\n\n            -t topology_file\n\n            Specifies an Vorpex "
             "Cluster Configuration file.\n\n            -h hostlist\n\n            Is a blank-delimited list of "
             "machines.\n\n            -d keywords\n\n            Displays the value set for the specified keywords "
             "for the machines set in the\n            -h option. If no machine is specified, the value of the "
             "default\n            machine is displayed.\n\n            -c keyword=value\n\n            Changes the "
             "value of the keyword to the new value provided. The change applies\n            to machines specified "
             "by the -h option. If no machine is specified, the change\n            applies to the default "
             "machine.\n",
             kName);
}

// Exits with 1, while the other usage errors go through usageExit and exit with 255. Scripts can
// tell the two apart, so keep the codes different.
void incompatible(const char* a, const char* b) {
    dprintfx(CMD_MSG, 1, 30, "%1$s: 7261-038 The %2$s option and the %3$s option are not compatible.\n", kName, a, b);
    shortUsage();
    std::exit(1);
}

[[noreturn]] void usageExit() {
    shortUsage();
    std::exit(255);
}

// What parse found on the command line. Once parse returns, mode is 0, 1 or 2: a line with none of
// -i, -c and -d ends in usageExit, so the starting -1 does not get past it. q is left out of
// count, so "-q" alone is a usage error.
struct Options {
    int mode = -1; // 0 -i, 1 -c, 2 -d
    bool c = false, d = false, i = false, f = false, h = false, t = false, q = false;
    std::vector<std::string> cList, dList, fList, hList;
    std::string topology;
    int count = 0; // among -c, -d, -f, -h, -i, -t
};

// Copies a null-terminated list; a null list gives an empty vector. The strings are copies, so the
// caller may free the list straight afterwards.
std::vector<std::string> words(char** list) {
    std::vector<std::string> v;
    for (char** p = list; p && *p; ++p) v.emplace_back(*p);
    return v;
}

// The reverse of words: the result is on the heap and goes back through free_list. calloc leaves
// each unfilled slot null, so the list is properly terminated at every step. That is what lets
// free_list take a half-filled list when a strdup fails, and it also supplies the closing null in
// the extra slot.
char** toList(const std::vector<std::string>& v) {
    char** list = static_cast<char**>(std::calloc(v.size() + 1, sizeof(char*)));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i)
        if (!(list[i] = strdup(v[i].c_str()))) {
            free_list(list);
            return nullptr;
        }
    return list;
}

// Fills *o or ends the process; there is no error return. Conflicts between -i, -c and -d are
// caught while reading, whichever comes first, and the rules that need the whole line are checked
// after the loop.
void parse(int argc, char** argv, Options* o) {
    TqGetOpt opts(argc, argv, "qit:f^h^d^c^");
    (void)opts.check_valid_optlist();
    int letter = 0, rc;
    while ((rc = opts.next(&letter)) != TqGetOpt::END) {
        if (rc != TqGetOpt::OPTION || letter == '@') usageExit();
        // Takes the word list of the current option. The words are copied before freelist gives
        // the parser's list back, and an option without words is a usage error.
        auto list = [&]() {
            std::vector<std::string> v = words(opts.list());
            opts.freelist();
            if (v.empty()) usageExit();
            return v;
        };
        switch (letter) {
            case 'q': o->q = true; break;
            case 'i':
                if (o->c) incompatible("-i", "-c");
                if (o->d) incompatible("-i", "-d");
                o->i = true;
                o->mode = 0;
                ++o->count;
                break;
            case 't':
                if (!opts.value() || !*opts.value()) usageExit();
                o->t = true;
                o->topology = opts.value();
                ++o->count;
                break;
            case 'f':
                o->fList = list();
                o->f = true;
                ++o->count;
                break;
            case 'h':
                o->hList = list();
                o->h = true;
                ++o->count;
                break;
            case 'd':
                if (o->c) incompatible("-d", "-c");
                if (o->i) incompatible("-i", "-d");
                o->dList = list();
                o->d = true;
                o->mode = 2;
                ++o->count;
                break;
            case 'c':
                if (o->d) incompatible("-d", "-c");
                if (o->i) incompatible("-i", "-c");
                o->cList = list();
                o->c = true;
                o->mode = 1;
                ++o->count;
                break;
            default: usageExit();
        }
    }
    // -f and -t only make sense with -i, and -h only with -c or -d. For example "-h n1" alone has
    // count 1 but neither c nor d, so it ends here, and so does "-i -h n1".
    if (o->count == 0 || ((o->f || o->t) && !o->i) || (o->h && !o->c && !o->d)) usageExit();
    // The shell may have cut one item into several words, so the words of -c are joined and split
    // again at "=". For example the four words "A", "=", "x", "y" become the single item "A = x y
    // ". The pointers in w refer to the strings of cList, so cList may be replaced only after
    // strings_convert has returned.
    if (o->c) {
        std::vector<char*> w;
        for (std::string& s : o->cList) w.push_back(s.data());
        w.push_back(nullptr);
        char** items = strings_convert(w.data(), '=');
        if (!items) usageExit();
        o->cList = words(items);
        free_list(items);
    }
}

// A signal arrived: what the run changed is undone, then exit 1.
MasterFileState* g_state = nullptr;
// Called by initialise between its steps, at points where the run can end without leaving a step
// half done. The master file is rolled back only when this run wrote it and the load has not yet
// succeeded. With -c and -d the handler ends the process itself, so this check is not used there.
void stopIfSignalled() {
    if (!g_signal) return;
    if (g_state && g_state->changed) file_rollback(g_state);
    atexit_cleanup_tmp_config();
    std::exit(1);
}

// The report of a tqr_config answer other than 0.
void reportRc(int rc, TqError* err) {
    tq_error(err, 1);
    // The first four groups tell the user what went wrong; the remaining codes are written only
    // under D_JOBQUEUE. The caller still returns the low byte of rc, so a failure without a
    // message of its own here shows in the exit code, for example -5 as 251.
    switch (rc) {
        case -2:
        case -4: dprintfx(CMD_MSG, 61, 3, "%1$s: A database operation was not successful.\n", dprintf_command()); break;
        case -3:
            dprintfx(CMD_MSG, 59, 13,
                     "%1$s: 7293-013 Configuration errors were found when checking the configuration data.\n", kName);
            break;
        case -10:
            dprintfx(D_ALWAYS | D_PLAIN,
                     "%1$s: 7348-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                     "retry.\n",
                     kName, "libodbc.so");
            break;
        case -11:
            dprintfx(CMD_MSG, 59, 17,
                     "%1$s: 7293-017 A value for the keyword TalvoDB is not specified in the master configuration "
                     "file.\n",
                     kName);
            break;
        case -1:
        case -5:
        case -6:
        case -7:
        case -8:
        case -9:
        case -12:
        case -13:
        case -14: dprintfx(D_JOBQUEUE, "Ret %d from tqr_config.\n", rc); break;
        default: dprintfx(D_JOBQUEUE, "Unknown return code %d from tqr_config.\n", rc); break;
    }
}

// Any failure of stat counts as "not there", including a directory that cannot be searched or a
// link whose target is missing.
bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Runs "-i" and returns the exit code. The master file is pointed at the database before the
// database is tried, because tqr_config is given no DSN. From that point on, a failed connection,
// a refused question, a failed load or a signal has to put the old text back.
int initialise(const Options& o) {
    if (geteuid() != 0 || getegid() != 0) {
        dprintfx(CMD_MSG, 32, 31, "%1$s: 7288-615 The %2$s command must be run as root.\n", kName, "-i");
        return 255;
    }
    // Static because g_state keeps its address for stopIfSignalled, and the pointer outlives this
    // call.
    static MasterFileState st;
    g_state = &st;
    const std::string cfgloc = tq_fixed_path(kDsnLocation);
    dprintfx(D_JOBQUEUE, "DEBUG - Extract DSN from file %s ...\n", cfgloc.c_str());
    std::string dsn = get_dsn(cfgloc);
    if (!dsn.empty())
        dprintfx(D_JOBQUEUE, "DEBUG - %s is configured in cfgloc file.\n", dsn.c_str());
    else
        dprintfx(D_JOBQUEUE, "DEBUG - No DSN found in cfglog file.\n");

    st.path = tq_master_config_path();
    struct stat sb;
    // The mode and owner are noted before anything is written, since each write replaces the file
    // by a rename and they must be put on the new one. The mask drops the file type: 0100640
    // becomes 0640. A missing file is no error and keeps the default mode 0644; other stat
    // failures end the run with nothing changed.
    if (stat(st.path.c_str(), &sb) == 0) {
        st.existed = true;
        st.mode = sb.st_mode & 07777;
        st.uid = sb.st_uid;
        st.gid = sb.st_gid;
    } else if (errno != ENOENT) {
        dprintfx(CMD_MSG | 0x80, 1, 22, "%1$s: 7261-030 Cannot stat file %2$s.\n", kName, st.path.c_str());
        return 1;
    }
    dprintfx(D_JOBQUEUE, "DEBUG - The Talvoren master configuration file %s.\n",
             st.existed ? "exists" : "does not exist");

    // What the file says before this run changes it.
    std::string text, why, fileDb, fileConfig;
    bool haveConfig = false;
    if (st.existed) {
        if (!tq_read_trusted_master_text(st.path, &text, &sb, &why)) {
            dprintfx(D_ALWAYS | D_PLAIN, "%s: %s\n", kName, why.c_str());
            return 1;
        }
        dprintfx(D_JOBQUEUE, "DEBUG - Checking if TalvoDB is configured in %s ...\n", st.path.c_str());
        config_value_in(text, "TalvoDB", &fileDb);
        // TalvoConfig has to be read now, because point_master_at comments its lines out further
        // down. fileConfig then still holds the list of files to load. A TalvoConfig line without
        // a value counts as absent.
        haveConfig = config_value_in(text, "TalvoConfig", &fileConfig) && !fileConfig.empty();
    }
    // The DSN location file wins; TalvoDB in the master file is used only when that gives no name.
    // An empty value and "none" in any case mean that no database is named. Nothing has been
    // written yet, so the return needs no rollback.
    if (dsn.empty()) {
        if (!st.existed || fileDb.empty() || strcasecmp(fileDb.c_str(), "none") == 0) {
            dprintfx(D_JOBQUEUE, "DEBUG - TalvoDB is not configured or configured to none.\n");
            dprintfx(CMD_MSG, 59, 11,
                     "%1$s: 7293-011 No Data Source Name (DSN) was provided to identify the database which will "
                     "contain Talvoren database tables.\n",
                     kName);
            return 1;
        }
        dprintfx(D_JOBQUEUE, "DEBUG - TalvoDB is configured.\n");
        dsn = fileDb;
    }
    // No rollback on failure: point_master_at leaves the file as it was. That is why the message
    // "The database was not initialized." is printed here by hand for an existing file, where
    // file_rollback would otherwise print it.
    if (!point_master_at(&st, dsn, haveConfig, &why)) {
        if (!st.existed) {
            dprintfx(CMD_MSG, 1, 55, "%1$s: 7261-409 unable to create file %2$s.\n", kName, st.path.c_str());
        } else {
            dprintfx(D_ALWAYS | D_PLAIN, "%s: %s\n", kName, why.c_str());
            dprintfx(CMD_MSG, 61, 2, "%1$s: The database was not initialized.\n", dprintf_command());
        }
        return 1;
    }
    stopIfSignalled();

    // The database.
    DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    // The pool exists even when no connection could be made, so the count of available connections
    // is what shows whether the DSN works. From here on the master file may already be changed, so
    // the error exits roll it back.
    if (!pool || pool->availableCount() == 0) {
        dprintfx(CMD_MSG, 59, 1, "%1$s: 7293-001 Cannot connect to the database defined by the DSN stanza %2$s.\n",
                 kName, dsn.c_str());
        DBConnectionPool::terminate();
        file_rollback(&st);
        return 255;
    }
    auto* tx = new TxObject(pool);
    if (!tx->hasConnection()) {
        dprintfx(CMD_MSG, 59, 2, "%1$s: 7293-002 Cannot get a connection from the database connection pool.\n", kName);
        delete tx;
        DBConnectionPool::terminate();
        file_rollback(&st);
        return 255;
    }
    tx->setAutoCommit(false);
    TTQ_Cluster cluster;
    cluster.setColumnMask(1);
    // One query for a cluster row decides whether the database already holds configuration data.
    // Any answer other than 0, whatever its reason, is taken as "no data" and leads to the message
    // that tables are being created.
    const bool present = tx->query(cluster, nullptr, false) == 0;
    // The transaction object goes first, while the pool it was built on still exists; terminate
    // then ends the pool.
    delete tx;
    DBConnectionPool::terminate();
    if (present) {
        if (o.q) {
            dprintfx(CMD_MSG, 61, 6,
                     "The database specified, %1$s, already contains Talvoren configuration data.\nAll configuration "
                     "data in the Talvoren tables is replaced.\n",
                     dsn.c_str());
        } else {
            dprintfx(CMD_MSG, 61, 5,
                     "The database specified, %1$s, already contains Talvoren configuration data.\nDo you want to "
                     "replace the Talvoren configuration data? (y/n): ",
                     dsn.c_str());
            int yes = read_answer(stdin);
            // This check must come before the test of the answer. A signal that breaks the read
            // makes read_answer return 0, as "n" does, and without the check the run would end
            // with exit code 0 instead of 1.
            stopIfSignalled();
            if (!yes) {
                file_rollback(&st);
                return 0;
            }
        }
    } else {
        dprintfx(CMD_MSG, 61, 4, "Talvoren tables are being created in the %1$s database.\n", dsn.c_str());
    }
    stopIfSignalled();

    // The files to load.
    std::vector<std::string> files = o.fList;
    // The sources are tried in order and the first that gives a file wins: -f, the old TalvoConfig
    // value, Talvo_config in the home directory of the user "talvo", and last the shipped sample.
    if (files.empty() && haveConfig) files = tq_split_config_list(fileConfig);
    if (files.empty()) {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // getpwnam_r returns 0 for an unknown user as well and then leaves res null, so both are
        // tested. pw_dir points into buf, which is why the path is built as a string inside this
        // block.
        if (getpwnam_r("talvo", &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
            std::string home = std::string(res->pw_dir) + "/Talvo_config";
            if (exists(home)) files.push_back(home);
        }
    }
    if (files.empty() && exists(tq_fixed_path(kSampleConfig))) files.push_back(tq_fixed_path(kSampleConfig));
    // What the user is asked to confirm, one name to a line. For a converted topology it shows the
    // name given with -t, not the temporary file that is really loaded.
    std::string listText;
    for (const std::string& f : files) listText += f + "\n";
    if (o.t) {
        if (!make_tmp_configs(tq_fixed_path("/tmp/Talvo_config"), tq_fixed_path("/tmp/Talvo_admin"))) {
            dprintfx(CMD_MSG, 1, 55, "%1$s: 7261-409 unable to create file %2$s.\n", kName,
                     tq_fixed_path("/tmp/Talvo_config").c_str());
            file_rollback(&st);
            return 1;
        }
        // Registered as soon as the files exist, so that later exits through std::exit or a return
        // from main remove them too. A further call is harmless, since only files that exist are
        // removed.
        std::atexit(atexit_cleanup_tmp_config);
        // The answer counts converted stanzas. The generated file goes to the end of the list,
        // after the files chosen above, and so adds to them instead of replacing them.
        if (gen_tmp_configs(o.topology.c_str(), topology_config, topology_admin) > 0) {
            files.emplace_back(topology_config);
            listText += o.topology + "\n";
        } else {
            // Nothing converted: the empty files are not kept.
            atexit_cleanup_tmp_config();
        }
    }
    stopIfSignalled();
    if (files.empty()) {
        dprintfx(CMD_MSG, 59, 12, "%1$s: 7293-012 No configuration files are found for initializing the database.\n",
                 dprintf_command());
        return 0;
    }
    if (!o.q) {
        dprintfx(CMD_MSG, 61, 7,
                 "Initializing configuration data in the Talvoren tables from the following file or files:\n%1$s\n"
                 "Continue? (y/n): ",
                 listText.c_str());
        int yes = read_answer(stdin);
        stopIfSignalled();
        if (!yes) {
            file_rollback(&st);
            atexit_cleanup_tmp_config();
            return 0;
        }
    } else {
        dprintfx(CMD_MSG, 61, 8,
                 "Initializing configuration data in the Talvoren tables from the following file or files:\n%1$s\n",
                 listText.c_str());
    }

    // Gives back the library that main opened with DBLibrary::init; this function's own pool and
    // transaction are already gone.
    DBLibrary::release();
    char** list = toList(files);
    if (!list) {
        dprintfx(CMD_MSG, 1, 9, "%1$s: 7261-010 Unable to allocate memory.\n", kName);
        file_rollback(&st);
        return 255;
    }
    TqError* err = nullptr;
    char** answers = nullptr;
    // While tqr_config runs, the default printer is severe_printer. out_printer must be back
    // before reportRc or the completion message, which would otherwise go to the wrong printer.
    Printer::setDefPrinter(severe_printer);
    int rc = tqr_config(TQR_INTERFACE_LEVEL, 0, list, &answers, nullptr, &err);
    Printer::setDefPrinter(out_printer);
    free_list(list);
    tqr_config_free_answers(answers);
    if (rc != 0) {
        reportRc(rc, err);
        file_rollback(&st);
    } else {
        tq_error(err, 0);
        dprintfx(CMD_MSG, 61, 1, "%1$s: The database initialization has completed.\n", kName);
        // The file now belongs to the loaded database: a signal from here on
        // does not undo it.
        st.changed = false;
        if (chmod(st.path.c_str(), st.mode) != 0)
            dprintfx(D_ALWAYS | D_PLAIN, "%s: cannot set the mode of %s: %s\n", kName, st.path.c_str(),
                     std::strerror(errno));
    }
    // The loaded files are no longer needed, whether the load worked or not. A signal that came
    // during a successful load is noticed only in the next check: the exit code is then 1, but the
    // master file stays as it is because changed was cleared.
    atexit_cleanup_tmp_config();
    stopIfSignalled();
    // The exit code is the low byte of the answer, for example 254 for -2 and 245 for -11.
    return rc & 0xff;
}

// Runs "-d" and "-c", which differ only in the list and the mode handed to tqr_config and in
// whether answers are printed. It does not write the master file and so needs no rollback, which
// is why a signal may end the process at any moment here.
int displayOrChange(const Options& o) {
    const std::string path = tq_master_config_path();
    std::string text, why, db;
    struct stat sb;
    if (!exists(path) || !tq_read_trusted_master_text(path, &text, &sb, &why)) {
        dprintfx(CMD_MSG, 26, 115, "%1$s: 7288-355 Error processing configuration file. %2$s\n", kName, "Talvo.cfg");
        return 255;
    }
    // db is only tested, not passed on: the check gives a clear message before tqr_config is
    // called at all.
    if (!config_value_in(text, "TalvoDB", &db) || db.empty()) {
        dprintfx(CMD_MSG, 59, 17,
                 "%1$s: 7293-017 A value for the keyword TalvoDB is not specified in the master configuration "
                 "file.\n",
                 kName);
        return 255;
    }
    // Without -h the request is for the host name "default". In print_answers that name has no
    // host prefix, so "default:A=1" is shown as "A = 1".
    char** hosts = toList(o.h ? o.hList : std::vector<std::string>{"default"});
    char** list = toList(o.mode == 1 ? o.cList : o.dList);
    if (!hosts || !list) {
        dprintfx(CMD_MSG, 1, 9, "%1$s: 7261-010 Unable to allocate memory.\n", kName);
        return 255;
    }
    DBLibrary::release();
    TqError* err = nullptr;
    char** answers = nullptr;
    Printer::setDefPrinter(severe_printer);
    int rc = tqr_config(TQR_INTERFACE_LEVEL, o.mode, list, &answers, hosts, &err);
    Printer::setDefPrinter(out_printer);
    free_list(hosts);
    free_list(list);
    if (rc != 0) {
        reportRc(rc, err);
    } else {
        tq_error(err, 0);
        if (o.mode == 2) print_answers(answers);
    }
    tqr_config_free_answers(answers);
    return rc & 0xff;
}

} // namespace

int main(int argc, char** argv) {
    CmdFrameSpec spec{kName, CMD_NULL_PRINTER, shortUsage, extendedUsage};
    int rc = cmd_frame_start(argc, argv, spec);
    if (rc == 0) return g_short_usage ? 1 : 0;
    if (rc > 0) return 255; // arguments that are not plain text

    Options o;
    parse(argc, argv, &o);

    dbtrace_config(1);
    dbtrace_register(vvdprintf);
    if (!DBLibrary::init(TQ_ODBC_LIBRARY)) {
        dprintfx(D_ALWAYS | D_PLAIN,
                 "%1$s: 7348-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
                 kName, "libodbc.so");
        return 255;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // a read waiting for an answer is broken by the signal
    // Set before the handlers are installed, so that the first signal already finds the right
    // choice. In mode 0 the handler only records the signal and stopIfSignalled acts on it; in
    // modes 1 and 2 it ends the process.
    g_exit_on_signal = o.mode != 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);

    rc = o.mode == 0 ? initialise(o) : displayOrChange(o);
    set_rc(rc);
    cmd_frame_end();
    return rc;
}
