// The real executable on simulated Linux machines (tests/e2e/simulated-linux), and the reference
// client in a bubblewrap sandbox there. Checks that need several programs on one machine run
// this program once more inside it, with a filter for themselves.
#include "agent/client_requirement.h"
#include "platform/child_process.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "tests/support/reply_schema.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using testing::CommandResult;

constexpr uid_t nobody = 65534;

std::string simulatedLinux() { return (testing::sourceDirectory() / "tests" / "e2e" / "simulated-linux").string(); }
fs::path machines() { return testing::sourceDirectory() / "tests" / "fixtures" / "linux" / "machines"; }

// Inside a simulated Linux, and only there, its private runtime directory exists.
bool insideSimulatedLinux() { return fs::exists("/simulated-linux/run"); }

// The machine with something in every field: ufw on, Secure Boot on, APT with pending updates,
// listeners of root and of nobody on both address families, two neighbours with link-layer
// addresses and one without.
std::vector<std::string> fullMachineSetUp() {
    return {"--listen", "0.0.0.0:22",
            "--listen", "nobody@127.0.0.1:5432",
            "--listen", "[::]:8080",
            "--listen", "[::1]:631",
            "--neighbor", "198.51.100.7=02:00:5e:00:53:07",
            "--neighbor", "2001:db8::7=02:00:5e:00:53:08",
            "--neighbor", "198.51.100.10"};
}

std::vector<std::string> fullMachine() {
    std::vector<std::string> options = {"--machine", (machines() / "ufw-secure-boot-apt").string()};
    for (std::string& option : fullMachineSetUp()) options.push_back(std::move(option));
    return options;
}

std::vector<std::string> asNobody(const std::string& program, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups",
                                    "--", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string operatingSystem(const std::string& prettyName) {
    struct utsname names {};
    ::uname(&names);
    return "Linux " + std::string(names.release) + " (" + prettyName + ")";
}

std::string helperVersion() {
    PropertyList info = readPropertyListFile(testing::bundleDirectory() / "Contents" / "Info.plist");
    return *plistString(plistDictValue(info.get(), "CFBundleShortVersionString"));
}

// Runs the test that is running once more inside a simulated Linux set up with `options`; it
// must pass there. A skip inside is a skip here, with its reason.
void runThisTestInside(const std::vector<std::string>& options) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--", fs::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name(),
                                       "--gtest_color=no"});
    CommandResult run = testing::runCommand(simulatedLinux(), arguments, testing::inheritedEnvironment(), 120s);
    if (run.exitStatus == 77) HALVORINE_SKIP_UNLESS_CI("simulated Linux unavailable: " << run.err);
    if (run.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        size_t reason = run.out.find("Skipped\n");
        HALVORINE_SKIP_UNLESS_CI(run.out.substr(reason == std::string::npos ? 0 : reason));
    }
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
}

// Outside, the body is this test run inside a simulated Linux; inside, the body itself.
#define INSIDE_SIMULATED_LINUX(options) \
    if (!insideSimulatedLinux()) {      \
        runThisTestInside(options);     \
        return;                         \
    }

// ---------------------------------------------------------------------------------------------
// Whole documents of --dump, one machine each.

