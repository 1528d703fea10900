#include "platform/linux/systemd_agent_service.h"

#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/file_reading.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"
#include "text/text.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace halvorine {

namespace {

namespace fs = std::filesystem;

// systemctl talks to the user manager; a stuck manager must not hang us. Each operation has
// one budget for all its calls: reading the status (which the window does on its main thread
// at every activation) a few seconds, a change more, and undoing a failed change a little more.
constexpr auto statusBudget = std::chrono::seconds(5);
constexpr auto changeBudget = std::chrono::seconds(30);
constexpr auto undoGrace = std::chrono::seconds(5);
// Our unit files are a few hundred bytes; what systemctl says (its unit search path, an error)
// a few kilobytes.
constexpr size_t unitFileLimit = 64 * 1024;
constexpr size_t outputLimit = 64 * 1024;
// What systemctl says of an unreachable manager goes into a line the window shows whole.
constexpr size_t reasonLimit = 200;
constexpr const char* documentation = "Documentation=man:halvorine-helper(1)\n";

// Ours, with the user's runtime directory added where a session would have set it (over ssh or
// su it is often unset), so that systemctl finds the user manager: /run/user/UID, when it is
// the user's own. systemd ignores an empty or relative value, so such a one counts as unset.
std::vector<std::string> systemctlEnvironment() {
    const std::string_view name = "XDG_RUNTIME_DIR=";
    std::vector<std::string> variables;
    bool hasRuntimeDirectory = false;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view variable(*entry);
        if (variable.starts_with(name)) {
            if (variable.size() == name.size() || variable[name.size()] != '/') continue;
            hasRuntimeDirectory = true;
        }
        variables.emplace_back(variable);
    }
    std::string runtime = "/run/user/" + std::to_string(::geteuid());
    struct stat info {};
    if (!hasRuntimeDirectory && ::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        variables.push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    return variables;
}

// Held while the units change, so that a turn-on and a turn-off at the same moment (two
// windows, or a window and --turn-off) take turns: a lock on the unit directory itself.
class UnitDirectoryLock {
public:
    UnitDirectoryLock(const fs::path& directory, std::chrono::steady_clock::time_point deadline)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) openError_ = errno;
        while (fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                fd_.reset();
                return;
            }
            ::usleep(10000);
        }
    }
    // False when the directory could not be opened or another change held it past the deadline.
    bool held() const { return static_cast<bool>(fd_); }
    // Why the directory could not be opened; 0 when it was (or another change held it).
    int openError() const { return openError_; }

private:
    UniqueFd fd_;
    int openError_ = 0;
};

// systemctl's message as one line: its non-empty lines, trimmed and joined by spaces.
std::string oneLine(const std::string& text) {
    std::string joined;
    forEachLine(text, [&joined](std::string_view line) {
        std::string_view trimmed = trimHorizontalWhitespace(line);
        if (trimmed.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    });
    return joined;
}

// Written into a new file of its own (never one somebody placed there, never through a
// symlink) and renamed over `path`, so the manager never reads half a unit.
std::optional<std::string> writeFileAtomically(const fs::path& path, const std::string& text) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return std::string(::strerror(errno));
    int error = 0;
    if (::fchmod(fd.get(), 0644) != 0) error = errno;
    for (size_t written = 0; error == 0 && written < text.size();) {
        ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) error = put < 0 ? errno : EIO;
        else written += static_cast<size_t>(put);
    }
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::string(::strerror(error));
    }
    return std::nullopt;
}

// Removes `path` when it is there; a missing file is no failure.
std::optional<std::string> removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return std::string(::strerror(errno));
}

