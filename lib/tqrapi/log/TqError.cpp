// The error object, the fatal report and the system error log.
#include "tqrapi/log/TqError.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tqrapi/log/dprintf.h"

// Carries failures as chains of errors and reports them through dprintfx, a fatal exit or the
// system error log. Each TqError owns its cause, so the head of a chain frees the rest, and
// explain() walks the same links to build one text. ZentixErrorLog formats a single entry and
// hands it to the sink set by zentix_set_sink, or to syslog when there is none.
TqError::TqError(int code, int severity, const ::string& text, TqError* cause)
    : code_(code), severity_(severity), text_(text), cause_(cause) {}

// Takes ownership of cause like the other constructor; a null fmt leaves the text empty.
TqError::TqError(int code, int severity, TqError* cause, const char* fmt, ...)
    : code_(code), severity_(severity), cause_(cause) {
    va_list ap;
    va_start(ap, fmt);
    if (fmt != nullptr) text_.vsprintf(fmt, ap);
    va_end(ap);
}

TqError::~TqError() { delete cause_; }

void TqError::setCause(TqError* cause) {
    // Setting the same cause again must not delete it, or cause_ would be left dangling.
    if (cause == cause_) return;
    delete cause_;
    cause_ = cause;
}

::string TqError::explain() const {
    ::string out;
    int depth = 0;
    // The depth limit ends the walk after 64 errors, even if the links form a loop.
    for (const TqError* e = this; e != nullptr && depth < 64; e = e->cause_, ++depth) {
        // Adds a break just where one is needed: "a" then "b" and "a\n" then "b" both give "a\nb".
        if (!out.empty() && !out.ends_with("\n")) out += '\n';
        out += e->text_;
    }
    return out;
}

void TqError::explain(uint64_t mask) const {
    ::string all = explain();
    if (all.empty()) return;
    if (all.ends_with("\n")) {
        dprintfx(mask & ~D_CATALOG, "%s", all.c_str());
    } else {
        dprintfx(mask & ~D_CATALOG, "%s\n", all.c_str());
    }
}

void tqexcept(const char* text, const char* source, int code) {
    dprintfx(D_ALWAYS, "%s: %s%s", source != nullptr ? source : "", text != nullptr ? text : "",
             (text != nullptr && *text && text[std::char_traits<char>::length(text) - 1] == '\n') ? "" : "\n");
    // _exit runs no exit handlers and flushes no stdio buffers, so waiting output has to go out
    // here.
    fflush(nullptr);
    _exit(code);
}

namespace {
std::mutex g_zentix;
std::function<void(int, const char*)> g_zentix_sink;
} // namespace

void ZentixErrorLog(uint32_t id, const char* source, int line, const char* version, const char* text) {
    // A longer entry is cut by snprintf to 2047 characters.
    char entry[2048];
    if (version != nullptr && *version) {
        snprintf(entry, sizeof entry, "%08X %s:%d (%s) %s", id, source ? source : "", line, version, text ? text : "");
    } else {
        snprintf(entry, sizeof entry, "%08X %s:%d %s", id, source ? source : "", line, text ? text : "");
    }
    std::function<void(int, const char*)> sink;
    {
        // The sink is copied under the lock and called after it is released, so a sink may itself
        // call zentix_set_sink without deadlock.
        std::lock_guard<std::mutex> g(g_zentix);
        sink = g_zentix_sink;
    }
    if (sink) {
        sink(LOG_ERR | LOG_DAEMON, entry);
        return;
    }
    // The text is data, never the format.
    syslog(LOG_ERR | LOG_DAEMON, "%s", entry);
}

void ZentixErrorLog(uint32_t id, const char* source, int line, const char* text) {
    ZentixErrorLog(id, source, line, nullptr, text);
}

void zentix_set_sink(std::function<void(int, const char*)> sink) {
    std::lock_guard<std::mutex> g(g_zentix);
    // An empty function sends entries to syslog again.
    g_zentix_sink = std::move(sink);
}
