// The job numbers GetJobid handed out and no job has claimed yet.
//
// Each requester has a window of its own: its most recent numbers, at
// most `perRequester` of them.  A requester is a proven user ("user N":
// the Unix socket's peer credentials, or a MUNGE credential on the
// request), or, for a request that proves no user (the old form of
// GetJobid from another machine), the connection's address ("address A").
// A number is claimed once, and only by the requester it went to, so one
// user's flood of requests can evict nothing but that user's own numbers,
// and no user can submit a job under a number handed out to another.
//
// Past `requesters` windows of one kind (users, addresses) the least
// recently served window of that kind goes; past `total` numbers in all
// the largest window of addresses gives its oldest number, and only when
// no address holds any, the largest window of users.  A request that
// proves no user therefore never evicts a proven user's number.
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

    // The requester of a proven user.
    static std::string userRequester(long uid);
    // The requester of a connection: the user of a Unix socket (the
    // kernel's peer credentials), "address A" for a network peer, empty
    // when the stream has neither.
    static std::string requesterOf(TqStream& stream);
    // Whether the requester is a proven user.
    static bool isUser(const std::string& requester);

private:
    struct Window {
        std::unordered_set<int> numbers;
        std::deque<int> order;
        std::list<std::string>::iterator recent;
        bool user = false;
    };
    // Drops w's oldest number that is still waiting.
    void dropOldest(Window& w);
    // The list of the most recently served windows of the kind.
    std::list<std::string>& recentOf(bool user) { return user ? recentUsers_ : recentAddresses_; }
    void erase(std::unordered_map<std::string, Window>::iterator it);

    const size_t perRequester_;
    const size_t requesters_;
    const size_t totalCap_;
    size_t total_ = 0; // numbers waiting, of all requesters
    mutable std::mutex lock_;
    std::unordered_map<std::string, Window> windows_;
    // most recently served first, per kind
    std::list<std::string> recentUsers_, recentAddresses_;
};
