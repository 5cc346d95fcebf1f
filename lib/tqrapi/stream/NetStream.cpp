/*
 * Moves typed values through an XDR handle that stands over a descriptor's record stream or over a
 * datum in memory. The route functions call the XDR primitives, which go through the handle's
 * operation table; for record handles NetStreamOps replaces five entries, so a call can be served
 * from replay_, collected in held_ or passed to libtirpc. libtirpc in turn fetches and sends its
 * buffers through record_read and record_write. A reader calls skiprecord or read_whole_record,
 * then routes; a writer may call hold_record, then routes and ends with endofrecord. Memory
 * encoding fills a GrowBuf until xdrbuf_flush hands it over.
 */
#include "tqrapi/stream/NetStream.h"

#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqstring.h"

// ---- Handle operations -----------------------------------------------------

using XdrOps = XDR::xdr_ops;

// The record handle is libtirpc's record stream with its read operations
// wrapped, so that the stream knows whether anything was read since the last
// skip.  The encode handle over memory is our own: it writes into a buffer
// that grows, which the fixed-size memory stream cannot do.
struct NetStreamOps {
    static const XdrOps* rec_orig;
    static XdrOps rec_ops;
    static const XdrOps mem_encode_ops;

    static NetStream* owner(XDR* x) { return reinterpret_cast<NetStream*>(x->x_public); }

    // A record read whole is decoded from its copy; a record held for its
    // sealer is encoded into memory.  Everything else goes to libtirpc.
    static bool_t rec_getlong(XDR* x, long* lp) {
        NetStream* o = owner(x);
        o->note_read();
        if (o->replaying_) {
            if (o->replay_.size() - o->replay_pos_ < 4) return FALSE;
            // replay_ holds the bytes in network order. They are copied out because the position
            // need not be aligned after a byte read, and the word is widened with its sign: ff ff
            // ff fe gives -2 where long has 64 bits.
            uint32_t v;
            std::memcpy(&v, o->replay_.data() + o->replay_pos_, 4);
            o->replay_pos_ += 4;
            *lp = static_cast<long>(static_cast<int32_t>(ntohl(v)));
            return TRUE;
        }
        return rec_orig->x_getlong(x, lp);
    }
    static bool_t rec_getbytes(XDR* x, char* p, u_int n) {
        NetStream* o = owner(x);
        o->note_read();
        if (o->replaying_) {
            size_t left = o->replay_.size() - o->replay_pos_;
            if (left < n) {
                // A short read uses up the copy, so that later reads of data fail as well instead
                // of decoding the leftover bytes as another value.
                o->replay_pos_ = o->replay_.size();
                return FALSE;
            }
            if (n) std::memcpy(p, o->replay_.data() + o->replay_pos_, n);
            o->replay_pos_ += n;
            return TRUE;
        }
        return rec_orig->x_getbytes(x, p, n);
    }
    static bool_t rec_putlong(XDR* x, const long* lp) {
        NetStream* o = owner(x);
        if (o->holding_) {
            uint32_t v = htonl(static_cast<uint32_t>(*lp));
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
            o->held_.insert(o->held_.end(), b, b + 4);
            return TRUE;
        }
        return rec_orig->x_putlong(x, lp);
    }
    static bool_t rec_putbytes(XDR* x, const char* p, u_int n) {
        NetStream* o = owner(x);
        if (o->holding_) {
            o->held_.insert(o->held_.end(), p, p + n);
            return TRUE;
        }
        return rec_orig->x_putbytes(x, p, n);
    }
    static int32_t* rec_inline(XDR* x, u_int n) {
        NetStream* o = owner(x);
        if (x->x_op == XDR_DECODE) {
            o->note_read();
            if (o->replaying_) {
                // The pointer handed out is used as int32_t, so the position must be a multiple of
                // four; otherwise null sends the caller to its getlong path. It points into
                // replay_ and holds until that buffer is cleared or refilled.
                if ((o->replay_pos_ & 3) || o->replay_.size() - o->replay_pos_ < n) return nullptr;
                auto* p = reinterpret_cast<int32_t*>(o->replay_.data() + o->replay_pos_);
                o->replay_pos_ += n;
                return p;
            }
        } else if (o->holding_) {
            return nullptr; // the callers fall back to putlong
        }
        return rec_orig->x_inline(x, n);
    }

