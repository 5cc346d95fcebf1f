/*
 * Checks credentials against a live munge daemon, and their packing into integer words without
 * one. The daemon tests sign bytes with tq_munge_sign and hand the result to tq_munge_verify or to
 * the munge library itself. The order of calls matters: checking a credential uses it up, even
 * when the check fails, so a test that needs two answers signs twice. The wire test forks a child
 * under another user id, so that signer and receiver differ.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <munge.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/wire_stream.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"

namespace {

// The daemon lives as long as the fixture object, and googletest builds a fresh fixture for each
// test, so no test sees credentials already used up in another.
class UserIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies use
        // munged_ without checking it.
        if (!sectest::TestMunged::available()) GTEST_SKIP() << "munged is not installed";
        munged_ = std::make_unique<sectest::LibraryMunged>();
        ASSERT_TRUE(munged_->ready());
    }
    std::unique_ptr<sectest::LibraryMunged> munged_;
};

TEST_F(UserIdentityTest, ACredentialProvesItsMakerOnceAndOnlyForItsBytes) {
    const std::string data = "purge node7";
    std::string cred, why;
    ASSERT_EQ(tq_munge_sign(data.data(), data.size(), &cred, &why), 0) << why;
    // The second signature over the same bytes must be a credential of its own, because the checks
    // below use up the first.
    std::string other = cred;
    ASSERT_EQ(tq_munge_sign(data.data(), data.size(), &other, &why), 0) << why;

    const std::string changed = "purge node8";
    // A value no check should produce: after a refusal it must still be there, which shows that a
    // failed verify leaves the caller's uid alone.
    uid_t uid = 12345;
    // Wrong bytes still cost the credential its single use, which is why the next check fails
    // although its bytes are right.
    EXPECT_EQ(tq_munge_verify(cred, changed.data(), changed.size(), &uid, nullptr, &why), -1);
    EXPECT_EQ(uid, 12345u);
    // A credential counts once: munged refuses it the second time, so one
    // seen on the wire cannot be sent again.
    EXPECT_EQ(tq_munge_verify(cred, data.data(), data.size(), &uid, nullptr, &why), -1);
    EXPECT_EQ(tq_munge_verify(other, data.data(), data.size(), &uid, nullptr, &why), 0) << why;
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(tq_munge_verify("MUNGE:garbage:", data.data(), data.size(), &uid, nullptr, &why), -1);
    EXPECT_EQ(tq_munge_verify("", data.data(), data.size(), &uid, nullptr, &why), -1);
}

// What a credential binds is the SHA-256 of the bytes, as any peer
// computes it: known answers (FIPS 180-2), one and several blocks, empty.
TEST_F(UserIdentityTest, TheCredentialBindsTheSha256OfTheBytes) {
    // "abc" fits one 64-byte block. The 56-byte text needs two, since 56 + 1 padding byte + 8
    // length bytes is 65. A million bytes fill exactly 15625 blocks, so the padding takes a block
    // of its own.
    const struct {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        std::string cred, why;
        ASSERT_EQ(tq_munge_sign(c.bytes.data(), c.bytes.size(), &cred, &why), 0) << why;
        // Decoding through the library exposes the payload that tq_munge_verify keeps to itself. A
        // new context points at the default socket, so it must be told the test daemon's.
        munge_ctx_t ctx = munge_ctx_create();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(munge_ctx_set(ctx, MUNGE_OPT_SOCKET, munged_->socket().c_str()), EMUNGE_SUCCESS);
        void* payload = nullptr;
        int len = 0;
        ASSERT_EQ(munge_decode(cred.c_str(), ctx, &payload, &len, nullptr, nullptr), EMUNGE_SUCCESS);
        std::string hex;
        for (int i = 0; i < len; ++i) {
            char b[3];
            // The cast to unsigned char matters: a signed byte such as 0xba would widen to
            // ffffffba and be cut to "ff" in the three-byte buffer.
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char*>(payload)[i]);
            hex += b;
        }
        // The payload belongs to the caller; destroying the context does not free it.
        std::free(payload);
        munge_ctx_destroy(ctx);
        EXPECT_EQ(hex, c.digest) << c.bytes.size() << " bytes";
    }
}

TEST_F(UserIdentityTest, ACredentialOfAnotherKeyIsRefused) {
    sectest::TestMunged stranger;
    ASSERT_TRUE(stranger.ready());
    tq_munge_set_socket(stranger.socket());
    std::string cred, why;
    ASSERT_EQ(tq_munge_sign("x", 1, &cred, &why), 0) << why;
    // Verification has to go back to the fixture's daemon, since the stranger would accept the
    // credential it made itself.
    tq_munge_set_socket(munged_->socket());
    uid_t uid = 0;
    EXPECT_EQ(tq_munge_verify(cred, "x", 1, &uid, nullptr, &why), -1);
}

// The parameters as a command sends them: the receiver gets the user from
// the credential, whatever the uid and name fields say.
TEST_F(UserIdentityTest, CommandParametersProveTheirSenderAcrossTheWire) {
    CtlParms sent;
    sent.cmdType = 71;
    sent.uid = 0; // claims to be root
    sent.userName = "root";
    sent.hosts.insert(string("node7"));

    // A user other than the test's: a child drops to nobody and signs.
    auto signedAsNobody = [&]() {
        std::vector<uint8_t> bytes;
        int fds[2];
        if (pipe(fds) != 0) return bytes;
        pid_t child = fork();
        if (child == 0) {
            ::close(fds[0]);
            // The group goes first, because after setuid the child no longer has the right to
            // change it. Both calls need root; without it the child exits with 2 and the caller
            // gets no bytes.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            Vector<unsigned> auth;
            // The child signs its own copy of `sent`, so the parent's stays unsigned; the encoded
            // bytes are all that comes back. Leaving by _exit skips the exit handlers and stdio
            // buffers inherited from the test process.
            if (enCryptData(&sent, auth) != 0 || auth.size() < 2) _exit(3);
            WireEncoder enc;
            Element* e = &sent;
            if (!tq_route_item(enc.s(), e)) _exit(4);
            std::vector<uint8_t> b = enc.bytes();
            if (write(fds[1], b.data(), b.size()) != static_cast<ssize_t>(b.size())) _exit(5);
            _exit(0);
        }
        ::close(fds[1]);
        // End of file comes only when no write end is open, hence the close of the parent's copy
        // before this loop. Reading to the end before waitpid also keeps a child with much to
        // write from blocking forever.
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        ::close(fds[0]);
        int st = 0;
        // Bytes from a child that failed midway are dropped, so an empty vector stands for
        // failure.
        if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) bytes.clear();
        return bytes;
    };
    // Two signed copies, because the tampered check uses up its credential.
    std::vector<uint8_t> bytes = signedAsNobody(), tampered = signedAsNobody();
    ASSERT_FALSE(bytes.empty());
    ASSERT_FALSE(tampered.empty());

    auto decode = [&](std::vector<uint8_t> b) {
        auto* got = new CtlParms;
        WireDecoder dec(b);
        Element* e = got;
        EXPECT_TRUE(Element::route_decode(dec.s(), e));
        return std::unique_ptr<CtlParms>(got);
    };
    {
        // A changed host list makes the credential worthless.
        auto got = decode(tampered);
        // The credential was made over node7, so the parameters no longer match what was signed.
        got->hosts[0] = string("node8");
        uid_t uid = 0;
        std::string why;
        EXPECT_EQ(tq_cmdparms_user(got.get(), &uid, &why), -1);
    }
    auto got = decode(bytes);
    uid_t uid = 0;
    std::string why;
    ASSERT_EQ(tq_cmdparms_user(got.get(), &uid, &why), 0) << why;
    EXPECT_EQ(uid, 65534u);
    EXPECT_EQ(got->uid, 0); // the wire's claim, not used
    // Parameters without authenticity data prove nobody.
    CtlParms bare;
    EXPECT_EQ(tq_cmdparms_user(&bare, &uid, &why), -1);
}

TEST(CredentialPacking, WordsRoundTripAndMalformedOnesAreRefused) {
    // The first word is the length in bytes, then come four characters to a word, rounded up: "a"
    // and "abcd" both take 2 words, and the 15 characters of the last take 1 + 18 / 4 = 5.
    for (std::string cred : {"a", "abcd", "MUNGE:AwQFAAAA:"}) {
        Vector<int> w;
        tq_pack_credential(cred, w);
        EXPECT_EQ(w.size(), 1 + static_cast<int>((cred.size() + 3) / 4));
        std::string back;
        ASSERT_TRUE(tq_unpack_credential(w, &back));
        EXPECT_EQ(back, cred);
    }
    // Characters fill a word from its top byte, so 0x61626364 is "abcd". A length of 5 needs two
    // such words and has one; a length of 1 needs one and has two. In 0x61006200 a length of 2
    // covers 'a' and the NUL.
    struct Case {
        std::vector<int> words;
        const char* why;
    } bad[] = {
        {{}, "empty"},
        {{0}, "zero length"},
        {{5, 0x61626364}, "fewer words than the length needs"},
        {{1, 0x61000000, 0}, "more words than the length needs"},
        {{-4, 0}, "negative length"},
        {{2, 0x61006200}, "a NUL inside"},
        {{100000, 0}, "too long"},
    };
    for (const Case& c : bad) {
        Vector<int> w;
        for (int v : c.words) w.insert(v);
        std::string out;
        EXPECT_FALSE(tq_unpack_credential(w, &out)) << c.why;
    }
}

} // namespace
