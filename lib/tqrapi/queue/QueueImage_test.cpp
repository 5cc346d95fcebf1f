// The records of an image file read from its own buckets: the same records
// as gdbm's walk, each at the place of its value, and no answer at all for
// a file whose structure does not check out.
#include "tqrapi/queue/QueueImage.h"

#include <fcntl.h>
#include <gdbm.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tqrapi/queue/QueueRecord.h"
#include "tqrapi/queue/QueueTestUtil.h"

namespace tq::queue {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

datum asDatum(const std::string& s) { return datum{const_cast<char*>(s.data()), int(s.size())}; }

// A gdbm file with enough keys to split its buckets and its directory, some
// values rewritten (longer, so they move and leave free space) and some
// keys deleted, as a fold of a busy queue leaves it.
std::map<std::string, std::string> makeImage(const std::string& path) {
    GDBM_FILE f = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0600, nullptr);
    EXPECT_NE(f, nullptr);
    std::map<std::string, std::string> want;
    for (int k = 0; k < 3000; ++k) {
        want[jobKey(k)] = std::string(40 + k % 300, char('a' + k % 26));
        want[stepKey(k, 0)] = "step " + std::to_string(k);
    }
    want["#"] = "header";
    for (int k = 0; k < 3000; k += 7) want[jobKey(k)] += std::string(500, 'z');
    for (const auto& [key, value] : want) EXPECT_EQ(gdbm_store(f, asDatum(key), asDatum(value), GDBM_REPLACE), 0);
    for (int k = 1; k < 3000; k += 5) {
        EXPECT_EQ(gdbm_delete(f, asDatum(stepKey(k, 0))), 0);
        want.erase(stepKey(k, 0));
    }
    for (int k = 0; k < 3000; k += 7) {
        std::string longer = want[jobKey(k)] + "more";
        EXPECT_EQ(gdbm_store(f, asDatum(jobKey(k)), asDatum(longer), GDBM_REPLACE), 0);
        want[jobKey(k)] = longer;
    }
    gdbm_close(f);
    return want;
}

TEST(QueueImageTest, FindsWhatGdbmHoldsWhereItLies) {
    TempDir dir;
    const std::string path = dir.file("q.pag");
    const auto want = makeImage(path);
    const std::string bytes = readFile(path);
    std::map<std::string, std::string> got;
    ASSERT_TRUE(
        readImageRecords(bytes.data(), bytes.size(), [&](std::string_view key, uint64_t offset, uint32_t length) {
            ASSERT_LE(offset + length, bytes.size());
            EXPECT_TRUE(got.emplace(key, bytes.substr(offset, length)).second) << "twice: " << key;
        }));
    EXPECT_EQ(got, want);
}

// Each kind of damage is refused (the caller then leaves the file to gdbm,
// which salvages it), never read as other records.
TEST(QueueImageTest, RefusesAStructureThatDoesNotCheckOut) {
    TempDir dir;
    const std::string path = dir.file("q.pag");
    makeImage(path);
    const std::string good = readFile(path);
    const ImageRecordFn ignore = [](std::string_view, uint64_t, uint32_t) {};
    const int64_t dirAt = int64_t(getU64(good.data() + 8));
    const int64_t bucket = int64_t(getU64(good.data() + dirAt));
    const size_t firstEntry = size_t(bucket) + 112;
    // The first used entry of the first bucket.
    size_t entry = firstEntry;
    while (int32_t(getU32(good.data() + entry)) == -1) entry += 24;
    auto setU32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto setU64 = [](std::string& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"another magic", [&](std::string& b) { setU32(b, 0, 0x13579acd); }},
        {"directory size that does not fit its bits",
         [&](std::string& b) { setU32(b, 16, getU32(b.data() + 16) * 2); }},
        {"directory outside the file", [&](std::string& b) { setU64(b, 8, b.size()); }},
        {"bucket outside the file", [&](std::string& b) { setU64(b, size_t(dirAt), b.size() - 10); }},
        {"bucket count that disagrees with its entries",
         [&](std::string& b) { setU32(b, size_t(bucket) + 108, getU32(b.data() + bucket + 108) + 1); }},
        {"value past the end of the file", [&](std::string& b) { setU32(b, entry + 20, uint32_t(b.size())); }},
        {"key that does not start as its entry says", [&](std::string& b) { b[getU64(b.data() + entry + 8)] ^= 1; }},
        {"entry in a bucket its hash does not lead to",
         [&](std::string& b) { setU32(b, entry, getU32(b.data() + entry) ^ 0x40000000); }},
        {"cut-off file", [&](std::string& b) { b.resize(b.size() / 2); }},
    };
    for (const auto& c : cases) {
        std::string bad = good;
        c.damage(bad);
        EXPECT_FALSE(readImageRecords(bad.data(), bad.size(), ignore)) << c.what;
    }
    EXPECT_FALSE(readImageRecords(good.data(), 20, ignore));
    EXPECT_TRUE(readImageRecords(good.data(), good.size(), ignore));
}

} // namespace
} // namespace tq::queue
