/*
 * Writes tab-separated event lines to an append-only file and keeps the first of them in memory.
 * One mutex guards both the file handle and the kept lines, so threads may record at the same time
 * without mixing their lines. Lines are kept in memory even when no file is open.
 */
#include "peers/lib/PeerRecord.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

PeerRecorder::~PeerRecorder() { close(); }

bool PeerRecorder::open(const std::string& path, std::string* why) {
    std::lock_guard<std::mutex> g(lock_);
    // The old file is closed first, so a failed or empty path leaves no file open.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) {
        if (why) *why = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PeerRecorder::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

bool PeerRecorder::active() const {
    std::lock_guard<std::mutex> g(lock_);
    return file_ != nullptr;
}

std::string PeerRecorder::quote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits; a
    // carriage return becomes \x0D.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\x%02X", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string PeerRecorder::field(const std::string& text) {
    // The dash keeps an empty column visible.
    if (text.empty()) return "-";
    std::string out;
    for (char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

void PeerRecorder::line(const char* dir, int code, const std::string& name, const std::string& peer,
                        const std::string& items, const std::string& answer) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char when[48];
    // Microseconds are cut to milliseconds and padded: 45678 gives ".045".
    std::snprintf(when, sizeof when, "%lld.%03d", static_cast<long long>(tv.tv_sec),
                  static_cast<int>(tv.tv_usec / 1000));
    std::string l = when;
    l += '\t';
    l += dir;
    l += '\t';
    l += code < 0 ? std::string("-") : std::to_string(code);
    l += '\t' + field(name) + '\t' + field(peer) + '\t' + field(items) + '\t' + field(answer);
    // Taken only once the text is complete, which keeps the locked part short and gives memory and
    // file the same order.
    std::lock_guard<std::mutex> g(lock_);
    if (lines_.size() < kKeptLines) lines_.push_back(l);
    if (file_) {
        std::fputs(l.c_str(), file_);
        std::fputc('\n', file_);
        // Lets a test read the line while the program still runs.
        std::fflush(file_);
    }
}

std::vector<std::string> PeerRecorder::lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
}
