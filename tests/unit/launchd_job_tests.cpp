#include "exec/launchd_job.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "platform/property_list.h"
#include "text/text.h"
#include "tests/support/process_census.h"
#include "platform/temporary_directory.h"
#include "tests/support/run_command.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <ostream>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// One row of the table: `print` is the complete text of a print answer, `exited` the verdict
// expected from it. The name doubles as the test's suffix, so it must be unique and made of
// letters and digits.
struct ExitCase {
    const char* name;
    std::string print;
    bool exited;
};

// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in the
// type's namespace. Without it a failing row would be reported as a dump of the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class JobHasExited : public ::testing::TestWithParam<ExitCase> {};

// The text `state = running` rules out an exit wherever it stands, even inside `substate =
// running` or after the exit line. Otherwise the first `last exit code` line with an equals sign
// decides alone: an unreadable value there gives false, even if a later line holds a good number.
TEST_P(JobHasExited, ReadsTheFirstLastExitCodeLine) { EXPECT_EQ(jobHasExited(GetParam().print), GetParam().exited); }

// A value is trimmed, a no-break space included, and cut at its first space: `78 EX_CONFIG` leaves
// `78` and counts, while `78: EX_CONFIG` leaves `78:` and does not. A tab makes no cut, so `5\tx`
// fails as a whole. The overflow row is one more than the largest signed 64-bit number. The
// no-break space literal is split in two because the digit 5 would otherwise be read as part of
// the hex escape.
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

// The label names the job's definition, output and state files, so two calls in a row must not
// give the same one. The fixed prefix is 31 characters long and the hex part 8, which makes 39.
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
        // The stand-in's state stays in a runtime directory of this test alone.
        ::mkdir(runtime().c_str(), 0700);
        environment_.set("XDG_RUNTIME_DIR", runtime().c_str());
        useLaunchctl("exec '" + testing::launchctlStandIn() + "' \"$@\"\n");
    }

    std::filesystem::path jobs() const { return dir_ / "jobs"; }
    std::filesystem::path runtime() const { return dir_ / "runtime"; }

    // The launchctl the runner calls: logs its arguments, keeps a copy of each definition, then `body`.
    void useLaunchctl(const std::string& body) {
        // `$*` joins the arguments with spaces, which gives one log line for each command, and the
        // append keeps them in order. In `bootstrap gui/UID PATH` the third argument is the
        // definition; it is copied at that moment because the runner removes its own file before
        // it returns. Logging comes before `body`, so a body that fails or execs is still logged.
        // A test may call this again before its run to swap the behaviour.
        testing::writeScript(dir_ / "launchctl", "echo \"$*\" >> '" + (dir_ / "log").string() + "'\n"
                                                 "if [ \"$1\" = bootstrap ]; then cp \"$3\" '" + (dir_ / "definition.plist").string() + "'; fi\n" + body);
    }

    // Points the runner at the wrapper, so the system's own launchctl is never called through
    // these settings. A test that expects the deadline to run out takes at least that long, which
    // is why some pass a shorter one.
    LaunchdJobSettings settings(std::chrono::duration<double> deadline = 4.0s) const {
        return LaunchdJobSettings{(dir_ / "launchctl").string(), jobs(), deadline};
    }

    // The counter gives each script a path of its own (tool1, tool2), so a second call does not
    // overwrite the first tool.
    std::string tool(const std::string& body) {
        std::filesystem::path path = dir_ / ("tool" + std::to_string(++tools_));
        testing::writeScript(path, body);
        return path.string();
    }

    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        // The text needs a name of its own: splitLines returns views into it, and a temporary
        // would be gone before the loop read them. Each line is copied into a string for the same
        // reason, as the log dies on return.
        std::string log = testing::readFile(dir_ / "log");
        for (std::string_view line : splitLines(log)) lines.emplace_back(line);
        return lines;
    }

    // Covers the definition and the output file alike, since the runner places both in this one
    // directory under the job's label.
    void expectNoJobFiles() const {
        EXPECT_TRUE(std::filesystem::is_empty(jobs())) << "job files left behind";
    }

    // After a bootout the stand-in keeps no state for the job's label.
    void expectNoJobState() const {
        // Takes the label from behind the last slash of the target, so `bootout gui/501/LABEL`
        // gives `LABEL`. Only booted-out jobs are looked up: a run that sent no bootout passes
        // here, and has to be caught by a check of the log.
        for (const std::string& command : commands()) {
            if (!command.starts_with("bootout ")) continue;
            std::string label = command.substr(command.rfind('/') + 1);
            EXPECT_FALSE(std::filesystem::exists(runtime() / "launchd" / (label + ".job")));
        }
    }

    // Members are destroyed in reverse order, so the environment object goes first, while the
    // directory its variable points into is still there.
    TemporaryDirectory dir_;
    testing::ScopedEnvironment environment_;
    int tools_ = 0;
};

