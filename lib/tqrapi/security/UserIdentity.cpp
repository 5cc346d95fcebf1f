/*
 * Proves which user sent command parameters, a job or a job number request, by having munged vouch
 * for a SHA-256 digest. The signing side encodes the object without its authenticity data, hashes
 * the bytes and stores the resulting credential in the object. The checking side encodes the
 * object again and compares digests, so both ends must route it to identical bytes. Parameters
 * hold the credential as packed words and jobs hold it as text, while a job number request signs a
 * fixed text. deCryption builds on the proven uid to decide whether a job is taken and under which
 * local ids.
 */
#include "tqrapi/security/UserIdentity.h"

#include <grp.h>
#include <munge.h>
#include <pwd.h>
// The direct digest functions are marked deprecated in OpenSSL 3 (see sha256).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// Guards g_socket. The getter hands out a copy made under the lock, so no caller keeps a reference
// to a string that another thread may be replacing.
std::mutex g_socketLock;
std::string g_socket;

// Longest credential accepted from the wire (munged's are some hundreds of
// bytes).
constexpr int kMaxCredential = 8192;

// Owns one MUNGE context for the length of a call. ready() must succeed before ctx is used,
// because creation can fail and leave it null.
struct Ctx {
    munge_ctx_t ctx = munge_ctx_create();
    ~Ctx() {
        if (ctx) munge_ctx_destroy(ctx);
    }
    bool ready(std::string* why) {
        if (!ctx) {
            if (why) *why = "cannot make a MUNGE context";
            return false;
        }
        // An empty path skips the option, which leaves the context on munged's default socket.
        std::string path = tq_munge_socket();
        if (!path.empty() && munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str()) != EMUNGE_SUCCESS) {
            // munge_ctx_strerror can answer null, and a std::string must not be assigned a null
            // pointer, hence the fallback text.
            if (why) *why = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : "bad MUNGE socket";
            return false;
        }
        return true;
    }
};

// The digest computed directly.  OpenSSL 3's one-shot SHA256() fetches it
// through the provider layer, which links the default provider (its
// algorithm tables, encoders and decoders) into every program that hashes;
// for the submit command, started once per job, relocating and mapping
// those tables was a third of its start.  Same SHA-256 either way.
void sha256(const void* bytes, size_t len, unsigned char out[SHA256_DIGEST_LENGTH]) {
#ifndef OPENSSL_NO_DEPRECATED_3_0
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, bytes, len);
    SHA256_Final(out, &c);
#else
    SHA256(static_cast<const unsigned char*>(bytes), len, out);
#endif
}

} // namespace

// The parameters as routed, with their authenticity data left out.
bool tq_cmdparms_bytes(CmdParms* p, std::string* out) {
    if (!p || !out) return false;
    // The authenticity data is taken out of the caller's own object and put back after encoding,
    // whether or not that worked. The object is therefore changed during the call and must not be
    // used by another thread meanwhile.
    Vector<int> kept = p->authenticity;
    p->authenticity.clear();
    datum d{nullptr, 0};
    bool ok = false;
    {
        // The stream writes into d, so it lives in an inner scope and is gone before d.dptr is
        // freed.
        TqStream s(&d, XDR_ENCODE);
        s.setRouteFlag(0);
        ok = p->route(s) && s.xdrbuf_flush();
        if (ok) out->assign(d.dptr ? d.dptr : "", d.dptr ? static_cast<size_t>(d.dsize) : 0);
    }
    free(d.dptr);
    p->authenticity = kept;
    return ok;
}

void tq_munge_set_socket(const std::string& path) {
    std::lock_guard<std::mutex> g(g_socketLock);
    g_socket = path;
}

std::string tq_munge_socket() {
    std::lock_guard<std::mutex> g(g_socketLock);
    return g_socket;
}

int tq_munge_sign(const void* bytes, size_t len, std::string* cred, std::string* why) {
    Ctx c;
    if (!c.ready(why)) return -1;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The credential carries only the 32-byte digest, so its payload stays the same size however
    // large the signed data is.
    sha256(bytes, len, digest);
    char* text = nullptr;
    munge_err_t e = munge_encode(&text, c.ctx, digest, sizeof digest);
    if (e != EMUNGE_SUCCESS) {
        if (why) *why = munge_strerror(e);
        free(text);
        return -1;
    }
    cred->assign(text);
    free(text);
    return 0;
}

