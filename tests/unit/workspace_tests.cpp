/*
 * Tests Workspace in two halves: finding an application bundle by its identifier, and starting the
 * program a bundle names. The lookup tests build small bundles in temporary folders and check
 * folder order, name order and the decoys that must be passed over. The launch tests start real
 * programs; the fixture's script reports through a marker file and then turns into sleep, so its
 * state can be read from /proc while it stands still. The refusal table plants decoys that would
 * touch the marker, so a wrong start shows up as a file.
 */
#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "platform/workspace.h"
#include "tests/support/process_census.h"
#include "tests/support/plist_bytes.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace halvorine {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using testing::xmlOf;

// An Info.plist dictionary of string values.
std::string infoPlist(std::initializer_list<std::pair<const char*, const char*>> strings) {
    PropertyList root(plist_new_dict());
    // The dictionary takes ownership of each string node given to it, so freeing the root through
    // PropertyList frees the values too.
    for (const auto& [key, value] : strings) plist_dict_set_item(root.get(), key, plist_new_string(value));
    return xmlOf(root.get());
}

// Passing no info leaves the bundle with a Contents folder but no Info.plist. An empty string is
// different: the optional is set, so an empty file is written.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name,
                                 std::optional<std::string> info) {
    std::filesystem::path bundle = folder / name;
    std::filesystem::create_directories(bundle / "Contents");
    if (info) testing::writeFile(bundle / "Contents" / "Info.plist", *info);
    return bundle;
}

std::filesystem::path makeBundleWithIdentifier(const std::filesystem::path& folder, const std::string& name,
                                               const char* identifier) {
    return makeBundle(folder, name, infoPlist({{"CFBundleIdentifier", identifier}}));
}

// Polls every 10 ms. The condition is tested before the deadline, so it runs at least once even
// with a zero limit, and the steady clock keeps changes of the system time from stretching or
// cutting the wait.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- Finding applications ----

TEST(ApplicationLookup, EarlierFolderWins) {
    TemporaryDirectory dir;
    // Zed.app sits in the first folder and Able.app in the second, so a lookup that sorted bundles
    // across folders by name would pick Able.app and fail the first check.
    std::filesystem::path first = makeBundleWithIdentifier(dir / "first", "Zed.app", "com.example.same");
    std::filesystem::path second = makeBundleWithIdentifier(dir / "second", "Able.app", "com.example.same");
    makeBundleWithIdentifier(dir / "second", "Only.app", "com.example.only");

    EXPECT_EQ(Workspace({dir / "first", dir / "second"}).urlForApplicationWithBundleIdentifier("com.example.same"), first);
    EXPECT_EQ(Workspace({dir / "second", dir / "first"}).urlForApplicationWithBundleIdentifier("com.example.same"), second);
    // A folder without a match must not end the search: only the second folder holds this
    // identifier.
    EXPECT_EQ(Workspace({dir / "first", dir / "second"}).urlForApplicationWithBundleIdentifier("com.example.only"),
              dir / "second" / "Only.app");
}

TEST(ApplicationLookup, NameOrderWithinAFolder) {
    TemporaryDirectory dir;
    // Created out of order, and enough of them that directory order is unlikely to be sorted.
    for (const char* name : {"Mango.app", "Kiwi.app", "Zebra.app", "Banana.app", "Apple.app", "Cherry.app", "Lime.app"}) {
        makeBundleWithIdentifier(dir / "apps", name, "com.example.same");
    }
    EXPECT_EQ(Workspace({dir / "apps"}).urlForApplicationWithBundleIdentifier("com.example.same"),
              dir / "apps" / "Apple.app");
}

TEST(ApplicationLookup, MissingFoldersAreSkipped) {
    TemporaryDirectory dir;
    // A regular file stands where a folder is expected. Like the missing path it precedes the good
    // folder, so an error on either must not stop the lookup from reaching apps.
    testing::writeFile(dir / "file", "not a folder");
    std::filesystem::path bundle = makeBundleWithIdentifier(dir / "apps", "Found.app", "com.example.found");
    Workspace workspace({dir / "missing", dir / "file", dir / "apps"});
    EXPECT_EQ(workspace.urlForApplicationWithBundleIdentifier("com.example.found"), bundle);
    EXPECT_EQ(Workspace({dir / "missing"}).urlForApplicationWithBundleIdentifier("com.example.found"), std::nullopt);
}

