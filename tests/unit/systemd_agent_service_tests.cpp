// The agent's registration as systemd user units, against a stand-in systemctl: the faults it
// shows (failing, silent or killed steps) cannot be had from a real manager on demand. The
// real manager's side is in the end-to-end registration tests.
#include "platform/linux/systemd_agent_service.h"
#include "tests/support/as_nobody.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* socketUnit = "lab.orvik.halvorine.helper.agent.socket";
constexpr const char* serviceUnit = "lab.orvik.halvorine.helper.agent.service";

// A bundle with the real agent property list, and a systemctl that records its calls, fails
// the verbs it is told to (with the message it is given, or silently), keeps the socket's
// enablement link where systemd would, and says the socket is active once it was (re)started.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path agents = bundle() / "Contents" / "Library" / "LaunchAgents";
        fs::create_directories(agents);
        fs::copy_file(testing::bundleDirectory() / "Contents" / "Library" / "LaunchAgents" / agentPlistName,
                      agents / agentPlistName);
        fs::create_directories(scratch_ / "fail");
        const std::string wants = units().string() + "/sockets.target.wants";
        testing::writeScript(scratch_ / "systemctl", "echo \"$*\" >> '" + log().string() + "'\n"
                             "verb=; for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=$a; break ;; esac; done\n"
                             "state='" + scratch_.path().string() + "'\n"
                             "[ -f \"$state/hang\" ] && exec sleep 60\n"
                             // As systemctl without a manager to talk to: every call fails alike.
                             "if [ -f \"$state/unreachable\" ]; then cat \"$state/unreachable\" >&2; exit 1; fi\n"
                             "fail='" + (scratch_ / "fail").string() + "'/$verb\n"
                             // As systemd's, a quiet start or restart keeps its failure to itself.
                             "if [ -f \"$fail\" ]; then\n"
                             "  case \"$verb $*\" in restart*--quiet*|start*--quiet*) ;; *) cat \"$fail\" >&2 ;; esac\n"
                             "  exit 1\n"
                             "fi\n"
                             "case \"$verb\" in\n"
                             "  enable) mkdir -p '" + wants + "' && ln -sf ../" + socketUnit + " '" + wants + "/" + socketUnit + "' ;;\n"
                             "  disable) rm -f '" + wants + "/" + socketUnit + "' ;;\n"
                             "  restart) touch \"$state/active\" ;;\n"
                             "  stop) case \" $* \" in *.socket\\ *) rm -f \"$state/active\" ;; esac ;;\n"
                             "  is-active) [ -f \"$state/stays-active\" ] && exit 0\n"
                             "             case \"$*\" in *.socket) [ -f \"$state/active\" ] && exit 0 ;; esac; exit 3 ;;\n"
                             "  show) [ -f \"$state/unitpath\" ] && cat \"$state/unitpath\" ;;\n"
                             "esac\n"
                             "exit 0\n");
    }

    fs::path bundle() const { return scratch_ / "Halvorine Helper.app"; }
    fs::path units() const { return scratch_ / "units"; }
    fs::path log() const { return scratch_ / "calls"; }
    fs::path link() const { return units() / "sockets.target.wants" / socketUnit; }

    // `verb` fails from now on, with `message` on standard error (none: a silent failure).
    void failOn(const std::string& verb, const std::string& message = "") {
        testing::writeFile(scratch_ / "fail" / verb, message);
    }

    SystemdAgentService agent(std::optional<fs::path> unitDirectory) {
        return SystemdAgentService({bundle(), agentPlistName, std::move(unitDirectory), (scratch_ / "systemctl").string()});
    }
    SystemdAgentService agent() { return agent(units()); }

    // No manager can be reached from here: every systemctl call fails with `message`.
    void unreachable(const std::string& message) { testing::writeFile(scratch_ / "unreachable", message); }

    // What the unit files and the link hold now, and every entry of the unit directory, to
    // compare before and after.
    std::vector<std::string> unitState() const {
        std::vector<std::string> state;
        for (const char* name : {socketUnit, serviceUnit}) {
            fs::path path = units() / name;
            state.push_back(fs::exists(path) ? testing::readFile(path) : std::string("(none)"));
        }
        state.push_back(fs::is_symlink(link()) ? "enabled" : "not enabled");
        std::error_code missing;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(units(), missing)) {
            state.push_back(entry.path().lexically_relative(units()).string());
        }
        std::sort(state.begin() + 3, state.end());
        return state;
    }

    // The calls systemctl was asked to make that change something (all but questions).
    std::vector<std::string> changingCalls() const {
        std::vector<std::string> calls;
        if (!fs::exists(log())) return calls;
        std::string made = testing::readFile(log());
        for (std::string_view line : splitLines(made)) {
            if (!line.starts_with("--user show ") && !line.starts_with("--user --quiet is-active ")) calls.emplace_back(line);
        }
        return calls;
    }

    testing::TemporaryDirectory scratch_;
};

