#include "exec/launchd_job.h"
#include "platform/child_process.h"
#include "platform/property_list.h"
#include "text/text.h"
#include "tests/support/process_census.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

struct ExitCase {
    const char* name;
    std::string print;
    bool exited;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class JobHasExited : public ::testing::TestWithParam<ExitCase> {};

TEST_P(JobHasExited, ReadsTheFirstLastExitCodeLine) { EXPECT_EQ(jobHasExited(GetParam().print), GetParam().exited); }

INSTANTIATE_TEST_SUITE_P(
    Table, JobHasExited,
    ::testing::Values(
        ExitCase{"empty", "", false},
        ExitCase{"zero", "\tlast exit code = 0\n", true},
        ExitCase{"negative", "last exit code = -1", true},
        ExitCase{"plusSign", "last exit code = +3", true},
        ExitCase{"runningWins", "state = running\nlast exit code = 0\n", false},
        ExitCase{"runningAnywhere", "last exit code = 0\n\tsubstate = running\n", false},
        ExitCase{"notRunning", "\tstate = not running\n\tlast exit code = 78: EX_CONFIG\n", false},
        ExitCase{"neverExited", "\tlast exit code = (never exited)\n", false},
        ExitCase{"letter", "last exit code = x1", false},
        ExitCase{"digitsThenColon", "last exit code = 78:", false},
        ExitCase{"digitsThenSpaceAndText", "last exit code = 78 EX_CONFIG", true},
        ExitCase{"onlySpacesAfterEquals", "last exit code =   \nlast exit code = 2\n", false},
        ExitCase{"noEqualsSkipped", "last exit code: none\nlast exit code = 2\n", true},
        ExitCase{"tabsTrimmed", "last exit code =\t\t5\t", true},
        ExitCase{"tabInsideIsNotASeparator", "last exit code = 5\tx", false},
        ExitCase{"nbspTrimmed", "last exit code =\xC2\xA0" "5", true},
        ExitCase{"firstDecidingLineOnly", "last exit code = ?\nlast exit code = 1\n", false},
        ExitCase{"overflow", "last exit code = 9223372036854775808", false},
        ExitCase{"caseMatters", "Last Exit Code = 0", false},
        ExitCase{"unicodeLineSeparator", "x\xE2\x80\xA8last exit code = 4\xE2\x80\xA9", true},
        ExitCase{"runningBehindALineSeparator", "last exit code = 5\xE2\x80\xA8state = running", false},
        ExitCase{"carriageReturns", "state = waiting\rlast exit code = 0\r\n", true}),
    [](const auto& info) { return info.param.name; });

TEST(JobLabel, PrefixAndEightFreshLowerCaseHexDigits) {
    std::string first = makeJobLabel();
    std::string second = makeJobLabel();
    EXPECT_TRUE(std::regex_match(first, std::regex("lab\\.orvik\\.halvorine\\.helper\\.run\\.[0-9a-f]{8}"))) << first;
    EXPECT_EQ(first.size(), 39u);
    EXPECT_NE(first, second);
}

// Runs jobs through the real launchctl stand-in, behind a wrapper that logs every command.
class LaunchdJob : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(jobs());
        useLaunchctl("exec '" + testing::launchctlStandIn() + "' \"$@\"\n");
    }

    std::filesystem::path jobs() const { return dir_ / "jobs"; }

    // The launchctl the runner calls: logs its arguments, keeps a copy of each definition, then `body`.
    void useLaunchctl(const std::string& body) {
        testing::writeScript(dir_ / "launchctl", "echo \"$*\" >> '" + (dir_ / "log").string() + "'\n"
                                                 "if [ \"$1\" = bootstrap ]; then cp \"$3\" '" + (dir_ / "definition.plist").string() + "'; fi\n" + body);
    }

    LaunchdJobSettings settings(std::chrono::duration<double> deadline = 4.0s) const {
        return LaunchdJobSettings{(dir_ / "launchctl").string(), jobs(), deadline};
    }

    std::string tool(const std::string& body) {
        std::filesystem::path path = dir_ / ("tool" + std::to_string(++tools_));
        testing::writeScript(path, body);
        return path.string();
    }

    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        std::string log = testing::readFile(dir_ / "log");
        for (std::string_view line : splitLines(log)) lines.emplace_back(line);
        return lines;
    }

    void expectNoJobFiles() const {
        EXPECT_TRUE(std::filesystem::is_empty(jobs())) << "job files left behind";
    }

    // After a bootout the stand-in keeps no state for the job's label.
    void expectNoJobState() const {
        for (const std::string& command : commands()) {
            if (!command.starts_with("bootout ")) continue;
            std::string label = command.substr(command.rfind('/') + 1);
            std::string uid = std::to_string(::getuid());
            EXPECT_FALSE(std::filesystem::exists("/tmp/lab.orvik.halvorine.helper-" + uid + "/launchd/" + label + ".job"));
        }
    }

    TemporaryDirectory dir_;
    int tools_ = 0;
};