TEST(ApplicationLookup, SharedWorkspaceLooksInTheHomeApplicationsFolder) {
    TemporaryDirectory dir;
    ScopedEnvironment environment;
    // HOME has to point at the temporary folder before shared() is called, or the lookup would
    // search the real user's Applications folder.
    environment.set("HOME", dir.path().c_str());
    std::filesystem::path bundle =
        makeBundleWithIdentifier(dir / "Applications", "Mine.app", "lab.orvik.halvorine.workspace-test.mine");
    EXPECT_EQ(Workspace::shared().urlForApplicationWithBundleIdentifier("lab.orvik.halvorine.workspace-test.mine"), bundle);
}

TEST(ApplicationLookup, TheSystemApplicationsFolderWinsOverTheHomeOne) {
    TemporaryDirectory dir;
    // The home copy comes first in name order, so only the folder order can put the other first.
    std::filesystem::path system =
        makeBundleWithIdentifier(dir / "root" / "Applications", "Zed.app", "lab.orvik.halvorine.workspace-test.both");
    makeBundleWithIdentifier(dir / "home" / "Applications", "Able.app", "lab.orvik.halvorine.workspace-test.both");
    std::vector<std::filesystem::path> folders = Workspace::applicationFolders(dir / "root", dir / "home");
    EXPECT_EQ(Workspace(folders).urlForApplicationWithBundleIdentifier("lab.orvik.halvorine.workspace-test.both"),
              system);
    // Pins the folder list itself: Applications is appended to the root and to the home folder,
    // with the root's entry first.
    EXPECT_EQ(Workspace::applicationFolders("/", "/home/someone"),
              (std::vector<std::filesystem::path>{"/Applications", "/home/someone/Applications"}));
}

// One question put to the folder that SetUp builds. The expected bundle is a name inside apps, not
// a full path.
struct LookupCase {
    const char* name;
    const char* identifier;
    const char* expectedBundle;  // null: nothing is found
};

// GoogleTest finds this by argument type and prints the row's name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// One folder holding a good bundle among everything that must not count as one.
class ApplicationLookupTable : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override {
        std::filesystem::path apps = dir / "apps";
        // Each decoy comes before the good bundle in name order, so a lookup must skip past it.
        makeBundle(apps, "A-NoInfo.app", std::nullopt);
        // The text stops inside the string element, right after the wanted identifier. A search of
        // the raw text would match it, while a parser has to reject the file.
        makeBundle(apps, "A-Damaged.app",
                   "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>com.example.good");
        // This one is well-formed, but its root is an array, so there is no dictionary to ask for
        // the key.
        makeBundle(apps, "A-ArrayRoot.app",
                   "<plist version=\"1.0\"><array><string>com.example.good</string></array></plist>");
        makeBundle(apps, "A-IntegerIdentifier.app",
                   "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>");
        // The wanted value is stored under another key, which catches a lookup that compares
        // values without looking at their keys.
        makeBundle(apps, "A-NoIdentifier.app", infoPlist({{"CFBundleName", "com.example.good"}}));
        // From here on the decoys have valid property lists and identifiers of their own, so a
        // table row can ask for each and expect nothing. What rules them out is the missing
        // suffix, the suffix's case, the depth, or being a file rather than a folder.
        makeBundleWithIdentifier(apps, "A-NotABundle", "com.example.notABundle");
        makeBundleWithIdentifier(apps, "A-Suffix.App", "com.example.suffix");
        makeBundleWithIdentifier(apps / "A-Nested", "Inner.app", "com.example.inner");
        testing::writeFile(apps / "A-File.app", infoPlist({{"CFBundleIdentifier", "com.example.file"}}));
        makeBundleWithIdentifier(apps, "Good.app", "com.example.good");
    }
    TemporaryDirectory dir;
};

TEST_P(ApplicationLookupTable, FindsOnlyAnExactMatchInAReadableBundle) {
    std::optional<std::filesystem::path> found =
        Workspace({dir / "apps"}).urlForApplicationWithBundleIdentifier(GetParam().identifier);
    if (GetParam().expectedBundle == nullptr) {
        EXPECT_EQ(found, std::nullopt);
    } else {
        EXPECT_EQ(found, dir / "apps" / GetParam().expectedBundle);
    }
}

// The empty row matters because some decoys have no identifier at all: a lookup that read a
// missing key as an empty string would return one of them. The lambda makes the row name part of
// the test name, so names must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationLookupTable,
    ::testing::Values(LookupCase{"exact", "com.example.good", "Good.app"},
                      LookupCase{"otherCase", "com.example.Good", nullptr},
                      LookupCase{"prefix", "com.example.goo", nullptr},
                      LookupCase{"trailingSpace", "com.example.good ", nullptr},
                      LookupCase{"unknown", "com.example.absent", nullptr},
                      LookupCase{"empty", "", nullptr},
                      LookupCase{"folderWithoutSuffix", "com.example.notABundle", nullptr},
                      LookupCase{"suffixInOtherCase", "com.example.suffix", nullptr},
                      LookupCase{"bundleInASubfolder", "com.example.inner", nullptr},
                      LookupCase{"fileNamedLikeABundle", "com.example.file", nullptr}),
    [](const auto& info) { return info.param.name; });

