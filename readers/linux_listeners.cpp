/*
 * Builds listener records from the kernel's TCP socket tables and adds the process behind each
 * socket where it can be seen. Control runs from readLinuxListeners: it gathers the listening rows
 * of both tables, asks findSocketOwners which processes hold them, and hands both results to
 * listenersFromSockets. The socket inode is the link between a table row and a process, so it is
 * carried through each step. A row that cannot be parsed is dropped alone, and an owner that
 * cannot be found leaves its listener in place without a process. No state is kept between
 * readings.
 */
#include "readers/linux_listeners.h"

#include "platform/file_reading.h"
#include "platform/running_program.h"
#include "platform/socket_holders.h"
#include "readers/listeners.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace halvorine {

namespace {

constexpr std::string_view listenState = "0A";
// Positions count from zero after runs of blanks are dropped: the row number is 0, the local
// address 1, the state 3. The queue sizes and the timer pair are each joined by a colon and count
// as one field, which puts the uid at 7 and the inode at 9.
constexpr size_t uidField = 7;
constexpr size_t inodeField = 9;
constexpr size_t commandNameBytes = 64;
constexpr size_t linkBufferSize = 4096;
constexpr std::string_view deletedMark = " (deleted)";

std::optional<uint32_t> hexWord(std::string_view text) {
    // Eight digits fill the 32 bits exactly, so the shift below cannot lose any. Empty text is
    // refused rather than read as zero.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else return std::nullopt;
        // "1F90" goes through 1, 31 and 505 to 8080.
        value = value << 4 | digit;
    }
    return value;
}

