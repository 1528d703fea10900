// The real, installed-layout program in a simulated Mac.
#include "platform/property_list.h"
#include "platform/system_info.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string simulatedMac() { return (testing::sourceDirectory() / "tests" / "e2e" / "simulated-mac").string(); }
std::string fixtures(const std::string& machine) { return (testing::sourceDirectory() / "tests" / "fixtures" / machine).string(); }

class SimulatedMac : public ::testing::Test {
protected:
    // Runs a command in the simulated Mac; skips the test where namespaces are not permitted.
    testing::CommandResult run(std::vector<std::string> options, std::vector<std::string> command) {
        options.push_back("--");
        options.insert(options.end(), command.begin(), command.end());
        testing::CommandResult result = testing::runCommand(simulatedMac(), options);
        if (result.exitStatus == 77) skipped_ = result.err;
        return result;
    }

    testing::CommandResult dump(std::vector<std::string> options) {
        return run(std::move(options), {testing::helperExecutable().string(), "--dump"});
    }

    // The expected document with this machine's version texts filled in, as the dump prints it.
    static std::string expectedDump(const std::string& machine) {
        json expected = json::parse(testing::readFile(testing::sourceDirectory() / "tests" / "e2e" / "expected" / (machine + ".json")));
        expected["macState"]["osVersion"] = operatingSystemVersionString();
        PropertyList info = readPropertyListFile(testing::bundleDirectory() / "Contents" / "Info.plist");
        expected["helperVersion"] = *plistString(plistDictValue(info.get(), "CFBundleShortVersionString"));
        return expected.dump(2) + "\n";
    }

    std::string skipped_;
};

#define SKIP_IF_NOT_PERMITTED()                                                      \
    if (!skipped_.empty()) GTEST_SKIP() << "simulated Mac unavailable: " << skipped_

class WholeDocument : public SimulatedMac, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeDocument, MatchesTheExpectedDocumentByteForByte) {
    testing::CommandResult result = dump({"--fixtures", fixtures(GetParam())});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expectedDump(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Machines, WholeDocument, ::testing::Values("macos14", "macos15", "macos26"));

TEST_F(SimulatedMac, EveryToolMissingStillPrintsTheRequiredMembers) {
    testing::CommandResult result = dump({"--tool", "all=absent", "--plist", "none"});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0);
    json document = json::parse(result.out);
    EXPECT_EQ(document["neighbors"], json::array());
    EXPECT_EQ(document["protocolVersion"], 1);
    EXPECT_EQ(document["macState"], (json{{"firewall", json::object()}, {"osVersion", operatingSystemVersionString()}}));
}

TEST_F(SimulatedMac, AHangingProbeCostsOnlyItsOwnFieldAndAboutFourSeconds) {
    testing::CommandResult result = dump({"--fixtures", fixtures("macos26"), "--tool", "fdesetup=hang"});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0);
    json document = json::parse(result.out);
    EXPECT_FALSE(document["macState"].contains("fileVault"));
    EXPECT_EQ(document["macState"]["gatekeeper"], true);
    EXPECT_EQ(document["macState"]["listeners"].size(), 8u);
    EXPECT_GE(result.elapsed, 4s);
    EXPECT_LT(result.elapsed, 8s);
}

TEST_F(SimulatedMac, AHangingNetstatJobLeavesListenersAbsent) {
    testing::CommandResult result = dump({"--fixtures", fixtures("macos26"), "--tool", "netstat=hang"});
    SKIP_IF_NOT_PERMITTED();
    json document = json::parse(result.out);
    EXPECT_FALSE(document["macState"].contains("listeners"));
    EXPECT_EQ(document["neighbors"].size(), 3u);
    EXPECT_LT(result.elapsed, 9s);
}

TEST_F(SimulatedMac, NetstatFloodingPastAMebibyteIsReadWhole) {
    testing::CommandResult result = dump({"--fixtures", fixtures("macos26"), "--tool", "netstat=flood"});
    SKIP_IF_NOT_PERMITTED();
    json listeners = json::parse(result.out)["macState"]["listeners"];
    ASSERT_EQ(listeners.size(), 6000u);
    EXPECT_EQ(listeners.front(), (json{{"address", "*"}, {"pid", 1000}, {"port", 1024}, {"process", "flood-0"}}));
    EXPECT_EQ(listeners.back()["port"], 7023);
}

TEST_F(SimulatedMac, UnusableOutputsLeaveTheirFieldsAbsentOrEmpty) {
    testing::TemporaryDirectory dir;
    testing::writeFile(dir / "junk.plist", "this is not a property list");
    testing::CommandResult result = dump({"--fixtures", fixtures("macos14"), "--tool", "spctl=binary", "--tool", "csrutil=empty",
                                          "--tool", "arp=empty", "--plist", (dir / "junk.plist").string()});
    SKIP_IF_NOT_PERMITTED();
    json state = json::parse(result.out)["macState"];
    EXPECT_FALSE(state.contains("gatekeeper"));
    EXPECT_FALSE(state.contains("systemIntegrityProtection"));
    EXPECT_FALSE(state.contains("updates"));
    EXPECT_EQ(state["fileVault"], true);
    EXPECT_EQ(json::parse(result.out)["neighbors"], json::array());
}

TEST_F(SimulatedMac, LeavesTheHostFilesystemUntouched) {
    testing::CommandResult result =
        run({"--fixtures", fixtures("macos14")},
            {"/bin/sh", "-c", "touch /usr/sbin/halvorine-simulated-marker /tmp/halvorine-simulated-marker && /usr/sbin/netstat -anv -p tcp"});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, testing::readFile(std::filesystem::path(fixtures("macos14")) / "netstat_-anv_-p_tcp.txt"));
    for (const char* path : {"/usr/sbin/halvorine-simulated-marker", "/tmp/halvorine-simulated-marker", "/Library",
                             "/usr/libexec/ApplicationFirewall", "/usr/bin/fdesetup", "/simulated-mac"}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

}  // namespace
}  // namespace halvorine
