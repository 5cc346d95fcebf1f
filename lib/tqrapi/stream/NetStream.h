// XDR streams of the class library.
//
// NetStream holds an XDR handle and moves values in the handle's direction
// (route).  NetRecordStream is a record-marked stream (RFC 5531 record
// marking, 4096-byte buffers each way) over a FileDesc, or a plain XDR
// stream over a datum in memory.  TqStream (TqStream.h) adds the state that
// the records and transactions keep in a stream.
//
// Every route answers nonzero on success and 0 on failure.  Values decoded
// from a peer are bounded: a text or a byte string longer than its limit
// fails the route and is logged (mask 1); storage grows as bytes actually
// arrive, never by a decoded length up front.  After a failed route the
// reader can skiprecord() to the start of the next record.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "thread/SynchronizationEvent.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqDatum.h"

class string;

class NetStream : public SynchronizationEvent {
public:
    // Limits of what is accepted from (and sent to) a peer.
    static constexpr unsigned MAX_STRING = 1u << 20; // 1 MiB of text
    static constexpr unsigned MAX_DATUM = 64u << 20; // 64 MiB of bytes
    static constexpr int MAX_COUNT = 1000000;        // list and vector counts

    NetStream();
    ~NetStream() override;
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // Posting a stream does nothing.
    void post_ready() override {}
    virtual int get_fd() { return -1; }

    XDR* xdrs() { return &xdr_; }
    bool is_encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool is_decoding() const { return xdr_.x_op == XDR_DECODE; }
    // Switch the direction.  A stream over memory keeps the direction it was
    // made with.
    virtual void encode();
    virtual void decode();

    // Ends the record being written; with `flush` it is sent at once.
    bool_t endofrecord(bool_t flush);
    // Skips the rest of the record being read, so that the next read starts
    // the next record.  A skip with nothing read since the last one (or
    // since the stream was made) has nothing to skip and changes nothing.
    bool_t skiprecord();

    // Values.
    int route(int& v);
    int route(unsigned int& v);
    int route(long long& v);          // XDR hyper
    int route(unsigned long long& v); // XDR unsigned hyper
    int route(double& v);
    int route(float& v);
    int route(bool& v);
    // A long or time_t field travels as a 32-bit XDR int; a value outside
    // that range fails the encoding rather than being cut.
    int route_int32(long& v);
    // Counted text: length, bytes, zero padding to a multiple of four.
    int route(string& v);
    // Encoding only: the counted text of `n` bytes at `p` (any bytes).
    int put_text(const char* p, unsigned n);
    // The same form into a C text: decoding replaces *v with a new malloc'd
    // text and frees the previous one; encoding a null text sends "".
    int route(char*& v);
    // Counted byte string (length, bytes, padding).  Decoding allocates the
    // buffer with malloc (null for length 0) and, once the bytes are in,
    // frees the buffer the datum held before (a failed read leaves the datum
    // as it was); the caller owns the buffer and frees it.  A stream whose
    // operation is XDR_FREE frees the datum's buffer and empties it.
    int route(datum& v);
    // Fixed-length bytes, padded to a multiple of four.
    int route_opaque(void* buf, unsigned n);
    // A count that is about to size a list: an XDR int, refused when
    // negative or above MAX_COUNT.
    int route_count(int& n);

    // True once the stream is over memory (a datum) rather than a descriptor.
    bool is_memory() const { return kind_ != KIND_RECORD; }

    // ---- whole records ------------------------------------------------------
    // Reading: read_whole_record (record streams) skips to the next record
    // and reads all of it into memory before anything of it is decoded; the
    // decoding routes that follow read from the copy until the next skip.
    enum WholeRecord {
        WHOLE_OK = 1,
        WHOLE_CLOSED = 0,     // nothing came: end of input or a failed read
        WHOLE_TIMED_OUT = -1, // the first bytes or the rest came too late
        WHOLE_TOO_LONG = -2,  // longer than the limit
        WHOLE_CUT = -3,       // the peer failed or went in the middle
        WHOLE_REFUSED = -4    // its first two words are refused by `head`
    };
    // `head`, when given, sees the first two words as soon as they came and
    // may refuse the record before the rest is waited for.
    virtual int read_whole_record(size_t limit, int firstWaitMs, int wholeMs,
                                  const std::function<bool(uint32_t, uint32_t)>& head = {});
    // The bytes of the record read whole (no record marks).
    const std::vector<unsigned char>& whole_record() const { return replay_; }
    // Writing: what is written from now up to the end of the record is held
    // in memory; endofrecord hands it to `sealer`, which may change it and
    // may put up to MAX_INSERT bytes into `insert`, and sends the record with
    // those bytes after its first 8 (a sealer answering false fails the
    // endofrecord and nothing is sent).  The buffer is kept for the next
    // record.
    static constexpr size_t MAX_INSERT = 64;
    using Sealer = std::function<bool(std::vector<unsigned char>& bytes, unsigned char* insert, size_t* insertLen)>;
    void hold_record(Sealer sealer);

protected:
    enum HandleKind { KIND_NONE, KIND_RECORD, KIND_MEM_DECODE, KIND_MEM_ENCODE };