bool isPresent(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isSymlink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The manager runs whatever its unit directory holds, so nobody but the user (or root) may be
// able to change it: the directory and every one above it belong to the user or root, and
// nobody else may write to them; a root-owned sticky directory (such as /tmp) is allowed above,
// since others cannot replace what is in it, and so is the user's own group.
std::optional<fs::path> changeableByOthers(const fs::path& directory) {
    std::error_code error;
    fs::path real = fs::canonical(directory, error);
    if (error) return directory;
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return at;
        bool ours = info.st_uid == ::geteuid() || info.st_uid == 0;
        bool othersWrite = (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
        bool sharedButSafe = at != real && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
        if (!ours || (othersWrite && !sharedButSafe)) return at;
        if (at == at.parent_path()) return std::nullopt;
    }
}

// Why the unit directory could not be locked: the reason it could not be opened, or another
// change that held it too long.
OperationResult unlockedFailure(const fs::path& directory, const UnitDirectoryLock& lock) {
    if (lock.openError() != 0) {
        return OperationResult::failure("The agent's unit folder " + directory.string() +
                                        " cannot be opened: " + ::strerror(lock.openError()) + ".");
    }
    return OperationResult::failure("Another turn on or off of Halvorine Helper did not finish in time.");
}

// Turning off removes files from the unit directory, so it holds to the rule turning on does:
// in a folder another user can change, a file of ours by name may be theirs.
std::optional<OperationResult> refusedTurnOff(const fs::path& directory) {
    struct stat info {};
    // Nothing there, nothing to remove.
    if (::stat(directory.c_str(), &info) != 0) return std::nullopt;
    std::optional<fs::path> unsafe = changeableByOthers(directory);
    if (!unsafe) return std::nullopt;
    return OperationResult::failure("Halvorine Helper cannot be turned off: its units are in " + directory.string() +
                                    ", and another user can change " + unsafe->string() + ".");
}

}  // namespace

std::string quoteForExecStart(const std::string& word, bool literal) {
    std::string quoted = "\"";
    for (char c : word) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '%': quoted += "%%"; break;
        // systemd expands variables in the arguments only; in the program path "$$" would stay.
        case '$': quoted += literal ? "$" : "$$"; break;
        case '\n': quoted += "\\n"; break;
        default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::optional<std::string> unusableInUnitFile(const std::string& path) {
    if (!isValidUtf8(path)) return "bytes that are not UTF-8";
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '"') return "a double quote";
        if (c == '\'') return "a single quote";
        if (c == '\\') return "a backslash";
        if (c == '\t') return "a tab";
        if (c == '\r' || c == '\n') return "a line break";
        if (c < 0x20 || c == 0x7f) return "a control character";
        // U+0080 to U+009F, the second set of control characters.
        if (c == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9f) {
            return "a control character";
        }
    }
    return std::nullopt;
}

std::optional<fs::path> unitDirectoryFromSearchPath(const std::string& unitPath) {
    // The manager lists its own configuration directories first: "<config>/systemd/user.control"
    // and later "<config>/systemd/user", where units that are enabled by the user live. Paths
    // are separated by spaces and may hold spaces themselves, so the first entry is found by its
    // ending.
    const std::string control = "/systemd/user.control";
    std::string_view value = trimHorizontalWhitespace(unitPath);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    size_t end = value.find(control + " ");
    if (end == std::string_view::npos && value.ends_with(control)) end = value.size() - control.size();
    if (end == std::string_view::npos || value.empty() || value.front() != '/') return std::nullopt;
    std::string directory = std::string(value.substr(0, end)) + "/systemd/user";
    if (unusableInUnitFile(directory) || !isSingleLineText(directory)) return std::nullopt;
    if (value.find(" " + directory + " ") == std::string_view::npos && !value.ends_with(" " + directory)) return std::nullopt;
    return fs::path(directory);
}

SystemdAgentService::SystemdAgentService(Settings settings) : settings_(std::move(settings)) {}

