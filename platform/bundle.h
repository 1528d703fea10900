#pragma once

#include "platform/property_list.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvorine {

// The main bundle for an executable: three levels above it when it sits in Contents/MacOS/,
// otherwise the executable's own directory (as for a bare tool).
std::filesystem::path bundlePathForExecutable(const std::filesystem::path& executable);

// The running executable's path, resolved through the process table.
std::filesystem::path runningExecutablePath();

// The bundle the running executable belongs to.
std::filesystem::path mainBundlePath();

// Whether a bundle runs from where it is not installed: a mounted volume ("/Volumes/...") or a
// translocated copy. Exact, case-sensitive comparisons.
bool isOutsideApplications(const std::string& bundlePath);

// Contents/Info.plist of a bundle.
std::filesystem::path infoPlistPath(const std::filesystem::path& bundle);

// The main bundle's information dictionary, read once at first use and kept for the
// process; null when the bundle has none. Thread-safe.
plist_t mainBundleInfoDictionary();

// The application's icon: the file its information dictionary names under CFBundleIconFile, in
// Contents/Resources/; nothing when it names none.
std::optional<std::filesystem::path> mainBundleIconPath();

}  // namespace halvorine