std::optional<LinuxListeningSocket> parseLine(std::string_view line) {
    std::vector<std::string_view> fields = splitAt(line, ' ', EmptyPieces::drop);
    // This one size check covers every index used below, as the inode is the furthest field. The
    // table's heading row has no colon after its first word and is dropped here too.
    if (fields.size() <= inodeField || !fields[0].ends_with(':')) return std::nullopt;
    if (fields[3] != listenState) return std::nullopt;
    std::string_view local = fields[1];
    size_t colon = local.find(':');
    // Exactly four digits keep the port within 16 bits, which the narrowing cast at the end relies
    // on. In "0100007F:1F90" the colon is at 8 and the size is 13, leaving 4.
    if (colon == std::string_view::npos || local.size() - colon - 1 != 4) return std::nullopt;
    std::optional<uint32_t> port = hexWord(local.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    std::optional<std::string> address = procNetAddress(local.substr(0, colon));
    if (!address) return std::nullopt;
    std::optional<uint64_t> inode = parseDecimal<uint64_t>(fields[inodeField]);
    // A sign is refused here whatever parseDecimal accepts, since the kernel writes plain digits.
    // front() has a character to look at because the split dropped empty pieces.
    if (!inode || fields[inodeField].front() == '+' || fields[inodeField].front() == '-') return std::nullopt;
    std::optional<uint32_t> uid = parseDecimal<uint32_t>(fields[uidField]);
    if (!uid || fields[uidField].front() == '+' || fields[uidField].front() == '-') return std::nullopt;
    return LinuxListeningSocket{static_cast<uint16_t>(*port), std::move(*address), *inode, *uid};
}

std::optional<std::string> readLinkAt(int directory, const char* name) {
    std::array<char, linkBufferSize> buffer{};
    ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    // readlinkat neither ends the text with a null nor reports that it cut it. A result that fills
    // the buffer may therefore be incomplete and is refused.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::optional<std::string> readCommandName(const std::filesystem::path& processDirectory) {
    std::optional<std::string> text = readFileBytes(processDirectory / "comm", commandNameBytes);
    if (!text) return std::nullopt;
    // The kernel ends the name with a newline, which is not part of it. A name that is empty
    // without it counts as absent.
    if (text->ends_with('\n')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return utf8Repaired(*text);
}

// Where the owners' processes are looked at, chosen once per reading: a fixture tree as it
// lies; this machine's own through the platform, which looks from outside our confinement
// (where descriptors and programs of other processes are closed to us).
struct ProcessSource {
    // Maps each inode whose holder was found to that process; inodes without a visible holder are
    // simply missing.
    std::function<std::unordered_map<uint64_t, pid_t>(const std::vector<uint64_t>&)> holders;
    std::function<std::optional<std::string>(pid_t)> executable;
};

ProcessSource processSourceFor(const std::filesystem::path& root) {
    // The comparison is on the text of the path alone: "/." counts as this machine's root, but a
    // symbolic link leading to "/" is treated as a separate tree.
    if (root.lexically_normal() == "/") {
        return {socketHoldersOf, [](pid_t pid) -> std::optional<std::string> {
                    std::optional<RunningProgram> program = runningProgramOf(pid);
                    if (!program) return std::nullopt;
                    return std::move(program->path);
                }};
    }
    // Both functions below keep their own copy of this path, because they are called after this
    // function has returned.
    std::filesystem::path proc = root / "proc";
    return {[proc](const std::vector<uint64_t>& inodes) { return scanSocketHolders(proc, inodes); },
            [proc](pid_t pid) -> std::optional<std::string> {
                int directory = ::open((proc / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (directory < 0) return std::nullopt;
                // The link's text is copied into a string before the directory is closed, so
                // nothing returned depends on the descriptor.
                std::optional<std::string> exe = readLinkAt(directory, "exe");
                ::close(directory);
                return exe;
            }};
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
        // On a little-endian machine "0100007F" is the word 0x0100007F, whose bytes in memory are
        // 7F 00 00 01: 127.0.0.1.
        std::memcpy(&address, &*word, sizeof address);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) return std::nullopt;
        return std::string(text.data());
    }
    if (hex.size() == 32) {
        std::array<uint32_t, 4> words{};
        // The kernel prints four separate native words, so each group of eight digits is converted
        // by itself; treating the 32 digits as one number would give the wrong byte order on a
        // little-endian machine. There, a last group of "01000000" after three zero groups gives
        // ::1.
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
        // The wildcard has a second spelling, ::ffff:0.0.0.0. Both tests look at the bytes in
        // network order, so they hold on machines of either byte order.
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
        // Without a newline, end is npos and substr takes all that is left, so an unfinished last
        // line is still parsed.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before the line is judged, so skipped lines use up the limit as well.
        ++lines;
        if (line.size() > procNetMaximumLineLength) continue;
        if (std::optional<LinuxListeningSocket> socket = parseLine(line)) sockets.push_back(std::move(*socket));
    }
    return sockets;
}

std::optional<std::string> linuxProcessName(const std::optional<std::string>& commandName,
                                            const std::optional<std::string>& executableLink) {
    std::optional<std::string> path = executableLink;
    // The kernel adds the mark when the running program's file has been removed or replaced, as in
    // "/usr/bin/tool (deleted)". It has to go before the path is used, or it would become part of
    // the file name.
    if (path && path->ends_with(deletedMark)) path->resize(path->size() - deletedMark.size());
    if (path) path = utf8Repaired(*path);
    return preferredProcessName(commandName, path);
}

std::vector<HelperListener> listenersFromSockets(const std::vector<LinuxListeningSocket>& sockets,
                                                 const std::unordered_map<uint64_t, LinuxSocketOwner>& owners) {
    ListenerCollection listeners;
    for (const LinuxListeningSocket& socket : sockets) {
        HelperListener listener{socket.port, socket.address, std::nullopt, std::nullopt};
        // Inode 0 stands for no inode and can be shared by unrelated sockets, so it is never
        // looked up, even if the map had such a key.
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
    ProcessSource source = processSourceFor(root);
    // Names by process, failures included: a process holding several of the sockets has its files
    // read once.
    std::unordered_map<pid_t, std::optional<std::string>> names;
    for (const auto& [inode, pid] : source.holders(inodes)) {
        auto named = names.find(pid);
        if (named == names.end()) {
            std::optional<std::string> command = readCommandName(root / "proc" / std::to_string(pid));
            named = names.emplace(pid, linuxProcessName(command, source.executable(pid))).first;
        }
        owners.emplace(inode, LinuxSocketOwner{pid, named->second});
    }
    return owners;
}

std::optional<std::vector<HelperListener>> readLinuxListeners(const std::filesystem::path& root) {
    std::vector<LinuxListeningSocket> sockets;
    // Separates a system with no listeners, which gives an empty list, from one where neither
    // table could be read, which gives nothing. One readable table is enough.
    bool read = false;
    for (const char* name : {"tcp", "tcp6"}) {
        // A busy server's table runs to many mebibytes, listening sockets first: its start will do,
        // without the line the bound cuts through.
        if (std::optional<std::string> text = readFileStart(root / "proc" / "net" / name, procNetMaximumBytes)) {
            read = true;
            // Text of exactly the maximum size is taken to be cut. If it holds no newline at all,
            // rfind gives npos, adding 1 wraps to 0, and the text becomes empty.
            if (text->size() == procNetMaximumBytes) text->resize(text->rfind('\n') + 1);
            std::vector<LinuxListeningSocket> found = parseProcNetTcp(*text);
            sockets.insert(sockets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    if (!read) return std::nullopt;
    // Another user's processes are closed to an ordinary user: looking for their sockets' holders
    // would cost a look into every process at every reading and find nothing.
    const uid_t user = ::geteuid();
    std::vector<uint64_t> inodes;
    for (const LinuxListeningSocket& socket : sockets) {
        // This narrows only the search for owners. Sockets of other users stay in the list and are
        // reported without a process.
        if (user == 0 || socket.uid == user) inodes.push_back(socket.inode);
    }
    return listenersFromSockets(sockets, findSocketOwners(root, inodes));
}

}  // namespace halvorine