std::string SystemdAgentService::unitBaseName() const {
    std::string name = settings_.plistName;
    const std::string suffix = ".plist";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

fs::path SystemdAgentService::agentPlistPath() const {
    return settings_.bundle / "Contents" / "Library" / "LaunchAgents" / settings_.plistName;
}

fs::path SystemdAgentService::unitDirectory() {
    deadline_ = Clock::now() + statusBudget;
    return knownUnitDirectory();
}

fs::path SystemdAgentService::knownUnitDirectory() {
    if (settings_.unitDirectory) return *settings_.unitDirectory;
    std::string output;
    ChildResult run = runSystemctl({"show", "-p", "UnitPath", "--value"}, ChildCommand::ErrorOutput::nullDevice, output);
    std::optional<fs::path> fromManager;
    if (run.outcome == ChildResult::Outcome::exited && WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0 &&
        output.size() < outputLimit) {
        fromManager = unitDirectoryFromSearchPath(output);
    }
    // Without an answer, the rule the manager itself follows; a manager that is only slow now
    // is asked again next time.
    fs::path directory = fromManager.value_or(configurationHome() / "systemd" / "user");
    if (run.outcome == ChildResult::Outcome::exited) settings_.unitDirectory = directory;
    return directory;
}

std::optional<std::string> SystemdAgentService::unreachableManager() const {
    std::string said;
    // A plain question, which any manager that can be reached answers.
    ChildResult run = runSystemctl({"show", "-p", "Version", "--value"}, ChildCommand::ErrorOutput::intoOutput, said);
    // Only a systemctl that ran to its end and failed it says the manager is out of reach; one
    // that did not start, was killed or is slow tells nothing about the manager.
    if (run.outcome != ChildResult::Outcome::exited || !WIFEXITED(run.waitStatus) || WEXITSTATUS(run.waitStatus) == 0) {
        return std::nullopt;
    }
    std::string reason = firstCharacters(utf8Repaired(oneLine(said)), reasonLimit);
    if (reason.empty()) reason = "systemctl failed with status " + std::to_string(WEXITSTATUS(run.waitStatus));
    return reason;
}

fs::path SystemdAgentService::unitPath(const std::string& suffix) { return knownUnitDirectory() / (unitBaseName() + suffix); }

std::optional<SystemdAgentService::Units> SystemdAgentService::makeUnits(std::string& failure) const {
    std::error_code missing;
    if (!fs::exists(agentPlistPath(), missing)) {
        failure = "The agent property list " + settings_.plistName + " is missing from the bundle.";
        return std::nullopt;
    }
    PropertyList root = readPropertyListFile(agentPlistPath());
    plist_t arguments = plistDictValue(root.get(), "ProgramArguments");
    plist_t services = plistDictValue(root.get(), "MachServices");
    if (!plistIsArray(arguments) || plist_array_get_size(arguments) == 0 || !plistIsDictionary(services)) {
        failure = "The agent property list " + settings_.plistName + " is not valid.";
        return std::nullopt;
    }

    std::string execStart;
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
        std::optional<std::string> argument = plistString(plist_array_get_item(arguments, i));
        if (!argument) {
            failure = "The agent property list " + settings_.plistName + " is not valid.";
            return std::nullopt;
        }
        // The program is named relative to the bundle, as launchd resolves BundleProgram.
        if (i == 0 && !argument->empty() && argument->front() != '/') *argument = (settings_.bundle / *argument).string();
        if (std::optional<std::string> unusable = unusableInUnitFile(*argument)) {
            failure = "Halvorine Helper cannot be turned on where it is: its path holds " + *unusable +
                      ", which systemd cannot run. Move it to a folder whose name has no quotes, backslashes or "
                      "control characters.";
            return std::nullopt;
        }
        // "@": the program, taken literally, then argv[0], in which systemd expands variables.
        if (i == 0) execStart += "@" + quoteForExecStart(*argument, true) + " ";
        else execStart += ' ';
        execStart += quoteForExecStart(*argument);
    }

    Units units;
    units.socket = "[Unit]\nDescription=Halvorine Helper agent connections\n" + std::string(documentation) + "\n[Socket]\n";
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(services, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(services, iterator, &key, &value);
        if (key == nullptr) break;
        std::string name(key);
        std::free(key);
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/%") != std::string::npos ||
            unusableInUnitFile(name)) {
            std::free(iterator);
            failure = "The agent property list " + settings_.plistName + " names an unusable service.";
            return std::nullopt;
        }
        units.socket += "ListenStream=%t/" + name + "\n";
    }
    std::free(iterator);
    // Stopped (turned off), the socket takes its files along: a client then finds no agent rather
    // than a socket nobody listens on.
    units.socket += "SocketMode=0600\nDirectoryMode=0700\nRemoveOnStop=yes\n\n[Install]\nWantedBy=sockets.target\n";
    units.service =
        "[Unit]\nDescription=Halvorine Helper agent\n" + std::string(documentation) + "\n[Service]\nExecStart=" + execStart + "\n";
    return units;
}

