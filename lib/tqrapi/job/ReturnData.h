// Return data: a result that a daemon sends a waiting command (tqsubmit,
// tqmovejob, a remote command) at the host and port the
// command listens on, as RemoteReturnCmd (136, schedd to API) with one routed
// ReturnData record; the command answers one int (1: taken).
//
// A record starts as rc 1, port -1, data type 0, command -1, flags 0 and the
// time of its making.  Data type 0 with result 0 is information; data type 1
// with a negative result an error.  (tqrmovespool's results are records
// of their own: netproc/MoveSpoolReturn.h.)
//
// The senders' results are ignored: a record goes on the queue of the
// destination (one attempt per queue retry, three attempts), and a command
// that has gone away loses it.
#pragma once

#include <functional>

#include "tqrapi/job/JobFields.h"
#include "tqrapi/trans/TransAction.h"

class Job;
class RemoteCmdParms;

class ReturnData : public TqTableRecord<ReturnData, TQ_TYPE_RETURN_DATA> {
public:
    ReturnData();
    static ReturnData* createNew() { return new ReturnData; }
    static std::span<const TqField<ReturnData>> fieldTable();

    int returnCmdType = 0; // the return command type the sender names
    int dataType = 0;      // 0 information, 1 error / move-spool record
    int code = -1;         // the transaction code the data answer (-1: none)
    int rc = 1;            // the result
    string text;
    string jobId;
    string destHost; // where the waiting command listens
    int socketPort = -1;
    int flags = 0; // 1: the command's last answer (a job move's: the one that settles it, below)
    int time;
    // Through which cluster the data travel back: empty for a command of
    // this cluster; otherwise the cluster of the command and the schedd
    // that passes the data on to it (RemoteReturnCmd between clusters).
    string origCluster;
    string relaySchedd;
    // The answer to a job move (code 143): the host of the schedd that held
    // the job when it was moved.  Flags 1 on such an answer: the move is
    // settled (rc 0 the job lives on in the other cluster, else it failed
    // there), and the schedd that passes it on tells that schedd (144).
    string jobScheddHost;
    // The answer to a modify command that the central manager refused: its
    // list of integers and its one or two lists of texts, as it sent them.
    Vector<int> modifyInts{0, 5};
    Vector<string> modifyTexts{0, 5};
    Vector<string> modifyTexts2{0, 5};
};

// The request that carries one record to its destination (136).
class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on `data`.  `receiver` is the daemon kind of the
    // destination (TQ_KIND_API for a command, TQ_KIND_SCHEDD for a schedd
    // that passes the data on).
    RemoteReturnDataOutboundTransaction(ReturnData* data, int receiver);
    ~RemoteReturnDataOutboundTransaction() override;
    void do_command() override;
    int reInit(int failure) override;

    ReturnData* data;
    int attempts = 0;
    int limit = 3;
    int answer = -1; // the destination's int
};

namespace tqreturn {
// Where a daemon sends return data that must cross to another cluster: the
// schedd installs its way (the queue of the relaying schedd); without one
// such data are logged and dropped.  The hook takes the request over.
using Relay = std::function<void(RemoteReturnDataOutboundTransaction*)>;
void setRelay(Relay relay);
// Queues one record: its request takes a reference; a reference the
// caller holds stays the caller's (a fresh record with none goes with its
// request).
void send(ReturnData* data);
} // namespace tqreturn
