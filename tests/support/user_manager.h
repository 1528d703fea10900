#pragma once

// Tests that need a real systemd user manager run their command through tests/e2e/user-manager,
// which starts one for an unprivileged user (nobody by default) and ends it afterwards.

#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvorine::testing {

inline std::filesystem::path userManagerScript() { return sourceDirectory() / "tests" / "e2e" / "user-manager"; }

struct UserManagerOptions {
    std::vector<std::string> environment;  // NAME=VALUE, added to the command's clean environment
    std::string home;                      // the user's HOME; empty: a fresh one, removed afterwards
    uid_t uid = 65534;
};

// The argument vector that runs `command` (program first) as the user beside a fresh manager;
// give it to runCommand with userManagerScript() as the program.
inline std::vector<std::string> userManagerArguments(const std::vector<std::string>& command,
                                                     const UserManagerOptions& options = {}) {
    std::vector<std::string> arguments = {"--uid", std::to_string(options.uid)};
    if (!options.home.empty()) {
        arguments.push_back("--home");
        arguments.push_back(options.home);
    }
    for (const std::string& variable : options.environment) {
        arguments.push_back("--env");
        arguments.push_back(variable);
    }
    arguments.push_back("--");
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Why no manager can run here, or empty when one can. Asked once per process by starting one.
inline const std::string& userManagerUnavailableReason() {
    static const std::string reason = [] {
        if (::geteuid() != 0) return std::string("needs root");
        CommandResult probe = runCommand(userManagerScript().string(), userManagerArguments({"/bin/true"}));
        if (probe.exitStatus == 0) return std::string();
        std::vector<std::string_view> lines = splitLines(probe.err);
        std::string said = lines.empty() ? std::string() : std::string(trimHorizontalWhitespace(lines.back()));
        if (probe.exitStatus == 77 && !said.empty()) return said;
        return "user-manager -- /bin/true ended with status " + std::to_string(probe.exitStatus) +
               (said.empty() ? std::string() : ": " + said);
    }();
    return reason;
}

// CI must never pass by skipping these: there a missing manager is a failure.
inline bool userManagerRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace halvorine::testing

// At the top of a test (or SetUp) that needs a manager.
#define SKIP_WITHOUT_USER_MANAGER()                                                                            \
    do {                                                                                                       \
        const std::string& managerMissing = ::halvorine::testing::userManagerUnavailableReason();              \
        if (!managerMissing.empty()) {                                                                         \
            if (::halvorine::testing::userManagerRequired()) FAIL() << "no systemd user manager here: " << managerMissing; \
            GTEST_SKIP() << "no systemd user manager here: " << managerMissing;                                \
        }                                                                                                      \
    } while (false)
