#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvorine {

// Where a bundle carries the launchctl stand-in: Contents/Helpers/launchctl.
std::filesystem::path launchctlInBundle(const std::filesystem::path& bundle);

// The launchctl program. On Linux it is our own stand-in, shipped in the main bundle as
// Contents/Helpers/launchctl.
std::string launchctlPath();

// Where the launchd stand-in keeps its job state, one "LABEL.job" file per loaded job, inside
// the user's private directory.
std::filesystem::path launchdStateDirectory(const std::filesystem::path& privateDirectory);

// What launchctl must see of our environment besides the fixed one: our XDG_RUNTIME_DIR, so that
// the stand-in keeps its job state in the same private directory we choose.
std::vector<std::string> launchctlEnvironment();

// Ends the launchd jobs whose bootstrapping process has gone (a killed agent's), with their
// files. Called before confining: a job of a confined owner whose supervisor has gone too can
// be signalled only from outside every confinement. Bounded like any launchctl command.
void endJobsOfGoneOwners();

}  // namespace halvorine