fs::path SystemdAgentService::enablementLink() {
    return knownUnitDirectory() / "sockets.target.wants" / (unitBaseName() + ".socket");
}

bool SystemdAgentService::socketIsEnabled() { return isPresent(enablementLink()); }

SystemdAgentService::InstalledUnits SystemdAgentService::installedUnits() {
    return {readFileBytes(unitPath(".socket"), unitFileLimit), readFileBytes(unitPath(".service"), unitFileLimit),
            socketIsEnabled(), isPresent(enablementLink().parent_path())};
}

std::optional<bool> SystemdAgentService::isActive(const std::string& unit) const {
    std::string ignored;
    ChildResult run = runSystemctl({"--quiet", "is-active", unit}, ChildCommand::ErrorOutput::nullDevice, ignored);
    // 0: active; 3 (and 4, from some versions): inactive, failed or unknown. Anything else (no
    // manager to ask, a systemctl that could not run or did not finish) tells nothing.
    if (run.outcome != ChildResult::Outcome::exited || !WIFEXITED(run.waitStatus)) return std::nullopt;
    int code = WEXITSTATUS(run.waitStatus);
    if (code == 0) return true;
    if (code == 3 || code == 4) return false;
    return std::nullopt;
}

int SystemdAgentService::status() {
    deadline_ = Clock::now() + statusBudget;
    struct stat info {};
    if (::stat(agentPlistPath().c_str(), &info) != 0) return agent_status::notFound;
    if (!socketIsEnabled()) return agent_status::notRegistered;
    std::optional<bool> listening = isActive(unitBaseName() + ".socket");
    // A manager that does not answer now leaves the registration as it stands.
    if (!listening) return agent_status::enabled;
    // A copy on a mounted volume or a translocated one never takes the registration over.
    if (!followedBundle_ && !isOutsideApplications(settings_.bundle.string())) {
        // Once per handle: the bundle may have moved or been replaced by another build since the
        // units were written, and the platform's registration follows the bundle.
        followedBundle_ = true;
        std::string failure;
        std::optional<Units> units = makeUnits(failure);
        InstalledUnits before = installedUnits();
        if (!units || before.socket != units->socket || before.service != units->service) {
            // Units that still name another place (this one cannot be run by systemd, or the
            // rewrite failed) start nothing of this bundle's.
            if (!units || !installUnits(*units).succeeded()) return agent_status::notRegistered;
            listening = isActive(unitBaseName() + ".socket");
        }
    }
    // Enabled units whose socket is not listening (it failed, or was stopped) answer nobody.
    return listening != false ? agent_status::enabled : agent_status::notRegistered;
}

OperationResult SystemdAgentService::registerService() {
    deadline_ = Clock::now() + changeBudget;
    std::string failure;
    std::optional<Units> units = makeUnits(failure);
    if (!units) return OperationResult::failure(failure);
    InstalledUnits before = installedUnits();
    bool current = before.socket == units->socket && before.service == units->service;
    if (current && before.enabled && isActive(unitBaseName() + ".socket") == true) return OperationResult::success();
    // Without a manager nothing written could be started; nothing is written.
    if (std::optional<std::string> reason = unreachableManager()) {
        return OperationResult::failure("No systemd user manager could be reached (" + *reason +
                                        "). Turn Halvorine Helper on from your desktop session, or enable lingering for "
                                        "your user (loginctl enable-linger) and try again.");
    }
    return installUnits(*units);
}