TEST_F(LaunchdJob, ReturnsTheJobsOutputUntrimmedAndCleansUp) {
    EXPECT_EQ(runAsLaunchdJob(tool("printf ' a\\n'\n"), {}, settings()), " a\n");
    std::vector<std::string> log = commands();
    ASSERT_GE(log.size(), 3u);
    std::string uid = std::to_string(::getuid());
    EXPECT_THAT(log.front(), ::testing::MatchesRegex("bootstrap gui/" + uid + " .*/jobs/lab\\.orvik\\.halvorine\\.helper\\.run\\.[0-9a-f]{8}\\.plist"));
    EXPECT_THAT(log[1], ::testing::MatchesRegex("print gui/" + uid + "/lab\\.orvik\\.halvorine\\.helper\\.run\\.[0-9a-f]{8}"));
    EXPECT_THAT(log.back(), ::testing::StartsWith("bootout gui/" + uid + "/"));
    expectNoJobFiles();
    expectNoJobState();
}

TEST_F(LaunchdJob, DefinitionHasExactlyTheSevenKeys) {
    std::string netstat = tool("echo ok\n");
    ASSERT_TRUE(runAsLaunchdJob(netstat, {"-anv", "-p", "tcp"}, settings()));
    PropertyList definition = readPropertyListFile(dir_ / "definition.plist");
    ASSERT_TRUE(plistIsDictionary(definition.get()));
    EXPECT_EQ(plist_dict_get_size(definition.get()), 7u);
    std::string label = *plistString(plistDictValue(definition.get(), "Label"));
    plist_t arguments = plistDictValue(definition.get(), "ProgramArguments");
    ASSERT_EQ(plist_array_get_size(arguments), 4u);
    std::vector<std::string> expected = {netstat, "-anv", "-p", "tcp"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(plistString(plist_array_get_item(arguments, i)), expected[i]);
    EXPECT_EQ(plistBool(plistDictValue(definition.get(), "RunAtLoad")), true);
    EXPECT_EQ(plistBool(plistDictValue(definition.get(), "KeepAlive")), false);
    EXPECT_EQ(plistString(plistDictValue(definition.get(), "StandardOutPath")), (jobs() / (label + ".out")).string());
    EXPECT_EQ(plistString(plistDictValue(definition.get(), "StandardErrorPath")), "/dev/null");
    plist_t environment = plistDictValue(definition.get(), "EnvironmentVariables");
    EXPECT_EQ(plist_dict_get_size(environment), 2u);
    EXPECT_EQ(plistString(plistDictValue(environment, "LANG")), "C");
    EXPECT_EQ(plistString(plistDictValue(environment, "LC_ALL")), "C");
}

TEST_F(LaunchdJob, JobRunsWithExactlyTheDefinitionsEnvironment) {
    EXPECT_EQ(runAsLaunchdJob("/usr/bin/env", {}, settings()), "LANG=C\nLC_ALL=C\n");
}

TEST_F(LaunchdJob, NonExecutableToolWritesNothingAndRunsNoLaunchctl) {
    testing::writeFile(dir_ / "plain", "echo hi\n", 0644);
    EXPECT_EQ(runAsLaunchdJob((dir_ / "plain").string(), {}, settings()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
    expectNoJobFiles();
}

TEST_F(LaunchdJob, UnwritableDefinitionRunsNoLaunchctl) {
    LaunchdJobSettings unwritable = settings();
    unwritable.temporaryDirectory = dir_ / "no-such-directory";
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, unwritable), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

struct JobOutcomeCase {
    const char* name;
    std::string tool;
    std::optional<std::string> expected;
};

void PrintTo(const JobOutcomeCase& c, std::ostream* os) { *os << c.name; }

class LaunchdJobOutcome : public LaunchdJob, public ::testing::WithParamInterface<JobOutcomeCase> {};

TEST_P(LaunchdJobOutcome, GivesTextOrNothingAndAlwaysBootsOutAndCleansUp) {
    EXPECT_EQ(runAsLaunchdJob(tool(GetParam().tool), {}, settings(1.5s)), GetParam().expected);
    EXPECT_THAT(commands().back(), ::testing::StartsWith("bootout "));
    expectNoJobFiles();
    expectNoJobState();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchdJobOutcome,
    ::testing::Values(JobOutcomeCase{"whitespaceOnly", "printf ' \\n\\t\\r\\n'\n", std::nullopt},
                      JobOutcomeCase{"nothing", "exit 0\n", std::nullopt},
                      JobOutcomeCase{"notUtf8", "printf '\\377'\n", std::nullopt},
                      JobOutcomeCase{"failingToolStillGivesItsText", "echo partial\nexit 3\n", "partial\n"},
                      JobOutcomeCase{"largeOutputHasNoLimit", "head -c 3000000 /dev/zero | tr '\\000' z\n",
                                     std::string(3000000, 'z')},
                      JobOutcomeCase{"neverExits", "echo started\nexec sleep 60\n", std::nullopt},
                      JobOutcomeCase{"killedBySignalStillGivesItsText", "echo x\nkill -9 $$\n", "x\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaunchdJob, AJobThatNeverExitsYieldsNothingAfterFourSecondsAndIsStopped) {
    std::string marker = (dir_ / "pid").string();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runAsLaunchdJob(tool("echo $$ > " + marker + "\nexec sleep 60\n"), {}, settings()), std::nullopt);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 6s);
    pid_t job = std::stoi(testing::readFile(marker));
    EXPECT_NE(::kill(job, 0), 0) << "the job still runs after its bootout";
    expectNoJobFiles();
    expectNoJobState();
}

TEST_F(LaunchdJob, StrayChildrenOfAJobDoNotOutliveIt) {
    std::string marker = (dir_ / "stray").string();
    EXPECT_EQ(runAsLaunchdJob(tool("/bin/sleep 60 &\necho $! > " + marker + "\necho done\n"), {}, settings()), "done\n");
    pid_t stray = std::stoi(testing::readFile(marker));
    auto until = std::chrono::steady_clock::now() + 3s;
    while (::kill(stray, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(stray, 0), 0) << "a process the job left behind still runs";
}

TEST_F(LaunchdJob, BootstrapYieldingNothingSendsNoBootout) {
    useLaunchctl("printf '\\377'\n");
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, settings()), std::nullopt);
    EXPECT_EQ(commands().size(), 1u);
    expectNoJobFiles();
}

TEST_F(LaunchdJob, RejectedBootstrapWaitsForTheDeadlineThenBootsOut) {
    useLaunchctl("if [ \"$1\" = bootstrap ]; then echo 'Bootstrap failed: 5: Input/output error'; exit 5; fi\n"
                 "if [ \"$1\" = print ]; then echo 'Could not find service' >&2; exit 113; fi\n");
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, settings(0.5s)), std::nullopt);
    EXPECT_EQ(commands().front().substr(0, 10), "bootstrap ");
    EXPECT_THAT(commands().back(), ::testing::StartsWith("bootout "));
    expectNoJobFiles();
}