TEST_F(Registration, RegisterWritesTheUnitsEnablesAndRestartsTheSocket) {
    SystemdAgentService service = agent();
    EXPECT_EQ(service.status(), agent_status::notRegistered);
    ASSERT_TRUE(service.registerService().succeeded());
    EXPECT_EQ(service.status(), agent_status::enabled);
    // The socket is restarted so that it listens on the names of these units, not older ones.
    EXPECT_THAT(testing::readFile(log()), HasSubstr("--user restart " + std::string(socketUnit) + "\n"));
    struct stat info {};
    ASSERT_EQ(::lstat((units() / socketUnit).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // No temporary file is left beside the units.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(units())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(socketUnit, serviceUnit, "sockets.target.wants"));
}

TEST_F(Registration, RegisteringAgainWhileListeningChangesNothing) {
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    fs::remove(log());
    ASSERT_TRUE(service.registerService().succeeded());
    // Only the question whether the socket listens: a running agent is not stopped for nothing.
    EXPECT_EQ(testing::readFile(log()), "--user --quiet is-active " + std::string(socketUnit) + "\n");
}

// A manager that does not answer costs the window a few seconds at most, and a registration it
// cannot confirm still reads as on.
TEST_F(Registration, StatusOfAHungManagerStaysWithinItsBudget) {
    ASSERT_TRUE(agent().registerService().succeeded());
    testing::writeFile(units() / serviceUnit, "older units, which a status would rewrite");
    testing::writeFile(scratch_ / "hang", "");
    SystemdAgentService service = agent();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.status(), agent_status::enabled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Units go only where nobody but the user (or root) can change them: the manager runs them.
// Turning off, with or without a manager, holds to the same rule before it removes anything:
// there a file of ours by name may be another user's.
struct UnitFolder {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool usable;
    bool throughALink = false;  // the unit directory is a symlink into the folder
};

void PrintTo(const UnitFolder& folder, std::ostream* os) { *os << folder.name; }

class UnitFolders : public Registration, public ::testing::WithParamInterface<UnitFolder> {};

TEST_P(UnitFolders, AreUsedOnlyWhenNobodyElseCanChangeThem) {
    if (::geteuid() != 0) HALVORINE_SKIP_UNLESS_CI("needs root to hand a folder to another user");
    const UnitFolder& folder = GetParam();
    fs::path shared = scratch_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), folder.owner, folder.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), folder.mode), 0);
    fs::path inside = shared / "systemd" / "user";
    if (folder.throughALink) {
        inside = scratch_ / "home" / ".config" / "systemd" / "user";
        fs::create_directories(inside.parent_path());
        fs::create_symlink(shared, inside);
    }
    OperationResult result = agent(inside).registerService();
    EXPECT_EQ(result.succeeded(), folder.usable) << result.localizedDescription();
    if (!folder.usable) {
        EXPECT_THAT(result.localizedDescription(), HasSubstr("another user can change"));
        EXPECT_FALSE(fs::exists(inside / serviceUnit));
        EXPECT_EQ(changingCalls(), std::vector<std::string>{});
        // The other user's files by our names.
        for (const char* name : {socketUnit, serviceUnit}) {
            testing::writeFile(inside / name, "theirs");
            ASSERT_EQ(::lchown((inside / name).c_str(), folder.owner, folder.group), 0);
        }
    }
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "turning off with a manager" : "turning off without a manager");
        if (!reachable) unreachable("Failed to connect to bus: No such file or directory\n");
        fs::remove(log());
        OperationResult off = agent(inside).unregisterService();
        EXPECT_EQ(off.succeeded(), folder.usable) << off.localizedDescription();
        if (!folder.usable) {
            EXPECT_EQ(off.localizedDescription(), "Halvorine Helper cannot be turned off: its units are in " + inside.string() +
                                                      ", and another user can change " + shared.string() + ".");
            EXPECT_EQ(changingCalls(), std::vector<std::string>{});
            EXPECT_EQ(testing::readFile(inside / socketUnit), "theirs");
            EXPECT_EQ(testing::readFile(inside / serviceUnit), "theirs");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnitFolders,
    ::testing::Values(UnitFolder{"ours", 0, 0, 0755, true},
                      UnitFolder{"writableByOurOwnGroup", 0, 0, 0775, true},
                      // Others may add to a root-owned sticky folder, but not replace what is ours.
                      UnitFolder{"rootOwnedSticky", 0, 0, 01777, true},
                      UnitFolder{"anotherUsers", 65534, 65534, 0755, false},
                      UnitFolder{"anotherUsersSticky", 65534, 65534, 01777, false},
                      UnitFolder{"writableByAll", 0, 0, 0777, false},
                      UnitFolder{"writableByAnotherGroup", 0, 65534, 0775, false},
                      UnitFolder{"linkIntoAnotherUsersWritableByAll", 65534, 65534, 0777, false, true},
                      UnitFolder{"linkIntoOurs", 0, 0, 0755, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed step leaves the registration as it was: nothing enabled and no unit file from a
// first registration, the older units (still enabled) from a later one.
struct FailedStep {
    const char* name;
    const char* verb;
    const char* message;
    const char* description;  // what the caller is told
};

void PrintTo(const FailedStep& step, std::ostream* os) { *os << step.name; }

class FailedRegistration : public Registration, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedRegistration, LeavesTheStateAsItWasAndSaysWhy) {
    const FailedStep& step = GetParam();
    for (bool registeredBefore : {false, true}) {
        SCOPED_TRACE(registeredBefore ? "over older units" : "first registration");
        fs::remove_all(units());
        fs::remove(scratch_ / "fail" / step.verb);
        if (registeredBefore) {
            ASSERT_TRUE(agent().registerService().succeeded());
            testing::writeFile(units() / serviceUnit, "[Service]\nExecStart=/opt/older/halvorine-helper --agent\n");
        }
        std::vector<std::string> before = unitState();
        failOn(step.verb, step.message);
        SystemdAgentService service = agent();
        OperationResult result = service.registerService();
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.localizedDescription(), step.description);
        EXPECT_EQ(unitState(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRegistration,
    ::testing::Values(FailedStep{"reloadSaysWhy", "daemon-reload", "Failed to reload daemon: Access denied",
                                 "Failed to reload daemon: Access denied"},
                      // A silent failure is named by its exit status, decoded from the wait status.
                      FailedStep{"enableSilently", "enable", "", "systemctl failed with status 1."},
                      FailedStep{"restartOverTwoLines", "restart", "Job failed.\n  See the log for details.\n",
                                 "Job failed. See the log for details."}),
    [](const auto& info) { return std::string(info.param.name); });

// Failing, a turn-on takes away what it added beside the units too: the folder that enabling
// made for the link.
TEST_F(Registration, AFailedFirstTurnOnLeavesNoFolderForTheLink) {
    fs::create_directories(units());
    failOn("restart", "Job failed.");
    EXPECT_FALSE(agent().registerService().succeeded());
    EXPECT_TRUE(fs::is_empty(units()));
}

// Without a manager to reach (a shell over ssh or su, a container) nothing written could be
// started: a turn-on writes nothing, and says what is wrong, in systemctl's words, and what to do.
struct UnreachableCase {
    std::string name;
    std::string said;  // by systemctl
    bool registeredBefore;
    std::string reason;  // as the description carries it
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class TurningOnWithoutAManager : public Registration, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(TurningOnWithoutAManager, WritesNothingAndSaysWhatToDo) {
    const UnreachableCase& c = GetParam();
    fs::create_directories(units());
    if (c.registeredBefore) {
        ASSERT_TRUE(agent().registerService().succeeded());
        // An older build's, which a turn-on with a manager would rewrite.
        testing::writeFile(units() / serviceUnit, "[Service]\nExecStart=/opt/older/halvorine-helper --agent\n");
    }
    std::vector<std::string> before = unitState();
    fs::remove(log());
    unreachable(c.said);
    OperationResult result = agent().registerService();
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.localizedDescription(),
              "No systemd user manager could be reached (" + c.reason +
                  "). Turn Halvorine Helper on from your desktop session, or enable lingering for your user "
                  "(loginctl enable-linger) and try again.");
    EXPECT_EQ(unitState(), before);
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurningOnWithoutAManager,
    ::testing::Values(UnreachableCase{"firstTurnOn", "Failed to connect to bus: No such file or directory\n", false,
                                      "Failed to connect to bus: No such file or directory"},
                      UnreachableCase{"overOlderUnits", "Failed to connect to bus: No medium found\n", true,
                                      "Failed to connect to bus: No medium found"},
                      UnreachableCase{"saidOverTwoLines", "Failed to connect to bus:\n   Connection refused\n", false,
                                      "Failed to connect to bus: Connection refused"},
                      UnreachableCase{"saidNothing", "", false, "systemctl failed with status 1"},
                      // The window shows the description whole: a flood is cut to a line's length.
                      UnreachableCase{"aFloodIsCut", std::string(5000, 'x'), false, std::string(200, 'x')}),
    [](const auto& info) { return info.param.name; });

TEST_F(Registration, APathSystemdCannotRunIsRefusedBeforeAnythingIsTouched) {
    fs::path odd = scratch_ / "odd\\folder" / "Halvorine Helper.app";
    fs::create_directories(odd.parent_path());
    fs::rename(bundle(), odd);
    SystemdAgentService service({odd, agentPlistName, units(), (scratch_ / "systemctl").string()});
    OperationResult result = service.registerService();
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.localizedDescription(),
              "Halvorine Helper cannot be turned on where it is: its path holds a backslash, which systemd cannot run. "
              "Move it to a folder whose name has no quotes, backslashes or control characters.");
    EXPECT_FALSE(fs::exists(units()));
    EXPECT_FALSE(fs::exists(log()));
}

// Somebody else's link where a unit goes is replaced, never written through.
TEST_F(Registration, UnitFilesAreNeverWrittenThroughASymlink) {
    fs::create_directories(units());
    testing::writeFile(scratch_ / "victim", "untouched");
    fs::create_symlink(scratch_ / "victim", units() / serviceUnit);
    ASSERT_TRUE(agent().registerService().succeeded());
    EXPECT_EQ(testing::readFile(scratch_ / "victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(units() / serviceUnit));
    EXPECT_THAT(testing::readFile(units() / serviceUnit), HasSubstr("ExecStart="));
}

TEST_F(Registration, StatusIsOffWhileTheEnabledSocketDoesNotListen) {
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    fs::remove(scratch_ / "active");
    EXPECT_EQ(service.status(), agent_status::notRegistered);
}

// As on the Mac, the registration follows the bundle: units of another build or another place
// are rewritten, and the socket restarted, when the status is first read; not on every read.
TEST_F(Registration, TheFirstStatusBringsUnitsOfAnotherBundleUpToDate) {
    ASSERT_TRUE(agent().registerService().succeeded());
    std::string current = testing::readFile(units() / serviceUnit);
    testing::writeFile(units() / serviceUnit, "[Service]\nExecStart=\"/old/place/halvorine-helper\" \"--agent\"\n");
    fs::remove(scratch_ / "active");
    fs::remove(log());

    SystemdAgentService service = agent();
    EXPECT_EQ(service.status(), agent_status::enabled);
    EXPECT_EQ(testing::readFile(units() / serviceUnit), current);
    std::string calls = testing::readFile(log());
    EXPECT_THAT(calls, HasSubstr("stop " + std::string(serviceUnit) + "\n"));
    EXPECT_THAT(calls, HasSubstr("restart " + std::string(socketUnit) + "\n"));

    testing::writeFile(units() / serviceUnit, "changed again");
    fs::remove(log());
    service.status();
    EXPECT_EQ(testing::readFile(units() / serviceUnit), "changed again");
    EXPECT_THAT(testing::readFile(log()), ::testing::Not(HasSubstr("restart")));
}

// A copy on a disk image or a translocated one shows the registration as it is and never takes
// it over; a moved copy that systemd cannot run reads as off, since its units start nothing.
TEST_F(Registration, TheFirstStatusLeavesUnitsOfAnotherBundleToCopiesThatCannotTakeThemOver) {
    ASSERT_TRUE(agent().registerService().succeeded());
    const std::string elsewhere = "[Service]\nExecStart=\"/Applications/Halvorine Helper.app/x\" \"--agent\"\n";
    struct Copy {
        const char* folder;
        int status;
    } copies[] = {{"AppTranslocation/1A2B/d", agent_status::enabled}, {"odd\"folder", agent_status::notRegistered}};
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.folder);
        testing::writeFile(units() / serviceUnit, elsewhere);
        fs::path moved = scratch_ / copy.folder / "Halvorine Helper.app";
        fs::create_directories(moved.parent_path());
        fs::rename(bundle(), moved);
        SystemdAgentService service({moved, agentPlistName, units(), (scratch_ / "systemctl").string()});
        EXPECT_EQ(service.status(), copy.status);
        EXPECT_EQ(testing::readFile(units() / serviceUnit), elsewhere);
        fs::rename(moved, bundle());
    }
}

TEST_F(Registration, TurningOffIsNoSuccessWhileTheManagerCannotSay) {
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    failOn("is-active", "Failed to connect to bus: No such file or directory");
    OperationResult result = service.unregisterService();
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.localizedDescription(), "The user manager did not say whether the agent is off.");
}

// Another change under way (a second window, or --turn-off) is waited for, not run across.
TEST_F(Registration, AChangeWaitsForOneUnderWay) {
    fs::create_directories(units());
    int held = ::open(units().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread other([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(held);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent().registerService().succeeded());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    other.join();
}

TEST_F(Registration, AFloodFromSystemctlIsCutShort) {
    failOn("daemon-reload", std::string(1 << 20, 'x'));
    OperationResult result = agent().registerService();
    EXPECT_FALSE(result.succeeded());
    EXPECT_LE(result.localizedDescription().size(), 64u * 1024);
}

TEST_F(Registration, StatusOfUnitsNeverEnabledWritesNothing) {
    SystemdAgentService service = agent();
    EXPECT_EQ(service.status(), agent_status::notRegistered);
    EXPECT_FALSE(fs::exists(units()));
    EXPECT_FALSE(fs::exists(log()));
}

// Unregistering succeeds when the agent ends up off, whatever the steps on the way said; the
// unit files go even when stopping failed.
struct UnregisterCase {
    const char* name;
    const char* failingVerb;
    bool socketStillActive;
    bool succeeds;
    const char* description;
};

void PrintTo(const UnregisterCase& c, std::ostream* os) { *os << c.name; }

class Unregistering : public Registration, public ::testing::WithParamInterface<UnregisterCase> {};

TEST_P(Unregistering, SucceedsExactlyWhenTheAgentEndsUpOff) {
    const UnregisterCase& c = GetParam();
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    if (c.failingVerb[0] != '\0') failOn(c.failingVerb, std::string("Failed to ") + c.failingVerb + ": no");
    if (c.socketStillActive) testing::writeFile(scratch_ / "stays-active", "");

    OperationResult result = service.unregisterService();
    EXPECT_EQ(result.succeeded(), c.succeeds) << result.localizedDescription();
    if (!c.succeeds) {
        EXPECT_EQ(result.localizedDescription(), c.description);
    }
    EXPECT_FALSE(fs::exists(units() / socketUnit));
    EXPECT_FALSE(fs::exists(units() / serviceUnit));
    EXPECT_FALSE(fs::is_symlink(link()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unregistering,
    ::testing::Values(UnregisterCase{"everyStepWorks", "", false, true, ""},
                      // A socket that did not stop keeps the agent on; the unit files go all the same.
                      UnregisterCase{"stopFails", "stop", false, false, "Failed to stop: no"},
                      // The link is ours to remove when systemctl could not.
                      UnregisterCase{"disableFails", "disable", false, true, ""},
                      UnregisterCase{"reloadFails", "daemon-reload", false, true, ""},
                      UnregisterCase{"disableFailsAndTheSocketKeepsListening", "disable", true, false, "Failed to disable: no"},
                      UnregisterCase{"socketKeepsListeningSilently", "", true, false, "The agent is still running."}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a manager to ask, turning off removes the files, so that no manager starts the agent
// once it reads its units again, and says what it did and that the agent may still start.
enum class Left { registered, aServiceFile, nothing, aFileWhereTheLinkGoes, aUnitThatCannotGo };

struct WithoutAManagerCase {
    const char* name;
    Left left;
    bool succeeds;
    std::string description;  // "UNITS" stands for the unit directory
    std::string advice;
};

void PrintTo(const WithoutAManagerCase& c, std::ostream* os) { *os << c.name; }

class TurningOffWithoutAManager : public Registration, public ::testing::WithParamInterface<WithoutAManagerCase> {};

std::string withUnits(std::string text, const fs::path& units) {
    for (size_t at; (at = text.find("UNITS")) != std::string::npos;) text.replace(at, 5, units.string());
    return text;
}

TEST_P(TurningOffWithoutAManager, RemovesTheFilesAndSaysWhatIsLeft) {
    const WithoutAManagerCase& c = GetParam();
    fs::create_directories(units());
    if (c.left == Left::registered || c.left == Left::aUnitThatCannotGo) {
        ASSERT_TRUE(agent().registerService().succeeded());
    }
    if (c.left == Left::aServiceFile) testing::writeFile(units() / serviceUnit, "[Service]\nExecStart=/bin/true\n");
    if (c.left == Left::aFileWhereTheLinkGoes) testing::writeFile(link(), "not a link");
    if (c.left == Left::aUnitThatCannotGo) {
        fs::remove(units() / socketUnit);
        fs::create_directory(units() / socketUnit);
    }
    fs::remove(log());
    unreachable("Failed to connect to bus: No such file or directory\n");

    OperationResult result = agent().unregisterService();
    EXPECT_EQ(result.succeeded(), c.succeeds);
    EXPECT_EQ(result.localizedDescription(), withUnits(c.description, units()));
    EXPECT_EQ(result.advice(), withUnits(c.advice, units()));
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::is_symlink(link()));
    EXPECT_FALSE(fs::exists(units() / serviceUnit));
    EXPECT_EQ(fs::exists(units() / socketUnit), c.left == Left::aUnitThatCannotGo);
    // Somebody else's file where the link goes is not ours to remove.
    EXPECT_EQ(fs::exists(link()), c.left == Left::aFileWhereTheLinkGoes);
}

const std::string unreachedHere = "No systemd user manager could be reached (Failed to connect to bus: No such file or directory)";
const std::string removedButUnsure =
    "Removed the agent's unit files, but no systemd user manager could be reached (Failed to connect to bus: No such file "
    "or directory) to stop the agent: a manager that still has its socket may start it until that manager reloads its "
    "units or you log in again.";
const std::string whatToDo =
    "To be sure it is off now, run halvorine-helper --turn-off again from your desktop session, or log out and in again.";
const std::string nothingThere = unreachedHere + "; none of the agent's unit files are in UNITS.";

INSTANTIATE_TEST_SUITE_P(
    Table, TurningOffWithoutAManager,
    ::testing::Values(WithoutAManagerCase{"registered", Left::registered, false, removedButUnsure, whatToDo},
                      WithoutAManagerCase{"aServiceFileAlone", Left::aServiceFile, false, removedButUnsure, whatToDo},
                      WithoutAManagerCase{"nothingOfOurs", Left::nothing, true, "", nothingThere},
                      WithoutAManagerCase{"aFileWhereTheLinkGoes", Left::aFileWhereTheLinkGoes, true, "", nothingThere},
                      WithoutAManagerCase{"aUnitThatCannotGo", Left::aUnitThatCannotGo, false,
                                          "The agent's unit file UNITS/" + std::string(socketUnit) +
                                              " cannot be removed: Is a directory.",
                                          unreachedHere + " to stop the agent either: remove the file, then run "
                                                          "halvorine-helper --turn-off again from your desktop session."}),
    [](const auto& info) { return std::string(info.param.name); });

// As an ordinary user, for whom permissions and ownership decide what a turn-off can remove.
enum class UnitFolderState { closed, linkIntoAnotherUsersFolder };

struct AsAUserCase {
    const char* name;
    UnitFolderState state;
    bool reachable;
    std::string description;  // "UNITS" stands for the unit directory, "SHARED" for the other user's folder
};

void PrintTo(const AsAUserCase& c, std::ostream* os) { *os << c.name; }

class TurningOffAsAUser : public Registration, public ::testing::WithParamInterface<AsAUserCase> {};

TEST_P(TurningOffAsAUser, SaysWhyAndRemovesNothingOfAnotherUsers) {
    if (::geteuid() != 0) HALVORINE_SKIP_UNLESS_CI("needs root to become another user");
    const AsAUserCase& c = GetParam();
    const uid_t user = testing::nobodyId;
    const uid_t other = user - 1;
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    testing::writeFile(log(), "", 0666);
    fs::path home = scratch_ / "home";
    fs::path unitDirectory = home / ".config" / "systemd" / "user";
    fs::path shared = scratch_ / "shared";
    fs::create_directories(unitDirectory.parent_path());
    if (c.state == UnitFolderState::closed) {
        fs::create_directory(unitDirectory);
        testing::writeFile(unitDirectory / socketUnit, "ours");
    } else {
        // Another user's folder that anybody may write to, with that user's file by our name.
        fs::create_directory(shared);
        testing::writeFile(shared / socketUnit, "theirs");
        ASSERT_EQ(::chown((shared / socketUnit).c_str(), other, other), 0);
        ASSERT_EQ(::chown(shared.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        fs::create_symlink(shared, unitDirectory);
    }
    for (const fs::path& mine : {home, home / ".config", home / ".config" / "systemd"}) {
        ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
    }
    if (c.state == UnitFolderState::closed) {
        ASSERT_EQ(::chown((unitDirectory / socketUnit).c_str(), user, user), 0);
        ASSERT_EQ(::chown(unitDirectory.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(unitDirectory.c_str(), 0), 0);
    } else {
        ASSERT_EQ(::lchown(unitDirectory.c_str(), user, user), 0);
    }
    if (!c.reachable) unreachable("Failed to connect to bus: No such file or directory\n");

    std::optional<std::string> said = testing::answerAsNobody([&] {
        OperationResult result = agent(unitDirectory).unregisterService();
        return std::string(result.succeeded() ? "succeeded: " : "failed: ") + result.localizedDescription();
    });
    ::chmod(unitDirectory.c_str(), 0755);
    ASSERT_TRUE(said);
    std::string expected = c.description;
    for (size_t at; (at = expected.find("UNITS")) != std::string::npos;) expected.replace(at, 5, unitDirectory.string());
    for (size_t at; (at = expected.find("SHARED")) != std::string::npos;) expected.replace(at, 6, shared.string());
    EXPECT_EQ(*said, "failed: " + expected);
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    if (c.state == UnitFolderState::closed) {
        EXPECT_EQ(testing::readFile(unitDirectory / socketUnit), "ours");
    } else {
        EXPECT_EQ(testing::readFile(shared / socketUnit), "theirs");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurningOffAsAUser,
    ::testing::Values(
        AsAUserCase{"closedFolderWithoutAManager", UnitFolderState::closed, false,
                    "The agent's unit folder UNITS cannot be opened: Permission denied."},
        AsAUserCase{"closedFolderWithAManager", UnitFolderState::closed, true,
                    "The agent's unit folder UNITS cannot be opened: Permission denied."},
        AsAUserCase{"linkIntoAnotherUsersFolderWithoutAManager", UnitFolderState::linkIntoAnotherUsersFolder, false,
                    "Halvorine Helper cannot be turned off: its units are in UNITS, and another user can change SHARED."},
        AsAUserCase{"linkIntoAnotherUsersFolderWithAManager", UnitFolderState::linkIntoAnotherUsersFolder, true,
                    "Halvorine Helper cannot be turned off: its units are in UNITS, and another user can change SHARED."}),
    [](const auto& info) { return std::string(info.param.name); });

// Units name their manual page, and the socket takes its files along when it stops; units an
// older build wrote without either line count as another build's.
TEST_F(Registration, UnitsNameTheirManualAndOlderOnesWithoutItAreRewritten) {
    ASSERT_TRUE(agent().registerService().succeeded());
    std::vector<std::string> current;
    for (const char* name : {socketUnit, serviceUnit}) {
        std::string text = testing::readFile(units() / name);
        current.push_back(text);
        EXPECT_THAT(text.substr(0, text.find("\n\n")), ::testing::StartsWith("[Unit]\n")) << name;
        EXPECT_THAT(text.substr(0, text.find("\n\n")), HasSubstr("\nDocumentation=man:halvorine-helper(1)")) << name;
    }
    std::string socketSection = current[0].substr(current[0].find("\n[Socket]\n"));
    EXPECT_THAT(socketSection.substr(0, socketSection.find("\n\n") + 1), HasSubstr("\nRemoveOnStop=yes\n"));
    for (const char* older : {"Documentation=", "RemoveOnStop="}) {
        SCOPED_TRACE(std::string("without ") + older);
        for (const char* name : {socketUnit, serviceUnit}) {
            std::string text = testing::readFile(units() / name);
            size_t line = text.find(older);
            if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
            testing::writeFile(units() / name, text);
        }
        fs::remove(scratch_ / "active");
        EXPECT_EQ(agent().status(), agent_status::enabled);
        EXPECT_EQ(testing::readFile(units() / socketUnit), current[0]);
        EXPECT_EQ(testing::readFile(units() / serviceUnit), current[1]);
    }
}

TEST_F(Registration, UnregisteringWhatWasNeverThereSucceeds) {
    failOn("disable", "Failed to disable unit: Unit file lab.orvik.halvorine.helper.agent.socket does not exist.");
    EXPECT_TRUE(agent().unregisterService().succeeded());
}

TEST_F(Registration, TheUnitDirectoryIsTheManagersOwn) {
    fs::path managers = scratch_ / "manager home" / ".config" / "systemd" / "user";
    testing::writeFile(scratch_ / "unitpath", managers.parent_path().string() + "/user.control /run/user/1000/systemd/user.control " +
                                                  managers.string() + " /etc/systemd/user /usr/lib/systemd/user\n");
    SystemdAgentService service = agent(std::nullopt);
    EXPECT_EQ(service.unitDirectory(), managers);
    ASSERT_TRUE(service.registerService().succeeded());
    EXPECT_TRUE(fs::exists(managers / socketUnit));
}

struct SearchPath {
    const char* name;
    const char* unitPath;
    const char* directory;  // null: cannot be told
};

void PrintTo(const SearchPath& c, std::ostream* os) { *os << c.name; }

class UnitSearchPath : public ::testing::TestWithParam<SearchPath> {};

TEST_P(UnitSearchPath, GivesTheUsersOwnUnitDirectory) {
    std::optional<fs::path> found = unitDirectoryFromSearchPath(GetParam().unitPath);
    if (GetParam().directory == nullptr) {
        EXPECT_EQ(found, std::nullopt);
    } else {
        EXPECT_EQ(found, fs::path(GetParam().directory));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnitSearchPath,
    ::testing::Values(
        SearchPath{"usual", "/home/a/.config/systemd/user.control /run/user/1/systemd/user.control /home/a/.config/systemd/user "
                            "/etc/systemd/user\n",
                   "/home/a/.config/systemd/user"},
        SearchPath{"homeWithSpaces", "/home/a b/c/systemd/user.control /run/user/1/systemd/user.control /home/a b/c/systemd/user\n",
                   "/home/a b/c/systemd/user"},
        SearchPath{"onlyTheControlDirectory", "/home/a/.config/systemd/user.control", nullptr},
        SearchPath{"setByTheUser", "/opt/units /usr/lib/systemd/user", nullptr},
        SearchPath{"relative", "home/systemd/user.control home/systemd/user", nullptr},
        SearchPath{"empty", "", nullptr},
        SearchPath{"controlCharacter", "/home/a\x01/systemd/user.control /home/a\x01/systemd/user", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCharacters {
    const char* name;
    std::string path;
    const char* problem;  // null: usable
};

void PrintTo(const PathCharacters& c, std::ostream* os) { *os << c.name; }

class UnitFilePaths : public ::testing::TestWithParam<PathCharacters> {};

TEST_P(UnitFilePaths, AreUsableUnlessSystemdCannotCarryThem) {
    std::optional<std::string> problem = unusableInUnitFile(GetParam().path);
    if (GetParam().problem == nullptr) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        EXPECT_EQ(problem, std::string(GetParam().problem));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnitFilePaths,
    ::testing::Values(PathCharacters{"plain", "/Applications/Halvorine Helper.app", nullptr},
                      PathCharacters{"specialButHarmless", "/a;b/%c/$d/Ünïcødé", nullptr},
                      PathCharacters{"doubleQuote", "/a\"b", "a double quote"},
                      PathCharacters{"singleQuote", "/a'b", "a single quote"},
                      PathCharacters{"backslash", "/a\\b", "a backslash"},
                      PathCharacters{"tab", "/a\tb", "a tab"},
                      PathCharacters{"carriageReturn", "/a\rExecStart=/bin/x", "a line break"},
                      PathCharacters{"lineFeed", "/a\nb", "a line break"},
                      PathCharacters{"escape", "/a\x1b[2Jb", "a control character"},
                      PathCharacters{"delete", "/a\x7f", "a control character"},
                      PathCharacters{"nextLine", "/a\xc2\x85z", "a control character"},
                      PathCharacters{"notUtf8", "/a\xff", "bytes that are not UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecStartQuoting, NoCharacterCanChangeTheCommand) {
    EXPECT_EQ(quoteForExecStart("plain"), "\"plain\"");
    EXPECT_EQ(quoteForExecStart("a \"b\" \\c %h $HOME"), "\"a \\\"b\\\" \\\\c %%h $$HOME\"");
    // systemd takes a "$" in the program's path literally; doubled, it would stay doubled.
    EXPECT_EQ(quoteForExecStart("/Apps/$HOME %h/helper", true), "\"/Apps/$HOME %%h/helper\"");
    EXPECT_EQ(quoteForExecStart("/Apps/$HOME %h/helper"), "\"/Apps/$$HOME %%h/helper\"");
}

}  // namespace
}  // namespace halvorine
