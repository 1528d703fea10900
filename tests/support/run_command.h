/*
 * Runs a child program and returns its exit status, both outputs and the time it took. Standard
 * output comes through a pipe that is drained while the child runs, and standard error goes to a
 * scratch file that is read after it ends. With one pipe to drain, a child that writes much to
 * standard error cannot block on a full one.
 */
#pragma once

#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace halvorine::testing {

struct CommandResult {
    int exitStatus = -1;  // -1 when killed by a signal or not started
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// As the default argument of runCommand this is evaluated at each call, so variables changed by an
// earlier setenv reach the child.
inline std::vector<std::string> inheritedEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    return variables;
}

// Runs a program to completion, capturing both outputs (standard error through a file).
inline CommandResult runCommand(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment = inheritedEnvironment(),
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
    CommandResult result;
    TemporaryDirectory scratch;
    std::filesystem::path errPath = scratch / "stderr";
    UniqueFd errFile(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int ends[2];
    // Close-on-exec keeps other programs started meanwhile from holding the write end open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    auto start = std::chrono::steady_clock::now();
    std::optional<pid_t> child = spawnChild(path, arguments, environment, writeEnd.get(), errFile.get());
    // The parent must give up its write end, or the pipe would never reach end of file after the
    // child exits.
    writeEnd.reset();
    errFile.reset();
    if (!child) return result;
    drainUntil(readEnd.get(), start + limit, [&result](const char* data, size_t size) { result.out.append(data, size); });
    int status = waitForChild(*child);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A child killed by a signal leaves the status at -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    // Read before returning, since the scratch directory is removed with this scope.
    result.err = readFile(errPath);
    return result;
}

}  // namespace halvorine::testing
