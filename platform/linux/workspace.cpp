#include "platform/workspace.h"

#include "platform/bundle.h"
#include "platform/property_list.h"
#include "platform/user_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace halvorine {

namespace {

// Bundle directories directly inside `folder`, by name. A folder that is missing or cannot be
// listed has none.
std::vector<std::filesystem::path> bundlesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::string name = entries->path().filename().string();
        // Anything but a directory has no Contents/Info.plist, so it drops out when read.
        if (name.size() > 4 && name.ends_with(".app")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> bundles;
    bundles.reserve(names.size());
    for (const std::string& name : names) bundles.push_back(folder / name);
    return bundles;
}

// The bundle's program, or nothing when its Info.plist names none that lies inside the bundle.
std::optional<std::filesystem::path> bundleProgram(const std::filesystem::path& bundle) {
    PropertyList info = readPropertyListFile(infoPlistPath(bundle));
    std::optional<std::string> name = plistString(plistDictValue(info.get(), "CFBundleExecutable"));
    // The name is one file name: it must not lead out of Contents/MacOS, nor be cut short at exec.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path program = std::filesystem::absolute(bundle / "Contents" / "MacOS" / *name, error);
    if (error) return std::nullopt;
    // Refusing here is the only chance to report it; a failed exec in the detached process is silent.
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return program;
}

// Runs in the forked process; only async-signal-safe calls from here on.
[[noreturn]] void execDetached(const char* program, char* const* argv, char* const* envp, int highestDescriptor) {
    // The new session leaves the caller's terminal and job control behind. The leader forks
    // once more and goes, so the program is never a session leader (no terminal can become
    // its own) and is inherited by init rather than left as our child.
    ::setsid();
    pid_t child = ::_Fork();
    if (child != 0) ::_exit(child > 0 ? 0 : 1);

    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        ::dup2(null, STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    // Descriptors the caller opened without close-on-exec must not reach the program.
    if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (int fd = STDERR_FILENO + 1; fd <= highestDescriptor; ++fd) ::close(fd);
    }
    // As when the launcher starts it, not wherever the caller happened to be.
    if (::chdir("/") != 0) ::_exit(127);
    // Ignored signals survive exec; the program must start with default handling whatever
    // the caller installed, and with nothing blocked.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

Workspace::Workspace(std::vector<std::filesystem::path> applicationFolders) : folders_(std::move(applicationFolders)) {}

std::vector<std::filesystem::path> Workspace::applicationFolders(const std::filesystem::path& systemRoot,
                                                                 const std::filesystem::path& home) {
    // The system-wide copy wins over one in the home folder, as on the Mac.
    return {systemRoot / "Applications", home / "Applications"};
}

Workspace Workspace::shared() { return Workspace(applicationFolders("/", homeDirectory())); }

std::optional<std::filesystem::path> Workspace::urlForApplicationWithBundleIdentifier(
    const std::string& identifier) const {
    for (const std::filesystem::path& folder : folders_) {
        for (const std::filesystem::path& bundle : bundlesIn(folder)) {
            PropertyList info = readPropertyListFile(infoPlistPath(bundle));
            if (plistString(plistDictValue(info.get(), "CFBundleIdentifier")) == identifier) return bundle;
        }
    }
    return std::nullopt;
}

bool Workspace::openApplication(const std::filesystem::path& bundle) const {
    std::optional<std::filesystem::path> program = bundleProgram(bundle);
    if (!program) return false;

    // Everything the forked process needs is made here: after fork it may not allocate.
    std::string path = program->string();
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    char* argv[] = {path.data(), nullptr};
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    struct rlimit descriptors {};
    int highestDescriptor = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                                ? static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, 1 << 20)) - 1
                                : 65535;

    // With every signal blocked, no handler of ours can run in the forked process before exec.
    sigset_t all;
    sigfillset(&all);
    sigset_t callerMask;
    ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
    pid_t leader = ::fork();
    if (leader == 0) execDetached(path.c_str(), argv, envp.data(), highestDescriptor);
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    if (leader < 0) return false;

    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(leader, &status, 0)) < 0 && errno == EINTR) {
    }
    // A caller that ignores SIGCHLD has its children reaped by the kernel and cannot see the
    // leader's status; the leader was started, so the program most likely was too.
    if (reaped < 0) return errno == ECHILD;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace halvorine
