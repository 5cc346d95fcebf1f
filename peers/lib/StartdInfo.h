// The startd's notices to its central manager and resource manager:
// StartdInfo (20, route word 0x43000014) carries one datum with what the
// startd offers; StartdShutdown (27, 0x4300001B) has an empty body.  Neither
// is answered.
//
// The datum holds the machine group instance the startd belongs to (a
// TqMachineGroupInstance: its group, and the processors, memory and maximum
// of starters as what machines of one instance share), then the machine's
// record in the class library's machine encoding (a TqMachineRecord, whole),
// then the maximum of starters (int).  The record has the machine's
// name, startd state ("Idle", "Running", "Busy", "Down"), running step
// count, configuration time, and the hardware the startd found (cpus,
// memory, large pages, swap space, subnet) with the speed, features and
// pools of its machine stanza.  A reader takes the datum whole first; the
// resource manager reads the instance and the record of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/trans/TransAction.h"

class TqStream;

enum StartdNoticeCode { STARTD_INFO = 20, STARTD_SHUTDOWN = 27 };

struct StartdInfo {
    // The longest machine name and state text accepted on decoding.
    static constexpr size_t kMaxName = 1024;
    static constexpr size_t kMaxState = 64;

    std::string name;
    std::string group = "default"; // the machine group (its stanza's MACHINE_GROUP)
    std::string state = "Idle";
    int maxStarters = 1;
    int runningSteps = 0;
    int cpus = 1;
    long long memoryMb = 0; // real memory, without the large page pool
    int configTime = 0;
    // The rest of the machine: all memory (MiB), swap space (KiB), the large
    // pages (their size in bytes, how many, how many free, their memory in
    // MiB) and the subnet of the machine's address; then what its machine
    // stanza says (speed, features, pools).
    long long totalMemoryMb = 0;
    long long swapKb = 0;
    long long largePageSize = 0, largePageCount = 0, largePageFree = 0, largePageMemoryMb = 0;
    std::string subnet;
    double speed = 1.0;
    std::vector<std::string> features;
    std::vector<int> pools;

    bool operator==(const StartdInfo&) const = default;

    // The datum's bytes (plain XDR); false only when the memory stream fails.
    bool toBytes(std::string* out) const;
    // Reads the datum's bytes; false (leaving *this unchanged) for bytes that
    // do not hold exactly the fields, or fields out of range: an empty name,
    // a name or state over its bound, a negative count or size.
    bool fromBytes(const char* data, size_t size);

    // The body of StartdInfo on a stream that is encoding (resp. decoding):
    // the datum, routed as a counted byte string.  No end of record.
    bool encode(TqStream& s) const;
    bool decode(TqStream& s);

    // The notice as a record file shows it: name="n1",state="Idle",
    // max_starters=1,running=0,cpus=4,memory=..., then the rest by name.
    std::string describe() const;

    // The values the machine itself tells: processors (sysconf), memory,
    // swap and large pages (`meminfo`, /proc/meminfo's form) and the subnet
    // of the address `host` resolves to (its interface's netmask).  What
    // cannot be read stays as it is.
    void readHardware(const std::string& meminfo, const std::string& host);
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