// ---- Opening applications ----

// What the started program reported about itself before it became /bin/sleep.
struct ProbeReport {
    // Stays -1 until a report is read. TearDown signals only positive pids, because kill() with -1
    // reaches every process the user may signal.
    pid_t pid = -1;
    std::string argument0;
    std::string probeVariable;
};

// A bundle whose program writes a report and then waits as /bin/sleep, so the test can inspect
// the process it was started as. Any process it started is killed when the test ends.
class LaunchedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string marker = (dir / "marker").string();
        bundle = makeBundle(dir / "apps", "Probe.app",
                            infoPlist({{"CFBundleIdentifier", "com.example.probe"}, {"CFBundleExecutable", "Probe"}}));
        // The report is written to a temporary name and then renamed, so whoever sees the marker
        // sees all three lines. The final exec keeps the process id, which makes the shell's $$
        // the pid of sleep as well. Should the test never learn that pid, the program still ends
        // by itself after 30 seconds.
        testing::writeScript(bundle / "Contents" / "MacOS" / "Probe",
                             "printf '%s\\n%s\\n%s\\n' \"$$\" \"$0\" \"$HALVORINE_WORKSPACE_PROBE\" > '" + marker +
                                 ".tmp'\n/bin/mv '" + marker + ".tmp' '" + marker + "'\nexec /bin/sleep 30\n");
    }
    // Runs after a failed ASSERT too, so a test may return early once awaitReport has stored the
    // pid.
    void TearDown() override {
        if (report && report->pid > 0) ::kill(report->pid, SIGKILL);
    }

    // Waits for the report, then for the program to have become sleep.
    std::optional<ProbeReport> awaitReport() {
        if (!waitFor([&] { return std::filesystem::exists(dir / "marker"); })) return std::nullopt;
        std::istringstream lines(testing::readFile(dir / "marker"));
        ProbeReport read;
        std::string pid;
        std::getline(lines, pid);
        std::getline(lines, read.argument0);
        std::getline(lines, read.probeVariable);
        read.pid = static_cast<pid_t>(std::stol(pid));
        // Stored before the second wait, so that TearDown can kill the process even if it never
        // becomes sleep.
        report = read;
        std::string comm = "/proc/" + pid + "/comm";
        // The marker appears while the shell is still running, and a shell may hold its script
        // open as an extra descriptor. Waiting for the new command name ensures that later checks
        // look at sleep and not at the shell.
        if (!waitFor([&] { return testing::readFile(comm) == "sleep\n"; })) return std::nullopt;
        return report;
    }

    TemporaryDirectory dir;
    std::filesystem::path bundle;
    std::optional<ProbeReport> report;
};

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(pid_t pid) {
    std::string text = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may itself contain spaces or parentheses, so the
    // split starts after the last one. From "42 (a) b) S 1 40 40" the fields are S, 1, 40, 40:
    // index 0 is the state, 1 the parent, 2 the process group and 3 the session.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Returns the value after the name and its colon, without the leading blanks, or an empty string
// if no line has that name. Including the colon in the comparison keeps a name from matching a
// longer one that begins with it.
std::string statusLine(pid_t pid, const std::string& name) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return "";
}

