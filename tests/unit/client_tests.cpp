/*
 * Tests the command-line client from outside and its connection library from inside. runClient
 * starts the built program with a chosen input and environment and collects its exit status and
 * both outputs. FakeAgent listens on a real Unix socket in a temporary runtime directory and lets
 * a handler decide how each connection is answered, cut off or left waiting. The program finds
 * that socket through XDG_RUNTIME_DIR and the service name, while the Connection tests hand its
 * path straight to the library. In both cases the agent has to be constructed before the client
 * connects.
 */
#include "build_settings.h"
#include "platform/child_process.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "tools/client/helper_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

std::filesystem::path clientBundle() { return HALVORINE_CLIENT_BUNDLE_DIR; }
std::filesystem::path clientExecutable() { return clientBundle() / "Contents" / "MacOS" / "halvorine-client"; }
// The service name is also the socket's file name inside the runtime directory, which is why tests
// place the fake agent at runtime / defaultServiceName().
std::string defaultServiceName() { return std::string(build::firstTeamIdentifier) + ".halvorine.helper"; }

// ---------------------------------------------------------------------------------------------
// Running the program with a given standard input, bounded in time.

struct ProgramRun {
    int exitStatus = -1;  // -1 unless it exited normally
    int signal = 0;       // the signal that ended it, if one did
    bool hung = false;    // still running at the limit, then killed
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Copies the test's own environment with the runtime directory replaced. The inherited entry is
// dropped first, because with two entries of one name the client might find the real directory and
// talk to a real agent.
std::vector<std::string> environmentWithRuntime(const std::filesystem::path& runtime) {
    std::vector<std::string> environment;
    for (const std::string& variable : testing::inheritedEnvironment()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The equals sign keeps longer variable names from matching.
        if (variable.rfind("XDG_RUNTIME_DIR=", 0) != 0) environment.push_back(variable);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return environment;
}

// Spawns the client with standard output on a pipe and standard error in a file, so only one
// stream has to be drained while it runs and a long error message can't block it. The limit covers
// the whole run, from the spawn to the exit.
ProgramRun runClient(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::filesystem::path& input = "/dev/null", std::chrono::milliseconds limit = 10s) {
    ProgramRun run;
    TemporaryDirectory scratch;
    std::filesystem::path errPath = scratch / "stderr";
    int ends[2];
    // An early return here or after a failed spawn leaves exitStatus at -1, which no test expects,
    // so the failure shows up in the caller's checks.
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    // The duplicate made for standard output doesn't carry the close-on-exec flag, so it survives
    // into the program while both original pipe ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = clientExecutable().string();
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argvText, so that vector must not change between here
    // and the spawn. The list has to end in a null pointer, and the same goes for the environment
    // below.
    for (std::string& argument : argvText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A copy is needed because the spawn call wants pointers to writable characters and the
    // parameter is const.
    std::vector<std::string> envText = environment;
    std::vector<char*> envp;
    for (std::string& variable : envText) envp.push_back(variable.data());
    envp.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading. While it is open the pipe
    // never reports its end, and each run would last until the deadline.
    writeEnd.reset();
    if (spawned != 0) return run;

    auto deadline = start + limit;
    drainUntil(readEnd.get(), deadline, [&run](const char* data, size_t size) { run.out.append(data, size); });
    int status = 0;
    // The end of the output doesn't mean that the program has exited, so its exit is polled for
    // against the same deadline. A blocking wait could hang the whole test run.
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The flag is set before the kill, and the second wait collects the child so that no
            // zombie is left behind.
            run.hung = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    // A run killed at the limit also ends by a signal. Leaving it out keeps `signal` for signals
    // that the program brought on itself.
    if (WIFSIGNALED(status) && !run.hung) run.signal = WTERMSIG(status);
    // Read only now that the program has ended, so the file is complete.
    run.err = testing::readFile(errPath);
    return run;
}

// A failure is one line on standard error, in the program's name, and nothing on output.
void expectOneLineError(const ProgramRun& run, const std::string& context) {
    EXPECT_EQ(run.out, "") << context;
    EXPECT_EQ(run.err.rfind("halvorine-client: ", 0), 0u) << context << "\n" << run.err;
    // Exactly one newline is required: a message without its line end fails just as a message of
    // two lines does.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << context << "\n" << run.err;
}

// The statuses are written out as numbers because callers of the program depend on them;
// renumbering them in the program makes these tests fail.
constexpr int exitNoAgent = 1;
// Covers an agent that closes the connection without a full reply, even if part of a frame has
// already arrived.
constexpr int exitRefused = 2;
constexpr int exitNilReply = 3;
// Also the status for a document or frame that is over the size bound, whatever its content.
constexpr int exitNotJson = 4;
// The bytes were valid JSON but broke a rule for replies, for example a protocolVersion given as
// text.
constexpr int exitRejected = 5;
constexpr int exitTimedOut = 6;
// Among the causes tested below are a socket path that is too long and an output that can't be
// written.
constexpr int exitOtherFailure = 7;
constexpr int exitFull = 8;
constexpr int exitUsage = 64;

// ---------------------------------------------------------------------------------------------
// A fake agent: a real listening socket served by one thread, one connection after another.

bool waitReadable(int fd, std::chrono::milliseconds limit) {
    // A peer that has closed also counts as readable, and the receive that follows then reports
    // the end of the stream. A timeout and a failed poll both give false.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// A stream socket may deliver a message in fragments, so this loops until `size` bytes have
// arrived. It gives nothing if the peer closes, an error occurs or ten seconds pass without data;
// the limit applies to each wait, not to the total. A size of 0 returns an empty string at once.
std::optional<std::string> receiveExactly(int fd, size_t size) {
    std::string bytes(size, '\0');
    size_t have = 0;
    while (have < size) {
        if (!waitReadable(fd, 10s)) return std::nullopt;
        ssize_t n = ::recv(fd, bytes.data() + have, size - have, 0);
        if (n <= 0) return std::nullopt;
        have += static_cast<size_t>(n);
    }
    return bytes;
}

// Writes `bytes` in pieces of at most `piece` bytes, pausing between them.
void sendPieces(int fd, std::string_view bytes, size_t piece = SIZE_MAX, std::chrono::microseconds pause = 0us) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Ten bytes with a piece size of 4 go out as 4, 4 and 2.
        size_t size = std::min(piece, bytes.size() - sent);
        // MSG_NOSIGNAL turns writing to a departed client into an error return. The signal raised
        // otherwise would end the whole test process, as the agent runs inside it.
        ssize_t n = ::send(fd, bytes.data() + sent, size, MSG_NOSIGNAL);
        // A client that has left is a normal ending for some tests, so sending simply stops.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

// The length as four bytes, highest first: 100 becomes 00 00 00 64. It is built by hand so that a
// test can announce a length that doesn't match the body it sends.
std::string frameHeader(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// Owns the listening socket and one thread that serves it. The handler runs on that thread, and
// the connection is closed when the handler returns, so returning is how a handler hangs up. Tests
// may call selectors() and connections() from their own thread while the agent is running.
class FakeAgent {
public:
    using Handler = std::function<void(FakeAgent&, int connection)>;

    FakeAgent(const std::filesystem::path& socketPath, Handler handler) : handler_(std::move(handler)) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure was zeroed and the copy stops one byte short of its end, so the path is
        // terminated. A longer path would be cut, so tests keep socket paths short.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // The socket is already listening when the constructor returns, so a client started right
        // afterwards can connect even if the thread hasn't run yet.
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0) {
            throw std::runtime_error("fake agent cannot listen at " + socketPath.string());
        }
        // The pipe exists to wake the thread out of its endless poll when the agent is destroyed.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        stopRead_ = UniqueFd(ends[0]);
        stopWrite_ = UniqueFd(ends[1]);
        // Started last, because the thread uses the listener and the pipe at once. It also means
        // that none of the throws above leaves a running thread behind.
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeAgent() {
        // One byte is enough to make the poll in serve() return.
        [[maybe_unused]] ssize_t ignored = ::write(stopWrite_.get(), "x", 1);
        // Waits for a handler still at work, so the members it uses outlive it. The receive
        // helpers' ten-second waits keep a silent client from holding this up forever.
        thread_.join();
    }

    // Reads one request frame and records its selector; nothing when the client went away.
    std::optional<std::string> readRequest(int connection) {
        std::optional<std::string> header = receiveExactly(connection, xpc_wire::headerBytes);
        if (!header) return std::nullopt;
        // The length is checked before the selector is received, since receiveExactly allocates
        // the full size up front.
        uint32_t length = xpc_wire::decodeLength(reinterpret_cast<const unsigned char*>(header->data()));
        if (length > xpc_wire::maxSelectorBytes) return std::nullopt;
        std::optional<std::string> selector = receiveExactly(connection, length);
        if (!selector) return std::nullopt;
        // Locked only after the blocking reads, so a test asking for the selectors doesn't have to
        // wait for the client.
        std::lock_guard lock(mutex_);
        selectors_.push_back(*selector);
        return selector;
    }

    std::vector<std::string> selectors() {
        // Returns a copy made under the lock, because the serving thread may append while the
        // caller is still looking.
        std::lock_guard lock(mutex_);
        return selectors_;
    }
    size_t connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            // There is no timeout: the thread sleeps until a client connects or the destructor
            // writes to the pipe. An interrupting signal only repeats the wait.
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping is checked before accepting, so a connection that arrives at the same
            // moment is left unserved.
            if (entries[1].revents != 0) return;
            // Declared inside the loop, so the descriptor is closed at the end of each turn, just
            // after the handler.
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            // Counted before the handler runs, so a connection shows up even if the handler hangs
            // up at once.
            ++connections_;
            handler_(*this, connection.get());
        }
    }

    Handler handler_;
    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    // Guards selectors_, which the serving thread writes and tests read.
    std::mutex mutex_;
    std::vector<std::string> selectors_;
    // Atomic, so that it can be read without the mutex.
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

// Handlers.

FakeAgent::Handler replyWith(std::string frame, size_t piece = SIZE_MAX, std::chrono::microseconds pause = 0us) {
    // Serves a single request and then hangs up. Without a complete request nothing is sent.
    return [frame = std::move(frame), piece, pause](FakeAgent& agent, int connection) {
        if (agent.readRequest(connection)) sendPieces(connection, frame, piece, pause);
    };
}

// Answers every request of the connection, choosing the document by selector.
FakeAgent::Handler answerEach(std::string macState, std::string neighbors) {
    return [macState = std::move(macState), neighbors = std::move(neighbors)](FakeAgent& agent, int connection) {
        // Ends when readRequest returns nothing, which is what happens once the client closes its
        // side.
        while (std::optional<std::string> selector = agent.readRequest(connection)) {
            // Any selector other than the one for the Mac state gets the neighbours document.
            const std::string& document = *selector == client::macStateSelector ? macState : neighbors;
            sendPieces(connection, xpc_wire::encodeReply(document));
        }
    };
}

// Answers the requests of one connection with the given frames, one per request.
FakeAgent::Handler replySequence(std::vector<std::string> frames, std::chrono::milliseconds delay = 0ms) {
    // Waits for a request before each frame, so replies can't run ahead of the requests, and hangs
    // up after the last frame. The delay comes before every reply.
    return [frames = std::move(frames), delay](FakeAgent& agent, int connection) {
        for (const std::string& frame : frames) {
            if (!agent.readRequest(connection)) return;
            std::this_thread::sleep_for(delay);
            sendPieces(connection, frame);
        }
    };
}

// The client may notice this before, during or after sending its request, and its report has to be
// the same each time.
void hangUpAtOnce(FakeAgent&, int) {}

// Waits until the request is in our receive queue and closes without reading it, which resets
// the connection on the client's side.
void hangUpOnUnreadRequest(FakeAgent&, int connection) { waitReadable(connection, 10s); }

void hangUpMidFrame(FakeAgent& agent, int connection) {
    // Announces 100 bytes and sends 13, so the client is left in the middle of a frame when the
    // connection closes.
    if (agent.readRequest(connection)) sendPieces(connection, frameHeader(100) + R"({"protocolVer)");
}

// The agent's answer to a connection it has no place for: the busy marker, then the close, with
// the request (if any) unread.
void busyAtOnce(FakeAgent&, int connection) { sendPieces(connection, xpc_wire::encodeBusy()); }

void busyOnUnreadRequest(FakeAgent&, int connection) {
    // The request is waited for but not read, so the close that follows happens with unread data.
    // The client must still report the marker that was sent before it.
    waitReadable(connection, 10s);
    sendPieces(connection, xpc_wire::encodeBusy());
}

void neverAnswer(FakeAgent& agent, int connection) {
    // The second wait ends when the client closes, which poll reports as readable. Its ten-second
    // limit keeps a stuck client from blocking the agent's destructor for good.
    if (agent.readRequest(connection)) waitReadable(connection, 10s);  // until the client gives up
}

// Valid JSON with deliberate defects: an unknown member "future", a gatekeeper value given as
// text, and a listener whose port, 70000, doesn't fit in 16 bits. Each should cost only itself.
const std::string macStateDocument =
    R"({"protocolVersion":1,"helperVersion":"1.0.0","future":{"x":1},)"
    R"("macState":{"fileVault":true,"firewall":{"enabled":true,"stealth":false},"gatekeeper":"yes",)"
    R"("listeners":[{"port":22,"address":"*","process":"sshd","pid":1},{"port":70000,"address":"*"}],)"
    R"("osVersion":"macOS 14.6"}})";

// What should be left of macStateDocument: the defective parts are gone, keys are in alphabetical
// order and the indent is two spaces. It is compared as exact text, so a change in formatting
// fails too.
const std::string macStatePrinted = R"({
  "helperVersion": "1.0.0",
  "macState": {
    "fileVault": true,
    "firewall": {
      "enabled": true,
      "stealth": false
    },
    "listeners": [
      {
        "address": "*",
        "pid": 1,
        "port": 22,
        "process": "sshd"
      }
    ],
    "osVersion": "macOS 14.6"
  },
  "protocolVersion": 1
}
)";

// The second neighbour has no mac and should be dropped without taking the other two along.
const std::string neighborsDocument =
    R"({"protocolVersion":1,"neighbors":[{"ip":"192.168.1.1","mac":"aa:bb:cc:dd:ee:ff","interface":"en0"},)"
    R"({"ip":"192.168.1.2","interface":"en0"},{"ip":"192.168.1.3","mac":"11:22:33:44:55:66","interface":"en1"}]})";

const std::string neighborsPrinted = R"({
  "neighbors": [
    {
      "interface": "en0",
      "ip": "192.168.1.1",
      "mac": "aa:bb:cc:dd:ee:ff"
    },
    {
      "interface": "en1",
      "ip": "192.168.1.3",
      "mac": "11:22:33:44:55:66"
    }
  ],
  "protocolVersion": 1
}
)";

