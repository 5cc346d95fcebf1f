// The record file of a stand-in: one line per request received or sent and
// per signal, for the assertions of end-to-end tests.
//
//   TIME \t DIR \t CODE \t NAME \t PEER \t ITEMS \t ANSWER
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class PeerRecorder {
public:
    PeerRecorder() = default;
    ~PeerRecorder();
    PeerRecorder(const PeerRecorder&) = delete;
    PeerRecorder& operator=(const PeerRecorder&) = delete;

    // Appends to the file; false (with the reason) when it cannot be opened.
    // An empty path records nothing.
    bool open(const std::string& path, std::string* why);
    void close();
    bool active() const;

    // One line; flushed before it returns.  `code` < 0 prints "-".
    void line(const char* dir, int code, const std::string& name, const std::string& peer, const std::string& items,
              const std::string& answer);

    // The lines written so far by this object (tests read them here); the
    // first kKeptLines only, so a long run does not grow without end.
    static constexpr size_t kKeptLines = 10000;
    std::vector<std::string> lines() const;

    // A text as an item value: double quotes, with \" \\ \t \n and \xHH
    // for every other byte outside the printable range.
    static std::string quote(const std::string& text);
    // A field: tabs and line ends cannot break the line format.
    static std::string field(const std::string& text);

private:
    mutable std::mutex lock_;
    FILE* file_ = nullptr;
    std::vector<std::string> lines_;
};
