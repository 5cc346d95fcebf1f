// The tests' and test tools' file sink: one file sent on a stream (NetFile)
// received into a new file at a path.
#pragma once

#include <fcntl.h>

#include <string>

#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"

namespace nettest {

// True when the file came whole.
inline bool receiveInto(TqStream& s, const std::string& path) {
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!fd) return false;
    bool ok;
    {
        NetFile nf(string(path.c_str()), fd, s);
        ok = nf.receiveFile() == 0;
    }
    delete fd;
    return ok;
}

} // namespace nettest
