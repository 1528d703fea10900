#pragma once

#include "model/helper_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvorine {

// One neighbour entry as the kernel gave it, before the interface is named.
struct LinuxNeighborEntry {
    std::string ip;   // dotted IPv4 or compressed IPv6
    std::string mac;  // as normalizeMAC gives it
    int interfaceIndex = 0;

    bool operator==(const LinuxNeighborEntry&) const = default;
};

enum class NeighborDumpProgress {
    more,    // the dump goes on in a further datagram
    done,    // the kernel ended the dump
    failed,  // the kernel reported an error, or the bytes are not a well-formed message
};

struct NeighborDumpPart {
    std::vector<LinuxNeighborEntry> entries;
    NeighborDumpProgress progress = NeighborDumpProgress::more;
};

// The neighbour entries in one datagram of an RTM_GETNEIGH dump answering request `sequence`:
// IPv4 and IPv6 entries holding a usable hardware address, in the kernel's order. Entries the
// kernel fills from a mapping rather than from the network (NUD_NOARP) are left out. Messages
// of other requests are ignored. A pure function of its bytes, which need not be aligned.
NeighborDumpPart parseNeighborDatagram(std::span<const std::byte> datagram, uint32_t sequence);

// The records: interface names from `interfaceName` (empty text when it has none) cut to 16
// characters, one record per address and whole interface name, the first one winning.
std::vector<HelperNeighbor> neighborsFromEntries(const std::vector<LinuxNeighborEntry>& entries,
                                                 const std::function<std::optional<std::string>(int)>& interfaceName);

// Bounds on the read.
inline constexpr size_t neighborDumpMaximumBytes = 4 * 1024 * 1024;
inline constexpr int neighborDumpTimeoutMilliseconds = 2000;

// The kernel's neighbour table over rtnetlink; empty when it cannot be read whole in time.
std::vector<HelperNeighbor> readLinuxNeighbors();

}  // namespace halvorine
