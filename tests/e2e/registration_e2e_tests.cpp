// Turning the agent on and off against a real systemd user manager. Each test runs this program
// again beside a manager of its own (tests/e2e/user-manager), as nobody, with a filter for itself;
// there the body registers copies of the build's bundle with the test driver, asks the agent
// through the reference client and turns it off with the real executable.
#include "agent/client_requirement.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "tests/support/user_manager.h"
#include "text/text.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::runCommand;

constexpr const char* insideVariable = "HALVORINE_REGISTRATION_E2E_INSIDE";
const std::string unitBase = "lab.orvik.halvorine.helper.agent";
const std::string socketUnit = unitBase + ".socket";
const std::string serviceUnit = unitBase + ".service";
const std::string offLine = "Halvorine Helper is off.\n";

bool insideUserManager() {
    const char* inside = std::getenv(insideVariable);
    return inside != nullptr && std::string(inside) == "1";
}

// The test that is running, once more, beside a manager of its own; it must pass there.
void runThisTestBesideAManager() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    fs::path self = fs::read_symlink("/proc/self/exe");
    CommandResult run = runCommand(
        testing::userManagerScript().string(),
        testing::userManagerArguments({self.string(), "--gtest_filter=" + filter, "--gtest_color=no"},
                                      {{std::string(insideVariable) + "=1"}, {}, 65534}));
    if (run.exitStatus == 77) {
        // The script's one line says why; in CI a missing manager must fail, never pass by skipping.
        std::vector<std::string_view> said = splitLines(run.err);
        std::string reason = said.empty() ? std::string("user-manager gave no reason") : std::string(said.back());
        if (testing::userManagerRequired()) FAIL() << "no systemd user manager here: " << reason;
        GTEST_SKIP() << "no systemd user manager here: " << reason;
    }
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
}

// Outside, the body is this test run beside a manager (which says itself when it cannot start,
// so no separate probe is needed); inside, the body itself.
#define BESIDE_A_USER_MANAGER()      \
    if (!insideUserManager()) {      \
        runThisTestBesideAManager(); \
        return;                      \
    }

fs::path home() { return std::getenv("HOME"); }
fs::path runtime() { return std::getenv("XDG_RUNTIME_DIR"); }

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> environment = testing::inheritedEnvironment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

CommandResult systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--user");
    return runCommand("/usr/bin/systemctl", arguments, testing::inheritedEnvironment(), std::chrono::seconds(30));
}

std::string shown(const std::string& unit, const std::string& property) {
    std::string value = systemctl({"show", "-p", property, "--value", unit}).out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// A copy of the build's bundle at HOME/bundles/<folder>/HalvorineHelper.app, readable by the user.
fs::path copyOfBundle(const std::string& folder) {
    fs::path bundle = home() / "bundles" / folder / "HalvorineHelper.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(testing::bundleDirectory(), bundle, fs::copy_options::recursive);
    return bundle;
}

fs::path executableOf(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "halvorine-helper"; }

CommandResult driver(const fs::path& bundle, const std::string& action, const std::vector<std::string>& extra = {}) {
    return runCommand(HALVORINE_REGISTRATION_DRIVER, {bundle.string(), action}, environmentWith(extra), std::chrono::seconds(60));
}

std::string statusOf(const fs::path& bundle, const std::vector<std::string>& extra = {}) {
    return driver(bundle, "status", extra).out;
}

CommandResult turnOff(const fs::path& bundle, const std::vector<std::string>& extra = {}) {
    return runCommand(executableOf(bundle).string(), {"--turn-off"}, environmentWith(extra), std::chrono::seconds(60));
}

// --turn-off as from a bare shell (over ssh or su): HOME and PATH, and `extra`.
CommandResult turnOffWithout(const fs::path& bundle, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"HOME=" + std::string(std::getenv("HOME")), "PATH=/usr/bin:/bin"});
    return runCommand(executableOf(bundle).string(), {"--turn-off"}, extra, std::chrono::seconds(60));
}

