// A stand-in for launchd's launchctl, with just what the helper's job runner uses:
//
//   launchctl bootstrap gui/UID PLIST   load a job definition and start it once
//   launchctl print gui/UID/LABEL       show the job's state and last exit code
//   launchctl bootout gui/UID/LABEL     stop the job if it runs and forget it
//   launchctl reap gui/UID              end the jobs whose bootstrapping process has gone (ours only)
//
// A started job is watched by a small supervisor process of its own, detached from the
// caller, which records the job's exit in the job's state file. State files live in the user's
// private runtime directory; bootout removes the job's file, so nothing stays behind. A job
// whose bootstrapping process has gone without a bootout is ended and forgotten by the next
// bootstrap, with its definition and output files.

#include "platform/child_process.h"
#include "platform/launchd.h"
#include "platform/property_list.h"
#include "platform/standard_descriptors.h"
#include "platform/temporary_directory.h"
#include "platform/unique_fd.h"
#include "text/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorine::launchctl {

namespace {

constexpr int exitUsage = 64;
constexpr int exitNoService = 113;
constexpr int exitConfigurationError = 78;  // what launchd reports for a job it could not spawn

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return code;
}

struct JobDefinition {
    std::string label;
    std::vector<std::string> programArguments;
    std::vector<std::string> environment;
    std::string standardOutPath = "/dev/null";
    std::string standardErrorPath = "/dev/null";
    bool runAtLoad = false;
};

// Labels become file names, so only a conservative alphabet is accepted.
bool isUsableLabel(std::string_view label) {
    if (label.empty() || label.size() > 200 || label.front() == '.') return false;
    for (char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

std::optional<JobDefinition> readDefinition(const std::string& path) {
    PropertyList root = readPropertyListFile(path);
    if (!plistIsDictionary(root.get())) return std::nullopt;
    JobDefinition job;
    std::optional<std::string> label = plistString(plistDictValue(root.get(), "Label"));
    plist_t arguments = plistDictValue(root.get(), "ProgramArguments");
    if (!label || !isUsableLabel(*label) || !plistIsArray(arguments) || plist_array_get_size(arguments) == 0) {
        return std::nullopt;
    }
    job.label = *label;
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
        std::optional<std::string> argument = plistString(plist_array_get_item(arguments, i));
        if (!argument) return std::nullopt;
        job.programArguments.push_back(*argument);
    }
    for (const char* key : {"StandardOutPath", "StandardErrorPath"}) {
        plist_t value = plistDictValue(root.get(), key);
        if (value == nullptr) continue;
        std::optional<std::string> text = plistString(value);
        if (!text || text->empty() || text->front() != '/') return std::nullopt;
        (std::strcmp(key, "StandardOutPath") == 0 ? job.standardOutPath : job.standardErrorPath) = *text;
    }
    for (const char* key : {"RunAtLoad", "KeepAlive"}) {
        plist_t value = plistDictValue(root.get(), key);
        if (value != nullptr && !plistBool(value)) return std::nullopt;
    }
    job.runAtLoad = plistBool(plistDictValue(root.get(), "RunAtLoad")).value_or(false);
    if (plist_t variables = plistDictValue(root.get(), "EnvironmentVariables")) {
        if (!plistIsDictionary(variables)) return std::nullopt;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(variables, &iterator);
        bool valid = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(variables, iterator, &key, &value);
            if (key == nullptr) break;
            std::optional<std::string> text = plistString(value);
            if (!text || std::strchr(key, '=') != nullptr || key[0] == '\0') valid = false;
            else job.environment.push_back(std::string(key) + "=" + *text);
            std::free(key);
        }
        std::free(iterator);
        if (!valid) return std::nullopt;
    }
    return job;
}

// "gui/UID" or "gui/UID/LABEL", for our own user only.
struct Target {
    uid_t user;
    std::string label;
};

std::optional<Target> parseTarget(const std::string& text, bool withLabel) {
    if (!text.starts_with("gui/")) return std::nullopt;
    std::string rest = text.substr(4);
    size_t slash = rest.find('/');
    std::string uid = withLabel ? rest.substr(0, slash) : rest;
    if (withLabel == (slash == std::string::npos)) return std::nullopt;
    std::optional<uint32_t> user = parseDecimal<uint32_t>(uid);
    if (!user) return std::nullopt;
    Target target{*user, withLabel ? rest.substr(slash + 1) : ""};
    return target;
}

