/*
 * Packs what a machine offers into one self-contained byte string, sends it as a one-way notice,
 * and unpacks and checks it on the receiving side. The bytes are built in memory first and only
 * then routed as a single counted datum, so a reader takes the whole datum before parsing any of
 * it. Encoding and decoding must keep the same order: group instance, machine record, maximum of
 * starters. The sending transaction holds its own StartdInfo and reports the outcome through a
 * flag shared with the caller.
 */
#include "peers/lib/StartdInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <type_traits>

#include "config/ConfigStanzas.h"
#include "peers/lib/PeerRecord.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/log/dprintf.h"

namespace {

// The machine record the datum carries, made from the notice's values.
void fillMachine(const StartdInfo& i, TqMachine& m) {
    // The name is not set here: toBytes passes it to the TqMachine constructor. Group and maximum
    // of starters are not part of the record and travel beside it.
    m.set_startd_state(i.state);
    m.set_startd_running(i.runningSteps);
    m.set_startd_configtime(i.configTime);
    m.set_cpus(i.cpus);
    m.set_real_memory(i.memoryMb);
    m.set_total_real_memory(i.totalMemoryMb);
    m.set_swap_space(i.swapKb);
    m.set_large_page_size(i.largePageSize);
    m.set_large_page_count(i.largePageCount);
    m.set_large_page_free(i.largePageFree);
    m.set_large_page_real_memory(i.largePageMemoryMb);
    m.set_subnet(i.subnet);
    m.set_machine_speed(i.speed);
    m.set_feature_list(i.features);
    m.set_pool_list(i.pools);
}

// The machine group instance the startd says it belongs to: its group and
// what machines of one instance share (the hardware the startd found).
void fillInstance(const StartdInfo& i, TqMachineGroupInstance& inst) {
    // Attribute values are text. Memory is the total including the large page pool, unlike the
    // record's real memory, which leaves the pool out.
    inst.setGroupName(i.group);
    inst.setAttribute("Cpus", std::to_string(i.cpus));
    inst.setAttribute("Memory", std::to_string(i.totalMemoryMb));
    inst.setAttribute("MaxStarters", std::to_string(i.maxStarters));
}

// Reverse of fillMachine, plus the name. It leaves group and maxStarters alone, so fromBytes has
// to fill those itself.
void takeMachine(const TqMachine& m, StartdInfo& i) {
    i.name = m.name().c_str();
    i.state = m.startdState();
    i.runningSteps = m.startdRunning();
    i.configTime = m.startdConfigtime();
    i.cpus = m.get_cpus();
    i.memoryMb = m.get_real_memory();
    i.totalMemoryMb = m.get_total_real_memory();
    i.swapKb = m.get_swap_space();
    i.largePageSize = m.get_large_page_size();
    i.largePageCount = m.get_large_page_count();
    i.largePageFree = m.largePageFree();
    i.largePageMemoryMb = m.get_large_page_real_memory();
    i.subnet = m.get_subnet();
    i.speed = m.get_machine_speed();
    i.features = m.get_feature_list();
    i.pools = m.get_pool_list();
}

// The network of the interface that holds one of the host's IPv4
// addresses ("10.1.2.0"); "" when none does.
std::string subnetOf(const std::string& host) {
    // When the host is empty or does not resolve, this list stays empty, no interface matches and
    // the result is "".
    std::vector<in_addr_t> addrs;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* a = res; a; a = a->ai_next)
            addrs.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(res);
    }
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) return "";
    std::string out;
    for (ifaddrs* i = ifs; i && out.empty(); i = i->ifa_next) {
        // An interface can be listed without an address, so the pointers are tested before the
        // family is read.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) continue;
        in_addr net{a & reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr};
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &net, buf, sizeof buf)) out = buf;
    }
    ::freeifaddrs(ifs);
    return out;
}

// Zero passes for the counts and sizes, but speed must be above zero. NaN fails that comparison,
// and infinity is caught by isfinite. Group and configTime are not checked.
bool inRange(const StartdInfo& v) {
    const long long sizes[] = {v.memoryMb,       v.totalMemoryMb, v.swapKb,           v.largePageSize,
                               v.largePageCount, v.largePageFree, v.largePageMemoryMb};
    for (long long n : sizes)
        if (n < 0) return false;
    return !v.name.empty() && v.name.size() <= StartdInfo::kMaxName && v.state.size() <= StartdInfo::kMaxState &&
           v.maxStarters >= 0 && v.runningSteps >= 0 && v.cpus >= 0 && v.speed > 0.0 && std::isfinite(v.speed);
}

} // namespace

bool StartdInfo::toBytes(std::string* out) const {
    auto* m = new TqMachine(name.c_str());
    m->get_ref(TQ_METHOD);
    fillMachine(*this, *m);
    datum d{nullptr, 0};
    bool ok = false;
    {
        // The inner scope destroys the record and the stream before the machine's reference is
        // released and before the buffer is read.
        TqMachineRecord rec(m);
        TqStream s(&d, XDR_ENCODE);
        // route takes a reference it can also write to when decoding, so this const method hands
        // it a copy.
        int ms = maxStarters;
        TqMachineGroupInstance inst;
        inst.get_ref(TQ_METHOD);
        fillInstance(*this, inst);
        Element* i = &inst;
        Element* e = &rec;
        ok = tq_route_item(s, i) && tq_route_item(s, e) && s.route(ms) && s.xdrbuf_flush();
    }
    m->rel_ref(TQ_METHOD);
    // The buffer is read only after a successful flush, but freed on either outcome; freeing null
    // does nothing.
    if (ok) out->assign(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return ok;
}

bool StartdInfo::fromBytes(const char* data, size_t size) {
    // Accepts at most 1048576 bytes, which also keeps the cast to int below from overflowing.
    if (!data || size == 0 || size > (1u << 20)) return false;
    datum d{const_cast<char*>(data), static_cast<int>(size)};
    TqStream s(&d, XDR_DECODE);
    // Everything is decoded into a local value, and *this is assigned only after the last check.
    StartdInfo v;
    TqMachineRecord rec;
    TqMachineGroupInstance inst;
    inst.get_ref(TQ_METHOD);
    Element* i = &inst;
    // Decoding may leave the pointer on an element other than the one supplied. That counts as
    // failure, and such an element is released here, while the local one never is.
    if (!Element::route_decode(s, i) || i != &inst) {
        if (i && i != &inst) tq_release_element(i);
        return false;
    }
    Element* e = &rec;
    if (!Element::route_decode(s, e) || e != &rec || !rec.machine() || !s.route(v.maxStarters)) {
        if (e && e != &rec) tq_release_element(e);
        return false;
    }
    // Only the group is taken from the instance. Its Cpus, Memory and MaxStarters attributes are
    // not read back, since those values come from the record and the trailing int.
    v.group = inst.groupName();
    // Nothing may follow the record.
    int extra = 0;
    if (s.route(extra)) return false;
    takeMachine(*rec.machine(), v);
    if (!inRange(v)) return false;
    *this = std::move(v);
    return true;
}

std::string StartdInfo::describe() const {
    // A length above 1 means something already follows the opening bracket, so pools 1 and 2 give
    // [1,2] and an empty list gives [].
    auto list = [](const auto& v, bool quoted) {
        std::string out = "[";
        for (const auto& x : v) {
            if (out.size() > 1) out += ',';
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                out += quoted ? PeerRecorder::quote(x) : x;
            else
                out += std::to_string(x);
        }
        return out + "]";
    };
    char speedText[32];
    // %g drops trailing zeros, so a speed of 1.0 shows as 1. Large pages show as count x size in
    // bytes, such as 4x2097152.
    std::snprintf(speedText, sizeof speedText, "%g", speed);
    return "name=" + PeerRecorder::quote(name) + ",state=" + PeerRecorder::quote(state) +
           ",max_starters=" + std::to_string(maxStarters) + ",running=" + std::to_string(runningSteps) +
           ",cpus=" + std::to_string(cpus) + ",memory=" + std::to_string(memoryMb) +
           ",total_memory=" + std::to_string(totalMemoryMb) + ",swap=" + std::to_string(swapKb) +
           ",large_pages=" + std::to_string(largePageCount) + "x" + std::to_string(largePageSize) +
           ",large_pages_free=" + std::to_string(largePageFree) +
           ",large_page_memory=" + std::to_string(largePageMemoryMb) + ",subnet=" + PeerRecorder::quote(subnet) +
           ",speed=" + speedText + ",features=" + list(features, true) + ",pools=" + list(pools, false);
}

void StartdInfo::readHardware(const std::string& meminfo, const std::string& host) {
    if (const long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) cpus = static_cast<int>(n);
    // meminfo's lines: "Name:   value [kB]".
    std::map<std::string, long long> mem;
    if (FILE* f = std::fopen(meminfo.c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            char key[64];
            long long value = 0;
            // "MemTotal: 16384000 kB" yields the key MemTotal and 16384000; the unit is ignored.
            // Lines without a number, or with a negative one, are skipped.
            if (std::sscanf(line, "%63[^:]: %lld", key, &value) == 2 && value >= 0) mem[key] = value;
        }
        std::fclose(f);
    }
    // Leaves the target untouched when the key is absent, which is how unread values keep their
    // earlier contents.
    auto kb = [&](const char* key, long long* v) {
        auto it = mem.find(key);
        if (it == mem.end()) return false;
        *v = it->second;
        return true;
    };
    long long total = 0, pageKb = 0;
    // Must come before the MemTotal step, which subtracts the pool. With 512 pages of 2048 kB, the
    // page size is 2097152 bytes and the pool 1024 MiB.
    if (kb("HugePages_Total", &largePageCount) && kb("Hugepagesize", &pageKb)) {
        largePageSize = pageKb * 1024;
        largePageMemoryMb = largePageCount * pageKb / 1024;
        kb("HugePages_Free", &largePageFree);
    }
    if (kb("MemTotal", &total)) {
        // The large page pool is part of all memory but not for ordinary use.
        totalMemoryMb = total / 1024;
        // With 16384000 kB in all and a 1024 MiB pool, the total is 16000 and ordinary memory
        // 14976. The floor of 0 keeps the value within what inRange accepts.
        memoryMb = std::max(0LL, totalMemoryMb - largePageMemoryMb);
    }
    kb("SwapTotal", &swapKb);
    subnet = subnetOf(host);
}

bool StartdInfo::encode(TqStream& s) const {
    std::string bytes;
    // A failure here returns before anything has been put on the stream.
    if (!toBytes(&bytes)) return false;
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    return s.route(d) != 0;
}

bool StartdInfo::decode(TqStream& s) {
    // Starting from a null pointer lets route supply the buffer, which is freed here whether or
    // not the bytes parse.
    datum d{nullptr, 0};
    if (!s.route(d)) return false;
    const bool ok = fromBytes(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return ok;
}

StartdNoticeTx::StartdNoticeTx(int code, int receiver, StartdInfo info, std::shared_ptr<bool> sent)
    : OutboundTransAction(code, TQ_SOCK_STREAM), info_(std::move(info)), sent_(std::move(sent)) {
    setKinds(4, receiver);
}

void StartdNoticeTx::set_thread_control() { tqtrans::loseControl(); }

// Without a stream the shared flag is not written, so the caller should set it to false beforehand
// to tell that case from success.
void StartdNoticeTx::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    // A shutdown notice skips the encoding and sends just the end of record. If encoding fails,
    // the record is not ended and the status is 0.
    bool ok = command() == STARTD_SHUTDOWN || info_.encode(*s);
    ok = ok && s->endofrecord(TRUE);
    if (sent_) *sent_ = ok;
    setStatus(ok ? 1 : 0);
}