// This environment, as a shell that leads to no manager has it (a container, su or ssh without a
// session): its runtime directory is `runtime`, an empty one, and the session bus, when
// `busNowhere`, points into it; otherwise there is none.
std::vector<std::string> environmentWithoutAManager(const fs::path& runtime, bool busNowhere) {
    std::vector<std::string> environment;
    for (const std::string& variable : testing::inheritedEnvironment()) {
        if (!variable.starts_with("XDG_RUNTIME_DIR=") && !variable.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            environment.push_back(variable);
        }
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    if (busNowhere) environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string());
    return environment;
}

// One request through socket activation on `service`; the reply must be a JSON object.
::testing::AssertionResult answers(const std::string& service) {
    fs::path client = fs::path(HALVORINE_CLIENT_BUNDLE_DIR) / "Contents" / "MacOS" / "halvorine-client";
    CommandResult asked = runCommand(client.string(), {"--timeout", "20", "--service", service, "mac-state"},
                                     testing::inheritedEnvironment(), std::chrono::seconds(30));
    if (asked.exitStatus != 0) {
        return ::testing::AssertionFailure() << service << ": client status " << asked.exitStatus << ": " << asked.err
                                             << "; socket " << shown(socketUnit, "ActiveState") << ", service "
                                             << shown(serviceUnit, "ActiveState") << " (" << shown(serviceUnit, "Result") << ")";
    }
    nlohmann::json reply = nlohmann::json::parse(asked.out, nullptr, false);
    if (!reply.is_object()) return ::testing::AssertionFailure() << service << ": not a JSON object: " << asked.out;
    return ::testing::AssertionSuccess();
}

void expectBothNamesAnswer() {
    for (const std::string& name : machServiceNames()) EXPECT_TRUE(answers(name));
}

// The agent process the manager runs now, or 0.
pid_t agentProcess() { return static_cast<pid_t>(std::stol("0" + shown(serviceUnit, "MainPID"))); }

fs::path programOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

// The first argument the process was started with, as /proc keeps it.
std::string argumentZeroOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
}

std::vector<fs::path> managerUnitPath() {
    std::vector<fs::path> directories;
    std::istringstream words(systemctl({"show", "-p", "UnitPath", "--value"}).out);
    for (std::string word; words >> word;) directories.emplace_back(word);
    return directories;
}

std::vector<std::string> entriesOfOurs(const fs::path& directory) {
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::path& place : {directory, directory / "sockets.target.wants"}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(place, error)) {
            if (entry.path().filename().string().starts_with(unitBase)) found.push_back(entry.path().string());
        }
    }
    return found;
}

bool isPresentIn(const fs::path& directory, const std::string& name) {
    std::error_code error;
    return fs::symlink_status(directory / name, error).type() != fs::file_type::not_found;
}

// Nothing of ours in any directory the manager reads units from, nothing known to it, nothing
// running, and no socket file left.
void expectNothingOfOurs() {
    std::vector<fs::path> unitPath = managerUnitPath();
    ASSERT_FALSE(unitPath.empty());
    for (const fs::path& directory : unitPath) EXPECT_EQ(entriesOfOurs(directory), std::vector<std::string>{}) << directory;
    EXPECT_EQ(systemctl({"list-unit-files", "--no-legend", "lab.orvik*"}).out, "");
    EXPECT_EQ(systemctl({"is-active", socketUnit}).out, "inactive\n");
    EXPECT_EQ(systemctl({"is-active", serviceUnit}).out, "inactive\n");
    // A stopped socket takes its files along: a client finds no agent, not a dead socket.
    for (const std::string& name : machServiceNames()) EXPECT_FALSE(isPresentIn(runtime(), name)) << name;
}

