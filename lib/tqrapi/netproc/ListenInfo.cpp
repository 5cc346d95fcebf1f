#include "tqrapi/netproc/ListenInfo.h"

#include <sys/socket.h>

#include <unistd.h>

ListenInfo::~ListenInfo() { ListenInfo::close(); }

void ListenInfo::close() {
    int listening = LISTENING;
    if (!state_.compare_exchange_strong(listening, STOPPED)) {
        int made = MADE;
        state_.compare_exchange_strong(made, STOPPED);
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            // Wakes the listener out of its wait at once, rather than at
            // the end of its poll period: a stop should not take longer
            // the more ports a daemon listens on.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

const string& ListenInfo::identity() { return identity_; }

const string& InetListenInfo::identity() {
    if (identity_.empty()) {
        identity_ += "port ";
        identity_ += port_;
    }
    return identity_;
}

UnixListenInfo::~UnixListenInfo() {
    ListenInfo::close();
    if (!path_.empty()) ::unlink(path_.c_str());
}