// Brings the units to `units` and the socket up listening on them; on any failure the units
// and their enablement go back to what they were.
OperationResult SystemdAgentService::installUnits(const Units& units) {
    std::string base = unitBaseName();
    fs::path directory = knownUnitDirectory();
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return OperationResult::failure("The agent's units cannot be written to " + directory.string() + ": " + error.message());
    if (std::optional<fs::path> unsafe = changeableByOthers(directory)) {
        return OperationResult::failure("Halvorine Helper cannot be turned on: its units would go to " + directory.string() +
                                        ", and another user can change " + unsafe->string() + ".");
    }
    UnitDirectoryLock lock(directory, deadline_);
    if (!lock.held()) return unlockedFailure(directory, lock);
    // Read under the lock: a change that finished meanwhile is what a failure goes back to.
    InstalledUnits before = installedUnits();
    OperationResult result = writeUnitFiles(units.socket, units.service);
    if (result.succeeded()) result = systemctl({"daemon-reload"});
    if (result.succeeded()) {
        // An agent still running (of older units, or without its socket) keeps the socket from
        // starting; it ends, and the next request starts the agent of these units.
        systemctl({"stop", base + ".service"});
        // A socket that failed (its service hit the start limit) starts again only once reset.
        systemctl({"reset-failed", base + ".socket", base + ".service"});
        // Quiet: the chatter of a change that worked ("Created symlink ...") is no error text.
        result = systemctl({"--quiet", "enable", base + ".socket"});
    }
    // A listening socket keeps the names it was started with until it is restarted.
    if (result.succeeded()) result = systemctl({"restart", base + ".socket"});
    if (!result.succeeded()) restore(before);
    return result;
}

void SystemdAgentService::restore(const InstalledUnits& before) {
    deadline_ = std::max(deadline_, Clock::now() + undoGrace);
    std::string base = unitBaseName();
    if (!before.enabled) {
        // Disabling needs the unit file that names the links, so it goes before the files.
        systemctl({"--quiet", "disable", "--now", base + ".socket"});
        if (isSymlink(enablementLink())) removeFile(enablementLink());
        // Enabling made the folder for the link; only an empty one goes.
        if (!before.wantsFolder) ::rmdir(enablementLink().parent_path().c_str());
    }
    writeUnitFiles(before.socket, before.service);
    systemctl({"daemon-reload"});
    if (before.enabled && before.socket) {
        systemctl({"stop", base + ".service"});
        systemctl({"restart", base + ".socket"});
    }
}

OperationResult SystemdAgentService::writeUnitFiles(const std::optional<std::string>& socket,
                                                    const std::optional<std::string>& service) {
    for (const auto& [suffix, text] : {std::pair{".socket", &socket}, std::pair{".service", &service}}) {
        fs::path path = unitPath(suffix);
        std::optional<std::string> error = *text ? writeFileAtomically(path, **text) : removeFile(path);
        if (error) return OperationResult::failure("The agent's unit file " + path.string() + " cannot be " +
                                                   (*text ? "written" : "removed") + ": " + *error + ".");
    }
    return OperationResult::success();
}

OperationResult SystemdAgentService::unregisterService() {
    deadline_ = Clock::now() + changeBudget;
    if (std::optional<std::string> reason = unreachableManager()) return unregisterWithoutManager(*reason);
    std::string base = unitBaseName();
    fs::path directory = knownUnitDirectory();
    if (std::optional<OperationResult> refused = refusedTurnOff(directory)) return *refused;
    UnitDirectoryLock lock(directory, deadline_);
    if (!lock.held() && isPresent(directory)) return unlockedFailure(directory, lock);
    // Every step is tried, whatever the one before said: what counts is that the agent ends up
    // off, and a unit that is already gone makes systemctl complain about steps that are done.
    OperationResult firstFailure = systemctl({"stop", base + ".socket", base + ".service"});
    OperationResult disabled = systemctl({"--quiet", "disable", base + ".socket"});
    if (firstFailure.succeeded()) firstFailure = disabled;
    fs::path link = enablementLink();
    if (isSymlink(link)) removeFile(link);
    OperationResult removed = writeUnitFiles(std::nullopt, std::nullopt);
    if (firstFailure.succeeded()) firstFailure = removed;
    OperationResult reloaded = systemctl({"daemon-reload"});
    if (firstFailure.succeeded()) firstFailure = reloaded;

    std::optional<bool> socketActive = isActive(base + ".socket");
    std::optional<bool> serviceActive = isActive(base + ".service");
    bool filesGone = !isPresent(unitPath(".socket")) && !isPresent(unitPath(".service")) && !isPresent(link);
    if (filesGone && socketActive == false && serviceActive == false) return OperationResult::success();
    if (!firstFailure.succeeded()) return firstFailure;
    if (!socketActive || !serviceActive) return OperationResult::failure("The user manager did not say whether the agent is off.");
    return OperationResult::failure("The agent is still running.");
}