int tq_munge_verify(const std::string& cred, const void* bytes, size_t len, uid_t* uid, gid_t* gid, std::string* why) {
    // The size is checked before munged is contacted, so an empty or oversized text costs no
    // decode.
    if (cred.empty() || cred.size() > kMaxCredential) {
        if (why) *why = "no credential";
        return -1;
    }
    Ctx c;
    if (!c.ready(why)) return -1;
    void* payload = nullptr;
    int plen = 0;
    uid_t u = static_cast<uid_t>(-1);
    gid_t g = static_cast<gid_t>(-1);
    munge_err_t e = munge_decode(cred.c_str(), c.ctx, &payload, &plen, &u, &g);
    if (e != EMUNGE_SUCCESS) {
        if (why) *why = munge_strerror(e);
        // munge_decode can hand back a payload along with some errors, such as an expired or
        // replayed credential, so it is freed here as well.
        free(payload);
        return -1;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha256(bytes, len, digest);
    // The length test must come first, because the comparison reads 32 bytes from the payload.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    bool same = plen == SHA256_DIGEST_LENGTH && CRYPTO_memcmp(payload, digest, sizeof digest) == 0;
    free(payload);
    if (!same) {
        if (why) *why = "the credential was made for other data";
        return -1;
    }
    // The outputs are written only after the digest matched, so a caller never sees a uid from a
    // refused credential.
    if (uid) *uid = u;
    if (gid) *gid = g;
    return 0;
}

void tq_pack_credential(const std::string& cred, Vector<int>& out) {
    out.clear();
    out.insert(static_cast<int>(cred.size()));
    // The last word is filled up with zero bytes. For example "ABCDE" becomes the three words 5,
    // 0x41424344 and 0x45000000, and the leading length tells the reader where the padding begins.
    for (size_t i = 0; i < cred.size(); i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k)
            w = (w << 8) | (i + k < cred.size() ? static_cast<unsigned char>(cred[i + k]) : 0u);
        out.insert(static_cast<int>(w));
    }
}

bool tq_unpack_credential(const Vector<int>& in, std::string* cred) {
    if (in.size() < 1) return false;
    int n = in[0];
    // The word count must fit the length exactly: for n = 5 it is 1 + (5 + 3) / 4 = 3. Checking n
    // against its limits first keeps the sum from overflowing and the loop below inside the
    // vector.
    if (n <= 0 || n > kMaxCredential || in.size() != 1 + (n + 3) / 4) return false;
    cred->clear();
    for (int i = 0; i < n; ++i) {
        uint32_t w = static_cast<uint32_t>(in[1 + i / 4]);
        // Byte 0 of a word sits in the top bits (shift 24) and byte 3 in the lowest (shift 0), the
        // reverse of the packing.
        char ch = static_cast<char>((w >> (8 * (3 - i % 4))) & 0xff);
        // The credential is later passed on as a C string, where a zero byte would cut it short.
        if (ch == '\0') return false;
        cred->push_back(ch);
    }
    return true;
}

int enCryptData(CmdParms* parms, Vector<unsigned>& out) {
    if (!parms) return -1;
    std::string bytes, cred, why;
    // Both steps finish before the parameters are touched, so on failure they keep the
    // authenticity data they had.
    if (!tq_cmdparms_bytes(parms, &bytes) || tq_munge_sign(bytes.data(), bytes.size(), &cred, &why) != 0) return -1;
    tq_pack_credential(cred, parms->authenticity);
    out.clear();
    for (int i = 0; i < parms->authenticity.size(); ++i) out.insert(static_cast<unsigned>(parms->authenticity[i]));
    return 0;
}

int tq_cmdparms_user(CmdParms* parms, uid_t* uid, std::string* why) {
    std::string cred, bytes;
    if (!parms || !tq_unpack_credential(parms->authenticity, &cred)) {
        if (why) *why = "the parameters carry no credential";
        return -1;
    }
    // The credential was copied out above; this encoding leaves the authenticity data out, just as
    // the signer's did. A routed field changed since then gives another digest, and the check
    // fails.
    if (!tq_cmdparms_bytes(parms, &bytes)) {
        if (why) *why = "the parameters cannot be encoded";
        return -1;
    }
    return tq_munge_verify(cred, bytes.data(), bytes.size(), uid, nullptr, why);
}

// ---- submitted jobs ---------------------------------------------------------

