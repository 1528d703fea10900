// The real executable's window mode on a virtual X screen (Xvfb), seen from outside as a window
// manager sees it: xdotool and xprop read the window, and closing it is the WM_DELETE_WINDOW
// request a title bar's close button sends. Every run finds a preferences file saying the agent
// was already turned on once, so that a launch never registers it by itself.
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"
#include "tests/support/user_manager.h"
#include "text/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* windowTitle = "Halvorine Helper";
constexpr const char* titlePattern = "^Halvorine Helper$";
constexpr const char* cannotOpen = "Halvorine Helper: the window cannot open";
constexpr const char* agentSocketUnit = "lab.orvik.halvorine.helper.agent.socket";
// Not Xvfb's default size, so that a window placed for that one is seen off centre.
constexpr const char* screenLayout = "1366x768x24";

constexpr const char* turnedOnBefore =
    R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
    R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0"><dict>)"
    R"(<key>didTurnOnAtFirstLaunch</key><true/></dict></plist>)";

// Stands in for systemd's systemctl in the simulated Mac: records each call, and enabling links
// the socket unit where systemd would, which is what the helper reads its status from; every
// other call succeeds saying nothing. With /simulated-mac/slow-enable present, enabling takes a
// while, as a busy manager's does.
constexpr const char* fakeSystemctl = R"(
echo "$*" >> /simulated-mac/systemctl.log
case " $* " in
  *" enable "*)
    [ -e /simulated-mac/slow-enable ] && sleep 2
    wants="$XDG_CONFIG_HOME/systemd/user/sockets.target.wants"
    mkdir -p "$wants" && ln -sf "../lab.orvik.halvorine.helper.agent.socket" "$wants/lab.orvik.halvorine.helper.agent.socket" ;;
  *" disable "*)
    rm -f "$XDG_CONFIG_HOME/systemd/user/sockets.target.wants/lab.orvik.halvorine.helper.agent.socket" ;;
esac
exit 0
)";

// Whether a line of systemctl's calls enables the agent's socket, whatever else it says.
bool enablesTheSocket(std::string_view call) {
    return call.find("--user") != std::string_view::npos && call.find(" enable ") != std::string_view::npos &&
           call.find(agentSocketUnit) != std::string_view::npos;
}

bool anyLine(const std::string& text, const std::function<bool(std::string_view)>& matches) {
    for (std::string_view line : splitLines(text)) {
        if (matches(line)) return true;
    }
    return false;
}

// Runs first in the simulated Mac, as `sh -c` with "$0" the helper and "$1" the display: the
// same private home as on the host (the simulated Mac starts with an empty environment), and
// the fake systemctl at the fixed path the helper runs.
constexpr const char* macPrelude = R"(
cp -r /simulated-mac/fixtures/home /simulated-mac/home
mkdir -m 0700 /simulated-mac/runtime
rm -f /usr/bin/systemctl && cp /simulated-mac/fixtures/systemctl /usr/bin/systemctl
export DISPLAY="$1" HOME=/simulated-mac/home XDG_CONFIG_HOME=/simulated-mac/home/.config XDG_RUNTIME_DIR=/simulated-mac/runtime
shift
)";

std::string simulatedMac() { return (testing::sourceDirectory() / "tests" / "e2e" / "simulated-mac").string(); }

std::optional<std::string> installedProgram(const std::string& name) {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        fs::path candidate = fs::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// How a process ended, readably: "exit 0", "signal 6 (core dumped)", or "still running".
std::string outcome(std::optional<int> waitStatus) {
    if (!waitStatus) return "still running";
    if (WIFEXITED(*waitStatus)) return "exit " + std::to_string(WEXITSTATUS(*waitStatus));
    if (WIFSIGNALED(*waitStatus)) {
        return "signal " + std::to_string(WTERMSIG(*waitStatus)) + (WCOREDUMP(*waitStatus) ? " (core dumped)" : "");
    }
    return "wait status " + std::to_string(*waitStatus);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A /proc file, or what could be read of it: the process may end while it is read, and
// std::ifstream then throws.
std::string readProcFile(const fs::path& path) {
    std::string text;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

// The parent and state of every process now, from /proc.
struct ProcessEntry {
    pid_t parent = 0;
    char state = 0;
};

std::map<pid_t, ProcessEntry> processTable() {
    std::map<pid_t, ProcessEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readProcFile(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        ProcessEntry process;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &process.state, &parent) != 2) continue;
        process.parent = static_cast<pid_t>(parent);
        table[static_cast<pid_t>(std::stol(name))] = process;
    }
    return table;
}

std::vector<pid_t> descendantsOf(pid_t ancestor) {
    std::map<pid_t, ProcessEntry> table = processTable();
    std::vector<pid_t> found = {ancestor};
    for (size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, process] : table) {
            if (process.parent == found[i]) found.push_back(pid);
        }
    }
    found.erase(found.begin());
    return found;
}

