#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

struct ProcessLimits {
    int64_t outputLimit = 1048576;                                  // bytes of standard output kept
    std::chrono::duration<double> outputDeadline{4.0};             // for the output to end and the child to exit
    std::chrono::milliseconds killAfterTerminate{2000};            // SIGKILL for a child that ignores SIGTERM
};

// Runs a tool as a direct child with LANG=C, LC_ALL=C and a fixed PATH as its whole
// environment, standard error on the null device, and returns its standard output as UTF-8
// text; nothing when the path is not an executable file, the launch fails, the output has not
// ended and the child exited four seconds after the launch (the child is then sent SIGTERM), or
// the kept bytes are not UTF-8.
// The exit status is never looked at. Safe to call from several threads at once.
std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments);

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                      const ProcessLimits& limits);

// The same with `extraEnvironment` ("NAME=value" entries) added to the fixed environment.
std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                      const ProcessLimits& limits, const std::vector<std::string>& extraEnvironment);

// True when `path` names a file we may execute.
bool isExecutableFile(const std::string& path);

}  // namespace halvorine
