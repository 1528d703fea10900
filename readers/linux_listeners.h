#pragma once

#include "model/helper_records.h"
#include "platform/socket_holders.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorine {

// One listening TCP socket as the kernel lists it in /proc/net/tcp or tcp6.
struct LinuxListeningSocket {
    uint16_t port = 0;
    std::string address;  // in the forms the Mac reader gives; "*" for any address
    uint64_t inode = 0;   // 0 when the kernel gave none: no owner can be found
    uint32_t uid = 0;     // the user the socket belongs to

    bool operator==(const LinuxListeningSocket&) const = default;
};

// The process that holds a socket, as far as it is visible to us.
struct LinuxSocketOwner {
    int64_t pid = 0;
    std::optional<std::string> name;
};

// Bounds on what the parser looks at; a line beyond them is not read.
inline constexpr size_t procNetMaximumLines = 100000;
inline constexpr size_t procNetMaximumLineLength = 512;

// The sockets in LISTEN (state 0A) from the text of /proc/net/tcp or tcp6, in the file's order.
// Malformed lines are skipped silently.
std::vector<LinuxListeningSocket> parseProcNetTcp(std::string_view text);

// The kernel's hexadecimal address column (8 digits for IPv4, 32 for IPv6, each 32-bit word in
// this machine's byte order) as dotted or compressed text; the unspecified address, including
// its v4-mapped form, is "*" as netstat writes the wildcard. A v4-mapped address otherwise stays
// "::ffff:a.b.c.d", so a loopback one is still recognised as loopback.
std::optional<std::string> procNetAddress(std::string_view hex);

// The name the Mac reader would end with: the short command name completed from the
// executable's file name (the kernel's " (deleted)" mark left off).
std::optional<std::string> linuxProcessName(const std::optional<std::string>& commandName,
                                            const std::optional<std::string>& executableLink);

// The records: each socket with its owner where known, de-duplicated over all four fields and
// sorted by port, then address, as the Mac reader does.
std::vector<HelperListener> listenersFromSockets(const std::vector<LinuxListeningSocket>& sockets,
                                                 const std::unordered_map<uint64_t, LinuxSocketOwner>& owners);

// Bounds on the reads.
inline constexpr size_t procNetMaximumBytes = 8 * 1024 * 1024;
inline constexpr size_t ownerScanMaximumProcesses = socketHolderScanMaximumProcesses;
inline constexpr size_t ownerScanMaximumDescriptors = socketHolderScanMaximumDescriptors;

// The owners of the given socket inodes from `<root>/proc/PID/fd`, where readable; the lowest
// process identifier wins when several processes hold one socket. For this machine's own root
// the holders and their programs are looked for from outside our confinement, where the
// platform can (socketHoldersOf, runningProgramOf).
std::unordered_map<uint64_t, LinuxSocketOwner> findSocketOwners(const std::filesystem::path& root,
                                                                const std::vector<uint64_t>& inodes);

// Listening TCP sockets from `<root>/proc/net/tcp` and `tcp6` (the whole lines within the first
// procNetMaximumBytes of each) with their owners; nothing when neither file can be read (a
// sandbox without the host's /proc).
std::optional<std::vector<HelperListener>> readLinuxListeners(const std::filesystem::path& root);

}  // namespace halvorine
