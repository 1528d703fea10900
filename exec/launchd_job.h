#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

struct LaunchdJobSettings {
    std::string launchctlPath;                                // the launchctl program
    std::optional<std::filesystem::path> temporaryDirectory;  // nothing: the user's private one
    std::chrono::duration<double> exitDeadline{4.0};          // after bootstrap, for the job to exit
    std::chrono::duration<double> pollInterval{0.05};         // between two print commands
};

// The platform's launchctl and the user's private temporary directory.
LaunchdJobSettings defaultLaunchdJobSettings();

// Runs a tool once as a launchd job in the user's GUI domain and returns its standard output
// exactly as written, or nothing when the path is not executable, the job could not be loaded,
// did not exit within four seconds of its bootstrap, or printed nothing but white space. The
// job is booted out and its two files are removed in every outcome. launchctl is given our
// XDG_RUNTIME_DIR, so that it keeps its job state in the same private directory we choose.
std::optional<std::string> runAsLaunchdJob(const std::string& path, const std::vector<std::string>& arguments);

std::optional<std::string> runAsLaunchdJob(const std::string& path, const std::vector<std::string>& arguments,
                                           const LaunchdJobSettings& settings);

// Whether the output of `launchctl print` shows that the job has exited.
bool jobHasExited(std::string_view printOutput);

// "lab.orvik.halvorine.helper.run." and eight lower-case hexadecimal digits of a fresh UUID.
std::string makeJobLabel();

}  // namespace halvorine
