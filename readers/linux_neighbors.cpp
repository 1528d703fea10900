/*
 * Asks the kernel for its neighbour table over a netlink socket and turns the answer into records
 * of IP address, hardware address and interface name. readLinuxNeighbors sends one dump request
 * and collects datagrams until the closing message; parseNeighborDatagram walks the messages in
 * each, and parseEntry the attributes of one neighbour. Once the dump is complete,
 * neighborsFromEntries resolves interface names and removes repeats. A dump that times out, grows
 * too large or breaks off yields an empty list, not a partial one.
 */
#include "readers/linux_neighbors.h"

#include "platform/unique_fd.h"
#include "readers/neighbors.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_set>

namespace halvorine {

namespace {

constexpr size_t interfaceCharacters = 16;
constexpr size_t hardwareAddressBytes = 6;
constexpr size_t receiveBufferBytes = 65536;
// The kernel repeats this number in its replies, which is how messages belonging to this dump are
// told from others.
constexpr uint32_t dumpSequence = 1;

// Copies instead of casting, because a position in a byte buffer need not be aligned for T. The
// caller must have checked that sizeof(T) bytes are there.
template <typename T>
T copyOut(std::span<const std::byte> bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::optional<std::string> addressText(int family, std::span<const std::byte> bytes) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    // The length must fit the family exactly; the copy relies on it.
    if (family == AF_INET && bytes.size() == sizeof(in_addr)) {
        in_addr address = copyOut<in_addr>(bytes);
        if (::inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) return std::nullopt;
    } else if (family == AF_INET6 && bytes.size() == sizeof(in6_addr)) {
        in6_addr address = copyOut<in6_addr>(bytes);
        if (::inet_ntop(AF_INET6, &address, text.data(), text.size()) == nullptr) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return std::string(text.data());
}

std::optional<std::string> hardwareAddressText(std::span<const std::byte> bytes) {
    // Only six-byte addresses are taken; links with shorter or longer hardware addresses give no
    // entry.
    if (bytes.size() != hardwareAddressBytes) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ':';
        auto octet = std::to_integer<unsigned>(bytes[i]);
        text += digits[octet >> 4];
        text += digits[octet & 15];
    }
    return normalizeMAC(text);
}

// One RTM_NEWNEIGH payload; nothing for an entry without a usable address pair, or whose
// attributes run past their message.
std::optional<LinuxNeighborEntry> parseEntry(std::span<const std::byte> payload) {
    if (payload.size() < sizeof(ndmsg)) return std::nullopt;
    auto header = copyOut<ndmsg>(payload);
    if (header.ndm_family != AF_INET && header.ndm_family != AF_INET6) return std::nullopt;
    // Entries in this state need no address resolution and do not describe a discovered neighbour.
    // Entries in other states are judged below by whether they carry a usable hardware address.
    if ((header.ndm_state & NUD_NOARP) != 0) return std::nullopt;
    size_t offset = NLMSG_ALIGN(sizeof(ndmsg));
    std::optional<std::string> ip;
    std::optional<std::string> mac;
    bool sawHardwareAddress = false;
    while (offset < payload.size()) {
        std::span<const std::byte> rest = payload.subspan(offset);
        if (rest.size() < sizeof(rtattr)) return std::nullopt;
        auto attribute = copyOut<rtattr>(rest);
        // The length includes the attribute's own header. Refusing anything shorter also
        // guarantees that the loop advances: a length of 0 would leave the offset where it is
        // forever.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size()) return std::nullopt;
        std::span<const std::byte> data = rest.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        // The upper bits of the type are flags, and would make the comparisons below fail if left
        // in.
        unsigned type = attribute.rta_type & NLA_TYPE_MASK;
        if (type == NDA_DST) {
            ip = addressText(header.ndm_family, data);
        } else if (type == NDA_LLADDR) {
            sawHardwareAddress = true;
            mac = hardwareAddressText(data);
        }
        // Attributes start at multiples of four: a six-byte hardware address has length 10 and
        // takes up 12. The last one may lack its padding and push the offset past the end, which
        // the loop condition catches before the next subspan.
        offset += RTA_ALIGN(attribute.rta_len);
    }
    if (!ip || !sawHardwareAddress || !mac) return std::nullopt;
    return LinuxNeighborEntry{std::move(*ip), std::move(*mac), header.ndm_ifindex};
}

}  // namespace

NeighborDumpPart parseNeighborDatagram(std::span<const std::byte> datagram, uint32_t sequence) {
    NeighborDumpPart part;
    size_t offset = 0;
    while (offset < datagram.size()) {
        std::span<const std::byte> rest = datagram.subspan(offset);
        if (rest.size() < sizeof(nlmsghdr)) {
            part.progress = NeighborDumpProgress::failed;
            return part;
        }
        auto header = copyOut<nlmsghdr>(rest);
        // One wrong length makes the start of every later message unknown, so the whole datagram
        // counts as failed rather than just this message.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > rest.size()) {
            part.progress = NeighborDumpProgress::failed;
            return part;
        }
        // A message with another sequence number is stepped over, but its length has still been
        // checked.
        if (header.nlmsg_seq == sequence) {
            // Entries found earlier in the same datagram are returned together with the closing
            // mark.
            if (header.nlmsg_type == NLMSG_DONE) {
                part.progress = NeighborDumpProgress::done;
                return part;
            }
            // An acknowledgement would come under this type too, but the request does not ask for
            // one, so it is treated as failure.
            if (header.nlmsg_type == NLMSG_ERROR) {
                part.progress = NeighborDumpProgress::failed;
                return part;
            }
            if (header.nlmsg_type == RTM_NEWNEIGH) {
                std::span<const std::byte> payload = rest.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
                std::optional<LinuxNeighborEntry> entry = parseEntry(payload);
                if (entry) part.entries.push_back(std::move(*entry));
            }
        }
        // The last message may come without padding: with a length of 45 and 45 bytes left, the
        // aligned 48 is held to 45 and the walk ends exactly at the end.
        offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size());
    }
    return part;
}

