// Shared helpers of the runtime tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "thread/TqClock.h"
#include "tqrapi/log/dprintf.h"

// Collects every log message while it lives.
class TraceCapture {
public:
    TraceCapture() {
        dprintf_set_sink([this](uint64_t mask, const char* text) {
            std::lock_guard<std::mutex> g(m_);
            lines_.emplace_back(mask, text);
        });
    }
    ~TraceCapture() { dprintf_set_sink(DprintfSink()); }

    std::vector<std::pair<uint64_t, std::string>> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Texts of the messages that carry `mask`.
    std::vector<std::string> texts(uint64_t mask) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.first & mask) out.push_back(l.second);
        return out;
    }
    int count(const std::string& part) const {
        int n = 0;
        for (auto& l : lines())
            if (l.second.find(part) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::pair<uint64_t, std::string>> lines_;
};

// Polls `pred` in real time for at most `ms` milliseconds.
template <class Pred>
bool eventually(Pred pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// A short real pause before checking that something did not happen.
inline void settle(int ms = 30) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The test clock: one per process and never destroyed, because timer
// threads may look at it at any time while it is installed.
inline TestClock& testClock() {
    static TestClock* c = new TestClock(0.0);
    return *c;
}