// launchctl keeps its state in the private directory its caller sees: were it to use the /tmp
// fallback instead, another user holding that name would silently empty every job's answer.
TEST_F(LaunchdJob, LaunchctlKeepsTheJobStateInTheCallersRuntimeDirectory) {
    std::filesystem::path seen = dir_ / "seen";
    // The job has to read the state itself, because the record is gone after the bootout. If the
    // state were kept elsewhere, the pattern would match nothing in this directory and `seen`
    // would lack the program line.
    std::string reader = tool("/bin/cat '" + (runtime() / "launchd").string() + "'/*.job > '" + seen.string() + "'\necho ok\n");
    EXPECT_EQ(runAsLaunchdJob(reader, {}, settings()), "ok\n");
    EXPECT_THAT(testing::readFile(seen), ::testing::HasSubstr("program " + reader + "\n"));
    expectNoJobState();
}

TEST_F(LaunchdJob, ReturnsTheJobsOutputUntrimmedAndCleansUp) {
    // The leading space and the final line feed would both be lost to any trimming, so this one
    // value checks both ends.
    EXPECT_EQ(runAsLaunchdJob(tool("printf ' a\\n'\n"), {}, settings()), " a\n");
    std::vector<std::string> log = commands();
    // The smallest complete run is three commands: bootstrap, one print and bootout. More prints
    // may come in between, depending on how soon the job is seen to have exited, so the test looks
    // at the first two and the last.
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
    // Reads the wrapper's copy, since the runner's own file has been removed by now.
    PropertyList definition = readPropertyListFile(dir_ / "definition.plist");
    ASSERT_TRUE(plistIsDictionary(definition.get()));
    // The count and the seven lookups below belong together: the lookups show that these keys are
    // there, the count that no other key is. A new key in the definition needs a change in both
    // places.
    EXPECT_EQ(plist_dict_get_size(definition.get()), 7u);
    std::string label = *plistString(plistDictValue(definition.get(), "Label"));
    plist_t arguments = plistDictValue(definition.get(), "ProgramArguments");
    ASSERT_EQ(plist_array_get_size(arguments), 4u);
    // The tool's own path comes first and its arguments follow unchanged, so three arguments make
    // an array of four.
    std::vector<std::string> expected = {netstat, "-anv", "-p", "tcp"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(plistString(plist_array_get_item(arguments, i)), expected[i]);
    EXPECT_EQ(plistBool(plistDictValue(definition.get(), "RunAtLoad")), true);
    EXPECT_EQ(plistBool(plistDictValue(definition.get(), "KeepAlive")), false);
    // The output file shares the label with the definition, which ties the two together for the
    // cleanup.
    EXPECT_EQ(plistString(plistDictValue(definition.get(), "StandardOutPath")), (jobs() / (label + ".out")).string());
    EXPECT_EQ(plistString(plistDictValue(definition.get(), "StandardErrorPath")), "/dev/null");
    plist_t environment = plistDictValue(definition.get(), "EnvironmentVariables");
    EXPECT_EQ(plist_dict_get_size(environment), 2u);
    EXPECT_EQ(plistString(plistDictValue(environment, "LANG")), "C");
    EXPECT_EQ(plistString(plistDictValue(environment, "LC_ALL")), "C");
}

TEST_F(LaunchdJob, JobRunsWithExactlyTheDefinitionsEnvironment) {
    // `env` prints whatever it was given, so the exact match also shows that nothing leaks in from
    // the test process, such as the runtime directory variable set in SetUp.
    EXPECT_EQ(runAsLaunchdJob("/usr/bin/env", {}, settings()), "LANG=C\nLC_ALL=C\n");
}

TEST_F(LaunchdJob, NonExecutableToolWritesNothingAndRunsNoLaunchctl) {
    // Mode 0644 has no execute bit. The wrapper writes its log before it does anything else, so a
    // missing log proves that launchctl was not started.
    testing::writeFile(dir_ / "plain", "echo hi\n", 0644);
    EXPECT_EQ(runAsLaunchdJob((dir_ / "plain").string(), {}, settings()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
    expectNoJobFiles();
}

TEST_F(LaunchdJob, UnwritableDefinitionRunsNoLaunchctl) {
    LaunchdJobSettings unwritable = settings();
    // The tool is a proper one here, so the missing directory is the single reason for the run to
    // fail, and it must fail before the first command.
    unwritable.temporaryDirectory = dir_ / "no-such-directory";
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, unwritable), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

// `expected` is empty where the run must give no text at all, which is not the same as giving an
// empty string.
struct JobOutcomeCase {
    const char* name;
    std::string tool;
    std::optional<std::string> expected;
};

void PrintTo(const JobOutcomeCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the GoogleTest base class, so the parameter comes in through
// the interface class; TestWithParam would bring in that base a second time.
class LaunchdJobOutcome : public LaunchdJob, public ::testing::WithParamInterface<JobOutcomeCase> {};

TEST_P(LaunchdJobOutcome, GivesTextOrNothingAndAlwaysBootsOutAndCleansUp) {
    // The deadline is cut to 1.5 seconds because the row that never exits uses all of it.
    EXPECT_EQ(runAsLaunchdJob(tool(GetParam().tool), {}, settings(1.5s)), GetParam().expected);
    EXPECT_THAT(commands().back(), ::testing::StartsWith("bootout "));
    expectNoJobFiles();
    expectNoJobState();
}

// The tool's end does not decide the result: status 3 and a SIGKILL both still give the text
// written before. The text does: blank output, or the byte 0xFF (octal 377), which cannot occur in
// UTF-8, gives nothing. The row that never exits has written `started`, yet loses it, because text
// counts only once the job is seen to have exited.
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
    // `$$` is the shell's pid and `exec` keeps it, so the marker names the very process that goes
    // on sleeping.
    EXPECT_EQ(runAsLaunchdJob(tool("echo $$ > " + marker + "\nexec sleep 60\n"), {}, settings()), std::nullopt);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the whole deadline was waited out; the upper one leaves two
    // seconds for starting the job and booting it out.
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 6s);
    pid_t job = std::stoi(testing::readFile(marker));
    // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists
    // for this call, so the job must have been reaped as well as killed.
    EXPECT_NE(::kill(job, 0), 0) << "the job still runs after its bootout";
    expectNoJobFiles();
    expectNoJobState();
}

TEST_F(LaunchdJob, StrayChildrenOfAJobDoNotOutliveIt) {
    std::string marker = (dir_ / "stray").string();
    // The tool puts a sleep in the background, records its pid from `$!` and exits at once. The
    // run must therefore return `done` without waiting for the child, and the child must end all
    // the same.
    EXPECT_EQ(runAsLaunchdJob(tool("/bin/sleep 60 &\necho $! > " + marker + "\necho done\n"), {}, settings()), "done\n");
    pid_t stray = std::stoi(testing::readFile(marker));
    // The child may still be dying when the run returns, so its end is polled for up to three
    // seconds instead of being asked for once.
    auto until = std::chrono::steady_clock::now() + 3s;
    while (::kill(stray, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(stray, 0), 0) << "a process the job left behind still runs";
}

TEST_F(LaunchdJob, BootstrapYieldingNothingSendsNoBootout) {
    // This body answers any command with one byte that is not UTF-8 and exits with status 0. The
    // unreadable answer alone makes the runner give up after bootstrap, before it prints or boots
    // out.
    useLaunchctl("printf '\\377'\n");
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, settings()), std::nullopt);
    EXPECT_EQ(commands().size(), 1u);
    expectNoJobFiles();
}

TEST_F(LaunchdJob, RejectedBootstrapWaitsForTheDeadlineThenBootsOut) {
    // Unlike an unreadable answer, this one is plain text with a failing status, and the runner
    // carries on. Each print then fails without an exit line, so the half-second deadline ends the
    // wait and the bootout is still sent.
    useLaunchctl("if [ \"$1\" = bootstrap ]; then echo 'Bootstrap failed: 5: Input/output error'; exit 5; fi\n"
                 "if [ \"$1\" = print ]; then echo 'Could not find service' >&2; exit 113; fi\n");
    EXPECT_EQ(runAsLaunchdJob(tool("echo hi\n"), {}, settings(0.5s)), std::nullopt);
    EXPECT_EQ(commands().front().substr(0, 10), "bootstrap ");
    EXPECT_THAT(commands().back(), ::testing::StartsWith("bootout "));
    expectNoJobFiles();
}

// Folder names are whatever bytes the user's folders hold; the stand-in's answer stays readable.
TEST_F(LaunchdJob, AJobFolderWhoseNameIsNotUtf8) {
    // The byte 0xFF cannot occur in UTF-8, so a path copied raw into an answer would make that
    // answer unreadable as text. The folder stands beside the fixture's usual one and is checked
    // for leftovers on its own.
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

// The tool given here is never run: the text comes from the wrapper. `${3%.plist}.out` turns
// `DIR/LABEL.plist` into `DIR/LABEL.out`, the file the runner reads. The nested `state = active`
// must not be taken for a running job, and the exit line after it settles the matter.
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
    // The job sleeps for 30 seconds, far longer than the commands below need, so it is there until
    // the bootout ends it.
    testing::writeFile(definition, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
                                       "</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>30</string>"
                                       "</array><key>RunAtLoad</key><true/></dict></plist>");
    // The label would lead out of the state directory if it were used as a file name, and the
    // definition names no program either.
    testing::writeFile(dir / "bad.plist", "<plist><dict><key>Label</key><string>../escape</string></dict></plist>");

    auto run = [](const std::vector<std::string>& arguments) {
        return testing::runCommand(testing::launchctlStandIn(), arguments).exitStatus;
    };
    // The order of these checks matters. Before the first good bootstrap the label is unknown, so
    // print and bootout must fail; after it, the same bootstrap is a duplicate and must fail;
    // after the bootout the label is unknown again. The first check uses the good definition, so
    // the other user's domain is the one cause of its refusal.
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
    // The link is planted at the exact path the definition names for output, before the job
    // starts. Opening that path in the ordinary way would write into the victim.
    std::filesystem::create_symlink(victim, dir / "jobs" / (label + ".out"));
    testing::writeFile(dir / "job.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
                           "</string><key>ProgramArguments</key><array><string>/bin/echo</string><string>overwritten</string>"
                           "</array><key>RunAtLoad</key><true/><key>StandardOutPath</key><string>" +
                           (dir / "jobs" / (label + ".out")).string() + "</string></dict></plist>");
    std::string uid = std::to_string(::getuid());
    ASSERT_EQ(testing::runCommand(testing::launchctlStandIn(), {"bootstrap", "gui/" + uid, (dir / "job.plist").string()}).exitStatus, 0);
    // Gives the job time to run its echo. A check made straight after the bootstrap could pass
    // just because nothing had been written yet.
    std::this_thread::sleep_for(300ms);
    testing::runCommand(testing::launchctlStandIn(), {"bootout", "gui/" + uid + "/" + label});
    EXPECT_EQ(testing::readFile(victim), "precious\n");
}

// ---- Hostile values, in a PID namespace of its own ----

// A job definition in the binary format, which carries every character a string may hold.
void writeDefinition(const std::filesystem::path& path, const std::string& label, const std::vector<std::string>& program,
                     bool runAtLoad, const std::string& standardOutPath = "/dev/null") {
    // This object owns the whole tree. Each node handed to a dictionary or array belongs to it
    // from then on, so the nodes made below are not freed one by one.
    PropertyList definition(plist_new_dict());
    plist_dict_set_item(definition.get(), "Label", plist_new_string(label.c_str()));
    plist_t arguments = plist_new_array();
    for (const std::string& argument : program) plist_array_append_item(arguments, plist_new_string(argument.c_str()));
    plist_dict_set_item(definition.get(), "ProgramArguments", arguments);
    plist_dict_set_item(definition.get(), "RunAtLoad", plist_new_bool(runAtLoad ? 1 : 0));
    plist_dict_set_item(definition.get(), "StandardOutPath", plist_new_string(standardOutPath.c_str()));
    // The library allocates the buffer, so it has to be given back with the library's own call.
    // The length goes into the string explicitly because the binary format may hold zero bytes, at
    // which a plain C string would stop.
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(definition.get(), &bytes, &length);
    testing::writeFile(path, std::string(bytes, length));
    plist_to_bin_free(bytes);
}

bool pidNamespacesPermitted() {
    // A function-local static runs the trial once per process and keeps its answer. The trial uses
    // the same flags as the real runs, so it fails where they would. `--fork` is needed because a
    // new PID namespace takes in the caller's children, not the caller itself.
    static const bool permitted =
        testing::runCommand("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/true"}).exitStatus == 0;
    return permitted;
}

