#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorine {

// Bounds on one search: the processes and descriptors looked at, and the sockets looked for
// (any beyond the first this many different ones get no holder).
inline constexpr size_t socketHolderScanMaximumProcesses = 32768;
inline constexpr size_t socketHolderScanMaximumDescriptors = 262144;
inline constexpr size_t socketHolderMaximumInodes = 4096;

// The inode of a descriptor link "socket:[INODE]"; nothing for any other target.
std::optional<uint64_t> socketInodeFromLink(std::string_view target);

// The processes holding the given socket inodes, from the descriptor links `<proc>/PID/fd/*`
// where readable (another user's, or any outside our confinement, are not). The lowest process
// identifier wins when several hold one socket; inode 0 is never looked for.
std::unordered_map<uint64_t, pid_t> scanSocketHolders(const std::filesystem::path& proc,
                                                      const std::vector<uint64_t>& inodes);

}  // namespace halvorine