// Every entry under `directory`: its path, and a file's contents or a link's target.
std::vector<std::string> snapshotOf(const fs::path& directory) {
    std::vector<std::string> entries;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory, error)) {
        std::string name = entry.path().lexically_relative(directory).string();
        if (entry.is_symlink()) entries.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_directory()) entries.push_back(name + "/");
        else entries.push_back(name + ": " + testing::readFile(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

fs::path unitDirectory() { return home() / ".config" / "systemd" / "user"; }

bool listening(const fs::path& path);

const std::vector<std::string> olderNames = {"OLDTEAM0001.halvorine.helper", "OLDTEAM0002.halvorine.helper"};

// An older build's units for `bundle`: the same unit names, another socket set, enabled and listening.
::testing::AssertionResult installOlderUnits(const fs::path& bundle) {
    std::string socket = "[Unit]\nDescription=older build\n\n[Socket]\n";
    for (const std::string& name : olderNames) socket += "ListenStream=%t/" + name + "\n";
    socket += "\n[Install]\nWantedBy=sockets.target\n";
    testing::writeFile(unitDirectory() / socketUnit, socket);
    testing::writeFile(unitDirectory() / serviceUnit, "[Service]\nExecStart=" + executableOf(bundle).string() + " --agent\n");
    if (systemctl({"daemon-reload"}).exitStatus != 0) return ::testing::AssertionFailure() << "daemon-reload failed";
    CommandResult enabled = systemctl({"enable", "--now", socketUnit});
    if (enabled.exitStatus != 0) return ::testing::AssertionFailure() << enabled.err;
    for (const std::string& name : olderNames) {
        if (!listening(runtime() / name)) return ::testing::AssertionFailure() << name << " does not listen";
    }
    return ::testing::AssertionSuccess();
}

// Whether anything accepts connections at `path`.
bool listening(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct PathCase {
    std::string name;
    std::string folder;  // holds the characters under test
};

std::string caseName(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }

// A failing case is shown by its name; the folder's bytes may not be printable.
void PrintTo(const PathCase& pathCase, std::ostream* out) { *out << pathCase.name; }

class RunnableBundlePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RunnableBundlePath, RegistersAnswersOnBothNamesAndTurnsOffCleanly) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle(GetParam().folder);
    CommandResult registered = driver(bundle, "register");
    EXPECT_EQ(registered.out, "ok\n") << registered.err;
    EXPECT_EQ(registered.exitStatus, 0);
    EXPECT_EQ(statusOf(bundle), "1\n");
    expectBothNamesAnswer();
    EXPECT_EQ(programOf(agentProcess()), executableOf(bundle));
    // Variables in the path stay as they are in argv[0] too.
    EXPECT_EQ(argumentZeroOf(agentProcess()), executableOf(bundle).string());

    CommandResult off = turnOff(bundle);
    EXPECT_EQ(off.out, offLine) << off.err;
    EXPECT_EQ(off.exitStatus, 0);
    expectNothingOfOurs();
    EXPECT_EQ(statusOf(bundle), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, RunnableBundlePath,
                         ::testing::Values(PathCase{"Plain", "Applications"}, PathCase{"Space", "My Applications"},
                                           PathCase{"Semicolon", "Apps;echo"}, PathCase{"Percent", "Apps%h%n%%"},
                                           PathCase{"Dollar", "Apps$HOME${PATH}$$"},
                                           PathCase{"Utf8", "\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9"}),
                         caseName);

class UnrunnableBundlePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(UnrunnableBundlePath, FailsWithOneClearLineAndLeavesNothingEnabled) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle(GetParam().folder);
    CommandResult registered = driver(bundle, "register");
    EXPECT_EQ(registered.exitStatus, 1);
    const std::string& line = registered.out;
    ASSERT_TRUE(line.starts_with("failed: ")) << line;
    EXPECT_GT(line.size(), std::string("failed: \n").size()) << line;
    // One line: nothing after the line feed at its end, no other line break inside.
    EXPECT_EQ(line.find_first_of("\r\n\v\f"), line.size() - 1) << line;
    EXPECT_TRUE(isValidUtf8(line)) << line;
    EXPECT_EQ(line.find("symlink"), std::string::npos) << line;
    EXPECT_EQ(statusOf(bundle), "0\n");
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(Paths, UnrunnableBundlePath,
                         ::testing::Values(PathCase{"DoubleQuote", "Apps\"x"}, PathCase{"SingleQuote", "Apps'x"},
                                           PathCase{"Backslash", "Apps\\x"}, PathCase{"Tab", "Apps\tx"},
                                           PathCase{"CarriageReturn", "Apps\rExecStart=/bin/false"},
                                           PathCase{"NotUtf8", "Apps\xff\xfe"}),
                         caseName);

// A failed registration leaves the working one as it was.
TEST(Registration, FailureKeepsTheWorkingRegistration) {
    BESIDE_A_USER_MANAGER();
    fs::path working = copyOfBundle("Applications");
    fs::path broken = copyOfBundle("Apps\"x");
    ASSERT_EQ(driver(working, "register").out, "ok\n");
    EXPECT_EQ(driver(broken, "register").exitStatus, 1);
    EXPECT_EQ(statusOf(working), "1\n");
    expectBothNamesAnswer();
    EXPECT_EQ(programOf(agentProcess()), executableOf(working));
}

// An older build's units: the same unit names, another socket set, enabled and listening.
TEST(Registration, ReplacesOlderUnitsWithAnotherSocketSet) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    const std::vector<std::string> oldNames = {"OLDTEAM0001.halvorine.helper", "OLDTEAM0002.halvorine.helper"};
    fs::path units = home() / ".config" / "systemd" / "user";
    std::string socket = "[Unit]\nDescription=older build\n\n[Socket]\n";
    for (const std::string& name : oldNames) socket += "ListenStream=%t/" + name + "\n";
    socket += "\n[Install]\nWantedBy=sockets.target\n";
    testing::writeFile(units / socketUnit, socket);
    testing::writeFile(units / serviceUnit, "[Service]\nExecStart=" + executableOf(bundle).string() + " --agent\n");
    ASSERT_EQ(systemctl({"daemon-reload"}).exitStatus, 0);
    CommandResult enabled = systemctl({"enable", "--now", socketUnit});
    ASSERT_EQ(enabled.exitStatus, 0) << enabled.err;
    for (const std::string& name : oldNames) ASSERT_TRUE(listening(runtime() / name)) << name;

    EXPECT_EQ(driver(bundle, "register").out, "ok\n");
    expectBothNamesAnswer();
    for (const std::string& name : oldNames) {
        EXPECT_FALSE(listening(runtime() / name)) << name;
        EXPECT_EQ(shown(socketUnit, "Listen").find(name), std::string::npos) << name;
    }
    // After the agent has ended (as at its idle exit), activation starts it again on both names.
    ASSERT_EQ(systemctl({"stop", serviceUnit}).exitStatus, 0);
    expectBothNamesAnswer();
}

// A running agent of another copy is replaced by this copy's.
TEST(Registration, ReplacesARunningOlderAgent) {
    BESIDE_A_USER_MANAGER();
    fs::path older = copyOfBundle("Older");
    fs::path newer = copyOfBundle("Newer");
    ASSERT_EQ(driver(older, "register").out, "ok\n");
    ASSERT_TRUE(answers(machServiceNames()[0]));
    pid_t olderAgent = agentProcess();
    ASSERT_EQ(programOf(olderAgent), executableOf(older));

    EXPECT_EQ(driver(newer, "register").out, "ok\n");
    EXPECT_EQ(statusOf(newer), "1\n");
    expectBothNamesAnswer();
    EXPECT_EQ(programOf(agentProcess()), executableOf(newer));
    EXPECT_TRUE(processGone(olderAgent));

    ASSERT_EQ(systemctl({"stop", serviceUnit}).exitStatus, 0);
    expectBothNamesAnswer();
    EXPECT_EQ(programOf(agentProcess()), executableOf(newer));
}

// The registration follows the bundle: reading the status from its new place brings the units
// up to date, and a socket that does not listen is not "on".
TEST(Registration, FollowsAMovedBundle) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Before");
    ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    ASSERT_TRUE(answers(machServiceNames()[0]));
    fs::path moved = home() / "elsewhere" / "After" / "HalvorineHelper.app";
    fs::create_directories(moved.parent_path().parent_path());
    fs::rename(bundle.parent_path(), moved.parent_path());
    ASSERT_EQ(systemctl({"stop", serviceUnit}).exitStatus, 0);

    EXPECT_EQ(statusOf(moved), "1\n");
    expectBothNamesAnswer();
    EXPECT_EQ(programOf(agentProcess()), executableOf(moved));

    ASSERT_EQ(systemctl({"stop", socketUnit}).exitStatus, 0);
    EXPECT_EQ(statusOf(moved), "0\n");
}

