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
    w.issued("user 1000", 1);
    w.issued("address 10.0.0.2", 2);
    for (int n = 100; n < 200; ++n) w.issued("user 65534", n);
    EXPECT_EQ(w.pending("user 65534"), 4u);

    struct Case {
        const char* requester;
        int number;
        bool claimed;
    } cases[] = {
        {"user 65534", 1, false},                                                            // another user's number
        {"address 10.0.0.2", 1, false},                                                      // nor another machine's
        {"user 1000", 2, false},        {"user 1000", 1, true},     {"user 1000", 1, false}, // once only
        {"address 10.0.0.2", 2, true},  {"user 65534", 195, false},                          // evicted by its own flood
        {"user 65534", 196, true},      {"user 65534", 199, true},  {"user 65534", -1, false}, {"", 197, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.claim(c.requester, c.number), c.claimed) << c.requester << " claims " << c.number;
}

// Past the cap on requesters, the least recently served requester's
// window goes, not the one that keeps asking.
TEST(JobNumberWindow, TheLeastRecentlyServedRequesterGoesFirst) {
    JobNumberWindow w(8, 2);
    w.issued("user 1", 10);
    w.issued("user 2", 20);
    w.issued("user 1", 11); // uid 1 is now the more recent
    w.issued("user 3", 30); // a third requester: uid 2 goes
    EXPECT_FALSE(w.claim("user 2", 20));
    EXPECT_TRUE(w.claim("user 1", 10));
    EXPECT_TRUE(w.claim("user 1", 11));
    EXPECT_TRUE(w.claim("user 3", 30));
}

// Past the total, the requester that holds the most numbers loses its
// oldest, never one that holds few.  A number that stays unclaimed while
// many others are claimed keeps its place.
TEST(JobNumberWindow, PastTheTotalTheLargestWindowGivesWay) {
    JobNumberWindow w(4, 16, 6);
    for (int n = 1; n <= 4; ++n) w.issued("user 65534", n);
    w.issued("user 1000", 100);
    w.issued("user 1000", 101);
    w.issued("user 1000", 102); // seven in all: nobody's oldest goes
    EXPECT_FALSE(w.claim("user 65534", 1));
    EXPECT_TRUE(w.claim("user 65534", 2));
    for (int n : {100, 101, 102}) EXPECT_TRUE(w.claim("user 1000", n)) << n;

    JobNumberWindow one(4, 16, 100);
    one.issued("user 7", 7);
    for (int n = 1000; n < 1100; ++n) {
        one.issued("user 7", n);
        EXPECT_TRUE(one.claim("user 7", n));
    }
    EXPECT_TRUE(one.claim("user 7", 7));
}

// Requests that prove no user (numbers by address) never take a proven
// user's numbers: neither past the total, nor past the number of windows,
// where only addresses make room for addresses.  Users past the total
// take from the addresses first.
TEST(JobNumberWindow, AddressesNeverEvictProvenUsers) {
    JobNumberWindow w(100, 2, 10);
    for (int n = 1; n <= 8; ++n) w.issued("user 1000", n);
    for (int n = 100; n < 300; ++n) w.issued("address 10.0.0.2", n); // the total is 10
    w.issued("address 10.0.0.3", 500);
    w.issued("address 10.0.0.4", 600); // a third address: 10.0.0.2's window goes
    EXPECT_EQ(w.pending("user 1000"), 8u);
    EXPECT_EQ(w.pending("address 10.0.0.2"), 0u);
    EXPECT_TRUE(w.claim("address 10.0.0.3", 500));
    EXPECT_TRUE(w.claim("address 10.0.0.4", 600));
    for (int n = 1; n <= 8; ++n) EXPECT_TRUE(w.claim("user 1000", n)) << n;

    JobNumberWindow u(100, 4, 4);
    u.issued("address 10.0.0.2", 1);
    u.issued("address 10.0.0.2", 2);
    for (int n = 10; n < 13; ++n) u.issued("user 7", n); // five in all: an address's oldest goes
    EXPECT_FALSE(u.claim("address 10.0.0.2", 1));
    EXPECT_TRUE(u.claim("address 10.0.0.2", 2));
    for (int n = 10; n < 13; ++n) EXPECT_TRUE(u.claim("user 7", n)) << n;
    EXPECT_TRUE(JobNumberWindow::isUser(JobNumberWindow::userRequester(7)));
    EXPECT_FALSE(JobNumberWindow::isUser("address 10.0.0.2"));
}

// The requester of a Unix socket is the peer's uid, as the kernel tells it.
TEST(JobNumberWindow, TheUnixPeerIsItsUid) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TqStream s(new FileDesc(sv[0]));
    EXPECT_EQ(JobNumberWindow::requesterOf(s), "user " + std::to_string(getuid()));
    close(sv[1]);
}

} // namespace