    // Copies libtirpc's table once for the process; later handles just point at the finished copy.
    // The first handle must arrive with its table untouched, since rec_orig is taken from it.
    static void install(XDR* x) {
        static std::once_flag once;
        std::call_once(once, [x] {
            rec_orig = x->x_ops;
            rec_ops = *x->x_ops;
            rec_ops.x_getlong = rec_getlong;
            rec_ops.x_getbytes = rec_getbytes;
            rec_ops.x_putlong = rec_putlong;
            rec_ops.x_putbytes = rec_putbytes;
            rec_ops.x_inline = rec_inline;
        });
        x->x_ops = &rec_ops;
    }

    static int readit(void* handle, void* buf, int n) {
        return static_cast<NetStream*>(handle)->record_read(static_cast<char*>(buf), n);
    }
    static int writeit(void* handle, void* buf, int n) {
        return static_cast<NetStream*>(handle)->record_write(static_cast<char*>(buf), n);
    }

    // Growing buffer for encoding into memory.
    struct GrowBuf {
        char* buf = nullptr;
        u_int len = 0;
        u_int cap = 0;
        // Stays set after a refused or failed growth: later writes fail too, and xdrbuf_flush will
        // not hand over an encoding with a gap.
        bool failed = false;
    };
    static constexpr u_int kMaxMemBuffer = 1u << 30;

    static GrowBuf* gb(XDR* x) { return static_cast<GrowBuf*>(x->x_private); }

    static bool reserve(GrowBuf* g, u_int more) {
        if (g->failed) return false;
        // Written as a subtraction because len + more could wrap; len never exceeds the maximum,
        // so the difference cannot.
        if (more > kMaxMemBuffer - g->len) {
            g->failed = true;
            return false;
        }
        u_int need = g->len + more;
        if (need <= g->cap) return true;
        // Doubling keeps the number of copies low: an empty buffer that needs 1500 bytes goes from
        // 512 over 1024 to 2048.
        u_int cap = g->cap ? g->cap : 512;
        while (cap < need) cap = cap > kMaxMemBuffer / 2 ? kMaxMemBuffer : cap * 2;
        char* p = static_cast<char*>(std::realloc(g->buf, cap));
        if (!p) {
            g->failed = true;
            return false;
        }
        g->buf = p;
        g->cap = cap;
        return true;
    }
    static bool_t mem_getlong(XDR*, long*) { return FALSE; }
    static bool_t mem_putlong(XDR* x, const long* lp) {
        GrowBuf* g = gb(x);
        if (!reserve(g, 4)) return FALSE;
        uint32_t v = htonl(static_cast<uint32_t>(*lp));
        std::memcpy(g->buf + g->len, &v, 4);
        g->len += 4;
        return TRUE;
    }
    static bool_t mem_getbytes(XDR*, char*, u_int) { return FALSE; }
    static bool_t mem_putbytes(XDR* x, const char* p, u_int n) {
        GrowBuf* g = gb(x);
        if (!reserve(g, n)) return FALSE;
        if (n) std::memcpy(g->buf + g->len, p, n);
        g->len += n;
        return TRUE;
    }
    static u_int mem_getpostn(XDR* x) { return gb(x)->len; }
    static bool_t mem_setpostn(XDR* x, u_int pos) {
        GrowBuf* g = gb(x);
        if (pos > g->len) return FALSE;
        g->len = pos;
        return TRUE;
    }
    static int32_t* mem_inline(XDR* x, u_int n) {
        GrowBuf* g = gb(x);
        // Only whole, aligned units: the buffer length is always a multiple
        // of four because every write is padded.
        if ((n & 3) || (g->len & 3) || !reserve(g, n)) return nullptr;
        // The n bytes count as written from here on, so the caller must fill them, and before the
        // next write, which may move the buffer.
        int32_t* p = reinterpret_cast<int32_t*>(g->buf + g->len);
        g->len += n;
        return p;
    }
    static void mem_destroy(XDR* x) {
        GrowBuf* g = gb(x);
        if (!g) return;
        std::free(g->buf);
        delete g;
        x->x_private = nullptr;
    }
    static bool_t mem_control(XDR*, int, void*) { return FALSE; }
};

