/*
 * Maps socket inode numbers to a process that holds each, by reading the descriptor links in the
 * `fd` folders of the processes below a proc root. The scan settles the set of wanted inodes
 * first, then visits processes by ascending identifier until each wanted inode has a holder or the
 * descriptor bound is reached. Folders and links that cannot be read are passed over, so an inode
 * absent from the result was not found, which does not prove that nobody holds it.
 */
#include "platform/socket_holders.h"

#include "text/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

namespace halvorine {

namespace {

// A socket link is short; anything longer is not one.
constexpr size_t linkBufferSize = 64;

std::optional<pid_t> processIdentifier(std::string_view name) {
    if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
    // Parsed in 64 bits so that 2147483648 is seen as too large here instead of being changed by
    // the cast.
    std::optional<int64_t> pid = parseDecimal<int64_t>(name);
    if (!pid || *pid > 2147483647) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// Process identifiers under `proc`, lowest first, at most the scan's bound.
std::vector<pid_t> listProcesses(const std::filesystem::path& proc) {
    std::vector<pid_t> pids;
    DIR* directory = ::opendir(proc.c_str());
    if (directory == nullptr) return pids;
    while (dirent* entry = ::readdir(directory)) {
        if (std::optional<pid_t> pid = processIdentifier(entry->d_name)) {
            pids.push_back(*pid);
            if (pids.size() == socketHolderScanMaximumProcesses) break;
        }
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

std::optional<uint64_t> socketInodeFromLink(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    if (!target.starts_with(prefix) || !target.ends_with(']')) return std::nullopt;
    // For "socket:[4026]" the size is 13, so 13 - 8 - 1 leaves the four digits. The two different
    // end characters make the target at least 9 long, so the subtraction cannot wrap.
    std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    return parseDecimal<uint64_t>(digits);
}

std::unordered_map<uint64_t, pid_t> scanSocketHolders(const std::filesystem::path& proc,
                                                      const std::vector<uint64_t>& inodes) {
    std::unordered_map<uint64_t, pid_t> holders;
    std::unordered_set<uint64_t> wanted;
    for (uint64_t inode : inodes) {
        // Tested against the set, so zeros and duplicates use up none of the bound.
        if (wanted.size() == socketHolderMaximumInodes) break;
        if (inode != 0) wanted.insert(inode);
    }
    if (wanted.empty()) return holders;
    size_t descriptors = 0;
    for (pid_t pid : listProcesses(proc)) {
        if (holders.size() == wanted.size() || descriptors >= socketHolderScanMaximumDescriptors) break;
        std::filesystem::path fd = proc / std::to_string(pid) / "fd";
        int fdDirectory = ::open(fd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirectory < 0) continue;
        // On success the stream owns the descriptor and closedir closes both; only the failure
        // path closes it by hand.
        DIR* listing = ::fdopendir(fdDirectory);
        if (listing == nullptr) {
            ::close(fdDirectory);
            continue;
        }
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            // The count runs across processes. This leaves only the inner loop, so the listing is
            // still closed before the outer test ends the scan.
            if (++descriptors > socketHolderScanMaximumDescriptors) break;
            std::array<char, linkBufferSize> target{};
            ssize_t length = ::readlinkat(fdDirectory, entry->d_name, target.data(), target.size());
            // readlinkat cuts a long target silently and adds no terminator, so a length of 64 may
            // be a cut link.
            if (length <= 0 || static_cast<size_t>(length) >= target.size()) continue;
            std::optional<uint64_t> inode = socketInodeFromLink(std::string_view(target.data(), static_cast<size_t>(length)));
            // emplace keeps an existing entry: of several processes sharing a socket, the first
            // visited stays.
            if (inode && wanted.contains(*inode)) holders.emplace(*inode, pid);
        }
        ::closedir(listing);
    }
    return holders;
}

}  // namespace halvorine
