// The job numbers GetJobid handed out and no job has claimed yet.
//
// Each requester (a user proven by the Unix socket's peer credentials, or
// the address of a connection from another machine) has a window of its
// own: its most recent numbers, at most `perRequester` of them.  A number
// is claimed once, and only by the requester it went to, so one user's
// flood of requests can evict nothing but that user's own numbers, and
// no user can submit a job under a number handed out to another.  The
// least recently served requester's whole window goes when more than
// `requesters` ask.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

class TqStream;

class JobNumberWindow {
public:
    static constexpr size_t DEFAULT_PER_REQUESTER = 65536;
    static constexpr size_t DEFAULT_REQUESTERS = 4096;
    static constexpr size_t DEFAULT_TOTAL = 1u << 20;

    explicit JobNumberWindow(size_t perRequester = DEFAULT_PER_REQUESTER, size_t requesters = DEFAULT_REQUESTERS,
                             size_t total = DEFAULT_TOTAL);

    // Records that `number` went to `requester` (a negative number is none).
    void issued(const std::string& requester, int number);
    // True, and the number is taken, when it went to `requester` and was
    // not claimed yet.
    bool claim(const std::string& requester, int number);
    // The numbers waiting for `requester`'s jobs.
    size_t pending(const std::string& requester) const;

    // Who asks on this connection: "uid N" on a Unix socket (the kernel's
    // peer credentials), "address A" for a network peer, empty when the
    // stream has neither.
    static std::string requesterOf(TqStream& stream);

private:
    struct Window {
        std::unordered_set<int> numbers;
        std::deque<int> order;
        std::list<std::string>::iterator recent;
    };
    // Drops w's oldest number that is still waiting.
    void dropOldest(Window& w);

    const size_t perRequester_;
    const size_t requesters_;
    const size_t totalCap_;
    size_t total_ = 0; // numbers waiting, of all requesters
    mutable std::mutex lock_;
    std::unordered_map<std::string, Window> windows_;
    std::list<std::string> recent_; // most recently served first
};