const XdrOps* NetStreamOps::rec_orig = nullptr;
XdrOps NetStreamOps::rec_ops{};
const XdrOps NetStreamOps::mem_encode_ops = {
    NetStreamOps::mem_getlong,  NetStreamOps::mem_putlong,  NetStreamOps::mem_getbytes,
    NetStreamOps::mem_putbytes, NetStreamOps::mem_getpostn, NetStreamOps::mem_setpostn,
    NetStreamOps::mem_inline,   NetStreamOps::mem_destroy,  NetStreamOps::mem_control,
};

// ---- NetStream ---------------------------------------------------------------

NetStream::NetStream() = default;

NetStream::~NetStream() { destroy_handle(); }

void NetStream::create_record_handle() {
    xdrrec_create(&xdr_, 4096, 4096, static_cast<void*>(this), NetStreamOps::readit, NetStreamOps::writeit);
    xdr_.x_public = reinterpret_cast<char*>(this);
    NetStreamOps::install(&xdr_);
    kind_ = KIND_RECORD;
    xdr_.x_op = XDR_ENCODE;
    // A new record stream stands before its first record only after one
    // skip; on a stream that has read nothing this moves no bytes.
    xdrrec_skiprecord(&xdr_);
    // The flag must be false here: a true one would let the first skiprecord reach libtirpc again,
    // which would then read away the first real record.
    read_since_skip_ = false;
}

void NetStream::destroy_handle() {
    if (kind_ != KIND_NONE && xdr_.x_ops) {
        // The record handle's destroy must see libtirpc's own table.
        if (kind_ == KIND_RECORD) xdr_.x_ops = NetStreamOps::rec_orig;
        XDR_DESTROY(&xdr_);
    }
    // With kind_ and the handle cleared a second call does nothing, which lets both destructors
    // call it.
    kind_ = KIND_NONE;
    xdr_ = XDR{};
}

void NetStream::encode() {
    if (kind_ == KIND_RECORD) xdr_.x_op = XDR_ENCODE;
}

void NetStream::decode() {
    if (kind_ == KIND_RECORD) xdr_.x_op = XDR_DECODE;
}

bool_t NetStream::endofrecord(bool_t flush) {
    bool_t rc = TRUE;
    // What the log holds goes out before a message leaves for a peer: the
    // lines that explain an answer are on disk when it arrives.
    if (flush && kind_ == KIND_RECORD) tq_log_flush();
    if (kind_ == KIND_RECORD && holding_) {
        // The hold ends here whatever the sealer answers; the next record is held only after
        // another hold_record.
        holding_ = false;
        Sealer sealer = std::move(sealer_);
        sealer_ = nullptr;
        unsigned char insert[MAX_INSERT];
        size_t insertLen = 0;
        rc = (!sealer || sealer(held_, insert, &insertLen)) ? TRUE : FALSE;
        if (insertLen > MAX_INSERT || (insertLen > 0 && held_.size() < 8)) rc = FALSE;
        auto put = [this](const unsigned char* p, size_t n) {
            return n == 0 ||
                   NetStreamOps::rec_orig->x_putbytes(&xdr_, reinterpret_cast<const char*>(p), static_cast<u_int>(n));
        };
        // With 40 held bytes and an insert of 12 the record is 8, 12 and 32 bytes, 52 in all.
        if (rc && insertLen > 0)
            rc = put(held_.data(), 8) && put(insert, insertLen) && put(held_.data() + 8, held_.size() - 8);
        else if (rc)
            rc = put(held_.data(), held_.size());
        // The buffer stays for the next record, unless it grew large.
        if (held_.capacity() > 256 * 1024)
            std::vector<unsigned char>().swap(held_);
        else
            held_.clear();
        // After a refusal by the sealer none of the held bytes has reached libtirpc, and no record
        // mark is written.
        if (rc) rc = xdrrec_endofrecord(&xdr_, flush);
    } else if (kind_ == KIND_RECORD)
        rc = xdrrec_endofrecord(&xdr_, flush);
    else if (kind_ == KIND_NONE)
        rc = FALSE;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", TQ_FUNC, get_fd());
    if (kind_ != KIND_RECORD) return kind_ == KIND_NONE ? FALSE : TRUE;
    // A record read whole was taken from the connection to its end: the
    // skip only moves past its copy.
    drop_replay();
    // Reads made through the wrappers or by read_whole_record set this flag. Calling libtirpc with
    // nothing read would throw away a whole record that nobody has looked at.
    if (!read_since_skip_) return TRUE;
    bool_t rc = xdrrec_skiprecord(&xdr_);
    if (rc) read_since_skip_ = false;
    return rc;
}