// ---------------------------------------------------------------------------------------------
// The bundle carries the main application's identity, so that the agent lets the client in.

TEST(ClientBundle, CarriesTheMainApplicationIdentityAndTheFirstTeam) {
    PropertyList info = readPropertyListFile(clientBundle() / "Contents" / "Info.plist");
    ASSERT_TRUE(plistIsDictionary(info.get()));
    EXPECT_EQ(plistString(plistDictValue(info.get(), "CFBundleIdentifier")), "lab.orvik.Kestrova");
    std::optional<std::string> executable = plistString(plistDictValue(info.get(), "CFBundleExecutable"));
    ASSERT_EQ(executable, "halvorine-client");
    // Checks the file that the bundle's own metadata names, so that a renamed or non-executable
    // program is noticed.
    EXPECT_EQ(::access((clientBundle() / "Contents" / "MacOS" / *executable).c_str(), X_OK), 0);
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleShortVersionString")));
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleVersion")));

    PropertyList identity = readPropertyListFile(clientBundle() / "Contents" / "_CodeSignature" / "identity.plist");
    ASSERT_TRUE(plistIsDictionary(identity.get()));
    EXPECT_EQ(plistString(plistDictValue(identity.get(), "TeamIdentifier")), std::string(build::firstTeamIdentifier));
    plist_t extensions = plistDictValue(identity.get(), "CertificateExtensions");
    // The list has to be present and empty; a missing key fails here, before the size is asked
    // for.
    ASSERT_TRUE(plistIsArray(extensions));
    EXPECT_EQ(plist_array_get_size(extensions), 0u);
}

// ---------------------------------------------------------------------------------------------
// --decode against the public JSON parsing suite: every file, by its prefix.

std::filesystem::path parsingSuite() { return testing::jsonParsingSuite(); }

std::vector<std::filesystem::path> suiteFiles(const std::string& prefix) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(parsingSuite())) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the files run and fail in the same order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

// Feeds files of the suite to the client's --decode. The fixture check sits in SetUp, so it comes
// before any test body lists the directory.
class DecodeSuite : public ::testing::Test {
protected:
    void SetUp() override {
        HALVORINE_NEED_OUTSIDE_FIXTURE(parsingSuite());
    }

    ProgramRun decode(const std::filesystem::path& file) {
        return runClient({"--decode"}, environmentWithRuntime(runtime_.path()), file);
    }

    // Neither killed by a signal nor still running at the limit.
    static bool endedNormally(const ProgramRun& run, const std::string& name) {
        EXPECT_FALSE(run.hung) << name << " hung";
        EXPECT_EQ(run.signal, 0) << name << " ended by signal " << run.signal;
        return !run.hung && run.signal == 0;
    }

    TemporaryDirectory runtime_;
};

TEST_F(DecodeSuite, RejectsEveryInvalidDocumentAsNotJson) {
    std::vector<std::filesystem::path> files = suiteFiles("n_");
    // With no files the loop would check nothing and the test would pass, so an empty list is a
    // failure.
    ASSERT_FALSE(files.empty());
    for (const std::filesystem::path& file : files) {
        std::string name = file.filename().string();
        ProgramRun run = decode(file);
        if (!endedNormally(run, name)) continue;
        EXPECT_EQ(run.exitStatus, exitNotJson) << name << "\n" << run.out << run.err;
        expectOneLineError(run, name);
        // The words are checked as well as the status, because status 4 also covers input that is
        // too large.
        EXPECT_NE(run.err.find("not JSON"), std::string::npos) << name << ": " << run.err;
    }
}

