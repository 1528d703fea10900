#include "platform/child_process.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvorine {

std::optional<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment, int standardOutput, int standardError) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // The child must start with default signal handling whatever the caller has installed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Descriptors we inherited without close-on-exec must not reach the child either.
    bool prepared = posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, standardError, STDERR_FILENO) == 0 &&
                    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    pid_t pid = -1;
    int result = prepared ? posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data()) : -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return std::nullopt;
    return pid;
}

void restoreChildExitReports() { ::signal(SIGCHLD, SIG_DFL); }

int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::optional<int> waitForChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // A process descriptor becomes readable when the child exits, so the wait needs no polling.
    UniqueFd exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return status;
        if (reaped < 0 && errno != EINTR) return std::nullopt;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) return std::nullopt;
        if (exitWatch) {
            struct pollfd descriptor {exitWatch.get(), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(remaining.count()));
        } else {
            std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(5)));
        }
    }
}

namespace {

class Reaper {
public:
    void add(pid_t pid, std::chrono::milliseconds killAfter) {
        std::lock_guard lock(mutex_);
        pending_.push_back({pid, std::chrono::steady_clock::now() + killAfter, false});
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    size_t pending() {
        std::lock_guard lock(mutex_);
        // A reaper thread that is winding down still counts as one, so that zero means idle.
        return running_ && pending_.empty() ? 1 : pending_.size();
    }

private:
    struct Child {
        pid_t pid;
        std::chrono::steady_clock::time_point killAt;
        bool killed;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!pending_.empty()) {
            auto now = std::chrono::steady_clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                int status = 0;
                pid_t reaped = ::waitpid(it->pid, &status, WNOHANG);
                if (reaped == it->pid || (reaped < 0 && errno == ECHILD)) {
                    it = pending_.erase(it);
                    continue;
                }
                if (!it->killed && now >= it->killAt) {
                    ::kill(it->pid, SIGKILL);
                    it->killed = true;
                }
                ++it;
            }
            if (!pending_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(10));
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Child> pending_;
    bool running_ = false;
};

// Never destroyed: its detached thread may still be finishing while the process exits.
Reaper& reaper() {
    static Reaper* const instance = new Reaper;
    return *instance;
}

}  // namespace

void reapInBackground(pid_t pid, std::chrono::milliseconds killAfter) { reaper().add(pid, killAfter); }

size_t childrenAwaitingReap() { return reaper().pending(); }

}  // namespace halvorine

namespace halvorine {

bool drainUntil(int fd, std::chrono::steady_clock::time_point deadline,
                const std::function<void(const char* data, size_t size)>& sink) {
    // Large reads keep a flooding tool's pipe moving with few system calls.
    std::vector<char> buffer(1 << 18);
    for (;;) {
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() < 0) return false;
        struct pollfd descriptor {fd, POLLIN, 0};
        // Round up so that a sub-millisecond remainder still waits instead of spinning.
        int ready = ::poll(&descriptor, 1, static_cast<int>(remaining.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) continue;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (n == 0) return true;
        sink(buffer.data(), static_cast<size_t>(n));
    }
}

}  // namespace halvorine

namespace halvorine {

ChildResult runChildToEnd(const ChildCommand& command, std::chrono::steady_clock::duration timeLimit,
                          const std::function<void(const char* data, size_t size)>& sink,
                          std::chrono::milliseconds killAfter) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // A larger pipe halves the cost of draining a flooding tool. Kept modest, since pipe memory
    // counts against the user's quota; the default stays if the kernel refuses.
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 256 * 1024);
    UniqueFd nullDevice;
    int errorTarget = writeEnd.get();
    if (command.standardError == ChildCommand::ErrorOutput::nullDevice) {
        nullDevice.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!nullDevice) return {};
        errorTarget = nullDevice.get();
    }

    std::optional<pid_t> child = spawnChild(command.path, command.arguments, command.environment, writeEnd.get(), errorTarget);
    // Only the child may hold the writing end, or end of file would never come.
    writeEnd.reset();
    nullDevice.reset();
    if (!child) return {};

    auto deadline = std::chrono::steady_clock::now() + timeLimit;
    // A child that closes its output but stays alive must not hold us past the same deadline.
    std::optional<int> status;
    if (drainUntil(readEnd.get(), deadline, sink)) status = waitForChildUntil(*child, deadline);
    if (!status) {
        ::kill(*child, SIGTERM);
        reapInBackground(*child, killAfter);
        return {ChildResult::Outcome::timedOut, 0};
    }
    return {ChildResult::Outcome::exited, *status};
}

}  // namespace halvorine