// Whatever a manager that could not be asked still holds, the files go, so that none starts the
// agent once it reads its units again; what is left is said.
OperationResult SystemdAgentService::unregisterWithoutManager(const std::string& reason) {
    fs::path directory = knownUnitDirectory();
    if (std::optional<OperationResult> refused = refusedTurnOff(directory)) return *refused;
    UnitDirectoryLock lock(directory, deadline_);
    if (!lock.held() && isPresent(directory)) return unlockedFailure(directory, lock);
    const std::string unreached = "No systemd user manager could be reached (" + reason + ")";
    bool found = false;
    std::optional<std::string> firstFailure;
    auto remove = [&](const fs::path& path, const char* what) {
        if (!isPresent(path)) return;
        found = true;
        std::optional<std::string> error = removeFile(path);
        if (error && !firstFailure) {
            firstFailure = std::string("The agent's ") + what + " " + path.string() + " cannot be removed: " + *error + ".";
        }
    };
    // As with a manager: only a symlink where the link goes is taken for ours.
    if (isSymlink(enablementLink())) remove(enablementLink(), "enablement link");
    remove(unitPath(".socket"), "unit file");
    remove(unitPath(".service"), "unit file");
    const std::string fromSession = "run halvorine-helper --turn-off again from your desktop session";
    if (firstFailure) {
        return OperationResult::failure(*firstFailure, unreached + " to stop the agent either: remove the file, then " +
                                                           fromSession + ".");
    }
    if (!found) {
        return OperationResult::success(unreached + "; none of the agent's unit files are in " + directory.string() + ".");
    }
    return OperationResult::failure("Removed the agent's unit files, but no systemd user manager could be reached (" + reason +
                                        ") to stop the agent: a manager that still has its socket may start it until "
                                        "that manager reloads its units or you log in again.",
                                    "To be sure it is off now, " + fromSession + ", or log out and in again.");
}

ChildResult SystemdAgentService::runSystemctl(const std::vector<std::string>& arguments, ChildCommand::ErrorOutput errors,
                                              std::string& output) const {
    std::vector<std::string> command = {"--user"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto left = deadline_ - Clock::now();
    // Out of budget: the manager has had its time in this operation.
    if (left <= Clock::duration::zero()) return {ChildResult::Outcome::timedOut, 0};
    return runChildToEnd({settings_.systemctlPath, command, systemctlEnvironment(), errors}, left,
                         [&output](const char* data, size_t size) {
                             output.append(data, std::min(size, outputLimit - output.size()));
                         });
}

OperationResult SystemdAgentService::systemctl(const std::vector<std::string>& arguments) const {
    std::string output;
    ChildResult run = runSystemctl(arguments, ChildCommand::ErrorOutput::intoOutput, output);
    if (run.outcome == ChildResult::Outcome::notStarted) return OperationResult::failure("systemctl could not be started.");
    if (run.outcome == ChildResult::Outcome::timedOut) return OperationResult::failure("systemctl did not answer in time.");
    int status = run.waitStatus;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OperationResult::success();
    std::string message = utf8Repaired(oneLine(output));
    if (WIFSIGNALED(status)) {
        // Whatever it said before, a killed systemctl is reported as killed.
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        std::string killed = "systemctl was killed by signal " + std::to_string(WTERMSIG(status)) +
                             (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
        return OperationResult::failure(message.empty() ? killed + "." : killed + ": " + message);
    }
    if (!message.empty()) return OperationResult::failure(message);
    return OperationResult::failure("systemctl failed with status " + std::to_string(WEXITSTATUS(status)) + ".");
}

std::unique_ptr<AgentService> systemdAgentServiceForBundle(const fs::path& bundle, const std::string& plistName) {
    return std::make_unique<SystemdAgentService>(SystemdAgentService::Settings{bundle, plistName, std::nullopt, "/usr/bin/systemctl"});
}

std::unique_ptr<AgentService> agentServiceWithPlistName(const std::string& plistName) {
    return systemdAgentServiceForBundle(mainBundlePath(), plistName);
}

void openSystemSettingsLoginItems() {
    // Linux desktops have no Login Items page; there is nothing to open.
}

}  // namespace halvorine
