#pragma once

#include <filesystem>
#include <string>

namespace halvorine {

// Where a bundle carries the launchctl stand-in: Contents/Helpers/launchctl.
std::filesystem::path launchctlInBundle(const std::filesystem::path& bundle);

// The launchctl program. On Linux it is our own stand-in, shipped in the main bundle as
// Contents/Helpers/launchctl.
std::string launchctlPath();

}  // namespace halvorine
