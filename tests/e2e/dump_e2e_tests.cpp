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

// Standard output that cannot take the document: the dump says so on its standard error and
// ends with status 1, rather than report success. The script's own output says how it ended.
struct UnwritableCase {
    const char* name;
    // Runs as `sh -c SCRIPT HELPER`, then prints "status N" (N as the shell saw it).
    std::string script;
    std::string reason;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput : public SimulatedMac, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableOutput, IsReportedOnStandardErrorWithStatusOne) {
    const UnwritableCase& c = GetParam();
    testing::CommandResult result = run({"--fixtures", fixtures("macos26")},
                                        {"/bin/sh", "-c", c.script + "\necho status $?", testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, "halvorine-helper: cannot write the document to standard output: " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableOutput,
    ::testing::Values(
        UnwritableCase{"fullDisk", R"("$0" --dump > /dev/full)", "No space left on device"},
        // Started with SIGPIPE at its default action, as from a shell: the dump must not die of it.
        UnwritableCase{"pipeWithoutReader", R"(/usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
os.execv(sys.argv[1], [sys.argv[1], "--dump"])' "$0")",
                       "Broken pipe"},
        // Whatever the dump opens must not take the free number 1 and receive the document:
        // nothing where it may write holds it afterwards.
        UnwritableCase{"outputClosed", R"("$0" --dump >&-
s=$?
/bin/grep -rl protocolVersion /simulated-mac/run >&2
(exit $s))",
                       "Bad file descriptor"}),
    [](const auto& info) { return info.param.name; });

// What a dump made for its jobs (the /tmp fallback, the launchd stand-in's state folder) it
// removes when done; what was there before, or what is not empty, stays. Run as nobody, without
// XDG_RUNTIME_DIR or HOME.
struct TidyCase {
    const char* name;
    // Runs as root before the dump, with $U the test user; may export XDG_RUNTIME_DIR.
    std::string setup;
    // What `find` lists afterwards of /tmp/runtime and the user's fallback, sorted, with $U
    // standing for the user.
    std::string left;
};

void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }

class DumpTidiness : public SimulatedMac, public ::testing::WithParamInterface<TidyCase> {};

TEST_P(DumpTidiness, LeavesNoFolderItCreated) {
    const TidyCase& c = GetParam();
    const std::string user = "65534";  // nobody
    std::string script = "U=" + user + R"(
F=/tmp/lab.orvik.halvorine.helper-$U
unset XDG_RUNTIME_DIR HOME
rm -rf "$F"
)" + c.setup + R"(
/usr/bin/setpriv --reuid=$U --regid=$U --clear-groups -- "$0" --dump > /simulated-mac/dump.json || echo "status $?"
/bin/grep -c '"ip"' /simulated-mac/dump.json
/usr/bin/find /tmp/runtime "$F" 2>/dev/null | /usr/bin/sort)";
    testing::CommandResult result = run({"--fixtures", fixtures("macos26")}, {"/bin/sh", "-c", script, testing::helperExecutable().string()});
    SKIP_IF_NOT_PERMITTED();
    std::string left = c.left;
    for (size_t at; (at = left.find("$U")) != std::string::npos;) left.replace(at, 2, user);
    // The jobs ran (three neighbours came through one), so they had their folders.
    EXPECT_EQ(result.out, "3\n" + left) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DumpTidiness,
    ::testing::Values(
        TidyCase{"fallbackMadeByTheDump", "", ""},
        TidyCase{"fallbackThereBefore", R"(mkdir -m 0700 "$F" && chown $U:$U "$F")",
                 "/tmp/lab.orvik.halvorine.helper-$U\n"},
        TidyCase{"fallbackGainsAFileMeanwhile",
                 // The neighbour tool leaves a file of the user's in the fallback.
                 R"(mv /usr/sbin/arp /usr/sbin/arp.fixture
printf '#!/bin/sh\ntouch /tmp/lab.orvik.halvorine.helper-%s/kept\nexec /usr/sbin/arp.fixture "$@"\n' $U > /usr/sbin/arp
chmod 0755 /usr/sbin/arp)",
                 "/tmp/lab.orvik.halvorine.helper-$U\n/tmp/lab.orvik.halvorine.helper-$U/kept\n"},
        TidyCase{"privateRuntimeDirectory",
                 "mkdir -m 0700 /tmp/runtime && chown $U:$U /tmp/runtime; export XDG_RUNTIME_DIR=/tmp/runtime",
                 "/tmp/runtime\n"},
        TidyCase{"stateFolderThereBefore",
                 "mkdir -m 0700 /tmp/runtime /tmp/runtime/launchd && chown $U:$U /tmp/runtime /tmp/runtime/launchd; "
                 "export XDG_RUNTIME_DIR=/tmp/runtime",
                 "/tmp/runtime\n/tmp/runtime/launchd\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
