/*
 * Feeds hand-built rtnetlink messages to parseNeighborDatagram and a fixed entry list to
 * neighborsFromEntries, then compares readLinuxNeighbors with what the ip tool lists on the
 * running machine. build and control each produce one complete netlink message, join strings
 * messages into a datagram, and withLength and withAttributeLength overwrite a length field
 * afterwards. Table rows pair such a datagram with the entries and the progress expected from it.
 * The live tests depend on /proc and, for the comparison, on ip being installed.
 */
#include "readers/linux_neighbors.h"

#include "readers/neighbors.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <unordered_set>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using Entries = std::vector<LinuxNeighborEntry>;

// The sequence number the parser is told to expect. build and control use it by default, so a row
// must pass another number, such as 7, to imitate a reply to somebody else's request.
constexpr uint32_t ourSequence = 1;

auto caseName = [](const auto& info) { return std::string(info.param.name); };

// ---- hand-built messages ----

struct Attribute {
    uint16_t type;
    std::vector<uint8_t> data;
};

void append(Bytes& bytes, const void* data, size_t size) {
    const auto* first = static_cast<const std::byte*>(data);
    bytes.insert(bytes.end(), first, first + size);
}

void padTo4(Bytes& bytes) { bytes.resize(NLMSG_ALIGN(bytes.size())); }

// The defaults describe a reachable IPv4 neighbour on interface 2, so a row names just what
// differs. The rows use designated initializers, which C++ requires in declaration order, so
// moving a field here breaks them.
struct Message {
    uint8_t family = AF_INET;
    uint16_t state = NUD_REACHABLE;
    int interfaceIndex = 2;
    std::vector<Attribute> attributes;
    uint32_t sequence = ourSequence;
    uint16_t type = RTM_NEWNEIGH;
    bool padLast = true;  // an unpadded message may end a datagram
};

// The body comes first because nlmsg_len covers header and body together. For ipv4Entry the body
// is 12 bytes of ndmsg, 8 for the IPv4 attribute and 10 for the hardware address, 30 in all;
// padding makes it 32 and the 16-byte header makes nlmsg_len 48. With padLast false the same
// message is 46 bytes long.
Bytes build(const Message& m) {
    Bytes body;
    ndmsg neighbor{};
    neighbor.ndm_family = m.family;
    neighbor.ndm_state = m.state;
    neighbor.ndm_ifindex = m.interfaceIndex;
    append(body, &neighbor, sizeof neighbor);
    for (size_t i = 0; i < m.attributes.size(); ++i) {
        // Padding goes in front of an attribute rather than behind it, so the bytes after the last
        // attribute are left to padLast alone.
        padTo4(body);
        // rta_len includes the 4-byte attribute header but not the padding: a six-byte hardware
        // address gives 10.
        rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(m.attributes[i].data.size())), m.attributes[i].type};
        append(body, &attribute, sizeof attribute);
        append(body, m.attributes[i].data.data(), m.attributes[i].data.size());
    }
    if (m.padLast) padTo4(body);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = m.type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = m.sequence;
    Bytes bytes;
    append(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A header and one 32-bit code, 20 bytes in all. Given RTM_NEWNEIGH as its type, it also serves as
// a neighbour message whose 4-byte payload is too short for the 12-byte ndmsg.
Bytes control(uint16_t type, uint32_t sequence = ourSequence) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_HDRLEN + sizeof(int32_t);
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    Bytes bytes;
    append(bytes, &header, sizeof header);
    // In an NLMSG_ERROR message a zero code is an acknowledgement, so a real failure needs a
    // negative errno.
    int32_t code = type == NLMSG_ERROR ? -EINVAL : 0;
    append(bytes, &code, sizeof code);
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A colon in the text selects a 16-byte IPv6 address, otherwise 4 bytes are used. The message's
// family is not consulted, which lets a row put an IPv6 address into an AF_INET message.
Attribute dst(const char* text) {
    std::vector<uint8_t> data(std::strchr(text, ':') ? 16 : 4);
    ::inet_pton(data.size() == 16 ? AF_INET6 : AF_INET, text, data.data());
    return {NDA_DST, data};
}
Attribute lladdr(std::vector<uint8_t> octets) { return {NDA_LLADDR, std::move(octets)}; }
// The lowest bit of the first octet is clear, so this is a unicast address and is not caught by
// the rule that leaves out group addresses.
const std::vector<uint8_t> mac{0x02, 0xfc, 0x00, 0x00, 0x0a, 0x05};
const std::string macText = "02:FC:00:00:0A:05";

Bytes ipv4Entry(const char* ip = "192.0.2.1") { return build({.attributes = {dst(ip), lladdr(mac)}}); }

// A header whose length field is set by hand.
Bytes withLength(Bytes bytes, uint32_t length) {
    // nlmsg_len is the first field of the header, so the first four bytes are replaced while the
    // real number of bytes stays the same.
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// rta_len is the first field of an attribute, so the two bytes at offset 16 + 12 = 28 change.
// nlmsg_len stays correct, and a message joined behind this one can still be found.
Bytes withAttributeLength(Bytes bytes, uint16_t length) {
    // The first attribute follows the headers.
    std::memcpy(bytes.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)), &length, sizeof length);
    return bytes;
}

