// Printers and the process's default and severe printers.
#include "tqrapi/log/TqPrinter.h"

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "tqrapi/log/TqCatalog.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqopen.h"

// Carries messages from a Printer, which filters, stamps and optionally keeps them in a memory
// ring, to its PrinterObj, which writes them. PrinterToFile adds size-capped rotation and batched
// writing, where a shared background thread flushes the files that have lines waiting. The default
// and severe printers sit in global slots under g_printers, and g_wanted caches the categories the
// default one may want. Locks nest in a fixed order: g_printers before a printer's lock_, and a
// file's lock_ before the batch lock. Code that needs them the other way round releases the first
// before taking the second.
PrinterObj::~PrinterObj() = default;

// ---------------------------------------------------------------- batches

namespace {

// The batched files of the process and the thread that writes what waits
// in them.  Never destroyed: it is used up to the last exit handler.
struct Batches {
    std::mutex lock;
    std::condition_variable wake;
    // Borrowed pointers: a file is listed by setBatched(true) and unlisted by setBatched(false) or
    // its destructor.
    std::vector<PrinterToFile*> files;
    bool flusher = false; // the flushing thread runs in this process
    bool hooked = false;  // exit, fork and abort hooks installed
};
Batches& batches() {
    static Batches* b = new Batches;
    return *b;
}
std::atomic<bool> g_waiting{false}; // some batched file holds lines

// Copies the list and drops the batch lock before touching a file. dprintfx holds a file's lock
// when noteWaiting takes the batch lock, so flushing under the batch lock could deadlock.
void flushAll(bool tryOnly) {
    Batches& b = batches();
    std::vector<PrinterToFile*> files;
    if (tryOnly) {
        if (!b.lock.try_lock()) return;
        files = b.files;
        b.lock.unlock();
    } else {
        std::lock_guard<std::mutex> g(b.lock);
        files = b.files;
    }
    // Cleared before the flushing, not after: a line that starts to wait in a file already flushed
    // sets it again and gets its own round.
    g_waiting.store(false);
    for (PrinterToFile* f : files) f->flushBatch(tryOnly);
}

void flusherLoop() {
    Batches& b = batches();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(b.lock);
            // The predicate covers spurious wakeups and a notification sent before this thread
            // began to wait.
            b.wake.wait(g, [] { return g_waiting.load(); });
        }
        // The lines of the next moments go into the same write.
        std::this_thread::sleep_for(std::chrono::milliseconds(PrinterToFile::kBatchBoundMs));
        flushAll(false);
    }
}

// Without this, lines still in a stdio buffer would be copied into the child and could be written
// by both processes.
extern "C" void flushBeforeFork() { flushAll(false); }
extern "C" void forkedChild() {
    // The child has no flushing thread; the next waiting line starts one.
    batches().flusher = false;
}
extern "C" void flushAtExit() { flushAll(false); }
struct sigaction g_oldAbort;
// Uses tryOnly because the signal may have interrupted a thread that holds one of these locks, and
// waiting for it would hang the dying process.
extern "C" void flushOnAbort(int sig) {
    flushAll(true);
    // abort() goes on to the default action once this returns; any other
    // sender gets the handler that was there before.
    sigaction(sig, &g_oldAbort, nullptr);
    // The signal is blocked while its handler runs, so this one is delivered after the return, to
    // the restored action.
    raise(sig);
}

// A batched file has lines waiting: the thread writes them within the bound.
// Called with the file's lock held (never the other way round).
void noteWaiting() {
    Batches& b = batches();
    std::lock_guard<std::mutex> g(b.lock);
    // Set under the lock the flusher waits with, so the change cannot slip in between its check of
    // the flag and its going to sleep.
    g_waiting.store(true);
    if (!b.flusher) {
        try {
            std::thread(flusherLoop).detach();
            // Set after the thread was made, so a failed start is tried again the next time a file
            // begins to wait.
            b.flusher = true;
        } catch (const std::system_error&) {
            // No thread: the lines go at the next flush point or when the
            // buffer fills.
        }
    }
    b.wake.notify_one();
}

} // namespace

void tq_log_flush() {
    if (g_waiting.load(std::memory_order_relaxed)) flushAll(false);
}

// ---------------------------------------------------------------- files

PrinterToFile::PrinterToFile(FILE* fp, long maxBytes, int closeStream)
    : fp_(fp), close_(closeStream != 0), max_(maxBytes < 0 ? 0 : maxBytes) {
    if (fp_ != nullptr) {
        // The cap counts from the stream's position; ftell answers -1 for a pipe, which counts as
        // 0.
        long pos = ftell(fp_);
        size_ = pos > 0 ? pos : 0;
    }
}