// Folder names are whatever bytes the user's folders hold; the stand-in's answer stays readable.
TEST_F(LaunchdJob, AJobFolderWhoseNameIsNotUtf8) {
    std::filesystem::path folder = dir_ / "jobs\xff";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(runAsLaunchdJob(tool("echo x\n"), {}, LaunchdJobSettings{(dir_ / "launchctl").string(), folder}), "x\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// An ignored SIGCHLD survives exec; the stand-in must still see its job end.
TEST_F(LaunchdJob, ALaunchctlStartedWithChildSignalsIgnoredStillSeesTheJobEnd) {
    useLaunchctl("exec /usr/bin/env --ignore-signal=CHLD '" + testing::launchctlStandIn() + "' \"$@\"\n");
    EXPECT_EQ(runAsLaunchdJob(tool("echo x\n"), {}, settings()), "x\n");
    expectNoJobFiles();
    expectNoJobState();
}

TEST_F(LaunchdJob, OddPrintBlocksAreReadByTheirExitLine) {
    // The stand-in writes the output file itself and answers print with a block of its own.
    useLaunchctl("if [ \"$1\" = bootstrap ]; then out=\"${3%.plist}.out\"; echo from-job > \"$out\"; echo; fi\n"
                 "if [ \"$1\" = print ]; then printf 'svc = {\\n\\tendpoints = {\\n\\t\\tstate = active\\n\\t}\\n"
                 "\\tlast exit code = 0\\n}\\n'; fi\n");
    EXPECT_EQ(runAsLaunchdJob(tool("true\n"), {}, settings()), "from-job\n");
    expectNoJobFiles();
}

TEST(LaunchctlStandIn, RefusesOtherUsersDuplicatesMalformedDefinitionsAndUnknownServices) {
    TemporaryDirectory dir;
    std::string uid = std::to_string(::getuid());
    std::string label = makeJobLabel();
    std::filesystem::path definition = dir / "job.plist";
    testing::writeFile(definition, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
                                       "</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>30</string>"
                                       "</array><key>RunAtLoad</key><true/></dict></plist>");
    testing::writeFile(dir / "bad.plist", "<plist><dict><key>Label</key><string>../escape</string></dict></plist>");

    auto run = [](const std::vector<std::string>& arguments) {
        return testing::runCommand(testing::launchctlStandIn(), arguments).exitStatus;
    };
    EXPECT_NE(run({"bootstrap", "gui/" + std::to_string(::getuid() + 1), definition.string()}), 0);
    EXPECT_NE(run({"bootstrap", "gui/" + uid, (dir / "bad.plist").string()}), 0);
    EXPECT_NE(run({"print", "gui/" + uid + "/" + label}), 0);
    EXPECT_NE(run({"bootout", "gui/" + uid + "/" + label}), 0);
    EXPECT_EQ(run({"bootstrap", "gui/" + uid, definition.string()}), 0);
    EXPECT_NE(run({"bootstrap", "gui/" + uid, definition.string()}), 0);
    EXPECT_EQ(run({"print", "gui/" + uid + "/" + label}), 0);
    EXPECT_EQ(run({"bootout", "gui/" + uid + "/" + label}), 0);
    EXPECT_NE(run({"print", "gui/" + uid + "/" + label}), 0);
    EXPECT_NE(run({"frobnicate"}), 0);
}

TEST(LaunchctlStandIn, NeverFollowsALinkPlantedAtTheOutputPath) {
    TemporaryDirectory dir;
    std::filesystem::path victim = dir / "victim";
    testing::writeFile(victim, "precious\n");
    std::filesystem::create_directory(dir / "jobs");
    std::string label = makeJobLabel();
    std::filesystem::create_symlink(victim, dir / "jobs" / (label + ".out"));
    testing::writeFile(dir / "job.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
                           "</string><key>ProgramArguments</key><array><string>/bin/echo</string><string>overwritten</string>"
                           "</array><key>RunAtLoad</key><true/><key>StandardOutPath</key><string>" +
                           (dir / "jobs" / (label + ".out")).string() + "</string></dict></plist>");
    std::string uid = std::to_string(::getuid());
    ASSERT_EQ(testing::runCommand(testing::launchctlStandIn(), {"bootstrap", "gui/" + uid, (dir / "job.plist").string()}).exitStatus, 0);
    std::this_thread::sleep_for(300ms);
    testing::runCommand(testing::launchctlStandIn(), {"bootout", "gui/" + uid + "/" + label});
    EXPECT_EQ(testing::readFile(victim), "precious\n");
}

}  // namespace
}  // namespace halvorine
