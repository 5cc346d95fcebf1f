/*
 * Turns one command line into one piece of configuration work and an exit code. initialize
 * collects the option bits and the control action, config copies both into a new TqConfigToShm,
 * and run picks removal, master control or refresh from the same bits. They must be called in that
 * order: config copies the options just once, and the work methods use config_ without testing it.
 * Failed work arrives as a thrown TqError pointer, which is explained, deleted and answered with
 * 8.
 */
#include "configurator/Configurator.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "config/ConfigFileReader.h"
#include "config/ConfigKeys.h"
#include "configurator/TqConfigToShm.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

const char* Configurator_cmdName = "Talvo_configurator";

Configurator* Configurator::theConfigurator = nullptr;

Configurator::Configurator() : TqSingleNetProcess(2) {
    theConfigurator = this;
    // The configurator's machine records carry the machine fields.
    Machine::_allocFcn = &TqConfigToShm::allocMachine;
}

Configurator::~Configurator() {
    TqConfig::terminateDBConnectionPool();
    if (config_) config_->setMasterConfig(nullptr);
    // The streams go before the descriptors they were built on. Without "-r" all four are null and
    // the deletes do nothing.
    delete stdinStream_;
    delete stdoutStream_;
    delete stdinDesc_;
    delete stdoutDesc_;
    delete config_;
    Printer::setDefPrinter(nullptr);
    if (theConfigurator == this) theConfigurator = nullptr;
}

const char* Configurator::myName() { return Configurator_cmdName; }

