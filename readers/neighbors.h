#pragma once

#include "model/helper_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// Neighbours from `arp -an` output: one record per distinct address and interface with a
// usable hardware address, in the order of the lines. Never fails.
std::vector<HelperNeighbor> parseNeighbors(std::string_view text);

// Four dot-separated decimal pieces of one to three digits, each at most 255.
bool isValidIPv4(std::string_view text);

// Six colon-separated hexadecimal octets, rewritten as upper-case pairs; nothing for the all-zero,
// broadcast and group addresses.
std::optional<std::string> normalizeMAC(std::string_view text);

}  // namespace halvorine
