#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace halvorine {

// The whole content of a regular file, or nothing when it cannot be opened or read, is not a
// regular file, or holds more than `limit` bytes.
std::optional<std::string> readFileBytes(const std::filesystem::path& path,
                                         size_t limit = std::numeric_limits<size_t>::max());

// The first `limit` bytes of a regular file (all of it when shorter), or nothing when it cannot
// be opened or read or is not a regular file. For files whose size says nothing, as in /proc.
std::optional<std::string> readFileStart(const std::filesystem::path& path, size_t limit);

}  // namespace halvorine
