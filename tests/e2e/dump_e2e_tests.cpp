// The real, installed-layout program in a simulated Mac.
#include "platform/property_list.h"
#include "platform/system_info.h"
#include "tests/support/reply_schema.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "text/text.h"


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
        std::string origin = "--dump with";
        for (const std::string& option : options) origin += " " + option;
        testing::CommandResult result = run(std::move(options), {testing::helperExecutable().string(), "--dump"});
        if (!result.out.empty()) testing::ReplySchemaCheck::record(result.out, origin);
        return result;
    }

    // The expected document with this machine's version texts filled in, as the dump prints it.
    static std::string expectedDump(const std::string& machine) {
        json expected = json::parse(testing::readFile(testing::sourceDirectory() / "tests" / "e2e" / "expected" / (machine + ".json")));
        expected["macState"]["osVersion"] = *macOperatingSystemVersion(std::filesystem::path(fixtures(machine)) / "SystemVersion.plist");
        PropertyList info = readPropertyListFile(testing::bundleDirectory() / "Contents" / "Info.plist");
        expected["helperVersion"] = *plistString(plistDictValue(info.get(), "CFBundleShortVersionString"));
        return expected.dump(2) + "\n";
    }

    std::string skipped_;
};

#define SKIP_IF_NOT_PERMITTED()                                                      \
    if (!skipped_.empty()) HALVORINE_SKIP_UNLESS_CI("simulated Mac unavailable: " << skipped_)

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
    EXPECT_EQ(document["macState"], (json{{"firewall", json::object()}, {"osVersion", "Version 15.1 (Build 24B83)"}}));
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
    EXPECT_LT(result.elapsed, 8s * testing::slowBuildFactor);
}