// Runs `sh -c SCRIPT ARGUMENTS...` as PID 1 of a PID namespace of its own, with a /proc to
// match: a stand-in that signals every process it may (kill(-1)) reaches nothing outside, and
// everything left inside ends with the namespace.
testing::CommandResult runInOwnPidNamespace(const std::string& script, const std::vector<std::string>& arguments,
                                            const std::filesystem::path& runtime) {
    std::vector<std::string> command = {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::runCommand("/usr/bin/unshare", command, {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.string()},
                               std::chrono::seconds(60));
}

// This expands to an `if` without braces, so use it as a statement of its own in a test's body,
// never directly before an `else`.
#define SKIP_WITHOUT_PID_NAMESPACES()                                                                          \
    if (!pidNamespacesPermitted())                                                                             \
    HALVORINE_SKIP_UNLESS_CI("a PID namespace of its own is not permitted here (needs root, or unshare of a user namespace)")

// A sentinel process beside the job, which nothing may signal, then the three commands; each
// reports "COMMAND STATUS" on a line of its own, "sentinel alive" comes last when it lived.
constexpr const char* bootstrapPrintBootoutScript = R"(
/bin/sleep 60 & sentinel=$!
"$0" bootstrap "gui/$1" "$2"; status=$?; echo "bootstrap $status"
[ $status = 0 ] && /bin/sleep 0.3
"$0" print "gui/$1/$3"; echo "print $?"
"$0" bootout "gui/$1/$3"; echo "bootout $?"
/bin/sleep 0.2
kill -0 $sentinel 2>/dev/null && echo "sentinel alive"
kill $sentinel
)";

