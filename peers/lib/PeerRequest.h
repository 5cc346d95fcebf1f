// One request sent by a stand-in (the master double's sending mode) or by
// the tests' client: items of three kinds, and an answer of integers and
// strings in the order the peer sends them (none, when none is due).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

struct PeerItem {
    // JOB_LIST, in an answer only: routed jobs up to an integer element (the
    // schedd's job list); `text` holds the job ids as a list, `value` the
    // count the element carries.
    // STRING_LIST: a vector of strings (`names`), as the central manager's
    // cluster list.  STEP: a routed step whose machine list is `names`, its
    // master task on the first, dispatched now; `value` 1 for a parallel
    // step (one more task, with an instance on every machine).
    // RESERVATION: a routed reservation; `names` holds its id, kind,
    // recurrence start, period and end time (texts of numbers; a missing
    // one is 0, the end -1).
    // FAIR_SHARE_TABLE: a fair-share table as the central manager restores
    // one: `names` holds its name, then one "USER=CPU" or "@GROUP=CPU" per
    // entry; it goes as the name (a string) and the table's entries.
    // STRING_ELEMENT: a string sent as an element (MachineFailure's step id).
    enum Kind {
        INT,
        STRING,
        INT_ELEMENT,
        JOB_LIST,
        CONTROL_PARMS,
        STRING_LIST,
        STEP,
        RESERVATION,
        FAIR_SHARE_TABLE,
        STRING_ELEMENT,
        // A startd's checkpoint order to its master (OmbrigridCkptParms):
        // `names` holds the step id, the order type, the job id, the
        // checkpoint directory, the job's user and the limit-abort flag;
        // the requesting machine is this one.
        CKPT_ORDER,
        // MODIFY_PARMS: a routed modify request; `text` holds its script
        // form (CmModify.cpp).
        MODIFY_PARMS,
        // MOVE_JOB_PARMS: a job move of C3 (MoveJobCmd, 143): `names` holds
        // the job id, the target cluster and, unless the request carries
        // none, the origin's cluster, host and port (CmMultiCluster.cpp).
        MOVE_JOB_PARMS
    };
    Kind kind = INT;
    int value = 0;
    std::string text;
    // CONTROL_PARMS: the control command's parameters (command `value`,
    // the claimed uid and user name, the hosts), with their authenticity
    // data made through munged when `sign`.
    int uid = -1;
    std::vector<std::string> hosts;
    bool sign = false;
    std::vector<std::string> names;
    static PeerItem make(Kind k, int v, const std::string& t) {
        PeerItem i;
        i.kind = k;
        i.value = v;
        i.text = t;
        return i;
    }
    static PeerItem integer(int v) { return make(INT, v, ""); }
    static PeerItem str(const std::string& t) { return make(STRING, 0, t); }
    static PeerItem element(int v) { return make(INT_ELEMENT, v, ""); }
    static PeerItem stringElement(const std::string& t) { return make(STRING_ELEMENT, 0, t); }
    static PeerItem list(Kind k, std::vector<std::string> n) {
        PeerItem i = make(k, 0, "");
        i.names = std::move(n);
        return i;
    }
    static PeerItem control(int command, int uid, const std::string& user, std::vector<std::string> hosts, bool sign) {
        PeerItem i = make(CONTROL_PARMS, command, user);
        i.uid = uid;
        i.hosts = std::move(hosts);
        i.sign = sign;
        return i;
    }
};

// Routes a checkpoint order of the startd of this machine (the fields of
// PeerItem::CKPT_ORDER); 0 when it cannot.
class TqStream;
int peerRouteCkptOrder(TqStream& s, const std::vector<std::string>& fields);

// The items as the record file shows them.
std::string renderPeerItems(const std::vector<PeerItem>& items);
// An answer as the client prints it: "int:N", "string:\"TEXT\"" (quoted as
// in the record file) and "jobs:[\"ID\",...] count:N", joined by one blank.
std::string renderPeerReply(const std::vector<PeerItem>& reply);

