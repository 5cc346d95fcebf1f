#include "schedd/requests/commands.h"

#include "schedd/history/HistoryFile.h"
#include "schedd/support/JobNumberWindow.h"
#include "schedd/control/ScheddControlCommands.h"
#include "schedd/steps/ApiJobs.h"
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/text/tqformats.h"

void registerCommandRequests(ScheddCommandRows& rows) {
    using S = ScheddSender;
    rows.insert(rows.end(), {
                                scheddRow<GetJobidInboundTransaction>(30, "GetJobid"),
                                scheddRow<QueryInboundTransaction>(31, "Query"),
                                scheddRow<JobArrivedInboundTransaction>(34, "JobArrived"),
                                scheddRow<GetHistoryInboundTransaction>(49, "GetHistory"),
                                scheddCheckedRow<ControlInboundTransaction, S::ClusterHost>(71, "Purge"),
                                scheddRow<JobCheckInboundTransaction>(72, "JobCheck"),
                                scheddRow<CompleteJobInboundTransaction>(89, "CompleteJob"),
                                scheddRow<ScheddCkptOrderInboundTransaction>(94, "CkptOrder"),
                            });
}

void GetJobidInboundTransaction::set_thread_control() { tqtrans::loseControl(); }

namespace {

// Who asks for a job number.  On the Unix socket the kernel tells the
// user.  Over the network the request's MUNGE credential proves one (the
// submit command sends it); a request without one (the old form, which
// peers may still send) is the address's.  A credential that does not hold
// answers false, with the reason.
bool jobidRequester(TqStream& s, std::string* requester, std::string* why) {
    if (s.peerUid() >= 0) {
        *requester = JobNumberWindow::requesterOf(s);
        return true;
    }
    string cred;
    s.decode();
    // The request is in memory: an empty body is the old form.
    if (!s.route(cred)) {
        *requester = JobNumberWindow::requesterOf(s);
        return true;
    }
    uid_t uid = 0;
    if (tq_jobid_user(cred.c_str(), &uid, why) != 0) return false;
    *requester = JobNumberWindow::userRequester(static_cast<long>(uid));
    return true;
}

} // namespace

void GetJobidInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(*this);
    if (!s) return;
    const bool drained = d->refusesNewWork();
    string host;
    int number = -1;
    std::string requester, why;
    const bool proven = jobidRequester(*s, &requester, &why);
    if (drained) {
        host = "Drained";
    } else {
        host = d->localMachineName().c_str();
        if (proven) {
            number = d->createCluster();
            d->jobNumberIssued(requester, number);
        } else {
            dprintfx(D_ALWAYS, "GET_JOBID: The user's credential from %s does not hold (%s); no job number.\n",
                     peer() ? peer()->name().c_str() : "an unknown address", why.c_str());
        }
    }
    s->encode();
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
        setStatus(0);
        return;
    }
    if (!s->route(number) || !s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        setStatus(0);
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_PROGRESS, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(D_TRANSNAME, "@@@ GetJobid jobid %d\n", number);
    }
}

// ---- 49 ---------------------------------------------------------------------------

namespace {

// Answers a request that failed the library's validation check with one
// integer and the end of the record; the status takes the result.
int answerValidationFailure(InboundTransAction& tx, int answer) {
    TqStream* s = tx.stream();
    int ok = 0;
    if (s) {
        s->encode();
        ok = s->route(answer) && s->endofrecord(TRUE);
    }
    tx.setStatus(ok ? 1 : 0);
    return tx.getStatus();
}

} // namespace

namespace {

std::mutex g_historyLookupLock;
ScheddHistoryLookup g_historyLookup;

// One of the daemon's history files as the retrieval uses it.
class DaemonHistorySource : public ScheddHistorySource {
public:
    explicit DaemonHistorySource(HistoryFile& f) : file_(f), path_(f.path().c_str()) {}
    int init() override { return file_.init(); }
    void complete(int truncate) override { file_.complete(truncate); }
    const string& path() const override { return path_; }
    FileDesc* file() override { return file_.descriptor(); }

private:
    HistoryFile& file_;
    string path_;
};

// The file of the kind asked for: the registered look-up's, else the
// daemon's own (wrapped into *owned); null when there is none.
ScheddHistorySource* historySource(ScheddCommandHost* d, bool reservation,
                                   std::unique_ptr<ScheddHistorySource>* owned) {
    {
        std::lock_guard<std::mutex> g(g_historyLookupLock);
        if (g_historyLookup) return g_historyLookup(reservation);
    }
    HistoryFile* f = nullptr;
    if (d) f = reservation ? static_cast<HistoryFile*>(d->reservationHistoryFile()) : d->jobHistoryFile();
    if (!f) return nullptr;
    owned->reset(new DaemonHistorySource(*f));
    return owned->get();
}

// The user that the request proves: the Unix socket's peer, else the
// credential over the request.  Empty when nothing proves one.
std::string provenRequester(TqStream& s, bool haveCredential, const std::string& cred, int reservation) {
    long peer = s.peerUid();
    uid_t uid = 0;
    if (peer >= 0) {
        uid = static_cast<uid_t>(peer);
    } else {
        if (!haveCredential || cred.empty()) return "";
        std::string text = tq_gethistory_proof_text(reservation), why;
        if (tq_munge_verify(cred, text.data(), text.size(), &uid, nullptr, &why) != 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: The requester's credential is refused: %s\n", why.c_str());
            return "";
        }
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name) return "";
    return res->pw_name;
}

} // namespace

