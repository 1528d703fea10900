#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace halvorine {

// The operating system's version text, e.g. "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))".
std::string operatingSystemVersionString();

// The same text built from a kernel release and the os-release file at `osRelease`.
std::string formatOperatingSystemVersion(const std::string& kernelRelease, const std::filesystem::path& osRelease);

// Writes the executable path of process `pid` into `buffer`, as the platform call of the same
// name does: the byte count written (no terminating zero), or 0 or less on failure.
int procPidPath(long long pid, char* buffer, size_t size);

}  // namespace halvorine
