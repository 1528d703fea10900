#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// Starts `path` with argv = path followed by `arguments` and exactly `environment` (never a
// shell). Standard output and error go to the given descriptors; standard input is inherited.
// Every other descriptor of ours is close-on-exec, so the child gets nothing else.
std::optional<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment, int standardOutput, int standardError);

// Blocks until the child has exited and reaps it; gives the wait status.
int waitForChild(pid_t pid);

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
