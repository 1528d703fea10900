/*
 * Checks what turning the agent off does to its systemd units and what it reports: a line, an exit
 * status and a separate problem text. Most tests drive a SystemdAgentService whose systemctl is a
 * shell script written into a temporary folder. That script keeps its state as a link in the units
 * folder, which enable creates, disable removes and is-active looks for, so registering, asking
 * the status and turning off act on each other as they would with a manager. Two tests go further:
 * one has systemd-analyze verify the generated units, and the last runs the real program.
 */
#include "agent/client_requirement.h"
#include "app/turn_off.h"
#include "platform/linux/systemd_agent_service.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvorine {
namespace {

using testing::TemporaryDirectory;

// A bundle with the real agent property list, and a stand-in systemctl that records its calls.
class SystemdAgent : public ::testing::Test {
protected:
    // Only the property list is copied, so the bundle has no program in it; the test that needs
    // one adds a link. Working on a copy also lets a test delete the bundle.
    void SetUp() override {
        std::filesystem::path agents = bundle() / "Contents" / "Library" / "LaunchAgents";
        std::filesystem::create_directories(agents);
        std::filesystem::copy_file(testing::bundleDirectory() / "Contents" / "Library" / "LaunchAgents" / agentPlistName,
                                   agents / agentPlistName);
    }

    // The space in the name is deliberate input: the ExecStart check depends on it to show that
    // the path is quoted.
    std::filesystem::path bundle() const { return scratch_ / "Halvorine Helper.app"; }
    std::filesystem::path units() const { return scratch_ / "units"; }
    std::filesystem::path log() const { return scratch_ / "calls"; }

    // `failOn`: the systemctl verb that fails with `message` on standard error; every verb does
    // when `unreachable`, as without a manager. The socket listens once started, and keeps
    // listening when `keepsListening`.
    SystemdAgentService agent(const std::string& failOn = "", const std::string& message = "", bool keepsListening = false,
                              bool unreachable = false) {
        // The place where systemctl enable links a unit that is WantedBy sockets.target.
        const std::string wants = units().string() + "/sockets.target.wants";
        const std::string socket = "lab.orvik.halvorine.helper.agent.socket";
        // The call is logged first, so failing calls are recorded too. The verb is the first
        // argument that does not start with a dash: `--user enable x` gives `enable`. An is-active
        // without the link exits with 3, systemctl's status for a unit that is not active. The
        // link is relative and `-e` follows it, so deleting the unit file also ends the listening.
        // `message` lands between single quotes in the script and so must not contain one.
        testing::writeScript(scratch_ / "systemctl",
                             "echo \"$*\" >> '" + log().string() + "'\n" +
                             (unreachable ? "echo '" + message + "' >&2; exit 1\n" : "") +
                             "verb=; for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=$a; break ;; esac; done\n"
                             "if [ \"$verb\" = '" + failOn + "' ]; then echo '" + message + "' >&2; exit 1; fi\n"
                             "case \"$verb\" in\n"
                             "  enable) mkdir -p '" + wants + "' && ln -sf ../" + socket + " '" + wants + "/" + socket + "' ;;\n"
                             "  disable) rm -f '" + wants + "/" + socket + "' ;;\n"
                             "  is-active) " + (keepsListening ? "exit 0" : "[ -e '" + wants + "/" + socket + "' ] || exit 3") + " ;;\n"
                             "esac\n");
        // The script has a fixed path, so a later call of agent() in the same test also changes
        // what services made earlier will run.
        return SystemdAgentService({bundle(), agentPlistName, units(), (scratch_ / "systemctl").string()});
    }

    TemporaryDirectory scratch_;
};

TEST_F(SystemdAgent, TurnOffSucceedsWhenUnregisterSucceeds) {
    SystemdAgentService service = agent();
    // Registration has to come first, so that there are unit files and a link for the turn-off to
    // remove.
    ASSERT_TRUE(service.registerService().succeeded());
    EXPECT_EQ(service.status(), agent_status::enabled);

    TurnOffOutcome outcome = turnOffAgent(service);
    EXPECT_EQ(outcome.line, "Halvorine Helper is off.");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.problem, "");
    // The service object is the same as before, so its status must follow what is on disk and what
    // systemctl answers, not a remembered value.
    EXPECT_EQ(service.status(), agent_status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(units() / "lab.orvik.halvorine.helper.agent.socket"));
    EXPECT_FALSE(std::filesystem::exists(units() / "lab.orvik.halvorine.helper.agent.service"));
}

