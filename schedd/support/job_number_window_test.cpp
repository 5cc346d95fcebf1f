#include "schedd/support/JobNumberWindow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// A flood of one requester evicts only its own numbers: the other
// requester's numbers stay claimable, by it and by nobody else.
TEST(JobNumberWindow, OneRequestersFloodLeavesTheOthersNumbers) {
    JobNumberWindow w(4, 16);
    w.issued("uid 1000", 1);
    w.issued("address 10.0.0.2", 2);
    for (int n = 100; n < 200; ++n) w.issued("uid 65534", n);
    EXPECT_EQ(w.pending("uid 65534"), 4u);

    struct Case {
        const char* requester;
        int number;
        bool claimed;
    } cases[] = {
        {"uid 65534", 1, false},                                                           // another user's number
        {"address 10.0.0.2", 1, false},                                                    // nor another machine's
        {"uid 1000", 2, false},         {"uid 1000", 1, true},     {"uid 1000", 1, false}, // once only
        {"address 10.0.0.2", 2, true},  {"uid 65534", 195, false},                         // evicted by its own flood
        {"uid 65534", 196, true},       {"uid 65534", 199, true},  {"uid 65534", -1, false}, {"", 197, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.claim(c.requester, c.number), c.claimed) << c.requester << " claims " << c.number;
}

// Past the cap on requesters, the least recently served requester's
// window goes, not the one that keeps asking.
TEST(JobNumberWindow, TheLeastRecentlyServedRequesterGoesFirst) {
    JobNumberWindow w(8, 2);
    w.issued("uid 1", 10);
    w.issued("uid 2", 20);
    w.issued("uid 1", 11); // uid 1 is now the more recent
    w.issued("uid 3", 30); // a third requester: uid 2 goes
    EXPECT_FALSE(w.claim("uid 2", 20));
    EXPECT_TRUE(w.claim("uid 1", 10));
    EXPECT_TRUE(w.claim("uid 1", 11));
    EXPECT_TRUE(w.claim("uid 3", 30));
}

// Past the total, the requester that holds the most numbers loses its
// oldest, never one that holds few.  A number that stays unclaimed while
// many others are claimed keeps its place.
TEST(JobNumberWindow, PastTheTotalTheLargestWindowGivesWay) {
    JobNumberWindow w(4, 16, 6);
    for (int n = 1; n <= 4; ++n) w.issued("uid 65534", n);
    w.issued("uid 1000", 100);
    w.issued("uid 1000", 101);
    w.issued("uid 1000", 102); // seven in all: nobody's oldest goes
    EXPECT_FALSE(w.claim("uid 65534", 1));
    EXPECT_TRUE(w.claim("uid 65534", 2));
    for (int n : {100, 101, 102}) EXPECT_TRUE(w.claim("uid 1000", n)) << n;

    JobNumberWindow one(4, 16, 100);
    one.issued("uid 7", 7);
    for (int n = 1000; n < 1100; ++n) {
        one.issued("uid 7", n);
        EXPECT_TRUE(one.claim("uid 7", n));
    }
    EXPECT_TRUE(one.claim("uid 7", 7));
}

// The requester of a Unix socket is the peer's uid, as the kernel tells it.
TEST(JobNumberWindow, TheUnixPeerIsItsUid) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream s(new FileDesc(sv[0]));
    EXPECT_EQ(JobNumberWindow::requesterOf(s), "uid " + std::to_string(getuid()));
    close(sv[1]);
}

} // namespace
