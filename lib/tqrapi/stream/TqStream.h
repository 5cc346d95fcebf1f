// The stream that requests, answers, files and buffers travel on.
//
// Besides the record stream it keeps what the records and transactions read
// from it: the route word of the request (which fields an encoder sends),
// the peer's protocol version, the three list settings, the transaction
// that runs on it and the peer's identity.  Routing of elements, records and
// vectors lives with the records (tq_route_item in the record family).
#pragma once

#include <cstdint>

#include "tq_build_info.h"
#include "tqrapi/stream/NetStream.h"
#include "tqrapi/text/tqstring.h"

class TransAction;

class TqStream : public NetRecordStream {
public:
    // The protocol version assumed for a peer that announced none.
    static constexpr int DEFAULT_PROTOCOL_VERSION = TQ_PROTOCOL_VERSION;

    explicit TqStream(FileDesc* desc, bool owns = true) : NetRecordStream(desc, owns) {}
    TqStream(datum* d, xdr_op op) : NetRecordStream(d, op) {}
    ~TqStream() override = default;

    using NetStream::route;

    // Route word of the request read or written on this stream.
    unsigned int routeFlag() const { return route_flag_; }
    void setRouteFlag(unsigned int word) { route_flag_ = word; }

    // The peer's announced protocol version; 204 until one is announced.
    int remoteVersion() const { return remote_version_; }
    void setRemoteVersion(int v) { remote_version_ = v; }

    // List settings that steer the list templates.
    //   listMode: 0 replace, 1 update, 2 update existing only.
    //   listLocateSetting, listDeleteSetting: which flag a writer sends
    //   (0 sends 0, 2 sends the list's own flag, any other value sends 1).
    int listMode = 1;
    int listLocateSetting = 2;
    int listDeleteSetting = 2;

    // The connection the stream runs over: its descriptor, or null once the
    // connection is lost (a transfer failed with EPIPE or ECONNRESET) or
    // for a stream over memory.
    FileDesc* connection() const { return connection_lost() ? nullptr : descriptor(); }
    int connectionKind() const { return desc_ ? desc_->kind() : -1; }

    // The transaction running on the stream (asked before each element is
    // routed); null when none.
    TransAction* transaction() const { return transaction_; }
    void setTransaction(TransAction* t) { transaction_ = t; }

    // The peer's user: the owner of the process at the other end of a Unix
    // socket (SO_PEERCRED), or what the security layer set; empty otherwise.
    const string& userName();
    void setUserName(const string& name) {
        user_name_ = name;
        user_known_ = true;
    }
    // The peer's user id from SO_PEERCRED; -1 when not known.
    long peerUid();

    // What proves the sending daemon on this connection (kept for the
    // transaction family): the receiver's challenge, the counter of the
    // last request sealed with the cluster key, and the sender kind that
    // the key proved for the request being served (0: none).
    struct SenderProof {
        unsigned char challenge[16] = {};
        bool asked = false;  // the sender's end: a challenge was received
        bool issued = false; // the receiver's end: a challenge was sent
        uint64_t counter = 0;
        int provenKind = 0;
    };
    SenderProof& senderProof() { return proof_; }

private:
    void learn_peer();

    unsigned int route_flag_ = 0;
    int remote_version_ = DEFAULT_PROTOCOL_VERSION;
    TransAction* transaction_ = nullptr;
    string user_name_;
    bool user_known_ = false;
    long peer_uid_ = -1;
    SenderProof proof_;
};

// A stream whose reads never take bytes of the next record before the
// current one is read to its end: what a peer sends ahead stays below it
// (on the socket, where a poller sees it), instead of waiting unseen in the
// stream's buffer while the connection looks idle.  The receiving end of a
// daemon's connections, plain or SSL.
class RecordBoundStream : public TqStream {
public:
    explicit RecordBoundStream(FileDesc* desc, bool owns = true) : TqStream(desc, owns) {}
    int read(void* buf, int n) override;

private:
    void account(const unsigned char* p, int n);
    int markGot_ = 0; // bytes of the record mark read so far
    uint32_t mark_ = 0;
    long left_ = 0; // bytes of the fragment still to read
};
