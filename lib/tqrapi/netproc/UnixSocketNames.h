// Names of the daemons' Unix sockets in the COMM directory that more than
// one program knows.
#pragma once

// The startd's datagram socket: the keyboard daemon's events arrive there.
inline constexpr const char* StartdUnixDgramFileName = "startd_dgram";