// --turn-off says so, ends the agent `agent` and leaves nothing of ours behind.
void expectTurnsOffCompletely(const fs::path& bundle, pid_t agent) {
    CommandResult off = turnOff(bundle);
    EXPECT_EQ(off.out, offLine) << off.err;
    EXPECT_EQ(off.exitStatus, 0);
    EXPECT_TRUE(processGone(agent));
    expectNothingOfOurs();
    EXPECT_EQ(statusOf(bundle), "0\n");
}

TEST(TurnOff, EndsARunningAgent) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    ASSERT_TRUE(answers(machServiceNames()[1]));
    pid_t agent = agentProcess();
    ASSERT_GT(agent, 0);

    expectTurnsOffCompletely(bundle, agent);
}

// Over ssh or su the session's runtime directory is often unset, or set to nothing systemd
// takes (empty, or a relative path): the user's own is found, turning on and off.
struct BareEnvironment {
    std::string name;
    std::vector<std::string> extra;  // besides HOME and PATH
};

void PrintTo(const BareEnvironment& bare, std::ostream* out) { *out << bare.name; }

class TurnOffFromABareShell : public ::testing::TestWithParam<BareEnvironment> {};

TEST_P(TurnOffFromABareShell, FindsTheManagerWithoutASessionEnvironment) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    std::vector<std::string> bare = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    bare.insert(bare.end(), GetParam().extra.begin(), GetParam().extra.end());
    CommandResult registered = runCommand(HALVORINE_REGISTRATION_DRIVER, {bundle.string(), "register"}, bare,
                                          std::chrono::seconds(60));
    EXPECT_EQ(registered.out, "ok\n") << registered.err;
    // Turning off is held to the same, whatever turning on did.
    if (registered.exitStatus != 0) {
        ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    }
    EXPECT_TRUE(answers(machServiceNames()[0]));
    CommandResult off = turnOffWithout(bundle, GetParam().extra);
    EXPECT_EQ(off.out, offLine) << off.err;
    EXPECT_EQ(off.exitStatus, 0);
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(Environments, TurnOffFromABareShell,
                         ::testing::Values(BareEnvironment{"Unset", {}},
                                           BareEnvironment{"EmptyRuntimeDirectory", {"XDG_RUNTIME_DIR="}},
                                           BareEnvironment{"RelativeRuntimeDirectory", {"XDG_RUNTIME_DIR=run/user"}}),
                         [](const auto& info) { return info.param.name; });