// The place in a job's description where the odd value goes. An argument must be accepted and
// arrive unchanged; the other four must be refused.
enum class HostileField { definitionPath, programPath, standardOutPath, argument, label };

// A string and not a char, because CR LF is two characters and the Unicode breaks take two or
// three bytes in UTF-8.
struct HostileCharacter {
    const char* name;
    std::string bytes;
};

// These words also form the first half of the generated test names, so they may hold letters and
// digits only.
std::string fieldName(HostileField field) {
    switch (field) {
    case HostileField::definitionPath: return "definitionPath";
    case HostileField::programPath: return "programPath";
    case HostileField::standardOutPath: return "standardOutPath";
    case HostileField::argument: return "argument";
    case HostileField::label: return "label";
    }
    // Reached only for a value outside the enumerators, and keeps the function from ending without
    // a result.
    return "unknown";
}

void PrintTo(const HostileCharacter& character, std::ostream* os) { *os << character.name; }
void PrintTo(HostileField field, std::ostream* os) { *os << fieldName(field); }

// The parameter is a tuple because Combine delivers one. GoogleTest prints a tuple element by
// element, so it uses both overloads above.
class LaunchctlHostileValue : public ::testing::TestWithParam<std::tuple<HostileField, HostileCharacter>> {};

// A value that would write "pid 1" into the state and "pid = 1" into print's answer, were the
// break honoured: recorded values are refused, arguments reach the job exactly, and the
// sentinel beside the job lives through the bootout.
TEST_P(LaunchctlHostileValue, IsRefusedOrPassedExactlyAndSignalsNothingElse) {
    SKIP_WITHOUT_PID_NAMESPACES();
    auto [field, character] = GetParam();
    const std::string& c = character.bytes;
    // With a line feed as the character this becomes the four lines `a`, `pid 1`, `<tab>pid = 1`
    // and `b`; the middle two imitate a line of the state file and a line of print's answer.
    std::string hostile = "a" + c + "pid 1" + c + "\tpid = 1" + c + "b";
    TemporaryDirectory dir;
    std::filesystem::path runtime = dir / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    std::string label = makeJobLabel();
    std::filesystem::path definition = dir / "job.plist";
    std::filesystem::path passed = dir / "passed";
    std::vector<std::string> program = {"/bin/sleep", "30"};
    std::string output = "/dev/null";
    // Jobs never started are where a recorded pid would stand alone.
    bool runAtLoad = false;
    // One field takes the hostile value while the others keep harmless ones, so a refusal can be
    // put down to that field. This has to happen before the definition is written, since any of
    // its parts, its path included, may change here.
    switch (field) {
    case HostileField::definitionPath: definition = dir / ("job" + hostile + ".plist"); break;
    case HostileField::programPath: program = {(dir / ("tool" + hostile)).string()}; break;
    case HostileField::standardOutPath: output = (dir / ("out" + hostile)).string(); break;
    case HostileField::argument:
        // Within this inner shell `$0` is the file to write and `$1` the hostile text. `printf %s`
        // adds no line feed and interprets nothing, so the file can be compared byte for byte. The
        // job has to start for this, unlike in the other cases.
        program = {"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", passed.string(), hostile};
        runAtLoad = true;
        break;
    case HostileField::label: label += hostile; break;
    }
    writeDefinition(definition, label, program, runAtLoad, output);

    testing::CommandResult run = runInOwnPidNamespace(
        bootstrapPrintBootoutScript, {testing::launchctlStandIn(), std::to_string(::getuid()), definition.string(), label}, runtime);
    std::vector<std::string_view> lines = splitLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.back(), "sentinel alive") << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::Not(::testing::ContainsRegex("pid = 1\n"))) << run.out;
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("pid 1"))) << run.out;
    if (field == HostileField::argument) {
        EXPECT_THAT(run.out, ::testing::HasSubstr("bootstrap 0\n")) << run.err;
        EXPECT_EQ(testing::readFile(passed), hostile);
    } else {
        // A refused bootstrap must leave nothing that print could find, so both commands have to
        // fail. For a hostile label the refusal is required but its wording is left open.
        EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("bootstrap 0\n"))) << run.out;
        EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("print 0\n"))) << run.out;
        if (field != HostileField::label) {
            EXPECT_THAT(run.err, ::testing::HasSubstr("Bootstrap failed: 22: Invalid argument"));
        }
    }
    if (field != HostileField::argument) {
        EXPECT_FALSE(std::filesystem::exists(runtime / "launchd" / (label + ".job")));
    }
}

