/*
 * Runs a tool as a direct child and returns its output as text, or nothing if any stage fails. The
 * shorter runProcess overloads fill in defaults and forward to the longest one, which checks the
 * path, builds the environment, collects output in an OutputBox while runChildToEnd drives the
 * child, and checks the kept bytes as UTF-8. Calls share only the constant base environment, and
 * each has its own box.
 */
#include "exec/run_process.h"

#include "exec/output_box.h"
#include "platform/child_process.h"
#include "text/text.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvorine {

namespace {

const std::vector<std::string>& childEnvironment() {
    // Never destroyed: a read on a detached thread may still use it while the process exits.
    static const std::vector<std::string>& environment =
        *new const std::vector<std::string>{"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    return environment;
}

}  // namespace

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // Directories are ruled out explicitly because for them X_OK means permission to search, which
    // access would grant.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments) {
    return runProcess(path, arguments, ProcessLimits{});
}

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                      const ProcessLimits& limits) {
    return runProcess(path, arguments, limits, {});
}

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                      const ProcessLimits& limits, const std::vector<std::string>& extraEnvironment) {
    if (!isExecutableFile(path)) return std::nullopt;
    // A copy, so the extra entries never reach the shared list.
    std::vector<std::string> environment = childEnvironment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The callback below writes into this box by reference, so it must outlive the run.
    OutputBox box(limits.outputLimit);
    ChildResult run = runChildToEnd({path, arguments, std::move(environment), ChildCommand::ErrorOutput::nullDevice},
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.outputDeadline),
                                    [&box](const char* data, size_t size) { box.append(data, size); },
                                    limits.killAfterTerminate);
    // Bytes already captured are discarded when the child did not end by itself in time, so a
    // caller never gets partial output from a timed-out run.
    if (run.outcome != ChildResult::Outcome::exited) return std::nullopt;
    std::string output = box.take();
    if (!isValidUtf8(output)) return std::nullopt;
    return output;
}

}  // namespace halvorine
