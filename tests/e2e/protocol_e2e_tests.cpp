// docs/protocol.md held against the real agent in a simulated Mac: the example client
// (docs/examples/client.py) runs from a development bundle laid out as the document tells, small
// probes speak the wire through the same served interpreter, and the agent and its clients run
// as an ordinary user.
#include "agent/client_requirement.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"
#include "tests/support/inside_simulated_mac.h"
#include "tests/support/reply_schema.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "tests/support/unix_socket.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

fs::path exampleClient() { return testing::sourceDirectory() / "docs" / "examples" / "client.py"; }

// The text of the property list the document shows under `heading`, so that the bundle made
// here is the one a reader of the document makes.
std::string plistFromDocument(const std::string& heading) {
    std::string document = testing::readFile(testing::sourceDirectory() / "docs" / "protocol.md");
    std::string opening = "**`" + heading + "`**\n```xml\n";
    size_t start = document.find(opening);
    if (start == std::string::npos) return "";
    start += opening.size();
    return document.substr(start, document.find("```", start) - start);
}

void replaceText(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = testing::readFile(file);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << file;
    testing::writeFile(file, text.replace(at, from.size(), to));
}

constexpr fs::perms openDirectory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;

// Dev.app as docs/protocol.md lays it out, under `parent` (root-owned, as everything here is
// made by root): the interpreter copied in, the two property lists from the document.
fs::path layOutDevelopmentBundle(const fs::path& parent) {
    fs::path bundle = parent / "Dev.app";
    fs::remove_all(parent);
    for (const fs::path& directory : {parent, bundle, bundle / "Contents", bundle / "Contents" / "MacOS",
                                      bundle / "Contents" / "_CodeSignature"}) {
        fs::create_directory(directory);
        fs::permissions(directory, openDirectory);
    }
    fs::path interpreter = bundle / "Contents" / "MacOS" / "python3";
    fs::copy_file(fs::canonical("/usr/bin/python3"), interpreter);
    fs::permissions(interpreter, openDirectory);
    testing::writeFile(bundle / "Contents" / "Info.plist", plistFromDocument("Dev.app/Contents/Info.plist"));
    testing::writeFile(bundle / "Contents" / "_CodeSignature" / "identity.plist",
                       plistFromDocument("Dev.app/Contents/_CodeSignature/identity.plist"));
    return interpreter;
}

// The reference client in a root-owned bundle every user may run.
fs::path referenceClient() {
    fs::path bundle = "/tmp/protocol-e2e-reference/HalvorineClient.app";
    if (!fs::exists(bundle)) {
        fs::create_directories(bundle.parent_path());
        fs::permissions(bundle.parent_path(), openDirectory);
        fs::copy(fs::path(HALVORINE_CLIENT_BUNDLE_DIR), bundle, fs::copy_options::recursive);
    }
    return bundle / "Contents" / "MacOS" / "halvorine-client";
}

