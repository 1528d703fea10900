#include "readers/linux_listeners.h"

#include "platform/file_reading.h"
#include "readers/listeners.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

namespace halvorine {

namespace {

constexpr std::string_view listenState = "0A";
constexpr size_t inodeField = 9;
constexpr size_t commandNameBytes = 64;
constexpr size_t linkBufferSize = 4096;
constexpr std::string_view deletedMark = " (deleted)";

std::optional<uint32_t> hexWord(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

std::optional<LinuxListeningSocket> parseLine(std::string_view line) {
    std::vector<std::string_view> fields = splitAt(line, ' ', EmptyPieces::drop);
    if (fields.size() <= inodeField || !fields[0].ends_with(':')) return std::nullopt;
    if (fields[3] != listenState) return std::nullopt;
    std::string_view local = fields[1];
    size_t colon = local.find(':');
    if (colon == std::string_view::npos || local.size() - colon - 1 != 4) return std::nullopt;
    std::optional<uint32_t> port = hexWord(local.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    std::optional<std::string> address = procNetAddress(local.substr(0, colon));
    if (!address) return std::nullopt;
    std::optional<uint64_t> inode = parseDecimal<uint64_t>(fields[inodeField]);
    if (!inode || fields[inodeField].front() == '+' || fields[inodeField].front() == '-') return std::nullopt;
    return LinuxListeningSocket{static_cast<uint16_t>(*port), std::move(*address), *inode};
}

std::optional<std::string> readLinkAt(int directory, const char* name) {
    std::array<char, linkBufferSize> buffer{};
    ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::optional<int64_t> processIdentifier(std::string_view name) {
    if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
    std::optional<int64_t> pid = parseDecimal<int64_t>(name);
    if (!pid || *pid > 2147483647) return std::nullopt;
    return pid;
}

// Process identifiers under `<root>/proc`, lowest first, at most the scan's bound.
std::vector<int64_t> listProcesses(const std::filesystem::path& root) {
    std::vector<int64_t> pids;
    DIR* directory = ::opendir((root / "proc").c_str());
    if (directory == nullptr) return pids;
    while (dirent* entry = ::readdir(directory)) {
        if (std::optional<int64_t> pid = processIdentifier(entry->d_name)) {
            pids.push_back(*pid);
            if (pids.size() == ownerScanMaximumProcesses) break;
        }
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> readCommandName(const std::filesystem::path& processDirectory) {
    std::optional<std::string> text = readFileBytes(processDirectory / "comm", commandNameBytes);
    if (!text) return std::nullopt;
    if (text->ends_with('\n')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return utf8Repaired(*text);
}

}  // namespace

std::optional<std::string> procNetAddress(std::string_view hex) {
    if (hex.size() == 8) {
        std::optional<uint32_t> word = hexWord(hex);
        if (!word) return std::nullopt;
        if (*word == 0) return "*";
        // The kernel prints the address's memory as a native word: copying it back restores
        // network order.
        in_addr address{};
        std::memcpy(&address, &*word, sizeof address);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) return std::nullopt;
        return std::string(text.data());
    }
    if (hex.size() == 32) {
        std::array<uint32_t, 4> words{};
        for (size_t i = 0; i < 4; ++i) {
            std::optional<uint32_t> word = hexWord(hex.substr(i * 8, 8));
            if (!word) return std::nullopt;
            words[i] = *word;
        }
        in6_addr address{};
        std::memcpy(&address, words.data(), sizeof address);
        static constexpr std::array<uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const uint8_t* bytes = address.s6_addr;
        bool unspecified = std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
        bool mappedUnspecified = std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes) &&
                                 std::all_of(bytes + 12, bytes + 16, [](uint8_t b) { return b == 0; });
        if (unspecified || mappedUnspecified) return "*";
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET6, &address, text.data(), text.size()) == nullptr) return std::nullopt;
        return std::string(text.data());
    }
    return std::nullopt;
}

std::vector<LinuxListeningSocket> parseProcNetTcp(std::string_view text) {
    std::vector<LinuxListeningSocket> sockets;
    size_t lines = 0;
    while (!text.empty() && lines < procNetMaximumLines) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lines;
        if (line.size() > procNetMaximumLineLength) continue;
        if (std::optional<LinuxListeningSocket> socket = parseLine(line)) sockets.push_back(std::move(*socket));
    }
    return sockets;
}

std::optional<uint64_t> socketInodeFromLink(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    if (!target.starts_with(prefix) || !target.ends_with(']')) return std::nullopt;
    std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    return parseDecimal<uint64_t>(digits);
}

std::optional<std::string> linuxProcessName(const std::optional<std::string>& commandName,
                                            const std::optional<std::string>& executableLink) {
    std::optional<std::string> path = executableLink;
    if (path && path->ends_with(deletedMark)) path->resize(path->size() - deletedMark.size());
    if (path) path = utf8Repaired(*path);
    return preferredProcessName(commandName, path);
}

std::vector<HelperListener> listenersFromSockets(const std::vector<LinuxListeningSocket>& sockets,
                                                 const std::unordered_map<uint64_t, LinuxSocketOwner>& owners) {
    ListenerCollection listeners;
    for (const LinuxListeningSocket& socket : sockets) {
        HelperListener listener{socket.port, socket.address, std::nullopt, std::nullopt};
        auto owner = socket.inode == 0 ? owners.end() : owners.find(socket.inode);
        if (owner != owners.end()) {
            listener.pid = owner->second.pid;
            listener.process = owner->second.name;
        }
        listeners.add(std::move(listener));
    }
    return std::move(listeners).sorted();
}

std::unordered_map<uint64_t, LinuxSocketOwner> findSocketOwners(const std::filesystem::path& root,
                                                                const std::vector<uint64_t>& inodes) {
    std::unordered_map<uint64_t, LinuxSocketOwner> owners;
    std::unordered_set<uint64_t> wanted;
    for (uint64_t inode : inodes) {
        if (inode != 0) wanted.insert(inode);
    }
    if (wanted.empty()) return owners;
    size_t descriptors = 0;
    for (int64_t pid : listProcesses(root)) {
        if (owners.size() == wanted.size() || descriptors >= ownerScanMaximumDescriptors) break;
        std::filesystem::path processDirectory = root / "proc" / std::to_string(pid);
        // Another user's descriptors are closed to us; their sockets stay without an owner.
        int fdDirectory = ::open((processDirectory / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirectory < 0) continue;
        DIR* listing = ::fdopendir(fdDirectory);
        if (listing == nullptr) {
            ::close(fdDirectory);
            continue;
        }
        std::vector<uint64_t> held;
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            if (++descriptors > ownerScanMaximumDescriptors) break;
            std::optional<std::string> target = readLinkAt(fdDirectory, entry->d_name);
            if (!target) continue;
            std::optional<uint64_t> inode = socketInodeFromLink(*target);
            if (inode && wanted.contains(*inode) && !owners.contains(*inode)) held.push_back(*inode);
        }
        ::closedir(listing);
        if (held.empty()) continue;
        std::optional<std::string> exe;
        if (int directory = ::open(processDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
            exe = readLinkAt(directory, "exe");
            ::close(directory);
        }
        LinuxSocketOwner owner{pid, linuxProcessName(readCommandName(processDirectory), exe)};
        for (uint64_t inode : held) owners.emplace(inode, owner);
    }
    return owners;
}

std::optional<std::vector<HelperListener>> readLinuxListeners(const std::filesystem::path& root) {
    std::vector<LinuxListeningSocket> sockets;
    bool read = false;
    for (const char* name : {"tcp", "tcp6"}) {
        if (std::optional<std::string> text = readFileBytes(root / "proc" / "net" / name, procNetMaximumBytes)) {
            read = true;
            std::vector<LinuxListeningSocket> found = parseProcNetTcp(*text);
            sockets.insert(sockets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    if (!read) return std::nullopt;
    std::vector<uint64_t> inodes;
    for (const LinuxListeningSocket& socket : sockets) inodes.push_back(socket.inode);
    return listenersFromSockets(sockets, findSocketOwners(root, inodes));
}

}  // namespace halvorine
