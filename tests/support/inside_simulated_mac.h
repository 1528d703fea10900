#pragma once

#include "platform/child_process.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine::testing {

// Set when a program that wanted to run inside a simulated Mac could not be given one.
inline bool simulatedMacUnavailable = false;

#define SKIP_WITHOUT_SIMULATED_MAC()                 \
    if (::halvorine::testing::simulatedMacUnavailable) \
    HALVORINE_SKIP_UNLESS_CI("simulated Mac unavailable (needs root and unshare)")

inline bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
    }
    return false;
}

// For a test program whose cases run inside a simulated Mac (of the macOS 26 fixtures): outside
// one, runs this same program inside one and gives its exit status. Nothing when already inside,
// when the tests are only listed, or when no simulated Mac can be made (then
// simulatedMacUnavailable is set and the cases skip).
inline std::optional<int> runInsideSimulatedMac(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (listingOnly(argc, argv) || fs::exists("/simulated-mac")) return std::nullopt;
    std::vector<std::string> arguments = {"--fixtures", (sourceDirectory() / "tests" / "fixtures" / "macos26").string(), "--",
                                          fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::string simulatedMac = (sourceDirectory() / "tests" / "e2e" / "simulated-mac").string();
    std::optional<pid_t> child = spawnChild(simulatedMac, arguments, inheritedEnvironment(), STDOUT_FILENO, STDERR_FILENO);
    int status = child ? waitForChild(*child) : -1;
    if (child && WIFEXITED(status) && WEXITSTATUS(status) != 77) return WEXITSTATUS(status);
    simulatedMacUnavailable = true;
    return std::nullopt;
}

}  // namespace halvorine::testing