// Goes back to reading from the connection. A small buffer keeps its storage for the next record;
// above 64 KiB of capacity the swap with an empty vector releases it, which clear would not do.
void NetStream::drop_replay() {
    if (!replaying_) return;
    replaying_ = false;
    replay_pos_ = 0;
    if (replay_.capacity() > 64 * 1024)
        std::vector<unsigned char>().swap(replay_);
    else
        replay_.clear();
}

int NetStream::read_whole_record(size_t, int, int, const std::function<bool(uint32_t, uint32_t)>&) {
    return WHOLE_CLOSED;
}

// To be called before the first byte of a record is written: earlier bytes have already gone to
// libtirpc, and endofrecord counts the 8 bytes before its insert from here. A second call before
// endofrecord discards what was held. Streams over memory ignore it.
void NetStream::hold_record(Sealer sealer) {
    if (kind_ != KIND_RECORD) return;
    held_.clear();
    holding_ = true;
    sealer_ = std::move(sealer);
}

int NetStream::record_read(char*, int) { return -1; }
int NetStream::record_write(char*, int) { return -1; }

void NetStream::refuse(const char* what, unsigned long long size, unsigned long long limit) {
    dprintfx(D_ALWAYS, "%s of %llu bytes refused: the limit is %llu, fd = %d.\n", what, size, limit, get_fd());
}

int NetStream::route(int& v) { return xdr_int(&xdr_, &v); }
int NetStream::route(unsigned int& v) { return xdr_u_int(&xdr_, &v); }

int NetStream::route(long long& v) {
    // The XDR function wants an int64_t, which may be a different type from long long, so the
    // value goes through a copy; v is assigned after success only.
    int64_t t = static_cast<int64_t>(v);
    if (!xdr_int64_t(&xdr_, &t)) return 0;
    v = static_cast<long long>(t);
    return 1;
}

int NetStream::route(unsigned long long& v) {
    uint64_t t = static_cast<uint64_t>(v);
    if (!xdr_u_int64_t(&xdr_, &t)) return 0;
    v = static_cast<unsigned long long>(t);
    return 1;
}

int NetStream::route(double& v) { return xdr_double(&xdr_, &v); }
int NetStream::route(float& v) { return xdr_float(&xdr_, &v); }

int NetStream::route(bool& v) {
    bool_t b = v ? TRUE : FALSE;
    if (!xdr_bool(&xdr_, &b)) return 0;
    v = b != FALSE;
    return 1;
}

int NetStream::route_int32(long& v) {
    int t = 0;
    if (is_encoding()) {
        if (v > INT_MAX || v < INT_MIN) {
            dprintfx(D_ALWAYS, "A value of %ld does not fit a 32-bit field, fd = %d.\n", v, get_fd());
            return 0;
        }
        t = static_cast<int>(v);
    }
    if (!xdr_int(&xdr_, &t)) return 0;
    v = t;
    return 1;
}

namespace {

constexpr u_int kChunk = 4096;
const char kZeros[4] = {0, 0, 0, 0};

// Bytes missing to the next multiple of four: 5 gives 3, 6 gives 2 and 8 gives 0; the outer mask
// turns the 4 of the last case into 0.
inline u_int pad_of(u_int n) { return (4 - (n & 3)) & 3; }

} // namespace

