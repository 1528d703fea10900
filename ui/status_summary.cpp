/*
 * Builds the summary line by turning known facts into labelled pieces, counting the listeners that
 * pass the filter and joining it all. An unknown setting leaves its piece out, while the two
 * counts appear every time, as zero when there is nothing to count. Apart from the two constant
 * sets nothing is kept between calls, so the line can be built on a background thread.
 */
#include "ui/status_summary.h"

#include "text/text.h"

#include <cstdint>
#include <set>
#include <unordered_set>

namespace halvorine {
namespace {

// Services macOS opens itself (sharing, printing, screen sharing, AirPlay, ...); they say
// nothing about what the user runs. Both sets are never destroyed: the summary is built on a
// detached thread that may still run while the process exits.
const std::set<uint16_t>& ignoredListenerPorts() {
    static const std::set<uint16_t>& ports = *new const std::set<uint16_t>{22, 445, 548, 5900, 3283, 5000, 7000, 631};
    return ports;
}

const std::unordered_set<std::string>& ignoredListenerProcesses() {
    static const std::unordered_set<std::string>& names = *new const std::unordered_set<std::string>{
        "rapportd",    "ControlCenter",     "sharingd",       "launchd",    "AirPlayXPCHelper", "remoted",
        "mDNSResponder", "cupsd",           "netbiosd",       "smbd",       "screensharingd",   "ARDAgent",
        "kdc",         "identityservicesd", "UserEventAgent", "WiFiAgent",  "airportd",         "configd",
        "symptomsd",   "apsd",              "nsurlsessiond"};
    return names;
}

const char* onOff(bool value) { return value ? "on" : "off"; }

}  // namespace

bool isLoopbackAddress(std::string_view address) {
    std::string lower = lowercased(address);
    return lower.starts_with("127.") || lower == "::1" || lower == "localhost" || lower.starts_with("::ffff:127.") ||
           lower.find("%lo") != std::string::npos;
}

std::vector<HelperListener> listenersOpenToNetwork(const std::vector<HelperListener>& listeners) {
    std::unordered_set<std::string> seen;
    std::vector<HelperListener> kept;
    for (const HelperListener& listener : listeners) {
        if (isLoopbackAddress(listener.address)) continue;
        if (ignoredListenerPorts().contains(listener.port)) continue;
        if (listener.process && ignoredListenerProcesses().contains(*listener.process)) continue;
        // A program listening on port 8080 over both IPv4 and IPv6 gives the same key twice and is
        // kept once. The bar keeps port and name apart, and a listener without a name shares its
        // key with an empty one.
        if (seen.insert(std::to_string(listener.port) + "|" + listener.process.value_or("")).second) {
            kept.push_back(listener);
        }
    }
    return kept;
}

std::string buildSummary(const HelperMacState& state, size_t neighborCount, Wording wording) {
    auto piece = [wording](const char* label, bool value) {
        return std::string(worded(label, wording)) + " " + onOff(value);
    };
    std::vector<std::string> pieces;
    // The inner optional is tested for presence, not for its value, so a known false still gives
    // "Firewall off".
    if (state.firewall && state.firewall->enabled) pieces.push_back(piece("Firewall", *state.firewall->enabled));
    if (state.fileVault) pieces.push_back(piece(summary_text::fileVault, *state.fileVault));
    if (state.systemIntegrityProtection) {
        pieces.push_back(piece(summary_text::systemIntegrityProtection, *state.systemIntegrityProtection));
    }
    // A list that could not be read counts as 0, the same as an empty one.
    size_t open = state.listeners ? listenersOpenToNetwork(*state.listeners).size() : 0;
    pieces.push_back("apps open to the network: " + std::to_string(open));
    pieces.push_back("MAC addresses: " + std::to_string(neighborCount));

    std::string line = "Now: ";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) line += " \u00B7 ";
        line += pieces[i];
    }
    return line;
}

}  // namespace halvorine
