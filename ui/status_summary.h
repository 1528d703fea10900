#pragma once

#include "model/helper_records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// The window's one line about what the helper sees, e.g.
// "Now: Firewall on · FileVault off · SIP on · apps open to the network: 3 · MAC addresses: 12".
std::string buildSummary(const HelperMacState& state, size_t neighborCount);

// The listeners that count as open to the network: not on loopback, not on a port or of a
// program the system itself opens, one per port and program name, in input order.
std::vector<HelperListener> listenersOpenToNetwork(const std::vector<HelperListener>& listeners);

// A plain text test on the lower-cased address; nothing is parsed as an IP address.
bool isLoopbackAddress(std::string_view address);

}  // namespace halvorine