void Configurator::usage() {
    dprintfx(D_ALWAYS | D_PLAIN, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", name_.c_str());
    dprintfx(D_ALWAYS | D_PLAIN, "This binary should only ever be invoked from a Talvoren process. \n");
}

int Configurator::initialize(int argc, char** argv) {
    TqSingleNetProcess::initialize(argc, argv);
    path_ = argc > 0 && argv[0] ? argv[0] : Configurator_cmdName;
    size_t slash = path_.rfind('/');
    // With no slash the whole path is the name; otherwise the part after the last slash, so "a/b"
    // gives "b".
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    dprintf_set_command(name_.c_str());

    opterr = 0;
    optind = 1;
    int c;
    // The leading "+" stops the scan at the first word that is no option, and the ":" after it
    // makes a missing argument come back as ':' instead of '?'. With opterr at 0 getopt prints
    // nothing itself, so the messages below are the ones the user sees.
    while ((c = getopt(argc, argv, "+:crdpsvu:")) != -1) {
        switch (c) {
            case 'c': options_ |= OPT_C; break;
            case 'r': options_ |= OPT_R; break;
            case 'd': options_ |= OPT_D; break;
            case 's': options_ |= OPT_S; break;
            case 'p': options_ |= OPT_P; break;
            case 'u':
                // This assigns where the other options add, so bits collected earlier are dropped
                // and later ones still count: "-r -u stop" ends with 32, "-u stop -r" with 34. An
                // unknown keyword leaves action_ as it was.
                options_ = OPT_U;
                if (strcmp(optarg, "reconfig") == 0)
                    action_ = ACTION_RECONFIG;
                else if (strcmp(optarg, "stop") == 0)
                    action_ = ACTION_STOP;
                else if (strcmp(optarg, "recycle") == 0)
                    action_ = ACTION_RECYCLE;
                break;
            case 'v':
                printVersion(name_.c_str());
                exit(0);
                break;
            case ':': // "-u" without its keyword
                usage();
                exit(2);
                break;
            default: {
                std::string line;
                for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
                dprintfx(D_ALWAYS | D_PLAIN, "%s\n", line.c_str());
                usage();
                exit(2);
            }
        }
    }
    if (optind < argc) { // words that are no option
        std::string line;
        for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
        dprintfx(D_ALWAYS | D_PLAIN, "%s\n", line.c_str());
        usage();
        exit(2);
    }
    return 0;
}

int Configurator::config() {
    TqSingleNetProcess::config();
    config_ = new TqConfigToShm();
    config_->optionSet = options_;
    config_->controlAction = action_;

    // Messages go to standard error because standard output carries the raw records of "-r".
    Printer* p = new Printer(new PrinterToStderr(), 0);
    p->setName(" Talvo_configurator ");
    Printer::setDefPrinter(p);

    if (options_ & OPT_R) initStdIO();
    // A missing record is reported by the work.
    std::shared_ptr<const MasterConfigData> m = config_->masterConfig();
    if (m && (m->sourceFlags & TQ_SOURCE_DATABASE) && !TqConfig::initDBConnectionPool(m->database, 10, 20)) exit(1);
    return 0;
}

void Configurator::set_sigs() {
    // Nothing to catch: a broken pipe to the parent shows as a failed write.
    signal(SIGPIPE, SIG_IGN);
}

void Configurator::initStdIO() {
    stdinDesc_ = new FileDesc(STDIN_FILENO, false);
    stdinStream_ = new TqStream(stdinDesc_, false);
    stdinStream_->decode();
    stdoutDesc_ = new FileDesc(STDOUT_FILENO, false);
    stdoutStream_ = new TqStream(stdoutDesc_, false);
    stdoutStream_->encode();
}

void Configurator::sendRawConfigBuffs(std::vector<datum>& buffers) { config_->sendRawConfigBuffs(buffers); }

bool Configurator::privilegedWorkAllowed() {
    // The real user id is tested, not the effective one, so the answer depends on who started the
    // program even when it runs with root's rights.
    const uid_t ruid = getuid();
    if (ruid == 0) return true;
    std::string user;
    // A user id without a password entry leaves the name empty, and the final loop then matches
    // nobody.
    if (struct passwd* pw = getpwuid(ruid)) user = pw->pw_name;

    std::vector<std::string> admins;
    std::shared_ptr<const MasterConfigData> m = config_->masterConfig();
    if (m && !m->userid.empty()) admins.push_back(m->userid);
    // TALVO_ADMIN: from a current segment, else from the files.
    bool found = false;
    if (m) {
        // A separate reader takes the stanzas, so config_ is not filled by this check.
        TqConfig reader;
        reader.setMasterConfig(m);
        if (TqShmConfig* seg = reader.getShm(0x80000)) {
            if (reader.isUpToDate(*seg) && reader.readFromShm(seg)) {
                if (TqStanza* c = reader.stanzas().find(3, "tq_cluster")) {
                    std::string v;
                    if (c->get("TALVO_ADMIN", &v)) {
                        for (const std::string& n : tq_split_config_list(v)) admins.push_back(n);
                        found = true;
                    }
                }
            }
            reader.releaseShm(seg);
        }
    }
    // The files are read only when the segment gave no TALVO_ADMIN. With a database or server
    // source and no current segment, the master record's userid is the only name left to match.
    if (!found && m && (m->sourceFlags & TQ_SOURCE_FILES)) {
        ConfigFileSet set;
        std::vector<std::string> errors;
        if (tq_config_file_reader(*m).load(m->configFileList(), &set, &errors))
            for (const std::string& n : ConfigKeys(set).talvoAdmin()) admins.push_back(n);
    }
    for (const std::string& a : admins)
        if (!user.empty() && a == user) return true;

    const char* what = (options_ & OPT_D) ? "-d" : (options_ & OPT_U) ? "-u" : "-s";
    dprintfx(D_ALWAYS | D_PLAIN, "%s: Only root or a Talvoren administrator may use the %s option.\n", name_.c_str(),
             what);
    return false;
}

int Configurator::refreshShm() {
    try {
        config_->read();
    } catch (TqError* e) {
        e->explain(1);
        delete e;
        return 8;
    }
    return 0;
}

int Configurator::updateShm() {
    try {
        config_->updateShm();
    } catch (TqError* e) {
        e->explain(1);
        delete e;
        return 8;
    }
    return 0;
}

int Configurator::deleteShm() {
    int sems = 0, shms = 0, rc = 0;
    try {
        // Deregistering comes first because it has to read the segment that the next call removes.
        // If either call throws, the message below still goes out with the counts reached so far,
        // and the answer is 8.
        config_->deregisterLocalHost();
        config_->deleteShm(0, &sems, &shms);
    } catch (TqError* e) {
        e->explain(1);
        delete e;
        rc = 8;
    }
    char host[256] = {0};
    // One byte is kept back so that a name cut short still ends in a zero byte.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 8, 37,
             "%1$s: %2$d Talvoren configuration semaphores and %3$d Talvoren shared memory segments have been "
             "removed from %4$s.\n",
             "tqctl", sems, shms, host);
    return rc;
}

int Configurator::run() {
    // "-s" needs permission but has no work of its own: options 1 and 8 give 9, which passes this
    // check and then falls through to refreshShm. When several bits are set, "-d" wins over "-u".
    if ((options_ & (OPT_D | OPT_U | OPT_S)) && !privilegedWorkAllowed()) return 1;
    if (options_ & OPT_D) return deleteShm();
    if (options_ & OPT_U) return updateShm();
    return refreshShm();
}