TEST_F(SystemdAgent, TurnOffReportsTheSystemsOwnMessageWhenTheAgentStaysOn) {
    // Nothing is registered here. The agent counts as on because is-active keeps answering 0 after
    // disable has failed, and that makes the failure's text the reported line.
    SystemdAgentService service = agent("disable", "Failed to disable unit: Access denied", true);
    TurnOffOutcome outcome = turnOffAgent(service);
    EXPECT_EQ(outcome.line, "Halvorine Helper: Failed to disable unit: Access denied");
    EXPECT_EQ(outcome.exitStatus, 1);
}

// The signal is named in the line either way; what the script wrote to standard error before it
// died is added after a colon, if there was something.
TEST_F(SystemdAgent, ASystemctlKilledBySignalIsNamedAsSuch) {
    struct {
        const char* script;
        // The script kills its own shell through $$, so the process that dies is the one started
        // as systemctl.
        const char* line;
    } cases[] = {
        {"kill -KILL $$\n", "Halvorine Helper: systemctl was killed by signal 9 (SIGKILL)."},
        {"echo 'Failed to connect to bus: No medium found' >&2\nkill -KILL $$\n",
         "Halvorine Helper: systemctl was killed by signal 9 (SIGKILL): Failed to connect to bus: No medium found"},
    };
    for (const auto& c : cases) {
        testing::writeScript(scratch_ / "systemctl", c.script);
        // Built directly and not with agent(), which would overwrite the script just written.
        SystemdAgentService service({bundle(), agentPlistName, units(), (scratch_ / "systemctl").string()});
        TurnOffOutcome outcome = turnOffAgent(service);
        EXPECT_EQ(outcome.line, c.line) << c.script;
        EXPECT_EQ(outcome.exitStatus, 1);
    }
}

