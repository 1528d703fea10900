#include "exec/run_process.h"

#include "exec/output_box.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "text/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorine {

namespace {

const std::vector<std::string>& childEnvironment() {
    static const std::vector<std::string> environment = {"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    return environment;
}

}  // namespace

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments) {
    return runProcess(path, arguments, ProcessLimits{});
}

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                      const ProcessLimits& limits) {
    if (!isExecutableFile(path)) return std::nullopt;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // A larger pipe halves the cost of draining a flooding tool. Kept modest, since pipe memory
    // counts against the user's quota; the default stays if the kernel refuses.
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 256 * 1024);
    UniqueFd nullDevice(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nullDevice) return std::nullopt;

    OutputBox box(limits.outputLimit);
    std::optional<pid_t> child = spawnChild(path, arguments, childEnvironment(), writeEnd.get(), nullDevice.get());
    // Only the child may hold the writing end, or end of file would never come.
    writeEnd.reset();
    nullDevice.reset();
    if (!child) return std::nullopt;

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.outputDeadline);
    bool ended = drainUntil(readEnd.get(), deadline, [&box](const char* data, size_t size) { box.append(data, size); });
    readEnd.reset();
    if (!ended) {
        ::kill(*child, SIGTERM);
        reapInBackground(*child, limits.killAfterTerminate);
        return std::nullopt;
    }
    waitForChild(*child);
    std::string output = box.take();
    if (!isValidUtf8(output)) return std::nullopt;
    return output;
}

}  // namespace halvorine