PrinterToFile::PrinterToFile(const char* path, long maxBytes, bool truncate) : max_(maxBytes < 0 ? 0 : maxBytes) {
    std::lock_guard<std::mutex> g(lock_);
    // The name is kept even if the open fails, whereas path_ is set on success alone, so dprintfx
    // does not retry a file that never opened.
    name_ = path;
    openLocked(path, truncate);
}

PrinterToFile::~PrinterToFile() {
    {
        Batches& b = batches();
        std::lock_guard<std::mutex> g(b.lock);
        // Unlisted first, and with the batch lock released before lock_ is taken, to keep the lock
        // order.
        b.files.erase(std::remove(b.files.begin(), b.files.end(), this), b.files.end());
    }
    std::lock_guard<std::mutex> g(lock_);
    if (fp_ != nullptr && close_) fclose(fp_);
    fp_ = nullptr;
}

namespace {

// A log file as a daemon running as root opens it: never through a link,
// and only a regular file or a character device such as /dev/null (a FIFO
// would hold the open or the writes).
FILE* openLogFile(const char* path, bool truncate) {
    int fd = tq_open_checked(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0666,
                             TQ_OPEN_REGULAR | TQ_OPEN_CHAR_DEVICE);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, truncate ? "w" : "a");
    // fdopen takes over the descriptor only when it succeeds.
    if (fp == nullptr) ::close(fd);
    return fp;
}

} // namespace

// Needs lock_ held, except that the caller may be the constructor's own locked scope. The new file
// is opened before the old stream is closed, so a failure leaves the current output in use.
int PrinterToFile::openLocked(const char* path, bool truncate) {
    if (path == nullptr || *path == '\0') return -1;
    FILE* fp = openLogFile(path, truncate);
    if (fp == nullptr) return -1;
    if (fp_ != nullptr && close_) fclose(fp_);
    fp_ = fp;
    close_ = true;
    path_ = path;
    struct stat st;
    // Text already in an appended file counts towards the cap.
    size_ = (fstat(fileno(fp_), &st) == 0) ? static_cast<long>(st.st_size) : 0;
    return 0;
}

int PrinterToFile::open(char* name) {
    std::lock_guard<std::mutex> g(lock_);
    int rc = openLocked(name, false);
    if (rc == 0 && name_.empty()) name_ = name;
    return rc;
}

bool PrinterToFile::ok() {
    std::lock_guard<std::mutex> g(lock_);
    return fp_ != nullptr;
}

FILE* PrinterToFile::get_fp() {
    std::lock_guard<std::mutex> g(lock_);
    // The stream is still owned here, and a later rotation or open can close it, so callers should
    // not keep the pointer.
    return fp_;
}

void PrinterToFile::disablePrint() {
    std::lock_guard<std::mutex> g(lock_);
    disabled_ = true;
}

void PrinterToFile::enablePrint() {
    std::lock_guard<std::mutex> g(lock_);
    disabled_ = false;
}

void PrinterToFile::rotateLocked() {
    // Only a file that we opened by name can move aside.
    if (path_.empty() || !close_ || fp_ == nullptr) return;
    std::string old = std::string(path_.c_str()) + ".old";
    // Closing writes the buffered lines first, so they end up in the file that is moved aside.
    fclose(fp_);
    fp_ = nullptr;
    if (rename(path_.c_str(), old.c_str()) != 0) {
        // Cannot move it aside: start the file afresh rather than grow past
        // its cap.
        fp_ = openLogFile(path_.c_str(), true);
    } else {
        fp_ = openLogFile(path_.c_str(), false);
    }
    // If the reopening failed, fp_ stays null and the next dprintfx tries again.
    size_ = 0;
}

int PrinterToFile::dprintfx(::string* text) {
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (text != nullptr && fp_ == nullptr && !disabled_ && !path_.empty() && close_) {
            // The file went away in a rotation that could not reopen it: try again.
            fp_ = openLogFile(path_.c_str(), false);
            size_ = 0;
        }
        if (text != nullptr && fp_ != nullptr && !disabled_) {
            long len = text->length();
            // With a cap of 1000 and 990 bytes written, a 20-byte line rotates first and opens the
            // new file. An empty file is not rotated, so a 1500-byte line is written whole rather
            // than causing a pointless rotation.
            if (max_ > 0 && size_ > 0 && size_ + len > max_) rotateLocked();
            // Checked again because the rotation may have left no stream.
            if (fp_ != nullptr) {
                rc = fprintf(fp_, "%s", text->c_str());
                if (batched_) {
                    // Only the first waiting line signals the flusher; those after it go out with
                    // the same flush.
                    if (!dirty_) {
                        dirty_ = true;
                        noteWaiting();
                    }
                } else if (flushHolds_ == 0) {
                    fflush(fp_);
                }
                if (rc > 0) size_ += rc;
            } else {
                rc = -1;
            }
        } else if (text != nullptr) {
            rc = -1; // no stream, or printing switched off
        }
    }
    // Deleted on every path, written or not, since the caller gave the text up.
    delete text;
    return rc;
}