// A manager that cannot be asked cannot confirm the agent is off: no success is claimed. The
// files go all the same, so that the agent does not start once the manager reads its units
// again, and what to do is said on standard error.
TEST(TurnOff, FailsWhenTheManagerCannotBeReached) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    testing::TemporaryDirectory elsewhere;
    CommandResult off = turnOffWithout(bundle, {"XDG_RUNTIME_DIR=" + elsewhere.path().string()});
    EXPECT_EQ(off.exitStatus, 1) << off.out;
    EXPECT_TRUE(off.out.starts_with("Halvorine Helper: ")) << off.out;
    EXPECT_EQ(systemctl({"is-active", socketUnit}).out, "active\n");

    EXPECT_TRUE(off.out.starts_with("Halvorine Helper: Removed the agent's unit files, but no systemd user manager could "
                                    "be reached (Failed to connect to bus: "))
        << off.out;
    EXPECT_TRUE(off.out.ends_with(") to stop the agent: a manager that still has its socket may start it until that "
                                  "manager reloads its units or you log in again.\n"))
        << off.out;
    EXPECT_EQ(off.err,
              "halvorine-helper: To be sure it is off now, run halvorine-helper --turn-off again from your desktop "
              "session, or log out and in again.\n");
    EXPECT_EQ(entriesOfOurs(unitDirectory()), std::vector<std::string>{});
    // As it says: from the session, turning off again ends what the manager still had.
    CommandResult again = turnOff(bundle);
    EXPECT_EQ(again.out, offLine) << again.err;
    EXPECT_EQ(again.exitStatus, 0);
    expectNothingOfOurs();
}

