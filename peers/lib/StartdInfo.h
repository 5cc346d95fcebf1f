// The startd's notices to its central manager and resource manager:
// StartdInfo (20, route word 0x43000014) carries one datum with what the
// startd offers; StartdShutdown (27, 0x4300001B) has an empty body.  Neither
// is answered.
//
// The datum holds, in this order: string machine name, string startd
// state ("Idle", "Running", "Busy", "Down"), int maximum starters, int
// running step count, int cpus, hyper memory (MiB), int startd
// configuration time.  A reader takes the datum whole first, so a reader
// that does not know its contents (the resource manager today) can skip it.
#pragma once

#include <memory>
#include <string>

#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/trans/TransAction.h"

class TqStream;

enum StartdNoticeCode { STARTD_INFO = 20, STARTD_SHUTDOWN = 27 };

struct StartdInfo {
    // The longest machine name and state text accepted on decoding.
    static constexpr size_t kMaxName = 1024;
    static constexpr size_t kMaxState = 64;

    std::string name;
    std::string state = "Idle";
    int maxStarters = 1;
    int runningSteps = 0;
    int cpus = 1;
    long long memoryMb = 0;
    int configTime = 0;

    bool operator==(const StartdInfo&) const = default;

    // The datum's bytes (plain XDR); false only when the memory stream fails.
    bool toBytes(std::string* out) const;
    // Reads the datum's bytes; false (leaving *this unchanged) for bytes that
    // do not hold exactly the fields, or fields out of range: an empty name,
    // a name or state over its bound, a negative count or memory.
    bool fromBytes(const char* data, size_t size);

    // The body of StartdInfo on a stream that is encoding (resp. decoding):
    // the datum, routed as a counted byte string.  No end of record.
    bool encode(TqStream& s) const;
    bool decode(TqStream& s);
};

// StartdInfo (20) or StartdShutdown (27) as an outbound request from a
// startd (sender kind 4) to the central manager (3) or the resource manager
// (12).  No answer is read.  `sent` tells the caller whether the body went
// out whole (read it after the queue has dropped the request).
class StartdNoticeTx : public OutboundTransAction {
public:
    StartdNoticeTx(int code, int receiver, StartdInfo info, std::shared_ptr<bool> sent = nullptr);
    void set_thread_control() override;
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }

private:
    StartdInfo info_;
    std::shared_ptr<bool> sent_;
};
