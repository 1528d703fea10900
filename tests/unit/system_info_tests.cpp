/*
 * Checks the operating system version texts, the test that tells a Mac from other systems, and
 * procPidPath, which gives the path of a running process's program. The version and Mac tests
 * write small files into a temporary directory and pass in their location. The procPidPath tests
 * need a live process, so RunningProgram starts a copy of /bin/sleep under a chosen name. It is
 * declared after the directory and therefore destroyed first, which stops the child before its
 * directory is destroyed.
 */
#include "platform/system_info.h"
#include "tests/support/process_census.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include <gtest/gtest.h>

// Declared outside the namespace so that it names the C library's variable; inside, it would be a
// different one and fail to link.
extern char** environ;

namespace halvorine {
namespace {

using testing::TemporaryDirectory;

struct VersionCase {
    const char* name;
    std::string osRelease;
    std::string expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class OperatingSystemVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(OperatingSystemVersion, IsAlwaysUtf8) {
    TemporaryDirectory dir;
    testing::writeFile(dir / "os-release", GetParam().osRelease);
    // The kernel release is passed in, so the expected texts do not depend on the machine.
    std::string text = formatOperatingSystemVersion("6.1.0-18-amd64", dir / "os-release");
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_TRUE(isValidUtf8(text));
}

// A lone 0xE9 and a 0xC3 without its second byte are both invalid UTF-8, and each becomes one
// U+FFFD, the bytes EF BF BD. Without PRETTY_NAME the parentheses are left out too.
INSTANTIATE_TEST_SUITE_P(
    Table, OperatingSystemVersion,
    ::testing::Values(
        VersionCase{"quoted", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                    "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))"},
        VersionCase{"invalidByteReplaced", "PRETTY_NAME=\"Caf\xE9 OS\"\n", "Linux 6.1.0-18-amd64 (Caf\xEF\xBF\xBD OS)"},
        VersionCase{"cutSequenceReplaced", "PRETTY_NAME=Ab\xC3\n", "Linux 6.1.0-18-amd64 (Ab\xEF\xBF\xBD)"},
        VersionCase{"noPrettyName", "NAME=x\n", "Linux 6.1.0-18-amd64"}),
    [](const auto& info) { return info.param.name; });

std::string systemVersionPlist(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

struct MacVersionCase {
    const char* name;
    std::string file;
    std::optional<std::string> expected;
};

void PrintTo(const MacVersionCase& c, std::ostream* os) { *os << c.name; }

class MacVersion : public ::testing::TestWithParam<MacVersionCase> {};

TEST_P(MacVersion, NeedsBothTexts) {
    TemporaryDirectory dir;
    testing::writeFile(dir / "SystemVersion.plist", GetParam().file);
    EXPECT_EQ(macOperatingSystemVersion(dir / "SystemVersion.plist"), GetParam().expected);
}

// A missing build and a version stored as an integer both give nothing, never half a text.
// arrayAtTop is a well-formed property list, but has no keys to look up.
INSTANTIATE_TEST_SUITE_P(
    Table, MacVersion,
    ::testing::Values(
        MacVersionCase{"both", systemVersionPlist("<key>ProductVersion</key><string>15.1</string>"
                                                  "<key>ProductBuildVersion</key><string>24B83</string>"),
                       "Version 15.1 (Build 24B83)"},
        MacVersionCase{"noBuild", systemVersionPlist("<key>ProductVersion</key><string>15.1</string>"), std::nullopt},
        MacVersionCase{"versionNotText", systemVersionPlist("<key>ProductVersion</key><integer>15</integer>"
                                                            "<key>ProductBuildVersion</key><string>24B83</string>"),
                       std::nullopt},
        MacVersionCase{"arrayAtTop", "<plist version=\"1.0\"><array/></plist>", std::nullopt},
        MacVersionCase{"notAPropertyList", "ProductVersion=15.1\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(IsMac, OnlyARegularSystemVersionFileMakesAMac) {
    TemporaryDirectory root;
    EXPECT_FALSE(isMac(root.path()));
    std::filesystem::path file = root / macSystemVersionFile;
    // This creates the parents and also a directory in the file's own place. The remove below
    // takes away only that last one, leaving the parents for the file.
    std::filesystem::create_directories(file);
    EXPECT_FALSE(isMac(root.path())) << "a directory of that name";
    std::filesystem::remove(file);
    // An empty file is enough: its presence decides, not its content.
    testing::writeFile(file, "");
    EXPECT_TRUE(isMac(root.path()));
}

// A copy of sleep running under the given file name, stopped when the test ends.
class RunningProgram {
public:
    explicit RunningProgram(const std::filesystem::path& file) {
        std::filesystem::copy_file("/bin/sleep", file);
        std::string path = file.string();
        char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
        // posix_spawn returns its error instead of setting errno, and the identifier may hold
        // anything after a failure, so it is set back to -1.
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~RunningProgram() {
        // This guard matters because kill treats 0 as the caller's process group and -1 as every
        // process it may signal. The wait after the kill keeps the child from staying behind as a
        // zombie.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::optional<std::string> pathOf(pid_t pid) {
    char buffer[4096] = {};
    int length = procPidPath(pid, buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    // The returned length must not count the terminating nul, and the buffer must be terminated
    // exactly there.
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(length));
    return std::string(buffer, static_cast<size_t>(length));
}

// As after a package upgrade: the program's file is removed while it runs.
TEST(ProcPidPath, GivesADeletedProgramsPathWithoutTheKernelsMark) {
    TemporaryDirectory dir;
    RunningProgram program(dir / "mysleeper");
    ASSERT_GT(program.pid(), 0);
    EXPECT_EQ(pathOf(program.pid()), (dir / "mysleeper").string());
    std::filesystem::remove(dir / "mysleeper");
    // Linux adds " (deleted)" to the link it shows for a removed program, so the same path as
    // before means that the suffix was taken off.
    EXPECT_EQ(pathOf(program.pid()), (dir / "mysleeper").string());
}

TEST(ProcPidPath, KeepsAMarkThatIsPartOfTheName) {
    TemporaryDirectory dir;
    // This file still exists under a name with that ending, so cutting the suffix without checking
    // would give a wrong path.
    RunningProgram program(dir / "odd (deleted)");
    ASSERT_GT(program.pid(), 0);
    EXPECT_EQ(pathOf(program.pid()), (dir / "odd (deleted)").string());
}

TEST(ProcPidPath, UnknownOrInvalidIdentifiersFail) {
    char buffer[4096];
    EXPECT_LE(procPidPath(0, buffer, sizeof buffer), 0);
    EXPECT_LE(procPidPath(-1, buffer, sizeof buffer), 0);
    // The largest 32-bit value lies above the highest process identifier Linux hands out, so no
    // process can have it.
    EXPECT_LE(procPidPath(2147483647, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace halvorine
