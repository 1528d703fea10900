#pragma once

#include <string>

namespace halvorine {

// The launchctl program. On Linux it is our own stand-in, shipped in the main bundle as
// Contents/Helpers/launchctl.
std::string launchctlPath();

}  // namespace halvorine
