#include "platform/launchd.h"

#include "platform/bundle.h"
#include "platform/child_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

void endJobsOfGoneOwners() {
    std::vector<std::string> environment{"LANG=C", "LC_ALL=C"};
    for (std::string& variable : launchctlEnvironment()) environment.push_back(std::move(variable));
    ChildCommand command{launchctlPath(), {"reap", "gui/" + std::to_string(::getuid())}, environment};
    runChildToEnd(command, std::chrono::seconds(4), [](const char*, size_t) {});
}

}  // namespace halvorine
