// The real agent in a simulated Mac. The test program moves itself there, then into a bundle
// that carries the main application's identity, so that its own connections are let in; the
// refused clients are separate programs.
#include "agent/client_requirement.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"
#include "tests/support/accepted_bundle.h"
#include "tests/support/process_census.h"
#include "tests/support/inside_simulated_mac.h"
#include "tests/support/reply_schema.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "tests/support/unix_socket.h"
#include "text/text.h"
#include "tools/client/helper_client.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path acceptedBundle = "/tmp/agent-e2e/Tester.app";

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Reads the system log: a datagram socket at /dev/log, which only the simulated Mac lets us make.
class LogCollector {
public:
    LogCollector() {
        ::unlink("/dev/log");
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address = addressOf("/dev/log");
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod("/dev/log", 0666);
        struct timeval tick {0, 100000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                std::string line(buffer, static_cast<size_t>(n));
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
        });
    }
    ~LogCollector() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::unlink("/dev/log");
    }
    // The agent's messages, without the syslog header. Collection stops here and what is still
    // queued is taken: a message sent just before the agent ended may not have been read yet.
    std::vector<std::string> agentMessages() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        char buffer[2048];
        for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            lines_.emplace_back(buffer, static_cast<size_t>(n));
        }
        std::lock_guard lock(mutex_);
        std::vector<std::string> messages;
        for (const std::string& line : lines_) {
            size_t at = line.find("lab.orvik.halvorine.helper[");
            size_t category = line.find("]: [agent] ", at);
            if (at == std::string::npos || category == std::string::npos) {
                messages.push_back("unexpected: " + line);
                continue;
            }
            messages.push_back(line.substr(category + 11));
        }
        return messages;
    }

private:
    UniqueFd fd_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

fs::path helperBundle() { return testing::bundleDirectory(); }

// The reference client in a root-owned bundle that every user may run: an accepted client of
// its own, in a process of its own.
fs::path acceptedClientCopy() {
    fs::path bundle = "/tmp/agent-e2e-open/HalvorineClient.app";
    if (!fs::exists(bundle)) {
        fs::create_directories(bundle.parent_path());
        fs::permissions(bundle.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy(fs::path(HALVORINE_CLIENT_BUNDLE_DIR), bundle, fs::copy_options::recursive);
    }
    return bundle / "Contents" / "MacOS" / "halvorine-client";
}

// Holds back the children started at it until it opens, then lets them all go at once: each
// waits for the end of a pipe whose only writer is the test.
class StartGate {
public:
    StartGate() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            reader_.reset(ends[0]);
            writer_.reset(ends[1]);
        }
    }
    void open() { writer_.reset(); }

    // Forks a child that waits at the gate, then runs `program` with its output to `output`
    // and its errors to `errors`.
    pid_t start(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                int output, int errors) {
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment;
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t child = ::fork();
        if (child != 0) return child;
        // Only what is safe between fork and exec.
        ::close(writer_.get());
        char byte;
        while (::read(reader_.get(), &byte, 1) < 0 && errno == EINTR) {}
        ::dup2(output, STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

private:
    UniqueFd reader_;
    UniqueFd writer_;
};

// An agent process of the real executable, ended (and reaped) with the test.
class Agent {
public:
    // `runtimeVariable` replaces the runtime directory in the agent's XDG_RUNTIME_DIR; with a
    // `gate`, the agent starts only when the gate opens.
    Agent(const fs::path& runtime, std::vector<std::string> activation = {}, const fs::path& bundle = helperBundle(),
          bool asNobody = false, std::optional<std::string> runtimeVariable = std::nullopt, StartGate* gate = nullptr) {
        std::string executable = (bundle / "Contents" / "MacOS" / "halvorine-helper").string();
        std::vector<std::string> arguments;
        std::string program = executable;
        if (asNobody) {
            program = "/usr/bin/setpriv";
            arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", executable};
        }
        if (!activation.empty()) {
            program = "/usr/bin/systemd-socket-activate";
            // As the user manager gives it to its services.
            arguments = {"-E", "XDG_RUNTIME_DIR"};
            for (const std::string& path : activation) {
                arguments.push_back("-l");
                arguments.push_back(path);
            }
            arguments.push_back(executable);
        }
        arguments.push_back("--agent");
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        static int agents = 0;
        errorsPath_ = "/tmp/agent-e2e-stderr-" + std::to_string(++agents);
        UniqueFd errors(::open(errorsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtimeVariable.value_or(runtime.string()),
                                                "PATH=/usr/bin:/bin"};
        pid_ = gate ? gate->start(program, arguments, environment, null.get(), errors.get())
                    : spawnChild(program, arguments, environment, null.get(), errors.get()).value_or(-1);
    }

    // The agent writes nothing on standard error; a sanitizer would.
    const fs::path& errorsPath() const { return errorsPath_; }
    ~Agent() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
        }
        EXPECT_EQ(takeErrors(), "");
    }
    // What the agent wrote on standard error so far, taken: not checked again at the end.
    std::string takeErrors() {
        // What systemd-socket-activate itself says is not ours.
        std::string written = testing::readFile(errorsPath());
        ::truncate(errorsPath().c_str(), 0);
        std::string errors;
        for (std::string_view line : splitLines(written)) {
            if (line.starts_with("Listening on ") || line.starts_with("Communication attempt") || line.starts_with("Execing ")) continue;
            errors += std::string(line) + "\n";
        }
        return errors;
    }
    pid_t pid() const { return pid_; }

    // The exit status once it ends by itself within `limit`; nothing when still running.
    std::optional<int> waitForExit(std::chrono::seconds limit) {
        std::optional<int> status = waitForChildUntil(pid_, std::chrono::steady_clock::now() + limit);
        if (!status) return std::nullopt;
        exited_ = true;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    fs::path errorsPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

void waitForSockets(const fs::path& runtime) {
    auto until = std::chrono::steady_clock::now() + 10s;
    auto ready = [&] {
        for (const std::string& name : machServiceNames()) {
            if (!fs::exists(runtime / name)) return false;
        }
        return true;
    };
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// What --dump prints in the simulated Mac: the two replies together.
json expectedDump() {
    testing::CommandResult dump = testing::runCommand(testing::helperExecutable().string(), {"--dump"});
    return json::parse(dump.out);
}

class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SIMULATED_MAC();
        char pattern[] = "/tmp/agent-rt-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
    }

    json request(const std::string& name, std::string_view selector) {
        client::ReplyResult result = client::requestOnce(name, selector, 30s);
        EXPECT_TRUE(result.ok()) << (result.failure ? result.failure->message : "");
        if (result.rawReply) testing::ReplySchemaCheck::record(*result.rawReply, std::string(selector) + " on " + name);
        return result.rawReply ? json::parse(*result.rawReply) : json();
    }

    fs::path runtime_;
};

TEST_F(AgentEndToEnd, StartedBareItAnswersWholeDocumentsThroughBothNamesAndLogsItsStart) {
    LogCollector log;
    Agent agent(runtime_);
    waitForSockets(runtime_);
    json clean = expectedDump();
    json macState = clean;
    macState.erase("neighbors");
    json neighbours = clean;
    neighbours.erase("macState");
    for (const std::string& name : machServiceNames()) {
        EXPECT_EQ(request(name, client::macStateSelector), macState) << name;
        EXPECT_EQ(request(name, client::neighborsSelector), neighbours) << name;
    }
    EXPECT_EQ(log.agentMessages(), std::vector<std::string>{"Halvorine Helper agent started"});
}

// One service behind both names: two slow neighbour reads sent at once through the two names
// run one after the other.
TEST_F(AgentEndToEnd, SocketActivatedBothNamesShareOneSerialService) {
    // The agent's runtime directory is the one place its tools may write.
    fs::path order = runtime_ / "arp-order";
    testing::writeScript("/usr/sbin/arp", "echo start >> " + order.string() + "\nsleep 0.3\n"
                                          "cat /simulated-mac/fixtures/arp_-an.txt\necho end >> " + order.string() + "\n");
    std::vector<std::string> sockets;
    for (const std::string& name : machServiceNames()) sockets.push_back((runtime_ / name).string());
    Agent agent(runtime_, sockets);
    waitForSockets(runtime_);
    std::this_thread::sleep_for(300ms);
    std::vector<std::thread> clients;
    std::atomic<int> whole = 0;
    for (const std::string& name : machServiceNames()) {
        clients.emplace_back([&, name] {
            client::ReplyResult result = client::requestOnce(name, client::neighborsSelector, 30s);
            if (result.rawReply) testing::ReplySchemaCheck::record(*result.rawReply, "neighbours on " + name);
            if (result.ok() && result.reply->neighbors && result.reply->neighbors->size() == 3) ++whole;
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(whole, 2);
    EXPECT_EQ(testing::readFile(order), "start\nend\nstart\nend\n");
}

// With no private directory to be had, no launchd job can run: the agent still answers, and
// its log says why the neighbours are missing.
TEST_F(AgentEndToEnd, WithoutAPrivateDirectoryItSaysWhyOnceAndStillAnswers) {
    fs::path squatted = "/tmp/lab.orvik.halvorine.helper-" + std::to_string(::getuid());
    fs::remove_all(squatted);
    fs::create_directory(squatted);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    LogCollector log;
    std::vector<std::string> sockets;
    for (const std::string& name : machServiceNames()) sockets.push_back((runtime_ / name).string());
    // Shared with everyone, so not private: the agent falls back to the squatted directory.
    Agent agent(runtime_, sockets, helperBundle(), false, "/tmp");
    waitForSockets(runtime_);
    json reply = request(machServiceNames()[0], client::neighborsSelector);
    EXPECT_EQ(reply["neighbors"], json::array());
    std::vector<std::string> messages = log.agentMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("No private temporary directory")) << messages[0];
    EXPECT_NE(messages[0].find(squatted.string() + " belongs to uid 65534"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], "Halvorine Helper agent started");
    fs::remove_all(squatted);
}

struct RefusedCase {
    const char* name;
    // Makes the client program to run, from a copy of the accepted client bundle at `bundle`.
    std::function<fs::path(const fs::path& bundle)> prepare;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedClient : public AgentEndToEnd, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedClient, IsClosedOnWithoutAReplyAndOthersGoOn) {
    Agent agent(runtime_);
    waitForSockets(runtime_);
    fs::path copy = fs::path("/tmp") / ("refused-" + std::string(GetParam().name)) / "HalvorineClient.app";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy(fs::path(HALVORINE_CLIENT_BUNDLE_DIR), copy, fs::copy_options::recursive);
    fs::path program = GetParam().prepare(copy);
    testing::CommandResult run = testing::runCommand(program.string(), {"mac-state"},
                                                     {"XDG_RUNTIME_DIR=" + runtime_.string()}, 30s);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_EQ(run.out, "");
    // The copy with nothing changed is let in, so the change alone made the difference.
    testing::CommandResult accepted = testing::runCommand((copy / "Contents" / "MacOS" / "halvorine-client").string(),
                                                          {"neighbors"}, {"XDG_RUNTIME_DIR=" + runtime_.string()}, 30s);
    if (std::string(GetParam().name) == "unbundledProgram") {
        EXPECT_EQ(accepted.exitStatus, 0) << accepted.err;
    }
    client::ReplyResult after = client::requestOnce(machServiceNames()[0], client::neighborsSelector, 30s);
    EXPECT_TRUE(after.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedClient,
    ::testing::Values(
        RefusedCase{"bundleWritableByOthers",
                    [](const fs::path& bundle) {
                        fs::permissions(bundle / "Contents" / "MacOS", fs::perms::all);
                        return bundle / "Contents" / "MacOS" / "halvorine-client";
                    }},
        RefusedCase{"bundleOwnedByAnotherUser",
                    [](const fs::path& bundle) {
                        ::chown(bundle.c_str(), 65534, 65534);
                        return bundle / "Contents" / "MacOS" / "halvorine-client";
                    }},
        RefusedCase{"anotherIdentifier",
                    [](const fs::path& bundle) {
                        std::string info = testing::readFile(bundle / "Contents" / "Info.plist");
                        size_t at = info.find("lab.orvik.Kestrova");
                        info.replace(at, std::strlen("lab.orvik.Kestrova"), "lab.orvik.Impostor");
                        testing::writeFile(bundle / "Contents" / "Info.plist", info);
                        return bundle / "Contents" / "MacOS" / "halvorine-client";
                    }},
        RefusedCase{"unbundledProgram",
                    [](const fs::path& bundle) {
                        fs::path loose = bundle.parent_path() / "halvorine-client";
                        fs::copy_file(bundle / "Contents" / "MacOS" / "halvorine-client", loose);
                        return loose;
                    }}),
    [](const auto& info) { return info.param.name; });

// A client of another user, in an accepted bundle, on a socket it may reach.
TEST_F(AgentEndToEnd, AClientOfAnotherUserIsRefused) {
    fs::path shared = "/tmp/agent-e2e-nobody";
    fs::remove_all(shared);
    fs::create_directories(shared);
    ::chown(shared.c_str(), 65534, 65534);
    ::chmod(shared.c_str(), 0700);
    mode_t previous = ::umask(0);
    std::vector<std::string> sockets;
    for (const std::string& name : machServiceNames()) sockets.push_back((shared / name).string());
    Agent agent(runtime_, sockets);
    ::umask(previous);
    waitForSockets(shared);
    // systemd-socket-activate makes its sockets 0644; let the other user reach them.
    for (const std::string& path : sockets) ::chmod(path.c_str(), 0666);
    // The client bundle must be readable by nobody; its directories stay root-owned.
    testing::CommandResult run = testing::runCommand(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", acceptedClientCopy().string(), "mac-state"},
        {"XDG_RUNTIME_DIR=" + shared.string()}, 30s);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
}

// Sends `selectors` as request frames in one write and reads as many reply documents.
std::vector<json> askAtOnce(const fs::path& socketPath, const std::vector<std::string_view>& selectors) {
    UniqueFd socket = testing::connectToSocket(socketPath);
    std::vector<json> replies;
    if (!socket) return replies;
    std::string frames;
    for (std::string_view selector : selectors) frames += xpc_wire::encodeRequest(selector);
    if (::send(socket.get(), frames.data(), frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frames.size())) return replies;
    struct timeval limit {60, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    char buffer[65536];
    while (replies.size() < selectors.size()) {
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        while (received.size() >= xpc_wire::headerBytes) {
            uint32_t length = xpc_wire::decodeLength(reinterpret_cast<const unsigned char*>(received.data()));
            if (received.size() < xpc_wire::headerBytes + length) break;
            std::string document = received.substr(xpc_wire::headerBytes, length);
            testing::ReplySchemaCheck::record(document, "frames sent at once");
            replies.push_back(json::parse(document, nullptr, false));
            received.erase(0, xpc_wire::headerBytes + length);
        }
    }
    return replies;
}

TEST_F(AgentEndToEnd, TwoRequestsSentAtOnceAreAnsweredOneAfterTheOther) {
    Agent agent(runtime_);
    waitForSockets(runtime_);
    std::vector<json> replies = askAtOnce(runtime_ / machServiceNames()[0], {client::neighborsSelector, client::macStateSelector});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].contains("neighbors"));
    EXPECT_FALSE(replies[0].contains("macState"));
    EXPECT_TRUE(replies[1].contains("macState"));
    EXPECT_FALSE(replies[1].contains("neighbors"));
}

// Whole frames waiting behind slow reads are not a stalled peer, however long they wait: here
// longer than a frame may take to arrive. (On a loaded machine a read may also run past the
// tool's time limit, and that reply then rightly has no neighbours.)
TEST_F(AgentEndToEnd, ManyRequestsAtOnceBehindSlowReadsAreAllAnswered) {
    testing::writeScript("/usr/sbin/arp", "sleep 0.7\ncat /simulated-mac/fixtures/arp_-an.txt\n");
    Agent agent(runtime_);
    waitForSockets(runtime_);
    std::vector<std::string_view> selectors(16, client::neighborsSelector);
    std::vector<json> replies = askAtOnce(runtime_ / machServiceNames()[0], selectors);
    ASSERT_EQ(replies.size(), 16u);
    // A read's time limit counts from when it starts, not from when its frame arrived: most
    // replies, the first and the last among them, carry the table.
    size_t whole = 0;
    for (const json& reply : replies) {
        ASSERT_TRUE(reply.contains("neighbors")) << reply;
        size_t count = reply["neighbors"].size();
        EXPECT_TRUE(count == 3u || count == 0u) << reply;
        if (count == 3u) ++whole;
    }
    EXPECT_EQ(replies.front()["neighbors"].size(), 3u);
    EXPECT_EQ(replies.back()["neighbors"].size(), 3u);
    EXPECT_GE(whole, 12u);
}

// Another process's peers that connect and hang up at once must not take the places of real
// clients. (Its newcomers count against its own share while they are checked, which a loaded
// machine makes long; a client in the same process would be sharing that share.)
TEST_F(AgentEndToEnd, ConnectAndHangUpChurnDoesNotTurnClientsAway) {
    Agent agent(runtime_);
    waitForSockets(runtime_);
    sockaddr_un address = addressOf(runtime_ / machServiceNames()[0]);
    pid_t churner = ::fork();
    ASSERT_GE(churner, 0);
    if (churner == 0) {
        // Plain system calls only: the child of a threaded process.
        for (;;) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
            ::usleep(300);
        }
    }
    int answered = 0;
    for (int i = 0; i < 30; ++i) answered += client::requestOnce(machServiceNames()[0], client::macStateSelector, 30s).ok();
    ::kill(churner, SIGKILL);
    ::waitpid(churner, nullptr, 0);
    EXPECT_EQ(answered, 30);
}

// Whether any of the service sockets is at its path in `runtime`.
bool anySocketIn(const fs::path& runtime) {
    for (const std::string& name : machServiceNames()) {
        if (fs::exists(runtime / name)) return true;
    }
    return false;
}

TEST_F(AgentEndToEnd, ANewBuildOnDiskEndsTheAgentWithinFifteenSeconds) {
    LogCollector log;
    fs::path copy = "/tmp/agent-e2e-update/HalvorineHelper.app";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy(helperBundle(), copy, fs::copy_options::recursive);
    Agent agent(runtime_, {}, copy);
    waitForSockets(runtime_);
    ASSERT_TRUE(anySocketIn(runtime_));
    std::string info = testing::readFile(copy / "Contents" / "Info.plist");
    size_t key = info.find("<key>CFBundleVersion</key>");
    size_t open = info.find("<string>", key) + 8;
    info.replace(open, info.find("</string>", open) - open, "999");
    testing::writeFile(copy / "Contents" / "Info.plist", info);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.waitForExit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 16s);
    EXPECT_EQ(log.agentMessages(), (std::vector<std::string>{"Halvorine Helper agent started",
                                                             "Halvorine Helper was updated, exiting for the new agent"}));
    // The sockets it bound went with it.
    EXPECT_FALSE(anySocketIn(runtime_));
}

TEST_F(AgentEndToEnd, AnAgentWithoutRequestsEndsAboutSixtySecondsAfterStart) {
    LogCollector log;
    auto start = std::chrono::steady_clock::now();
    Agent agent(runtime_);
    waitForSockets(runtime_);
    ASSERT_TRUE(anySocketIn(runtime_));
    EXPECT_EQ(agent.waitForExit(80s), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 59s);
    EXPECT_LT(elapsed, 67s);
    EXPECT_EQ(log.agentMessages(),
              (std::vector<std::string>{"Halvorine Helper agent started", "Halvorine Helper agent idle, exiting"}));
    // The sockets it bound went with it.
    EXPECT_FALSE(anySocketIn(runtime_));
}

// Fifty clients at once, with misbehaving peers beside them: every reply whole and correct, and
// the agent back to its descriptors and about its memory afterwards.
TEST_F(AgentEndToEnd, ManyClientsAndMisbehavingPeersLeaveNoTrace) {
    // Instant tools: the probes and netstat are absent, arp is a fixture.
    for (const char* tool : {"/usr/libexec/ApplicationFirewall/socketfilterfw", "/usr/bin/fdesetup", "/usr/bin/csrutil",
                             "/usr/sbin/spctl", "/usr/sbin/netstat"}) {
        fs::remove(tool);
    }
    Agent agent(runtime_);
    waitForSockets(runtime_);
    const std::string name = machServiceNames()[1];
    json expected = request(name, client::macStateSelector);
    // The agent closes that connection once it sees the hang-up.
    std::this_thread::sleep_for(500ms);
    size_t baseDescriptors = testing::descriptorCount(agent.pid());
    long baseResident = testing::residentKiB(agent.pid());

    fs::path socketPath = runtime_ / name;
    auto rawPeer = [&](const std::string& bytes, bool shutdownWrite) {
        UniqueFd socket = testing::connectToSocket(socketPath);
        ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (shutdownWrite) ::shutdown(socket.get(), SHUT_WR);
        return socket;
    };
    std::vector<UniqueFd> misbehaving;
    misbehaving.push_back(rawPeer(std::string("\x00\x00\x00\x07garbage", 11), false));              // unknown selector
    misbehaving.push_back(rawPeer(std::string("\xFF\xFF\xFF\xF0", 4) + "x", false));                // oversized frame
    misbehaving.push_back(rawPeer(std::string("\x00\x00\x00\x16", 4) + "readMacState", false));     // stalls mid-frame
    misbehaving.push_back(rawPeer(xpc_wire::encodeRequest(client::macStateSelector), true));          // half-open
    rawPeer(xpc_wire::encodeRequest(client::neighborsSelector), false);                               // gone before its reply
    UniqueFd neverReads = rawPeer([] {
        std::string many;
        for (int i = 0; i < 200; ++i) many += xpc_wire::encodeRequest(client::macStateSelector);
        return many;
    }(), false);

    // Clients are processes of their own, as one process has only its share of the places.
    std::vector<pid_t> clients;
    for (int c = 0; c < 50; ++c) {
        pid_t child = ::fork();
        if (child == 0) {
            int whole = 0;
            client::ConnectResult connected = client::HelperConnection::connect(name, 30s);
            for (int r = 0; connected.connection && r < 20; ++r) {
                client::ReplyResult result = connected.connection->request(client::macStateSelector);
                whole += result.ok() && json::parse(*result.rawReply) == expected;
            }
            std::_Exit(whole);
        }
        clients.push_back(child);
    }
    int good = 0;
    for (pid_t child : clients) {
        int status = waitForChild(child);
        if (WIFEXITED(status)) good += WEXITSTATUS(status);
    }
    EXPECT_EQ(good, 1000);

    misbehaving.clear();
    neverReads.reset();
    // One more request waits behind whatever the peers left queued (the vanished peer's
    // neighbour read holds pipes while it runs), so only connections are left to close.
    EXPECT_TRUE(request(name, client::macStateSelector).contains("macState"));
    auto until = std::chrono::steady_clock::now() + 15s;
    while (testing::descriptorCount(agent.pid()) > baseDescriptors && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(testing::descriptorCount(agent.pid()), baseDescriptors);
#if !defined(HALVORINE_ADDRESS_SANITIZER) && !defined(HALVORINE_THREAD_SANITIZER)
    // Sanitizers keep freed memory in quarantine; only a plain build says anything here.
    EXPECT_LT(testing::residentKiB(agent.pid()), baseResident + 1024);
#else
    (void)baseResident;
#endif
}

// A peer that breaks the wire format loses its connection: the agent closes its side.
struct PeerCase {
    const char* name;
    std::string bytes;
    bool shutdownWrite;
    bool answered;  // one whole reply before the close
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class MisbehavingPeer : public AgentEndToEnd, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(MisbehavingPeer, IsClosedOnByTheAgent) {
    const PeerCase& peer = GetParam();
    Agent agent(runtime_);
    waitForSockets(runtime_);
    UniqueFd socket = testing::connectToSocket(runtime_ / machServiceNames()[0]);
    ASSERT_TRUE(socket);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(socket.get(), peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(peer.bytes.size()));
    if (peer.shutdownWrite) ::shutdown(socket.get(), SHUT_WR);
    struct timeval limit {30, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the agent did not close the connection";
    if (peer.answered) {
        ASSERT_GE(received.size(), xpc_wire::headerBytes);
        uint32_t length = xpc_wire::decodeLength(reinterpret_cast<const unsigned char*>(received.data()));
        ASSERT_EQ(received.size(), xpc_wire::headerBytes + length);
        EXPECT_TRUE(json::parse(received.substr(xpc_wire::headerBytes)).contains("macState"));
    } else {
        EXPECT_EQ(received, "");
    }
    EXPECT_GE(elapsed, peer.atLeast);
    EXPECT_LT(elapsed, peer.below);
    EXPECT_TRUE(request(machServiceNames()[0], client::macStateSelector).contains("macState"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MisbehavingPeer,
    ::testing::Values(PeerCase{"unknownSelector", std::string("\x00\x00\x00\x07garbage", 11), false, false, 0ms, 5s},
                      PeerCase{"zeroLength", std::string(4, '\0'), false, false, 0ms, 5s},
                      PeerCase{"longerThanAnySelector", std::string("\x00\x00\x01\x2c", 4) + "readMacState", false, false, 0ms, 5s},
                      PeerCase{"stallsMidFrame", std::string("\x00\x00\x00\x16", 4) + "readMacState", false, false, 9s, 20s},
                      PeerCase{"halfClosedAfterItsRequest", xpc_wire::encodeRequest(client::macStateSelector), true, true, 0ms, 20s}),
    [](const auto& info) { return info.param.name; });

// What already lies at a service path when the agent binds its own sockets.
struct LeftoverCase {
    const char* name;
    // Makes the leftover at `path`; whatever it returns is held until the test ends.
    std::function<std::vector<UniqueFd>(const fs::path& path)> make;
    bool replaced;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

UniqueFd listeningAt(const fs::path& path, int backlog) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = addressOf(path);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket.get(), backlog) != 0) return {};
    return socket;
}

std::vector<UniqueFd> deadSocket(const fs::path& path) {
    listeningAt(path, 1);
    return {};
}

class LeftoverSocket : public AgentEndToEnd, public ::testing::WithParamInterface<LeftoverCase> {};

// A leftover it may not replace leaves the agent without one of its names: it says so and ends,
// leaving the leftover as it was and removing the other socket, which it had bound.
TEST_P(LeftoverSocket, IsReplacedOnlyWhenItIsADeadSocketOfOurs) {
    LogCollector log;
    const std::vector<std::string>& names = machServiceNames();
    const fs::path first = runtime_ / names[0];
    std::vector<UniqueFd> held = GetParam().make(first);
    struct stat leftover {};
    ASSERT_EQ(::lstat(first.c_str(), &leftover), 0);
    Agent agent(runtime_);
    if (!GetParam().replaced) {
        EXPECT_EQ(agent.waitForExit(10s), 1);
        std::string failure = first.string() + ": Address already in use";
        EXPECT_EQ(agent.takeErrors(), "halvorine-helper: cannot listen on " + failure + "\n");
        EXPECT_EQ(log.agentMessages(), std::vector<std::string>{"Halvorine Helper agent cannot listen, exiting: " + failure});
        struct stat after {};
        ASSERT_EQ(::lstat(first.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, leftover.st_ino);
        EXPECT_EQ(after.st_uid, leftover.st_uid);
        EXPECT_FALSE(fs::exists(runtime_ / names[1]));
        return;
    }
    waitForSockets(runtime_);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (log.agentMessages().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.agentMessages(), std::vector<std::string>{"Halvorine Helper agent started"});
    EXPECT_TRUE(request(names[1], client::macStateSelector).contains("macState"));
    client::ReplyResult answered = client::requestOnce(names[0], client::macStateSelector, 3s);
    EXPECT_TRUE(answered.ok()) << (answered.failure ? answered.failure->message : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftoverSocket,
    ::testing::Values(LeftoverCase{"deadSocketOfOurs", deadSocket, true},
                      LeftoverCase{"deadSocketOfSomeoneElse",
                                   [](const fs::path& path) {
                                       deadSocket(path);
                                       EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
                                       return std::vector<UniqueFd>();
                                   },
                                   false},
                      // Its queue is full, so a connection to it would wait for ever.
                      LeftoverCase{"liveSocketThatNeverAccepts",
                                   [](const fs::path& path) {
                                       std::vector<UniqueFd> held;
                                       held.push_back(listeningAt(path, 0));
                                       held.push_back(testing::connectToSocket(path));
                                       return held;
                                   },
                                   false}),
    [](const auto& info) { return info.param.name; });

// The connections of one process beyond its share find no place; another process still does,
// and the agent goes on serving afterwards.
TEST_F(AgentEndToEnd, ConnectionsBeyondAProcesssShareFindNoPlace) {
    Agent agent(runtime_);
    waitForSockets(runtime_);
    std::vector<client::HelperConnection> held;
    for (int i = 0; i < 100; ++i) {
        client::ConnectResult connected = client::HelperConnection::connect(machServiceNames()[0], 5s);
        if (connected.connection) held.push_back(std::move(*connected.connection));
    }
    std::this_thread::sleep_for(500ms);
    testing::CommandResult other = testing::runCommand(acceptedClientCopy().string(), {"mac-state"},
                                                       {"XDG_RUNTIME_DIR=" + runtime_.string()}, 30s);
    EXPECT_EQ(other.exitStatus, 0) << other.err;
    size_t served = 0;
    for (client::HelperConnection& connection : held) {
        connection.setTimeout(5s);
        client::ReplyResult result = connection.request(client::macStateSelector);
        if (result.ok()) ++served;
        else EXPECT_TRUE(result.failure->kind == client::FailureKind::full || result.failure->kind == client::FailureKind::refused)
            << result.failure->message;
    }
    EXPECT_LE(served, 8u);
    EXPECT_GE(served, 1u);
    EXPECT_LT(testing::descriptorCount(agent.pid()), 100u);
    held.clear();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(request(machServiceNames()[0], client::macStateSelector).contains("macState"));
}

// ---------------------------------------------------------------------------------------------
// Hostile peers of the agent's own user. The agent runs as an ordinary user (nobody); each row
// sets a peer of that user on it, then a legitimate client of the same user must be served
// promptly by the same, still running agent.

constexpr uid_t nobody = 65534;

std::vector<std::string> asNobody(const std::string& program, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// Starts `program` as nobody in the background, output discarded.
pid_t startAsNobody(const std::string& program, std::vector<std::string> arguments, const fs::path& runtime) {
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return spawnChild("/usr/bin/setpriv", asNobody(program, std::move(arguments)),
                      {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"}, null.get(), null.get())
        .value_or(-1);
}

// A copy of the reference client whose records are replaced; owned by nobody unless `rootOwned`
// (then only the records' contents are wrong, so the check gets as far as reading them).
fs::path hostileClient(const std::string& name, const std::string& info, const std::optional<std::string>& identity,
                       bool rootOwned) {
    fs::path bundle = fs::path("/tmp/agent-e2e-hostile") / name / "HalvorineClient.app";
    fs::remove_all(bundle.parent_path());
    fs::create_directories(bundle.parent_path());
    fs::permissions(bundle.parent_path().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                            fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(bundle.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy(fs::path(HALVORINE_CLIENT_BUNDLE_DIR), bundle, fs::copy_options::recursive);
    testing::writeFile(bundle / "Contents" / "Info.plist", info);
    if (identity) testing::writeFile(bundle / "Contents" / "_CodeSignature" / "identity.plist", *identity);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : (entry.path().parent_path().filename() == "MacOS" ? 0755 : 0644));
        if (!rootOwned) ::lchown(entry.path().c_str(), nobody, nobody);
    }
    if (!rootOwned) ::lchown(bundle.c_str(), nobody, nobody);
    return bundle / "Contents" / "MacOS" / "halvorine-client";
}

std::string deepXml() {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 400'000; ++i) text += "<array>";
    return text;  // never closed: a parser that recurses has crashed long before the end
}

// A binary list of a few hundred bytes: 24 arrays, each holding the one before it 14 times, so
// the last one stands for 14^24 nodes when expanded.
std::string referenceBomb() {
    constexpr int arrays = 24;
    std::string objects;
    std::vector<size_t> offsets;
    offsets.push_back(8 + objects.size());
    objects += "\x51x";  // object 0: the string "x"
    for (int i = 1; i <= arrays; ++i) {
        offsets.push_back(8 + objects.size());
        objects += '\xAE';
        objects += std::string(14, static_cast<char>(i - 1));
    }
    offsets.push_back(8 + objects.size());  // the key
    objects += "\x5F\x10\x12";
    objects += "CFBundleIdentifier";
    offsets.push_back(8 + objects.size());  // the top dictionary: key -> the last array
    objects += '\xD1';
    objects += static_cast<char>(arrays + 1);
    objects += static_cast<char>(arrays);
    std::string bytes = "bplist00" + objects;
    size_t tableOffset = bytes.size();
    for (size_t offset : offsets) {
        bytes += static_cast<char>(offset >> 8);
        bytes += static_cast<char>(offset & 0xFF);
    }
    auto big = [](uint64_t value) {
        std::string out(8, '\0');
        for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
        return out;
    };
    bytes += std::string(6, '\0') + "\x02\x01" + big(offsets.size()) + big(offsets.size() - 1) + big(tableOffset);
    return bytes;
}

// A flat record of about 4 MiB: many short keys, as a real record never has.
std::string flatRecord() {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    for (int i = 0; text.size() < (size_t{4} << 20); ++i) text += "<key>k" + std::to_string(i) + "</key><string>v</string>";
    return text + "<key>CFBundleIdentifier</key><string>lab.orvik.Kestrova</string></dict></plist>";
}

struct HostileContext {
    fs::path runtime;
    fs::path socketPath;
    pid_t agent;
};

// The process the agent started before confining itself, to look up its peers' programs.
pid_t lookupProcessOf(pid_t agent) {
    std::string children = testing::readFile("/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/children");
    return children.empty() ? -1 : std::stoi(children);
}

struct HostileCase {
    const char* name;
    // Sets the hostile peers on the agent; returns the processes to end afterwards.
    std::function<std::vector<pid_t>(const HostileContext&)> attack;
    const char* request;  // what the legitimate client then asks
    std::chrono::seconds within;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePeer : public AgentEndToEnd, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeer, LeavesALegitimateClientServedPromptlyByTheSameAgent) {
    const HostileCase& c = GetParam();
    char pattern[] = "/tmp/agent-rt-nobody-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path runtime = pattern;
    ASSERT_EQ(::chown(pattern, nobody, nobody), 0);
    Agent agent(runtime, {}, helperBundle(), true);
    waitForSockets(runtime);
    std::this_thread::sleep_for(200ms);

    std::vector<pid_t> attackers = c.attack({runtime, runtime / machServiceNames()[0], agent.pid()});
    auto start = std::chrono::steady_clock::now();
    testing::CommandResult legitimate = testing::runCommand(
        "/usr/bin/setpriv", asNobody(acceptedClientCopy().string(), {"--timeout", "120", c.request}),
        {"XDG_RUNTIME_DIR=" + runtime.string()}, 130s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(legitimate.exitStatus, 0) << legitimate.err;
    EXPECT_LT(elapsed, c.within);
    EXPECT_EQ(agent.waitForExit(0s), std::nullopt) << "the agent ended";
    EXPECT_EQ(::kill(agent.pid(), 0), 0);

    fs::remove("/tmp/arp-hangs");
    for (pid_t attacker : attackers) {
        if (attacker <= 0) continue;
        ::kill(attacker, SIGKILL);
        waitForChild(attacker);
    }
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
    fs::remove_all("/tmp/agent-e2e-hostile", ignored);
}

// Starts `count` copies of the client program `program` asking for machine state.
std::vector<pid_t> clientsOf(const fs::path& program, int count, const HostileContext& context) {
    std::vector<pid_t> started;
    for (int i = 0; i < count; ++i) started.push_back(startAsNobody(program.string(), {"mac-state"}, context.runtime));
    // Their connections reach the agent before the legitimate one.
    std::this_thread::sleep_for(300ms);
    return started;
}

// One accepted process of the agent's user that opens `count` connections and holds them idle.
pid_t slotHolder(const HostileContext& context, int count) {
    pid_t child = ::fork();
    if (child != 0) return child;
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) std::_Exit(1);
    // Changing users made us undumpable, which would hide our executable from the agent.
    ::prctl(PR_SET_DUMPABLE, 1);
    std::vector<client::HelperConnection> held;
    for (int i = 0; i < count; ++i) {
        client::ConnectResult connected = client::HelperConnection::connectToPath(context.socketPath, 5s);
        if (connected.connection) held.push_back(std::move(*connected.connection));
        std::this_thread::sleep_for(5ms);
    }
    for (;;) ::pause();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeer,
    ::testing::Values(
        HostileCase{"deepXmlInfoPlist",
                    [](const HostileContext& context) {
                        return clientsOf(hostileClient("deep", deepXml(), std::nullopt, false), 3, context);
                    },
                    "mac-state", 10s},
        HostileCase{"deepXmlInfoPlistInARootOwnedBundle",
                    [](const HostileContext& context) {
                        return clientsOf(hostileClient("deep-root", deepXml(), std::nullopt, true), 3, context);
                    },
                    "mac-state", 10s},
        HostileCase{"referenceBombBinaryInfoPlist",
                    [](const HostileContext& context) {
                        return clientsOf(hostileClient("bomb", referenceBomb(), std::nullopt, false), 3, context);
                    },
                    "mac-state", 10s},
        HostileCase{"referenceBombBinaryInfoPlistInARootOwnedBundle",
                    [](const HostileContext& context) {
                        return clientsOf(hostileClient("bomb-root", referenceBomb(), std::nullopt, true), 3, context);
                    },
                    "mac-state", 10s},
        HostileCase{"oversizedFlatRecordsThirtyConnections",
                    [](const HostileContext& context) {
                        return clientsOf(hostileClient("flat", flatRecord(), flatRecord(), true), 30, context);
                    },
                    "mac-state", 10s},
        HostileCase{"oneProcessHoldingSixtyFourPlaces",
                    [](const HostileContext& context) {
                        pid_t holder = slotHolder(context, 64);
                        std::this_thread::sleep_for(2s);  // every connection made and checked
                        return std::vector<pid_t>{holder};
                    },
                    "mac-state", 10s},
        // Ten clients give up after a second on neighbour reads that hang (each until the
        // runner's bound); the next client waits for the one read already running, not for all ten.
        HostileCase{"abandonedRequestsBehindHangingTools",
                    [](const HostileContext& context) {
                        testing::writeFile("/tmp/arp-hangs", "");
                        testing::writeScript("/usr/sbin/arp", "if [ -e /tmp/arp-hangs ]; then sleep 30; fi\n"
                                                              "cat /simulated-mac/fixtures/arp_-an.txt\n");
                        std::vector<pid_t> gaveUp;
                        for (int i = 0; i < 10; ++i) {
                            gaveUp.push_back(startAsNobody(acceptedClientCopy().string(), {"--timeout", "1", "neighbors"},
                                                           context.runtime));
                        }
                        for (pid_t client : gaveUp) waitForChild(client);
                        return std::vector<pid_t>{};
                    },
                    "mac-state", 15s},
        // Anyone of the agent's user may stop it; answers that come late are not taken for
        // those of later questions, and the agent goes on admitting clients once it resumes.
        HostileCase{"lookupProcessStoppedForTwoSeconds",
                    [](const HostileContext& context) {
                        pid_t lookup = lookupProcessOf(context.agent);
                        EXPECT_GT(lookup, 0);
                        ::kill(lookup, SIGSTOP);
                        pid_t refused = startAsNobody(acceptedClientCopy().string(), {"mac-state"}, context.runtime);
                        std::this_thread::sleep_for(2s);
                        ::kill(lookup, SIGCONT);
                        return std::vector<pid_t>{refused};
                    },
                    "mac-state", 10s}),
    [](const auto& info) { return info.param.name; });

// The look-up process killed: a confined agent could admit nobody any more, so it ends, says
// why, and leaves its restart to the next connection.
TEST_F(AgentEndToEnd, AnAgentThatLosesItsLookupProcessEndsAndSaysWhy) {
    LogCollector log;
    Agent agent(runtime_);
    waitForSockets(runtime_);
    json first = request(machServiceNames()[0], client::macStateSelector);
    EXPECT_TRUE(first.contains("macState"));
    pid_t lookup = lookupProcessOf(agent.pid());
    ASSERT_GT(lookup, 0);
    ASSERT_EQ(::kill(lookup, SIGKILL), 0);
    client::ReplyResult after = client::requestOnce(machServiceNames()[0], client::macStateSelector, 10s);
    EXPECT_FALSE(after.ok());
    EXPECT_EQ(agent.waitForExit(10s), 1);
    EXPECT_EQ(log.agentMessages(),
              (std::vector<std::string>{"Halvorine Helper agent started", "Halvorine Helper lost the process that looks up its clients, exiting"}));
}

// A process whose every place holds a request in flight has none to give: its next connection
// is told the agent is full, not refused; the requests in flight are still answered, once each.
TEST_F(AgentEndToEnd, AProcessWithEveryPlaceBusyIsToldTheAgentIsFull) {
    testing::writeFile("/tmp/arp-hangs", "");
    testing::writeScript("/usr/sbin/arp", "while [ -e /tmp/arp-hangs ]; do sleep 0.05; done\n"
                                          "cat /simulated-mac/fixtures/arp_-an.txt\n");
    Agent agent(runtime_);
    waitForSockets(runtime_);
    const fs::path socketPath = runtime_ / machServiceNames()[0];
    std::vector<UniqueFd> busy;
    for (int i = 0; i < 8; ++i) {
        busy.push_back(testing::connectToSocket(socketPath));
        std::string frame = xpc_wire::encodeRequest(client::neighborsSelector);
        ::send(busy.back().get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(1s);  // every one checked and its request read
    client::ReplyResult ninth = client::requestOnce(machServiceNames()[0], client::macStateSelector, 10s);
    ASSERT_TRUE(ninth.failure);
    EXPECT_EQ(ninth.failure->kind, client::FailureKind::full) << ninth.failure->message;
    // Another process still finds a place; its request waits behind the hanging reads.
    testing::CommandResult other;
    std::thread otherClient([&] {
        other = testing::runCommand(acceptedClientCopy().string(), {"--timeout", "30", "mac-state"},
                                    {"XDG_RUNTIME_DIR=" + runtime_.string()}, 40s);
    });
    std::this_thread::sleep_for(1s);
    fs::remove("/tmp/arp-hangs");
    for (UniqueFd& connection : busy) {
        struct timeval limit {30, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        unsigned char header[xpc_wire::headerBytes];
        ASSERT_EQ(::recv(connection.get(), header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
        std::string document(xpc_wire::decodeLength(header), '\0');
        ASSERT_EQ(::recv(connection.get(), document.data(), document.size(), MSG_WAITALL), static_cast<ssize_t>(document.size()));
        EXPECT_TRUE(json::parse(document).contains("neighbors"));
    }
    otherClient.join();
    EXPECT_EQ(other.exitStatus, 0) << other.err;
    EXPECT_TRUE(request(machServiceNames()[0], client::macStateSelector).contains("macState"));
}

// A copy of the helper's bundle whose Info.plist can be changed under the running agent.
fs::path updatableHelper() {
    fs::path copy = "/tmp/agent-e2e-update/HalvorineHelper.app";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy(helperBundle(), copy, fs::copy_options::recursive);
    return copy;
}

// Replaces the text of `key` in the bundle's Info.plist on disk; gives the old text.
std::string replaceInfoValue(const fs::path& bundle, const std::string& key, const std::string& value) {
    std::string info = testing::readFile(bundle / "Contents" / "Info.plist");
    size_t at = info.find("<key>" + key + "</key>");
    size_t open = info.find("<string>", at) + 8;
    size_t close = info.find("</string>", open);
    std::string old = info.substr(open, close - open);
    info.replace(open, close - open, value);
    testing::writeFile(bundle / "Contents" / "Info.plist", info);
    return old;
}

TEST_F(AgentEndToEnd, TheHelperVersionIsTheOneLaunchedEvenIfTheBundleChangesBeforeTheFirstRequest) {
    fs::path copy = updatableHelper();
    Agent agent(runtime_, {}, copy);
    waitForSockets(runtime_);
    std::string launched = replaceInfoValue(copy, "CFBundleShortVersionString", "99.0.0");
    EXPECT_EQ(request(machServiceNames()[0], client::macStateSelector).value("helperVersion", ""), launched);
}

// The update exit falls while a request runs: the tick waits behind it and the process ends
// right after the reply is produced. The reply, larger than a socket buffer so that it takes
// several writes, still reaches the client whole.
TEST_F(AgentEndToEnd, ARequestRunningWhenTheUpdateExitFallsIsStillAnswered) {
    LogCollector log;
    std::string many;
    for (int i = 0; i < 10000; ++i) {
        many += "? (10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ") at 2:0:0:0:0:1 on en0 ifscope [ethernet]\n";
    }
    testing::writeFile("/tmp/arp-many.txt", many);
    testing::writeScript("/usr/sbin/arp", "sleep 3\ncat /tmp/arp-many.txt\n");
    fs::path copy = updatableHelper();
    auto start = std::chrono::steady_clock::now();
    Agent agent(runtime_, {}, copy);
    waitForSockets(runtime_);
    // The first tick comes 15 s after start; the request runs from 13 s to about 16 s.
    std::this_thread::sleep_until(start + 13s);
    std::thread update([&] {
        std::this_thread::sleep_until(start + 13500ms);
        replaceInfoValue(copy, "CFBundleVersion", "999");
    });
    client::ReplyResult result = client::requestOnce(machServiceNames()[0], client::neighborsSelector, 30s);
    update.join();
    ASSERT_TRUE(result.ok()) << result.failure->message;
    EXPECT_EQ(result.reply->neighbors.value_or(std::vector<HelperNeighbor>()).size(), 10000u);
    EXPECT_EQ(agent.waitForExit(20s), 0);
    EXPECT_EQ(log.agentMessages(), (std::vector<std::string>{"Halvorine Helper agent started",
                                                             "Halvorine Helper was updated, exiting for the new agent"}));
}

// An agent that cannot listen on one of its names is of no use: it says why (on standard error
// too when started by hand) and ends with status 1 within a few seconds, removing any socket it
// bound; what it could not take stays as it was, and an agent already serving goes on.
struct ListenFailureCase {
    const char* name;
    bool asNobody;
    // Prepares the runtime directory, owned by the agent's user, before the agent starts; gives
    // the agents already running there, kept through the test.
    std::function<std::vector<std::unique_ptr<Agent>>(const fs::path& runtime)> before;
    bool activatedFirstNameOnly;  // started by socket activation of the first name alone
    // What the agent must name as its failures, "WHERE: WHY" each.
    std::function<std::vector<std::string>(const fs::path& runtime)> failures;
};

void PrintTo(const ListenFailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::unique_ptr<Agent>> oneServing(const fs::path& runtime, bool asNobody) {
    // Awaited up to its start message: its sockets appear just before it, and the message must
    // not reach the log the test then reads.
    LogCollector log;
    std::vector<std::unique_ptr<Agent>> running;
    running.push_back(std::make_unique<Agent>(runtime, std::vector<std::string>{}, helperBundle(), asNobody));
    waitForSockets(runtime);
    auto started = [&] {
        std::vector<std::string> messages = log.agentMessages();
        return std::find(messages.begin(), messages.end(), "Halvorine Helper agent started") != messages.end();
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return running;
}

// The names are taken in order and the agent stops at the first it cannot have: the second
// copy never reaches the second name.
std::vector<std::string> inUse(const fs::path& runtime) {
    return {(runtime / machServiceNames()[0]).string() + ": Address already in use"};
}

const fs::path nobodysFallback = "/tmp/lab.orvik.halvorine.helper-65534";

class AgentThatCannotListen : public AgentEndToEnd, public ::testing::WithParamInterface<ListenFailureCase> {};

TEST_P(AgentThatCannotListen, SaysWhyAndEndsWithStatusOne) {
    const ListenFailureCase& c = GetParam();
    fs::path runtime = runtime_;
    if (c.asNobody) {
        runtime = runtime_ / "nobody";
        fs::create_directory(runtime);
        ::chmod(runtime_.c_str(), 0755);
        ::chmod(runtime.c_str(), 0700);
        ASSERT_EQ(::chown(runtime.c_str(), nobody, nobody), 0);
    }
    std::vector<std::unique_ptr<Agent>> serving = c.before(runtime);
    LogCollector log;
    std::vector<std::string> activation;
    if (c.activatedFirstNameOnly) activation.push_back((runtime / machServiceNames()[0]).string());
    auto start = std::chrono::steady_clock::now();
    Agent agent(runtime, activation, helperBundle(), c.asNobody);
    UniqueFd trigger;
    if (c.activatedFirstNameOnly) {
        // The agent is started by the first connection.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(activation[0]) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        trigger = testing::connectToSocket(activation[0]);
        ASSERT_TRUE(trigger);
    }
    EXPECT_EQ(agent.waitForExit(10s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * testing::slowBuildFactor);

    std::vector<std::string> failures = c.failures(runtime);
    std::string said;
    if (!c.activatedFirstNameOnly) {
        for (const std::string& failure : failures) said += "halvorine-helper: cannot listen on " + failure + "\n";
    }
    EXPECT_EQ(agent.takeErrors(), said);
    std::vector<std::string> messages = log.agentMessages();
    for (const std::string& failure : failures) {
        std::string message = std::string("Halvorine Helper agent cannot listen, exiting: ") + failure;
        EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << message;
    }
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "Halvorine Helper agent started"), messages.end());

    if (c.activatedFirstNameOnly) {
        // The manager's socket is the manager's; the other name was never bound.
        EXPECT_TRUE(fs::exists(activation[0]));
        EXPECT_FALSE(fs::exists(runtime / machServiceNames()[1]));
    }
    // The agent already there keeps its sockets and goes on serving.
    if (!serving.empty()) {
        for (const std::string& name : machServiceNames()) EXPECT_TRUE(fs::exists(runtime / name)) << name;
        std::string client = acceptedClientCopy().string();
        testing::CommandResult served =
            c.asNobody ? testing::runCommand("/usr/bin/setpriv", asNobody(client, {"mac-state"}), {"XDG_RUNTIME_DIR=" + runtime.string()}, 30s)
                       : testing::runCommand(client, {"mac-state"}, {"XDG_RUNTIME_DIR=" + runtime.string()}, 30s);
        EXPECT_EQ(served.exitStatus, 0) << served.err;
        EXPECT_EQ(serving.front()->waitForExit(0s), std::nullopt);
    }
    std::error_code ignored;
    fs::remove_all(nobodysFallback, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentThatCannotListen,
    ::testing::Values(
        ListenFailureCase{"secondCopy", false, [](const fs::path& runtime) { return oneServing(runtime, false); }, false, inUse},
        ListenFailureCase{"secondCopyOfAnOrdinaryUser", true, [](const fs::path& runtime) { return oneServing(runtime, true); },
                          false, inUse},
        // Open to others, with the /tmp fallback taken by root: no private directory at all.
        ListenFailureCase{"runtimeDirectoryOpenToOthers", true,
                          [](const fs::path& runtime) {
                              ::chmod(runtime.c_str(), 0755);
                              fs::remove_all(nobodysFallback);
                              fs::create_directory(nobodysFallback);
                              ::chmod(nobodysFallback.c_str(), 0700);
                              return std::vector<std::unique_ptr<Agent>>();
                          },
                          false,
                          [](const fs::path& runtime) {
                              return std::vector<std::string>{machServiceNames()[0] + ": no private directory for its socket: XDG_RUNTIME_DIR " +
                                                              runtime.string() + " has mode 0755, not 0700, and " +
                                                              nobodysFallback.string() + " belongs to uid 0"};
                          }},
        ListenFailureCase{"activatedWithoutTheSecondName", false,
                          [](const fs::path&) { return std::vector<std::unique_ptr<Agent>>(); }, true,
                          [](const fs::path&) {
                              return std::vector<std::string>{machServiceNames()[1] + ": socket activation handed over no socket for it"};
                          }}),
    [](const auto& info) { return info.param.name; });

// Started by hand and ended by a signal, the agent takes its sockets with it, but never one
// that another process has bound at the same path since.
struct SignalCase {
    const char* name;
    int signal;
    bool firstReboundByAnother;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class AgentEndedBySignal : public AgentEndToEnd, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(AgentEndedBySignal, RemovesTheSocketsItBound) {
    const SignalCase& c = GetParam();
    Agent agent(runtime_);
    waitForSockets(runtime_);
    const fs::path first = runtime_ / machServiceNames()[0];
    UniqueFd another;
    if (c.firstReboundByAnother) {
        ASSERT_EQ(::unlink(first.c_str()), 0);
        another = listeningAt(first, 4);
        ASSERT_TRUE(another);
    }
    ASSERT_EQ(::kill(agent.pid(), c.signal), 0);
    EXPECT_EQ(agent.waitForExit(10s), -1);  // by the signal, not an exit of its own
    EXPECT_EQ(fs::exists(first), c.firstReboundByAnother);
    EXPECT_FALSE(fs::exists(runtime_ / machServiceNames()[1]));
    if (c.firstReboundByAnother) {
        EXPECT_TRUE(testing::connectToSocket(first));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AgentEndedBySignal,
                         ::testing::Values(SignalCase{"terminate", SIGTERM, false}, SignalCase{"interrupt", SIGINT, false},
                                           SignalCase{"hangUp", SIGHUP, false},
                                           SignalCase{"terminateAfterAnotherBoundTheFirstPath", SIGTERM, true}),
                         [](const auto& info) { return info.param.name; });

// A signal its starter ignored (nohup, a shell's background job) stays ignored.
TEST_F(AgentEndToEnd, AHangUpItsStarterIgnoredLeavesItServing) {
    std::string executable = (helperBundle() / "Contents" / "MacOS" / "halvorine-helper").string();
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t pid = spawnChild("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" --agent", executable},
                           {"XDG_RUNTIME_DIR=" + runtime_.string(), "PATH=/usr/bin:/bin"}, null.get(), null.get())
                    .value_or(-1);
    ASSERT_GT(pid, 0);
    waitForSockets(runtime_);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    EXPECT_EQ(waitForChildUntil(pid, std::chrono::steady_clock::now() + 1s), std::nullopt);
    EXPECT_TRUE(testing::connectToSocket(runtime_ / machServiceNames()[0]));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_NE(waitForChildUntil(pid, std::chrono::steady_clock::now() + 10s), std::nullopt);
    EXPECT_FALSE(fs::exists(runtime_ / machServiceNames()[0]));
}

// Agents started at the same moment, or ended while starting, by the user who runs them.
struct StartupCase {
    const char* name;
    bool asNobody;
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class AgentStartup : public AgentEndToEnd, public ::testing::WithParamInterface<StartupCase> {
protected:
    // A fresh runtime directory of the agent's user.
    fs::path freshRuntime(const std::string& name) {
        fs::path runtime = runtime_ / name;
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        if (GetParam().asNobody) {
            ::chmod(runtime_.c_str(), 0755);
            EXPECT_EQ(::chown(runtime.c_str(), nobody, nobody), 0);
        }
        return runtime;
    }
    // The sockets in the runtime directory, and anything under a hidden name, where temporary
    // names are made; the agent's other directories are not ours to check here.
    std::vector<std::string> socketsIn(const fs::path& runtime) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(runtime)) {
            std::string name = entry.path().filename().string();
            if (entry.is_socket() || name.starts_with(".")) found.push_back(name);
        }
        return found;
    }
    testing::CommandResult askAsTheUser(const fs::path& runtime, const std::string& name) {
        std::string client = acceptedClientCopy().string();
        std::vector<std::string> arguments = {"--service", name, "--timeout", "20", "mac-state"};
        std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime.string()};
        return GetParam().asNobody ? testing::runCommand("/usr/bin/setpriv", asNobody(client, arguments), environment, 30s)
                                   : testing::runCommand(client, arguments, environment, 30s);
    }
};

// Whichever takes the first name serves both; the other finds it in use, says so and ends,
// taking nothing of the winner's with it. Neither is ever left without a name it needs.
TEST_P(AgentStartup, TwoStartedAtOnceLeaveExactlyOneServingBothNames) {
    const std::vector<std::string>& names = machServiceNames();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::path runtime = freshRuntime("race" + std::to_string(round));
        StartGate gate;
        std::vector<std::unique_ptr<Agent>> agents;
        for (int i = 0; i < 2; ++i) {
            agents.push_back(std::make_unique<Agent>(runtime, std::vector<std::string>{}, helperBundle(), GetParam().asNobody,
                                                     std::nullopt, &gate));
        }
        gate.open();
        std::optional<size_t> loser;
        std::optional<int> status;
        auto until = std::chrono::steady_clock::now() + 10s * testing::slowBuildFactor;
        while (!loser && std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < agents.size() && !loser; ++i) {
                if ((status = agents[i]->waitForExit(0s))) loser = i;
            }
            if (!loser) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(loser) << "neither agent ended";
        EXPECT_EQ(status, 1);
        EXPECT_EQ(agents[*loser]->takeErrors(),
                  "halvorine-helper: cannot listen on " + (runtime / names[0]).string() + ": Address already in use\n");
        Agent& winner = *agents[1 - *loser];
        for (const std::string& name : names) {
            EXPECT_TRUE(fs::exists(runtime / name)) << name;
            testing::CommandResult served = askAsTheUser(runtime, name);
            EXPECT_EQ(served.exitStatus, 0) << name << ": " << served.err;
        }
        EXPECT_EQ(winner.waitForExit(0s), std::nullopt);
        // The winner's sockets are its own to remove.
        ASSERT_EQ(::kill(winner.pid(), SIGTERM), 0);
        EXPECT_EQ(winner.waitForExit(10s * testing::slowBuildFactor), -1);
        EXPECT_EQ(socketsIn(runtime), std::vector<std::string>{});
        if (::testing::Test::HasFailure()) return;
    }
}

// A signal at any moment of the start leaves nothing in the runtime directory: no socket at a
// service path, no socket under a temporary name. The moments are spread over the time an
// agent takes to listen on both names here, measured first.
TEST_P(AgentStartup, EndedBySignalWhileStartingLeavesNoFileBehind) {
#if defined(HALVORINE_THREAD_SANITIZER)
    // The thread sanitizer holds back a signal that comes while the thread is outside a blocking
    // call, and one held as the agent settles into its wait is then never handled.
    GTEST_SKIP() << "signals are deferred by the thread sanitizer";
#endif
    std::chrono::microseconds listening{0};
    {
        fs::path runtime = freshRuntime("measured");
        StartGate gate;
        Agent agent(runtime, {}, helperBundle(), GetParam().asNobody, std::nullopt, &gate);
        auto started = std::chrono::steady_clock::now();
        gate.open();
        waitForSockets(runtime);
        listening = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(socketsIn(runtime).size(), machServiceNames().size());
    }
    constexpr int steps = 24;
    for (int round = 0; round < 4; ++round) {
        for (int step = 0; step <= steps; ++step) {
            // From the start to the moment both names listen.
            auto delay = listening * step / steps;
            SCOPED_TRACE("round " + std::to_string(round) + ", signal after " + std::to_string(delay.count()) + " us");
            fs::path runtime = freshRuntime("signalled" + std::to_string(round) + "-" + std::to_string(step));
            StartGate gate;
            Agent agent(runtime, {}, helperBundle(), GetParam().asNobody, std::nullopt, &gate);
            gate.open();
            std::this_thread::sleep_for(delay);
            ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
            EXPECT_EQ(agent.waitForExit(10s * testing::slowBuildFactor), -1);
            EXPECT_EQ(socketsIn(runtime), std::vector<std::string>{});
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AgentStartup,
                         ::testing::Values(StartupCase{"asRoot", false}, StartupCase{"asAnOrdinaryUser", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine

int main(int argc, char** argv) {
    using namespace halvorine::testing;
    if (std::optional<int> status = runInsideSimulatedMac(argc, argv)) return *status;
    // Inside, as the main application's bundle, so that our own connections are let in.
    if (!listingOnly(argc, argv) && !simulatedMacUnavailable && !runningFromBundle(halvorine::acceptedBundle)) {
        reenterFromBundle(halvorine::acceptedBundle, HALVORINE_CLIENT_BUNDLE_DIR, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