namespace {

// Does for a job what tq_cmdparms_bytes does for parameters: it empties the field, encodes under
// the submit route word and restores the field. Signer and checker both come through here, which
// keeps their bytes alike.
bool jobBytes(Job* job, std::string* out) {
    string kept = job->authenticity;
    job->authenticity = "";
    datum d{nullptr, 0};
    bool ok = false;
    {
        TqStream s(&d, XDR_ENCODE);
        s.setRouteFlag(TQ_ROUTE_SUBMIT);
        Element* e = job;
        ok = tq_route_item(s, e) && s.xdrbuf_flush();
        if (ok) out->assign(d.dptr ? d.dptr : "", d.dptr ? static_cast<size_t>(d.dsize) : 0);
    }
    free(d.dptr);
    job->authenticity = kept;
    return ok;
}

} // namespace

namespace {
// Signer and checker hash this same text, without its closing zero byte. Changing it makes each
// side refuse credentials from programs that still use the old text.
constexpr char kJobidPurpose[] = "Talvoren job number request";
}

int tq_jobid_sign(std::string* cred, std::string* why) {
    return tq_munge_sign(kJobidPurpose, sizeof kJobidPurpose - 1, cred, why);
}

int tq_jobid_user(const std::string& cred, uid_t* uid, std::string* why) {
    return tq_munge_verify(cred, kJobidPurpose, sizeof kJobidPurpose - 1, uid, nullptr, why);
}

int tq_job_sign(Job* job, std::string* why) {
    if (!job) return -1;
    std::string bytes, cred;
    if (!jobBytes(job, &bytes)) {
        if (why) *why = "the job cannot be encoded";
        return -1;
    }
    if (tq_munge_sign(bytes.data(), bytes.size(), &cred, why) != 0) return -1;
    job->authenticity = cred.c_str();
    return 0;
}

int tq_job_user(Job* job, uid_t* uid, std::string* why) {
    if (!job) return -1;
    // On a connection with peer credentials the kernel's uid decides alone, and the job's
    // authenticity field is not looked at.
    if (const tqtrans::PeerCredentials* pc = tqtrans::peerCredentials()) {
        if (uid) *uid = pc->uid;
        return 0;
    }
    std::string cred = job->authenticity.c_str();
    if (cred.empty()) {
        if (why) *why = "the job carries no credential";
        return -1;
    }
    std::string bytes;
    if (!jobBytes(job, &bytes)) {
        if (why) *why = "the job cannot be encoded";
        return -1;
    }
    return tq_munge_verify(cred, bytes.data(), bytes.size(), uid, nullptr, why);
}

int deCryption(Job* job) {
    if (!job) return -1;
    uid_t proven = static_cast<uid_t>(-1);
    std::string why;
    if (tq_job_user(job, &proven, &why) != 0) {
        dprintfx(D_ALWAYS, "deCryption: job %s: %s.\n", job->id().c_str(), why.c_str());
        return -1;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    std::string owner = job->owner.c_str();
    // getpwnam_r answers 0 with a null result for an unknown name, so both values are tested.
    if (owner.empty() || getpwnam_r(owner.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) {
        dprintfx(D_ALWAYS, "deCryption: job %s: the owner is not a user of this machine.\n", job->id().c_str());
        return -1;
    }
    if (res->pw_uid != proven) {
        dprintfx(D_ALWAYS, "deCryption: job %s: the owner's uid %d is not the submitter's uid %d.\n", job->id().c_str(),
                 static_cast<int>(res->pw_uid), static_cast<int>(proven));
        return -1;
    }
    // Root is refused even when the proof is good and the owner matches.
    if (res->pw_uid == 0) {
        dprintfx(D_ALWAYS, "deCryption: job %s: jobs of root are not taken.\n", job->id().c_str());
        return -1;
    }
    // The job's credential is the proven owner's, from the local user data;
    // one that came with the job is replaced, and so is its group name.
    Credential* cred = Credential::ofLocalUser(owner.c_str());
    // ofLocalUser is asked after the first look-up, so its uid is compared with the proven one
    // again before anything is taken from it.
    if (!cred || cred->uid != static_cast<int>(proven)) {
        delete cred;
        dprintfx(D_ALWAYS, "deCryption: job %s: the owner's user data changed during the check.\n", job->id().c_str());
        return -1;
    }
    // The job is filled in only now, after the last check, so a refused job keeps the ids and
    // group it came with.
    job->uid = cred->uid;
    job->gid = cred->gid;
    job->group = cred->groupName;
    job->credential(*cred);
    job->authenticity = "";
    return 0;
}
