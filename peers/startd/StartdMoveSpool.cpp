// The startd stand-in's move-spool notice (156): a schedd that took over the
// spool of the step's schedd names itself as the step's new schedd.
//
//   in   string step id, string target schedd, [int dispatch time from a
//        peer at protocol 160 or later], end of record
//   out  int 1 re-homed (later reports go to the target), 2 unknown, 3 the
//        step has already ended here
//
// The notice is taken only from a schedd of the cluster (SCHEDD_LIST) that
// names itself: the connection says who sends it, never the name inside.
// --movespool-answer N makes the startd answer N (1, 2 or 3) without
// looking at the step, for the schedd's count-down and recovery.
#include "peers/startd/StartdStandIn.h"
#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerRecord.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr int kMoveSpool = 156;

class StartdMoveSpoolIn : public InboundTransAction {
public:
    StartdMoveSpoolIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {
        auto* d = dynamic_cast<StartdStandIn*>(PeerDaemon::current());
        TqStream* s = stream();
        if (!d || !s) {
            setStatus(0);
            return;
        }
        const std::string who = PeerDaemon::peerName(peer());
        s->decode();
        string id, target;
        int dispatch = 0;
        const bool withTime = tqwire::remoteVersion(*s) >= 160;
        if (!s->route(id) || !s->route(target) || (withTime && !s->route(dispatch))) {
            d->recorder().line("bad", kMoveSpool, "MoveSpoolJobs", who, "", "closed");
            setStatus(0);
            return;
        }
        s->skiprecord();
        std::string items =
            "step=" + PeerRecorder::quote(id.c_str()) + ",target=" + PeerRecorder::quote(target.c_str());
        if (withTime) items += ",dispatch=" + std::to_string(dispatch);
        int answer = 2;
        const bool fromTarget = d->scheddMachine(who) && Machine::nameCompare(who.c_str(), target.c_str()) == 0;
        if (!fromTarget) {
            dprintfx(D_ALWAYS,
                     "%s: a move-spool notice for step %s from %s, which is no schedd naming itself: "
                     "unknown-step answer.\n",
                     d->program().c_str(), id.c_str(), who.c_str());
        } else if (std::optional<int> forced = d->startdOptions().moveSpoolAnswer) {
            answer = *forced;
            if (answer == 1) d->steps().rehome(id.c_str(), who);
        } else if (auto known = d->steps().find(id.c_str())) {
            answer = known->ended ? 3 : (d->steps().rehome(id.c_str(), who) ? 1 : 3);
        }
        s->encode();
        const bool sent = s->route(answer) && s->endofrecord(TRUE);
        d->recorder().line("in", kMoveSpool, "MoveSpoolJobs", who, items,
                           sent ? "int:" + std::to_string(answer) : "closed");
        if (!sent) setStatus(0);
    }
};

} // namespace

bool takeStartdMoveSpoolOption(const std::string& arg, const std::function<bool(std::string*)>& value,
                               StartdOptions* out, std::string* why) {
    if (arg != "--movespool-answer") return false;
    std::string v;
    if (!value(&v) || (v != "1" && v != "2" && v != "3")) {
        *why = arg + " needs 1, 2 or 3";
        return true;
    }
    out->moveSpoolAnswer = v[0] - '0';
    return true;
}

void registerMoveSpoolNotice(CommandTable& t) {
    t.set(kMoveSpool, "MoveSpoolJobs", &CommandDriver<StartdMoveSpoolIn>::run);
}