struct DatagramCase {
    const char* name;
    Bytes datagram;
    Entries entries;
    // The default suits a datagram without an end marker or a fault: the dump goes on in the next
    // one.
    NeighborDumpProgress progress = NeighborDumpProgress::more;
};

// gtest finds this by argument-dependent lookup, so a failure shows the row's name instead of its
// bytes.
void PrintTo(const DatagramCase& c, std::ostream* out) { *out << c.name; }

class ParseNeighborDatagram : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(ParseNeighborDatagram, KeepsUsableEntriesAtAnyAlignment) {
    const DatagramCase& c = GetParam();
    NeighborDumpPart part = parseNeighborDatagram(c.datagram, ourSequence);
    EXPECT_EQ(part.entries, c.entries);
    EXPECT_EQ(part.progress, c.progress);
    // The same bytes one past an aligned address.
    Bytes shifted(c.datagram.size() + 1);
    std::copy(c.datagram.begin(), c.datagram.end(), shifted.begin() + 1);
    // Here the headers start at an odd address. Reading them through a cast pointer would be
    // undefined behaviour, so the parser has to give the same answer without relying on alignment.
    NeighborDumpPart misaligned = parseNeighborDatagram(std::span(shifted).subspan(1), ourSequence);
    EXPECT_EQ(misaligned.entries, c.entries);
    EXPECT_EQ(misaligned.progress, c.progress);
}

// Both copy macText during static initialisation, so they have to stay below its definition.
const LinuxNeighborEntry gateway{"192.0.2.1", macText, 2};
const LinuxNeighborEntry other{"192.0.2.9", macText, 2};