void PrinterToFile::flushPrint() {
    std::lock_guard<std::mutex> g(lock_);
    if (fp_ != nullptr) fflush(fp_);
    dirty_ = false;
}

void PrinterToFile::flushBatch(bool tryOnly) {
    std::unique_lock<std::mutex> g(lock_, std::defer_lock);
    if (tryOnly) {
        // A busy file is skipped rather than waited for.
        if (!g.try_lock()) return;
    } else {
        g.lock();
    }
    if (dirty_ && fp_ != nullptr) fflush(fp_);
    dirty_ = false;
}

void PrinterToFile::setBatched(bool on) {
    Batches& b = batches();
    {
        std::lock_guard<std::mutex> g(b.lock);
        // Removing before adding keeps a file from being listed twice when batching is switched on
        // again.
        b.files.erase(std::remove(b.files.begin(), b.files.end(), this), b.files.end());
        if (on) b.files.push_back(this);
        // The hooks serve the whole process, so the first batched file installs them once.
        if (on && !b.hooked) {
            b.hooked = true;
            pthread_atfork(flushBeforeFork, nullptr, forkedChild);
            std::atexit(flushAtExit);
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = flushOnAbort;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND;
            sigaction(SIGABRT, &sa, &g_oldAbort);
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    // Switching batching off writes what waits, as the flusher no longer visits this file.
    if (!on && dirty_ && fp_ != nullptr) fflush(fp_);
    if (!on) dirty_ = false;
    batched_ = on;
}

bool PrinterToFile::batched() {
    std::lock_guard<std::mutex> g(lock_);
    return batched_;
}

void PrinterToFile::holdFlush(bool hold) {
    std::lock_guard<std::mutex> g(lock_);
    // With two holds, the first release just counts down and the second flushes; a release without
    // a hold is ignored. Holds do not delay the flusher on a batched file.
    if (hold) {
        ++flushHolds_;
    } else if (flushHolds_ > 0 && --flushHolds_ == 0 && fp_ != nullptr) {
        fflush(fp_);
    }
}

// No cap, no closing and no path_, so rotation and reopening do not apply.
PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, 0, 0) { name_ = "stdout"; }
PrinterToStdout::~PrinterToStdout() = default;
PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, 0, 0) { name_ = "stderr"; }
PrinterToStderr::~PrinterToStderr() = default;

// ---------------------------------------------------------------- printers

namespace {
std::atomic<uint64_t> g_wanted{D_ALWAYS_MASK}; // see Printer::wantedMask
std::mutex g_printers;                         // guards the two pointers below
Printer* g_default = nullptr;
Printer* g_severe = nullptr;
} // namespace

// The severe slot takes no reference; the destructor clears it. When that printer goes, an earlier
// severe printer is not put back.
Printer::Printer(PrinterObj* obj, uint64_t flags)
    : obj_(obj != nullptr ? obj : new PrinterToStderr()), flags_(flags), catd_(TQ_NO_CATALOG) {
    if (flags_ & D_SEVERE) {
        std::lock_guard<std::mutex> g(g_printers);
        g_severe = this;
    }
}

Printer::Printer() : Printer(nullptr, D_ALWAYS) {}

Printer::~Printer() {
    {
        std::lock_guard<std::mutex> g(g_printers);
        if (g_severe == this) g_severe = nullptr;
        if (g_default == this) {
            g_default = nullptr;
            // Passes true because g_printers is held here and a std::mutex cannot be locked twice
            // by one thread.
            refreshWanted(true);
        }
    }
    tq_catalog_close(catd_.load());
    for (nl_catd cd : retired_) tq_catalog_close(cd);
    delete obj_;
}

Printer* Printer::defPrinter() {
    std::lock_guard<std::mutex> g(g_printers);
    return g_default;
}

Printer* Printer::severePrinter() {
    std::lock_guard<std::mutex> g(g_printers);
    return g_severe;
}

Printer* Printer::refDefault() {
    std::lock_guard<std::mutex> g(g_printers);
    // The reference is taken under g_printers, so setDefPrinter cannot drop the last one between
    // the lookup and the count. The caller gives it back with rel_ref.
    if (g_default != nullptr) g_default->get_ref("dprintfx");
    return g_default;
}

