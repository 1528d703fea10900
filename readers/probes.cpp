/*
 * Holds the security probes as data, together with the matcher that interprets what they print. A
 * caller runs each row's tool with its argument, passes the output and the row's two marker lists
 * to the matcher, and stores the answer through the row's slot. A new probe therefore needs only a
 * new row and a field for its slot to return.
 */
#include "readers/probes.h"

#include "text/text.h"

namespace halvorine {

// The table is built once, on the first call, and later calls share it. The markers are views of
// string literals, so they stay valid as long as the program runs.
const std::vector<Probe>& probeTable() {
    // Never destroyed: a read on a detached thread may still use it while the process exits.
    static const std::vector<Probe>& table = *new const std::vector<Probe>{
        {"firewall.enabled", "/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate",
         {"is enabled", "state = 1", "state = 2"}, {"is disabled", "state = 0"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.firewall->enabled; }},
        {"firewall.stealth", "/usr/libexec/ApplicationFirewall/socketfilterfw", "--getstealthmode",
         {"mode is on", "mode is enabled"}, {"mode is off", "mode is disabled"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.firewall->stealth; }},
        {"firewall.blockAll", "/usr/libexec/ApplicationFirewall/socketfilterfw", "--getblockall",
         {"set to enabled", "is enabled"}, {"set to disabled", "is disabled"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.firewall->blockAll; }},
        {"fileVault", "/usr/bin/fdesetup", "status", {"filevault is on", "encryption in progress"}, {"filevault is off"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.fileVault; }},
        {"systemIntegrityProtection", "/usr/bin/csrutil", "status", {"status: enabled"}, {"status: disabled"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.systemIntegrityProtection; }},
        {"gatekeeper", "/usr/sbin/spctl", "--status", {"assessments enabled"}, {"assessments disabled"},
         [](HelperMacState& s) -> std::optional<bool>& { return s.gatekeeper; }},
    };
    return table;
}

std::optional<bool> matchMarkers(std::string_view output, const std::vector<std::string_view>& trueMarkers,
                                 const std::vector<std::string_view>& falseMarkers) {
    // Only the output is lower-cased, so a marker containing a capital letter would never match.
    std::string lowered = lowercased(output);
    // False markers go first, so output with both "filevault is off" and "encryption in progress"
    // gives false.
    for (std::string_view marker : falseMarkers) {
        if (lowered.find(marker) != std::string::npos) return false;
    }
    for (std::string_view marker : trueMarkers) {
        if (lowered.find(marker) != std::string::npos) return true;
    }
    return std::nullopt;
}

}  // namespace halvorine
