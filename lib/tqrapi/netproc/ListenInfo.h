// Listening endpoints of a daemon: one thread per endpoint.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

class TqStream;

class ListenInfo {
public:
    // Makes the stream of an accepted connection, on the connection's own
    // thread (an SSL endpoint runs its handshake here); null refuses the
    // connection, and the maker has then closed the descriptor.
    using StreamMaker = std::function<TqStream*(int fd)>;

    // State word.
    enum State { LISTENING = 0, MADE = 1, STOPPED = 2 };

    explicit ListenInfo(SocketType type) : type_(type) {}
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Stops the endpoint: the state goes to STOPPED (from LISTENING by a
    // compare-and-swap), the thread ends and the socket is closed.
    virtual void close();
    virtual const string& identity();

    SocketType socketType() const { return type_; }
    int state() const { return state_.load(); }
    int fd() const { return fd_; }

    // Used by the process framework.
    void setFd(int fd) { fd_ = fd; }
    bool startListening() {
        int made = MADE;
        return state_.compare_exchange_strong(made, LISTENING);
    }
    bool stopping() const { return state_.load() == STOPPED; }
    std::thread& thread() { return thread_; }
    void setStreamMaker(StreamMaker maker) { maker_ = std::move(maker); }
    const StreamMaker& streamMaker() const { return maker_; }

protected:
    string identity_;

private:
    SocketType type_;
    std::atomic<int> state_{MADE};
    int fd_ = -1;
    std::thread thread_;
    StreamMaker maker_;
};

class InetListenInfo : public ListenInfo {
public:
    // Connection kinds.
    enum { STREAM_CONNECTION = 0, DGRAM_CONNECTION = 4 };

    InetListenInfo(int port, SocketType type, const char* service = nullptr)
        : ListenInfo(type), port_(port), service_(service ? service : "") {}

    // "port N", built on the first call.
    const string& identity() override;
    int port() const { return port_; }
    void setPort(int p) { port_ = p; }
    int connectionKind() const { return socketType() == TQ_SOCK_DGRAM ? DGRAM_CONNECTION : STREAM_CONNECTION; }
    const string& service() const { return service_; }

private:
    int port_;
    string service_;
};

class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo(const char* path, SocketType type) : ListenInfo(type), path_(path ? path : "") { identity_ = path_; }
    ~UnixListenInfo() override;
    const string& path() const { return path_; }

private:
    string path_;
};