TEST_F(SimulatedMac, AHangingNetstatJobLeavesListenersAbsent) {
    testing::CommandResult result = dump({"--fixtures", fixtures("macos26"), "--tool", "netstat=hang"});
    SKIP_IF_NOT_PERMITTED();
    json document = json::parse(result.out);
    EXPECT_FALSE(document["macState"].contains("listeners"));
    EXPECT_EQ(document["neighbors"].size(), 3u);
    EXPECT_LT(result.elapsed, 9s * testing::slowBuildFactor);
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

// Neighbour lines of every shape the parser keeps, as real tables hold them: addresses with
// leading zeros and an entry without an interface. The document must still meet the schema.
TEST_F(SimulatedMac, NeighboursOfEveryKeptShapeMeetTheSchema) {
    testing::CommandResult result = run({"--fixtures", fixtures("macos26")},
                                        {"/bin/sh", "-c", R"(printf '%s\n' \
  '? (010.001.000.255) at 2:0:0:0:0:1 on en1 ifscope [ethernet]' \
  '? (192.168.1.9) at a:b:c:d:e:f' >> /simulated-mac/fixtures/arp_-an.txt
"$0" --dump)", testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    testing::ReplySchemaCheck::record(result.out, "--dump with unusual neighbour lines");
    json neighbors = json::parse(result.out)["neighbors"];
    EXPECT_TRUE(std::any_of(neighbors.begin(), neighbors.end(), [](const json& n) { return n["ip"] == "010.001.000.255"; }));
    EXPECT_TRUE(std::any_of(neighbors.begin(), neighbors.end(), [](const json& n) { return n["interface"] == ""; }));
}

// Faults a real machine brings. Each run must give the clean run's document except the one
// field the fault concerns, within the runners' bounds.
struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    // Runs in the simulated Mac as `sh -c SCRIPT HELPER`: "$0" is the helper.
    std::string script;
    // The field the fault concerns (a JSON pointer), and what it must hold; nothing: absent.
    std::string field;
    std::function<std::optional<json>(const json& clean, const testing::CommandResult& run)> expectedField;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
    // What the script reported on standard error, where the case reads it back.
    std::function<void(const std::string& err)> checkReport;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::optional<json> unchanged(const json& clean, const testing::CommandResult&) { return clean; }

// Below the runners' 4-second bound, so a stall shows (in plain builds).
constexpr std::chrono::milliseconds noStall = 3900ms * testing::slowBuildFactor;

// A listener owned by a program whose file was removed while it runs: the fixture gains a
// line for it, and the script reports its pid.
constexpr const char* deletedOwnerScript = R"(
/bin/cp /bin/sleep /tmp/mysleeper
/tmp/mysleeper 60 &
owner=$!
sleep 0.2
/bin/rm /tmp/mysleeper
printf 'tcp4 0 0 127.0.0.1.7777 *.* LISTEN 0 0 131072 131072 mysleeper:%s 00000 00000006\n' $owner \
  >> /simulated-mac/fixtures/netstat_-anv_-p_tcp.txt
"$0" --dump
echo $owner >&2
kill $owner
)";

std::optional<json> withDeletedOwner(const json& clean, const testing::CommandResult& run) {
    json listeners = clean;
    json added = {{"address", "127.0.0.1"}, {"pid", std::atoll(run.err.c_str())}, {"port", 7777}, {"process", "mysleeper"}};
    auto after = std::find_if(listeners.begin(), listeners.end(), [](const json& l) { return l["port"] > 7777; });
    listeners.insert(after, added);
    return listeners;
}

void everyToolGotOnlyTheStandardDescriptors(const std::string& report) {
    std::vector<std::string_view> lines = splitLines(report);
    EXPECT_EQ(lines.size(), 2u) << report;
    for (std::string_view line : lines) EXPECT_TRUE(line.ends_with(": 0 1 2")) << line;
}

class FaultyMachine : public SimulatedMac, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyMachine, CostsOnlyTheFieldItConcerns) {
    const FaultCase& fault = GetParam();
    std::vector<std::string> options = {"--fixtures", fixtures("macos26")};
    options.insert(options.end(), fault.options.begin(), fault.options.end());
    testing::CommandResult result = run(options, {"/bin/sh", "-c", fault.script, testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    testing::ReplySchemaCheck::record(result.out, "--dump on a faulty machine");
    json actual = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(actual.is_discarded()) << result.out;
    json expected = json::parse(expectedDump("macos26"));
    if (!fault.field.empty()) {
        json::json_pointer field(fault.field);
        std::optional<json> want = fault.expectedField(expected.at(field), result);
        if (want) {
            EXPECT_EQ(actual.value(field, json()), *want);
        } else {
            EXPECT_FALSE(actual.contains(field)) << actual.value(field, json());
        }
        for (json* document : {&actual, &expected}) {
            if (document->contains(field)) document->at(field.parent_pointer()).erase(field.back());
        }
    }
    EXPECT_EQ(actual, expected);
    EXPECT_GE(result.elapsed, fault.atLeast);
    EXPECT_LT(result.elapsed, fault.below);
    if (fault.checkReport) fault.checkReport(result.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultyMachine,
    ::testing::Values(
        FaultCase{"standardInputClosed", {}, R"("$0" --dump <&-)", "/neighbors", unchanged, 0ms, noStall, {}},
        FaultCase{"standardInputAndErrorClosed", {}, R"("$0" --dump <&- 2>&-)", "/neighbors", unchanged, 0ms, noStall, {}},
        FaultCase{"inheritedDescriptorsStayWithUs", {"--tool", "fdesetup=record", "--tool", "arp=record"},
                  R"("$0" --dump 7</dev/null 9>/dev/null; /bin/cat /simulated-mac/run/descriptors >&2)", "", {}, 0ms, noStall,
                  everyToolGotOnlyTheStandardDescriptors},
        // An ignored SIGCHLD survives exec; the kernel would reap every tool before we could.
        FaultCase{"childSignalIgnored", {},
                  R"(exec /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], [sys.argv[1], "--dump"])' "$0")",
                  "", {}, 0ms, noStall, {}},
        FaultCase{"probeClosesItsOutputAndStays", {"--tool", "fdesetup=linger"}, R"("$0" --dump)", "/macState/fileVault",
                  [](const json&, const testing::CommandResult&) { return std::optional<json>(); }, 3900ms, 20s, {}},
        FaultCase{"systemVersionWithAnInvalidByte", {},
                  R"(printf '<plist version="1.0"><dict><key>ProductVersion</key><string>15.\351</string><key>ProductBuildVersion</key><string>24B83</string></dict></plist>' > /System/Library/CoreServices/SystemVersion.plist; "$0" --dump)",
                  "/macState/osVersion",
                  [](const json&, const testing::CommandResult&) {
                      return std::optional<json>("Version 15.\xEF\xBF\xBD (Build 24B83)");
                  },
                  0ms, noStall, {}},
        FaultCase{"listenerOwnerDeletedWhileRunning", {}, deletedOwnerScript, "/macState/listeners", withDeletedOwner, 0ms,
                  4s * testing::slowBuildFactor, {}}),
    [](const auto& info) { return info.param.name; });

// The neighbours are read first, then the probes in table order, netstat last.
TEST_F(SimulatedMac, DumpRunsTheNeighbourToolBeforeTheMachineStateTools) {
    testing::CommandResult result = run({"--fixtures", fixtures("macos26")},
                                        {"/bin/sh", "-c", R"("$0" --dump >/dev/null; /bin/cat /simulated-mac/run/calls)",
                                         testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.out,
              "arp -an\n"
              "socketfilterfw --getglobalstate\n"
              "socketfilterfw --getstealthmode\n"
              "socketfilterfw --getblockall\n"
              "fdesetup status\n"
              "csrutil status\n"
              "spctl --status\n"
              "netstat -anv -p tcp\n");
}

TEST_F(SimulatedMac, LeavesTheHostFilesystemUntouched) {
    testing::CommandResult result =
        run({"--fixtures", fixtures("macos14")},
            {"/bin/sh", "-c", "touch /usr/sbin/halvorine-simulated-marker /tmp/halvorine-simulated-marker && /usr/sbin/netstat -anv -p tcp"});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, testing::readFile(std::filesystem::path(fixtures("macos14")) / "netstat_-anv_-p_tcp.txt"));
    for (const char* path : {"/usr/sbin/halvorine-simulated-marker", "/tmp/halvorine-simulated-marker", "/Library", "/System",
                             "/usr/libexec/ApplicationFirewall", "/usr/bin/fdesetup", "/simulated-mac"}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

// Another user may create our /tmp fallback first. Run as an ordinary user, since ownership
// decides: with a private runtime directory the launchd jobs still answer; without any private
// directory the document is still printed, and standard error says why, once.
constexpr uid_t testUser = 61234;

struct SquatCase {
    const char* name;
    // Runs as root in the simulated Mac before the helper, with $U the test user; may export
    // XDG_RUNTIME_DIR for the helper.
    std::string setup;
    bool jobsAnswer;
    std::vector<std::string> said;  // on standard error, one line; nothing when empty
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class SquattedFallback : public SimulatedMac, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(SquattedFallback, JobsAnswerFromAPrivateDirectoryOrTheDumpSaysWhy) {
    const SquatCase& c = GetParam();
    std::string script = "U=" + std::to_string(testUser) + R"(
unset XDG_RUNTIME_DIR
mkdir -m 0700 /tmp/lab.orvik.halvorine.helper-$U && chown 65534:65534 /tmp/lab.orvik.halvorine.helper-$U
)" + c.setup + R"(
exec /usr/bin/setpriv --reuid=$U --regid=$U --clear-groups -- "$0" --dump)";
    testing::CommandResult result = run({"--fixtures", fixtures("macos26")}, {"/bin/sh", "-c", script, testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    testing::ReplySchemaCheck::record(result.out, "--dump with the /tmp fallback squatted");
    json document = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << result.out << result.err;
    if (c.jobsAnswer) {
        EXPECT_EQ(document["neighbors"].size(), 3u);
        EXPECT_EQ(document["macState"]["listeners"].size(), 8u);
    } else {
        EXPECT_EQ(document["neighbors"], json::array());
        EXPECT_FALSE(document["macState"].contains("listeners"));
    }
    if (c.said.empty()) {
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(splitLines(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with(".\n")) << result.err;
    for (const std::string& part : c.said) EXPECT_THAT(result.err, ::testing::HasSubstr(part));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SquattedFallback,
    ::testing::Values(
        SquatCase{"privateRuntimeDirectory",
                  "mkdir -m 0700 /tmp/runtime && chown $U:$U /tmp/runtime; export XDG_RUNTIME_DIR=/tmp/runtime", true, {}},
        SquatCase{"noRuntimeDirectory", "", false,
                  {"No private temporary directory", "XDG_RUNTIME_DIR is not set, and /tmp/lab.orvik.halvorine.helper-" +
                                                         std::to_string(testUser) + " belongs to uid 65534."}},
        SquatCase{"runtimeDirectoryOpenToOthers",
                  "mkdir -m 0755 /tmp/runtime && chown $U:$U /tmp/runtime; export XDG_RUNTIME_DIR=/tmp/runtime", false,
                  {"XDG_RUNTIME_DIR /tmp/runtime has mode 0755, not 0700", "belongs to uid 65534."}},
        SquatCase{"runtimeDirectoryALinkToOurs",
                  "mkdir -m 0700 /tmp/real && chown $U:$U /tmp/real && ln -s /tmp/real /tmp/runtime; "
                  "export XDG_RUNTIME_DIR=/tmp/runtime",
                  false, {"XDG_RUNTIME_DIR /tmp/runtime is a symbolic link"}},
        SquatCase{"runtimeDirectoryOfRoot", "mkdir -m 0700 /tmp/runtime; export XDG_RUNTIME_DIR=/tmp/runtime", false,
                  {"XDG_RUNTIME_DIR /tmp/runtime belongs to uid 0"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
