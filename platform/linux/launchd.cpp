#include "platform/launchd.h"

#include "platform/bundle.h"

namespace halvorine {

std::string launchctlPath() {
    static const std::string path = (mainBundlePath() / "Contents" / "Helpers" / "launchctl").string();
    return path;
}

}  // namespace halvorine
