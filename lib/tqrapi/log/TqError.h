// The class library's error object, its fatal report and the system log.
#pragma once

#include <cstdint>
#include <functional>

#include "tqrapi/text/tqstring.h"

// An error with a code, a severity, a text and an optional nested cause
// (owned: deleting an error deletes its causes).  The kind word classifies
// the failure for callers that recover from some kinds (for instance 0x40:
// the file failed, the streams are intact).
class TqError {
public:
    TqError(int code, int severity, const ::string& text, TqError* cause = nullptr);
    // printf-style text.
    TqError(int code, int severity, TqError* cause, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
    TqError(const TqError&) = delete;
    TqError& operator=(const TqError&) = delete;
    virtual ~TqError();

    int code() const { return code_; }
    int severity() const { return severity_; }
    const ::string& text() const { return text_; }
    TqError* cause() const { return cause_; }
    int kind() const { return kind_; }
    void kind(int k) { kind_ = k; }
    int status() const { return status_; }
    void status(int s) { status_ = s; }
    // Adopts `cause`, replacing (and deleting) an earlier one.
    void setCause(TqError* cause);

    // The whole explanation: this error's text, then each cause's text on a
    // line of its own, innermost last.
    ::string explain() const;
    // Prints the explanation under the category mask (1: always).
    void explain(uint64_t mask) const;

private:
    int code_;
    int severity_;
    ::string text_;
    TqError* cause_;
    int kind_ = 0;
    int status_ = 0;
};

// The fatal report: logs the text with its source under category 1 and
// ends the process with `code`.
[[noreturn]] void tqexcept(const char* text, const char* source, int code);

// An entry in the operating system error log: syslog(LOG_ERR|LOG_DAEMON)
// with the identifier as "%08X", the source and its line (and revision).
void ZentixErrorLog(uint32_t id, const char* source, int line, const char* text);
void ZentixErrorLog(uint32_t id, const char* source, int line, const char* version, const char* text);
// Test capture: while set, entries go to the sink instead of syslog.
void zentix_set_sink(std::function<void(int priority, const char* entry)> sink);