// A text of 5 bytes takes 12 on the wire: 4 for the length, 5, and 3 zeros. When decoding, the
// text is built in out and moved to v at the end, so a failed read leaves v as it was.
int NetStream::route(string& v) {
    if (is_encoding()) {
        u_int n = static_cast<u_int>(v.length());
        if (n > MAX_STRING) {
            refuse("A text", n, MAX_STRING);
            return 0;
        }
        if (!xdr_u_int(&xdr_, &n)) return 0;
        if (n && !XDR_PUTBYTES(&xdr_, v.c_str(), n)) return 0;
        u_int pad = pad_of(n);
        return pad ? XDR_PUTBYTES(&xdr_, kZeros, pad) : 1;
    }
    if (!is_decoding()) return 1;
    u_int n = 0;
    if (!xdr_u_int(&xdr_, &n)) return 0;
    if (n > MAX_STRING) {
        refuse("A text", n, MAX_STRING);
        return 0;
    }
    string out;
    char chunk[kChunk];
    for (u_int left = n; left > 0;) {
        u_int k = left < kChunk ? left : kChunk;
        if (!XDR_GETBYTES(&xdr_, chunk, k)) return 0;
        out.append(chunk, static_cast<int>(k));
        left -= k;
    }
    u_int pad = pad_of(n);
    if (pad && !XDR_GETBYTES(&xdr_, chunk, pad)) return 0;
    v = std::move(out);
    return 1;
}

int NetStream::put_text(const char* p, unsigned n) {
    if (!is_encoding()) return 0;
    if (n > MAX_STRING) {
        refuse("A text", n, MAX_STRING);
        return 0;
    }
    u_int len = n;
    if (!xdr_u_int(&xdr_, &len)) return 0;
    if (n && !XDR_PUTBYTES(&xdr_, p, n)) return 0;
    u_int pad = pad_of(n);
    return pad ? XDR_PUTBYTES(&xdr_, kZeros, pad) : 1;
}

int NetStream::route(char*& v) {
    if (is_encoding()) {
        size_t len = v ? std::strlen(v) : 0;
        if (len > MAX_STRING) {
            refuse("A text", len, MAX_STRING);
            return 0;
        }
        u_int n = static_cast<u_int>(len);
        if (!xdr_u_int(&xdr_, &n)) return 0;
        if (n && !XDR_PUTBYTES(&xdr_, v, n)) return 0;
        u_int pad = pad_of(n);
        return pad ? XDR_PUTBYTES(&xdr_, kZeros, pad) : 1;
    }
    if (!is_decoding()) return 1;
    // Decoding goes through the string form and inherits its limit and its padding. The old text
    // is freed once the copy exists, so v must be null or come from malloc beforehand. A zero byte
    // inside the text is copied but ends it for C functions.
    string text;
    if (!route(text)) return 0;
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(text.length()) + 1));
    if (!copy) return 0;
    std::memcpy(copy, text.c_str(), static_cast<size_t>(text.length()) + 1);
    std::free(v);
    v = copy;
    return 1;
}

int NetStream::route(datum& v) {
    if (is_encoding()) {
        if (v.dsize < 0 || (v.dsize > 0 && !v.dptr)) {
            dprintfx(D_ALWAYS, "A datum of %d bytes without a buffer cannot be sent, fd = %d.\n", v.dsize, get_fd());
            return 0;
        }
        u_int n = static_cast<u_int>(v.dsize);
        if (n > MAX_DATUM) {
            refuse("A byte string", n, MAX_DATUM);
            return 0;
        }
        if (!xdr_u_int(&xdr_, &n)) return 0;
        if (n && !XDR_PUTBYTES(&xdr_, v.dptr, n)) return 0;
        u_int pad = pad_of(n);
        return pad ? XDR_PUTBYTES(&xdr_, kZeros, pad) : 1;
    }
    if (!is_decoding()) {
        if (xdr_.x_op == XDR_FREE) {
            std::free(v.dptr);
            v.dptr = nullptr;
            v.dsize = 0;
        }
        return 1;
    }
    u_int n = 0;
    if (!xdr_u_int(&xdr_, &n)) return 0;
    if (n > MAX_DATUM) {
        refuse("A byte string", n, MAX_DATUM);
        return 0;
    }
    char* buf = nullptr;
    size_t cap = 0;
    for (u_int got = 0; got < n;) {
        u_int k = n - got < kChunk ? n - got : kChunk;
        // The buffer starts at 64 KiB and doubles, cut to n: 100000 bytes take one of 65536 and
        // then one of 100000.
        if (got + k > cap) {
            size_t want = cap ? cap * 2 : 16 * kChunk;
            if (want > n) want = n;
            char* p = static_cast<char*>(std::realloc(buf, want));
            if (!p) {
                std::free(buf);
                return 0;
            }
            buf = p;
            cap = want;
        }
        if (!XDR_GETBYTES(&xdr_, buf + got, k)) {
            std::free(buf);
            return 0;
        }
        got += k;
    }
    u_int pad = pad_of(n);
    char scratch[4];
    if (pad && !XDR_GETBYTES(&xdr_, scratch, pad)) {
        std::free(buf);
        return 0;
    }
    // All bytes and padding are in, so the old buffer can go; for n = 0 the datum ends with a null
    // pointer.
    std::free(v.dptr);
    v.dptr = buf;
    v.dsize = static_cast<int>(n);
    return 1;
}