Printer* Printer::refSevere() {
    std::lock_guard<std::mutex> g(g_printers);
    if (g_severe != nullptr) g_severe->get_ref("dprintfx");
    return g_severe;
}

void Printer::setDefPrinter(Printer* p) {
    Printer* old;
    {
        std::lock_guard<std::mutex> g(g_printers);
        old = g_default;
        if (old == p) return;
        if (p != nullptr) p->get_ref("setDefPrinter");
        g_default = p;
        refreshWanted(true);
    }
    // Done after unlocking: this may delete the old printer, whose destructor locks g_printers
    // itself.
    if (old != nullptr) old->rel_ref("setDefPrinter");
}

uint64_t Printer::wantedMask() { return g_wanted.load(std::memory_order_relaxed); }

void Printer::refreshWanted(bool printersLocked) {
    std::unique_lock<std::mutex> g(g_printers, std::defer_lock);
    // This locks g_printers and then the printer's lock_, so the setters release lock_ before they
    // call it.
    if (!printersLocked) g.lock();
    uint64_t w = D_ALWAYS_MASK;
    if (Printer* d = g_default) {
        w |= d->flags_ | d->debug_.load();
        std::lock_guard<std::mutex> pl(d->lock_);
        // The buffer categories count only while there is a ring; as they start out as all, giving
        // a printer a ring makes every category wanted.
        if (d->ringCap_ > 0) w |= d->bufferFlags_;
    }
    g_wanted.store(w);
}

nl_catd Printer::catalog(const char* name, const char* program, int) {
    nl_catd cd = tq_catalog_open(name);
    {
        // Another thread may still be reading the old one: keep it open.
        std::lock_guard<std::mutex> g(lock_);
        // The new descriptor replaces the old one even when it is TQ_NO_CATALOG, so a failed open
        // switches back to default texts.
        nl_catd old = catd_.exchange(cd);
        if (old != TQ_NO_CATALOG) retired_.push_back(old);
    }
    if (program != nullptr && *program != '\0' && !dprintf_command_is_set()) {
        dprintf_set_command(program);
    }
    return cd;
}

int Printer::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refs_;
}

// The count falls under refLock_, but the delete waits until it is released, because the lock is a
// member of the object. Releasing a printer that holds no reference gives -1 and aborts.
int Printer::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock_);
        n = --refs_;
    }
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

void Printer::disablePrint() {
    disabled_ = true;
    obj_->disablePrint();
}

void Printer::enablePrint() {
    // The output is enabled before the printer's own flag lets messages through to it; disabling
    // goes the other way round.
    obj_->enablePrint();
    disabled_ = false;
}

void Printer::setLogBufferSize(size_t bytes) {
    {
        std::lock_guard<std::mutex> g(lock_);
        ringCap_ = bytes;
        // Drops the oldest entries until the rest fit: 20, 20 and 10 bytes with a new cap of 30
        // lose one entry. A size of 0 empties the ring.
        while (ringBytes_ > ringCap_ && !ring_.empty()) {
            ringBytes_ -= ring_.front().size();
            ring_.pop_front();
        }
    }
    refreshWanted(false);
}

void Printer::set_buffer_flags(uint64_t flags) {
    {
        std::lock_guard<std::mutex> g(lock_);
        bufferFlags_ = flags;
    }
    refreshWanted(false);
}

void Printer::set_debug_flags(uint64_t flags) {
    debug_ = flags;
    refreshWanted(false);
}

void Printer::setTimeStamp(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    stamp_ = on;
}

void Printer::setName(const char* tag) {
    std::lock_guard<std::mutex> g(lock_);
    tag_ = tag != nullptr ? tag : "";
}

::string Printer::name() const {
    std::lock_guard<std::mutex> g(lock_);
    return ::string(tag_.c_str());
}

bool Printer::selects(uint64_t mask) const {
    if (disabled_) return false;
    // D_CATALOG is not matched as a category, so it cannot select a message by itself.
    mask &= ~D_CATALOG;
    return (mask & (D_ALWAYS_MASK | flags_ | debug_.load())) != 0;
}

bool Printer::keeps(uint64_t mask) const {
    if (disabled_) return false;
    if (selects(mask)) return true;
    std::lock_guard<std::mutex> g(lock_);
    return ringCap_ > 0 && ((mask & ~D_CATALOG) & bufferFlags_) != 0;
}