// What became of a request; shared between the sender and the request,
// which its queue owns and deletes.
struct PeerResult {
    std::mutex lock;
    std::condition_variable cv;
    bool finished = false;       // the request left its queue
    bool sent = false;           // the body went out whole
    bool ok = false;             // the exchange went through (answer read if due)
    std::optional<int> answer;   // the last integer of the answer
    std::vector<PeerItem> reply; // the whole answer, item by item
    // Called once the request left its queue (finished is set), on the
    // queue's thread and without the lock: for a sender that does not wait.
    std::function<void(PeerResult&)> onFinished;

    // Waits until the request left its queue; false at the time-out.
    bool wait(int ms);
};

class PeerRequestTx : public OutboundTransAction {
public:
    PeerRequestTx(int code, int sender, int receiver, std::vector<PeerItem> items, bool expectAnswer,
                  std::shared_ptr<PeerResult> result);
    // An answer of these items (INT or STRING), read in this order from one
    // record; an empty list: no answer is due.
    PeerRequestTx(int code, int sender, int receiver, std::vector<PeerItem> items, std::vector<PeerItem::Kind> reply,
                  std::shared_ptr<PeerResult> result);
    ~PeerRequestTx() override;
    // The most jobs a job list answer may hold.
    static constexpr int kMaxJobs = 1 << 16;
    // The sender is a peer process: it never takes the global control hold.
    void set_thread_control() override;
    void do_command() override;
    // One attempt only: a stand-in reports what happened, it does not retry.
    int reInit(int) override { return GIVE_UP; }

private:
    std::vector<PeerItem> items_;
    std::vector<PeerItem::Kind> reply_;
    std::shared_ptr<PeerResult> result_;
};

// Sends one request to host:port (a host that is a path: to that Unix
// stream socket) and waits for its end (at most timeoutMs).  The result
// says what happened.
std::shared_ptr<PeerResult> sendPeerRequest(const std::string& host, int port, int code, int sender, int receiver,
                                            const std::vector<PeerItem>& items, bool expectAnswer, int timeoutMs);
std::shared_ptr<PeerResult> sendPeerRequest(const std::string& host, int port, int code, int sender, int receiver,
                                            const std::vector<PeerItem>& items,
                                            const std::vector<PeerItem::Kind>& reply, int timeoutMs);

// Runs one request of the caller's (which marks `result` finished when it
// goes) on a queue of its own to host:port and waits for its end.
void runPeerRequest(const std::string& host, int port, OutboundTransAction* tx, PeerResult& result, int timeoutMs);

class Job;
class TqStream;

// A step as the central manager sends it with a start: the machines with a
// Status each, one node assigned one instance on each machine, the master
// task's instance on the first machine, for a parallel step a second task
// with an instance on every machine, dispatched now.  Answers the routing
// result.
int peerRouteStartStep(TqStream& s, const std::vector<std::string>& machines, bool parallel);
// The modify request of a script's "mod:STEP[,STEP]/KIND[=TYPE:VALUE]/..."
// (CmModify.cpp): the parameters with one reference for the caller, or
// null with the reason.
class TqModifyParms;
TqModifyParms* peerModifyParms(const std::string& spec, std::string* why);
// Routes it; 0 when it cannot be made or sent.
int peerRouteModifyParms(TqStream& s, const std::string& spec);

// The schedd's job list (its answer to SendAllJobs): each job routed under
// the central manager's job-list route word, then the integer element of
// the count.  `each` (when given) sees every job before it is released.
// *out gets the ids and the count; false when the list ends early.
bool peerReadJobList(TqStream& s, PeerItem* out, const std::function<void(Job*)>& each);

// Parses an answer shape such as "s,i" (s: string, i: integer, jobs: a job
// list) into `out`; false for anything else (an empty text included).
bool parsePeerReplyShape(const std::string& text, std::vector<PeerItem::Kind>* out);