TEST_F(DecodeSuite, ValidDocumentsPassTheJsonReaderAndMeetTheReplyRules) {
    std::vector<std::filesystem::path> files = suiteFiles("y_");
    ASSERT_FALSE(files.empty());
    for (const std::filesystem::path& file : files) {
        std::string name = file.filename().string();
        std::string text = testing::readFile(file);
        // None of the suite's documents carries a protocolVersion, so none can be kept; one
        // that did would need its own expectation here.
        ASSERT_EQ(text.find("protocolVersion"), std::string::npos) << name;
        ProgramRun run = decode(file);
        if (!endedNormally(run, name)) continue;
        EXPECT_EQ(run.exitStatus, exitRejected) << name << "\n" << run.out << run.err;
        expectOneLineError(run, name);
        // Skips the four characters that JSON allows as white space, to find what kind of value
        // the document holds.
        size_t first = text.find_first_not_of(" \t\r\n");
        bool isObject = first != std::string::npos && text[first] == '{';
        // The expected message follows from that first character: [] must be told that it is not
        // an object, while {} gets further and fails for want of a protocolVersion.
        std::string rule = isObject ? "protocolVersion" : "not a JSON object";
        EXPECT_NE(run.err.find(rule), std::string::npos) << name << ": " << run.err;
    }
}

TEST_F(DecodeSuite, ImplementationDefinedDocumentsEndInOneOfTheThreeOutcomes) {
    std::vector<std::filesystem::path> files = suiteFiles("i_");
    ASSERT_FALSE(files.empty());
    for (const std::filesystem::path& file : files) {
        std::string name = file.filename().string();
        ProgramRun run = decode(file);
        if (!endedNormally(run, name)) continue;
        // JSON leaves these documents to each parser, so accepting and rejecting are both allowed.
        // A crash, a hang or any other status is not.
        EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == exitNotJson || run.exitStatus == exitRejected)
            << name << " exited with " << run.exitStatus << "\n" << run.err;
        if (run.exitStatus == 0) {
            EXPECT_EQ(run.err, "") << name;
            // An accepted document must have been printed as an object over several lines, with a
            // final newline.
            EXPECT_TRUE(run.out.starts_with("{\n") && run.out.ends_with("}\n")) << name << "\n" << run.out;
        } else {
            expectOneLineError(run, name);
        }
    }
}

// --decode with our own documents.

struct DecodeCase {
    const char* name;
    std::string document;
    int exitStatus;
    std::string out;    // exact standard output on success
    std::string error;  // part of the error line on failure
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, PrintsWhatTheReaderKeepsOrSaysWhichRuleRejectedIt) {
    TemporaryDirectory scratch;
    // The document goes through a file because runClient opens its input by path as the program's
    // standard input.
    testing::writeFile(scratch / "document", GetParam().document);
    ProgramRun run = runClient({"--decode"}, environmentWithRuntime(scratch.path()), scratch / "document");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitStatus, GetParam().exitStatus) << run.err;
    // On success the output must match exactly and standard error must be empty; on failure only
    // part of the message is fixed, so wording around it can change.
    if (GetParam().exitStatus == 0) {
        EXPECT_EQ(run.out, GetParam().out);
        EXPECT_EQ(run.err, "");
    } else {
        expectOneLineError(run, GetParam().name);
        EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
    }
}