std::optional<std::filesystem::path> stateDirectory() {
    std::optional<std::filesystem::path> runtime = privateTemporaryDirectory();
    if (!runtime) return std::nullopt;
    std::filesystem::path directory = launchdStateDirectory(*runtime);
    if (!ensurePrivateDirectory(directory, ::getuid())) return std::nullopt;
    return directory;
}

// The state file, one "key value" line each: "path", "program" and "output" as given, "owner"
// (the bootstrapping process: pid and start time) and "pidns" (the PID namespace all pids are
// in); "pid" and "start" (the job's process group leader and its start time) once started; then
// "exit N" or "signal N" once the job has ended. Values never hold a line break.
using State = std::map<std::string, std::string>;

State readState(int fd) {
    State state;
    std::string text;
    char buffer[4096];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    // Far more than a job ever records; the rest is not ours.
    while (text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    for (std::string_view line : splitLines(text)) {
        size_t space = line.find(' ');
        if (space != std::string_view::npos) state[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
    }
    return state;
}

// The job's process group leader as recorded once started; 0 before that or when unreadable.
pid_t recordedPid(const State& state) {
    auto found = state.find("pid");
    if (found == state.end()) return 0;
    return parseDecimal<pid_t>(found->second).value_or(0);
}

bool isRunning(const State& state) {
    return state.count("pid") && !state.count("exit") && !state.count("signal");
}

void appendState(int fd, const std::string& line) {
    std::string text = line + "\n";
    ::lseek(fd, 0, SEEK_END);
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
}

bool isBootedOut(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

// What /proc says of a process: its parent, process group and start time (clock ticks since
// boot, which no later process with the same pid shares).
struct ProcessFacts {
    pid_t parent = 0;
    pid_t group = 0;
    uint64_t startTime = 0;
};

std::optional<ProcessFacts> processFacts(pid_t pid) {
    UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<size_t>(n));
    // The command name may hold anything, so the fields are counted after its last ')'.
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields = splitAt(text.substr(close + 1), ' ', EmptyPieces::drop);
    if (fields.size() < 20) return std::nullopt;
    std::optional<pid_t> parent = parseDecimal<pid_t>(fields[1]);
    std::optional<pid_t> group = parseDecimal<pid_t>(fields[2]);
    std::optional<uint64_t> start = parseDecimal<uint64_t>(fields[19]);
    if (!parent || !group || !start) return std::nullopt;
    return ProcessFacts{*parent, *group, *start};
}

// Our PID namespace, when /proc shows it: only then do pids read there mean what ours mean.
std::optional<std::string> ownPidNamespace() {
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0) return std::nullopt;
    char self[32] = {};
    ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0 || parseDecimal<pid_t>(std::string_view(self, static_cast<size_t>(n))) != ::getpid()) return std::nullopt;
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// "PID START" of a live process, as recorded.
std::optional<std::string> processMark(pid_t pid) {
    std::optional<ProcessFacts> facts = processFacts(pid);
    if (!facts) return std::nullopt;
    return std::to_string(pid) + " " + std::to_string(facts->startTime);
}

bool recordedInOurNamespace(const State& state) {
    auto found = state.find("pidns");
    std::optional<std::string> ours = ownPidNamespace();
    return found != state.end() && ours && found->second == *ours;
}

// Whether the recorded job still runs as the process group we started: a pid of our namespace
// above 1, alive with the recorded start time and leading its own group. Nothing else is ever
// signalled, whatever the file says.
bool isOurRunningJob(const State& state) {
    pid_t pid = recordedPid(state);
    auto start = state.find("start");
    if (pid < 2 || !isRunning(state) || start == state.end() || !recordedInOurNamespace(state)) return false;
    std::optional<ProcessFacts> facts = processFacts(pid);
    return facts && facts->group == pid && std::to_string(facts->startTime) == start->second;
}

// Whether the process that bootstrapped the job has gone. A job without a readable owner, or
// recorded in another PID namespace, is never judged.
bool ownerIsGone(const State& state) {
    auto owner = state.find("owner");
    if (owner == state.end() || !recordedInOurNamespace(state)) return false;
    std::vector<std::string_view> mark = splitAt(owner->second, ' ', EmptyPieces::keep);
    std::optional<pid_t> pid = mark.size() == 2 ? parseDecimal<pid_t>(mark[0]) : std::nullopt;
    if (!pid || *pid < 1 || !parseDecimal<uint64_t>(mark[1])) return false;
    return processMark(*pid) != owner->second;
}

[[noreturn]] void execJob(const JobDefinition& job) {
    ::setpgid(0, 0);
    int input = ::open("/dev/null", O_RDONLY);
    // Output files are never followed through a symbolic link someone planted there.
    int output = ::open(job.standardOutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    int error = ::open(job.standardErrorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (input < 0 || output < 0 || error < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0) {
        ::_exit(exitConfigurationError);
    }
    ::close_range(3, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(exitConfigurationError);
    std::vector<char*> argv;
    for (const std::string& argument : job.programArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : job.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(exitConfigurationError);
}

// Closes every descriptor above `floor` except the two kept.
void closeAllAbove(int floor, int keep, int alsoKeep) {
    int low = std::min(keep, alsoKeep);
    int high = std::max(keep, alsoKeep);
    if (low > floor + 1) ::close_range(static_cast<unsigned>(floor + 1), static_cast<unsigned>(low - 1), 0);
    if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

// Runs in the detached supervisor: starts the job, records its end, and makes sure a job that
// was booted out does not outlive its bootout for long.
[[noreturn]] void superviseJob(const JobDefinition& job, int stateFd, int readyFd) {
    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignals, nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        sigprocmask(SIG_UNBLOCK, &childSignals, nullptr);
        execJob(job);
    }
    // Both sides set the job's process group, so a bootout right after this finds it.
    if (pid > 0) ::setpgid(pid, pid);
    ::flock(stateFd, LOCK_EX);
    if (pid > 0) {
        // Its start time tells this job from any later process that gets the same pid.
        std::optional<ProcessFacts> facts = processFacts(pid);
        if (facts) appendState(stateFd, "start " + std::to_string(facts->startTime));
        appendState(stateFd, "pid " + std::to_string(pid));
    } else {
        appendState(stateFd, "exit " + std::to_string(exitConfigurationError));
    }
    ::flock(stateFd, LOCK_UN);
    [[maybe_unused]] ssize_t ready = ::write(readyFd, "1", 1);
    ::close(readyFd);
    if (pid < 0) ::_exit(0);

    struct timespec tick {0, 20 * 1000 * 1000};
    int bootedOutTicks = 0;
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD) {
            // Its end went unseen; with nothing to record, a bootout still finds the group.
            ::kill(-pid, SIGTERM);
            ::_exit(0);
        }
        if (reaped == pid) {
            // As launchd does, stray processes the job left in its group go with it.
            ::kill(-pid, SIGTERM);
            ::flock(stateFd, LOCK_EX);
            if (!isBootedOut(stateFd)) {
                appendState(stateFd, WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                         : "exit " + std::to_string(WEXITSTATUS(status)));
            }
            ::flock(stateFd, LOCK_UN);
            ::_exit(0);
        }
        if (isBootedOut(stateFd) && ++bootedOutTicks == 50) ::kill(-pid, SIGKILL);  // one second after bootout
        sigtimedwait(&childSignals, nullptr, &tick);
    }
}

// The job's own files, named after its label next to its definition; nothing else is removed.
void removeJobFiles(const std::string& label, const State& state) {
    auto path = state.find("path");
    if (path == state.end()) return;
    std::filesystem::path definition = path->second;
    if (!definition.is_absolute() || definition.filename() != label + ".plist") return;
    ::unlink(definition.c_str());
    auto output = state.find("output");
    std::filesystem::path expected = definition.parent_path() / (label + ".out");
    if (output != state.end() && output->second == expected.string()) ::unlink(expected.c_str());
}

// A job whose bootstrapping process has gone without a bootout would run and stay loaded for
// ever: it is booted out, and its definition and output files are removed. A state file that
// someone holds locked is left for the next time.
void reapJobsOfGoneOwners(const std::filesystem::path& directory) {
    if (!ownPidNamespace()) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".job")) continue;
        std::string label = name.substr(0, name.size() - 4);
        UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || isBootedOut(fd.get())) continue;
        State state = readState(fd.get());
        if (!ownerIsGone(state)) continue;
        // Unlinked, the state tells the supervisor to end the job within a second, should the
        // signal below not reach it.
        ::unlink(entry.path().c_str());
        bool running = isOurRunningJob(state);
        ::flock(fd.get(), LOCK_UN);
        if (running) ::kill(-recordedPid(state), SIGTERM);
        removeJobFiles(label, state);
    }
}

