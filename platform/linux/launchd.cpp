#include "platform/launchd.h"

#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/temporary_directory.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

namespace halvorine {

std::filesystem::path launchctlInBundle(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Helpers" / "launchctl";
}

std::string launchctlPath() {
    // Never destroyed: a read on a detached thread may still use it while the process exits.
    static const std::string& path = *new const std::string(launchctlInBundle(mainBundlePath()).string());
    return path;
}

std::vector<std::string> launchctlEnvironment() {
    std::vector<std::string> environment;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) environment.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
    return environment;
}

std::filesystem::path launchdStateDirectory(const std::filesystem::path& privateDirectory) {
    return privateDirectory / "launchd";
}

void endJobsOfGoneOwners() {
    // With no job recorded there is nothing to end, and the start is spared a launchctl run.
    std::optional<std::filesystem::path> directory = privateTemporaryDirectory();
    if (!directory) return;
    std::error_code error;
    auto recordsAJob = [](const std::filesystem::directory_entry& entry) { return entry.path().extension() == ".job"; };
    std::filesystem::directory_iterator entries(launchdStateDirectory(*directory), error);
    if (error || std::none_of(begin(entries), end(entries), recordsAJob)) return;

    std::vector<std::string> environment{"LANG=C", "LC_ALL=C"};
    for (std::string& variable : launchctlEnvironment()) environment.push_back(std::move(variable));
    ChildCommand command{launchctlPath(), {"reap", "gui/" + std::to_string(::getuid())}, environment};
    runChildToEnd(command, std::chrono::seconds(4), [](const char*, size_t) {});
}

}  // namespace halvorine
