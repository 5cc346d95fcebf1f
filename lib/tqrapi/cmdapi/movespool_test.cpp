#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tqrapi/cmdapi/MoveSpool.h"
#include "tqrapi/netproc/MoveSpoolReturn.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const unsigned char kKey[tqwire::CLUSTER_KEY_SIZE] = {7, 1, 2, 3};

// A schedd's result record to the command's port, as its queue sends it
// (sealed when the schedd holds the cluster key), read by the command,
// which holds none and answers 1.
TEST(MoveSpoolResultRecord, ReadOnTheCommandsPort) {
    struct Case {
        const char* what;
        bool sealed;
        MoveSpoolResult r;
    };
    const Case cases[] = {
        {"a success, unsealed",
         false,
         {1, 0, "The records for job n1.1@n2 were successfully transferred.\n", "n1.1", 1}},
        {"a failure, sealed", true, {1, -38, "tqrmovespool: 7261-726 drained.\n", "n1.2", 1}},
        {"a text beyond the bound", true, {1, -1, std::string(20000, 'x'), "n1.3", 1}},
        {"information", false, {1, 0, "note\n", "n1.4", 0}},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TqStream* schedd = tqwire::openStream(fds[0]);
        TqStream* command = tqwire::openStream(fds[1]);
        tqwire::setTimeoutMs(*schedd, 3000);
        tqwire::setTimeoutMs(*command, 3000);
        if (c.sealed) tqwire::installClusterKey(kKey);
        int ack = -1;
        std::thread sender([&] {
            if (c.sealed) {
                ASSERT_EQ(tqwire::askChallenge(*schedd, 3000), 1);
            }
            ASSERT_TRUE(tqwire::writeHeader(*schedd, tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_API, 156), 204));
            ASSERT_TRUE(tqWriteMoveSpoolResult(*schedd, c.r));
            schedd->decode();
            schedd->route(ack);
        });
        uint32_t route = 0;
        MoveSpoolResult got;
        const bool read = tqReadDaemonRequestHeader(*command, &route, 3000) && tqReadMoveSpoolResult(*command, &got);
        EXPECT_TRUE(read) << c.what;
        int one = 1;
        command->encode();
        command->route(one);
        command->endofrecord(TRUE);
        sender.join();
        tqwire::removeClusterKey();
        EXPECT_EQ(tqRouteCode(route), 156) << c.what;
        EXPECT_EQ(got.result, c.r.result) << c.what;
        EXPECT_EQ(got.jobId, c.r.jobId) << c.what;
        EXPECT_EQ(got.final, c.r.final) << c.what;
        // Texts are bounded at 8192 bytes.
        EXPECT_EQ(got.text, c.r.text.substr(0, 8192)) << c.what;
        EXPECT_EQ(ack, 1) << c.what;
        tqwire::closeStream(schedd);
        tqwire::closeStream(command);
    }
}

// A half-sent record, and a connection closed before anything came, are no
// result.
TEST(MoveSpoolResultRecord, CutOrEmptyIsNoResult) {
    for (bool half : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TqStream* command = tqwire::openStream(fds[1]);
        tqwire::setTimeoutMs(*command, 1000);
        if (half) {
            const unsigned char part[] = {0x80, 0, 0, 40, 0x28, 0, 0, 0x9c};
            ASSERT_EQ(::write(fds[0], part, sizeof part), static_cast<ssize_t>(sizeof part));
        }
        ::close(fds[0]);
        uint32_t route = 0;
        MoveSpoolResult got;
        EXPECT_FALSE(tqReadDaemonRequestHeader(*command, &route, 1000) && tqReadMoveSpoolResult(*command, &got))
            << (half ? "half a record" : "nothing");
        tqwire::closeStream(command);
    }
}

TEST(MoveSpoolCall, RefusesWithoutAnOpenInterfaceOrATarget) {
    TqError* err = nullptr;
    char* hosts[] = {const_cast<char*>("n2"), nullptr};
    TqrMoveSpoolRequest req;
    req.hosts = hosts;
    req.directory = const_cast<char*>("/nonexistent");
    TqrMoveSpoolRequest* list[] = {&req, nullptr};
    EXPECT_EQ(tqr_move_spool(nullptr, list, nullptr, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().c_str()).find("not open"), std::string::npos);
    delete err;
    EXPECT_EQ(req.state, -1) << "a refused request is not handed over";
}

// The proof binds the request's original host and result port: a
// credential made for one request proves nothing for another.
TEST(MoveSpoolCall, ThePurposeBindsHostAndPort) {
    EXPECT_EQ(tqr_move_spool_purpose("n1", 4000), tqr_move_spool_purpose("n1", 4000));
    EXPECT_NE(tqr_move_spool_purpose("n1", 4000), tqr_move_spool_purpose("n1", 4001));
    EXPECT_NE(tqr_move_spool_purpose("n1", 4000), tqr_move_spool_purpose("n3", 4000));
}

} // namespace