// Runs `program` as nobody with `runtime` as its runtime directory.
testing::CommandResult runAsNobody(const fs::path& program, const std::vector<std::string>& arguments,
                                   const fs::path& runtime) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return testing::runCommand("/usr/bin/setpriv", all, {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"}, 90s);
}

// The documents a client printed pretty, one after another: each ends with a "}" line.
std::vector<json> printedDocuments(const std::string& out) {
    std::vector<json> documents;
    size_t start = 0;
    for (size_t end; (end = out.find("\n}\n", start)) != std::string::npos; start = end + 3) {
        documents.push_back(json::parse(out.substr(start, end + 2 - start), nullptr, false));
    }
    EXPECT_EQ(start, out.size()) << "left over: " << out.substr(start);
    return documents;
}

// The real agent as nobody, bound to its own sockets in `runtime`; killed and reaped with the test.
class Agent {
public:
    explicit Agent(const fs::path& runtime) : errors_(runtime.string() + "-stderr") {
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd errors(::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::string executable = (testing::bundleDirectory() / "Contents" / "MacOS" / "halvorine-helper").string();
        pid_ = spawnChild("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "--", executable, "--agent"},
                          {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"}, null.get(), errors.get())
                   .value_or(-1);
        // The socket file appears when it is bound, a moment before the agent listens on it.
        auto until = std::chrono::steady_clock::now() + 10s;
        auto ready = [&] {
            for (const std::string& name : machServiceNames()) {
                if (!testing::connectToSocket(runtime / name)) return false;
            }
            return true;
        };
        while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
        }
        // The agent writes nothing on standard error; a sanitizer would.
        EXPECT_EQ(testing::readFile(errors_), "");
        fs::remove(errors_);
    }

private:
    fs::path errors_;
    pid_t pid_ = -1;
};

class ProtocolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SIMULATED_MAC();
        char pattern[] = "/tmp/protocol-rt-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        ASSERT_EQ(::chown(pattern, nobody, nobody), 0);
        interpreter_ = layOutDevelopmentBundle("/tmp/protocol-e2e");
        agent_.emplace(runtime_);
    }
    void TearDown() override {
        agent_.reset();
        std::error_code ignored;
        if (runtime_.empty()) return;
        fs::remove_all(runtime_, ignored);
        fs::remove_all("/tmp/protocol-e2e", ignored);
    }

    testing::CommandResult example(std::vector<std::string> arguments, const fs::path& interpreter) {
        arguments.insert(arguments.begin(), exampleClient().string());
        return runAsNobody(interpreter, arguments, runtime_);
    }
    testing::CommandResult example(const std::vector<std::string>& arguments) { return example(arguments, interpreter_); }

    fs::path runtime_;
    fs::path interpreter_;
    std::optional<Agent> agent_;
};

// Both requests through both service names: what the example prints is a valid document, the
// same the reference client reads.
struct AskCase {
    size_t service;
    const char* request;
    const char* member;  // the one of macState and neighbors the reply carries
};

class ExampleClientAsks : public ProtocolEndToEnd, public ::testing::WithParamInterface<AskCase> {};

TEST_P(ExampleClientAsks, AndPrintsTheDocumentTheReferenceClientReads) {
    const AskCase& c = GetParam();
    const std::string& service = machServiceNames()[c.service];
    testing::CommandResult python = example({"--service", service, c.request});
    ASSERT_EQ(python.exitStatus, 0) << python.err;
    std::vector<json> documents = printedDocuments(python.out);
    ASSERT_EQ(documents.size(), 1u) << python.out;
    testing::ReplySchemaCheck::record(python.out, std::string("client.py ") + c.request + " on " + service);
    const json& document = documents[0];
    EXPECT_EQ(document["protocolVersion"], 1);
    EXPECT_TRUE(document.contains(c.member)) << document;
    EXPECT_EQ(document.size(), 3u) << "protocolVersion, helperVersion and " << c.member << ": " << document;

    testing::CommandResult reference = runAsNobody(referenceClient(), {"--service", service, c.request}, runtime_);
    ASSERT_EQ(reference.exitStatus, 0) << reference.err;
    EXPECT_EQ(document, json::parse(reference.out, nullptr, false));
}

INSTANTIATE_TEST_SUITE_P(Table, ExampleClientAsks,
                         ::testing::Values(AskCase{0, "mac-state", "macState"}, AskCase{0, "neighbors", "neighbors"},
                                           AskCase{1, "mac-state", "macState"}, AskCase{1, "neighbors", "neighbors"}),
                         [](const auto& info) {
                             return std::string(info.param.member) + "OnTheName" + (info.param.service == 0 ? "First" : "Second");
                         });

// Several requests on one connection, with and without the sending side shut down after them:
// one reply each, in order; with the shutdown the agent then closes.
TEST_F(ProtocolEndToEnd, TheExampleClientGetsEveryRepeatedRequestAnsweredOnOneConnection) {
    for (bool halfClose : {false, true}) {
        std::vector<std::string> arguments = {"--repeat", "6", "mac-state"};
        if (halfClose) arguments.insert(arguments.begin(), "--half-close");
        testing::CommandResult run = example(arguments);
        ASSERT_EQ(run.exitStatus, 0) << "half-close " << halfClose << ": " << run.err;
        std::vector<json> documents = printedDocuments(run.out);
        ASSERT_EQ(documents.size(), 6u);
        for (const json& document : documents) EXPECT_EQ(document, documents[0]);
    }
}

// A probe run by the served interpreter: connects to argv[1], sends the bytes of hex argv[2];
// for argv[3] seconds watches whether the agent closes ("closed") or not ("open"); then sends
// hex argv[4], shuts down its sending side when argv[5] is 1, and reads up to argv[6] reply
// frames, one line each ("reply" and the member it carries, or "nil"), then "closed" at the end
// of the stream or "timeout".
constexpr const char* probeScript = R"(
import json, select, socket, struct, sys
path, first, quiet, then, half, count = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5] == "1", int(sys.argv[6])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(first)
def recv_exactly(size):
    data = b""
    while len(data) < size:
        try:
            chunk = s.recv(size - len(data))
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return None
        data += chunk
    return data