TEST_F(LaunchedProgram, RunsDetachedWithNothingInherited) {
    ScopedEnvironment environment;
    environment.set("HALVORINE_WORKSPACE_PROBE", "from the caller");
    // Opened without close-on-exec, as a careless library might.
    UniqueFd inheritable(::open((dir / "inheritable").c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(inheritable);

    // The descriptor count and the child list are taken directly around the call, before the
    // assertions and awaitReport, so they show what openApplication itself leaves in the caller.
    size_t descriptorsBefore = testing::openDescriptorCount();
    bool started = Workspace({}).openApplication(bundle);
    size_t descriptorsAfter = testing::openDescriptorCount();
    std::vector<pid_t> children = testing::childProcesses();

    ASSERT_TRUE(started);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_TRUE(children.empty()) << "a child of the caller remains";

    std::optional<ProbeReport> probe = awaitReport();
    ASSERT_TRUE(probe) << "the program did not start";
    EXPECT_EQ(probe->argument0, (bundle / "Contents" / "MacOS" / "Probe").string());
    EXPECT_EQ(probe->probeVariable, "from the caller");
    EXPECT_TRUE(testing::childProcesses().empty());

    std::vector<std::string> stat = statFields(probe->pid);
    // The session is read from index 3, so at least four fields are needed before indexing.
    ASSERT_GE(stat.size(), 4u);
    pid_t parent = std::stoi(stat[1]);
    pid_t session = std::stoi(stat[3]);
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    // A session leader has a session id equal to its own pid, and only a leader can acquire a
    // controlling terminal. Being in a new session without leading it is what a second fork after
    // setsid gives.
    EXPECT_NE(session, probe->pid) << "the program leads its session, so a terminal could become its own";

    // Each entry in this folder is a link named after a descriptor number and pointing at what it
    // has open. Comparing the whole map catches extra descriptors as well as wrong targets: a
    // leaked inheritable file would appear as one more entry.
    std::string fdFolder = "/proc/" + std::to_string(probe->pid) + "/fd";
    std::map<std::string, std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator(fdFolder)) {
        descriptors[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path()).string();
    }
    std::map<std::string, std::string> standardOnly{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    EXPECT_EQ(descriptors, standardOnly);

    // Working from the root folder means the program does not keep the caller's folder in use.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(probe->pid) + "/cwd"), "/");
}

// The process whose arguments are exactly these, or -1.
pid_t processWithArguments(const std::vector<std::string>& arguments) {
    std::string wanted;
    // The kernel ends each argument in cmdline with a NUL, the last one included, so {"tail",
    // "-f"} must be compared as "tail\0-f\0".
    for (const std::string& argument : arguments) wanted += argument + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Entries such as "self" or "meminfo" are not processes; only names made up entirely of
        // digits are pids.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (testing::readFile(entry.path() / "cmdline") == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// A shell clears its signal mask on start, so the program here is tail, started by the kernel
// through the interpreter line: it keeps exactly the mask and ignored signals it was given.
TEST(OpenApplication, ProgramStartsWithDefaultSignalHandling) {
    TemporaryDirectory dir;
    std::filesystem::path bundle =
        makeBundle(dir / "apps", "Follower.app", infoPlist({{"CFBundleExecutable", "Follower"}}));
    std::filesystem::path program = bundle / "Contents" / "MacOS" / "Follower";
    // The kernel runs this as /usr/bin/tail -f followed by the script's path, and tail then
    // follows the script itself until killed. That gives the three arguments searched for below,
    // and the temporary path in them tells this process from other tails.
    testing::writeFile(program, "#!/usr/bin/tail -f\n", 0755);

    // Ignored signals and the blocked mask both survive fork and exec. The test ignores SIGUSR2
    // and blocks SIGUSR1 in the caller, so either would show in the program unless the launch
    // resets it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ::sigaction(SIGUSR2, &ignore, &previousAction);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    // Both settings are restored before the assertion, which could otherwise leave the test early
    // and pass the changed signal state on to later tests.
    bool started = Workspace({}).openApplication(bundle);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR2, &previousAction, nullptr);
    ASSERT_TRUE(started);

    pid_t follower = -1;
    waitFor([&] { return (follower = processWithArguments({"/usr/bin/tail", "-f", program.string()})) > 0; });
    // Besides reporting a failed start, this keeps -1 from reaching the kill at the end.
    ASSERT_GT(follower, 0) << "the program did not start";
    // The values are hexadecimal bit masks in which signal n is bit n-1. Where SIGUSR1 is 10, a
    // leaked block would read 0000000000000200.
    EXPECT_EQ(statusLine(follower, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusLine(follower, "SigIgn"), "0000000000000000");
    ::kill(follower, SIGKILL);
}

TEST_F(LaunchedProgram, ARelativeBundlePathIsResolvedBeforeStarting) {
    std::filesystem::path previous = std::filesystem::current_path();
    // The launched program runs in the root folder, so a path still relative by then would be
    // looked up as /apps/Probe.app. The working folder belongs to the whole process, hence it is
    // put back before the assertion can return.
    std::filesystem::current_path(dir.path());
    bool started = Workspace({}).openApplication(std::filesystem::path("apps") / "Probe.app");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(started);

    std::optional<ProbeReport> probe = awaitReport();
    ASSERT_TRUE(probe) << "the program did not start";
    EXPECT_EQ(probe->argument0, (bundle / "Contents" / "MacOS" / "Probe").string());
}

TEST_F(LaunchedProgram, BundleFoundByLookupOpens) {
    std::optional<std::filesystem::path> found =
        Workspace({dir / "apps"}).urlForApplicationWithBundleIdentifier("com.example.probe");
    // Must be an ASSERT, since the next line dereferences the optional. The opening workspace has
    // no folders, which shows that starting a bundle depends on its path alone.
    ASSERT_EQ(found, bundle);
    ASSERT_TRUE(Workspace({}).openApplication(*found));
    EXPECT_TRUE(awaitReport());
}

struct UnusableExecutableCase {
    const char* name;
    std::optional<std::string> info;  // Info.plist text; none: the bundle has no Info.plist
    // The program a launcher that trusted the name would start: bundle-relative, or "{dir}/..."
    const char* decoy;
};

void PrintTo(const UnusableExecutableCase& c, std::ostream* os) { *os << c.name; }

// The identifier is present and valid, so the executable name is the only thing that can make the
// bundle unusable.
std::string executableNamed(const char* name) {
    return infoPlist({{"CFBundleIdentifier", "com.example.bad"}, {"CFBundleExecutable", name}});
}

class UnusableExecutable : public ::testing::TestWithParam<UnusableExecutableCase> {};

TEST_P(UnusableExecutable, StartsNothing) {
    TemporaryDirectory dir;
    const UnusableExecutableCase& c = GetParam();
    std::string info = c.info ? *c.info : "";
    // The table is built without knowing the temporary folder, so rows write "{dir}" and its five
    // characters are replaced here.
    if (size_t at = info.find("{dir}"); at != std::string::npos) info.replace(at, 5, dir.path().string());
    std::filesystem::path bundle = makeBundle(dir / "apps", "Bad.app", c.info ? std::optional(info) : std::nullopt);
    // Folder and Plain are made for every row but named by only one each: Folder is a directory,
    // and Plain is a script without execute permission.
    std::filesystem::create_directories(bundle / "Contents" / "MacOS" / "Folder");
    std::string leaveMark = "touch '" + (dir / "marker").string() + "'\n";
    testing::writeFile(bundle / "Contents" / "MacOS" / "Plain", "#!/bin/sh\n" + leaveMark, 0644);
    if (c.decoy != nullptr) {
        std::string decoy = c.decoy;
        if (decoy.rfind("{dir}", 0) == 0) decoy.replace(0, 5, dir.path().string());
        // An absolute decoy is used as it is, and others are placed inside the bundle:
        // "Contents/Decoy" lands where "../Decoy" leads from Contents/MacOS.
        std::filesystem::path path = decoy.front() == '/' ? std::filesystem::path(decoy) : bundle / decoy;
        testing::writeScript(path, leaveMark);
    }

    // A refused launch must also close whatever it opened and leave no child behind.
    size_t descriptorsBefore = testing::openDescriptorCount();
    EXPECT_FALSE(Workspace({}).openApplication(bundle));
    EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(testing::childProcesses().empty());
    // Time enough for a wrongly started decoy to leave its mark.
    if (c.decoy != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
}

// The escaping names are counted from Contents/MacOS: "../../../../decoy" climbs past MacOS,
// Contents, Bad.app and apps to the temporary folder, exactly where its decoy is written. Those
// decoys are real scripts, so only a check of the name itself can refuse them.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableExecutable,
    ::testing::Values(
        UnusableExecutableCase{"emptyName", executableNamed(""), nullptr},
        UnusableExecutableCase{"dot", executableNamed("."), nullptr},
        UnusableExecutableCase{"dotDot", executableNamed(".."), nullptr},
        UnusableExecutableCase{"outOfMacOS", executableNamed("../Decoy"), "Contents/Decoy"},
        UnusableExecutableCase{"outOfTheBundle", executableNamed("../../../../decoy"), "{dir}/decoy"},
        UnusableExecutableCase{"inASubfolder", executableNamed("sub/Decoy"), "Contents/MacOS/sub/Decoy"},
        UnusableExecutableCase{"absolutePath", executableNamed("{dir}/decoy"), "{dir}/decoy"},
        UnusableExecutableCase{"missingKey", infoPlist({{"CFBundleIdentifier", "com.example.bad"}}), nullptr},
        UnusableExecutableCase{
            "notAString", "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><integer>1</integer></dict></plist>",
            nullptr},
        UnusableExecutableCase{"damagedInfo", "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Pro",
                               nullptr},
        UnusableExecutableCase{"noInfo", std::nullopt, nullptr},
        UnusableExecutableCase{"programMissing", executableNamed("Absent"), nullptr},
        UnusableExecutableCase{"programNotExecutable", executableNamed("Plain"), nullptr},
        UnusableExecutableCase{"programIsAFolder", executableNamed("Folder"), nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
