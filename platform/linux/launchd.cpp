#include "platform/launchd.h"

#include "platform/bundle.h"

namespace halvorine {

std::filesystem::path launchctlInBundle(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Helpers" / "launchctl";
}

std::string launchctlPath() {
    static const std::string path = launchctlInBundle(mainBundlePath()).string();
    return path;
}

}  // namespace halvorine
