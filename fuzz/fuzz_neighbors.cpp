// libFuzzer target: `arp -an` output, repaired to UTF-8 as the runners hand it over.
// Every record has an upper-case unicast MAC that is neither all-zero nor broadcast, a valid
// IPv4 address and a UTF-8 interface of at most 16 characters; and the list is, in line order,
// the first record of each address and whole interface token.
#include "fuzz/invariants.h"
#include "readers/neighbors.h"
#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

namespace {

using namespace halvorine;
using fuzz::shown;

std::string describe(const HelperNeighbor& neighbor) {
    return shown(neighbor.ip) + " " + shown(neighbor.mac) + " " + shown(neighbor.interface);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not the normalised form either
}

void checkRecord(const HelperNeighbor& neighbor) {
    const std::string& mac = neighbor.mac;
    bool shaped = mac.size() == 17;
    for (size_t i = 0; shaped && i < 17; ++i) shaped = i % 3 == 2 ? mac[i] == ':' : hexValue(mac[i]) >= 0;
    FUZZ_CHECK(shaped, "MAC not HH:HH:HH:HH:HH:HH: " + describe(neighbor));
    FUZZ_CHECK(mac != "00:00:00:00:00:00", "all-zero MAC: " + describe(neighbor));
    FUZZ_CHECK(mac != "FF:FF:FF:FF:FF:FF", "broadcast MAC: " + describe(neighbor));
    FUZZ_CHECK((hexValue(mac[1]) & 1) == 0, "group MAC: " + describe(neighbor));
    FUZZ_CHECK(isValidIPv4(neighbor.ip), "bad address: " + describe(neighbor));
    FUZZ_CHECK(fuzz::wellFormedUtf8(neighbor.interface), "interface not UTF-8: " + describe(neighbor));
    FUZZ_CHECK(firstCharacters(neighbor.interface, 16) == neighbor.interface, "interface over 16 characters: " + describe(neighbor));
    FUZZ_CHECK(neighbor.interface.find(' ') == std::string::npos, "space in interface: " + describe(neighbor));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = utf8Repaired(fuzz::asText(data, size));
    std::vector<HelperNeighbor> neighbors = parseNeighbors(text);
    for (const HelperNeighbor& neighbor : neighbors) checkRecord(neighbor);

    // Each line alone gives at most one record, the candidate of that line.
    std::vector<HelperNeighbor> candidates;
    forEachLine(text, [&](std::string_view line) {
        std::vector<HelperNeighbor> one = parseNeighbors(line);
        FUZZ_CHECK(one.size() <= 1, "one line gave " + std::to_string(one.size()) + " records: " + shown(line));
        if (!one.empty()) candidates.push_back(std::move(one.front()));
    });

    // The records are those candidates, in order, without the later lines of a key already
    // seen. The key holds the whole interface token; a record shows only its first 16
    // characters, so a record cut to 16 may or may not repeat an earlier key. Shorter ones
    // are exactly their key: the first must be kept and the rest dropped.
    std::set<std::pair<std::string, std::string>> shortKeys;
    size_t next = 0;
    for (const HelperNeighbor& candidate : candidates) {
        bool cut = firstCharacters(candidate.interface, 15) != candidate.interface;
        if (!cut && !shortKeys.insert({candidate.ip, candidate.interface}).second) {
            bool kept = next < neighbors.size() && neighbors[next].ip == candidate.ip &&
                        neighbors[next].interface == candidate.interface;
            FUZZ_CHECK(!kept, "a repeated address and interface was kept: " + describe(candidate));
            continue;
        }
        if (next < neighbors.size() && neighbors[next] == candidate) {
            ++next;
            continue;
        }
        FUZZ_CHECK(cut, "the first line of an address and interface was dropped: " + describe(candidate));
    }
    FUZZ_CHECK(next == neighbors.size(), "records out of line order or not from any line, from " + describe(neighbors[next]));
    return 0;
}