std::atomic<int> GetHistoryInboundTransaction::flagTimeoutMs{30000};

void setScheddHistoryLookup(ScheddHistoryLookup lookup) {
    std::lock_guard<std::mutex> g(g_historyLookupLock);
    g_historyLookup = std::move(lookup);
}

void GetHistoryInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ GET_HISTORY\n");
    TqStream* s = stream();
    ScheddCommandHost* d = scheddHost<ScheddCommandHost>(*this);
    if (!s) {
        setStatus(0);
        return;
    }
    // The request: the reservation flag and the requester's credential
    // (requesters of version 89 or below send neither).
    int reservation = 0;
    string cred;
    bool haveCredential = false;
    tqwire::decode(*s);
    if (remoteVersion() >= kVersionReservationHistory) {
        if (!tqwire::routeInt(*s, reservation))
            reservation = 0;
        else
            haveCredential = s->route(cred) != 0;
    }
    // Every requester is checked, under every security mechanism.
    std::string user = provenRequester(*s, haveCredential, cred.c_str(), reservation);
    bool admin = false;
    if (!user.empty() && d) {
        const std::vector<std::string> admins = d->administrators();
        admin = std::find(admins.begin(), admins.end(), user) != admins.end();
    }
    if (!admin) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        tqwire::encode(*s);
        int answer = -3;
        if (tqwire::routeInt(*s, answer)) tqwire::endRecord(*s);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        return;
    }

    if (reservation)
        dprintfx(D_PROGRESS | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
    else
        dprintfx(D_PROGRESS, "GET_HISTORY: get job history file.\n");
    std::unique_ptr<ScheddHistorySource> owned;
    ScheddHistorySource* file = historySource(d, reservation != 0, &owned);
    int answer = file ? file->init() : -2;
    if (answer != 1) {
        tqwire::encode(*s);
        if (tqwire::routeInt(*s, answer)) tqwire::endRecord(*s);
        if (answer == -1)
            dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        else
            dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        if (file) file->complete(0);
        return;
    }

    int truncate = 0;
    tqwire::skipRecord(*s);
    tqwire::encode(*s);
    int one = 1;
    tqwire::routeInt(*s, one);
    {
        NetFile nf(file->path(), file->file(), *s);
        if (nf.sendFile() < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        } else {
            dprintfx(D_PROGRESS, "GET_HISTORY: Sent %s bytes.\n", std::to_string(nf.bytes()).c_str());
            // The history lock is held while the requester answers: a
            // requester that never does must not stop the job ends for good.
            tqwire::setTimeoutMs(*s, flagTimeoutMs.load());
            tqwire::decode(*s);
            int flag = 0;
            if (tqwire::routeInt(*s, flag)) truncate = flag != 0;
        }
    }
    file->complete(truncate);
}

int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    return answerValidationFailure(*this, -2);
}

// ---- 72 and 89 ------------------------------------------------------------------------

namespace {

// The exchange both share: the job id, the submission time, then one
// integer on every path (the end of the record only when it was written).
// `tag` opens the log lines; `op` is the daemon's operation.
template <class OP>
void apiJobRequest(InboundTransAction& tx, const char* tag, const char* trace, OP op) {
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(tx);
    if (!s) return;
    s->decode();
    string id;
    int when = 0;
    int answer = -1;
    bool received = false;
    if (!s->route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id from API.\n", tag);
    } else {
        dprintfx(D_TRANSNAME, "%s%s\n", trace, id.c_str());
        if (!s->route(when)) {
            dprintfx(D_ALWAYS, "%s: Error receiving job submission time from API.\n", tag);
        } else {
            received = true;
            char buf[128];
            dprintfx(D_ALWAYS, "%s: Received job id %s submission time %s from API.\n", tag, id.c_str(),
                     NLS_Time_r(buf, sizeof buf, static_cast<time_t>(when)));
            // The sender is the connection's machine (this machine on the
            // Unix socket, where the kernel also names the user).
            ScheddApiRequester from;
            from.host = tx.peer() ? tx.peer()->name().c_str() : "";
            from.uid = s->peerUid();
            answer = (d->*op)(std::string(id.c_str()), static_cast<time_t>(when), &from);
        }
    }
    s->encode();
    if (!s->route(answer) || !s->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Cannot send the answer %d to the API process.\n", tag, answer);
    tx.setStatus(received ? 1 : 0);
}

} // namespace

void JobCheckInboundTransaction::do_command() {
    apiJobRequest(*this, "JobCheckCmd", "@@@ JobCheck stepid ", &ScheddCommandHost::jobCheckCommand);
}

void CompleteJobInboundTransaction::do_command() {
    apiJobRequest(*this, "CompleteJobCmd", "@@@ COMPLETE_JOB order from API stepid ",
                  &ScheddCommandHost::completeJobCommand);
}

void ScheddCkptOrderInboundTransaction::do_command() {
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(*this);
    if (!s) return;
    CkptSender from;
    from.host = peer() ? peer()->name().c_str() : "";
    from.daemon = tqwire::senderProven(*s);
    from.uid = s->peerUid();
    d->ckptOrderCommand(*s, from);
    setStatus(1);
}