std::vector<HelperNeighbor> neighborsFromEntries(const std::vector<LinuxNeighborEntry>& entries,
                                                 const std::function<std::optional<std::string>(int)>& interfaceName) {
    std::vector<HelperNeighbor> neighbors;
    std::unordered_set<std::string> seen;
    for (const LinuxNeighborEntry& entry : entries) {
        std::string name = interfaceName(entry.interfaceIndex).value_or("");
        // The first entry for an address on an interface wins. The key uses the full name, before
        // it is shortened, and the same address on two interfaces stays as two records. Interfaces
        // whose name is unknown share the empty one.
        if (!seen.insert(entry.ip + "|" + name).second) continue;
        neighbors.push_back(HelperNeighbor{entry.ip, entry.mac, firstCharacters(name, interfaceCharacters)});
    }
    return neighbors;
}

std::vector<HelperNeighbor> readLinuxNeighbors() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) return {};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    // The header takes 16 bytes and the body 12, with no gap between them, so the structure's size
    // is also the message length.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = dumpSequence;
    // Asks for every family at once; parseEntry then keeps IPv4 and IPv6.
    request.body.ndm_family = AF_UNSPEC;
    if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        return {};
    }

    // One deadline covers the whole dump, so a slow trickle of datagrams cannot extend it. The
    // steady clock is unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(neighborDumpTimeoutMilliseconds);
    std::vector<std::byte> buffer(receiveBufferBytes);
    std::vector<LinuxNeighborEntry> entries;
    size_t total = 0;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{socket.get(), POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {};
        sockaddr_nl source{};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // Readiness does not guarantee that a datagram can still be read. Without MSG_DONTWAIT the
        // call could then block past the deadline; this way it returns EAGAIN and the loop polls
        // again with the time left.
        ssize_t got = ::recvmsg(socket.get(), &message, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The rest of a truncated datagram is lost, and neighbours with it, so the dump is given
        // up.
        if (got < 0 || (message.msg_flags & MSG_TRUNC) != 0) return {};
        // Only the kernel speaks for the table.
        if (source.nl_pid != 0) continue;
        total += static_cast<size_t>(got);
        if (total > neighborDumpMaximumBytes) return {};
        NeighborDumpPart part = parseNeighborDatagram(std::span(buffer.data(), static_cast<size_t>(got)), dumpSequence);
        if (part.progress == NeighborDumpProgress::failed) return {};
        entries.insert(entries.end(), std::make_move_iterator(part.entries.begin()),
                       std::make_move_iterator(part.entries.end()));
        if (part.progress == NeighborDumpProgress::done) break;
    }

    // Remembers each index's name, including a failed lookup, so the system is asked once per
    // interface and not once per neighbour.
    std::map<int, std::optional<std::string>> names;
    return neighborsFromEntries(entries, [&names](int index) -> std::optional<std::string> {
        auto known = names.find(index);
        if (known != names.end()) return known->second;
        std::array<char, IF_NAMESIZE> name{};
        std::optional<std::string> found;
        if (index > 0 && ::if_indextoname(static_cast<unsigned>(index), name.data()) != nullptr) {
            found = utf8Repaired(std::string_view(name.data(), ::strnlen(name.data(), name.size())));
        }
        names.emplace(index, found);
        return found;
    });
}

}  // namespace halvorine
