// Printers: where log and message lines go.
//
// A Printer wraps one PrinterObj (the output object, which it owns) with a
// category mask, debug flags, a message catalogue, a lock and a reference
// count.  The process has one default printer (Printer::setDefPrinter) and
// at most one severe printer: the most recently made printer whose flags
// hold D_SEVERE, which also receives every D_SEVERE message.
//
// Reference counts: a printer starts at 0.  Installing it as the default
// printer takes one reference and uninstalling it gives that reference
// back; a count that reaches 0 deletes the printer, one below 0 aborts.
#pragma once

#include <nl_types.h>

#include <cstdint>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/text/tqstring.h"

class PrinterObj {
public:
    PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;
    virtual ~PrinterObj();

    // Opens the named output; 0 when opened.
    virtual int open(char* name) = 0;
    // Writes the text; the object owns `text` from the call on and deletes it.
    // Answers what the write answered (negative on failure).
    virtual int dprintfx(::string* text) = 0;
    // Copies the output to the named file; -1 when no copy is made.
    virtual int dcopy(char* name) = 0;
    virtual const ::string& getName() = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void enablePrint() {}
    virtual void flushPrint() {}
    // While held, lines may wait in the output's buffer instead of being
    // written one by one; the last release writes what waits.  Holds nest.
    virtual void holdFlush(bool hold) { (void)hold; }
};

// Output to a stdio stream, optionally a named log file capped in size.
// When a write would take a capped file past its size, the file is renamed
// to "<path>.old" (replacing an older one) and started afresh.
class PrinterToFile : public PrinterObj {
public:
    // Over an open stream.  maxBytes 0 means no cap (a stream without a path
    // cannot be rotated anyway); closeStream nonzero closes it at the end.
    PrinterToFile(FILE* fp, long maxBytes, int closeStream);
    // Over a named file, opened for appending (or truncated).  Check ok().
    PrinterToFile(const char* path, long maxBytes, bool truncate = false);
    ~PrinterToFile() override;

    int open(char* name) override;
    int dprintfx(::string* text) override;
    int dcopy(char*) override { return -1; }
    const ::string& getName() override { return name_; }
    FILE* get_fp() override;
    void disablePrint() override;
    void enablePrint() override;
    void flushPrint() override;
    void holdFlush(bool hold) override;

    void setName(const char* name) { name_ = name; }
    bool ok();
    // Batched writing (off by default, when every line is written at once):
    // lines wait in the stream's buffer and go to the file together, when
    // the buffer fills, at most kBatchBoundMs after the first of them waited,
    // at tq_log_flush() (before every message sent to a peer and after every
    // request a daemon served, at fork), at exit and on abort.  A kill -9
    // loses at most the lines of that bound.
    void setBatched(bool on);
    bool batched();
    static constexpr int kBatchBoundMs = 100;
    // Writes what waits; with `tryOnly` nothing waits for the lock (a dying
    // process).
    void flushBatch(bool tryOnly = false);
    long maxBytes() const { return max_; }
    const ::string& path() const { return path_; }

protected:
    int openLocked(const char* path, bool truncate);
    void rotateLocked();

    ::string name_;
    ::string path_;
    FILE* fp_ = nullptr;
    bool close_ = false;
    bool disabled_ = false;
    long max_ = 0;
    long size_ = 0;
    int flushHolds_ = 0;
    bool batched_ = false;
    bool dirty_ = false; // batched lines wait in the stream's buffer
    std::mutex lock_;
};

// Standard output and standard error: never closed by the printer.
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout();
    ~PrinterToStdout() override;
    int open(char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr();
    ~PrinterToStderr() override;
    int open(char*) override { return 0; }
};

class Printer {
public:
    // Over a PrinterObj, which the printer owns; null means standard error.
    Printer(PrinterObj* obj, uint64_t flags);
    Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    virtual ~Printer();

    static Printer* defPrinter();
    // Installs p (null uninstalls); the previous default gives its reference
    // back.
    static void setDefPrinter(Printer* p);
    static Printer* severePrinter();