// With nothing of ours in the unit directory the agent is off; that no manager was asked is
// said beside the line.
TEST(TurnOff, WithoutAManagerAndNothingRegisteredIsOff) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    testing::TemporaryDirectory elsewhere;
    CommandResult off = runCommand(executableOf(bundle).string(), {"--turn-off"},
                                   environmentWithoutAManager(elsewhere.path(), true), std::chrono::seconds(60));
    EXPECT_EQ(off.out, offLine);
    EXPECT_EQ(off.exitStatus, 0);
    EXPECT_TRUE(off.err.starts_with("halvorine-helper: No systemd user manager could be reached (Failed to connect to bus: "))
        << off.err;
    EXPECT_TRUE(off.err.ends_with("); none of the agent's unit files are in " + unitDirectory().string() + ".\n")) << off.err;
    expectNothingOfOurs();
}

// A unit file the user cannot remove is named, with the reason, and the turn-off fails.
TEST(TurnOff, WithoutAManagerNamesAUnitFileThatCannotBeRemoved) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    fs::permissions(unitDirectory(), fs::perms::owner_write, fs::perm_options::remove);
    testing::TemporaryDirectory elsewhere;
    CommandResult off = runCommand(executableOf(bundle).string(), {"--turn-off"},
                                   environmentWithoutAManager(elsewhere.path(), false), std::chrono::seconds(60));
    fs::permissions(unitDirectory(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(off.exitStatus, 1);
    EXPECT_EQ(off.out, "Halvorine Helper: The agent's unit file " + (unitDirectory() / socketUnit).string() +
                           " cannot be removed: Permission denied.\n");
    EXPECT_TRUE(off.err.ends_with(" to stop the agent either: remove the file, then run halvorine-helper --turn-off again "
                                  "from your desktop session.\n"))
        << off.err;
    EXPECT_TRUE(fs::exists(unitDirectory() / socketUnit));

    CommandResult again = turnOff(bundle);
    EXPECT_EQ(again.out, offLine) << again.err;
    expectNothingOfOurs();
}

// Turning on where no manager can be reached writes nothing, whatever the unit directory held,
// and says what is wrong and what to do in the words the window shows.
struct UnreachableCase {
    std::string name;
    bool olderUnits;  // an older build's units, enabled and listening, are there already
    bool busNowhere;  // the session bus points nowhere, rather than being unset
};

std::string unreachableName(const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; }
void PrintTo(const UnreachableCase& unreachable, std::ostream* out) { *out << unreachable.name; }

class RegisteringWithoutAManager : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(RegisteringWithoutAManager, FailsSayingWhatToDoAndLeavesTheUnitDirectoryAsItWas) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    fs::create_directories(unitDirectory());
    if (GetParam().olderUnits) {
        ASSERT_TRUE(installOlderUnits(bundle));
    }
    std::vector<std::string> before = snapshotOf(unitDirectory());
    testing::TemporaryDirectory elsewhere;

    CommandResult registered = runCommand(HALVORINE_REGISTRATION_DRIVER, {bundle.string(), "register"},
                                          environmentWithoutAManager(elsewhere.path(), GetParam().busNowhere),
                                          std::chrono::seconds(60));
    EXPECT_EQ(registered.exitStatus, 1);
    EXPECT_TRUE(registered.out.starts_with("failed: No systemd user manager could be reached (Failed to connect to bus: "))
        << registered.out;
    EXPECT_TRUE(registered.out.ends_with("). Turn Halvorine Helper on from your desktop session, or enable lingering for "
                                         "your user (loginctl enable-linger) and try again.\n"))
        << registered.out;
    EXPECT_EQ(snapshotOf(unitDirectory()), before);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    if (GetParam().olderUnits) {
        for (const std::string& name : olderNames) EXPECT_TRUE(listening(runtime() / name)) << name;
    } else {
        expectNothingOfOurs();
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, RegisteringWithoutAManager,
                         ::testing::Values(UnreachableCase{"EmptyUnitDirectory", false, false},
                                           UnreachableCase{"EmptyUnitDirectoryBusNowhere", false, true},
                                           UnreachableCase{"OlderUnitsInPlace", true, false},
                                           UnreachableCase{"OlderUnitsInPlaceBusNowhere", true, true}),
                         unreachableName);

TEST(TurnOff, SucceedsWithTheServiceUnitDeletedByHand) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    ASSERT_EQ(driver(bundle, "register").out, "ok\n");
    ASSERT_TRUE(answers(machServiceNames()[0]));
    pid_t agent = agentProcess();
    fs::path service = fs::path(shown(serviceUnit, "FragmentPath"));
    ASSERT_TRUE(fs::remove(service)) << service;
    // As after any later reload: the manager no longer knows the service.
    ASSERT_EQ(systemctl({"daemon-reload"}).exitStatus, 0);

    expectTurnsOffCompletely(bundle, agent);
}