// Five fields times eleven characters make 55 tests, with names such as `label_tab`. Tab, escape
// and delete break no line, but as control characters they fall under the same rule.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchctlHostileValue,
    ::testing::Combine(::testing::Values(HostileField::definitionPath, HostileField::programPath, HostileField::standardOutPath,
                                         HostileField::argument, HostileField::label),
                       ::testing::Values(HostileCharacter{"lineFeed", "\n"}, HostileCharacter{"carriageReturn", "\r"},
                                         HostileCharacter{"carriageReturnLineFeed", "\r\n"},
                                         HostileCharacter{"verticalTab", "\v"}, HostileCharacter{"formFeed", "\f"},
                                         HostileCharacter{"nextLine", "\xC2\x85"},
                                         HostileCharacter{"lineSeparator", "\xE2\x80\xA8"},
                                         HostileCharacter{"paragraphSeparator", "\xE2\x80\xA9"},
                                         HostileCharacter{"tab", "\t"}, HostileCharacter{"escape", "\x1B"},
                                         HostileCharacter{"delete", "\x7F"})),
    [](const auto& info) { return fieldName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });

// State files the stand-in did not write as they stand: whatever pid they name, only a job it
// started, recognised by its start time in this PID namespace, is ever signalled.
struct ForgedStateCase {
    const char* name;
    std::string state;  // SENTINEL, START and PIDNS stand for the sentinel's pid, its start time and our namespace
    bool bootOut;       // else another job's bootstrap, which reaps jobs whose owner has gone
};

void PrintTo(const ForgedStateCase& c, std::ostream* os) { *os << c.name; }

class LaunchctlForgedState : public ::testing::TestWithParam<ForgedStateCase> {};