// Not a launchctl command: the helper asks for this before it confines itself, since only from
// outside every confinement can the job of a confined owner be signalled once its supervisor
// has gone too.
int reap(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return fail(exitUsage, "Usage: launchctl reap <domain-target>");
    std::optional<Target> domain = parseTarget(arguments[0], false);
    if (!domain) return fail(exitUsage, "Unrecognized target specifier.");
    if (domain->user != ::getuid()) return fail(1, "Reap failed: 1: Operation not permitted");
    if (std::optional<std::filesystem::path> directory = stateDirectory()) reapJobsOfGoneOwners(*directory);
    return 0;
}

int bootstrap(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) return fail(exitUsage, "Usage: launchctl bootstrap <domain-target> <path>");
    std::optional<Target> domain = parseTarget(arguments[0], false);
    if (!domain) return fail(exitUsage, "Unrecognized target specifier.");
    if (domain->user != ::getuid()) return fail(1, "Bootstrap failed: 1: Operation not permitted");
    const std::string invalid = "Bootstrap failed: 22: Invalid argument: ";
    // Recorded values are lines of the state file and of `print`'s answer, so none may hold a
    // line break of any kind or another control character.
    if (!isSingleLineText(arguments[1])) return fail(22, invalid + "a line break or control character in the path");
    std::optional<JobDefinition> job = readDefinition(arguments[1]);
    if (!job) return fail(5, "Bootstrap failed: 5: Input/output error");
    if (!isSingleLineText(job->programArguments.front())) {
        return fail(22, invalid + "a line break or control character in the program path");
    }
    if (!isSingleLineText(job->standardOutPath)) {
        return fail(22, invalid + "a line break or control character in the standard output path");
    }
    std::optional<std::filesystem::path> directory = stateDirectory();
    if (!directory) return fail(5, "Bootstrap failed: 5: Input/output error");
    reapJobsOfGoneOwners(*directory);

    std::filesystem::path statePath = *directory / (job->label + ".job");
    UniqueFd stateFd(::open(statePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!stateFd) {
        if (errno == EEXIST) return fail(37, "Bootstrap failed: 37: Operation already in progress");
        return fail(5, "Bootstrap failed: 5: Input/output error");
    }
    ::flock(stateFd.get(), LOCK_EX);
    appendState(stateFd.get(), "path " + arguments[1]);
    appendState(stateFd.get(), "program " + job->programArguments.front());
    appendState(stateFd.get(), "output " + job->standardOutPath);
    // Whoever bootstrapped the job is its owner: once it has gone, so does the job.
    std::optional<std::string> pidNamespace = ownPidNamespace();
    std::optional<std::string> owner = processMark(::getppid());
    if (pidNamespace && owner) {
        appendState(stateFd.get(), "pidns " + *pidNamespace);
        appendState(stateFd.get(), "owner " + *owner);
    }
    ::flock(stateFd.get(), LOCK_UN);
    if (!job->runAtLoad) return 0;

    // A job that cannot be started is not left loaded.
    auto abandon = [&statePath] {
        ::unlink(statePath.c_str());
        return fail(5, "Bootstrap failed: 5: Input/output error");
    };
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return abandon();
    // Below fails only when the null device could not be put on a closed standard descriptor.
    if (stateFd.get() <= STDERR_FILENO || ready[0] <= STDERR_FILENO || ready[1] <= STDERR_FILENO) {
        ::close(ready[0]);
        ::close(ready[1]);
        return abandon();
    }
    std::fflush(nullptr);
    pid_t supervisor = ::fork();
    if (supervisor < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return abandon();
    }
    if (supervisor == 0) {
        // Detach from the caller: own session, and none of the caller's descriptors, so that
        // whoever reads our output sees its end as soon as this command returns.
        ::setsid();
        // The standard descriptors have been open since start, so ours lie above them wherever
        // they landed; without the null device in their place we do not go on.
        UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (!null || ::dup2(null.get(), fd) < 0) ::_exit(exitConfigurationError);
        }
        null.reset();
        closeAllAbove(STDERR_FILENO, stateFd.get(), ready[1]);
        superviseJob(*job, stateFd.get(), ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // The supervisor says it has recorded the job. If it ended without saying so, nothing may
    // run: a job it had already started goes with it.
    if (got != 1) {
        ::flock(stateFd.get(), LOCK_EX);
        State state = readState(stateFd.get());
        ::flock(stateFd.get(), LOCK_UN);
        if (isOurRunningJob(state)) ::kill(-recordedPid(state), SIGKILL);
        return abandon();
    }
    return 0;
}

std::optional<std::filesystem::path> servicePath(const Target& target) {
    std::optional<std::filesystem::path> directory = stateDirectory();
    if (!directory || !isUsableLabel(target.label)) return std::nullopt;
    return *directory / (target.label + ".job");
}

std::string signalName(int number) {
    const char* description = ::strsignal(number);
    return std::string(description != nullptr ? description : "Unknown signal") + ": " + std::to_string(number);
}

int print(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return fail(exitUsage, "Usage: launchctl print <domain-target> | <service-target>");
    std::optional<Target> target = parseTarget(arguments[0], true);
    if (!target) return fail(exitUsage, "Unrecognized target specifier.");
    std::string notFound = "Could not find service \"" + target->label + "\" in domain for user gui: " + std::to_string(target->user);
    if (target->user != ::getuid()) return fail(exitNoService, notFound);
    std::optional<std::filesystem::path> path = servicePath(*target);
    UniqueFd fd(path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!fd) return fail(exitNoService, notFound);
    ::flock(fd.get(), LOCK_SH);
    State state = readState(fd.get());
    ::flock(fd.get(), LOCK_UN);

    bool running = isRunning(state);
    std::string text = arguments[0] + " = {\n";
    text += "\tactive count = " + std::string(running ? "1" : "0") + "\n";
    text += "\tpath = " + state["path"] + "\n";
    text += "\ttype = LaunchAgent\n";
    text += "\tstate = " + std::string(running ? "running" : "not running") + "\n\n";
    text += "\tprogram = " + state["program"] + "\n";
    text += "\tdomain = gui/" + std::to_string(target->user) + "\n";
    text += "\truns = " + std::string(state.count("pid") ? "1" : "0") + "\n";
    if (running) text += "\tpid = " + state["pid"] + "\n";
    if (state.count("signal")) {
        // A job ended by a signal has exited too; its code is given as a shell gives it.
        int signal = std::atoi(state["signal"].c_str());
        text += "\tlast exit code = " + std::to_string(128 + signal) + "\n";
        text += "\tlast terminating signal = " + signalName(signal) + "\n";
    } else {
        text += "\tlast exit code = " + (state.count("exit") ? state["exit"] : std::string("(never exited)")) + "\n";
    }
    text += "}\n";
    // The recorded paths are whatever bytes the caller's paths held.
    text = utf8Repaired(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int bootout(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return fail(exitUsage, "Usage: launchctl bootout <service-target>");
    std::optional<Target> target = parseTarget(arguments[0], true);
    if (!target) return fail(exitUsage, "Unrecognized target specifier.");
    if (target->user != ::getuid()) return fail(exitNoService, "Boot-out failed: 113: Could not find specified service");
    std::optional<std::filesystem::path> path = servicePath(*target);
    UniqueFd fd(path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!fd) return fail(exitNoService, "Boot-out failed: 113: Could not find specified service");
    ::flock(fd.get(), LOCK_EX);
    State state = readState(fd.get());
    ::unlink(path->c_str());
    bool running = isOurRunningJob(state);
    ::flock(fd.get(), LOCK_UN);

    // A job we cannot vouch for is left to its supervisor, which ends it a second after this.
    if (!running) return 0;
    pid_t pid = recordedPid(state);
    ::kill(-pid, SIGTERM);
    // Like launchd, return once the job is gone; the supervisor kills it after a grace period.
    for (int i = 0; i < 150 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return fail(exitUsage, "Usage: launchctl <subcommand> ... | help [subcommand]");
    std::string command = arguments.front();
    arguments.erase(arguments.begin());
    if (command == "bootstrap") return bootstrap(arguments);
    if (command == "print") return print(arguments);
    if (command == "bootout") return bootout(arguments);
    if (command == "reap") return reap(arguments);
    return fail(exitUsage, "Unrecognized subcommand: " + command);
}

}  // namespace halvorine::launchctl

int main(int argc, char** argv) {
    halvorine::ensureStandardDescriptors();
    halvorine::restoreChildExitReports();
    return halvorine::launchctl::run(argc, argv);
}
