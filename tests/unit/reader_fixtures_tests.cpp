/*
 * Runs the readers over recorded tool output and hand-made bad input, without starting the real
 * tools. A MachineAccess built from a fixture directory stands in for the machine: readMacState
 * calls its functions, and the resulting state is compared whole with an expected one. Further
 * tests swap single members of that object to check call order, empty results and unusable
 * preference files. The last tests give the parsers real captures and very large texts, where
 * processor time is bounded as well.
 */
#include "platform/property_list.h"
#include "readers/listeners.h"
#include "readers/neighbors.h"
#include "readers/probes.h"
#include "readers/system_reader.h"
#include "readers/update_settings.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halvorine {
namespace {

using Listeners = std::vector<HelperListener>;
using Neighbors = std::vector<HelperNeighbor>;

// Builds the path only; whether the file exists is left to the caller, since a lacking file has a
// meaning in fixtureMachine.
std::filesystem::path fixture(const std::string& machine, const std::string& name) {
    return testing::sourceDirectory() / "tests" / "fixtures" / machine / name;
}

// A machine whose tools print the fixtures of `machine`; missing fixtures mean missing tools.
MachineAccess fixtureMachine(const std::string& machine) {
    // Fixture files are named after the tool and its arguments: "spctl_--status.txt".
    auto fileFor = [machine](const std::string& path, const std::vector<std::string>& arguments) {
        // Only the last part of the tool's path counts. For /usr/sbin/spctl with --status this
        // gives spctl, then spctl_--status, then spctl_--status.txt.
        std::string name = std::filesystem::path(path).filename().string();
        for (const std::string& argument : arguments) name += "_" + argument;
        return fixture(machine, name + ".txt");
    };
    MachineAccess access;
    // The return type must be spelled out, because the two returns have different types and
    // deduction would fail. fileFor is captured by copy, since this function is called after
    // fixtureMachine has returned.
    access.runProcess = [fileFor](const std::string& path, const std::vector<std::string>& arguments) -> std::optional<std::string> {
        std::filesystem::path file = fileFor(path, arguments);
        // No file gives nullopt, while an empty file would give empty text, which is a tool that
        // ran and printed nothing.
        if (!std::filesystem::exists(file)) return std::nullopt;
        return testing::readFile(file);
    };
    // This is a copy. A test that later replaces runProcess does not change the job path and has
    // to replace both.
    access.runAsLaunchdJob = access.runProcess;
    access.softwareUpdatePreferences = fixture(machine, "com.apple.SoftwareUpdate.plist");
    // A fixed text keeps the expected state independent of the machine that runs the tests.
    access.operatingSystemVersion = [] { return std::string("Version 26.1 (Build 25B78)"); };
    // Returns zero and leaves the buffer untouched, so the expected process names can only come
    // from the fixture text, not from processes running on the test machine.
    access.processPath = [](long long, char*, size_t) { return 0; };
    return access;
}

// The first six parameters share one type, so two swapped arguments still compile. Keep to the
// order firewall enabled, stealth, blockAll, then FileVault, SIP and Gatekeeper.
HelperMacState expectedState(std::optional<bool> enabled, std::optional<bool> stealth, std::optional<bool> blockAll,
                             std::optional<bool> fileVault, std::optional<bool> sip, std::optional<bool> gatekeeper,
                             Updates updates, Listeners listeners) {
    HelperMacState state;
    // The firewall record is set even when its three values are all absent, which differs from
    // having no firewall record.
    state.firewall = Firewall{enabled, stealth, blockAll};
    state.fileVault = fileVault;
    state.systemIntegrityProtection = sip;
    state.gatekeeper = gatekeeper;
    state.updates = std::move(updates);
    state.listeners = std::move(listeners);
    state.osVersion = "Version 26.1 (Build 25B78)";
    return state;
}

TEST(ReaderFixtures, Sonoma) {
    Updates updates{true, true, true, false, std::vector<std::string>{"macOS Sonoma 14.6.1 14.6.1"}};
    // Vector equality depends on order, and these entries run by rising port. The address
    // fe80::aede:48ff: ends in a colon, and is expected just as it stands, not dropped as
    // malformed. Neither name nor pid is expected from this layout.
    Listeners listeners = {{22, "*", std::nullopt, std::nullopt},        {631, "127.0.0.1", std::nullopt, std::nullopt},
                           {631, "::1", std::nullopt, std::nullopt},     {3283, "*", std::nullopt, std::nullopt},
                           {5000, "*", std::nullopt, std::nullopt},      {49154, "fe80::aede:48ff:", std::nullopt, std::nullopt},
                           {49177, "*", std::nullopt, std::nullopt}};
    EXPECT_EQ(readMacState(fixtureMachine("macos14")),
              expectedState(true, true, false, true, true, true, updates, listeners));
    // The same address appears on en0 and en1 and both entries stay, because the interface is part
    // of what makes an entry distinct.
    EXPECT_EQ(parseNeighbors(testing::readFile(fixture("macos14", "arp_-an.txt"))),
              (Neighbors{{"192.168.1.1", "00:11:22:33:44:55", "en0"},
                         {"192.168.1.23", "0A:0B:0C:0D:0E:0F", "en0"},
                         {"169.254.12.9", "60:93:17:3A:28:FC", "en0"},
                         {"192.168.1.1", "00:11:22:33:44:55", "en1"}}));
}

TEST(ReaderFixtures, Sequoia) {
    // The second title is 80 characters long, counting the space at its end. That space is part of
    // the expected value, so trimming the text would fail this test.
    Updates updates{true, false, std::nullopt, std::nullopt,
                    std::vector<std::string>{"Safari 18.2",
                                             "Command Line Tools for Xcode 16.2 with an unusually long descriptive title 16.2 ",
                                             "Background Security Improvement"}};
    Listeners listeners = {{7000, "*", std::nullopt, std::nullopt}, {8080, "*", std::nullopt, std::nullopt},
                           {49315, "127.0.0.1", std::nullopt, std::nullopt}};
    // Stealth and system integrity protection are nullopt while the values around them are known,
    // so one unanswered probe must not disturb the others.
    EXPECT_EQ(readMacState(fixtureMachine("macos15")),
              expectedState(true, std::nullopt, true, false, std::nullopt, false, updates, listeners));
    EXPECT_EQ(parseNeighbors(testing::readFile(fixture("macos15", "arp_-an.txt"))),
              (Neighbors{{"10.0.0.1", "02:00:00:00:00:01", "en0"}, {"10.0.0.7", "D0:03:4B:3B:29:A5", "en0"}}));
}

TEST(ReaderFixtures, Tahoe) {
    // The pending list is present and empty, which says that no updates wait. Leaving it absent
    // would be a different result.
    Updates updates{false, std::nullopt, std::nullopt, true, std::vector<std::string>{}};
    // Here the fixture does give names and pids. Names may hold spaces and non-ASCII letters, so
    // they cannot be taken as a single space-separated word: "Google Chrome He" must come back
    // with both of its spaces.
    Listeners listeners = {{22, "*", "launchd", 1},
                           {631, "fe80::1%lo0", "cupsd", 344},
                           {3000, "*", "node", 7771},
                           {5353, "*", "Caf\xC3\xA9 Sync", 4411},
                           {6463, "127.0.0.1", "Discord", 4120},
                           {7000, "*", "ControlCenter", 611},
                           {8443, "*", "Google Chrome He", 5120},
                           {9000, "*", "com.example.extraordinarily-long-process-name-he", 2001}};
    EXPECT_EQ(readMacState(fixtureMachine("macos26")),
              expectedState(false, false, false, true, false, true, updates, listeners));
    // The last interface name is 16 characters long, the same limit that the neighbour table tests
    // show for longer names.
    EXPECT_EQ(parseNeighbors(testing::readFile(fixture("macos26", "arp_-an.txt"))),
              (Neighbors{{"192.168.64.1", "52:54:00:12:34:56", "bridge100"},
                         {"192.168.1.5", "88:A2:9E:03:73:3D", "en0"},
                         {"192.168.1.6", "90:FD:61:EB:4F:04", "utun-extraordina"}}));
}

TEST(SystemReader, EveryToolMissingLeavesFieldsAbsentButFirewallAndVersionPresent) {
    // No fixture directory has this name, so each tool call gives nullopt and the preferences path
    // leads nowhere. Only the version function still answers.
    MachineAccess machine = fixtureMachine("no-such-machine");
    HelperMacState expected;
    // Must be set by hand: a default state has no firewall record, and the comparison would fail
    // against the empty one that the reader returns.
    expected.firewall = Firewall{};
    expected.osVersion = "Version 26.1 (Build 25B78)";
    EXPECT_EQ(readMacState(machine), expected);
}

TEST(SystemReader, RunsEveryStepInOrderOneAfterAnother) {
    std::vector<std::string> calls;
    MachineAccess machine = fixtureMachine("macos26");
    // Takes a copy of the original function before runProcess is replaced below. Reaching it
    // through machine instead would make the recorder call itself without end.
    auto record = [&calls, inner = machine.runProcess](const std::string& path, const std::vector<std::string>& arguments) {
        std::string call = path;
        for (const auto& argument : arguments) call += " " + argument;
        calls.push_back(call);
        return inner(path, arguments);
    };
    machine.runProcess = record;
    machine.runAsLaunchdJob = [record, &calls](const std::string& path, const std::vector<std::string>& arguments) {
        // Marks the start of a job before record adds the command, so the list shows "job:"
        // directly ahead of the netstat line. Without the mark, a switch from job to plain process
        // would go unseen.
        calls.push_back("job:");
        return record(path, arguments);
    };
    machine.operatingSystemVersion = [&calls] {
        calls.push_back("version");
        return std::string("v");
    };
    // The returned state is ignored; only the calls left behind in the vector matter here.
    readMacState(machine);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getstealthmode",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getblockall",
                         "/usr/bin/fdesetup status", "/usr/bin/csrutil status", "/usr/sbin/spctl --status", "job:",
                         "/usr/sbin/netstat -anv -p tcp", "version"}));
}

// A tool that ran and found nothing must differ from a tool that could not run. The header line
// alone gives a present, empty list, whereas nullopt would compare unequal to Listeners{}.
TEST(SystemReader, NetstatWithoutListeningLinesGivesAPresentEmptyList) {
    MachineAccess machine = fixtureMachine("macos26");
    machine.runAsLaunchdJob = [](const std::string&, const std::vector<std::string>&) {
        return std::optional<std::string>("Active Internet connections (including servers)\n");
    };
    EXPECT_EQ(readMacState(machine).listeners, Listeners{});
}

TEST(SystemReader, PreferencesThatAreNotADictionaryLeaveUpdatesAbsent) {
    testing::TemporaryDirectory dir;
    MachineAccess machine = fixtureMachine("macos26");
    // All but the last entry must leave updates absent. The two truncated ones keep the start of a
    // real file, 60 and 300 bytes, so they look right at first and fail only further in. The huge
    // one is well formed, with a padding string of 65 MiB, so only its size can be the ground for
    // refusing it.
    std::vector<std::pair<std::string, std::string>> files = {
        {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>"},
        {"text", "AutomaticCheckEnabled = 1"},
        {"truncatedBinary", testing::readFile(fixture("macos15", "com.apple.SoftwareUpdate.plist")).substr(0, 60)},
        {"truncatedXml", testing::readFile(fixture("macos14", "com.apple.SoftwareUpdate.plist")).substr(0, 300)},
        {"empty", ""},
        // Past the reading limit: refused rather than loaded into memory.
        {"huge", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AutomaticCheckEnabled</key><true/>"
                 "<key>Padding</key><string>" + std::string(65 << 20, 'p') + "</string></dict></plist>"},
        {"wrongTypesEverywhere", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AutomaticCheckEnabled</key>"
                                 "<integer>1</integer><key>RecommendedUpdates</key><dict/></dict></plist>"},
    };
    for (const auto& [name, contents] : files) {
        testing::writeFile(dir / name, contents);
        machine.softwareUpdatePreferences = dir / name;
        // Starts empty for each file, so absence is the default expectation and the one exception
        // cannot carry over to the next round.
        std::optional<Updates> expected;
        // This file is a dictionary, so the record exists. Its values have the wrong types, so
        // each field in it stays empty: the integer 1 does not count as true.
        if (name == "wrongTypesEverywhere") expected = Updates{};
        EXPECT_EQ(readMacState(machine).updates, expected) << name;
    }
    // No file at this path gives the same result as an unreadable one.
    machine.softwareUpdatePreferences = dir / "missing";
    EXPECT_EQ(readMacState(machine).updates, std::nullopt);
    // The smallest usable file: an empty dictionary gives a present record with nothing in it, in
    // contrast to the path just tried.
    testing::writeFile(dir / "emptyDict", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    machine.softwareUpdatePreferences = dir / "emptyDict";
    EXPECT_EQ(readMacState(machine).updates, Updates{});
}

// Published captures from real Macs, read in place.
TEST(RealCaptures, ParseWithoutSurprises) {
    std::filesystem::path captures = testing::macosCaptures();
    // Everything below reads from this directory, so this line must stay ahead of the first read.
    HALVORINE_NEED_OUTSIDE_FIXTURE(captures);

    Listeners intel = parseListeners(testing::readFile(captures / "netstat" / "incidentpack-macos-intel-netstat-anv-full.txt"));
    // Has to be an ASSERT, because front() on an empty vector is undefined and the next line calls
    // it.
    ASSERT_FALSE(intel.empty());
    EXPECT_EQ(intel.front(), (HelperListener{88, "*", std::nullopt, std::nullopt}));
    for (const auto& listener : intel) EXPECT_FALSE(listener.process) << "older layouts carry no names";

    Listeners grepped = parseListeners(testing::readFile(captures / "netstat" / "linkeverything-2021-netstat-anv-grep-LISTEN.txt"));
    EXPECT_EQ(grepped.size(), 17u);
    EXPECT_EQ(grepped.front(), (HelperListener{22, "*", std::nullopt, std::nullopt}));

    // These layouts must give no listeners at all, so a parser made more lenient would show up
    // here.
    for (const char* negative : {"jc-osx-10.14.6-netstat-plain.txt", "jc-osx-10.14.6-netstat-An.txt"}) {
        EXPECT_TRUE(parseListeners(testing::readFile(captures / "netstat" / negative)).empty()) << negative;
    }
    Listeners plain = parseListeners(testing::readFile(captures / "netstat" / "parsenetstat-darwin-netstat-an-plain-sample.txt"));
    // Output without the extra columns still gives port and address; name and pid stay absent.
    EXPECT_EQ(plain, (Listeners{{80, "*", std::nullopt, std::nullopt}, {88, "*", std::nullopt, std::nullopt}}));

    Neighbors neighbors = parseNeighbors(testing::readFile(captures / "arp" / "incidentpack-macos-intel-arp-an.txt"));
    // Stops the test on a wrong count, so front() and back() below have entries to refer to.
    ASSERT_EQ(neighbors.size(), 9u);
    EXPECT_EQ(neighbors.front(), (HelperNeighbor{"192.168.1.1", "74:37:5F:96:AB:30", "en1"}));
    EXPECT_EQ(neighbors.back(), (HelperNeighbor{"192.168.1.226", "FC:8C:11:BD:89:0F", "en1"}));

    Neighbors withBroadcast = parseNeighbors(testing::readFile(captures / "arp" / "jc-osx-10.14.6-arp-a2.txt"));
    // Broadcast entries are not neighbours. MACs come out in upper case, so this one spelling is
    // enough to look for.
    for (const auto& neighbor : withBroadcast) EXPECT_NE(neighbor.mac, "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(withBroadcast.front(), (HelperNeighbor{"169.254.81.142", "60:93:17:3A:28:FC", "en0"}));

    PropertyList preferences = readPropertyListFile(captures / "softwareupdate-plist" / "plistdotnet-macos11.2.3-binary-one-update.plist");
    // Checked before the settings are read from the same pointer. preferences must stay alive
    // through both calls, since get() only lends the pointer.
    ASSERT_TRUE(plistIsDictionary(preferences.get()));
    EXPECT_EQ(readUpdateSettings(preferences.get()).pending, std::vector<std::string>{"macOS Big Sur 11.3 11.3"});
}

// Hostile text: no crash, no quadratic blow-up, only the specified absence.
TEST(BadInput, ParsersStayLinearAndSilent) {
    // The tests below use positions 7 and 8 of this list, so new inputs belong at the end. The
    // first six are about a mebibyte each, where work growing with the square of the length would
    // take around a trillion steps.
    std::vector<std::string> inputs = {
        std::string(1 << 20, '\0'),
        std::string(1 << 20, ' '),
        std::string(1 << 20, '\n'),
        std::string(1 << 20, '('),
        std::string(1 << 20, ':'),
        "tcp4 LISTEN " + std::string(1 << 20, 'x'),
        [] {
            // One valid line followed by 100000 extra fields, so the cost of splitting a single
            // line shows up.
            std::string many = "tcp4 0 0 *.80 *.* LISTEN";
            for (int i = 0; i < 100000; ++i) many += " f";
            return many;
        }(),
        [] {
            std::string lines;
            // Lines end in a bare carriage return, which must count as a line break. The ports run
            // from 0 to 49999, so the remainder by 65536 changes nothing and no port occurs twice.
            for (int i = 0; i < 50000; ++i) lines += "tcp4 0 0 *." + std::to_string(i % 65536) + " *.* LISTEN 1 2 3 4 p:" + std::to_string(i) + "\r";
            return lines;
        }(),
        [] {
            std::string lines;
            for (int i = 0; i < 40000; ++i) lines += "? (10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ") at 2:0:0:0:" + std::to_string(i % 100) + ":1 on en" + std::to_string(i) + "\xE2\x80\xA8";
            return lines;
        }(),
    };
    for (const std::string& input : inputs) {
        // Counts this thread's processor time and not the clock on the wall, so a busy machine
        // does not fail the test.
        auto start = testing::threadProcessorTime();
        parseListeners(input);
        parseNeighbors(input);
        const Probe& probe = probeTable().front();
        matchMarkers(input, probe.trueMarkers, probe.falseMarkers);
        // One limit covers all three calls on an input together, and it grows with
        // slowBuildFactor.
        EXPECT_LT(testing::threadProcessorTime() - start, std::chrono::seconds(5) * testing::slowBuildFactor);
    }
    EXPECT_EQ(parseListeners(inputs[7]).size(), 49999u);  // port 0 is dropped
    // Each line has its own address and interface, so nothing is dropped as a repeat.
    EXPECT_EQ(parseNeighbors(inputs[8]).size(), 40000u);
}

}  // namespace
}  // namespace halvorine
