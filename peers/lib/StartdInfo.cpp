#include "peers/lib/StartdInfo.h"

#include <cstdlib>

#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"

bool StartdInfo::toBytes(std::string* out) const {
    datum d{nullptr, 0};
    TqStream s(&d, XDR_ENCODE);
    string n(name.c_str()), st(state.c_str());
    int ms = maxStarters, rs = runningSteps, c = cpus, ct = configTime;
    long long mem = memoryMb;
    bool ok = s.route(n) && s.route(st) && s.route(ms) && s.route(rs) && s.route(c) && s.route(mem) && s.route(ct) &&
              s.xdrbuf_flush();
    if (ok) out->assign(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return ok;
}

bool StartdInfo::fromBytes(const char* data, size_t size) {
    if (!data || size == 0 || size > (1u << 20)) return false;
    datum d{const_cast<char*>(data), static_cast<int>(size)};
    TqStream s(&d, XDR_DECODE);
    string n, st;
    StartdInfo v;
    if (!s.route(n) || !s.route(st) || !s.route(v.maxStarters) || !s.route(v.runningSteps) || !s.route(v.cpus) ||
        !s.route(v.memoryMb) || !s.route(v.configTime))
        return false;
    // Nothing may follow the last field.
    int extra = 0;
    if (s.route(extra)) return false;
    v.name = n.c_str();
    v.state = st.c_str();
    if (v.name.empty() || v.name.size() > kMaxName || v.state.size() > kMaxState || v.maxStarters < 0 ||
        v.runningSteps < 0 || v.cpus < 0 || v.memoryMb < 0)
        return false;
    *this = std::move(v);
    return true;
}

bool StartdInfo::encode(TqStream& s) const {
    std::string bytes;
    if (!toBytes(&bytes)) return false;
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    return s.route(d) != 0;
}

bool StartdInfo::decode(TqStream& s) {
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

void StartdNoticeTx::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    bool ok = command() == STARTD_SHUTDOWN || info_.encode(*s);
    ok = ok && s->endofrecord(TRUE);
    if (sent_) *sent_ = ok;
    setStatus(ok ? 1 : 0);
}
