/*
 * Runs the identifier parser and the host name normaliser over accepted and refused texts. The two
 * oversized numbers take different paths: 99999999999 has eleven digits and fails on length, while
 * 2147483648 has ten and fails the INT_MAX comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "tqrapi/text/tqhost.h"

namespace {

TEST(ConvertToProcId, JobAndStepIdentifiers) {
    struct Case {
        std::string text;
        bool ok;
        int job, step;
        const char* host;
    };
    const Case cases[] = {
        {"h.5", true, 5, -1, "h"},
        {"h.5.2", true, 5, 2, "h"},
        {"h.5.0", true, 5, 0, "h"},
        {"node1.example.com.17.3", true, 17, 3, "node1.example.com"},
        {"node1.example.com.17", true, 17, -1, "node1.example.com"},
        {"host", false, 0, 0, nullptr},
        {"h.0", false, 0, 0, nullptr},
        {"h.0.1", false, 0, 0, nullptr},
        {"h.x", false, 0, 0, nullptr},
        {"h.5x", false, 0, 0, nullptr},
        {".5", false, 0, 0, nullptr},
        {"h.", false, 0, 0, nullptr},
        {"h.-1", false, 0, 0, nullptr},
        {"h.99999999999", false, 0, 0, nullptr},
        {"h.2147483648", false, 0, 0, nullptr},
        {"", false, 0, 0, nullptr},
        {std::string(2000, 'a') + ".5", false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The parser writes into its input and id.host points there, so a private copy must
        // outlive the comparisons below.
        std::string buf = c.text;
        PROC_ID id;
        ASSERT_EQ(ConvertToProcId(buf.data(), &id), c.ok);
        // A refused text leaves no result to compare.
        if (!c.ok) continue;
        EXPECT_EQ(id.cluster, c.job);
        EXPECT_EQ(id.proc, c.step);
        EXPECT_STREQ(id.host, c.host);
    }
    PROC_ID id;
    EXPECT_FALSE(ConvertToProcId(nullptr, &id));
}

TEST(AdjustHostName, LowerCaseWithoutTrailingDot) {
    std::string a = "Node1.Example.COM.";
    adjustHostName(a);
    EXPECT_EQ(a, "node1.example.com");
    // A name that is already in normal form must come back unchanged.
    std::string b = "n1";
    adjustHostName(b);
    EXPECT_EQ(b, "n1");
}

} // namespace