    // Opens the catalogue for this printer and answers its descriptor
    // (TQ_NO_CATALOG when missing, which is fine: default texts are used).
    // `program` becomes dprintf_command() when that is still empty.
    nl_catd catalog(const char* name, const char* program, int flags);
    static nl_catd catalog(Printer* p, const char* name, const char* program, int flags) {
        return p != nullptr ? p->catalog(name, program, flags) : reinterpret_cast<nl_catd>(-1);
    }
    nl_catd catd() const { return catd_.load(); }

    int get_ref(const char* tag = nullptr);
    int rel_ref(const char* tag = nullptr);
    int display_ref() const { return refs_.load(); }

    // Nothing more is written or buffered through this printer.
    void disablePrint();
    // Writing goes on again after disablePrint.
    void enablePrint();
    bool printDisabled() const { return disabled_.load(); }

    // Writes the buffered lines to the output.  -3 when there is no buffer,
    // -4 when it is empty, -1 when the write failed, else 0 (the buffer is
    // emptied).
    int dumpLogsToFile();
    // Size of the in-memory ring of recent lines (0: no buffer) and the
    // categories it keeps (all by default).
    void setLogBufferSize(size_t bytes);
    void set_buffer_flags(uint64_t flags);

    void set_debug_flags(uint64_t flags);
    uint64_t debug_flags() const { return debug_.load(); }
    uint64_t flags() const { return flags_; }

    // Daemon lines start with a time stamp and the program tag.
    void setTimeStamp(bool on);
    void setName(const char* tag);
    ::string name() const;

    // True when a message of this mask is written by this printer.
    bool selects(uint64_t mask) const;
    // True when a message of this mask is written or buffered.
    bool keeps(uint64_t mask) const;
    // Writes (and buffers) one formatted message of the mask.
    void print(uint64_t mask, const char* text);

    PrinterObj* printerObj() { return obj_; }

    // Internal: the severe printer lookup with a reference taken (or null).
    static Printer* refSevere();
    static Printer* refDefault();
    // Internal: every category that the default printer may write or buffer
    // (a superset; no lock taken), so that messages nobody wants are dropped
    // before any lock or formatting.
    static uint64_t wantedMask();

private:
    std::string prefixLocked();
    // Recomputes wantedMask(); with g_printers held when `printersLocked`.
    static void refreshWanted(bool printersLocked);

    PrinterObj* obj_;
    const uint64_t flags_;
    std::atomic<uint64_t> debug_{0};
    uint64_t bufferFlags_ = ~0ULL;
    std::atomic<nl_catd> catd_;
    std::vector<nl_catd> retired_; // replaced catalogues, closed at the end
    std::atomic<bool> disabled_{false};
    bool stamp_ = false;
    time_t stampSecond_ = 0; // the second stampText_ shows
    std::string stampText_;
    bool lineStart_ = true;
    std::string tag_;
    std::atomic<int> refs_{0};
    size_t ringCap_ = 0;
    size_t ringBytes_ = 0;
    std::deque<std::string> ring_;
    mutable std::mutex lock_; // flags, ring, line state
    std::mutex refLock_;
};

// The daemon and configurator printer: a Printer with a program tag.
class TqPrinter : public Printer {
public:
    TqPrinter(PrinterObj* obj, uint64_t flags) : Printer(obj, flags) {}
    TqPrinter() : Printer() {}
};

// Makes a log file the default printer, with the categories `flags`.
// Answers the new printer (the default slot holds its reference), or null
// when the file cannot be opened: that is logged for `program` and the
// default printer stays as it was.
Printer* tq_open_default_log(const char* program, const std::string& path, long maxBytes, bool truncate,
                             uint64_t flags);

// Holds the default printer's flushing for one scope: for bulk phases such
// as a daemon's start-up read-back, which write a line per record.  At most
// one buffer of lines is lost if the process is killed meanwhile.
class PrinterFlushHold {
public:
    PrinterFlushHold();
    ~PrinterFlushHold();
    PrinterFlushHold(const PrinterFlushHold&) = delete;
    PrinterFlushHold& operator=(const PrinterFlushHold&) = delete;

private:
    Printer* printer_ = nullptr;
};
