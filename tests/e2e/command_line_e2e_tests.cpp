// The real program asked for its usage or version, as any Linux command is.
#include "platform/property_list.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvorine {
namespace {

namespace fs = std::filesystem;

// The result is empty when the plist gives no string for the key. The list stays in a local
// because the lookup works on the pointer borrowed from it.
std::string bundleVersion(const fs::path& bundle) {
    PropertyList info = readPropertyListFile(bundle / "Contents" / "Info.plist");
    return plistString(plistDictValue(info.get(), "CFBundleShortVersionString")).value_or("");
}

// A home, configuration and runtime directory of the run's own, and a display that cannot be
// reached: a window would fail, and a first launch would try to turn the agent on there.
class QuietRun : public ::testing::Test {
protected:
    void SetUp() override {
        // All three must exist before a test ends, because leftBehind() walks each one and the
        // iterator throws on a missing directory. The runtime one is then narrowed to its owner,
        // as the XDG rules demand of XDG_RUNTIME_DIR.
        for (const char* name : {"home", "config", "runtime"}) fs::create_directory(scratch_ / name);
        ::chmod((scratch_ / "runtime").c_str(), 0700);
    }

    testing::CommandResult run(const std::string& program, const std::vector<std::string>& arguments) {
        return testing::runCommand(program, arguments,
                                   {"DISPLAY=:4242", "HOME=" + (scratch_ / "home").string(),
                                    "XDG_CONFIG_HOME=" + (scratch_ / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string(), "PATH=/usr/bin:/bin"},
                                   std::chrono::seconds(30));
    }

    // Everything the run left in its home, configuration and runtime directories.
    std::vector<std::string> leftBehind() const {
        std::vector<std::string> found;
        for (const char* name : {"home", "config", "runtime"}) {
            // Directories are listed as well as files, so even an empty folder made by the program
            // counts as a trace. Full paths let a failed comparison show what was left and where.
            for (const auto& entry : fs::recursive_directory_iterator(scratch_ / name)) found.push_back(entry.path().string());
        }
        return found;
    }

    // GoogleTest builds a new fixture for each test, so no case sees what another one left.
    testing::TemporaryDirectory scratch_;
};

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    bool help;  // else the version
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of the raw
// bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class HelpOrVersion : public QuietRun, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(HelpOrVersion, PrintsItAndExitsWithoutAWindowOrATrace) {
    testing::CommandResult result = run(testing::helperExecutable().string(), GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    if (GetParam().help) {
        EXPECT_TRUE(result.out.starts_with("Usage: halvorine-helper ")) << result.out;
        // The leading newline and two spaces tie each match to the start of an option's own line,
        // so a mention of the option within a sentence does not satisfy it.
        for (const char* option : {"\n  --dump ", "\n  --turn-off ", "\n  --agent ", "\n  --help ", "\n  --version "}) {
            EXPECT_NE(result.out.find(option), std::string::npos) << option;
        }
        EXPECT_TRUE(result.out.ends_with("\nSee halvorine-helper(1).\n")) << result.out;
    } else {
        // The expected number is read from the bundle itself, so a version change needs no edit
        // here.
        EXPECT_EQ(result.out, "halvorine-helper " + bundleVersion(testing::bundleDirectory()) + "\n");
    }
    EXPECT_EQ(leftBehind(), std::vector<std::string>());
}

// The last two rows pin precedence and tolerance: help wins even when it comes second, and unknown
// arguments before and after an option do not stop it. The names become part of the test names, so
// they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, HelpOrVersion,
    ::testing::Values(OptionCase{"help", {"--help"}, true}, OptionCase{"version", {"--version"}, false},
                      OptionCase{"helpBeatsVersion", {"--version", "--help"}, true},
                      OptionCase{"amongUnknownArguments", {"-psn_0_1", "--version", "extra"}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(QuietRun, AVersionlessBundleSaysItsVersionIsUnknown) {
    // This bundle sits beside the home, configuration and runtime directories, so its plist can be
    // altered without touching the real one.
    fs::path contents = scratch_ / "Helper.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(testing::helperExecutable(), contents / "MacOS" / "halvorine-helper");
    std::string info = testing::readFile(testing::bundleDirectory() / "Contents" / "Info.plist");
    size_t key = info.find("<key>CFBundleShortVersionString</key>");
    // Erasing from npos would throw, so the test stops here if the key is absent.
    ASSERT_NE(key, std::string::npos);
    // Cuts the key and its value together, leaving the other pairs intact. The 9 is the length of
    // the closing tag: with the key at 100 and that tag at 150, 59 characters go, 100 through 158.
    info.erase(key, info.find("</string>", key) + 9 - key);
    testing::writeFile(contents / "Info.plist", info);
    testing::CommandResult result = run((contents / "MacOS" / "halvorine-helper").string(), {"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "halvorine-helper (version unknown)\n");
}

struct UnwritableCase {
    const char* name;
    std::string script;  // runs as `sh -c SCRIPT HELPER`
    std::string said;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableAnswer : public QuietRun, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableAnswer, IsReportedWithStatusOne) {
    // With -c, the shell takes the argument after the script as $0, so the helper's path needs no
    // quoting into the script text. The exec then puts the helper in the shell's place, and the
    // status checked is its own.
    testing::CommandResult result = run("/bin/sh", {"-c", GetParam().script, testing::helperExecutable().string()});
    EXPECT_EQ(result.exitStatus, 1);
    // Last, after what the mode itself had to say.
    EXPECT_TRUE(result.err.ends_with(GetParam().said)) << result.err;
    EXPECT_EQ(leftBehind(), std::vector<std::string>());
}

// Writing to /dev/full fails with "No space left on device", while >&- starts the helper with
// descriptor 1 closed, which gives "Bad file descriptor".
INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableAnswer,
    ::testing::Values(UnwritableCase{"helpToAFullDisk", R"(exec "$0" --help > /dev/full)",
                                     "halvorine-helper: cannot write the usage to standard output: No space left on device\n"},
                      UnwritableCase{"versionWithOutputClosed", R"(exec "$0" --version >&-)",
                                     "halvorine-helper: cannot write the version to standard output: Bad file descriptor\n"},
                      // With no user manager here and nothing registered, the agent is off: that
                      // line must still arrive.
                      UnwritableCase{"turnOffToAFullDisk", R"(exec "$0" --turn-off > /dev/full)",
                                     "halvorine-helper: cannot write the result to standard output: No space left on device\n"},
                      UnwritableCase{"turnOffWithOutputClosed", R"(exec "$0" --turn-off >&-)",
                                     "halvorine-helper: cannot write the result to standard output: Bad file descriptor\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
