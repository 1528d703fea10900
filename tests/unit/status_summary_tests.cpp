/*
 * Checks the one-line status text built from a HelperMacState and a neighbour count, and the
 * functions that decide which listeners are open to the network. Each table state goes through
 * buildSummary in the Mac and the Linux wording. isLoopbackAddress is tested alone, then
 * listenersOpenToNetwork for what it skips, how it merges repeated entries and the order it keeps.
 */
#include "ui/status_summary.h"

#include <gtest/gtest.h>
#include <ostream>

namespace halvorine {
namespace {

// Without a process argument the listener has no name, which is a different value from an empty
// name. The pid is left unset.
HelperListener listener(uint16_t port, std::string address, std::optional<std::string> process = std::nullopt) {
    return HelperListener{port, std::move(address), std::move(process), std::nullopt};
}

struct SummaryCase {
    // The name becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    HelperMacState state;
    size_t neighbors;
    const char* line;
    const char* linuxLine;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, ListsThePiecesInOrderLeavingOutWhatIsUnknown) {
    EXPECT_EQ(buildSummary(GetParam().state, GetParam().neighbors), GetParam().line);
    // The call above leaves the wording out, so the two checks together pin Wording::mac as the
    // default.
    EXPECT_EQ(buildSummary(GetParam().state, GetParam().neighbors, Wording::mac), GetParam().line);
}

TEST_P(Summary, SaysTheSameInLinuxWords) {
    // Only two labels differ from the Mac line: FileVault becomes Disk encryption and SIP becomes
    // Secure Boot. The order and the numbers stay the same.
    EXPECT_EQ(buildSummary(GetParam().state, GetParam().neighbors, Wording::linuxSystem), GetParam().linuxLine);
}

HelperMacState everything() {
    HelperMacState state;
    state.firewall = Firewall{true, false, false};
    state.fileVault = false;
    state.systemIntegrityProtection = true;
    // All three count as open: none has a loopback address, an ignored port or an ignored program,
    // and no port repeats.
    state.listeners = {listener(8080, "*", "node"), listener(3000, "::", "ruby"), listener(9000, "192.168.1.10")};
    return state;
}

HelperMacState firewallWithoutEnabled() {
    HelperMacState state;
    // The other two values are known, but without the enabled value the summary has no firewall
    // piece at all, not "off".
    state.firewall = Firewall{std::nullopt, true, true};
    return state;
}

HelperMacState firewallOffOnly() {
    HelperMacState state;
    // A known false is shown as "off"; only an unset value is left out.
    state.firewall = Firewall{false, std::nullopt, std::nullopt};
    return state;
}

HelperMacState fileVaultOnlyOff() {
    HelperMacState state;
    state.fileVault = false;
    // An empty list and an unset one, as in nothingKnown, both read as 0 open apps.
    state.listeners = std::vector<HelperListener>{};
    return state;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Summary,
    ::testing::Values(
        SummaryCase{"everythingKnown", everything(), 12,
                    "Now: Firewall on \u00B7 FileVault off \u00B7 SIP on \u00B7 apps open to the network: 3 \u00B7 "
                    "MAC addresses: 12",
                    "Now: Firewall on \u00B7 Disk encryption off \u00B7 Secure Boot on \u00B7 apps open to the network: 3 "
                    "\u00B7 MAC addresses: 12"},
        SummaryCase{"nothingKnown", HelperMacState{}, 0, "Now: apps open to the network: 0 \u00B7 MAC addresses: 0",
                    "Now: apps open to the network: 0 \u00B7 MAC addresses: 0"},
        SummaryCase{"firewallWithoutEnabledIsLeftOut", firewallWithoutEnabled(), 1,
                    "Now: apps open to the network: 0 \u00B7 MAC addresses: 1",
                    "Now: apps open to the network: 0 \u00B7 MAC addresses: 1"},
        SummaryCase{"firewallOff", firewallOffOnly(), 0,
                    "Now: Firewall off \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0",
                    "Now: Firewall off \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0"},
        SummaryCase{"fileVaultOffIsShown", fileVaultOnlyOff(), 0,
                    "Now: FileVault off \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0",
                    "Now: Disk encryption off \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0"},
        SummaryCase{"neighbourCountUnchanged", HelperMacState{}, 123456789,
                    "Now: apps open to the network: 0 \u00B7 MAC addresses: 123456789",
                    "Now: apps open to the network: 0 \u00B7 MAC addresses: 123456789"}),
    [](const auto& info) { return info.param.name; });

struct LoopbackCase {
    const char* address;
    bool loopback;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.address; }

class Loopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, IsAPlainTextTestOnTheLowerCasedAddress) {
    // The address is not parsed: "::01" is the same IPv6 address as "::1", yet it does not count
    // as loopback.
    EXPECT_EQ(isLoopbackAddress(GetParam().address), GetParam().loopback) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Table, Loopback,
                         ::testing::Values(LoopbackCase{"127.0.0.1", true}, LoopbackCase{"127.255.1.9", true},
                                           LoopbackCase{"::1", true}, LoopbackCase{"localhost", true},
                                           LoopbackCase{"LOCALHOST", true}, LoopbackCase{"LocalHost", true},
                                           LoopbackCase{"::ffff:127.0.0.1", true}, LoopbackCase{"::FFFF:127.0.0.1", true},
                                           LoopbackCase{"fe80::1%lo0", true}, LoopbackCase{"fe80::1%LO0", true},
                                           LoopbackCase{"*", false}, LoopbackCase{"::", false},
                                           LoopbackCase{"0.0.0.0", false}, LoopbackCase{"192.168.1.10", false},
                                           LoopbackCase{"", false}, LoopbackCase{"127", false},
                                           LoopbackCase{"::01", false}, LoopbackCase{" ::1", false},
                                           LoopbackCase{"localhost.", false}, LoopbackCase{"fe80::1%en0", false}));

TEST(OpenToNetwork, SkipsLoopbackSystemPortsAndSystemProgramsExactly) {
    // Of nine listeners, 8080 goes for its address, 5900, 631, 7000 and 22 for their ports, and
    // cupsd and launchd for their names. "Cupsd" and "rapportd " stay because names must match
    // exactly, including case and trailing space.
    std::vector<HelperListener> listeners = {
        listener(8080, "127.0.0.1", "node"),   listener(5900, "*", "node"),       listener(631, "*"),
        listener(49152, "*", "cupsd"),         listener(49153, "*", "Cupsd"),     listener(7000, "::", "ControlCenter"),
        listener(49154, "*", "rapportd "),     listener(22, "192.168.1.10", "sshd"), listener(4000, "*", "launchd"),
    };
    std::vector<HelperListener> kept = listenersOpenToNetwork(listeners);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].process, "Cupsd");
    EXPECT_EQ(kept[1].process, "rapportd ");
}

