/*
 * Compares readFileBytes, which gives a file whole or not at all, with readFileStart, which cuts
 * the content off at the limit. A table of sizes around the limit writes one file for each case
 * and checks both results against it. Two further tests cover paths that are not regular files and
 * a file under /proc.
 */
#include "platform/file_reading.h"
#include "tests/support/test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace halvorine {
namespace {

constexpr size_t limit = 4096;

struct SizeCase {
    const char* name;
    size_t size;
    std::optional<size_t> whole;  // what readFileBytes gives
    size_t start;                 // what readFileStart gives
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FileReading : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileReading, TheWholeFileOnlyWithinTheLimitItsStartAlways) {
    testing::TemporaryDirectory dir;
    std::string content;
    // The letters repeat every 26 bytes, so a result shifted by one byte differs from the expected
    // prefix.
    for (size_t i = 0; i < GetParam().size; ++i) content += static_cast<char>('a' + i % 26);
    testing::writeFile(dir / "file", content);
    std::optional<std::string> whole = readFileBytes(dir / "file", limit);
    // This asks whether a value is present, not whether it is above zero: the empty case holds 0,
    // so an empty file must give an empty string, not nullopt.
    if (GetParam().whole) {
        EXPECT_EQ(whole, content.substr(0, *GetParam().whole));
    } else {
        EXPECT_EQ(whole, std::nullopt);
    }
    EXPECT_EQ(readFileStart(dir / "file", limit), content.substr(0, GetParam().start));
}

INSTANTIATE_TEST_SUITE_P(Table, FileReading,
                         ::testing::Values(SizeCase{"empty", 0, 0, 0}, SizeCase{"belowTheLimit", limit - 1, limit - 1, limit - 1},
                                           SizeCase{"atTheLimit", limit, limit, limit},
                                           SizeCase{"oneByteOver", limit + 1, std::nullopt, limit},
                                           SizeCase{"manyTimesOver", 5 * limit + 3, std::nullopt, limit}),
                         [](const auto& info) { return info.param.name; });

TEST(FileReadingOfOtherKinds, OnlyRegularFilesAreRead) {
    testing::TemporaryDirectory dir;
    // Nothing opens the fifo for writing, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"fifo", ".", "missing"}) {
        EXPECT_EQ(readFileBytes(dir / name, limit), std::nullopt) << name;
        EXPECT_EQ(readFileStart(dir / name, limit), std::nullopt) << name;
    }
}

TEST(FileReadingOfOtherKinds, KernelFilesThatGiveNoSizeAreReadToTheirEndOrTheLimit) {
    std::optional<std::string> status = readFileStart("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    // "Name:" is exactly five bytes, so the start fills the limit, while the whole file is longer
    // and gives nothing.
    EXPECT_EQ(readFileStart("/proc/self/status", 5), "Name:");
    EXPECT_EQ(readFileBytes("/proc/self/status", 5), std::nullopt);
}

}  // namespace
}  // namespace halvorine
