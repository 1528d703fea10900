#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// Starts `path` with argv = path followed by `arguments` and exactly `environment` (never a
// shell), with default signal handling. Standard output and error go to the given descriptors;
// standard input is inherited. Every other descriptor is closed in the child, also those we
// inherited without close-on-exec, so the child gets nothing else.
std::optional<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment, int standardOutput, int standardError);

// An ignored SIGCHLD survives exec and makes the kernel reap our children unasked, so that no
// exit could be waited for. Called first thing by every program of ours that runs children.
void restoreChildExitReports();

// Blocks until the child has exited and reaps it; gives the wait status.
int waitForChild(pid_t pid);

// Waits for the child's exit until `deadline` and reaps it; gives the wait status, or nothing
// when it is still running then (it is left as it is).
std::optional<int> waitForChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Hands a signalled child to a background reaper so that the caller never blocks on it and no
// zombie is left. A child still alive after `killAfter` gets SIGKILL. The reaper's thread ends
// when it has nothing left to reap.
void reapInBackground(pid_t pid, std::chrono::milliseconds killAfter = std::chrono::seconds(2));

// How many children the background reaper still waits for; zero once its thread is idle.
size_t childrenAwaitingReap();

}  // namespace halvorine

namespace halvorine {

// Reads `fd` until end of file or `deadline`, passing each chunk to `sink`. True when end of
// file was reached in time.
bool drainUntil(int fd, std::chrono::steady_clock::time_point deadline,
                const std::function<void(const char* data, size_t size)>& sink);

}  // namespace halvorine

namespace halvorine {

// One run of a program to its end, output captured: the one way the helper runs a program and
// waits for it.
struct ChildCommand {
    enum class ErrorOutput { nullDevice, intoOutput };

    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // the whole environment of the child
    ErrorOutput standardError = ErrorOutput::nullDevice;
};

struct ChildResult {
    enum class Outcome { notStarted, timedOut, exited };

    Outcome outcome = Outcome::notStarted;
    int waitStatus = 0;  // when exited
};

// Starts the command and passes its standard output to `sink` until end of file, then waits for
// its exit; both within `timeLimit` from the start. A child still running then is sent SIGTERM
// and reaped in the background (SIGKILL after `killAfter`), so no call blocks past its limit.
ChildResult runChildToEnd(const ChildCommand& command, std::chrono::steady_clock::duration timeLimit,
                          const std::function<void(const char* data, size_t size)>& sink,
                          std::chrono::milliseconds killAfter = std::chrono::seconds(2));

}  // namespace halvorine
