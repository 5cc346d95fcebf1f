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

void JobNumberWindow::issued(const std::string& requester, int number) {
    if (number < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    if (it == windows_.end()) {
        while (windows_.size() >= requesters_ && !recent_.empty()) {
            auto gone = windows_.find(recent_.back());
            if (gone != windows_.end()) {
                total_ -= gone->second.numbers.size();
                windows_.erase(gone);
            }
            recent_.pop_back();
        }
        recent_.push_front(requester);
        it = windows_.emplace(requester, Window{}).first;
        it->second.recent = recent_.begin();
    } else {
        recent_.splice(recent_.begin(), recent_, it->second.recent);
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
        Window* largest = &w;
        for (auto& e : windows_)
            if (e.second.numbers.size() > largest->numbers.size()) largest = &e.second;
        dropOldest(*largest);
    }
}

bool JobNumberWindow::claim(const std::string& requester, int number) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    if (it == windows_.end() || it->second.numbers.erase(number) != 1) return false;
    --total_;
    // The order list keeps the number until it comes to the front; the set
    // decides, and a claimed number is no longer in it.
    Window& w = it->second;
    if (w.numbers.empty()) {
        recent_.erase(w.recent);
        windows_.erase(it);
    }
    return true;
}

size_t JobNumberWindow::pending(const std::string& requester) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(requester);
    return it == windows_.end() ? 0 : it->second.numbers.size();
}

std::string JobNumberWindow::requesterOf(TqStream& stream) {
    const long uid = stream.peerUid();
    if (uid >= 0) return "uid " + std::to_string(uid);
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
