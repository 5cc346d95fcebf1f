#include "schedd/support/JobNumberWindow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tqrapi/stream/TqStream.h"

JobNumberWindow::JobNumberWindow(size_t perRequester, size_t requesters, size_t total)
    : perRequester_(perRequester > 0 ? perRequester : 1),
      requesters_(requesters > 0 ? requesters : 1),
      totalCap_(total > 0 ? total : 1) {}

void JobNumberWindow::dropOldest(Window& w) {
    while (!w.order.empty()) {
        const int n = w.order.front();
        w.order.pop_front();
        if (w.numbers.erase(n) == 1) {
            --total_;
            return;
        }
    }
}

void JobNumberWindow::erase(std::unordered_map<std::string, Window>::iterator it) {
    total_ -= it->second.numbers.size();
    recentOf(it->second.user).erase(it->second.recent);
    windows_.erase(it);
}

void JobNumberWindow::issued(const std::string& requester, int number) {
    if (number < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    const bool user = isUser(requester);
    std::list<std::string>& recent = recentOf(user);
    if (it == windows_.end()) {
        // Only a window of the same kind makes room.
        while (recent.size() >= requesters_) {
            auto gone = windows_.find(recent.back());
            if (gone == windows_.end()) {
                recent.pop_back();
                continue;
            }
            erase(gone);
        }
        recent.push_front(requester);
        it = windows_.emplace(requester, Window{}).first;
        it->second.recent = recent.begin();
        it->second.user = user;
    } else {
        recent.splice(recent.begin(), recent, it->second.recent);
    }
    Window& w = it->second;
    if (!w.numbers.insert(number).second) return;
    ++total_;
    w.order.push_back(number);
    while (w.numbers.size() > perRequester_) dropOldest(w);
    // Claimed numbers stay in the order list until they come to its front;
    // when they make up half of it, the list is made again of the waiting
    // ones (in their order), so that it never grows past twice the window.
    if (w.order.size() > 2 * perRequester_) {
        std::deque<int> live;
        for (int n : w.order)
            if (w.numbers.count(n) != 0) live.push_back(n);
        w.order.swap(live);
    }
    if (total_ > totalCap_) {
        // The largest window of addresses first (the requester's own, if
        // it is one, holds a number); of users only when no address holds
        // any.
        Window* largest = nullptr;
        for (auto& e : windows_) {
            Window& c = e.second;
            if (c.numbers.empty()) continue;
            if (!largest || (largest->user && !c.user) ||
                (largest->user == c.user && c.numbers.size() > largest->numbers.size()))
                largest = &c;
        }
        if (largest) dropOldest(*largest);
    }
}

bool JobNumberWindow::claim(const std::string& requester, int number) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    if (it == windows_.end() || it->second.numbers.erase(number) != 1) return false;
    --total_;
    // The order list keeps the number until it comes to the front; the set
    // decides, and a claimed number is no longer in it.
    if (it->second.numbers.empty()) erase(it);
    return true;
}

size_t JobNumberWindow::pending(const std::string& requester) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    return it == windows_.end() ? 0 : it->second.numbers.size();
}

std::string JobNumberWindow::userRequester(long uid) { return "user " + std::to_string(uid); }

bool JobNumberWindow::isUser(const std::string& requester) { return requester.rfind("user ", 0) == 0; }

std::string JobNumberWindow::requesterOf(TqStream& stream) {
    const long uid = stream.peerUid();
    if (uid >= 0) return userRequester(uid);
    const int fd = stream.get_fd();
    if (fd < 0) return std::string();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    } else {
        return std::string();
    }
    return std::string("address ") + text;
}
