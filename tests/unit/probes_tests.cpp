/*
 * Checks how the text printed by macOS security tools turns into true, false or no answer. Each
 * case looks up a row of the real probe table by its field and passes that row's markers to
 * matchMarkers, so a changed marker in the table shows up here too. Two further tests pin the
 * table's commands and order, and try a large output.
 */
#include "readers/probes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvorine {
namespace {

// Returns a reference into the table, so it relies on probeTable() handing back a long-lived table
// and not a temporary.
const Probe& probe(std::string_view field) {
    const auto& table = probeTable();
    auto it = std::find_if(table.begin(), table.end(), [field](const Probe& p) { return p.field == field; });
    // A misspelt field throws and fails that test with its name, where dereferencing the end
    // iterator would be undefined.
    if (it == table.end()) throw std::runtime_error("no probe " + std::string(field));
    return *it;
}

struct MarkerCase {
    const char* name;
    const char* field;
    std::string output;
    // Three outcomes: nullopt means that no marker was found, which must stay distinct from a
    // found false.
    std::optional<bool> expected;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MatchMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MatchMarkers, FalseMarkersFirstThenTrueMarkersElseAbsent) {
    const Probe& p = probe(GetParam().field);
    EXPECT_EQ(matchMarkers(GetParam().output, p.trueMarkers, p.falseMarkers), GetParam().expected);
}

// Matching ignores case, and false markers win. In globalState0BeatsIsEnabled the text holds both
// "is enabled" and "state = 0", and the answer is false. A marker has to appear unbroken:
// "assessments" and "enabled" on two lines give nullopt. Wording that fits no marker, such as
// stealthOlderWording, is left unanswered, not guessed.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchMarkers,
    ::testing::Values(
        MarkerCase{"globalEnabled", "firewall.enabled", "Firewall is enabled. (State = 1)\n", true},
        MarkerCase{"globalBlockingState2AnyCase", "firewall.enabled", "Firewall is blocking all non-essential incoming connections. (STATE = 2)", true},
        MarkerCase{"globalState0BeatsIsEnabled", "firewall.enabled", "is enabled\nstate = 0", false},
        MarkerCase{"globalDisabled", "firewall.enabled", "Firewall is disabled. (State = 0)\n", false},
        MarkerCase{"stealthOn", "firewall.stealth", "Firewall stealth mode is on\n", true},
        MarkerCase{"stealthOlderWording", "firewall.stealth", "Stealth mode enabled\n", std::nullopt},
        MarkerCase{"stealthError", "firewall.stealth", "ALF: Error, kStealthEnableKey does not return the correct type.\n", std::nullopt},
        MarkerCase{"blockAllBothMeansFalse", "firewall.blockAll", "set to enabled ... is disabled", false},
        MarkerCase{"blockAllNewer", "firewall.blockAll", "Firewall has block all state set to enabled.\n", true},
        MarkerCase{"blockAllOlderShouting", "firewall.blockAll", "Block all DISABLED!\n", std::nullopt},
        MarkerCase{"fileVaultOn", "fileVault", "FileVault is On.\nFileVault master keychain appears to be installed.\n", true},
        MarkerCase{"fileVaultEncrypting", "fileVault", "Encryption in progress: Percent completed = 42\n", true},
        MarkerCase{"fileVaultOff", "fileVault", "FileVault is Off.\n", false},
        MarkerCase{"sipShouting", "systemIntegrityProtection", "SYSTEM INTEGRITY PROTECTION STATUS: ENABLED.", true},
        MarkerCase{"sipCustom", "systemIntegrityProtection", "System Integrity Protection status: unknown (Custom Configuration).\n\nConfiguration:\n\tKext Signing: disabled\n", std::nullopt},
        MarkerCase{"sipOlderCustomEnabled", "systemIntegrityProtection", "System Integrity Protection status: enabled (Custom Configuration).\n", true},
        MarkerCase{"gatekeeperVerbose", "gatekeeper", "assessments enabled\ndeveloper id enabled\n", true},
        MarkerCase{"gatekeeperDisabled", "gatekeeper", "assessments disabled\n", false},
        MarkerCase{"empty", "gatekeeper", "", std::nullopt},
        MarkerCase{"acrossLines", "gatekeeper", "assessments\nenabled", std::nullopt},
        MarkerCase{"fullLowerCaseMapping", "gatekeeper", "ASSESSMENTS \xC3\x89NABLED assessments enabled", true}),
    [](const auto& info) { return info.param.name; });

// Joins tool and argument into one string per probe, so a failure shows the command as typed.
// Comparing whole vectors catches an added, lost or moved probe.
TEST(ProbeTable, SixProbesInOrderEachWithOneArgument) {
    std::vector<std::string> tools;
    for (const Probe& p : probeTable()) tools.push_back(std::string(p.tool) + " " + p.argument);
    EXPECT_EQ(tools, (std::vector<std::string>{
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getstealthmode",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getblockall",
                         "/usr/bin/fdesetup status",
                         "/usr/bin/csrutil status",
                         "/usr/sbin/spctl --status",
                     }));
}

TEST(MatchMarkers, AMebibyteOfOutputIsHandled) {
    std::string output(1 << 20, 'x');
    // The marker is 19 characters long and starts 20 before the end, so one x still follows it.
    // The length stays at 1048576 bytes, and the search must cross almost all of it and fold the
    // capitals.
    output.replace(output.size() - 20, 19, "ASSESSMENTS ENABLED");
    const Probe& p = probe("gatekeeper");
    EXPECT_EQ(matchMarkers(output, p.trueMarkers, p.falseMarkers), true);
}

}  // namespace
}  // namespace halvorine