// Needs lock_ held. With stamps off the tag is left out too.
std::string Printer::prefixLocked() {
    if (!stamp_) return std::string();
    // The stamp changes once a second: it is made again only then.
    time_t now = time(nullptr);
    if (now != stampSecond_ || stampText_.empty()) {
        char buf[32];
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tm);
        stampText_ = buf;
        stampSecond_ = now;
    }
    std::string out = stampText_;
    // The tag sits between the stamp and the text with one blank each side.
    size_t b = tag_.find_first_not_of(' ');
    // A tag of "  abc " gives "03/07 14:05:09 abc "; an empty or blank tag leaves just the stamp
    // and one blank.
    if (b != std::string::npos) {
        size_t e = tag_.find_last_not_of(' ');
        out += ' ';
        out += tag_.substr(b, e - b + 1);
    }
    out += ' ';
    return out;
}

void Printer::print(uint64_t mask, const char* text) {
    if (disabled_ || text == nullptr) return;
    bool write = selects(mask);
    ::string* line = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        uint64_t sel = mask & ~D_CATALOG;
        // Worked out here rather than through keeps(), which would lock lock_ a second time.
        bool keep = ringCap_ > 0 && (sel & bufferFlags_) != 0;
        if (!write && !keep) return;
        // A line printed in pieces gets one prefix: "ab" then "c\n" gives the stamp followed by
        // "abc\n".
        std::string full = lineStart_ ? prefixLocked() : std::string();
        full += text;
        size_t n = strlen(text);
        // A message that goes to the ring alone leaves the state unchanged, since it does not move
        // the output's line.
        if (write) lineStart_ = n > 0 ? text[n - 1] == '\n' : lineStart_;
        if (keep) {
            // The ring keeps whole messages; one larger than the ring is cut to
            // its tail.
            std::string entry = full;
            if (entry.size() > ringCap_) entry = entry.substr(entry.size() - ringCap_);
            ringBytes_ += entry.size();
            ring_.push_back(std::move(entry));
            // The new entry is no larger than the ring, so this stops at the latest when that
            // entry is the one left.
            while (ringBytes_ > ringCap_ && !ring_.empty()) {
                ringBytes_ -= ring_.front().size();
                ring_.pop_front();
            }
        }
        if (write) line = new ::string(full.c_str(), static_cast<int>(full.size()));
    }
    // Written after lock_ is released, so a slow output does not block threads that use the ring
    // or the settings.
    if (line != nullptr) obj_->dprintfx(line);
}

int Printer::dumpLogsToFile() {
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ringCap_ == 0) return -3;
        if (ring_.empty()) return -4;
        // Taken out in one step so that printing can go on meanwhile; the lines are gone even if
        // the write below fails.
        lines.swap(ring_);
        ringBytes_ = 0;
    }
    std::string all = "=================== BEGIN OF BUFFERED LOG ===================\n";
    for (const std::string& l : lines) {
        all += l;
        if (!l.empty() && l.back() != '\n') all += '\n';
    }
    all += "==================== END OF BUFFERED LOG ====================\n";
    // Goes out as one text straight to the output, so no category check or new stamp applies to
    // the old lines.
    int rc = obj_->dprintfx(new ::string(all.c_str(), static_cast<int>(all.size())));
    return rc < 0 ? -1 : 0;
}

PrinterFlushHold::PrinterFlushHold() {
    printer_ = Printer::defPrinter();
    if (printer_ == nullptr) return;
    // The reference keeps this printer alive if the default is replaced during the scope, and the
    // destructor releases the hold on the same one.
    printer_->get_ref("PrinterFlushHold");
    if (PrinterObj* o = printer_->printerObj()) o->holdFlush(true);
}

PrinterFlushHold::~PrinterFlushHold() {
    if (printer_ == nullptr) return;
    // The hold goes first, because rel_ref may delete the printer together with its output.
    if (PrinterObj* o = printer_->printerObj()) o->holdFlush(false);
    printer_->rel_ref("PrinterFlushHold");
}

Printer* tq_open_default_log(const char* program, const std::string& path, long maxBytes, bool truncate,
                             uint64_t flags) {
    auto* file = new PrinterToFile(path.c_str(), maxBytes, truncate);
    if (!file->ok()) {
        // Logged while the earlier default printer, if there is one, is still installed.
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s; logging to standard error.\n", program, path.c_str());
        delete file;
        return nullptr;
    }
    // A daemon's log: written in batches (see PrinterToFile::setBatched).
    file->setBatched(true);
    auto* p = new Printer(file, flags);
    // Takes the new printer's first reference and releases the old default, which may be deleted
    // here.
    Printer::setDefPrinter(p);
    return p;
}