constexpr const char* forgedStateScript = R"(
/usr/bin/setsid /bin/sleep 60 & sentinel=$!
/bin/sleep 0.1
ns=$(/usr/bin/stat -L -c %d:%i /proc/self/ns/pid)
start=$(/usr/bin/cut -d' ' -f22 /proc/$sentinel/stat)
mkdir -m 0700 "$4"
printf '%s' "$2" | /bin/sed "s/SENTINEL/$sentinel/g; s/START/$start/g; s/PIDNS/$ns/g" > "$4/$3.job"
if [ "$5" = bootout ]; then "$0" bootout "gui/$1/$3"; else "$0" bootstrap "gui/$1" "$5"; fi
echo "status $?"
/bin/sleep 0.3
[ -e "$4/$3.job" ] && echo "state kept"
kill -0 $sentinel 2>/dev/null && echo "sentinel alive"
kill $sentinel
)";

TEST_P(LaunchctlForgedState, SignalsNoProcessItDidNotStart) {
    SKIP_WITHOUT_PID_NAMESPACES();
    TemporaryDirectory dir;
    std::filesystem::path runtime = dir / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    std::string label = makeJobLabel();
    std::filesystem::path other = dir / "other.plist";
    // The other job is only recorded, not started, because its RunAtLoad is false; what counts is
    // that its bootstrap looks at the jobs already there. Rows that boot out do not use it.
    writeDefinition(other, makeJobLabel(), {"/bin/true"}, false);
    testing::CommandResult run =
        runInOwnPidNamespace(forgedStateScript,
                             {testing::launchctlStandIn(), std::to_string(::getuid()), GetParam().state, label,
                              (runtime / "launchd").string(), GetParam().bootOut ? "bootout" : other.string()},
                             runtime);
    // Forged state is no error: the command must succeed and drop the record, and merely leave the
    // named process alone.
    EXPECT_THAT(run.out, ::testing::HasSubstr("status 0\n")) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("sentinel alive\n")) << run.out << run.err;
    // Booted out or reaped, the forged job is forgotten either way.
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("state kept"))) << run.out;
}

// Each sentinel row that boots out fails one check: no start time, a wrong one, or the right one
// under the foreign namespace `1:1`. The last row names an owner pid that nothing in the small
// fresh namespace has, so the other job's bootstrap must drop the record without signalling the
// sentinel.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchctlForgedState,
    ::testing::Values(
        ForgedStateCase{"pidOne", "path /x.plist\npid 1\n", true},
        ForgedStateCase{"pidOneWithItsStartTime", "path /x.plist\npidns PIDNS\nstart 0\npid 1\n", true},
        ForgedStateCase{"aGroupLeaderWithoutStartTime", "path /x.plist\npidns PIDNS\npid SENTINEL\n", true},
        ForgedStateCase{"aGroupLeaderWithAnotherStartTime", "path /x.plist\npidns PIDNS\nstart 1\npid SENTINEL\n", true},
        ForgedStateCase{"aGroupLeaderOfAnotherNamespace", "path /x.plist\npidns 1:1\nstart START\npid SENTINEL\n", true},
        ForgedStateCase{"aGoneOwnersJobThatIsNotOurs", "path /x.plist\npidns PIDNS\nowner 99999 1\nstart 1\npid SENTINEL\n",
                        false}),
    [](const auto& info) { return info.param.name; });

// ---- A killed owner ----