int NetStream::route_opaque(void* buf, unsigned n) {
    if (n && !buf) return 0;
    return xdr_opaque(&xdr_, static_cast<char*>(buf), n);
}

int NetStream::route_count(int& n) {
    if (is_encoding() && (n < 0 || n > MAX_COUNT)) {
        refuse("A count", static_cast<unsigned long long>(static_cast<long long>(n)), MAX_COUNT);
        return 0;
    }
    if (!xdr_int(&xdr_, &n)) return 0;
    // n already holds the refused value here, so the caller must look at the answer before using
    // it.
    if (is_decoding() && (n < 0 || n > MAX_COUNT)) {
        dprintfx(D_ALWAYS, "A count of %d refused: the limit is %d, fd = %d.\n", n, MAX_COUNT, get_fd());
        return 0;
    }
    return 1;
}

// ---- NetRecordStream -------------------------------------------------------

std::atomic<int> NetRecordStream::timeout_interval{FileDesc::DEFAULT_READ_TIMEOUT};

NetRecordStream::NetRecordStream(FileDesc* desc, bool owns) : desc_(desc), owns_desc_(owns) {
    // timeout_interval is read once, here; changing it later leaves this stream alone. Without a
    // descriptor the handle is still built, and its transfers fail with -1.
    if (desc_) {
        desc_->set_timeout(timeout_interval.load());
        datagram_ = desc_->kind() == FileDesc::KIND_DGRAM_SOCKET;
    }
    create_record_handle();
}

NetRecordStream::NetRecordStream(datum* d, xdr_op op) : datum_(d) {
    if (op == XDR_DECODE) {
        char* base = d ? d->dptr : nullptr;
        // A null datum, a null pointer or a size of 0 or less becomes an empty input, on which the
        // first read fails; empty gives the handle a valid address for it.
        u_int size = (d && d->dptr && d->dsize > 0) ? static_cast<u_int>(d->dsize) : 0;
        static char empty[4];
        xdrmem_create(&xdr_, base ? base : empty, size, XDR_DECODE);
        kind_ = KIND_MEM_DECODE;
    } else {
        xdr_.x_op = XDR_ENCODE;
        xdr_.x_ops = &NetStreamOps::mem_encode_ops;
        xdr_.x_private = new NetStreamOps::GrowBuf;
        xdr_.x_public = reinterpret_cast<char*>(static_cast<NetStream*>(this));
        kind_ = KIND_MEM_ENCODE;
    }
}

NetRecordStream::~NetRecordStream() {
    // The handle may flush nothing more: destroy it before the descriptor.
    destroy_handle();
    if (owns_desc_) delete desc_;
    desc_ = nullptr;
}

int NetRecordStream::get_fd() { return desc_ ? desc_->fd() : -1; }

void NetRecordStream::note_transfer_error(int err) {
    if (err == EPIPE || err == ECONNRESET) lost_ = true;
}

int NetRecordStream::read(void* buf, int n) {
    if (!desc_) return -1;
    ssize_t r = desc_->read(buf, static_cast<size_t>(n));
    if (r < 0) note_transfer_error(errno);
    return static_cast<int>(r);
}