// Faults in a message's length and faults in an attribute's length have different outcomes. A
// length of 8 against a 16-byte header, or 48 claimed with 45 bytes present, ends in failed
// because the next message cannot be located; entries read before it are kept. An impossible
// rta_len loses just its own entry, since nlmsg_len still leads to the next message.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseNeighborDatagram,
    ::testing::Values(
        DatagramCase{"Ipv4Entry", ipv4Entry(), {gateway}},
        DatagramCase{"Ipv6Entry", build({.family = AF_INET6, .interfaceIndex = 3, .attributes = {dst("fe80::1"), lladdr(mac)}}),
                     {{"fe80::1", macText, 3}}},
        DatagramCase{"HardwareAddressFirst", build({.attributes = {lladdr(mac), dst("192.0.2.1")}}), {gateway}},
        DatagramCase{"OtherAttributesPassedOver",
                     build({.attributes = {{NDA_PROBES, {1, 0, 0, 0}},
                                           dst("192.0.2.1"),
                                           {NDA_CACHEINFO, std::vector<uint8_t>(16)},
                                           lladdr(mac)}}),
                     {gateway}},
        DatagramCase{"PermanentKept", build({.state = NUD_PERMANENT, .attributes = {dst("192.0.2.1"), lladdr(mac)}}), {gateway}},
        DatagramCase{"StaleKept", build({.state = NUD_STALE, .attributes = {dst("192.0.2.1"), lladdr(mac)}}), {gateway}},
        DatagramCase{"NoArpMappingLeftOut", build({.state = NUD_NOARP, .attributes = {dst("192.0.2.1"), lladdr(mac)}}), {}},
        DatagramCase{"NoHardwareAddress", build({.state = NUD_FAILED, .attributes = {dst("192.0.2.1")}}), {}},
        DatagramCase{"NoDestination", build({.attributes = {lladdr(mac)}}), {}},
        DatagramCase{"AllZeroHardwareAddress", build({.attributes = {dst("192.0.2.1"), lladdr({0, 0, 0, 0, 0, 0})}}), {}},
        DatagramCase{"BroadcastHardwareAddress",
                     build({.attributes = {dst("192.0.2.1"), lladdr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}}), {}},
        DatagramCase{"GroupHardwareAddress", build({.attributes = {dst("224.0.0.251"), lladdr({0x01, 0, 0x5e, 0, 0, 0xfb})}}), {}},
        DatagramCase{"TwentyByteHardwareAddress", build({.attributes = {dst("192.0.2.1"), lladdr(std::vector<uint8_t>(20, 2))}}), {}},
        DatagramCase{"Ipv4FamilyWithSixteenByteAddress", build({.attributes = {dst("fe80::1"), lladdr(mac)}}), {}},
        DatagramCase{"BridgeFamilyLeftOut", build({.family = AF_BRIDGE, .attributes = {dst("192.0.2.1"), lladdr(mac)}}), {}},
        DatagramCase{"OtherRequestIgnored", build({.attributes = {dst("192.0.2.1"), lladdr(mac)}, .sequence = 7}), {}},
        DatagramCase{"OtherRequestsEndIgnored", join({control(NLMSG_DONE, 7), ipv4Entry()}), {gateway}},
        DatagramCase{"OtherMessageType", build({.attributes = {dst("192.0.2.1"), lladdr(mac)}, .type = RTM_NEWROUTE}), {}},
        DatagramCase{"UnpaddedLastMessage", build({.attributes = {dst("192.0.2.1"), lladdr(mac)}, .padLast = false}), {gateway}},
        DatagramCase{"SeveralInKernelOrder", join({ipv4Entry("192.0.2.9"), ipv4Entry()}), {other, gateway}},
        DatagramCase{"DoneEndsTheDump", join({ipv4Entry(), control(NLMSG_DONE), ipv4Entry("192.0.2.9")}), {gateway},
                     NeighborDumpProgress::done},
        DatagramCase{"ErrorFails", join({ipv4Entry(), control(NLMSG_ERROR)}), {gateway}, NeighborDumpProgress::failed},
        DatagramCase{"TruncatedMessageFails", [] { Bytes b = ipv4Entry(); b.resize(b.size() - 3); return b; }(), {},
                     NeighborDumpProgress::failed},
        DatagramCase{"LengthBeyondDatagramFails", withLength(ipv4Entry(), 0xffffffff), {}, NeighborDumpProgress::failed},
        DatagramCase{"LengthBelowHeaderFails", withLength(ipv4Entry(), 8), {}, NeighborDumpProgress::failed},
        DatagramCase{"PartialHeaderAtEndFails", join({ipv4Entry(), Bytes(8)}), {gateway}, NeighborDumpProgress::failed},
        DatagramCase{"AttributeBeyondMessageSkipsEntry", join({withAttributeLength(ipv4Entry("192.0.2.9"), 0xfff0), ipv4Entry()}),
                     {gateway}},
        DatagramCase{"AttributeLengthBelowHeaderSkipsEntry", join({withAttributeLength(ipv4Entry("192.0.2.9"), 0), ipv4Entry()}),
                     {gateway}},
        DatagramCase{"PayloadShorterThanHeaderSkipped",
                     join({[] { Bytes b = control(RTM_NEWNEIGH); return b; }(), ipv4Entry()}), {gateway}},
        DatagramCase{"Empty", Bytes{}, {}}),
    caseName);

