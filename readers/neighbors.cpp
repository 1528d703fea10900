/*
 * Turns the text of the ARP table into neighbour records, one line at a time. A line must pass a
 * chain of checks, address, then hardware address, then uniqueness, and the first one it fails
 * skips that line alone, so strange input shortens the result and nothing more. The two validators
 * hold no state and can be used by themselves; the set of keys already seen lives for one parse.
 */
#include "readers/neighbors.h"

#include "text/text.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace halvorine {

namespace {

// Limits only the interface name stored in a record; duplicates are judged on the full name.
constexpr size_t interfaceCharacters = 16;

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

bool isValidIPv4(std::string_view text) {
    // Empty pieces are kept so that "1..2.3" shows its gap and is refused; dropping them would
    // turn "1..2.3.4" into a valid address.
    std::vector<std::string_view> pieces = splitAt(text, '.', EmptyPieces::keep);
    if (pieces.size() != 4) return false;
    return std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
        if (piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        return value <= 255;
    });
}

std::optional<std::string> normalizeMAC(std::string_view text) {
    std::vector<std::string_view> pieces = splitAt(text, ':', EmptyPieces::keep);
    if (pieces.size() != 6) return std::nullopt;
    std::array<int, 6> octets{};
    for (size_t i = 0; i < 6; ++i) {
        // One digit is enough for an octet, as arp leaves out leading zeros: "2:0:0:0:0:1" comes
        // back as "02:00:00:00:00:01".
        if (pieces[i].empty() || pieces[i].size() > 2) return std::nullopt;
        int value = 0;
        for (char c : pieces[i]) {
            std::optional<int> digit = hexDigit(c);
            if (!digit) return std::nullopt;
            value = value * 16 + *digit;
        }
        octets[i] = value;
    }
    bool allZero = std::all_of(octets.begin(), octets.end(), [](int o) { return o == 0; });
    bool allOnes = std::all_of(octets.begin(), octets.end(), [](int o) { return o == 255; });
    // The lowest bit of the first octet marks a group address, so 01:... is refused while 02:...
    // passes.
    if (allZero || allOnes || (octets[0] & 1) != 0) return std::nullopt;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string normalized;
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0) normalized += ':';
        normalized += digits[octets[i] >> 4];
        normalized += digits[octets[i] & 15];
    }
    return normalized;
}

std::vector<HelperNeighbor> parseNeighbors(std::string_view text) {
    std::vector<HelperNeighbor> neighbors;
    std::unordered_set<std::string> seen;
    forEachLine(text, [&](std::string_view line) {
        if (line.find("permanent") != std::string_view::npos) return;
        size_t open = line.find('(');
        size_t close = line.find(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
        std::string_view address = line.substr(open + 1, close - open - 1);
        if (!isValidIPv4(address)) return;
        std::vector<std::string_view> tokens = splitAt(line.substr(close + 1), ' ', EmptyPieces::drop);
        auto at = std::find(tokens.begin(), tokens.end(), std::string_view("at"));
        if (at == tokens.end() || at + 1 == tokens.end()) return;
        // An unresolved entry has "(incomplete)" here, which is not six pieces and so drops the
        // line. This comes before the key is recorded, so such a line cannot displace a later
        // usable one for the same address.
        std::optional<std::string> mac = normalizeMAC(*(at + 1));
        if (!mac) return;
        auto on = std::find(tokens.begin(), tokens.end(), std::string_view("on"));
        // A line without a name after "on" is still kept, with an empty interface.
        std::string_view interface = on != tokens.end() && on + 1 != tokens.end() ? *(on + 1) : std::string_view();
        std::string key = std::string(address) + "|" + std::string(interface);
        if (!seen.insert(std::move(key)).second) return;
        neighbors.push_back({std::string(address), std::move(*mac), firstCharacters(interface, interfaceCharacters)});
    });
    return neighbors;
}

}  // namespace halvorine