// Two cases depend on exact sizes. The version 9223372036854775808 is one more than the largest
// signed 64-bit integer. In nulInside the document has 21 characters, and the explicit length of
// 22 keeps the NUL that follows them; without it the string would end earlier and be a valid
// document.
INSTANTIATE_TEST_SUITE_P(
    OwnDocuments, Decode,
    ::testing::Values(
        DecodeCase{"onlyProtocolVersion", R"({"protocolVersion":1})", 0, "{\n  \"protocolVersion\": 1\n}\n", ""},
        DecodeCase{"malformedNeighbourDropped", neighborsDocument, 0, neighborsPrinted, ""},
        DecodeCase{"defectsCostOnlyTheirMember", macStateDocument, 0, macStatePrinted, ""},
        DecodeCase{"arrayIsNotAnObject", R"([{"protocolVersion":1}])", exitRejected, "", "not a JSON object"},
        DecodeCase{"numberIsNotAnObject", "1", exitRejected, "", "not a JSON object"},
        DecodeCase{"versionAsText", R"({"protocolVersion":"1"})", exitRejected, "", "protocolVersion"},
        DecodeCase{"versionTooLarge", R"({"protocolVersion":9223372036854775808})", exitRejected, "", "protocolVersion"},
        DecodeCase{"truncated", R"({"protocolVersion":1)", exitNotJson, "", "not JSON"},
        DecodeCase{"empty", "", exitNotJson, "", "not JSON"},
        DecodeCase{"nulInside", std::string("{\"protocolVersion\":1}\0", 22), exitNotJson, "", "not JSON"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeInput, IsBoundedInSize) {
    TemporaryDirectory scratch;
    // A valid document just over 64 MiB: only the bound can reject it.
    std::string document = R"({"protocolVersion":1,"padding":")" + std::string((size_t{64} << 20), 'a') + R"("})";
    testing::writeFile(scratch / "document", document);
    // Gets a minute instead of the usual ten seconds, as the input is so much larger.
    ProgramRun run = runClient({"--decode"}, environmentWithRuntime(scratch.path()), scratch / "document", 60s);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitStatus, exitNotJson);
    expectOneLineError(run, "oversized input");
    EXPECT_NE(run.err.find("larger than 64 MiB"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------------------------
// The command line.

struct UsageCase {
    // Shared by the bad command lines and the version tests, which both need just a name and the
    // arguments.
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadCommandLine, PrintsUsageAndExits64WithoutContactingAnyone) {
    TemporaryDirectory runtime;
    // Were the arguments taken, the request would find this socket.
    FakeAgent agent(runtime / defaultServiceName(), answerEach(macStateDocument, neighborsDocument));
    ProgramRun run = runClient(GetParam().arguments, environmentWithRuntime(runtime.path()));
    EXPECT_EQ(run.exitStatus, exitUsage);
    EXPECT_EQ(run.out, "");
    // expectOneLineError doesn't fit here, since the usage text may follow the error on further
    // lines.
    EXPECT_EQ(run.err.rfind("halvorine-client: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: halvorine-client"), std::string::npos) << run.err;
    EXPECT_EQ(agent.connections(), 0u);
}

// Covers missing, unknown and conflicting arguments as well as unusable values. "inf" is a number
// to many parsers but no usable time limit, and a service name holding a slash would point outside
// the runtime directory.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadCommandLine,
    ::testing::Values(UsageCase{"nothing", {}}, UsageCase{"unknownArgument", {"--bogus", "mac-state"}},
                      UsageCase{"unknownRequest", {"state"}}, UsageCase{"twoRequests", {"mac-state", "neighbors"}},
                      UsageCase{"serviceWithoutValue", {"mac-state", "--service"}},
                      UsageCase{"unusableServiceName", {"--service", "../elsewhere", "mac-state"}},
                      UsageCase{"zeroTimeout", {"--timeout", "0", "mac-state"}},
                      UsageCase{"negativeTimeout", {"--timeout", "-1", "mac-state"}},
                      UsageCase{"textTimeout", {"--timeout", "soon", "mac-state"}},
                      UsageCase{"infiniteTimeout", {"--timeout", "inf", "mac-state"}},
                      UsageCase{"decodeWithRequest", {"--decode", "neighbors"}},
                      UsageCase{"decodeWithService", {"--decode", "--service", "x"}}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, HelpDocumentsTheExitStatuses) {
    TemporaryDirectory runtime;
    ProgramRun run = runClient({"--help"}, environmentWithRuntime(runtime.path()));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    // The leading spaces belong to the expected text and tie each description to its number, so a
    // status and its explanation can't drift apart.
    for (const char* line : {"mac-state|neighbors", "--decode", "exit status", "  2   the agent refused", "  8   the agent is full",
                             "  64  bad command line"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
    EXPECT_NE(run.out.find(defaultServiceName()), std::string::npos);
}

// Gives an empty string when the key is missing or isn't text. Callers check for that first, as an
// empty version would make a poor expected value.
std::string bundleShortVersion() {
    PropertyList info = readPropertyListFile(clientBundle() / "Contents" / "Info.plist");
    return plistString(plistDictValue(info.get(), "CFBundleShortVersionString")).value_or("");
}

class Version : public ::testing::TestWithParam<UsageCase> {};

// The version is the one the bundle (and so the package) carries, and asking for it contacts no one.
TEST_P(Version, PrintsTheBundleVersionAndExits0WithoutContactingAnyone) {
    TemporaryDirectory runtime;
    // The agent listens where a request would go, which is what gives the connection count below
    // its meaning.
    FakeAgent agent(runtime / defaultServiceName(), answerEach(macStateDocument, neighborsDocument));
    ProgramRun run = runClient(GetParam().arguments, environmentWithRuntime(runtime.path()));
    ASSERT_FALSE(bundleShortVersion().empty());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "halvorine-client " + bundleShortVersion() + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(agent.connections(), 0u);
}

// --version wins wherever it stands: after a valid request, and before an argument that would
// otherwise be a usage error.
INSTANTIATE_TEST_SUITE_P(Arguments, Version,
                         ::testing::Values(UsageCase{"alone", {"--version"}},
                                           UsageCase{"afterARequest", {"mac-state", "--version"}},
                                           UsageCase{"beforeAnUnknownArgument", {"--version", "--bogus"}}),
                         [](const auto& info) { return info.param.name; });

TEST(CommandLine, HelpMentionsVersion) {
    TemporaryDirectory runtime;
    ProgramRun run = runClient({"--help"}, environmentWithRuntime(runtime.path()));
    EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
}

// A version that could not be written is a failure said on standard error, not a silent 0.
TEST(CommandLine, VersionIntoAFullOutputFails) {
    TemporaryDirectory scratch;
    // Writes to /dev/full fail as if the disk had no space left. The program is spawned directly
    // here because runClient always connects standard output to a pipe.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    UniqueFd err(::open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::optional<pid_t> child =
        spawnChild(clientExecutable().string(), {"--version"}, testing::inheritedEnvironment(), full.get(), err.get());
    ASSERT_TRUE(child);
    int status = waitForChild(*child);
    ASSERT_TRUE(WIFEXITED(status));
    // Losing the output must change the exit status, or a script would take the empty result for
    // an answer.
    EXPECT_EQ(WEXITSTATUS(status), exitOtherFailure);
    std::string message = testing::readFile(scratch / "stderr");
    EXPECT_EQ(message.rfind("halvorine-client: cannot write standard output", 0), 0u) << message;
}

// ---------------------------------------------------------------------------------------------
// Requests from the program to a fake agent in a private runtime directory.

struct RequestCase {
    const char* name;
    std::vector<std::string> arguments;
    FakeAgent::Handler agent;
    int exitStatus;
    std::string out;    // exact standard output on success
    std::string error;  // part of the error line on failure
    // Defaults to the name the client uses on its own, so only a case that passes --service has to
    // set it.
    std::string service = defaultServiceName();
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, PrintsTheDecodedReplyOrOneLineSayingWhatWentWrong) {
    const RequestCase& c = GetParam();
    TemporaryDirectory runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    // Optional so that it can be filled inside the inner scope and examined after the agent is
    // gone.
    std::optional<ProgramRun> run;
    {
        // The scope ends with the agent's destructor, which joins its thread. The outcome is then
        // examined with no handler still running.
        FakeAgent agent(runtime / c.service, c.agent);
        run = runClient(c.arguments, environmentWithRuntime(runtime.path()));
        // Derived from the arguments, so the table needn't repeat it. The names are spelled out
        // because they are what actually travels to the agent.
        std::string expectedSelector = std::find(c.arguments.begin(), c.arguments.end(), "mac-state") != c.arguments.end()
                                           ? "readMacStateWithReply:"
                                           : "readNeighborsWithReply:";
        // Exactly one connection: a refused or failed request must not be retried behind the
        // user's back.
        EXPECT_EQ(agent.connections(), 1u);
        std::vector<std::string> selectors = agent.selectors();
        // Handlers that hang up without reading record no selector, so an empty list is fine.
        // Anything recorded must be the one expected request.
        EXPECT_TRUE(selectors.empty() || selectors == std::vector<std::string>{expectedSelector});
    }
    ASSERT_FALSE(run->hung);
    EXPECT_EQ(run->signal, 0);
    EXPECT_EQ(run->exitStatus, c.exitStatus) << run->err;
    if (c.exitStatus == 0) {
        EXPECT_EQ(run->out, c.out);
        EXPECT_EQ(run->err, "");
    } else {
        expectOneLineError(*run, c.name);
        EXPECT_NE(run->err.find(c.error), std::string::npos) << run->err;
    }
}

// Each handler is paired with the one status it must lead to. A nil reply and an empty reply
// differ: the first has its own status, the second is a document of zero bytes and so not JSON.
// The oversized frame announces 2,147,483,647 bytes and sends one, so the client has to decide
// from the header alone. The silent agent is given 0.3 seconds, which the message must repeat as
// "0.300 s".
INSTANTIATE_TEST_SUITE_P(
    FakeAgent, Request,
    ::testing::Values(
        RequestCase{"macState", {"mac-state"}, replyWith(xpc_wire::encodeReply(macStateDocument)), 0, macStatePrinted, ""},
        RequestCase{"neighbors", {"neighbors"}, replyWith(xpc_wire::encodeReply(neighborsDocument)), 0, neighborsPrinted, ""},
        RequestCase{"namedService", {"--service", "other.service", "neighbors"},
                    replyWith(xpc_wire::encodeReply(neighborsDocument)), 0, neighborsPrinted, "", "other.service"},
        RequestCase{"replyInOneBytePieces", {"mac-state"}, replyWith(xpc_wire::encodeReply(macStateDocument), 1, 200us),
                    0, macStatePrinted, ""},
        RequestCase{"nilReply", {"mac-state"}, replyWith(xpc_wire::encodeReply(std::nullopt)), exitNilReply, "", "nil"},
        RequestCase{"closedAtOnce", {"mac-state"}, hangUpAtOnce, exitRefused, "", "refused"},
        RequestCase{"closedOnUnreadRequest", {"mac-state"}, hangUpOnUnreadRequest, exitRefused, "", "refused"},
        RequestCase{"closedMidFrame", {"neighbors"}, hangUpMidFrame, exitRefused, "", "closed the connection"},
        RequestCase{"fullAtOnce", {"mac-state"}, busyAtOnce, exitFull, "", "the agent is full"},
        RequestCase{"fullOnUnreadRequest", {"neighbors"}, busyOnUnreadRequest, exitFull, "", "the agent is full"},
        RequestCase{"garbageReply", {"mac-state"}, replyWith(xpc_wire::encodeReply("<html>busy</html>")), exitNotJson, "",
                    "not JSON"},
        RequestCase{"emptyReply", {"mac-state"}, replyWith(xpc_wire::encodeReply("")), exitNotJson, "", "not JSON"},
        RequestCase{"replyRejectedByTheRules", {"mac-state"}, replyWith(xpc_wire::encodeReply(R"({"protocolVersion":"1"})")),
                    exitRejected, "", "protocolVersion"},
        RequestCase{"oversizedFrame", {"mac-state"}, replyWith(frameHeader(0x7FFFFFFF) + "{"), exitNotJson, "", "MiB bound"},
        RequestCase{"silentAgent", {"--timeout", "0.3", "mac-state"}, neverAnswer, exitTimedOut, "", "within 0.300 s"}),
    [](const auto& info) { return info.param.name; });

TEST(RequestWithoutAgent, SaysNoAgentIsRunning) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
    };
    std::vector<Case> cases{
        {"noSocket", [](const std::filesystem::path&) {}},
        {"staleSocket",  // a socket file nobody listens on
         [](const std::filesystem::path& path) {
             // The descriptor is closed when this function returns, but binding has created a file
             // that stays. Connecting to it is refused, which must read the same to the user as no
             // file at all.
             UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         }},
    };
    for (const Case& c : cases) {
        // Each case has its own directory, so a socket file from one can't affect the other.
        TemporaryDirectory runtime;
        c.prepare(runtime / defaultServiceName());
        ProgramRun run = runClient({"mac-state"}, environmentWithRuntime(runtime.path()));
        EXPECT_EQ(run.exitStatus, exitNoAgent) << c.name << ": " << run.err;
        expectOneLineError(run, c.name);
        EXPECT_NE(run.err.find("no agent is running"), std::string::npos) << c.name << ": " << run.err;
    }
}

TEST(RequestWithoutAgent, RefusesASocketPathTooLongForUnixSockets) {
    TemporaryDirectory scratch;
    // The directory name is a legal one, but its 100 characters plus the slash and
    // ".halvorine.helper" already make 118. Linux has room for 108 bytes in a socket address, so
    // no socket can be reached there.
    std::filesystem::path runtime = scratch / std::string(100, 'r');
    ASSERT_TRUE(std::filesystem::create_directory(runtime));
    // Sets the mode explicitly, as the one from create_directory depends on the umask. Length
    // should be the only thing wrong with this directory.
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ProgramRun run = runClient({"neighbors"}, environmentWithRuntime(runtime));
    EXPECT_EQ(run.exitStatus, exitOtherFailure) << run.err;
    expectOneLineError(run, "long path");
    EXPECT_NE(run.err.find("too long"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------------------------
// The library on one connection, in this process.

class Connection : public ::testing::Test {
protected:
    std::filesystem::path socketPath() const { return runtime_ / "agent"; }

    // Returns a live connection or throws. The fatal assertions can't be used in a function that
    // returns a value, so the failure is recorded with its message and the exception then ends the
    // test.
    client::HelperConnection connect(std::chrono::milliseconds timeout = 10s) {
        client::ConnectResult connected = client::HelperConnection::connectToPath(socketPath(), timeout);
        if (!connected.connection) {
            ADD_FAILURE() << connected.failure->message;
            throw std::runtime_error("not connected");
        }
        return std::move(*connected.connection);
    }

    TemporaryDirectory runtime_;
};

TEST_F(Connection, CarriesSeveralRequestsAndPairsRepliesWithThemInOrder) {
    FakeAgent agent(socketPath(), answerEach(macStateDocument, neighborsDocument));
    client::HelperConnection connection = connect();
    // Alternates the two selectors, so a reply that was out of step by one would be of the wrong
    // kind.
    const std::vector<std::string_view> order{client::macStateSelector, client::neighborsSelector, client::macStateSelector};
    for (std::string_view selector : order) {
        client::ReplyResult result = connection.request(selector);
        ASSERT_TRUE(result.ok()) << result.failure->message;
        bool wantsMacState = selector == client::macStateSelector;
        // The raw reply must be the exact bytes the agent sent, defects included; cleaning up
        // applies only to the decoded form.
        EXPECT_EQ(result.rawReply, wantsMacState ? macStateDocument : neighborsDocument);
        EXPECT_EQ(result.reply->macState.has_value(), wantsMacState);
        EXPECT_EQ(result.reply->neighbors.has_value(), !wantsMacState);
    }
    EXPECT_EQ(agent.selectors(), (std::vector<std::string>{"readMacStateWithReply:", "readNeighborsWithReply:",
                                                           "readMacStateWithReply:"}));
    // Closing lets the handler's next read see the end of the stream, so the agent's thread can be
    // joined without waiting for a timeout.
    connection.close();
}

TEST_F(Connection, NilAndRejectedRepliesLeaveTheConnectionUsable) {
    // Three unusable replies are followed by a good one. All four go over one connection, so the
    // last succeeds only if each earlier frame was consumed completely.
    FakeAgent agent(socketPath(), replySequence({xpc_wire::encodeReply(std::nullopt), xpc_wire::encodeReply("[1]"),
                                                 xpc_wire::encodeReply("nonsense"), xpc_wire::encodeReply(neighborsDocument)}));
    client::HelperConnection connection = connect();

    client::ReplyResult nil = connection.request(client::neighborsSelector);
    ASSERT_TRUE(nil.failure);
    EXPECT_EQ(nil.failure->kind, client::FailureKind::nilReply);
    // With a nil reply there are no bytes to show, unlike the two rejected documents below, whose
    // raw text is kept.
    EXPECT_FALSE(nil.rawReply);

    client::ReplyResult array = connection.request(client::neighborsSelector);
    ASSERT_TRUE(array.failure);
    EXPECT_EQ(array.failure->kind, client::FailureKind::notADocument);
    EXPECT_EQ(array.failure->readError, ReplyReadError::notAnObject);
    EXPECT_EQ(array.rawReply, "[1]");

    client::ReplyResult garbage = connection.request(client::neighborsSelector);
    ASSERT_TRUE(garbage.failure);
    EXPECT_EQ(garbage.failure->readError, ReplyReadError::notJson);
    EXPECT_EQ(garbage.rawReply, "nonsense");

    client::ReplyResult good = connection.request(client::neighborsSelector);
    ASSERT_TRUE(good.ok()) << good.failure->message;
    // Two of the three neighbours remain, as the one without a mac is dropped in decoding.
    EXPECT_EQ(good.reply->neighbors->size(), 2u);
}

TEST_F(Connection, ReadsALargeReplyArrivingInUnevenPieces) {
    std::string document = R"({"protocolVersion":1,"neighbors":[)";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) document += ',';
        // The index is spread over the last two address bytes, so every entry is different: the
        // last, 19999, is 78 * 256 + 31 and becomes 10.0.78.31.
        document += R"({"ip":"10.0.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                    R"(","mac":"02:00:00:00:00:01","interface":"en0"})";
    }
    document += "]}";
    // Guards the test's own purpose: a shorter document might arrive in too few pieces to exercise
    // the reading loop.
    ASSERT_GT(document.size(), size_t{1} << 20);
    // Pieces of 4093 bytes end at shifting points inside the entries, so the client can't rely on
    // a read ending where an entry does.
    FakeAgent agent(socketPath(), replyWith(xpc_wire::encodeReply(document), 4093));
    client::HelperConnection connection = connect();
    client::ReplyResult result = connection.request(client::neighborsSelector);
    ASSERT_TRUE(result.ok()) << result.failure->message;
    EXPECT_EQ(result.rawReply, document);
    EXPECT_EQ(result.reply->neighbors->size(), 20000u);
    EXPECT_EQ(result.reply->neighbors->back().ip, "10.0.78.31");
}

TEST_F(Connection, ATimedOutRequestClosesTheConnectionSoTheLateReplyIsNeverMisread) {
    // Each reply comes 600 ms after its request, well past the 100 ms the client allows.
    FakeAgent agent(socketPath(), replySequence({xpc_wire::encodeReply(macStateDocument),
                                                 xpc_wire::encodeReply(neighborsDocument)},
                                                600ms));
    client::HelperConnection connection = connect(100ms);
    auto start = std::chrono::steady_clock::now();
    client::ReplyResult late = connection.request(client::macStateSelector);
    // Returning within 500 ms shows that the client gave up by its own timeout and didn't wait for
    // the reply at 600 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(late.failure);
    EXPECT_EQ(late.failure->kind, client::FailureKind::timedOut);
    EXPECT_FALSE(connection.isOpen());

    // Two seconds would be long enough for the late reply to arrive. The next request must fail
    // all the same, because the connection is closed; on an open one it could take the Mac state
    // for its own answer.
    connection.setTimeout(2s);
    client::ReplyResult next = connection.request(client::neighborsSelector);
    ASSERT_TRUE(next.failure);
    EXPECT_EQ(next.failure->kind, client::FailureKind::connectionFailed);
    EXPECT_FALSE(next.rawReply);
}

TEST_F(Connection, AnOversizedFrameIsRefusedUnreadAndEndsTheConnection) {
    // Only a header is sent, one byte over the largest length allowed. No body follows, so a
    // client that tried to read one would not see the length as the reason.
    FakeAgent agent(socketPath(), replyWith(frameHeader(static_cast<uint32_t>(client::maxReplyBytes + 1))));
    client::HelperConnection connection = connect();
    client::ReplyResult result = connection.request(client::macStateSelector);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, client::FailureKind::notADocument);
    // The JSON reader was never reached, so it has no error of its own to report.
    EXPECT_FALSE(result.failure->readError);
    EXPECT_FALSE(result.rawReply);
    // The announced body was not consumed, so the start of any later frame could no longer be
    // found.
    EXPECT_FALSE(connection.isOpen());
}

TEST_F(Connection, AnAgentThatHangsUpCostsARefusalNotTheProcess) {
    // Declared before the agent, so that it outlives the thread that fulfils it. It may be
    // fulfilled only once, which is enough for the single connection made here.
    std::promise<void> closed;
    FakeAgent agent(socketPath(), [&closed](FakeAgent&, int) { closed.set_value(); });
    client::HelperConnection connection = connect();
    // The promise is fulfilled inside the handler, a moment before the socket is closed, which is
    // why a short pause follows.
    closed.get_future().wait();
    std::this_thread::sleep_for(20ms);  // the close takes effect when the handler's socket is released
    // Sending to the closed peer raises SIGPIPE unless the client prevents it.
    client::ReplyResult result = connection.request(client::macStateSelector);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, client::FailureKind::refused) << result.failure->message;
}

// Told apart from a refusal whether the request meets the closed socket or is left unread.
TEST_F(Connection, ABusyMarkerIsReportedAsFullNotRefused) {
    struct Case {
        const char* name;
        FakeAgent::Handler agent;
        bool sendAfterTheClose;
    };
    for (const Case& c : {Case{"closedBeforeTheRequest", busyAtOnce, true}, Case{"requestLeftUnread", busyOnUnreadRequest, false}}) {
        // Binding fails if the file already exists, and closing a socket doesn't remove it. The
        // first round has nothing to remove, which isn't an error.
        std::filesystem::remove(socketPath());
        std::promise<void> closed;
        FakeAgent agent(socketPath(), [&](FakeAgent& fake, int connection) {
            c.agent(fake, connection);
            closed.set_value();
        });
        client::HelperConnection connection = connect();
        // Only the first case may wait here. In the second the handler itself is waiting for the
        // request, so waiting for the handler would stall until its ten-second limit.
        if (c.sendAfterTheClose) {
            closed.get_future().wait();
            std::this_thread::sleep_for(20ms);  // the close takes effect when the handler's socket is released
        }
        client::ReplyResult result = connection.request(client::macStateSelector);
        ASSERT_TRUE(result.failure) << c.name;
        EXPECT_EQ(result.failure->kind, client::FailureKind::full) << c.name << ": " << result.failure->message;
        EXPECT_FALSE(connection.isOpen()) << c.name;
    }
}

// Does nothing, but has to be a real function: the default action of SIGUSR1 ends the process, and
// an ignored signal wouldn't interrupt the wait.
extern "C" void ignoreSignal(int) {}

TEST_F(Connection, SignalsWhileWaitingDoNotEndTheRequest) {
    struct sigaction action{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: every signal interrupts the wait
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // The 300 ms delay keeps the client waiting while signals arrive about every millisecond.
    FakeAgent agent(socketPath(), replySequence({xpc_wire::encodeReply(neighborsDocument)}, 300ms));
    client::HelperConnection connection = connect(5s);
    std::atomic<bool> done{false};
    // Taken on this thread, because the request runs here and the signals must reach the thread
    // that is waiting.
    pthread_t requester = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(requester, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    client::ReplyResult result = connection.request(client::neighborsSelector);
    // The order matters: the sender is stopped and joined before the old handler is restored, or a
    // late signal could meet the default action and end the process. The assertions wait until
    // after that, as a fatal one returns at once and would leave the thread running.
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(result.ok()) << result.failure->message;
    EXPECT_EQ(result.rawReply, neighborsDocument);
}

TEST(ConnectionSetUp, TellsMissingAgentFromUnusablePath) {
    TemporaryDirectory runtime;
    client::ConnectResult missing = client::HelperConnection::connectToPath(runtime / "nobody", 1s);
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.failure->kind, client::FailureKind::noAgent);

    // At 120 characters the name alone is longer than a Unix socket address on Linux. This is a
    // fault of the path and must not be reported as a missing agent.
    client::ConnectResult tooLong = client::HelperConnection::connectToPath(runtime / std::string(120, 'x'), 1s);
    ASSERT_TRUE(tooLong.failure);
    EXPECT_EQ(tooLong.failure->kind, client::FailureKind::connectionFailed);
    EXPECT_NE(tooLong.failure->message.find("too long"), std::string::npos);

    // connect() takes a service name rather than a path, so a name that would lead out of the
    // runtime directory is turned down.
    client::ConnectResult badName = client::HelperConnection::connect("../agent", 1s);
    ASSERT_TRUE(badName.failure);
    EXPECT_EQ(badName.failure->kind, client::FailureKind::connectionFailed);
}

}  // namespace
}  // namespace halvorine
