/*
 * Works on a user's files for the schedd, which talks to it through standard input and output. One
 * run passes through two stages of the same program: with -i it takes a credential from the pipe,
 * becomes that user and executes itself again with -f; with -f it re-parses a job command file, or
 * sends, receives, copies or deletes files. The options must be read before the streams are made,
 * and both before startThreads picks the stage. The operation flags, the two streams and the
 * running status are shared by the methods. Temporary names are also kept in plain buffers, so
 * that a signal can remove the files.
 */
#include "programs/tquserproxy/UserProxy.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tq_build_info.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/security/UserSwitch.h"
#include "tqrapi/stream/PipedNetFile.h"

// The signal handler gets no object, so it finds the running proxy here. The constructor sets it;
// the destructor clears it only while it still points to that object, so a later proxy is not
// lost.
TqUserProxy* TqUserProxy::theTqUserProxy = nullptr;

namespace {

constexpr uint64_t kCat = 0x83; // catalogued, written always
constexpr int kSet = 56;

// The temporary files a signal must remove: the receive's and the
// re-parse's.  Plain buffers, so that the handler reads them safely.
char g_tmp[2][PATH_MAX];

// errno's text into a 128-byte buffer.
string errnoText(int err) {
    char buf[128];
    // This form of strerror_r returns a pointer that need not point into buf, so the text must be
    // read through t; buf may stay unwritten.
    const char* t = strerror_r(err, buf, sizeof buf);
    return string(t ? t : "");
}

// The directory part of a path ("." when it has none).
string directoryOf(const string& path) {
    const char* p = path.c_str();
    // Callers put their temporary file in this directory, so that the later rename stays within
    // one file system. "/home/u/out" gives "/home/u", "/out" gives "/" and "out" gives ".".
    const char* slash = std::strrchr(p, '/');
    if (!slash) return string(".");
    if (slash == p) return string("/");
    return string(p, static_cast<int>(slash - p));
}

// A new file made from a template of "<dir>/<pid>.XXXXXX": open with
// O_RDWR | O_CREAT | O_EXCL (mkstemp never takes an existing file) and
// given `mode`.  -1 with errno; `path` holds the name tried.
int makeTemporary(const string& dir, int slot, mode_t mode, string& path) {
    // For directory /home/u and process 1234 the template is "/home/u/1234.XXXXXX"; mkstemp
    // replaces the six X's in place, which is why a writable copy with its own NUL is made below.
    std::string t = std::string(dir.c_str()) + "/" + std::to_string(getpid()) + ".XXXXXX";
    // A length equal to PATH_MAX is refused too, because the terminating NUL must still fit into a
    // g_tmp entry; otherwise the name recorded there would be cut and the handler would unlink
    // another path.
    if (t.size() >= PATH_MAX) {
        path = t.c_str();
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    path = buf.data();
    if (fd < 0) return -1;
    // The name is recorded before anything else can fail, so that a SIGTERM from here on removes
    // the file. A negative slot records nothing.
    if (slot >= 0) std::snprintf(g_tmp[slot], sizeof g_tmp[slot], "%s", buf.data());
    // mkstemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
    // umask.
    if (fchmod(fd, mode) != 0) {
        // unlink and close may change errno, and the caller reports the reason from it, so it is
        // kept across the clean-up.
        int e = errno;
        unlink(buf.data());
        if (slot >= 0) g_tmp[slot][0] = '\0';
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace

uint64_t tq_userproxy_debug_flags(const char* text) {
    // Only these two names are handed to the parser; D_FULLDEBUG turns on every bit. A null text,
    // as getenv gives for an unset variable, yields 0.
    static constexpr TqDebugName kNames[] = {{"D_ALWAYS", D_ALWAYS}, {"D_FULLDEBUG", ~0ULL}};
    return text ? tq_parse_debug_flags(text, kNames) : 0;
}

// The words stand in a fixed order: "-p", submit directory, job number, schedd host, step count,
// executable, routing code and, optionally, "-w" or "-rw". On a refusal *why gets the reason, when
// the caller wants one, and *out is left as it was.
bool tq_userproxy_parse_words(const std::vector<std::string>& words, TqReparseFields* out, string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (words.size() < 7 || words.size() > 8 || words[0] != "-p")
        return fail("the re-parse request needs \"-p\" and six fields (and an operation word)");
    // This loop must come before the numbers are read: number looks at the first character of a
    // word without testing for an empty one. The length limit also guarantees that each field fits
    // the FIELD_MAX + 1 buffers that initialize fills.
    for (const std::string& w : words) {
        if (w.empty()) return fail("a field of the re-parse request is empty");
        if (w.size() > static_cast<size_t>(TqUserProxy::FIELD_MAX)) return fail("a re-parse field is too long");
        if (w.find('\n') != std::string::npos) return fail("a field of the re-parse request holds a newline");
    }
    auto number = [](const std::string& w, int* v) {
        size_t i = (w[0] == '-' || w[0] == '+') ? 1 : 0;
        // Eleven characters are enough for "-2147483648", the longest plain int, and too few to
        // overflow strtoll. A lone sign has no digit after it and is refused here.
        if (i >= w.size() || w.size() > 11) return false;
        for (; i < w.size(); ++i)
            if (w[i] < '0' || w[i] > '9') return false;
        long long x = std::strtoll(w.c_str(), nullptr, 10);
        // Ten digits can still exceed an int: "2147483648" passes the length and digit tests and
        // is refused here, so the cast below does not change the value.
        if (x < INT32_MIN || x > INT32_MAX) return false;
        *v = static_cast<int>(x);
        return true;
    };
    int jobid = 0, steps = 0, code = 0;
    if (!number(words[2], &jobid) || !number(words[4], &steps) || !number(words[6], &code))
        return fail("a number of the re-parse request is not one");
    if (steps < 0) return fail("the step count of the re-parse request is negative");
    if (words.size() == 8 && words[7] != "-w" && words[7] != "-rw")
        return fail("the operation word of the re-parse request is not -w or -rw");
    // Nothing is stored until every check has passed, so a caller never sees a half-filled
    // request.
    out->submitCwd = words[1].c_str();
    out->scheddHost = words[3].c_str();
    out->executable = words[5].c_str();
    out->operation = words.size() == 8 ? words[7].c_str() : "";
    out->jobid = jobid;
    out->steps = steps;
    out->code = code;
    return true;
}

bool tq_userproxy_parse_fields(const char* text, TqReparseFields* out, string* why) {
    if (!text) {
        if (why) *why = "no re-parse string";
        return false;
    }
    // The one-string form, words at single blanks: a field with a blank in
    // it would shift every field after it, so the count and the numbers
    // must come out right (the schedd sends the fields as arguments of
    // their own, which may hold blanks).
    std::vector<std::string> words;
    std::string s = text;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(' ', b);
        // Two blanks in a row give an empty word, which tq_userproxy_parse_words then refuses. "-p
        // /home/u 12 host 2 a.out 7 -w" gives eight words, the last of them the operation.
        words.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // The count is tested here as well as in tq_userproxy_parse_words, so that the reason can
    // mention the blanks: a field with a blank in it is the likely cause in this form.
    if (words.size() < 7 || words.size() > 8 || words[0] != "-p") {
        if (why) *why = "the re-parse string needs \"-p\" and six fields (and an operation word), blank-separated";
        return false;
    }
    return tq_userproxy_parse_words(words, out, why);
}

TqUserProxy::TqUserProxy() : TqSingleNetProcess(8) { theTqUserProxy = this; }

TqUserProxy::~TqUserProxy() {
    // The files go first, because removeTmpFile needs the path in tmpJcf_, which is freed next. A
    // run that ends through exit leaves by _exit and does not come here, so exit does its own
    // removal.
    removeTmpFile();
    delete[] tmpJcf_;
    delete[] scheddHost_;
    delete[] submitCwd_;
    delete[] executableName_;
    readList_.clear();
    writeList_.clear();
    deleteList_.clear();
    delete in_;
    delete out_;
    if (parsedJob_) parsedJob_->rel_ref(TQ_FUNC);
    if (theTqUserProxy == this) theTqUserProxy = nullptr;
}

string TqUserProxy::prefix() const {
    string p = shortName_;
    p += ": ";
    return p;
}

void TqUserProxy::markTemporary(int slot, const char* path) {
    // Slot 0 belongs to the file being received or copied, slot 1 to the re-parse's command file.
    // Clearing an entry means zeroing its first byte, the one byte the signal handler tests.
    if (slot < 0 || slot > 1) return;
    if (!path) {
        g_tmp[slot][0] = '\0';
        return;
    }
    std::snprintf(g_tmp[slot], sizeof g_tmp[slot], "%s", path);
}

int TqUserProxy::main(int argc, char** argv) {
    int rc = TqSingleNetProcess::main(argc, argv);
    if (rc != 0) {
        // exit comes back when an exit is already under way, so the return after it is needed to
        // keep startThreads from running after a failed start.
        exit(rc);
        return rc;
    }
    startThreads();
    exit(0);
    return 0;
}

int TqUserProxy::initialize(int argc, char** argv) {
    programPath_ = argv && argv[0] ? argv[0] : "tquserproxy";
    const char* slash = std::strrchr(programPath_.c_str(), '/');
    shortName_ = slash ? slash + 1 : programPath_.c_str();
    // The process leaves the session it was started in and has no controlling terminal any more.
    // The result is not tested: setsid fails for a process that already leads its group, and the
    // run goes on.
    setsid();
    umask(0);
    if (argc < 2) usage();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        dprintfx(D_TRACE, "%s: argv[%d] = %s.\n", TQ_METHOD, i, a);
        // An argument without a leading '-' is passed over. Each option below refuses the flags it
        // cannot go with, looking only at those already set, so the order of the arguments
        // matters.
        if (a[0] != '-') continue;
        const size_t len = std::strlen(a);
        switch (a[1]) {
            case 'i':
                if (opFlags_ & OP_SECOND) usage();
                opFlags_ |= OP_BECOME_USER;
                break;
            case 'f':
                if (opFlags_ & OP_BECOME_USER) usage();
                opFlags_ |= OP_SECOND;
                break;
            case 'd':
                if (opFlags_ & (OP_WRITE | OP_READ)) usage();
                opFlags_ |= OP_DELETE;
                break;
            case 'w':
                if (opFlags_ & (OP_DELETE | OP_READ)) usage();
                opFlags_ |= OP_WRITE;
                dprintfx(D_TRACE, "setting copy_file_write\n");
                break;
            case 'r':
                // "-rw" is the only option that sets both flags: "-r" after "-w", or "-w" after
                // "-r", ends in the usage. Both flags together mean a copy on this host and not a
                // transfer through the pipe.
                if (len == 3) {
                    if (a[2] != 'w' || (opFlags_ & OP_DELETE)) usage();
                    opFlags_ |= OP_READ | OP_WRITE;
                } else {
                    if (opFlags_ & (OP_DELETE | OP_WRITE)) usage();
                    opFlags_ |= OP_READ;
                }
                break;
            case 'p': {
                // "-p" must come before a read or delete option, since those flags are refused
                // here. operationWords keeps to this by putting "-p" first.
                if (opFlags_ & (OP_DELETE | OP_READ)) usage();
                opFlags_ |= OP_PARSE;
                // A second "-p" replaces the fields of the first, so the old buffers are freed;
                // deleting the null pointers of a first "-p" does nothing.
                delete[] submitCwd_;
                delete[] scheddHost_;
                delete[] executableName_;
                submitCwd_ = new char[FIELD_MAX + 1]();
                scheddHost_ = new char[FIELD_MAX + 1]();
                executableName_ = new char[FIELD_MAX + 1]();
                TqReparseFields f;
                string why;
                // "-p" and its fields as arguments of their own (and the
                // operation word), or the older one-string form.
                int last = i;
                bool ok;
                if (len == 2) {
                    std::vector<std::string> words{"-p"};
                    int j = i + 1;
                    // At most six words are taken after "-p", whatever they look like, so a
                    // directory named "-d" stays a field. When the arguments run out early, the
                    // count is short and tq_userproxy_parse_words refuses the request.
                    for (; j < argc && words.size() < 7; ++j) words.emplace_back(argv[j]);
                    // Only "-w" and "-rw" are taken as the eighth word. Another option, such as
                    // "-r" or "-d", is left for the outer loop, because last then stays at the
                    // sixth field.
                    if (j < argc && (std::strcmp(argv[j], "-w") == 0 || std::strcmp(argv[j], "-rw") == 0))
                        words.emplace_back(argv[j++]);
                    last = j - 1;
                    ok = tq_userproxy_parse_words(words, &f, &why);
                } else {
                    dprintfx(D_TRACE, "Received argv[%d] %s\n", i, a);
                    ok = tq_userproxy_parse_fields(a, &f, &why);
                }
                if (!ok) {
                    dprintfx(D_FAIL, "%s: %s.\n", TQ_METHOD, why.c_str());
                    usage();
                }
                // The parser has refused fields longer than FIELD_MAX, so none of these copies is
                // cut.
                std::snprintf(submitCwd_, FIELD_MAX + 1, "%s", f.submitCwd.c_str());
                std::snprintf(scheddHost_, FIELD_MAX + 1, "%s", f.scheddHost.c_str());
                std::snprintf(executableName_, FIELD_MAX + 1, "%s", f.executable.c_str());
                jobid_ = f.jobid;
                stepCount_ = f.steps;
                routingCode_ = f.code;
                dprintfx(D_TRACE, "Received %s %s %d %s %d %s %d %s\n", "-p", submitCwd_, jobid_, scheddHost_,
                         stepCount_, executableName_, routingCode_, f.operation.c_str());
                if (strcmpx(f.operation.c_str(), "-w") == 0) {
                    if (opFlags_ & (OP_DELETE | OP_READ)) usage();
                    opFlags_ |= OP_WRITE;
                    dprintfx(D_TRACE, "setting copy_file_write\n");
                } else if (strcmpx(f.operation.c_str(), "-rw") == 0) {
                    if (opFlags_ & OP_DELETE) usage();
                    opFlags_ |= OP_READ | OP_WRITE;
                    dprintfx(D_TRACE, "setting copy_file_read and copy_file_write\n");
                }
                // The fields are data: what they hold is not an option.
                i = last;
                break;
            }
            case 'v':
                printVersion(shortName_.c_str());
                exit(0);
                break;
            default: usage();
        }
    }
    return 0;
}

void TqUserProxy::usage() {
    // The text goes to standard error because standard output carries the stream to the schedd.
    // The option loop tests nothing after a call to this method: it counts on exit ending the
    // process, here with status 2.
    std::fprintf(stderr, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", shortName_.c_str());
    std::fprintf(stderr, "This binary should only ever be invoked by the Talvo_schedd daemon.\n");
    exit(2);
}

int TqUserProxy::config() {
    // The log is bound to standard error before anything is written, since descriptor 1 belongs to
    // the schedd's stream and a log line there would corrupt a record.
    Printer* p = new TqPrinter(new PrinterToStderr(), D_ALWAYS);
    Printer::setDefPrinter(p);
    char host[256] = {0};
    // One byte less than the buffer is offered: gethostname need not terminate a name it cuts, and
    // the zeroed last byte then ends the string.
    if (gethostname(host, sizeof host - 1) == 0) hostName_ = host;
    initStdIO();
    if (opFlags_ & OP_BECOME_USER) {
        p->setName(" tquserproxy(-i) ");
        // The first stage reads the cluster configuration (as root): the
        // programs' directory and the command debug setting.
        auto* cfg = new TqConfig();
        if (cfg->readLogged(myName()) != 0)
            dprintfx(D_FAIL, "%s: The configuration cannot be read; the defaults are used.\n", shortName_.c_str());
        string bin = TqConfig::clusterValue("BIN", TQ_DEFAULT_BIN).c_str();
        // This replaces the path taken from argv[0]: becomeUser executes the second stage from the
        // configured directory, however the first one was called. shortName_, used in the
        // messages, still comes from argv[0].
        programPath_ = bin;
        programPath_ += "/tquserproxy";
        commandDebug_ = TqConfig::clusterValue("COMMAND_DEBUG").c_str();
        p->set_debug_flags(tq_userproxy_debug_flags(commandDebug_.c_str()));
    } else {
        // The second stage takes its debug setting from the first.
        p->setName(" tquserproxy(-f) ");
        // becomeUser passes this variable only when the setting is not empty. Without it getenv
        // gives null and the flags become 0.
        p->set_debug_flags(tq_userproxy_debug_flags(std::getenv("TQ_COMMAND_DEBUG")));
    }
    return 0;
}

void TqUserProxy::sigtermSignalHandler(int) {
    // Only what is safe in a handler: write, unlink, _exit.
    static const char line[] = "Received SIGTERM, exiting...\n";
    ssize_t w = write(2, line, sizeof line - 1);
    (void)w;
    TqUserProxy* p = theTqUserProxy;
    // When exit is already running, the handler returns and lets it finish its clean-up and leave
    // with its own status. Otherwise the flag is set, both recorded files are removed, and the
    // process ends with 15, the number of SIGTERM.
    if (p && p->exiting_) return;
    if (p) p->exiting_ = 1;
    for (auto& t : g_tmp)
        if (t[0]) unlink(t);
    _exit(15);
}

void TqUserProxy::set_sigs() {
    struct sigaction sa;
    // The present action is read first, so that its other flags are kept. SA_RESTART lets an
    // interrupted read or write on the pipe go on after a handler that returned; without
    // SA_RESETHAND the handler stays in place for a second signal.
    sigaction(SIGTERM, nullptr, &sa);
    sa.sa_flags |= SA_RESTART;
    sa.sa_flags &= ~SA_RESETHAND;
    sa.sa_handler = sigtermSignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a schedd that went away fails instead of killing.
    signal(SIGPIPE, SIG_IGN);
}

void TqUserProxy::exit(int status) {
    // The flag makes a second call return at once, and it also tells the SIGTERM handler to leave
    // the clean-up to this one.
    if (exiting_) return;
    exiting_ = 1;
    atExit();
    tq_log_flush();
    // _exit writes out no stdio buffers, so what is still in them must be flushed before it.
    std::fflush(nullptr);
    // No exit hooks or static destructors: they might wait on locks that
    // the interrupted code holds.
    _exit(status);
}

void TqUserProxy::atExit() {
    if (theTqUserProxy) theTqUserProxy->removeTmpFile();
}

int TqUserProxy::removeTmpFile() {
    // The result is that of the last unlink tried, and 0 when there was no name. tmpFileName_ is
    // emptied after its removal, while tmpJcf_ is kept, so a later call tries that path again and
    // may answer -1 for a file already gone.
    int rc = 0;
    if (!tmpFileName_.empty()) {
        rc = unlink(tmpFileName_.c_str());
        tmpFileName_ = "";
    }
    markTemporary(0, nullptr);
    if (tmpJcf_) {
        rc = unlink(tmpJcf_);
        markTemporary(1, nullptr);
    }
    return rc;
}

void TqUserProxy::initStdIO() {
    // Streams from an earlier call are dropped first, so the method can run again; on the first
    // call there must be null pointers here.
    delete in_;
    delete out_;
    inDesc_ = new FileDesc(0, false);
    outDesc_ = new FileDesc(1, false);
    // No time-out: the proxy waits as long as the schedd keeps the pipe.
    inDesc_->set_timeout(0);
    outDesc_->set_timeout(0);
    in_ = new TqStream(inDesc_, true);
    out_ = new TqStream(outDesc_, true);
    in_->set_timeout(0);
    out_->set_timeout(0);
    in_->setRemoteVersion(204);
    out_->setRemoteVersion(204);
    // The two directions never change: descriptor 0 is only decoded and descriptor 1 only encoded.
    // The methods below set the direction again before they route.
    in_->decode();
    out_->encode();
}

std::vector<std::string> TqUserProxy::operationWords() const {
    std::vector<std::string> w;
    if (opFlags_ & OP_PARSE) {
        // This is the reverse of initialize: the second stage must read the same operation back
        // from these words. Each field is an argument of its own, so a directory with a blank in
        // it arrives whole. A re-parse with a copy gives eight words, from "-p" to "-rw".
        w = {"-p",
             submitCwd_ ? submitCwd_ : "",
             std::to_string(jobid_),
             scheddHost_ ? scheddHost_ : "",
             std::to_string(stepCount_),
             executableName_ ? executableName_ : "",
             std::to_string(routingCode_)};
    }
    // Both flags are tested together first; testing OP_READ alone earlier would turn "-rw" into
    // "-r" and lose the write.
    if ((opFlags_ & OP_READ) && (opFlags_ & OP_WRITE))
        w.emplace_back("-rw");
    else if (opFlags_ & OP_READ)
        w.emplace_back("-r");
    else if (opFlags_ & OP_WRITE)
        w.emplace_back("-w");
    else if (opFlags_ & OP_DELETE)
        w.emplace_back("-d");
    return w;
}

string TqUserProxy::operationString() const {
    string op;
    if (opFlags_ & OP_PARSE) {
        // Three fields of at most FIELD_MAX characters, three ints of at most 11 and the blanks
        // fit with room to spare. The result is one line for the log; the second stage is started
        // from operationWords.
        char buf[4 * (FIELD_MAX + 1) + 64];
        std::snprintf(buf, sizeof buf, "-p %s %d %s %d %s %d", submitCwd_ ? submitCwd_ : "", jobid_,
                      scheddHost_ ? scheddHost_ : "", stepCount_, executableName_ ? executableName_ : "", routingCode_);
        op = buf;
    }
    const char* word = nullptr;
    if ((opFlags_ & OP_READ) && (opFlags_ & OP_WRITE))
        word = "-rw";
    else if (opFlags_ & OP_READ)
        word = "-r";
    else if (opFlags_ & OP_WRITE)
        word = "-w";
    else if (opFlags_ & OP_DELETE)
        word = "-d";
    if (word) {
        if (!op.empty()) op += " ";
        op += word;
    }
    return op;
}

// ---- the first stage ------------------------------------------------------

void TqUserProxy::becomeUser(string& message) {
    // Success does not return: the second stage takes the place of this process. Whoever gets
    // control back has a failure, and message holds its reason.
    dprintfx(D_DAEMON, "Reading user credential from stdin.\n");
    in_->decode();
    Element* e = nullptr;
    status_ &= Element::route_decode(*in_, e);
    auto* cred = dynamic_cast<Credential*>(e);
    // Three things must hold: the decoding worked, the element has the expected sub-type, and it
    // really is a Credential. An element of another kind was still allocated and is released
    // before the return.
    if (!status_ || !e || e->sub_type() != 18 || !cred) {
        if (e) tq_release_element(e);
        dprintfToBuf(message, kCat, kSet, 45, "%s7288-870 Cannot read the user credentials from the Schedd.\n",
                     prefix().c_str());
        return;
    }
    // The credential's fields are never logged: only its user's name.
    string text;
    // The identity is changed step by step, and the first step that fails ends the sequence: it
    // fills message with its own catalogue number, releases the credential and returns, so no
    // later step runs with half an identity.
    int rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, shortName_.c_str(), text);
        dprintfToBuf(message, kCat, kSet, 46, "%s7288-871 Cannot set the uid for the specified user on %s. %s\n",
                     prefix().c_str(), hostName_.c_str(), text.c_str());
        tq_release_element(e);
        return;
    }
    rc = cred->setCredentials();
    if (rc != 0) {
        cred->errorMsg(rc, shortName_.c_str(), text);
        dprintfToBuf(message, kCat, kSet, 47, "%s7288-872 Cannot set the user credentials. %s\n", prefix().c_str(),
                     text.c_str());
        tq_release_element(e);
        return;
    }
    cred->mailMsg(shortName_.c_str(), text);
    if (!text.empty()) dprintfx(D_ALWAYS, "%s", text.c_str());

    // The environment vector holds a pointer into this string, so the string must live until
    // tqsetpenv has been called.
    std::string debugEnv = std::string("TQ_COMMAND_DEBUG=") + commandDebug_.c_str();
    std::vector<char*> env;
    env.push_back(const_cast<char*>("USRENVIRON:"));
    if (!commandDebug_.empty()) env.push_back(debugEnv.data());
    env.push_back(nullptr);

    // The process is to lead its own group. The result is not tested, since setsid in initialize
    // may already have made it a leader.
    setpgid(0, getpid());
    rc = cred->setGroups();
    if (rc != 0) {
        cred->errorMsg(rc, shortName_.c_str(), text);
        dprintfToBuf(message, kCat, kSet, 48, "%s7288-873 Cannot set the groups for the specified user on %s. %s\n",
                     prefix().c_str(), hostName_.c_str(), text.c_str());
        tq_release_element(e);
        return;
    }
    rc = cred->setProcessCredentials(256);
    if (rc != 0) {
        cred->errorMsg(rc, shortName_.c_str(), text);
        dprintfToBuf(message, kCat, kSet, 49,
                     "%s7288-874 Cannot set the process credentials for the specified user on %s. %s\n",
                     prefix().c_str(), hostName_.c_str(), text.c_str());
        tq_release_element(e);
        return;
    }
    std::vector<std::string> words = operationWords();
    // The vector points into programPath_ and words, so neither may change before the call. "-f"
    // makes the new image take the second stage, and the null ends the list.
    std::vector<char*> argv{const_cast<char*>(programPath_.c_str()), const_cast<char*>("-f")};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    dprintfx(D_TRACE, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, operation = %s.\n", TQ_METHOD, argv[0],
             argv[1], operationString().c_str());
    string user = cred->userName;
    // A successful exec throws away this image together with its unwritten log lines, so they are
    // flushed first.
    tq_log_flush();
    tqsetpenv(user.c_str(), 9, env.data(), argv.data());
    // Reaching this line means that the exec failed. errno is saved before the release of the
    // credential can change it.
    int err = errno;
    tq_release_element(e);
    dprintfToBuf(message, kCat, kSet, 50, "%s7288-875 The exec of %s failed, errno = %ld (%s).\n", prefix().c_str(),
                 programPath_.c_str(), static_cast<long>(err), errnoText(err).c_str());
    dprintfx(D_ALWAYS, "%s: %s\n", TQ_METHOD, message.c_str());
}

void TqUserProxy::firstStage() {
    string message;
    becomeUser(message);
    dprintfx(D_ALWAYS, "(QELMOR) %s: %s", TQ_METHOD, message.c_str());
    out_->encode();
    // The schedd waits for one flag whichever stage answers: 0 with a message from here, or 1 from
    // the second stage once it runs as the user.
    int notReady = 0;
    if (!out_->route(notReady) || !out_->route(message) || !out_->endofrecord(TRUE))
        dprintfx(D_FAIL, "%s: Unable to send not-ready-to-read flag to Schedd.\n", TQ_METHOD);
    exit(1);
}

void TqUserProxy::startThreads() {
    // firstStage and secondStage both end the process themselves. Without -i or -f nothing is done
    // and the status is 0.
    if (opFlags_ & OP_BECOME_USER) {
        firstStage();
        return;
    }
    if (opFlags_ & OP_SECOND) secondStage();
    exit(0);
}

// ---- the second stage -----------------------------------------------------

void TqUserProxy::secondStage() {
    static const char* fn = TQ_METHOD;
    // The second stage acts as the user only: run as root (not through the
    // first stage) it refuses, as the first stage does.
    if (getuid() == 0 || geteuid() == 0) {
        string message;
        dprintfToBuf(message, kCat, kSet, 46, "%s7288-871 Cannot set the uid for the specified user on %s. %s\n",
                     prefix().c_str(), hostName_.c_str(), "The second stage does not run as root.");
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, message.c_str());
        // The refusal has the same form as the first stage's, 0 and then the message in one
        // record, so the schedd reads both alike.
        int notReady = 0;
        out_->encode();
        if (out_->route(notReady) && out_->route(message)) out_->endofrecord(TRUE);
        exit(1);
    }
    dprintfx(D_TRACE, "(QELMOR) %s: Writing ready flag to Schedd.\n", fn);
    out_->encode();
    // This record is the other half of the first stage's answer: 1 says that the change of user
    // and the exec worked. No message follows it.
    int ready = 1;
    if (!out_->route(ready) || !out_->endofrecord(TRUE)) {
        dprintfx(D_FAIL, "%s: Unable to send ready-to-read flag to Schedd.\n", fn);
        exit(4);
    }
    if (opFlags_ & OP_PARSE) {
        dprintfx(D_TRACE, "(QELMOR) %s: Calling parseUsersJCF.\n", fn);
        string message;
        int rc = parseUsersJCF(message);
        if (rc != 0) {
            dprintfx(D_FAIL, "(QELMOR) %s: parseUsersJCF failed, rc = %d.\n", fn, rc);
            // A failed re-parse ends the run before a file list is read; parseUsersJCF has already
            // tried to send its job flag. The system keeps only the low eight bits of the status,
            // so -1 is seen as 255 and -2 as 254.
            exit(rc);
        }
    }
    // A "-p" without an operation word is complete once the job object has been sent; waiting for
    // file lists here would block on the pipe.
    if (!(opFlags_ & (OP_READ | OP_WRITE | OP_DELETE))) {
        dprintfx(D_TRACE, "Calling exit\n");
        exit(0);
    }
    // ack is 1 when the operation succeeded, 0 when it failed with a text for the schedd, and
    // negative when the stream itself broke. code becomes the exit status and names the failed
    // operation: 8 the file lists, 10 the copy, 12 the sending, 14 the receiving, 16 the deletion.
    int ack = 1, code = 0;
    string message;
    dprintfx(D_TRACE, "Calling getFileLists\n");
    if (!getFileLists(message)) {
        code = 8;
        ack = 0;
    } else if ((opFlags_ & OP_READ) && (opFlags_ & OP_WRITE)) {
        ack = localFileCopy(message);
        if (ack <= 0) code = 10;
    } else if (opFlags_ & OP_READ) {
        ack = writeFilesToPipe(message);
        if (ack <= 0) code = 12;
    } else if (opFlags_ & OP_WRITE) {
        ack = readFilesFromPipe(message);
        if (ack <= 0) code = 14;
    } else if (opFlags_ & OP_DELETE) {
        ack = deleteFiles(message);
        if (ack <= 0) code = 16;
    }
    dprintfx(D_TRACE, "Sending acknowledgement(%d).\n", ack);
    out_->encode();
    bool sent = out_->route(ack) != 0;
    // Only an ack of 0 is followed by the message in the record. For a broken stream the text goes
    // to the log alone, so the record then holds just the number.
    if (ack == 0) {
        if (sent) {
            dprintfx(D_TRACE, "Sending acknowledgement message (%s).\n", message.c_str());
            sent = out_->route(message) != 0;
        } else {
            dprintfx(D_FAIL, "%s", message.c_str());
        }
    } else if (ack < 0) {
        dprintfx(D_FAIL, "%s", message.c_str());
    }
    if (!sent || !out_->endofrecord(TRUE)) dprintfx(D_FAIL, "%s: Unable to send acknowledgement to Schedd.\n", fn);
    dprintfx(D_TRACE, "Calling exit\n");
    exit(code);
}

int TqUserProxy::getFileLists(string& message) {
    static const char* fn = TQ_METHOD;
    status_ = 1;
    in_->decode();
    // in_ is moved on to the next record once, for the lists together: with -rw the names to read
    // and the names to write follow each other without another skip. The first list that fails
    // stops the reading.
    in_->skiprecord();
    if (opFlags_ & OP_READ) {
        dprintfx(D_FAIL, "Reading names of files to read.\n");
        status_ &= tq_route_item(*in_, readList_);
    }
    if (status_ && (opFlags_ & OP_WRITE)) {
        dprintfx(D_FAIL, "%s: Reading names of files to write.\n", fn);
        status_ &= tq_route_item(*in_, writeList_);
    }
    if (status_ && (opFlags_ & OP_DELETE)) {
        dprintfx(D_FAIL, "Reading names of files to delete.\n");
        status_ &= tq_route_item(*in_, deleteList_);
    }
    if (!status_) {
        dprintfToBuf(message, kCat, kSet, 38, "%s7288-863 Cannot read vector of filenames from the Schedd.\n",
                     prefix().c_str());
        dprintfx(D_FAIL, "(QELMOR) %s: %s", fn, message.c_str());
    }
    return status_;
}

namespace {

// Appends a catalogued text, formatted, to the operation's message.
#define TQ_APPEND_CATALOGUED(message, number, ...)            \
    do {                                                      \
        string part_;                                         \
        dprintfToBuf(part_, kCat, kSet, number, __VA_ARGS__); \
        (message) += part_;                                   \
    } while (0)

// The explanation of a transfer error into the message, and the result it
// gives: -1 for a broken stream (status 1), else 0.
int explainError(TqError* e, string& message) {
    message += e->explain();
    message += "\n";
    int r = e->status() == 1 ? -1 : 0;
    // The errors are thrown as pointers made with new, so whoever catches one must delete it; here
    // that is done after its text and status have been read.
    delete e;
    return r;
}

} // namespace

int TqUserProxy::writeFilesToPipe(string& message) {
    static const char* fn = TQ_METHOD;
    // Files go one at a time, and the first failure ends the loop: later names are not tried. An
    // empty list answers 1.
    int result = 1;
    for (int i = 0; i < readList_.size() && result > 0; ++i) {
        const string name = readList_[i];
        int flag = 1;
        FileDesc* file = FileDesc::open(name.c_str(), O_RDONLY);
        if (!file) {
            int err = errno;
            TQ_APPEND_CATALOGUED(message, 43, "%s7288-868 Cannot open the input file %s, errno = %ld (%s).\n",
                                 prefix().c_str(), name.c_str(), static_cast<long>(err), errnoText(err).c_str());
            // The flag is still sent for a file that cannot be opened, so the schedd does not wait
            // for its bytes. The text follows later, with the acknowledgement that secondStage
            // sends.
            flag = 0;
            result = 0;
        }
        dprintfx(D_TRACE, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name.c_str());
        out_->encode();
        bool sent = out_->route(flag) && out_->endofrecord(TRUE);
        if (!sent) {
            dprintfx(D_FAIL, "%s: Unable to send ready to send flag to Schedd for file %s.\n", fn, name.c_str());
            result = 0;
        }
        if (sent && result == 1) {
            dprintfx(D_TRACE, "%s: Step 3: Writing file %s.\n", fn, name.c_str());
            // The ready flag is out by now; in_ is moved on to the next record before the transfer
            // starts to use both streams.
            in_->skiprecord();
            PipedNetFile pf(name, file, nullptr, in_, out_);
            try {
                pf.sendFile();
            } catch (TqError* e) {
                result = explainError(e, message);
            }
        }
        // The transfer object, which uses this descriptor, has already gone out of scope. A file
        // that could not be opened leaves a null pointer, which delete ignores.
        delete file;
    }
    return result;
}

int TqUserProxy::readFilesFromPipe(string& message) {
    static const char* fn = TQ_METHOD;
    // The exit path (exit, the SIGTERM handler) removes a temporary file
    // that a receive leaves behind.
    int result = 1;
    for (int i = 0; i < writeList_.size() && result > 0; ++i) {
        const string dest = writeList_[i];
        int ack = 1, flag = 1;
        string tmp;
        // The bytes go to a temporary file beside the destination and take its name only when they
        // are complete, so a broken transfer leaves the old destination as it was.
        int fd = makeTemporary(directoryOf(dest), 0, 0700, tmp);
        FileDesc* file = nullptr;
        if (fd >= 0) {
            // tmpFileName_ serves the removal on a normal exit; makeTemporary has already put the
            // same name in slot 0 for the signal handler.
            tmpFileName_ = tmp;
            file = new FileDesc(fd, true);
            dprintfx(D_FAIL, "%s: Writing temp file %s for dest file %s.\n", fn, tmp.c_str(), dest.c_str());
            in_->skiprecord();
        } else {
            int err = errno;
            TQ_APPEND_CATALOGUED(
                message, 41, "%s7288-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                prefix().c_str(), tmp.c_str(), dest.c_str(), static_cast<long>(err), errnoText(err).c_str());
            flag = 0;
            result = 0;
        }
        dprintfx(D_TRACE, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.c_str());
        out_->encode();
        bool sent = out_->route(flag) && out_->endofrecord(TRUE);
        if (!sent) {
            dprintfx(D_FAIL, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", fn, dest.c_str());
            result = 0;
        }
        if (sent && result == 1) {
            PipedNetFile pf(tmp, file, nullptr, in_, out_);
            try {
                pf.receiveFile();
                // The rename is tried only after a successful sync, so the destination is not
                // replaced by a file whose bytes could not be written out.
                if (file->sync() != 0 || rename(tmp.c_str(), dest.c_str()) != 0) {
                    int err = errno;
                    char buf[2048];
                    std::snprintf(buf, sizeof buf, "%s cannot rename %s to %s. errno = %d. (%s).\n", shortName_.c_str(),
                                  tmp.c_str(), dest.c_str(), err, errnoText(err).c_str());
                    message += buf;
                    ack = 0;
                    result = 0;
                }
            } catch (TqError* e) {
                result = explainError(e, message);
            }
        }
        if (file) {
            delete file; // closes it
            // After a failure this removes the partial file. After a successful rename the
            // temporary name no longer exists, so the unlink fails without effect and only the
            // recorded names are cleared.
            removeTmpFile();
        }
        dprintfx(D_TRACE, "Sending acknowledgement(%d).\n", ack);
        out_->encode();
        // status_ gathers the results over the whole loop: once a send has failed it stays 0, and
        // neither a message nor an end of record is tried for later acknowledgements.
        status_ &= out_->route(ack);
        if (ack == 0) {
            if (status_) {
                dprintfx(D_TRACE, "Sending acknowledgement message (%s).\n", message.c_str());
                status_ &= out_->route(message);
            } else {
                dprintfx(D_FAIL, "%s", message.c_str());
            }
        }
        if (!status_ || !(status_ &= out_->endofrecord(TRUE)))
            dprintfx(D_FAIL, "%s: Unable to send acknowledgement to Schedd.\n", fn);
    }
    return result;
}

int TqUserProxy::localFileCopy(string& message) {
    static const char* fn = TQ_METHOD;
    // Source and destination belong together by index, so lists of different lengths are refused
    // before a file is touched.
    if (readList_.size() != writeList_.size()) {
        TQ_APPEND_CATALOGUED(message, 39,
                             "%s7288-864 The number of source files %d does not match the number of destination files "
                             "%d.\n",
                             "", readList_.size(), writeList_.size());
        dprintfx(D_FAIL, "(QELMOR) %s: %s", fn, message.c_str());
        return 0;
    }
    int lastFailed = -1;
    std::vector<bool> written(static_cast<size_t>(readList_.size()), false);
    for (int i = 0; i < readList_.size(); ++i) {
        // A file copied onto itself needs no work. Its entry in written stays false, so the undo
        // below cannot delete the source.
        if (strcmpx(readList_[i].c_str(), writeList_[i].c_str()) == 0) continue;
        try {
            directCopy(readList_[i], writeList_[i]);
            written[static_cast<size_t>(i)] = true;
        } catch (TqError* e) {
            message += e->explain();
            delete e;
            // A failure does not stop the loop; the later pairs are still tried and their errors
            // added to the message. With four pairs of which only index 1 fails, the undo removes
            // the destination of index 0, and those of 2 and 3 stay.
            lastFailed = i;
        }
    }
    if (lastFailed < 0) return 1;
    // The copies up to the last failure are taken back; only files this run
    // wrote are removed: a destination whose copy failed still holds what
    // it held before.
    for (int i = 0; i <= lastFailed; ++i)
        if (written[static_cast<size_t>(i)]) unlink(writeList_[i].c_str());
    return 0;
}

void TqUserProxy::directCopy(const string& source, const string& destination) {
    static const char* fn = TQ_METHOD;
    dprintfx(D_FAIL, "%s: Copying source file, %s, to destination file, %s.\n", fn, source.c_str(),
             destination.c_str());
    mode_t mode = 0600;
    struct stat sb;
    // The destination gets the source's permissions with the set-user and set-group bits but not
    // the sticky bit: 04755 stays 04755, 01777 becomes 0777. If stat fails, the mode is 0600.
    if (stat(source.c_str(), &sb) == 0) mode = sb.st_mode & 06777;
    int in = ::open(source.c_str(), O_RDONLY);
    if (in < 0) {
        int err = errno;
        throw new TqError(err, 1, nullptr, "%s is unable to open input file %s, errno = %ld (%s).\n",
                          shortName_.c_str(), source.c_str(), static_cast<long>(err), errnoText(err).c_str());
    }
    string tmp;
    // The mode goes on once the bytes are in: a write clears the set-id
    // bits of a file.
    int out = makeTemporary(directoryOf(destination), 0, 0600, tmp);
    if (out < 0) {
        int err = errno;
        close(in);
        throw new TqError(
            err, 1, nullptr, "%s is unable to open output file %s (temporary for %s), errno = %ld (%s).\n",
            shortName_.c_str(), tmp.c_str(), destination.c_str(), static_cast<long>(err), errnoText(err).c_str());
    }
    // Every failure after the temporary file exists goes through here, and the throw means it
    // never returns to the copy loop. The error object is built from the saved errno before the
    // call, so the clean-up cannot change what is reported.
    auto fail = [&](TqError* e) {
        unlink(tmp.c_str());
        markTemporary(0, nullptr);
        close(in);
        close(out);
        throw e;
    };
    dprintfx(D_FAIL, "%s: Created temporary file, %s, for initial output.\n", fn, tmp.c_str());
    lseek(in, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        // A signal that arrives before any byte was read is no error, so the read is simply tried
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int err = errno;
            fail(new TqError(err, 1, nullptr,
                             "%s encountered an error trying to read file %s, rc = %d, errno = %ld (%s).\n",
                             shortName_.c_str(), source.c_str(), static_cast<int>(r), static_cast<long>(err),
                             errnoText(err).c_str()));
        }
        if (r == 0) break;
        ssize_t w = write(out, buf, static_cast<size_t>(r));
        if (w != r) {
            // A short write leaves errno unset, so it is reported as a full device: 1000 bytes
            // written out of 4096 count as ENOSPC and fail the copy.
            int err = w < 0 ? errno : ENOSPC;
            fail(new TqError(err, 1, nullptr,
                             "%s encountered an error trying to write file %s (temporary for %s), rc = %d, errno = "
                             "%ld (%s).\n",
                             shortName_.c_str(), tmp.c_str(), destination.c_str(), static_cast<int>(w),
                             static_cast<long>(err), errnoText(err).c_str()));
        }
    }
    dprintfx(D_FAIL, "%s: Renaming temporary file, %s, to destination file, %s.\n", fn, tmp.c_str(),
             destination.c_str());
    // The order matters: the mode is set and the bytes are on disk before the new name replaces
    // the old file. The first step that fails skips the rest, so the destination is then left
    // alone.
    if (fchmod(out, mode) != 0 || fsync(out) != 0 || rename(tmp.c_str(), destination.c_str()) != 0) {
        int err = errno;
        fail(new TqError(err, 1, nullptr, "%s cannot rename %s to %s. errno = %d.\n", shortName_.c_str(), tmp.c_str(),
                         destination.c_str(), err));
    }
    // The temporary name is gone after the rename, so the signal handler has nothing left to
    // remove.
    markTemporary(0, nullptr);
    close(in);
    close(out);
}

int TqUserProxy::deleteFiles(string& message) {
    if (deleteList_.size() == 0) return 1;
    int result = 1;
    for (int i = 0; i < deleteList_.size(); ++i) {
        // A failure does not end the loop: the remaining files are still deleted, and message
        // collects one line for each that failed. A file that is already missing counts as a
        // failure.
        if (unlink(deleteList_[i].c_str()) != 0) {
            int err = errno;
            TQ_APPEND_CATALOGUED(message, 40, "%s7288-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                                 deleteList_[i].c_str(), err, errnoText(err).c_str());
            result = 0;
        }
    }
    return result;
}

// ---- the re-parse ------------------------------------------------------------

int TqUserProxy::parseUsersJCF(string&) {
    static const char* fn = TQ_METHOD;
    status_ = 1;
    // jobFlag is what the schedd is told: 1 the job object follows, 2 the file could not be
    // received, parsed or verified, 3 the step count differs. result is for the caller, which uses
    // any value but 0 as the exit status.
    int jobFlag = 1, result = 0;
    std::string base = "/tmp/tq_proxy_UJCF." + std::to_string(getpid());
    std::string t = base + ".XXXXXX";
    delete[] tmpJcf_;
    // The buffer has just the size of the template with its NUL. That is enough for the real name
    // too, because mkstemp changes only the six X's and not the length.
    tmpJcf_ = new char[t.size() + 1];
    std::memcpy(tmpJcf_, t.c_str(), t.size() + 1);
    if (receiveUsersJCF(tmpJcf_) != 0) {
        dprintfx(D_FAIL, "(QELMOR) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        jobFlag = 2;
        result = -2;
    } else {
        dprintfx(D_TRACE,
                 "(QELMOR) parseUsersJCF: Calling tqparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submitCwd_, jobid_, scheddHost_, executableName_, 1);
        std::ifstream f(tmpJcf_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        TqJcf jcf;
        std::string error;
        int rc = tqparseM(ss.str(), &jcf, &error);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: %s\n", shortName_.c_str(), error.c_str());
            dprintfx(D_FAIL, "(QELMOR) parseUsersJCF: Error occurred during the parsing of the job.\n");
            jobFlag = 2;
            result = rc;
        } else {
            TqJcfContext ctx;
            // The context names the executable field from the request as the command file's path,
            // not the temporary copy that was parsed.
            ctx.jcfPath = executableName_;
            ctx.submitDir = submitCwd_;
            ctx.submitHost = hostName_.c_str();
            ctx.scheddHost = scheddHost_;
            ctx.jobNumber = jobid_;
            ctx.uid = static_cast<int>(getuid());
            ctx.gid = static_cast<int>(getgid());
            struct passwd pw, *res = nullptr;
            std::vector<char> buf(16384);
            // pw points into buf, so the name is copied while buf still exists. A user without an
            // entry, or with one too large for the buffer, leaves ctx.user as it was; the group
            // below is handled the same way.
            if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) ctx.user = pw.pw_name;
            struct group gr, *gres = nullptr;
            std::vector<char> gbuf(16384);
            if (getgrgid_r(getgid(), &gr, gbuf.data(), gbuf.size(), &gres) == 0 && gres) ctx.group = gr.gr_name;
            ctx.remote = 1;
            Job* job = Job::allocate();
            // This reference is given back at once when the verification fails. Otherwise
            // parsedJob_ takes it over and the destructor releases it.
            job->get_ref(fn);
            if (tqparseV(jcf, ctx, job, &error) != 0) {
                dprintfx(D_ALWAYS, "%s: %s\n", shortName_.c_str(), error.c_str());
                dprintfx(D_FAIL, "(QELMOR) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
                jobFlag = 2;
                result = -1;
                job->rel_ref(fn);
            } else {
                parsedJob_ = job;
                // The command file may have changed since the request was made. A job with another
                // number of steps than "-p" announced is not sent back, though parsedJob_ keeps
                // it.
                if (job->steps().size() != stepCount_) {
                    dprintfx(D_FAIL,
                             "(QELMOR) parseUsersJCF: The step count %d of the new job object does not match the "
                             "original step count %d\n",
                             job->steps().size(), stepCount_);
                    jobFlag = 3;
                    result = -1;
                }
            }
        }
    }
    dprintfx(D_TRACE, "%s: Removing temporary JCF file %s\n", fn, tmpJcf_);
    // The text is no longer needed once it is parsed. A missing file is not logged: when mkstemp
    // failed, tmpJcf_ still holds the bare template.
    if (unlink(tmpJcf_) != 0 && errno != ENOENT)
        dprintfx(D_FAIL, "%s: unlink of %s failed, errno = %d (%s)\n", fn, tmpJcf_, errno, errnoText(errno).c_str());
    markTemporary(1, nullptr);
    dprintfx(D_TRACE, "%s: Writing ready to send job flag %d to Schedd.\n", fn, jobFlag);
    out_->encode();
    if (!out_->route(jobFlag) || !out_->endofrecord(TRUE)) {
        dprintfx(D_FAIL, "%s: Unable to send ready to receive flag to Schedd for job object.\n", fn);
        result = -3;
    }
    if (jobFlag == 1) {
        dprintfx(D_TRACE, "(QELMOR) Routing job object for job %s back to schedd\n", parsedJob_->id().c_str());
        out_->encode();
        // The low 24 bits of the routing code are joined to a fixed upper byte: code 7 gives
        // 0x82000007, and -1 gives 0x82FFFFFF, so a negative code cannot disturb that byte.
        out_->setRouteFlag(0x82000000u | (static_cast<unsigned>(routingCode_) & 0xFFFFFFu));
        Element* e = parsedJob_;
        status_ = tq_route_item(*out_, e);
        dprintfx(D_TRACE, "(QELMOR) Done routing job object for job %s back to schedd\n", parsedJob_->id().c_str());
        if (status_) status_ &= out_->endofrecord(TRUE);
        // The flag is cleared again because the same stream later carries the file operation's
        // flags and acknowledgement.
        out_->setRouteFlag(0);
    }
    return result;
}

int TqUserProxy::receiveUsersJCF(const char* path) {
    static const char* fn = TQ_METHOD;
    status_ = 1;
    dprintfx(D_TRACE, "%s: Creating/opening temp file %s.\n", fn, path);
    // mkstemp works on a copy, because path is the caller's tmpJcf_ itself: on a failure that
    // buffer keeps the template for the log line.
    std::vector<char> t(path, path + std::strlen(path) + 1);
    int fd = mkstemp(t.data());
    if (fd < 0) {
        dprintfx(D_FAIL, "%s: The temporary file %s cannot be made, errno = %d (%s).\n", fn, path, errno,
                 errnoText(errno).c_str());
        // Nothing has been sent at this point, so the flag 2 from parseUsersJCF is the schedd's
        // first answer about the file.
        return 1;
    }
    // From here on the caller, the exit path and the signal slot work with the real name; without
    // this copy they would look for a file that ends in X's.
    std::memcpy(tmpJcf_, t.data(), t.size());
    markTemporary(1, tmpJcf_);
    if (fchmod(fd, 0700) != 0) dprintfx(D_FAIL, "%s: fchmod of %s failed.\n", fn, tmpJcf_);
    // The descriptor is closed when this object goes out of scope, so the file is closed before
    // parseUsersJCF opens it again by name.
    FileDesc file(fd, true);
    int result = 0;
    dprintfx(D_TRACE, "%s: Writing ready to receive flag %d to Schedd.\n", fn, 1);
    out_->encode();
    int ready = 1;
    status_ &= out_->route(ready);
    if (status_) status_ &= out_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_FAIL, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", fn, tmpJcf_);
        result = 1;
    } else {
        dprintfx(D_TRACE, "%s: Calling receiveFile.\n", fn);
        in_->decode();
        in_->skiprecord();
        PipedNetFile pf(string(tmpJcf_), &file, nullptr, in_, out_);
        try {
            // A size limit is passed here, unlike in readFilesFromPipe, because parseUsersJCF
            // reads the whole file into memory afterwards.
            pf.receiveFile(TQ_JCF_MAX_BYTES);
        } catch (TqError* e) {
            dprintfx(D_FAIL, "%s: Error receiving file %s. errno = %d\n", fn, tmpJcf_, e->code());
            dprintfx(D_FAIL, "%s\n", e->explain().c_str());
            delete e;
            result = 1;
        }
    }
    in_->skiprecord();
    return result;
}