TEST(NeighborsFromEntries, NamesInterfacesAndKeepsTheFirstOfEachAddressAndInterface) {
    // Index 9 is missing on purpose: its entry must survive with an empty interface name. The two
    // long names differ only after their sixteenth character.
    std::map<int, std::string> names{{2, "eth0"}, {3, "wlan0"}, {4, "a-very-long-name-one"}, {5, "a-very-long-name-two"}};
    auto lookup = [&names](int index) -> std::optional<std::string> {
        auto found = names.find(index);
        if (found == names.end()) return std::nullopt;
        return found->second;
    };
    // The third entry repeats the address and interface of the first and is dropped although its
    // hardware address differs. Interfaces 4 and 5 both shorten to "a-very-long-name", yet both
    // entries stay, so duplicates must be judged before the names are cut.
    Entries entries{{"192.0.2.1", "02:00:00:00:00:01", 2}, {"192.0.2.1", "02:00:00:00:00:02", 3},
                    {"192.0.2.1", "02:00:00:00:00:03", 2}, {"fe80::1", "02:00:00:00:00:04", 4},
                    {"fe80::1", "02:00:00:00:00:04", 5}, {"192.0.2.7", "02:00:00:00:00:05", 9}};
    EXPECT_EQ(neighborsFromEntries(entries, lookup),
              (std::vector<HelperNeighbor>{{"192.0.2.1", "02:00:00:00:00:01", "eth0"},
                                           {"192.0.2.1", "02:00:00:00:00:02", "wlan0"},
                                           {"fe80::1", "02:00:00:00:00:04", "a-very-long-name"},
                                           {"fe80::1", "02:00:00:00:00:04", "a-very-long-name"},
                                           {"192.0.2.7", "02:00:00:00:00:05", ""}}));
}

// ---- against this machine ----

size_t openDescriptors() {
    // The iterator's own descriptor is counted too. That adds the same one to each result, so two
    // counts can still be compared.
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::optional<std::string> findTool(std::initializer_list<const char*> candidates) {
    // The paths are absolute and tried in the order given, so PATH has no influence on which tool
    // is picked.
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::nullopt;
}

// `ip -j neigh`'s entries with a usable hardware address, as the reader forms them.
std::optional<std::vector<HelperNeighbor>> ipNeighbors(const std::string& ip) {
    // Absent means that ip failed or did not print a JSON array; an empty vector means that it ran
    // and listed nothing usable.
    testing::CommandResult result = testing::runCommand(ip, {"-j", "neigh"});
    if (result.exitStatus != 0) return std::nullopt;
    // The last argument turns exceptions off: malformed output becomes a discarded value, which
    // then fails the is_array test.
    nlohmann::json entries = nlohmann::json::parse(result.out, nullptr, false);
    if (!entries.is_array()) return std::nullopt;
    std::vector<HelperNeighbor> neighbors;
    std::unordered_set<std::string> seen;
    for (const nlohmann::json& entry : entries) {
        if (!entry.contains("lladdr") || !entry.contains("dst")) continue;
        std::optional<std::string> mac = normalizeMAC(entry["lladdr"].get<std::string>());
        if (!mac) continue;
        std::string dev = entry.value("dev", "");
        // The key uses the full device name, before it is cut to 16 characters, so long names with
        // a common beginning stay apart. An entry without a usable hardware address was skipped
        // earlier and does not claim the key.
        if (!seen.insert(entry["dst"].get<std::string>() + "|" + dev).second) continue;
        neighbors.push_back({entry["dst"].get<std::string>(), *mac, firstCharacters(dev, 16)});
    }
    return neighbors;
}

TEST(ReadLinuxNeighborsOnThisMachine, EqualsTheEntriesIpListsWithAHardwareAddress) {
    std::optional<std::string> ip = findTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (!ip) HALVORINE_SKIP_UNLESS_CI("ip (iproute2) is not installed");
    // The table changes as the network talks: a few tries to catch one moment.
    std::vector<HelperNeighbor> ours, theirs;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ours = readLinuxNeighbors();
        std::optional<std::vector<HelperNeighbor>> listed = ipNeighbors(*ip);
        ASSERT_TRUE(listed) << "ip -j neigh failed";
        theirs = *listed;
        // After five mismatches the last pair is what gets reported. The comparison includes the
        // order of the entries.
        if (ours == theirs) break;
    }
    EXPECT_EQ(ours, theirs);
}

TEST(ReadLinuxNeighborsOnThisMachine, ClosesItsSocket) {
    size_t before = openDescriptors();
    // One descriptor leaked per read would raise the count by 20.
    for (int i = 0; i < 20; ++i) readLinuxNeighbors();
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace halvorine