// Gone, or a zombie nobody has reaped yet.
bool hasEnded(pid_t pid) {
    // Opening the stat file fails once the process is gone, and then the read below fails too and
    // reports an end. Signal 0 would not do here, as it cannot tell a zombie from a running
    // process.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // search runs from the end. In `123 (sh) Z 1` the last `)` is at index 7 and the state letter
    // two further on, at 9.
    size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!hasEnded(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Asks once more after the loop, so a process that ended during the last sleep still counts as
    // ended in time.
    return hasEnded(pid);
}

// Behind the command name come the state letter and then the parent's pid. The result is 0 when
// the process is gone or its line cannot be read, which no real parent seen in this namespace
// would give.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    char state = 0;
    long parent = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

struct OwnerCase {
    const char* name;
    bool ownerKilled;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class LaunchdJobOwner : public ::testing::TestWithParam<OwnerCase> {};

// A job whose owner was killed before its bootout would hang on, with its supervisor and files,
// for ever: the next run ends it and removes them. A live owner's job is left alone.
TEST_P(LaunchdJobOwner, TheNextRunEndsOnlyJobsWhoseOwnerHasGone) {
    TemporaryDirectory dir;
    std::filesystem::path runtime = dir / "runtime";
    std::filesystem::path jobs = dir / "jobs";
    ::mkdir(runtime.c_str(), 0700);
    std::filesystem::create_directory(jobs);
    testing::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", runtime.c_str());
    std::string label = makeJobLabel();
    std::filesystem::path definition = jobs / (label + ".plist");
    std::filesystem::path output = jobs / (label + ".out");
    std::filesystem::path marker = dir / "job-pid";
    // The shell writes its pid to the marker, passed as `$0`, and then becomes the sleep under the
    // same pid. The files carry the names the runner would give them, so the later cleanup meets a
    // job like its own.
    writeDefinition(definition, label, {"/bin/sh", "-c", "echo $$ > \"$0\"; echo started; exec /bin/sleep 60", marker.string()},
                    true, output.string());

    // The owner bootstraps the job as the runner would, then stays until it is killed.
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::optional<pid_t> owner =
        spawnChild("/bin/sh", {"-c", "\"$0\" bootstrap \"gui/$1\" \"$2\" && exec /bin/sleep 60", testing::launchctlStandIn(),
                               std::to_string(::getuid()), definition.string()},
                   testing::inheritedEnvironment(), null.get(), null.get());
    ASSERT_TRUE(owner);
    // Waits for content and not just for the file, because the redirection creates it before the
    // echo fills it.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         testing::readFile(marker).empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    std::string recorded = testing::readFile(marker);
    ASSERT_FALSE(recorded.empty()) << "the job never started";
    pid_t job = std::stoi(recorded);
    // The parent must be looked up while the job lives, since it cannot be read afterwards. A
    // result of 0 would mean an unreadable line and 1 a job already handed to init, so the check
    // below demands more than 1.
    pid_t supervisor = parentOf(job);
    ASSERT_GT(supervisor, 1);
    std::filesystem::path state = runtime / "launchd" / (label + ".job");
    ASSERT_TRUE(std::filesystem::exists(state));

    if (GetParam().ownerKilled) {
        ::kill(*owner, SIGKILL);
        // Reaps the owner, which would otherwise stay a zombie with its /proc entry still in
        // place. SIGKILL gives it no chance to boot the job out first.
        waitForChild(*owner);
    }
    testing::writeScript(dir / "next", "echo ok\n");
    EXPECT_EQ(runAsLaunchdJob((dir / "next").string(), {}, LaunchdJobSettings{testing::launchctlStandIn(), jobs}), "ok\n");

    if (GetParam().ownerKilled) {
        EXPECT_TRUE(endsWithin(job, 3s)) << "the job of a killed owner still runs";
        EXPECT_TRUE(endsWithin(supervisor, 3s)) << "its supervisor still runs";
        EXPECT_FALSE(std::filesystem::exists(state));
        // Empty means that the old job's two files are gone and that the new run has removed its
        // own as well.
        EXPECT_TRUE(std::filesystem::is_empty(jobs)) << "its definition or output file was left behind";
    } else {
        EXPECT_FALSE(hasEnded(job));
        EXPECT_FALSE(hasEnded(supervisor));
        EXPECT_TRUE(std::filesystem::exists(state));
        EXPECT_TRUE(std::filesystem::exists(definition));
        EXPECT_TRUE(std::filesystem::exists(output));
        // With a live owner nothing has ended the job, so the test does it, or the sleeps would
        // outlast it.
        testing::runCommand(testing::launchctlStandIn(), {"bootout", "gui/" + std::to_string(::getuid()) + "/" + label});
        ::kill(*owner, SIGKILL);
        waitForChild(*owner);
        EXPECT_TRUE(endsWithin(job, 3s));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchdJobOwner,
                         ::testing::Values(OwnerCase{"ownerKilled", true}, OwnerCase{"ownerAlive", false}),
                         [](const auto& info) { return info.param.name; });

// ---- Why no private directory can be had ----

constexpr uid_t otherUser = 65534;

// `prepare` is a function because the table is built before any test runs, while the directories
// can be made only inside the scratch directory of a running one.
struct ProblemCase {
    const char* name;
    // Prepares the scratch directory; gives the runtime directory to try (or nothing) and the fallback.
    std::function<std::pair<std::optional<std::string>, std::filesystem::path>(const std::filesystem::path& scratch)> prepare;
    std::vector<std::string> said;  // empty: no problem
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

class PrivateDirectoryProblem : public ::testing::TestWithParam<ProblemCase> {};

// The text is said exactly when no directory is chosen, on one line, and names the reasons.
TEST_P(PrivateDirectoryProblem, SaysWhyExactlyWhenNoDirectoryIsChosen) {
    TemporaryDirectory scratch;
    auto [runtime, fallback] = GetParam().prepare(scratch.path());
    // A null pointer stands for a variable that is not set. Otherwise it points into `runtime`,
    // which must outlive both calls below.
    const char* runtimeText = runtime ? runtime->c_str() : nullptr;
    uid_t me = ::getuid();
    std::optional<std::string> problem = privateDirectoryProblem(runtimeText, fallback, me);
    // Both functions must agree on the same input: either a directory is chosen or a reason is
    // given, never both and never neither.
    EXPECT_EQ(problem.has_value(), !choosePrivateDirectory(runtimeText, fallback, me).has_value());
    if (GetParam().said.empty()) {
        EXPECT_EQ(problem, std::nullopt);
        return;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(splitLines(*problem).size(), 1u) << *problem;
    // The line count above also covers the Unicode separators; this check adds that no ASCII break
    // is left even at the very end, where splitting may not show it.
    EXPECT_EQ(problem->find_first_of("\r\n\v\f"), std::string::npos);
    EXPECT_THAT(*problem, ::testing::StartsWith("No private temporary directory"));
    for (const std::string& part : GetParam().said) EXPECT_THAT(*problem, ::testing::HasSubstr(part));
}

std::filesystem::path madeDirectory(const std::filesystem::path& path, mode_t mode, uid_t owner) {
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);
    // `mkdir` filters its mode through the umask, so the chmod before this sets the exact bits;
    // under a umask of 077 a requested 0755 would otherwise come out as 0700. The owner changes
    // last, because after giving the directory away an unprivileged caller could no longer set its
    // mode.
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
}

// In the failing rows the directories are spoiled in one way each, so the expected text can be
// tied to that one reason. The rows without expected text have a usable directory, and no problem
// may be told.
INSTANTIATE_TEST_SUITE_P(
    Table, PrivateDirectoryProblem,
    ::testing::Values(
        ProblemCase{"runtimeDirectoryOurs",
                    [](const std::filesystem::path& s) {
                        // With the fallback in another user's hands, a result without a problem
                        // can come only from the runtime directory.
                        madeDirectory(s / "taken", 0700, otherUser);
                        return std::pair{std::optional<std::string>(madeDirectory(s / "run", 0700, ::getuid()).string()),
                                         s / "taken"};
                    },
                    {}},
        ProblemCase{"fallbackCreated",
                    [](const std::filesystem::path& s) { return std::pair{std::optional<std::string>(), s / "new"}; }, {}},
        ProblemCase{"fallbackOfAnotherUser",
                    [](const std::filesystem::path& s) {
                        return std::pair{std::optional<std::string>(), madeDirectory(s / "taken", 0700, otherUser)};
                    },
                    {"XDG_RUNTIME_DIR is not set", "taken belongs to uid 65534"}},
        ProblemCase{"fallbackOpenToOthers",
                    [](const std::filesystem::path& s) {
                        return std::pair{std::optional<std::string>(), madeDirectory(s / "open", 0755, ::getuid())};
                    },
                    {"open has mode 0755, not 0700"}},
        ProblemCase{"fallbackALink",
                    [](const std::filesystem::path& s) {
                        // The target would be acceptable by itself, with the right owner and mode,
                        // so the link is the sole ground for refusal.
                        std::filesystem::create_directory_symlink(madeDirectory(s / "real", 0700, ::getuid()), s / "link");
                        return std::pair{std::optional<std::string>(), s / "link"};
                    },
                    {"link is a symbolic link"}},
        ProblemCase{"fallbackAFile",
                    [](const std::filesystem::path& s) {
                        testing::writeFile(s / "file", "", 0600);
                        return std::pair{std::optional<std::string>(), s / "file"};
                    },
                    {"file is not a directory"}},
        ProblemCase{"fallbackCannotBeCreated",
                    [](const std::filesystem::path& s) { return std::pair{std::optional<std::string>(), s / "missing" / "x"}; },
                    {"cannot be created (No such file or directory)"}},
        ProblemCase{"runtimeDirectoryRelative",
                    [](const std::filesystem::path& s) {
                        // The fallback is taken on purpose: a rejected runtime directory is
                        // reported only when the fallback fails as well.
                        return std::pair{std::optional<std::string>("run/user"), madeDirectory(s / "taken", 0700, otherUser)};
                    },
                    {"XDG_RUNTIME_DIR (\"run/user\") is not an absolute path"}},
        ProblemCase{"runtimeDirectoryOfAnotherUser",
                    [](const std::filesystem::path& s) {
                        return std::pair{std::optional<std::string>(madeDirectory(s / "run", 0700, otherUser).string()),
                                         madeDirectory(s / "taken", 0700, otherUser)};
                    },
                    {"run belongs to uid 65534, and", "taken belongs to uid 65534."}},
        // Job paths in such a directory could never be recorded: it is passed over.
        ProblemCase{"runtimeDirectoryWithATabAndTheFallbackTaken",
                    [](const std::filesystem::path& s) {
                        return std::pair{std::optional<std::string>(madeDirectory(s / "run\ttime", 0700, ::getuid()).string()),
                                         madeDirectory(s / "taken", 0700, otherUser)};
                    },
                    {"run?time holds a control character or line break, and", "taken belongs to uid 65534."}},
        ProblemCase{"runtimeDirectoryWithATabAndTheFallbackFree",
                    [](const std::filesystem::path& s) {
                        // The same unusable runtime directory as in the row before, but now the
                        // fallback can be created, so nothing is reported.
                        return std::pair{std::optional<std::string>(madeDirectory(s / "run\ttime", 0700, ::getuid()).string()),
                                         s / "new"};
                    },
                    {}},
        ProblemCase{"namesWithLineBreaksStayOnOneLine",
                    [](const std::filesystem::path& s) {
                        // A break becomes one question mark whatever its length: the line feed and
                        // the three-byte separator turn this name into `r?un?`, and the carriage
                        // return makes the fallback `ta?ken`.
                        return std::pair{std::optional<std::string>((s / "r\nun\xE2\x80\xA8").string()),
                                         madeDirectory(s / "ta\rken", 0700, otherUser)};
                    },
                    {"r?un?", "ta?ken belongs to uid 65534"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