int NetRecordStream::write(const void* buf, int n) {
    if (!desc_) return -1;
    ssize_t r = desc_->write(buf, static_cast<size_t>(n));
    if (r < 0) note_transfer_error(errno);
    return static_cast<int>(r);
}

int NetRecordStream::send(const void* buf, int n) {
    if (!desc_) return -1;
    ssize_t r = desc_->send(buf, static_cast<size_t>(n), 0);
    if (r < 0) note_transfer_error(errno);
    return static_cast<int>(r);
}

int NetRecordStream::recvfrom(void* buf, int n) {
    if (!desc_) return -1;
    // recvfrom overwrites the length with the sender's, so the full size is put back before each
    // call. A failure leaves 0, and record_write then uses send.
    peer_len_ = sizeof peer_;
    ssize_t r = desc_->recvfrom(buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), &peer_len_);
    if (r < 0) {
        note_transfer_error(errno);
        peer_len_ = 0;
    }
    return static_cast<int>(r);
}

int NetRecordStream::sendto(const void* buf, int n) {
    if (!desc_) return -1;
    ssize_t r = desc_->sendto(buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
    if (r < 0) note_transfer_error(errno);
    return static_cast<int>(r);
}

void NetRecordStream::set_peer(const sockaddr* addr, socklen_t len) {
    if (!addr || len > sizeof peer_) {
        peer_len_ = 0;
        return;
    }
    std::memcpy(&peer_, addr, len);
    peer_len_ = len;
}

void NetRecordStream::set_timeout(int seconds) {
    if (desc_) desc_->set_timeout(seconds);
}

namespace {
long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

int NetRecordStream::read_whole_record(size_t limit, int firstWaitMs, int wholeMs,
                                       const std::function<bool(uint32_t, uint32_t)>& head) {
    if (kind_ != KIND_RECORD || !desc_) return WHOLE_CLOSED;
    xdr_.x_op = XDR_DECODE;
    // Leaves the previous record and drops its copy; whole_reading_ is still false, so this part
    // runs under the descriptor's own time-out.
    if (!skiprecord()) return WHOLE_CLOSED;
    const int oldSeconds = desc_->timeout();
    const int oldMs = desc_->timeout_ms_setting();
    whole_reading_ = true;
    whole_started_ = false;
    whole_timed_out_ = false;
    whole_first_ms_ = firstWaitMs;
    replay_.clear();
    replay_pos_ = 0;
    int result = WHOLE_OK;
    long word = 0;
    // The first word: the wait for the request to begin.
    read_since_skip_ = true;
    if (!NetStreamOps::rec_orig->x_getlong(&xdr_, &word)) {
        result = whole_timed_out_ ? WHOLE_TIMED_OUT : WHOLE_CLOSED;
    } else {
        whole_started_ = true;
        // The second limit counts from the first word and covers the whole rest: waits of 30000
        // and 5000 ms can add up to 35 s. A wholeMs of 0 or less becomes 1 ms.
        whole_deadline_ms_ = steady_ms() + (wholeMs > 0 ? wholeMs : 1);
        // x_getlong has turned the word into host order; replay_ must hold wire order, because
        // rec_getlong converts again.
        uint32_t v = htonl(static_cast<uint32_t>(word));
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
        replay_.insert(replay_.end(), b, b + 4);
        for (;;) {
            // The size hits 8 exactly, since pieces are 4 bytes until then, so head runs once; a
            // record shorter than 8 bytes never reaches it.
            if (head && replay_.size() == 8) {
                uint32_t w0, w1;
                std::memcpy(&w0, replay_.data(), 4);
                std::memcpy(&w1, replay_.data() + 4, 4);
                if (!head(ntohl(w0), ntohl(w1))) {
                    result = WHOLE_REFUSED;
                    break;
                }
            }
            // The check follows the append, so a record of exactly limit bytes passes, and the
            // copy can run over by at most one piece before it stops.
            if (replay_.size() > limit) {
                result = WHOLE_TOO_LONG;
                break;
            }
            // What the buffer holds of the fragment, in the largest piece
            // that fits; else one word, which also crosses fragments and
            // tells the end of the record.
            int32_t* p = nullptr;
            u_int piece = replay_.size() < 8 ? 4 : 4096;
            for (; piece >= 4 && !p; piece /= 2) p = NetStreamOps::rec_orig->x_inline(&xdr_, piece);
            if (p) {
                // The loop halves piece once more after the hit. With 1000 bytes left in the
                // buffered fragment 4096, 2048 and 1024 fail, 512 fits, piece is then 256 and is
                // doubled back.
                piece *= 2;
                const unsigned char* c = reinterpret_cast<const unsigned char*>(p);
                replay_.insert(replay_.end(), c, c + piece);
                continue;
            }
            errno = 0;
            // x_getlong answers FALSE both at the end of the record and on a broken connection;
            // record_read sets this flag only in the second case. With neither flag set the record
            // is complete and result stays WHOLE_OK.
            whole_io_failed_ = false;
            if (!NetStreamOps::rec_orig->x_getlong(&xdr_, &word)) {
                if (whole_timed_out_)
                    result = WHOLE_TIMED_OUT;
                else if (whole_io_failed_)
                    result = WHOLE_CUT;
                break; // the end of the record
            }
            v = htonl(static_cast<uint32_t>(word));
            replay_.insert(replay_.end(), b, b + 4);
        }
    }
    // Each way out of the loop passes here, so the descriptor gets its time-outs back after a
    // failure too.
    whole_reading_ = false;
    desc_->set_timeout(oldSeconds);
    if (oldMs > 0) desc_->set_timeout_ms(oldMs);
    // The rest of a refused or overlong record is still on the connection; the next skiprecord
    // reads it away, as read_since_skip_ is set.
    if (result != WHOLE_OK) {
        replay_.clear();
        return result;
    }
    replaying_ = true;
    replay_pos_ = 0;
    return WHOLE_OK;
}

int NetRecordStream::record_read(char* buf, int n) {
    if (whole_reading_) {
        // The time left for this read: the first bytes may take the wait,
        // the rest must come by the deadline.
        long long left = whole_started_ ? whole_deadline_ms_ - steady_ms() : whole_first_ms_;
        if (left <= 0) {
            whole_timed_out_ = true;
            errno = ETIMEDOUT;
            return -1;
        }
        // Whole seconds are rounded up: 1500 ms gives 2 s, and 1 ms gives 1 s rather than 0; the
        // exact value follows in milliseconds.
        desc_->set_timeout(static_cast<int>((left + 999) / 1000));
        desc_->set_timeout_ms(static_cast<int>(left));
    }
    int r = datagram_ ? recvfrom(buf, n) : read(buf, n);
    // A result of 0, the end of input, counts as a failure as well, which lets read_whole_record
    // answer WHOLE_CUT for a peer that closed midway.
    if (whole_reading_ && r <= 0) {
        if (r < 0 && errno == ETIMEDOUT) whole_timed_out_ = true;
        whole_io_failed_ = true;
    }
    // End of input is an error for the record layer: a peer that closed in
    // the middle of a record fails the read instead of looping.
    return r > 0 ? r : -1;
}

int NetRecordStream::record_write(char* buf, int n) {
    if (datagram_) return peer_len_ ? sendto(buf, n) : send(buf, n);
    return write(buf, n);
}

int NetRecordStream::xdrbuf_flush() {
    if (kind_ != KIND_MEM_ENCODE || !datum_) return 0;
    auto* g = NetStreamOps::gb(&xdr_);
    if (!g || g->failed) return 0;
    if (g->len == 0) {
        datum_->dptr = nullptr;
        datum_->dsize = 0;
        return 1;
    }
    // Hand over a buffer of exactly the written size.
    char* p = static_cast<char*>(std::realloc(g->buf, g->len));
    // If shrinking fails the larger buffer is still valid and is handed over. The datum's previous
    // pointer is overwritten without being freed, so its owner must have taken it.
    datum_->dptr = p ? p : g->buf;
    datum_->dsize = static_cast<int>(g->len);
    // The buffer now belongs to the datum: nulling it keeps mem_destroy from freeing it, and the
    // next write starts a new one.
    g->buf = nullptr;
    g->len = 0;
    g->cap = 0;
    return 1;
}
