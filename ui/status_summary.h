#pragma once

#include "model/helper_records.h"
#include "ui/linux_wording.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// The labels of the pieces that name Mac features.
namespace summary_text {
inline constexpr const char* fileVault = "FileVault";
inline constexpr const char* systemIntegrityProtection = "SIP";
}  // namespace summary_text

// The window's one line about what the helper sees, e.g.
// "Now: Firewall on · FileVault off · SIP on · apps open to the network: 3 · MAC addresses: 12",
// its labels in `wording`: the Mac's unless the window chose another.
std::string buildSummary(const HelperMacState& state, size_t neighborCount, Wording wording = windowWording());

// The listeners that count as open to the network: not on loopback, not on a port or of a
// program the system itself opens, one per port and program name, in input order.
std::vector<HelperListener> listenersOpenToNetwork(const std::vector<HelperListener>& listeners);

// A plain text test on the lower-cased address; nothing is parsed as an IP address.
bool isLoopbackAddress(std::string_view address);

}  // namespace halvorine