std::string processName(pid_t pid) {
    std::string name = readProcFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

bool isRunning(pid_t pid) {
    std::map<pid_t, ProcessEntry> table = processTable();
    auto found = table.find(pid);
    return found != table.end() && found->second.state != 'Z';
}

// Runs a short-lived tool to its end; one still running at `limit` is killed, so that no call
// outlasts its limit.
testing::CommandResult runWithin(const std::string& path, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, std::chrono::milliseconds limit) {
    testing::CommandResult result;
    testing::TemporaryDirectory scratch;
    fs::path errPath = scratch / "stderr";
    UniqueFd errFile(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    auto start = Clock::now();
    std::optional<pid_t> child = spawnChild(path, arguments, environment, writeEnd.get(), errFile.get());
    writeEnd.reset();
    errFile.reset();
    if (!child) return result;
    drainUntil(readEnd.get(), start + limit, [&result](const char* data, size_t size) { result.out.append(data, size); });
    std::optional<int> status = waitForChildUntil(*child, start + limit);
    if (!status) {
        ::kill(*child, SIGKILL);
        status = waitForChild(*child);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (WIFEXITED(*status)) result.exitStatus = WEXITSTATUS(*status);
    result.err = testing::readFile(errPath);
    return result;
}

// A program the test started and that outlives a single call. Whatever is left of it when the
// test ends, descendants included, is killed, and it is reaped. Its outputs go to files.
class RunningProgram {
public:
    RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
        UniqueFd out(::open((files_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UniqueFd err(::open((files_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        pid_ = spawnChild(path, arguments, environment, out.get(), err.get()).value_or(-1);
    }
    ~RunningProgram() {
        if (pid_ <= 0 || waitStatus_) return;
        // In a simulated Mac the first descendant is its PID namespace's init: killing it ends
        // everything inside.
        for (pid_t descendant : descendantsOf(pid_)) ::kill(descendant, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitForChild(pid_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // The wait status once it has ended by itself within `limit`; nothing while it runs.
    std::optional<int> waitStatusWithin(std::chrono::milliseconds limit) {
        if (!waitStatus_ && pid_ > 0) waitStatus_ = waitForChildUntil(pid_, Clock::now() + limit);
        return waitStatus_;
    }

    std::string output() const { return testing::readFile(files_ / "stdout"); }
    std::string errors() const { return testing::readFile(files_ / "stderr"); }

    // The first of its descendants (itself included) that runs the helper, within `limit`;
    // -1 when none does.
    pid_t helperWithin(std::chrono::milliseconds limit) const {
        pid_t helper = -1;
        waitUntil(
            [&] {
                std::vector<pid_t> candidates = descendantsOf(pid_);
                candidates.insert(candidates.begin(), pid_);
                for (pid_t candidate : candidates) {
                    // The kernel keeps 15 characters of a program's name.
                    if (processName(candidate) == testing::helperExecutable().filename().string().substr(0, 15) &&
                        isRunning(candidate)) {
                        helper = candidate;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return helper;
    }

private:
    testing::TemporaryDirectory files_;
    pid_t pid_ = -1;
    std::optional<int> waitStatus_;
};

// Reads one line from `fd` until `deadline`, for a writer that keeps its end open.
std::string readLineUntil(int fd, Clock::time_point deadline) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        char buffer[64];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

// An Xvfb server on a display number it picks among the free ones, ended with the test.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::string& xvfb) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // Xvfb writes the display number on standard output once it accepts connections.
        pid_ = spawnChild(xvfb, {"-displayfd", "1", "-screen", "0", screenLayout, "-nolisten", "tcp", "-noreset"},
                          testing::inheritedEnvironment(), writeEnd.get(), null.get())
                   .value_or(-1);
        writeEnd.reset();
        if (pid_ <= 0) return;
        std::string number = readLineUntil(readEnd.get(), Clock::now() + 20s);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + number;
    }
    ~VirtualScreen() {
        if (pid_ <= 0) return;
        // Asked to end, it removes its socket and lock files.
        ::kill(pid_, SIGTERM);
        if (!waitForChildUntil(pid_, Clock::now() + 5s)) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
        }
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// What a window manager asks of a client's window, over a connection of our own.
class WindowManagerRequests {
public:
    explicit WindowManagerRequests(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~WindowManagerRequests() { xcb_disconnect(connection_); }
    WindowManagerRequests(const WindowManagerRequests&) = delete;
    WindowManagerRequests& operator=(const WindowManagerRequests&) = delete;

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    // The close button: the client is asked to close the window itself.
    void askToClose(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        roundTrip();
    }

    // Minimising: the window manager marks the window iconic and unmaps it.
    void minimise(xcb_window_t window) {
        xcb_atom_t state = atom("WM_STATE");
        const uint32_t iconic[] = {3, XCB_NONE};  // IconicState, no icon window
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, state, state, 32, 2, iconic);
        xcb_unmap_window(connection_, window);
        roundTrip();
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_cookie_t asked = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, asked, nullptr);
        xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    // Returns once the server has handled every request sent before.
    void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
};

// What is seen of a window from outside.
struct WindowFacts {
    std::string title;        // _NET_WM_NAME
    std::string legacyTitle;  // WM_NAME
    int x = 0, y = 0, width = 0, height = 0;
    std::string minimumSize, maximumSize;  // as xprop prints them: "W by H"

    bool operator==(const WindowFacts&) const = default;
};

void PrintTo(const WindowFacts& facts, std::ostream* os) {
    *os << "{title " << facts.title << ", WM_NAME " << facts.legacyTitle << ", " << facts.width << "x" << facts.height << "+"
        << facts.x << "+" << facts.y << ", minimum " << facts.minimumSize << ", maximum " << facts.maximumSize << "}";
}

// The text after `key` on the first line of `text` that holds it, without surrounding quotes.
std::string valueAfter(const std::string& text, const std::string& key) {
    for (std::string_view line : splitLines(text)) {
        size_t at = line.find(key);
        if (at == std::string_view::npos) continue;
        std::string value(trimHorizontalWhitespace(line.substr(at + key.size())));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

xcb_window_t windowId(const std::string& window) { return static_cast<xcb_window_t>(std::stoul(window)); }

void writeHome(const fs::path& home) {
    testing::writeFile(home / ".config" / "lab.orvik.halvorine.helper.plist", turnedOnBefore);
}

// The test's own sanitizer settings, passed on to the helper.
std::vector<std::string> sanitizerSettings() {
    std::vector<std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
}

// A fresh Xvfb per test and a private home, runtime directory and preferences for the helper.
class WindowOnVirtualScreen : public ::testing::Test {
protected:
    void SetUp() override {
        findTools();
        if (IsSkipped()) return;
        screen_ = std::make_unique<VirtualScreen>(tools_["Xvfb"]);
        display_ = screen_->display();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        writeHome(scratch_ / "home");
        fs::create_directory(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    }

    void findTools() {
        for (const char* tool : {"Xvfb", "xdotool", "xprop"}) {
            std::optional<std::string> path = installedProgram(tool);
            if (!path) HALVORINE_SKIP_UNLESS_CI(tool << " is not installed (Debian packages xvfb, xdotool, x11-utils)");
            tools_[tool] = *path;
        }
    }

    const std::string& display() const { return display_; }
    fs::path home() const { return scratch_ / "home"; }
    fs::path runtime() const { return scratch_ / "runtime"; }

    // All the helper gets: nothing of the test's own session (no Wayland, no platform choice).
    std::vector<std::string> helperEnvironment() const {
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                                "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                                                "XDG_RUNTIME_DIR=" + runtime().string(), "DISPLAY=" + display()};
        std::vector<std::string> sanitizers = sanitizerSettings();
        environment.insert(environment.end(), sanitizers.begin(), sanitizers.end());
        return environment;
    }

    testing::CommandResult xdotool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 10s) {
        return runWithin(tools_["xdotool"], arguments, {"DISPLAY=" + display()}, limit);
    }

    // The helper's visible windows, once there is at least one or `limit` has passed.
    std::vector<std::string> visibleHelperWindowsWithin(std::chrono::milliseconds limit) {
        return windowsIn(xdotool({"search", "--sync", "--onlyvisible", "--name", titlePattern}, limit));
    }

    // The helper's visible windows now.
    std::vector<std::string> visibleHelperWindows() {
        return windowsIn(xdotool({"search", "--onlyvisible", "--name", titlePattern}));
    }

    WindowFacts factsOf(const std::string& window) {
        WindowFacts facts;
        std::string geometry = xdotool({"getwindowgeometry", "--shell", window}).out;
        facts.x = std::atoi(valueAfter(geometry, "X=").c_str());
        facts.y = std::atoi(valueAfter(geometry, "Y=").c_str());
        facts.width = std::atoi(valueAfter(geometry, "WIDTH=").c_str());
        facts.height = std::atoi(valueAfter(geometry, "HEIGHT=").c_str());
        std::string properties = runWithin(tools_["xprop"], {"-id", window, "_NET_WM_NAME", "WM_NAME", "WM_NORMAL_HINTS"},
                                           {"DISPLAY=" + display()}, 10s)
                                     .out;
        facts.title = valueAfter(properties, "_NET_WM_NAME(UTF8_STRING) =");
        facts.legacyTitle = valueAfter(properties, "WM_NAME(STRING) =");
        facts.minimumSize = valueAfter(properties, "program specified minimum size:");
        facts.maximumSize = valueAfter(properties, "program specified maximum size:");
        return facts;
    }

    std::pair<int, int> screenSize() {
        std::string size = xdotool({"getdisplaygeometry"}).out;
        int width = 0, height = 0;
        std::sscanf(size.c_str(), "%d %d", &width, &height);
        return {width, height};
    }

    // Clicks the action button, at the trailing end of the bottom row, `fromBottom` pixels above
    // the window's bottom margin.
    bool clickActionButton(const std::string& window, int fromBottom = 8) {
        WindowFacts facts = factsOf(window);
        if (facts.width <= 0 || facts.height <= 0) return false;
        std::string x = std::to_string(facts.width - 20 - 10);
        std::string y = std::to_string(facts.height - 20 - fromBottom);
        return xdotool({"mousemove", "--window", window, x, y, "click", "1"}).exitStatus == 0;
    }

    // Whether the status dot is drawn green, as for "On": the strip of the window where the dot
    // sits, below the icon, holds that green.
    bool showsGreenDot(const std::string& window) {
        xcb_connection_t* connection = xcb_connect(display().c_str(), nullptr);
        bool green = false;
        if (xcb_connection_has_error(connection) == 0) {
            xcb_get_image_reply_t* image = xcb_get_image_reply(
                connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, windowId(window), 20, 80, 40, 150, ~0U),
                nullptr);
            // Depth 24 comes as 32 bits a pixel, blue first.
            if (image != nullptr && image->depth == 24) {
                const uint8_t* pixels = xcb_get_image_data(image);
                int length = xcb_get_image_data_length(image);
                for (int at = 0; at + 3 < length && !green; at += 4) {
                    green = std::abs(pixels[at + 2] - 52) < 12 && std::abs(pixels[at + 1] - 199) < 12 &&
                            std::abs(pixels[at] - 89) < 12;
                }
            }
            std::free(image);
        }
        xcb_disconnect(connection);
        return green;
    }

    std::map<std::string, std::string> tools_;
    testing::TemporaryDirectory scratch_;
    std::unique_ptr<VirtualScreen> screen_;
    std::string display_;

private:
    static std::vector<std::string> windowsIn(const testing::CommandResult& search) {
        std::vector<std::string> windows;
        for (std::string_view line : splitLines(search.out)) {
            if (!line.empty()) windows.emplace_back(line);
        }
        return windows;
    }
};

// Why the simulated Mac cannot run here, or empty; asked once per program.
const std::string& simulatedMacUnavailable() {
    static const std::string reason = [] {
        testing::CommandResult probe = runWithin(simulatedMac(), {"--", "/bin/true"}, testing::inheritedEnvironment(), 30s);
        if (probe.exitStatus == 0) return std::string();
        return probe.err.empty() ? "status " + std::to_string(probe.exitStatus) : probe.err;
    }();
    return reason;
}

// The helper in a simulated Mac whose every tool hangs, so that the launch-time read never ends
// while a test looks; it has the same display, and a systemctl that only records its calls.
class WindowInSimulatedMac : public WindowOnVirtualScreen {
protected:
    void SetUp() override {
        WindowOnVirtualScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!simulatedMacUnavailable().empty()) HALVORINE_SKIP_UNLESS_CI("simulated Mac unavailable: " << simulatedMacUnavailable());
        // The tools' answers of a real Mac, for the tests whose tools answer at all.
        fs::copy(testing::sourceDirectory() / "tests" / "fixtures" / "macos26", scratch_ / "mac", fs::copy_options::recursive);
        writeHome(scratch_ / "mac" / "home");
        testing::writeScript(scratch_ / "mac" / "systemctl", fakeSystemctl);
    }

    // Starts `script` after the prelude, as `sh -c` with "$0" the helper and "$@" `arguments`.
    std::unique_ptr<RunningProgram> startInMac(const std::string& script, const std::vector<std::string>& arguments = {},
                                               const std::string& tools = "all=hang") {
        // The simulated Mac starts its command with an empty environment; sanitizer settings go along.
        std::vector<std::string> command = {"--fixtures", (scratch_ / "mac").string(), "--tool", tools, "--", "/usr/bin/env"};
        std::vector<std::string> sanitizers = sanitizerSettings();
        command.insert(command.end(), sanitizers.begin(), sanitizers.end());
        command.insert(command.end(),
                       {"/bin/sh", "-c", std::string(macPrelude) + script, testing::helperExecutable().string(), display()});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return std::make_unique<RunningProgram>(simulatedMac(), command, testing::inheritedEnvironment());
    }

    // A file of the simulated Mac, read from outside through a process inside it.
    static std::string readInMac(pid_t inside, const std::string& path) {
        return readProcFile("/proc/" + std::to_string(inside) + "/root" + path);
    }
};

TEST_F(WindowInSimulatedMac, AppearsTitledFixedInSizeAndCentredEachTimeItIsStarted) {
    std::unique_ptr<RunningProgram> mac = startInMac(R"("$0"; first=$?; "$0"; echo "$first $?")");
    ASSERT_TRUE(mac->started());
    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());

    std::vector<WindowFacts> runs;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
        ASSERT_EQ(windows.size(), 1u) << "stderr: " << mac->errors();
        pid_t helper = mac->helperWithin(5s);
        ASSERT_GT(helper, 0);
        runs.push_back(factsOf(windows[0]));
        // The launch found the agent turned on once already, so it registered nothing (it may
        // have asked the manager questions).
        std::string calls = readInMac(helper, "/simulated-mac/systemctl.log");
        EXPECT_FALSE(anyLine(calls, enablesTheSocket)) << calls;
        manager.askToClose(windowId(windows[0]));
        // The next run's window must not be mistaken for this one's: X reuses window numbers.
        ASSERT_TRUE(waitUntil([helper] { return !isRunning(helper); }, 5s)) << "the helper stayed after its window closed";
    }
    EXPECT_EQ(outcome(mac->waitStatusWithin(5s)), "exit 0");
    EXPECT_EQ(mac->output(), "0 0\n");
    EXPECT_EQ(mac->errors(), "");

    const WindowFacts& first = runs[0];
    EXPECT_EQ(first.title, windowTitle);
    EXPECT_EQ(first.legacyTitle, windowTitle);
    EXPECT_EQ(first.width, 480);
    EXPECT_GT(first.height, 0);
    std::string size = std::to_string(first.width) + " by " + std::to_string(first.height);
    EXPECT_EQ(first.minimumSize, size) << "the window can be made smaller";
    EXPECT_EQ(first.maximumSize, size) << "the window can be made larger";
    auto [screenWidth, screenHeight] = screenSize();
    EXPECT_NEAR(first.x, (screenWidth - first.width) / 2.0, 1.0);
    EXPECT_NEAR(first.y, (screenHeight - first.height) / 2.0, 1.0);
    EXPECT_EQ(runs[1], first);
}

TEST_F(WindowInSimulatedMac, ReturnTurnsTheAgentOnWhileHangingToolsHoldTheLaunchTimeRead) {
    std::unique_ptr<RunningProgram> mac = startInMac(R"("$0"; exit $?)");
    ASSERT_TRUE(mac->started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << mac->errors();
    pid_t helper = mac->helperWithin(5s);
    ASSERT_GT(helper, 0);

    // Without a window manager nothing gives the window the keyboard; xdotool does, as a click would.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", windows[0]}).exitStatus, 0);
    auto pressed = Clock::now();
    ASSERT_EQ(xdotool({"key", "Return"}).exitStatus, 0);
    std::string calls;
    bool enabled = waitUntil(
        [&] {
            calls = readInMac(helper, "/simulated-mac/systemctl.log");
            return anyLine(calls, enablesTheSocket);
        },
        3s);
    auto answered = Clock::now() - pressed;
    EXPECT_TRUE(enabled) << "systemctl was asked: " << calls;
    // A window that waited for the read would answer only once its tools had used up their
    // four seconds each.
    EXPECT_LT(answered, 3s);
    // The tools of the launch-time read were still hanging all that time.
    std::vector<std::string> names;
    for (pid_t process : descendantsOf(mac->pid())) names.push_back(processName(process));
    EXPECT_THAT(names, ::testing::Contains("sleep")) << "the launch-time read was over before Return was answered";

    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());
    manager.askToClose(windowId(windows[0]));
    EXPECT_EQ(outcome(mac->waitStatusWithin(5s)), "exit 0");
    EXPECT_EQ(mac->errors(), "");
}

// A first launch whose registration takes a while. What the person does meanwhile was aimed at
// the window as it was then ("Off", "Turn On") and must not act on the one that follows.
struct DuringRegistration {
    const char* name;
    bool closes;  // else clicks "Turn On"
};

void PrintTo(const DuringRegistration& c, std::ostream* os) { *os << c.name; }

class SlowFirstLaunch : public WindowInSimulatedMac, public ::testing::WithParamInterface<DuringRegistration> {};

TEST_P(SlowFirstLaunch, InputMeanwhileDoesNotActOnWhatFollows) {
    fs::remove(scratch_ / "mac" / "home" / ".config" / "lab.orvik.halvorine.helper.plist");
    std::unique_ptr<RunningProgram> mac = startInMac(R"(touch /simulated-mac/slow-enable; "$0"; exit $?)");
    ASSERT_TRUE(mac->started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << mac->errors();
    pid_t helper = mac->helperWithin(5s);
    ASSERT_GT(helper, 0);
    auto calls = [&] { return readInMac(helper, "/simulated-mac/systemctl.log"); };
    ASSERT_TRUE(waitUntil([&] { return anyLine(calls(), enablesTheSocket); }, 10s)) << "no registration: " << calls();
    auto registering = Clock::now();
    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());

    if (GetParam().closes) {
        manager.askToClose(windowId(windows[0]));
        EXPECT_EQ(outcome(mac->waitStatusWithin(10s)), "exit 0");
        EXPECT_EQ(mac->errors(), "");
        return;
    }
    // Low in "Turn On", where "Turn Off" comes to lie once the taller "On" is shown.
    ASSERT_TRUE(clickActionButton(windows[0], 3));
    EXPECT_LT(Clock::now() - registering, 2s) << "the click came after the registration";
    fs::path link = "/proc/" + std::to_string(helper) +
                    "/root/simulated-mac/home/.config/systemd/user/sockets.target.wants/" + agentSocketUnit;
    ASSERT_TRUE(waitUntil([&] { return fs::is_symlink(link); }, 10s)) << "not on after the registration: " << calls();
    // Time for a click let through to act.
    std::this_thread::sleep_for(1s);
    auto disables = [](std::string_view call) { return call.find(" disable ") != std::string_view::npos; };
    EXPECT_FALSE(anyLine(calls(), disables)) << "the click during the registration turned the agent off: " << calls();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(showsGreenDot(windows[0])) << "the window does not show On";

    // The same click now lands on "Turn Off", as it would have had it been let through.
    ASSERT_TRUE(clickActionButton(windows[0], 3));
    EXPECT_TRUE(waitUntil([&] { return anyLine(calls(), disables); }, 5s)) << calls();
    manager.askToClose(windowId(windows[0]));
    EXPECT_EQ(outcome(mac->waitStatusWithin(5s)), "exit 0");
    EXPECT_EQ(mac->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, SlowFirstLaunch,
                         ::testing::Values(DuringRegistration{"clickOnTurnOn", false},
                                           DuringRegistration{"closeTheWindow", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each tool of the simulated Mac answers from its fixture after a short while, so that the
// launch-time read is under way for about a second.
constexpr const char* slowTools = R"(
for tool in /usr/sbin/arp /usr/libexec/ApplicationFirewall/socketfilterfw /usr/bin/fdesetup /usr/bin/csrutil \
            /usr/sbin/spctl /usr/sbin/netstat; do
  mv "$tool" "$tool.fixture"
  printf '#!/bin/sh\n/bin/sleep 0.1\nexec %s.fixture "$@"\n' "$tool" > "$tool"
  chmod 0755 "$tool"
done
)";

// The read's thread is still at work while the process ends; nothing of what it uses may be
// gone before it.
TEST_F(WindowInSimulatedMac, ClosingWhileTheLaunchTimeReadIsUnderWayEndsCleanly) {
    constexpr int runs = 4;
    std::unique_ptr<RunningProgram> mac = startInMac(std::string(slowTools) + R"(
run=0
while [ "$run" -lt "$1" ]; do "$0" || exit $?; run=$((run + 1)); done)",
                                                     {std::to_string(runs)}, "all=fixture");
    ASSERT_TRUE(mac->started());
    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());
    for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
        ASSERT_EQ(windows.size(), 1u) << "stderr: " << mac->errors();
        pid_t helper = mac->helperWithin(5s);
        ASSERT_GT(helper, 0);
        // Staggered, so that the end meets the read at different stages.
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * (run - 1)));
        manager.askToClose(windowId(windows[0]));
        ASSERT_TRUE(waitUntil([helper] { return !isRunning(helper); }, 5s)) << "the helper stayed after its window closed";
    }
    EXPECT_EQ(outcome(mac->waitStatusWithin(5s)), "exit 0");
    EXPECT_EQ(mac->errors(), "");
}

// The real executable's window as an unprivileged user beside a real systemd user manager: the
// test runs once more as that user, inside the manager's private /run, where systemctl reaches it.
constexpr const char* insideVariable = "HALVORINE_WINDOW_E2E_INSIDE";
constexpr const char* bundleVariable = "HALVORINE_WINDOW_E2E_BUNDLE";

bool insideUserManager() {
    const char* inside = std::getenv(insideVariable);
    return inside != nullptr && std::string(inside) == "1";
}

class WindowBesideUserManager : public WindowOnVirtualScreen {
protected:
    void SetUp() override {
        if (!insideUserManager()) {
            SKIP_WITHOUT_USER_MANAGER();
            WindowOnVirtualScreen::SetUp();
            return;
        }
        // Inside, the screen is the one the outer run started.
        findTools();
        const char* given = std::getenv("DISPLAY");
        display_ = given != nullptr ? given : "";
        ASSERT_FALSE(display_.empty());
    }

    // Outside: a copy of the bundle the user can read, and this test run again as that user.
    void runInsideAsNobody() {
        fs::path bundle = scratch_ / "bundle" / "HalvorineHelper.app";
        fs::create_directories(bundle.parent_path());
        fs::copy(testing::bundleDirectory(), bundle, fs::copy_options::recursive);
        for (const fs::path& folder : {scratch_.path(), bundle.parent_path()}) {
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        }
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string filter = std::string(test->test_suite_name()) + "." + test->name();
        testing::CommandResult run = testing::runCommand(
            testing::userManagerScript().string(),
            testing::userManagerArguments(
                {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter, "--gtest_color=no"},
                {{std::string(insideVariable) + "=1", std::string(bundleVariable) + "=" + bundle.string(),
                  "DISPLAY=" + display()},
                 {},
                 65534}));
        if (run.exitStatus == 77 && !testing::userManagerRequired()) {
            GTEST_SKIP() << "no systemd user manager here: " << run.err;
        }
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
    }

    // What the manager says of the agent's socket unit: "enabled", "disabled", "not-found"...
    static std::string socketState() {
        std::string said = runWithin("/usr/bin/systemctl", {"--user", "is-enabled", agentSocketUnit},
                                     testing::inheritedEnvironment(), 10s)
                               .out;
        return std::string(trimHorizontalWhitespace(said.substr(0, said.find('\n'))));
    }
};

TEST_F(WindowBesideUserManager, FirstLaunchRegistersAndTheButtonsTurnTheAgentOffAndOnAgain) {
    if (!insideUserManager()) {
        runInsideAsNobody();
        return;
    }
    ASSERT_NE(::geteuid(), 0u) << "meant to run as the unprivileged user";
    const char* bundle = std::getenv(bundleVariable);
    ASSERT_NE(bundle, nullptr);
    // No defaults yet: this is the first launch.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    ASSERT_FALSE(fs::exists(fs::path(home) / ".config" / "lab.orvik.halvorine.helper.plist"));
    std::vector<std::string> environment = testing::inheritedEnvironment();
    RunningProgram helper((fs::path(bundle) / "Contents" / "MacOS" / "halvorine-helper").string(), {}, environment);
    ASSERT_TRUE(helper.started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << helper.errors();
    const std::string& window = windows[0];

    // Each change may take the registration's whole budget on a loaded machine (30 seconds, and
    // a few more to undo a failed one); the waits end as soon as the change shows.
    constexpr auto changeShown = 45s;
    EXPECT_TRUE(waitUntil([&] { return socketState() == "enabled" && showsGreenDot(window); }, changeShown))
        << "after the first launch the socket is " << socketState() << "; stderr: " << helper.errors();

    // A click that reaches the window while it still finishes what came before is dropped by
    // design; it is given again only while nothing has changed, so it cannot undo a change.
    auto clickUntil = [&](const std::function<bool()>& changed, const std::function<bool()>& unchanged) {
        auto deadline = Clock::now() + changeShown;
        while (Clock::now() < deadline) {
            if (!clickActionButton(window)) return false;
            if (waitUntil(changed, 8s)) return true;
            if (!unchanged()) return waitUntil(changed, changeShown);
        }
        return false;
    };
    auto on = [&] { return socketState() == "enabled" && showsGreenDot(window); };
    auto off = [&] { return socketState() != "enabled" && !showsGreenDot(window); };
    EXPECT_TRUE(clickUntil(off, on)) << "after Turn Off the socket is " << socketState();
    EXPECT_TRUE(clickUntil(on, off)) << "after Turn On the socket is " << socketState();

    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());
    manager.askToClose(windowId(window));
    EXPECT_EQ(outcome(helper.waitStatusWithin(10s)), "exit 0");
    EXPECT_EQ(helper.errors(), "");
}

// Closing from the title bar, whatever was done to the window before.
struct Closing {
    const char* name;
    bool minimisedFirst;
};

void PrintTo(const Closing& closing, std::ostream* os) { *os << closing.name; }

class ClosingTheWindow : public WindowOnVirtualScreen, public ::testing::WithParamInterface<Closing> {};

TEST_P(ClosingTheWindow, EndsTheProcessWithStatusZeroAndNothingElseDoes) {
    RunningProgram helper(testing::helperExecutable().string(), {}, helperEnvironment());
    ASSERT_TRUE(helper.started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << helper.errors();
    WindowManagerRequests manager(display());
    ASSERT_TRUE(manager.connected());
    if (GetParam().minimisedFirst) {
        manager.minimise(windowId(windows[0]));
        EXPECT_EQ(visibleHelperWindows(), std::vector<std::string>{});
        EXPECT_EQ(outcome(helper.waitStatusWithin(1s)), "still running") << helper.errors();
    }
    manager.askToClose(windowId(windows[0]));
    EXPECT_EQ(outcome(helper.waitStatusWithin(5s)), "exit 0");
    EXPECT_EQ(helper.errors(), "");
    EXPECT_EQ(helper.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ClosingTheWindow,
                         ::testing::Values(Closing{"rightAfterItShows", false}, Closing{"afterItWasMinimised", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window read as a screen reader reads it, over the accessibility bus that Qt joins when the
// session bus offers one. A session bus of the test's own, the accessibility bus with its registry
// and the helper run in a PID namespace of their own, so that all of them end with it. "$1" is the
// folder of the session bus's settings and socket.
constexpr const char* withAccessibilityBus = R"(
/usr/bin/dbus-daemon --config-file="$1/session.conf" --nofork --nopidfile 2>/dev/null &
tries=0
while [ ! -S "$1/session-bus" ] && [ "$tries" -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$1/session-bus" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
/usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
"$0"
)";

// A session bus that listens in `folder` (as the helper sees it) and starts no service itself.
void writeSessionBusSettings(const fs::path& settings, const fs::path& folder) {
    testing::writeFile(settings, "<busconfig><type>session</type><listen>unix:path=" + (folder / "session-bus").string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>");
}

// The first program of the accessibility stack that is missing here, or nothing.
std::optional<std::string> missingAccessibilityTool() {
    for (const char* program : {"/usr/libexec/at-spi-bus-launcher", "/usr/bin/dbus-daemon", "/usr/bin/busctl"}) {
        if (::access(program, X_OK) != 0) return program;
    }
    return std::nullopt;
}

#define SKIP_WITHOUT_ACCESSIBILITY_TOOLS()                                                                      \
    if (std::optional<std::string> missing = missingAccessibilityTool())                                        \
    HALVORINE_SKIP_UNLESS_CI(*missing << " is not installed (Debian packages at-spi2-core, dbus-daemon, systemd)")

// One call answered in busctl's JSON, or null.
nlohmann::json busCall(const std::string& address, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"--address=" + address, "--json=short", "call"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    testing::CommandResult result = runWithin("/usr/bin/busctl", command, {}, 5s);
    if (result.exitStatus != 0) return nullptr;
    return nlohmann::json::parse(result.out, nullptr, false);
}

std::optional<std::string> firstString(const nlohmann::json& answer) {
    if (!answer.is_object() || !answer["data"].is_array() || answer["data"].empty()) return std::nullopt;
    const nlohmann::json& value = answer["data"][0];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value["data"].is_string()) return value["data"].get<std::string>();  // a variant
    return std::nullopt;
}

// Roles and names from `path` down, in the tree's order; depth and count bounded, since what
// answers is a program under test.
void readTree(const std::string& bus, const std::string& peer, const std::string& path, int depth,
              std::vector<std::pair<std::string, std::string>>& read) {
    if (depth > 12 || read.size() > 200) return;
    std::optional<std::string> role = firstString(busCall(bus, {peer, path, "org.a11y.atspi.Accessible", "GetRoleName"}));
    std::optional<std::string> name = firstString(
        busCall(bus, {peer, path, "org.freedesktop.DBus.Properties", "Get", "ss", "org.a11y.atspi.Accessible", "Name"}));
    if (!role || !name) return;
    read.emplace_back(*role, *name);
    nlohmann::json children = busCall(bus, {peer, path, "org.a11y.atspi.Accessible", "GetChildren"});
    if (!children.is_object() || !children["data"].is_array() || children["data"].empty()) return;
    for (const nlohmann::json& child : children["data"][0]) {
        if (child.is_array() && child.size() == 2 && child[1].is_string()) {
            readTree(bus, peer, child[1].get<std::string>(), depth + 1, read);
        }
    }
}

// The names of the helper's texts and buttons as a screen reader gets them, through the session
// bus at `sessionSocket`; `root` is where the helper's file system starts as seen from here.
std::vector<std::string> readAloud(const fs::path& sessionSocket, const std::string& root) {
    std::optional<std::string> bus = firstString(
        busCall("unix:path=" + sessionSocket.string(), {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"}));
    if (!bus || !bus->starts_with("unix:path=")) return {};
    bus->insert(std::string("unix:path=").size(), root);
    nlohmann::json names = busCall(*bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"});
    if (!names.is_object() || !names["data"].is_array() || names["data"].empty()) return {};
    for (const nlohmann::json& peer : names["data"][0]) {
        if (!peer.is_string() || !peer.get<std::string>().starts_with(":")) continue;
        std::vector<std::pair<std::string, std::string>> read;
        readTree(*bus, peer.get<std::string>(), "/org/a11y/atspi/accessible/root", 0, read);
        if (read.empty() || read.front() != std::pair<std::string, std::string>("application", windowTitle)) continue;
        std::vector<std::string> shown;
        for (const auto& [role, name] : read) shown.push_back(name);
        return shown;
    }
    return {};
}

// Once the statement is among them, or `limit` has passed.
std::vector<std::string> readAloudWithin(const fs::path& sessionSocket, const std::string& root,
                                         std::chrono::milliseconds limit) {
    std::vector<std::string> shown;
    waitUntil(
        [&] {
            shown = readAloud(sessionSocket, root);
            return std::any_of(shown.begin(), shown.end(),
                               [](const std::string& name) { return name.starts_with("Halvorine Helper only reads:"); });
        },
        limit);
    return shown;
}

const char* const macFeatureNames[] = {"FileVault", "SIP",    "macOS", "Mac", "Trash", "Login Items", "System Settings",
                                       "Finder",    "Applications folder"};

class WindowReadAloud : public WindowOnVirtualScreen {
protected:
    void SetUp() override {
        WindowOnVirtualScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
        SKIP_WITHOUT_ACCESSIBILITY_TOOLS();
        writeSessionBusSettings(scratch_ / "session.conf", scratch_.path());
    }
};

TEST_F(WindowReadAloud, OnLinuxNamesLinuxsOwnFeaturesAndNoneOfTheMacs) {
    RunningProgram helper("/usr/bin/unshare",
                          {"--pid", "--fork", "--kill-child", "--", "/bin/sh", "-c", withAccessibilityBus,
                           testing::helperExecutable().string(), scratch_.path().string()},
                          helperEnvironment());
    ASSERT_TRUE(helper.started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << helper.errors();
    std::vector<std::string> shown = readAloudWithin(scratch_ / "session-bus", "", 20s);
    ASSERT_FALSE(shown.empty()) << "nothing read from the accessibility bus; stderr: " << helper.errors();

    EXPECT_THAT(shown, ::testing::Contains(
                           "Halvorine Helper only reads: the firewall, disk encryption and update settings, what this "
                           "computer listens on, and the MAC addresses Linux already knows. It changes nothing and sends "
                           "nothing anywhere. To remove it, turn it off and delete it."));
    // Nothing registers the agent here, so it is off.
    EXPECT_THAT(shown, ::testing::Contains("Halvorine can't see the firewall, disk encryption, updates or MAC addresses "
                                           "while this is off."));
    EXPECT_THAT(shown, ::testing::Contains("Turn On"));
    for (const std::string& name : shown) {
        for (const char* mac : macFeatureNames) EXPECT_EQ(name.find(mac), std::string::npos) << name;
    }
}

// A Mac, known by its system version file, keeps the Mac's words.
class WindowReadAloudInSimulatedMac : public WindowInSimulatedMac {
protected:
    void SetUp() override {
        WindowInSimulatedMac::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SKIP_WITHOUT_ACCESSIBILITY_TOOLS();
        writeSessionBusSettings(scratch_ / "mac" / "session.conf", "/simulated-mac");
    }
};

TEST_F(WindowReadAloudInSimulatedMac, KeepsTheMacsWords) {
    std::unique_ptr<RunningProgram> mac =
        startInMac(std::string("set -- /simulated-mac/fixtures\ncp \"$1/session.conf\" /simulated-mac/session.conf\n") +
                   "set -- /simulated-mac\n" + withAccessibilityBus);
    ASSERT_TRUE(mac->started());
    std::vector<std::string> windows = visibleHelperWindowsWithin(20s);
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << mac->errors();
    pid_t helper = mac->helperWithin(5s);
    ASSERT_GT(helper, 0);
    std::string root = "/proc/" + std::to_string(helper) + "/root";
    std::vector<std::string> shown = readAloudWithin(root + "/simulated-mac/session-bus", root, 20s);
    ASSERT_FALSE(shown.empty()) << "nothing read from the accessibility bus; stderr: " << mac->errors();

    EXPECT_THAT(shown, ::testing::Contains(
                           "Halvorine Helper only reads: the firewall, FileVault and update settings, what this Mac "
                           "listens on, and the MAC addresses macOS already knows. It changes nothing and sends nothing "
                           "anywhere. To remove it, turn it off and move it to the Trash."));
    EXPECT_THAT(shown, ::testing::Contains(::testing::HasSubstr("FileVault")));
}

// One line on standard error and status 1: no abort, no core, no stray message of Qt's.
void expectCannotOpenLine(const testing::CommandResult& result) {
    EXPECT_EQ(result.exitStatus, 1) << "killed by a signal or still running when -1";
    EXPECT_THAT(result.err, ::testing::StartsWith(cannotOpen));
    EXPECT_EQ(splitLines(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(WindowOnVirtualScreen, WithoutItsModuleTheWindowCannotOpenAlthoughTheDisplayIsThere) {
    fs::path bundle = scratch_ / "HalvorineHelper.app";
    fs::create_directories(bundle / "Contents");
    for (const auto& entry : fs::directory_iterator(testing::bundleDirectory() / "Contents")) {
        if (entry.path().filename() == "PlugIns") continue;
        fs::copy(entry.path(), bundle / "Contents" / entry.path().filename(), fs::copy_options::recursive);
    }
    testing::CommandResult result =
        runWithin((bundle / "Contents" / "MacOS" / "halvorine-helper").string(), {}, helperEnvironment(), 20s);
    expectCannotOpenLine(result);
    EXPECT_EQ(visibleHelperWindows(), std::vector<std::string>{});
}

// No display the helper can reach. No Xvfb is needed for these.
struct Unreachable {
    const char* name;
    const char* display;  // DISPLAY; unset when null
    bool runtimeDirectory;
};

void PrintTo(const Unreachable& unreachable, std::ostream* os) { *os << unreachable.name; }

class NoDisplay : public ::testing::TestWithParam<Unreachable> {};

TEST_P(NoDisplay, TheWindowCannotOpenWithOneLineAndStatusOne) {
    // Nobody serves the display the cases name.
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X1999"));
    testing::TemporaryDirectory scratch;
    writeHome(scratch / "home");
    fs::create_directory(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Qt's fallback runtime directory goes under TMPDIR, so into the scratch directory too.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + (scratch / "home").string(),
                                            "XDG_CONFIG_HOME=" + (scratch / "home" / ".config").string(),
                                            "TMPDIR=" + scratch.path().string()};
    if (GetParam().display) environment.push_back(std::string("DISPLAY=") + GetParam().display);
    if (GetParam().runtimeDirectory) environment.push_back("XDG_RUNTIME_DIR=" + (scratch / "runtime").string());
    std::vector<std::string> sanitizers = sanitizerSettings();
    environment.insert(environment.end(), sanitizers.begin(), sanitizers.end());
    expectCannotOpenLine(runWithin(testing::helperExecutable().string(), {}, environment, 20s));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoDisplay,
    ::testing::Values(Unreachable{"noDisplayVariable", nullptr, true},
                      // Qt's complaint about the missing runtime directory comes first; still one line.
                      Unreachable{"noDisplayNorRuntimeDirectory", nullptr, false},
                      Unreachable{"displayNobodyServes", ":1999", true},
                      Unreachable{"malformedDisplay", "not a display", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only window mode may map a GUI library; each mode is looked at while it is at work.
struct ModeLibraries {
    const char* name;
    std::vector<std::string> arguments;
    bool opensWindow;
};

void PrintTo(const ModeLibraries& mode, std::ostream* os) { *os << mode.name; }

class MappedLibraries : public WindowInSimulatedMac, public ::testing::WithParamInterface<ModeLibraries> {};

TEST_P(MappedLibraries, IncludeQtInWindowModeOnly) {
    const ModeLibraries& mode = GetParam();
    std::unique_ptr<RunningProgram> mac = startInMac(R"("$0" "$@"; exit $?)", mode.arguments);
    ASSERT_TRUE(mac->started());
    pid_t helper = mac->helperWithin(10s);
    ASSERT_GT(helper, 0) << mac->errors();
    if (mode.opensWindow) {
        ASSERT_EQ(visibleHelperWindowsWithin(20s).size(), 1u) << mac->errors();
    } else {
        // The dump's tools hang, so it is still reading then; the agent serves indefinitely.
        std::this_thread::sleep_for(1s);
    }
    std::string maps = readProcFile("/proc/" + std::to_string(helper) + "/maps");
    ASSERT_TRUE(isRunning(helper)) << "it ended before its libraries were read: " << mac->errors();
    ASSERT_FALSE(maps.empty());
    std::vector<std::string> gui;
    for (std::string_view line : splitLines(maps)) {
        if (line.find("libQt6") != std::string_view::npos || line.find("halvorine-window") != std::string_view::npos) {
            gui.emplace_back(line.substr(line.rfind(' ') + 1));
        }
    }
    if (mode.opensWindow) {
        EXPECT_THAT(gui, ::testing::Contains(::testing::HasSubstr("libQt6Widgets")));
        EXPECT_THAT(gui, ::testing::Contains(::testing::HasSubstr("halvorine-window.so")));
    } else {
        EXPECT_EQ(gui, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MappedLibraries,
                         ::testing::Values(ModeLibraries{"agent", {"--agent"}, false}, ModeLibraries{"dump", {"--dump"}, false},
                                           ModeLibraries{"window", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvorine
