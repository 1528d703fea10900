#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace halvorine {

// A Mac is known by this file, relative to the file-system root.
inline constexpr const char* macSystemVersionFile = "System/Library/CoreServices/SystemVersion.plist";

// Whether the machine whose file system starts at `root` is a Mac: its system version file is
// a regular file.
bool isMac(const std::filesystem::path& root = "/");

// The operating system's version text: on a Mac its own form from the system version file,
// e.g. "Version 15.1 (Build 24B83)"; elsewhere, e.g. "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))".
std::string operatingSystemVersionString();

// "Version V (Build B)" from a system version file's ProductVersion and ProductBuildVersion;
// nothing unless both are text.
std::optional<std::string> macOperatingSystemVersion(const std::filesystem::path& systemVersionFile);

// The same text built from a kernel release and the os-release file at `osRelease`.
std::string formatOperatingSystemVersion(const std::string& kernelRelease, const std::filesystem::path& osRelease);

// Writes the executable path of process `pid` into `buffer`, as the platform call of the same
// name does: the byte count written (no terminating zero), or 0 or less on failure.
int procPidPath(long long pid, char* buffer, size_t size);

}  // namespace halvorine
