// Socket helpers shared by the queues and the listeners.
#pragma once

#include <sys/socket.h>

#include <string>

#include "tqrapi/trans/TransAction.h"

namespace tqsock {

// Connects to host:port (stream or datagram) within timeoutMs.  Answers the
// descriptor, or -1 with a reason in *why.
int connectInet(const char* host, int port, SocketType type, int timeoutMs, std::string* why);
// Connects to a Unix socket path.
int connectUnix(const char* path, SocketType type, int timeoutMs, std::string* why);

// A listening (stream) or bound (datagram) socket on the port of all
// addresses (0: an ephemeral port); SO_REUSEADDR, backlog 128.  *bound gets
// the port really bound.  -1 on failure.
int listenInet(int port, SocketType type, int* bound, std::string* why);
// The same on a Unix socket path (a stale socket file is removed first).
int listenUnix(const char* path, SocketType type, std::string* why);

// Host name of a peer address: its resolved name when that name resolves
// back to the address, else the numeric form.  Empty for a Unix-domain
// address.
std::string peerHostName(const struct sockaddr* addr, socklen_t len);
// Whether one of the addresses of `name` has the numeric form `numeric`.
bool forwardConfirmed(const char* name, const std::string& numeric);
// True when the address is a loopback address.
bool isLoopback(const struct sockaddr* addr);

// Waits until fd is readable or timeoutMs passes; 1 readable, 0 time-out,
// -1 error.  A negative timeout waits for ever.
int waitReadable(int fd, int timeoutMs);

// Requests and answers are small records: a stream socket sends each at
// once instead of waiting for the peer's acknowledgement of the last.
void sendAtOnce(int fd);

// The local host name as the resolver knows it.
std::string localHostName();

} // namespace tqsock