if quiet > 0:
    if select.select([s], [], [], quiet)[0]:
        print("closed" if recv_exactly(1) is None else "data")
        sys.exit(0)
    print("open")
s.sendall(then)
if half:
    s.shutdown(socket.SHUT_WR)
s.settimeout(60)
try:
    for _ in range(count):
        head = recv_exactly(4)
        if head is None:
            print("closed")
            break
        (length,) = struct.unpack(">I", head)
        if length == 0xFFFFFFFF:
            print("nil")
            continue
        document = json.loads(recv_exactly(length))
        print("reply", " ".join(k for k in ("macState", "neighbors") if k in document))
except socket.timeout:
    print("timeout")
)";

std::string hex(const std::string& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string header(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

const std::string macState = xpc_wire::encodeRequest("readMacStateWithReply:");
const std::string neighbours = xpc_wire::encodeRequest("readNeighborsWithReply:");

struct WireCase {
    const char* name;
    std::string first;
    double quiet;
    std::string then;
    bool halfClose;
    int count;
    std::string expected;
    std::chrono::milliseconds within;
    bool slowNeighbours = false;  // the neighbour tool takes 3 s
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class OnTheWire : public ProtocolEndToEnd, public ::testing::WithParamInterface<WireCase> {};

TEST_P(OnTheWire, TheAgentDoesWhatTheDocumentSays) {
    const WireCase& c = GetParam();
    fs::path socket = runtime_ / machServiceNames()[0];
    const fs::path arp = "/usr/sbin/arp";
    std::string fixtureArp = testing::readFile(arp);
    if (c.slowNeighbours) testing::writeScript(arp, "sleep 3\ncat /simulated-mac/fixtures/arp_-an.txt\n");
    testing::CommandResult run =
        runAsNobody(interpreter_,
                    {"-c", probeScript, socket.string(), hex(c.first), std::to_string(c.quiet), hex(c.then),
                     c.halfClose ? "1" : "0", std::to_string(c.count)},
                    runtime_);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_LT(run.elapsed, c.within);
    if (c.slowNeighbours) testing::writeFile(arp, fixtureArp, 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnTheWire,
    ::testing::Values(
        // More than the four requests the agent reads ahead of their replies.
        WireCase{"severalRequestsAreAnsweredInOrder", macState + neighbours + neighbours + macState + neighbours + macState, 0,
                 "", false, 6,
                 "reply macState\nreply neighbors\nreply neighbors\nreply macState\nreply neighbors\nreply macState\n", 30s},
        WireCase{"halfClosedAfterWholeRequestsIsAnsweredThenClosed",
                 macState + neighbours + macState + neighbours + macState + neighbours, 0, "", true, 7,
                 "reply macState\nreply neighbors\nreply macState\nreply neighbors\nreply macState\nreply neighbors\nclosed\n",
                 30s},
        // Closed at once, while the request before the broken frame is still being read.
        WireCase{"halfClosedMidFrameIsClosedWithoutTheRepliesOwed", neighbours + macState.substr(0, 6), 0, "", true, 2,
                 "closed\n", 2s, true},
        // A length of 256 is waited for, 257 is not: the agent would drop a stalled frame only
        // after 10 s.
        WireCase{"aSelectorOfTheBoundLengthIsWaitedFor", header(256), 1.5, std::string(256, 'x'), false, 1,
                 "open\nclosed\n", 8s},
        WireCase{"aSelectorOverTheBoundIsClosedAtOnce", header(257), 5, "", false, 0, "closed\n", 5s}),
    [](const auto& info) { return std::string(info.param.name); });

// Who is served: the bundle's identifier, team and extensions, in plain words as the document
// gives them, and what breaks the signature.
struct ServedCase {
    const char* name;
    // Changes the freshly laid-out bundle; gives the interpreter to run.
    std::function<fs::path(const fs::path& interpreter)> change;
    int status;  // the example's exit status
};

void PrintTo(const ServedCase& c, std::ostream* os) { *os << c.name; }

class WhoIsServed : public ProtocolEndToEnd, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(WhoIsServed, AsTheDocumentSays) {
    const ServedCase& c = GetParam();
    fs::path interpreter = c.change(interpreter_);
    testing::CommandResult run = example({"--timeout", "30", "neighbors"}, interpreter);
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    if (c.status == 2) {
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
        // The agent serves on: the bundle as laid out is still let in.
        layOutDevelopmentBundle("/tmp/protocol-e2e");
        EXPECT_EQ(example({"neighbors"}).exitStatus, 0);
    }
}

fs::path contentsOf(const fs::path& interpreter) { return interpreter.parent_path().parent_path(); }

// The bundle signed as `identifier` by `team`, with the certificate extensions `extensions`.
std::function<fs::path(const fs::path&)> signedAs(std::string identifier, std::string team, std::string extensions = "") {
    return [=](const fs::path& interpreter) {
        fs::path contents = contentsOf(interpreter);
        replaceText(contents / "Info.plist", "lab.orvik.Kestrova", identifier);
        fs::path record = contents / "_CodeSignature" / "identity.plist";
        replaceText(record, "K7QX3M9P2A", team);
        if (!extensions.empty()) {
            replaceText(record, "</dict>", "\t<key>CertificateExtensions</key>\n\t<array><string>" + extensions +
                                               "</string></array>\n</dict>");
        }
        return interpreter;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhoIsServed,
    ::testing::Values(
        ServedCase{"mainApplicationOfTheFirstTeam", signedAs("lab.orvik.Kestrova", "K7QX3M9P2A"), 0},
        ServedCase{"mainApplicationOfTheSecondTeam", signedAs("lab.orvik.Kestrova", "R4T8W2N6JB"), 0},
        ServedCase{"mainApplicationOfAnotherTeamWithTheDeveloperIdExtension",
                   signedAs("lab.orvik.Kestrova", "Z9Z9Z9Z9Z9", "1.2.840.113635.100.6.1.9"), 0},
        ServedCase{"mainApplicationOfAnotherTeamWithTheOtherExtension",
                   signedAs("lab.orvik.Kestrova", "Z9Z9Z9Z9Z9", "1.2.840.113635.100.6.1.25.1"), 0},
        ServedCase{"mainApplicationOfAnotherTeam", signedAs("lab.orvik.Kestrova", "Z9Z9Z9Z9Z9"), 2},
        ServedCase{"storeEditionOfTheSecondTeam", signedAs("lab.orvik.halvorine-quenta", "R4T8W2N6JB"), 0},
        ServedCase{"storeEditionOfTheFirstTeam", signedAs("lab.orvik.halvorine-quenta", "K7QX3M9P2A"), 2},
        ServedCase{"anotherIdentifier", signedAs("lab.orvik.Impostor", "K7QX3M9P2A"), 2},
        ServedCase{"theInterpreterOutsideABundle", [](const fs::path&) { return fs::path("/usr/bin/python3"); }, 2},
        ServedCase{"aMacOSDirectoryGroupMayWriteTo",
                   [](const fs::path& interpreter) {
                       fs::permissions(interpreter.parent_path(), fs::perms::group_write, fs::perm_options::add);
                       return interpreter;
                   },
                   2},
        ServedCase{"aBundleOwnedByTheUser",
                   [](const fs::path& interpreter) {
                       fs::path bundle = contentsOf(interpreter).parent_path();
                       EXPECT_EQ(::chown(bundle.c_str(), nobody, nobody), 0);
                       return interpreter;
                   },
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused peer's write after the agent closed on it: EPIPE, unless SIGPIPE is left to kill it.
enum class PipeSignal { leftAlone, ignored, suppressedPerSend };

struct PipeCase {
    const char* name;
    PipeSignal handling;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class RefusedPeerWrite : public ProtocolEndToEnd, public ::testing::WithParamInterface<PipeCase> {};

// What the child reports through its exit status.
constexpr int sawEpipe = 0;
constexpr int sawOtherError = 1;
constexpr int wasNotClosed = 2;
constexpr int couldNotConnect = 3;
constexpr int writeSucceeded = 4;

TEST_P(RefusedPeerWrite, FailsWithEpipeWhenSigpipeIsNotLeftToKill) {
    const PipeCase& c = GetParam();
    fs::path path = runtime_ / machServiceNames()[0];
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Same user as the agent, not in a bundle: refused by the requirement.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(couldNotConnect);
        }
        ::signal(SIGPIPE, c.handling == PipeSignal::ignored ? SIG_IGN : SIG_DFL);
        UniqueFd connection = testing::connectToSocket(path);
        if (!connection) ::_exit(couldNotConnect);
        int fd = connection.get();
        // The request a client sends first; the agent may have closed on us already.
        [[maybe_unused]] ssize_t sent = ::send(fd, macState.data(), macState.size(), MSG_NOSIGNAL);
        struct timeval limit {20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (!(got == 0 || (got < 0 && errno == ECONNRESET))) ::_exit(wasNotClosed);
        int flags = c.handling == PipeSignal::suppressedPerSend ? MSG_NOSIGNAL : 0;
        if (::send(fd, macState.data(), macState.size(), flags) >= 0) ::_exit(writeSucceeded);
        ::_exit(errno == EPIPE ? sawEpipe : sawOtherError);
    }
    int status = waitForChild(child);
    if (c.handling == PipeSignal::leftAlone) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), sawEpipe);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedPeerWrite,
                         ::testing::Values(PipeCase{"sigpipeLeftAloneKills", PipeSignal::leftAlone},
                                           PipeCase{"sigpipeIgnored", PipeSignal::ignored},
                                           PipeCase{"msgNoSignal", PipeSignal::suppressedPerSend}),
                         [](const auto& info) { return std::string(info.param.name); });

// The example's exit statuses against a stand-in agent that answers as scripted, beside the
// reference client's for the same answer: the numbers they share mean the same.
enum class Peer {
    answers,          // reads the request, sends the answer, closes
    answersAndHolds,  // the same, then waits until the client hangs up
    neverAccepts,     // listens, but takes no connection and reads nothing
    backlogFull,      // listens with no room, and one connection already fills it
};

class ScriptedPeer {
public:
    // Serves `connections` clients at `path` as `behaviour` says.
    ScriptedPeer(const fs::path& path, std::string answer, Peer behaviour, int connections) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), behaviour == Peer::backlogFull ? 0 : 4), 0);
        if (behaviour == Peer::backlogFull) {
            filler_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            // The queue now holds one connection, which a backlog of 0 allows and no more.
            UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(errno, EAGAIN);
        }
        if (behaviour == Peer::neverAccepts || behaviour == Peer::backlogFull) return;
        bool hold = behaviour == Peer::answersAndHolds;
        thread_ = std::thread([this, answer = std::move(answer), hold, connections] {
            for (int i = 0; i < connections; ++i) {
                UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!peer) return;
                struct timeval limit {30, 0};
                ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char request[4 + xpc_wire::maxSelectorBytes];
                [[maybe_unused]] ssize_t got = ::recv(peer.get(), request, sizeof request, 0);
                [[maybe_unused]] ssize_t sent = ::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
                while (hold && ::recv(peer.get(), request, sizeof request, 0) > 0) {
                }
            }
        });
    }
    ~ScriptedPeer() {
        // Wakes an accept still waiting for a client that never came.
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

private:
    UniqueFd listener_;
    UniqueFd filler_;
    std::thread thread_;
};

struct ScriptedCase {
    const char* name;
    std::optional<std::string> answer;  // nothing: no agent at all
    Peer peer;
    int example;
    // The reference client's status; it differs only where the example's status has a meaning
    // of its own (9 and 10). Nothing where the reference client has no such case.
    std::optional<int> reference;
    std::vector<std::string> exampleOptions = {};
};

void PrintTo(const ScriptedCase& c, std::ostream* os) { *os << c.name; }

class ExampleExitStatus : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(ExampleExitStatus, MatchesTheReferenceClientWhereTheyShareAMeaning) {
    const ScriptedCase& c = GetParam();
    testing::TemporaryDirectory runtime;
    ::chmod(runtime.path().c_str(), 0700);
    std::optional<ScriptedPeer> peer;
    if (c.answer) peer.emplace(runtime / machServiceNames()[0], *c.answer, c.peer, c.reference ? 2 : 1);
    std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> arguments = {"--timeout", "0.5", "neighbors"};

    std::vector<std::string> exampleArguments = arguments;
    exampleArguments.insert(exampleArguments.begin(), c.exampleOptions.begin(), c.exampleOptions.end());
    exampleArguments.insert(exampleArguments.begin(), exampleClient().string());
    testing::CommandResult example = testing::runCommand("/usr/bin/python3", exampleArguments, environment, 30s);
    EXPECT_EQ(example.exitStatus, c.example) << example.err;
    EXPECT_EQ(example.out.empty(), c.example != 0) << example.out;
    if (c.reference) {
        testing::CommandResult reference =
            testing::runCommand((fs::path(HALVORINE_CLIENT_BUNDLE_DIR) / "Contents" / "MacOS" / "halvorine-client").string(),
                                arguments, environment, 30s);
        EXPECT_EQ(reference.exitStatus, *c.reference) << reference.err;
    }
}

std::string replyFrame(const std::string& document) { return header(static_cast<uint32_t>(document.size())) + document; }

INSTANTIATE_TEST_SUITE_P(
    Table, ExampleExitStatus,
    ::testing::Values(ScriptedCase{"aWholeReply", replyFrame(R"({"protocolVersion":1,"neighbors":[]})"), Peer::answers, 0, 0},
                      ScriptedCase{"noAgent", std::nullopt, Peer::answers, 1, 1},
                      ScriptedCase{"closedWithoutAReply", std::string(), Peer::answers, 2, 2},
                      ScriptedCase{"closedInTheMiddleOfAReply", header(40) + "{\"protocolVersion\"", Peer::answers, 2, 2},
                      ScriptedCase{"theNilReply", header(0xFFFFFFFF), Peer::answers, 3, 3},
                      ScriptedCase{"notJson", replyFrame("{"), Peer::answers, 4, 4},
                      ScriptedCase{"notAnObject", replyFrame("[1]"), Peer::answers, 5, 5},
                      ScriptedCase{"versionAsText", replyFrame(R"({"protocolVersion":"1"})"), Peer::answers, 5, 5},
                      ScriptedCase{"versionAsAWholeRealNumber", replyFrame(R"({"protocolVersion":1.0})"), Peer::answers, 0, 0},
                      ScriptedCase{"versionWithAFraction", replyFrame(R"({"protocolVersion":1.5})"), Peer::answers, 5, 5},
                      ScriptedCase{"versionBeyond64Bits", replyFrame(R"({"protocolVersion":9223372036854775808})"), Peer::answers, 5, 5},
                      ScriptedCase{"versionAsABoolean", replyFrame(R"({"protocolVersion":true})"), Peer::answers, 5, 5},
                      ScriptedCase{"noReplyInTime", std::string(), Peer::answersAndHolds, 6, 6},
                      ScriptedCase{"theAgentIsFull", header(0xFFFFFFFE), Peer::answers, 8, 8},
                      // The reader takes any integer; the example refuses a version it does not know.
                      ScriptedCase{"anUnknownVersion", replyFrame(R"({"protocolVersion":2})"), Peer::answers, 9, std::nullopt},
                      ScriptedCase{"notANumberIsNotJson", replyFrame(R"({"protocolVersion":1,"x":NaN})"), Peer::answers, 4, 4},
                      ScriptedCase{"loneSurrogateIsNotJson", replyFrame(R"({"protocolVersion":1,"x":"\ud800"})"), Peer::answers, 4, 4},
                      ScriptedCase{"infinityIsNotJson", replyFrame(R"({"protocolVersion":1,"y":-Infinity})"), Peer::answers, 4, 4},
                      ScriptedCase{"versionBeyondADouble", replyFrame(R"({"protocolVersion":1e400})"), Peer::answers, 4, 4},
                      ScriptedCase{"versionBelowTheSmallestDouble", replyFrame(R"({"protocolVersion":1e-400})"), Peer::answers, 5, 5},
                      ScriptedCase{"versionWithAFractionADoubleLoses",
                                   replyFrame(R"({"protocolVersion":1.0000000000000000001})"), Peer::answers, 5, 5},
                      ScriptedCase{"versionAsOneWithANegativeExponent", replyFrame(R"({"protocolVersion":100e-2})"),
                                   Peer::answers, 0, 0},
                      // Python's parser stops near 1000 levels; the reference client reads any depth.
                      ScriptedCase{"deeplyNestedArray", replyFrame(std::string(100000, '[') + std::string(100000, ']')),
                                   Peer::answers, 10, 5},
                      ScriptedCase{"deeplyNestedMember",
                                   replyFrame(R"({"protocolVersion":1,"x":)" + std::string(100000, '[') +
                                              std::string(100000, ']') + "}"),
                                   Peer::answers, 10, 0},
                      // The requests fill the socket's buffers and the peer never reads them.
                      ScriptedCase{"requestsNeverRead", std::string(), Peer::neverAccepts, 6, 6, {"--repeat", "200000"}},
                      ScriptedCase{"backlogStaysFull", std::string(), Peer::backlogFull, 6, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvorine

int main(int argc, char** argv) {
    if (std::optional<int> status = halvorine::testing::runInsideSimulatedMac(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
