/*
 * Checks the name tables, their fallback text and the replaceable transaction lookup.
 */
#include "tqrapi/text/tqtypes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(TypeNames, KnownAndUnknownCodes) {
    EXPECT_STREQ(type_to_string(TQ_TYPE_CONTEXT), "Context");
    EXPECT_STREQ(type_to_string(149), "JobStartOrder");
    EXPECT_STREQ(type_to_string(9999), "UNKNOWN(9999)");
    EXPECT_STREQ(type_to_string(-1), "UNKNOWN(-1)");
    EXPECT_STREQ(specification_name(TQS_TableName), "table_name");
    EXPECT_STREQ(specification_name(5001), "context_list_elements");
    EXPECT_STREQ(specification_name(123), "UNKNOWN(123)");
    EXPECT_TRUE(is_known_specification(150002));
    EXPECT_FALSE(is_known_type(1));
    EXPECT_EQ(static_cast<int>(TQS_JobKeySetRangeStart), 150002);
}

TEST(TypeNames, UnknownTextIsPerThread) {
    // The pointer is kept while another thread formats its own unknown code; with one buffer for
    // the whole process it would then read "UNKNOWN(2002)".
    const char* mine = type_to_string(1001);
    std::string theirs;
    std::thread t([&] { theirs = type_to_string(2002); });
    t.join();
    EXPECT_STREQ(mine, "UNKNOWN(1001)");
    EXPECT_EQ(theirs, "UNKNOWN(2002)");
}

TEST(TransactionNames, ProcessTableFirstThenLibraryTable) {
    EXPECT_STREQ(transaction_name(31), "Query");
    EXPECT_STREQ(transaction_name(226), "UNKNOWN(226)");
    // A lambda without captures converts to the plain function pointer the setter takes. It
    // answers only for 31, so code 2 shows the fallback to the library table.
    set_transaction_name_lookup([](int code) -> const char* { return code == 31 ? "QueryJobs" : nullptr; });
    EXPECT_STREQ(transaction_name(31), "QueryJobs");
    EXPECT_STREQ(transaction_name(2), "MachineFailure");
    // The lookup is process-wide, so it is removed again before later tests can see it.
    set_transaction_name_lookup(nullptr);
    EXPECT_STREQ(transaction_name(31), "Query");
}

} // namespace