struct MachineCase {
    const char* name;
    const char* machine;  // the fixture tree under tests/fixtures/linux/machines
    std::vector<std::string> options;
    const char* expected;    // the expected document beside the trees, without the version texts
    const char* prettyName;  // of the machine's os-release
    bool asNobody;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

// The expected document as --dump prints it: the version texts filled in, and each listener's
// pid, written there as "listener ADDRESS PORT", replaced by the one the simulated Linux reported.
std::string expectedDocument(const MachineCase& c, const std::string& report) {
    std::map<std::string, int64_t> pids;
    for (std::string_view line : splitLines(report)) {
        size_t pid = line.find(' ') + 1;
        size_t end = line.find(' ', pid);
        std::string key = "listener" + std::string(line.substr(end));
        pids[key] = parseDecimal<int64_t>(line.substr(pid, end - pid)).value_or(-1);
    }
    json expected = json::parse(testing::readFile(machines() / c.expected));
    for (json& listener : expected["macState"]["listeners"]) {
        if (listener.contains("pid")) listener["pid"] = pids.at(listener["pid"].get<std::string>());
    }
    expected["macState"]["osVersion"] = operatingSystem(c.prettyName);
    expected["helperVersion"] = helperVersion();
    expected["protocolVersion"] = 1;
    return expected.dump(2) + "\n";
}

class MachineDocument : public ::testing::TestWithParam<MachineCase> {};

TEST_P(MachineDocument, IsWhatTheMachineHoldsByteForByte) {
    const MachineCase& c = GetParam();
    testing::TemporaryDirectory scratch;
    std::vector<std::string> arguments = {"--machine", (machines() / c.machine).string(), "--report", (scratch / "report").string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("--");
    std::vector<std::string> command = {testing::helperExecutable().string(), "--dump"};
    if (c.asNobody) {
        arguments.push_back("/usr/bin/setpriv");
        command = asNobody(command[0], {command[1]});
    }
    arguments.insert(arguments.end(), command.begin(), command.end());
    CommandResult result = testing::runCommand(simulatedLinux(), arguments);
    if (result.exitStatus == 77) HALVORINE_SKIP_UNLESS_CI("simulated Linux unavailable: " << result.err);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    testing::ReplySchemaCheck::record(result.out, std::string("--dump on the simulated Linux ") + c.name);
    EXPECT_EQ(result.out, expectedDocument(c, testing::readFile(scratch / "report")));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, MachineDocument,
    ::testing::Values(
        MachineCase{"ufwSecureBootAptAsRoot", "ufw-secure-boot-apt", fullMachineSetUp(),
                    "ufw-secure-boot-apt.json", "Debian GNU/Linux 12 (bookworm)", false},
        // Other users' processes are closed to nobody: their sockets carry no owner.
        MachineCase{"ufwSecureBootAptAsNobody", "ufw-secure-boot-apt", fullMachineSetUp(),
                    "ufw-secure-boot-apt-as-nobody.json", "Debian GNU/Linux 12 (bookworm)", true},
        MachineCase{"firewalldDropZone", "firewalld-drop", {"--process", "firewalld"}, "firewalld-drop.json",
                    "Fedora Linux 41 (Workstation Edition)", false},
        MachineCase{"firewalldInstalledButStopped", "firewalld-drop", {}, "firewalld-drop-stopped.json",
                    "Fedora Linux 41 (Workstation Edition)", false},
        // No firewall, no UEFI, no APT, no listener, no neighbour: only what every reply holds.
        MachineCase{"nothingAtAll", "nothing", {}, "nothing.json", "Plain Linux 1.0", true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The machine's own tools on the same machine.

std::multiset<int> portsFromSs(const std::string& out) {
    std::multiset<int> ports;
    for (std::string_view line : splitLines(out)) {
        std::vector<std::string_view> fields = splitAt(line, ' ', EmptyPieces::drop);
        if (fields.size() < 4) continue;
        std::string_view local = fields[3];
        ports.insert(parseDecimal<int>(local.substr(local.rfind(':') + 1)).value_or(-1));
    }
    return ports;
}

using NeighbourSet = std::set<std::tuple<std::string, std::string, std::string>>;

TEST(SimulatedLinuxTools, DumpListenerPortsAndNeighboursEqualSsAndIp) {
    INSIDE_SIMULATED_LINUX(fullMachine());
    CommandResult dump = testing::runCommand(testing::helperExecutable().string(), {"--dump"});
    ASSERT_EQ(dump.exitStatus, 0) << dump.err;
    testing::ReplySchemaCheck::record(dump.out, "--dump beside ss and ip");
    json document = json::parse(dump.out);

    CommandResult ss = testing::runCommand("/usr/bin/ss", {"-Htln"});
    ASSERT_EQ(ss.exitStatus, 0) << ss.err;
    std::multiset<int> dumped;
    for (const json& listener : document["macState"]["listeners"]) dumped.insert(listener["port"].get<int>());
    EXPECT_EQ(dumped, portsFromSs(ss.out)) << ss.out;
    EXPECT_EQ(dumped.size(), 4u);

    CommandResult ip = testing::runCommand("/usr/sbin/ip", {"-j", "neigh"});
    ASSERT_EQ(ip.exitStatus, 0) << ip.err;
    NeighbourSet fromIp;
    for (const json& entry : json::parse(ip.out)) {
        if (!entry.contains("lladdr")) continue;
        fromIp.insert({entry["dst"], lowercased(entry["lladdr"].get<std::string>()), entry["dev"]});
    }
    NeighbourSet fromDump;
    for (const json& neighbour : document["neighbors"]) fromDump.insert({neighbour["ip"], lowercased(neighbour["mac"].get<std::string>()), neighbour["interface"]});
    EXPECT_EQ(fromDump, fromIp) << ip.out;
    EXPECT_EQ(fromDump.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The use the helper exists for: an application in a sandbox that sees neither /proc, /sys nor
// /etc asks the agent, which runs outside it, and gets the machine's readings.

// The agent as nobody, answering on sockets it binds in its runtime directory; ended with the test.
class NobodysAgent {
public:
    explicit NobodysAgent(const fs::path& runtime) : errors_(runtime.parent_path() / "agent-stderr") {
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd errors(::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        pid_ = spawnChild("/usr/bin/setpriv", asNobody(testing::helperExecutable().string(), {"--agent"}),
                          {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"}, null.get(), errors.get())
                   .value_or(-1);
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(runtime / machServiceNames()[0]) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~NobodysAgent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
        }
        EXPECT_EQ(testing::readFile(errors_), "");
    }
    NobodysAgent(const NobodysAgent&) = delete;
    NobodysAgent& operator=(const NobodysAgent&) = delete;

private:
    fs::path errors_;
    pid_t pid_ = -1;
};

// bwrap's arguments for a sandbox of nobody with the system's programs and libraries read-only,
// its own /dev and /tmp, no network, and nothing else but `binds` (each at its own path).
std::vector<std::string> sandboxed(const std::vector<fs::path>& binds, const std::vector<std::string>& command) {
    std::vector<std::string> bwrap = {"--unshare-all", "--die-with-parent", "--new-session",
                                      "--ro-bind", "/usr", "/usr",
                                      "--symlink", "usr/lib", "/lib",
                                      "--symlink", "usr/lib64", "/lib64",
                                      "--symlink", "usr/bin", "/bin",
                                      "--dev", "/dev",
                                      "--tmpfs", "/tmp"};
    for (const fs::path& path : binds) bwrap.insert(bwrap.end(), {"--bind", path.string(), path.string()});
    bwrap.push_back("--");
    bwrap.insert(bwrap.end(), command.begin(), command.end());
    return asNobody("/usr/bin/bwrap", bwrap);
}

// The reference client in a root-owned bundle that nobody may run, at a path that is the same
// inside the sandbox and out, as the agent judges it from outside.
fs::path acceptedClient() {
    fs::path bundle = "/opt/sandboxed-client/HalvorineClient.app";
    fs::create_directories(bundle.parent_path());
    fs::permissions(bundle.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy(fs::path(HALVORINE_CLIENT_BUNDLE_DIR), bundle, fs::copy_options::recursive);
    return bundle;
}

TEST(SandboxedClient, GetsTheMachinesReadingsWhileADumpInTheSandboxFindsNone) {
#if defined(HALVORINE_ADDRESS_SANITIZER)
    // The sanitizer's runtime reads its settings and stops threads for its leak check through
    // /proc, which the sandbox does not have; the build without it holds this case.
    GTEST_SKIP() << "sanitized programs cannot run without /proc";
#endif
    INSIDE_SIMULATED_LINUX(fullMachine());
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    CommandResult probe = testing::runCommand("/usr/bin/setpriv", sandboxed({}, {"/usr/bin/true"}), environment, 30s);
    if (probe.exitStatus != 0) GTEST_SKIP() << "bubblewrap cannot make a sandbox here: " << probe.err;

    fs::path runtime = "/simulated-linux/nobody/run";
    fs::create_directories(runtime);
    for (const fs::path& directory : {runtime.parent_path(), runtime}) ASSERT_EQ(::chown(directory.c_str(), nobody, nobody), 0);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::path client = acceptedClient();
    fs::path socket = runtime / machServiceNames()[0];
    NobodysAgent agent(runtime);
    ASSERT_TRUE(fs::exists(socket));

    const std::vector<std::string> nobodysEnvironment = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.string()};
    std::string clientProgram = (client / "Contents" / "MacOS" / "halvorine-client").string();
    auto ask = [&](const char* request) {
        return testing::runCommand("/usr/bin/setpriv", sandboxed({client, socket}, {clientProgram, "--timeout", "30", request}),
                                   nobodysEnvironment, 60s);
    };
    CommandResult state = ask("mac-state");
    CommandResult neighbours = ask("neighbors");
    CommandResult outside = testing::runCommand("/usr/bin/setpriv", asNobody(testing::helperExecutable().string(), {"--dump"}),
                                                nobodysEnvironment, 60s);
    CommandResult inside = testing::runCommand(
        "/usr/bin/setpriv", sandboxed({testing::bundleDirectory()}, {testing::helperExecutable().string(), "--dump"}),
        nobodysEnvironment, 60s);

    ASSERT_EQ(outside.exitStatus, 0) << outside.err;
    testing::ReplySchemaCheck::record(outside.out, "--dump beside the sandbox");
    json machine = json::parse(outside.out);
    // The machine must have something to tell, or equality below would prove nothing.
    ASSERT_EQ(machine["macState"]["listeners"].size(), 4u);
    ASSERT_EQ(machine["macState"]["firewall"], (json{{"enabled", true}, {"stealth", true}}));
    ASSERT_EQ(machine["neighbors"].size(), 2u);

    ASSERT_EQ(state.exitStatus, 0) << state.err;
    json reply = json::parse(state.out);
    EXPECT_EQ(reply["macState"], machine["macState"]);
    EXPECT_EQ(reply["helperVersion"], machine["helperVersion"]);
    ASSERT_EQ(neighbours.exitStatus, 0) << neighbours.err;
    EXPECT_EQ(json::parse(neighbours.out)["neighbors"], machine["neighbors"]);

    ASSERT_EQ(inside.exitStatus, 0) << inside.err;
    testing::ReplySchemaCheck::record(inside.out, "--dump in the sandbox");
    json blind = json::parse(inside.out);
    EXPECT_EQ(blind["neighbors"], json::array());
    EXPECT_EQ(blind["macState"]["firewall"], json::object());
    for (const char* absent : {"listeners", "updates", "fileVault", "systemIntegrityProtection", "gatekeeper"}) {
        EXPECT_FALSE(blind["macState"].contains(absent)) << absent << ": " << blind["macState"][absent];
    }
    EXPECT_TRUE(blind["macState"]["osVersion"].get<std::string>().starts_with("Linux ")) << blind;
}

// The simulated Linux keeps its changes, its processes and its network to itself.
TEST(SimulatedLinuxIsolation, LeavesTheHostUntouched) {
    testing::TemporaryDirectory scratch;
    CommandResult run = testing::runCommand(
        simulatedLinux(), {"--machine", (machines() / "ufw-secure-boot-apt").string(), "--listen", "127.0.0.1:47911",
                           "--process", "firewalld", "--report", (scratch / "report").string(), "--",
                           "/usr/bin/touch", "/etc/halvorine-simulated-marker", "/tmp/halvorine-simulated-marker"});
    if (run.exitStatus == 77) HALVORINE_SKIP_UNLESS_CI("simulated Linux unavailable: " << run.err);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    for (const char* path : {"/etc/halvorine-simulated-marker", "/tmp/halvorine-simulated-marker", "/simulated-linux",
                             "/usr/local/libexec/simulated-linux"}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_EQ(testing::readFile("/etc/os-release").find("Plain Linux"), std::string::npos);
    CommandResult ss = testing::runCommand("/usr/bin/ss", {"-Htln", "sport", "=", ":47911"});
    EXPECT_EQ(ss.out, "");
}

}  // namespace
}  // namespace halvorine
