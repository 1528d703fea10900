#include "platform/launchd.h"

#include "platform/bundle.h"

namespace halvorine {

std::filesystem::path launchctlInBundle(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Helpers" / "launchctl";
}

std::string launchctlPath() {
    // Never destroyed: a read on a detached thread may still use it while the process exits.
    static const std::string& path = *new const std::string(launchctlInBundle(mainBundlePath()).string());
    return path;
}

}  // namespace halvorine