TEST(OpenToNetwork, CountsEachPortAndProgramOnceKeepingTheFirstInInputOrder) {
    // The key is port and program, without the address. The second and last entries repeat 8080
    // with node, the last one although others stand between, while python on 8080 and node on 9091
    // have keys of their own.
    std::vector<HelperListener> listeners = {
        listener(8080, "*", "node"),   listener(8080, "::", "node"),  listener(8080, "*", "python"),
        listener(9090, "*"),           listener(9090, "::", ""),      listener(9091, "*", "node"),
        listener(8080, "0.0.0.0", "node"),
    };
    std::vector<HelperListener> kept = listenersOpenToNetwork(listeners);
    ASSERT_EQ(kept.size(), 4u);
    // Whole listeners are compared, so the entry kept must be the first one, with the address "*".
    EXPECT_EQ(kept[0], listeners[0]);
    EXPECT_EQ(kept[1], listeners[2]);
    EXPECT_EQ(kept[2], listeners[3]);  // no name and an empty name share one key
    EXPECT_EQ(kept[3], listeners[5]);
}

TEST(OpenToNetwork, EveryIgnoredProgramAndPortIsIgnoredAndNothingElse) {
    const char* programs[] = {"rapportd",  "ControlCenter",  "sharingd",  "launchd",        "AirPlayXPCHelper",
                              "remoted",   "mDNSResponder",  "cupsd",     "netbiosd",       "smbd",
                              "screensharingd", "ARDAgent",  "kdc",       "identityservicesd", "UserEventAgent",
                              "WiFiAgent", "airportd",       "configd",   "symptomsd",      "apsd",
                              "nsurlsessiond"};
    for (const char* program : programs) {
        // Port 40000 is not an ignored port, so only the program name can remove the listener; the
        // next loop uses "node" so that only the port can.
        EXPECT_TRUE(listenersOpenToNetwork({listener(40000, "*", program)}).empty()) << program;
    }
    for (uint16_t port : {22, 445, 548, 5900, 3283, 5000, 7000, 631}) {
        EXPECT_TRUE(listenersOpenToNetwork({listener(port, "*", "node")}).empty()) << port;
    }
    // Direct neighbours of ignored ports, such as 21, 23, 444, 5901 and 6999, would expose a range
    // test in place of exact matches.
    for (uint16_t port : {1, 21, 23, 80, 443, 444, 5901, 6999, 65535}) {
        EXPECT_EQ(listenersOpenToNetwork({listener(port, "*", "node")}).size(), 1u) << port;
    }
}

}  // namespace
}  // namespace halvorine
