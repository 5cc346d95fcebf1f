// Compact text fields: contents kept byte for byte, and the text pool's
// sharing and bound.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tqrapi/record/CompactString.h"

namespace {

TEST(CompactString, KeepsEveryTextByteForByte) {
    const std::string cases[] = {
        "",
        "a",
        "alice",
        std::string(23, 'x'),           // the inside buffer of a string
        std::string(24, 'y'),           // one past it
        std::string(5000, 'z'),         // an environment
        std::string("nul\0inside", 10), // zero bytes are text too
        std::string("\0", 1),
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c.size());
        const std::string_view v(c);
        CompactString s(v);
        EXPECT_EQ(s.length(), static_cast<int>(c.size()));
        EXPECT_EQ(s.view(), v);
        EXPECT_EQ(s.empty(), c.empty());
        EXPECT_EQ(s.c_str()[c.size()], '\0');
        // Through a string and back.
        string t = s;
        EXPECT_EQ(t.view(), v);
        CompactString back;
        back = t;
        EXPECT_EQ(back, s);
        // Copies and moves.
        CompactString copy(s);
        EXPECT_EQ(copy.view(), v);
        CompactString moved(std::move(copy));
        EXPECT_EQ(moved.view(), v);
        EXPECT_TRUE(copy.empty());
    }
}

TEST(CompactString, AssignmentFromItselfOrAPartOfItselfAndAppends) {
    CompactString s("submit.host.example");
    CompactString& same = s;
    s = same;
    EXPECT_EQ(s, "submit.host.example");
    s = s.view().substr(7, 4); // the old block is read while the new one is made
    EXPECT_EQ(s, "host");
    s += ".";
    s += string("example");
    s += "";
    EXPECT_EQ(s, "host.example");
    EXPECT_EQ(s.find("example"), 5);
    EXPECT_EQ("x" + s, string("xhost.example"));
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s, "");
    EXPECT_NE(s, "a");
}

TEST(CompactStringPool, ATextReadTwiceForAFieldIsSharedAndOtherTextsStayPrivate) {
    // Three fields, as the entries of a field table name them.
    static char fields[3][8];
    const void* ownerField = fields[0];
    const void* nameField = fields[1];
    const void* groupField = fields[2];
    CompactString first, second, third, name1, name2;
    first.assign_repeated("pool-owner-a", ownerField);
    name1.assign_repeated("job.1", nameField);
    second.assign_repeated("pool-owner-a", ownerField);
    name2.assign_repeated("job.2", nameField);
    EXPECT_FALSE(first.pooled()); // seen once
    EXPECT_TRUE(second.pooled()); // seen again for the same field
    EXPECT_FALSE(name1.pooled());
    EXPECT_FALSE(name2.pooled()); // another text each time
    third.assign_repeated("pool-owner-a", ownerField);
    EXPECT_TRUE(third.pooled());
    EXPECT_EQ(second.c_str(), third.c_str()); // one block
    EXPECT_EQ(second, "pool-owner-a");

    // The same text for another field starts anew, and a long text is never
    // pooled.
    CompactString g;
    g.assign_repeated("pool-owner-a", groupField);
    EXPECT_FALSE(g.pooled());
    const std::string longText(CompactString::kMaxPooledLength + 1, 'l');
    CompactString l1, l2;
    l1.assign_repeated(longText, ownerField);
    l2.assign_repeated(longText, ownerField);
    EXPECT_FALSE(l2.pooled());
    EXPECT_EQ(l2.view(), longText);

    // A copy of a pooled text is the same block; changing or clearing one
    // leaves the others (and the pool) alone.
    CompactString copy(second);
    EXPECT_TRUE(copy.pooled());
    EXPECT_EQ(copy.c_str(), second.c_str());
    copy += "-changed";
    EXPECT_FALSE(copy.pooled());
    EXPECT_EQ(second, "pool-owner-a");
    third.clear();
    EXPECT_EQ(second, "pool-owner-a");
    CompactString again;
    again.assign_pooled("pool-owner-a");
    EXPECT_EQ(again.c_str(), second.c_str());
}

TEST(CompactStringPool, AFullPoolGivesPrivateCopiesAndKeepsWhatItHolds) {
    CompactString kept;
    kept.assign_pooled("pool-kept-text");
    ASSERT_TRUE(kept.pooled());
    // Fill the pool up with distinct texts (other tests' texts may be in it).
    for (int i = 0; i < CompactString::kMaxPooled; ++i) {
        CompactString t;
        t.assign_pooled("pool-filler-" + std::to_string(i));
    }
    CompactString late;
    late.assign_pooled("pool-text-after-the-bound");
    EXPECT_FALSE(late.pooled());
    EXPECT_EQ(late, "pool-text-after-the-bound");
    CompactString old;
    old.assign_pooled("pool-kept-text");
    EXPECT_TRUE(old.pooled());
    EXPECT_EQ(old.c_str(), kept.c_str());
}

} // namespace