// Where no manager can be reached the files still go; whether the agent is off is then said by
// the status, and what to do about it on standard error.
TEST_F(SystemdAgent, TurnOffWithoutAManagerSaysWhatItDidAndWhatToDo) {
    // The two rows differ in whether unit files exist beforehand. With files, a manager may still
    // hold the socket, so the status is 1 and the problem text says how to be sure. Without files
    // the agent is reported off with status 0, and the problem text just mentions the unreachable
    // manager.
    struct {
        const char* name;
        bool registered;
        const char* line;
        int exitStatus;
        const char* problem;
    } cases[] = {
        {"registered", true,
         "Halvorine Helper: Removed the agent's unit files, but no systemd user manager could be reached (Failed to "
         "connect to bus: No medium found) to stop the agent: a manager that still has its socket may start it until that "
         "manager reloads its units or you log in again.",
         1, "To be sure it is off now, run halvorine-helper --turn-off again from your desktop session, or log out and in again."},
        {"nothingOfOurs", false, "Halvorine Helper is off.", 0,
         "No systemd user manager could be reached (Failed to connect to bus: No medium found); none of the agent's unit "
         "files are in UNITS."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, since the second row depends on finding no unit
        // files.
        std::filesystem::remove_all(units());
        if (c.registered) {
            // Must run before the unreachable service is made: both use the same script path, and
            // registering needs the version that answers.
            ASSERT_TRUE(agent().registerService().succeeded());
        }
        SystemdAgentService unreachable = agent("", "Failed to connect to bus: No medium found", false, true);
        TurnOffOutcome outcome = turnOffAgent(unreachable);
        EXPECT_EQ(outcome.line, c.line);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
        std::string problem = c.problem;
        // UNITS stands for the units folder, whose path is known only at run time; 5 is the length
        // of that word. A text without it is compared as it is.
        if (size_t at = problem.find("UNITS"); at != std::string::npos) problem.replace(at, 5, units().string());
        EXPECT_EQ(outcome.problem, problem);
        EXPECT_FALSE(std::filesystem::exists(units() / "lab.orvik.halvorine.helper.agent.socket"));
        EXPECT_FALSE(std::filesystem::exists(units() / "lab.orvik.halvorine.helper.agent.service"));
    }
}

TEST_F(SystemdAgent, MissingSystemctlIsAFailureNotACrash) {
    // No file exists at this path, so starting the command itself fails.
    SystemdAgentService service({bundle(), agentPlistName, units(), (scratch_ / "no-such-systemctl").string()});
    TurnOffOutcome outcome = turnOffAgent(service);
    EXPECT_EQ(outcome.exitStatus, 1);
    // Only the prefix is checked, which leaves the wording after it free.
    EXPECT_THAT(outcome.line, ::testing::StartsWith("Halvorine Helper: "));
}

TEST_F(SystemdAgent, UnitsComeFromTheAgentPropertyList) {
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    std::string socket = testing::readFile(units() / "lab.orvik.halvorine.helper.agent.socket");
    std::string serviceUnit = testing::readFile(units() / "lab.orvik.halvorine.helper.agent.service");
    // MatchesRegex must match the whole text, so the pattern allows anything before and after the
    // two ListenStream lines, which have to be adjacent. The ten-character prefix is checked by
    // form alone; the names themselves are compared in the next test. systemd replaces %t with the
    // runtime directory.
    EXPECT_THAT(socket, ::testing::MatchesRegex("(.|\n)*ListenStream=%t/[A-Z0-9]{10}\\.halvorine\\.helper\n"
                                                "ListenStream=%t/[A-Z0-9]{10}\\.halvorine\\.helper\n(.|\n)*"));
    EXPECT_THAT(socket, ::testing::HasSubstr("WantedBy=sockets.target"));
    // The bundle path has a space; it must stay one argument.
    // The program's path taken literally, then the same as argv[0].
    std::string program = "\"" + bundle().string() + "/Contents/MacOS/halvorine-helper\"";
    EXPECT_THAT(serviceUnit, ::testing::HasSubstr("ExecStart=@" + program + " " + program + " \"--agent\"\n"));
}

// The units must be ones the user manager accepts, name the manual page the package installs,
// and listen where the agent binds by itself.
TEST_F(SystemdAgent, GeneratedUnitsVerifyAndNameTheAgentsSocketPaths) {
    SystemdAgentService service = agent();
    ASSERT_TRUE(service.registerService().succeeded());
    std::filesystem::create_directories(bundle() / "Contents" / "MacOS");
    // The verification also looks at the program named in ExecStart, so something executable must
    // exist at that path.
    std::filesystem::create_symlink(testing::helperExecutable(), bundle() / "Contents" / "MacOS" / "halvorine-helper");
    std::filesystem::path runtime = scratch_ / "runtime";
    std::filesystem::create_directories(runtime);
    // A runtime directory has to be accessible to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // The page as the package installs it, where man finds it.
    std::filesystem::create_directories(scratch_ / "man" / "man1");
    std::filesystem::create_symlink(testing::sourceDirectory() / "packaging" / "halvorine-helper.1",
                                    scratch_ / "man" / "man1" / "halvorine-helper.1");
    // The environment is spelled out, so the result does not depend on the session running the
    // tests, and MANPATH leads man to the page linked above.
    testing::CommandResult verify = testing::runCommand(
        "/usr/bin/systemd-analyze", {"verify", "--user", (units() / "lab.orvik.halvorine.helper.agent.socket").string()},
        {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin", "MANPATH=" + (scratch_ / "man").string()});
    EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    // A warning can appear without a failing exit status, so the output must be empty as well.
    EXPECT_EQ(verify.err, "");
    std::string socket = testing::readFile(units() / "lab.orvik.halvorine.helper.agent.socket");
    // Ties the generated unit to the program's own list of names: a name added there but not in
    // the property list fails here.
    for (const std::string& name : machServiceNames()) {
        EXPECT_THAT(socket, ::testing::HasSubstr("ListenStream=%t/" + name + "\n"));
    }
}

TEST_F(SystemdAgent, StatusIsNotFoundWithoutAPropertyList) {
    // agent() still works afterwards, because its script lies beside the bundle and not in it.
    std::filesystem::remove_all(bundle());
    EXPECT_EQ(agent().status(), agent_status::notFound);
    EXPECT_FALSE(agent().registerService().succeeded());
}

// The real program with the machine's own systemctl: one of the two lines, and on standard error
// at most one line of its own.
TEST(TurnOffCommand, PrintsOneOfTheTwoLinesWithTheMatchingStatus) {
    TemporaryDirectory home;
    std::vector<std::string> environment = testing::inheritedEnvironment();
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    testing::CommandResult result =
        testing::runCommand(testing::helperExecutable().string(), {"--turn-off"}, environment);
    if (!result.err.empty()) {
        EXPECT_THAT(result.err, ::testing::MatchesRegex("halvorine-helper: [^\n]+\n"));
    }
    // Either outcome is accepted, since it depends on whether the machine has a user manager to
    // reach. What must hold is that status 0 comes with the "is off" line and status 1 with a
    // one-line reason.
    if (result.exitStatus == 0) {
        EXPECT_EQ(result.out, "Halvorine Helper is off.\n");
    } else {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_THAT(result.out, ::testing::MatchesRegex("Halvorine Helper: [^\n]+\n"));
    }
}

}  // namespace
}  // namespace halvorine
