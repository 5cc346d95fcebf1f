/*
 * Puts an HMAC of command parameters into the parameters themselves and later checks it. Sealing
 * and checking share one helper that encodes the parameters and asks the transport layer for the
 * MAC, so both cover the same bytes; sealing then packs the MAC into words and checking unpacks
 * them again.
 */
#include "tqrapi/security/DaemonSeal.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/trans/TransProof.h"

namespace {

// Eight words of 4 bytes make the 32 bytes of an HMAC-SHA256.
constexpr size_t kMacBytes = 4 * TQ_DAEMON_SEAL_WORDS;
static_assert(kMacBytes == tqwire::TAG_SIZE, "the data holds one HMAC-SHA256");

// The MAC of the parameters' present fields; false with the reason.
bool macOf(CmdParms* parms, unsigned char* mac, std::string* why) {
    if (!parms) {
        if (why) *why = "no parameters";
        return false;
    }
    if (!tqwire::haveClusterKey()) {
        if (why) *why = "this process holds no cluster key";
        return false;
    }
    std::string bytes;
    if (!tq_cmdparms_bytes(parms, &bytes)) {
        if (why) *why = "the parameters cannot be encoded";
        return false;
    }
    if (!tqwire::clusterKeyMac(bytes.data(), bytes.size(), mac)) {
        if (why) *why = "the MAC could not be made";
        return false;
    }
    return true;
}

} // namespace

int tq_daemon_seal(CmdParms* parms, std::string* why) {
    if (!parms) {
        if (why) *why = "no parameters";
        return -1;
    }
    // Old data goes first, so a failure below leaves none behind.
    parms->authenticity.clear();
    unsigned char mac[kMacBytes];
    if (!macOf(parms, mac, why)) return -1;
    for (int i = 0; i < TQ_DAEMON_SEAL_WORDS; ++i) {
        const unsigned char* b = mac + 4 * i;
        const uint32_t w = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
        // The order of the words matters, as the check reads them back by index. The cast keeps
        // the bit pattern.
        parms->authenticity.insert(static_cast<int>(w));
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return 0;
}

bool tq_daemon_sealed(CmdParms* parms, std::string* why) {
    if (!parms || parms->authenticity.size() != TQ_DAEMON_SEAL_WORDS) {
        if (why) *why = "the parameters carry no daemon's authenticity data";
        return false;
    }
    unsigned char got[kMacBytes];
    for (int i = 0; i < TQ_DAEMON_SEAL_WORDS; ++i) {
        const uint32_t w = static_cast<uint32_t>(parms->authenticity[i]);
        // The shifts are 24, 16, 8 and 0, undoing the packing: 0x01020304 gives 01 02 03 04.
        for (int k = 0; k < 4; ++k) got[4 * i + k] = static_cast<unsigned char>(w >> (24 - 8 * k));
    }
    unsigned char want[kMacBytes];
    if (!macOf(parms, want, why)) return false;
    const bool same = CRYPTO_memcmp(got, want, kMacBytes) == 0;
    OPENSSL_cleanse(want, sizeof want);
    if (!same && why) *why = "the authenticity data does not match the parameters";
    return same;
}