TEST(TurnOff, SucceedsWhenNothingWasRegistered) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    CommandResult off = turnOff(bundle);
    EXPECT_EQ(off.out, offLine) << off.err;
    EXPECT_EQ(off.exitStatus, 0);
    expectNothingOfOurs();
    EXPECT_EQ(statusOf(bundle), "0\n");
}

// The helper's XDG_CONFIG_HOME need not be the manager's; the units go where the manager looks.
TEST(Registration, UnitsGoWhereTheManagerLooks) {
    BESIDE_A_USER_MANAGER();
    fs::path bundle = copyOfBundle("Applications");
    fs::path otherConfiguration = home() / "other-configuration";
    fs::create_directories(otherConfiguration);
    std::vector<std::string> other = {"XDG_CONFIG_HOME=" + otherConfiguration.string()};
    CommandResult registered = driver(bundle, "register", other);
    EXPECT_EQ(registered.out, "ok\n") << registered.err;
    EXPECT_EQ(statusOf(bundle, other), "1\n");
    expectBothNamesAnswer();
    fs::path fragment = shown(socketUnit, "FragmentPath");
    std::vector<fs::path> unitPath = managerUnitPath();
    EXPECT_NE(std::find(unitPath.begin(), unitPath.end(), fragment.parent_path()), unitPath.end()) << fragment;
    EXPECT_FALSE(fs::exists(otherConfiguration / "systemd"));

    CommandResult off = turnOff(bundle, other);
    EXPECT_EQ(off.out, offLine) << off.err;
    expectNothingOfOurs();
}

}  // namespace
}  // namespace halvorine