    // Builds the record-marked handle over the stream's read and write.
    void create_record_handle();
    void destroy_handle();
    // Called from the handle's operations.
    void note_read() { read_since_skip_ = true; }
    friend struct NetStreamOps;

    // Logs a refused value under mask 1.
    void refuse(const char* what, unsigned long long size, unsigned long long limit);

    // The record stream's transfer callbacks.
    virtual int record_read(char* buf, int n);
    virtual int record_write(char* buf, int n);

    XDR xdr_{};
    HandleKind kind_ = KIND_NONE;
    bool read_since_skip_ = false;

    // The record read whole and the position of the next decoded byte.
    std::vector<unsigned char> replay_;
    size_t replay_pos_ = 0;
    bool replaying_ = false;
    // The record being held for its sealer.
    std::vector<unsigned char> held_;
    bool holding_ = false;
    Sealer sealer_;
    void drop_replay();
};

class NetRecordStream : public NetStream {
public:
    // Class-wide time-out in seconds for reads and writes of new streams.
    static std::atomic<int> timeout_interval;

    // A record stream over a descriptor; with `owns` the stream deletes the
    // descriptor at its end.  The stream starts encoding.
    explicit NetRecordStream(FileDesc* desc, bool owns = true);
    // A stream over memory: XDR_DECODE reads the datum's bytes (which must
    // stay valid), XDR_ENCODE writes into a growing buffer that
    // xdrbuf_flush hands to the datum.
    NetRecordStream(datum* d, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() override;
    virtual int read(void* buf, int n);
    virtual int recvfrom(void* buf, int n);
    virtual int write(const void* buf, int n);
    virtual int send(const void* buf, int n);
    virtual int sendto(const void* buf, int n);

    // An encoding memory stream: hands what was written to the datum (a
    // malloc'd buffer that the datum's owner frees; null and 0 when nothing
    // was written) and starts an empty buffer.  Answers 1, or 0 for a
    // stream of another kind or after a failed write.
    int xdrbuf_flush();

    FileDesc* descriptor() const { return desc_; }
    // Sets the time-out of the descriptor's reads and writes (seconds).
    void set_timeout(int seconds);

    // Datagram mode: each record read is one datagram received with
    // recvfrom (the sender's address is kept), each record written goes out
    // with sendto to the kept address (or send when none is kept).
    void set_datagram(bool on) { datagram_ = on; }
    bool is_datagram() const { return datagram_; }

    // The address of the peer: the sender of the last datagram received, or
    // what set_peer stored.
    const sockaddr* peer_addr() const { return reinterpret_cast<const sockaddr*>(&peer_); }
    socklen_t peer_len() const { return peer_len_; }
    void set_peer(const sockaddr* addr, socklen_t len);

    // True once a transfer failed with EPIPE or ECONNRESET.
    bool connection_lost() const { return lost_; }

    int read_whole_record(size_t limit, int firstWaitMs, int wholeMs,
                          const std::function<bool(uint32_t, uint32_t)>& head = {}) override;

protected:
    int record_read(char* buf, int n) override;
    int record_write(char* buf, int n) override;
    void note_transfer_error(int err);

    // While a record is read whole: the wait for its first bytes, then the
    // time by which all of it must have come.
    bool whole_reading_ = false;
    bool whole_started_ = false;
    bool whole_timed_out_ = false;
    bool whole_io_failed_ = false;
    int whole_first_ms_ = 0;
    long long whole_deadline_ms_ = 0; // steady clock

    FileDesc* desc_ = nullptr;
    bool owns_desc_ = false;
    bool datagram_ = false;
    bool lost_ = false;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    datum* datum_ = nullptr;
};
