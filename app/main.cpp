#include "agent/helper_service.h"
#include "agent/run_agent.h"
#include "app/command_line_output.h"
#include "app/mode_selection.h"
#include "app/modes.h"
#include "app/turn_off.h"
#include "model/helper_version.h"
#include "platform/child_process.h"
#include "platform/confinement.h"
#include "platform/launchd.h"
#include "platform/running_program.h"
#include "platform/standard_descriptors.h"
#include "platform/temporary_directory.h"
#include "platform/xpc.h"
#include "ui/window_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#if defined(HALVORINE_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>

// Sanitizer builds only: libdbus keeps an allocation of Qt's session-bus attempt to the end of
// window mode, which is neither ours nor Qt's to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

// The agent and dump mode only read the machine and answer; what they write is their own
// sockets and job files in the private directory, and the tools' discarded error output.
// Created before confining, since the fallback directory may not exist yet; other processes'
// programs are looked up from outside, and a killed predecessor's jobs ended, since a confined
// process may do neither. With `tidyAfterward`, gives the directories this run is making for
// its jobs (deepest first), and keeps the right to remove the fallback once it is empty again.
std::vector<std::filesystem::path> confineReadingMode(std::function<void()> whenLookupLost, bool tidyAfterward) {
    halvorine::lookUpRunningProgramsFromOutside(std::move(whenLookupLost));
    halvorine::endJobsOfGoneOwners();
    std::vector<std::filesystem::path> writable{"/dev/null"};
    std::vector<std::filesystem::path> created;
    std::vector<std::filesystem::path> emptiedOnly;
    if (std::optional<std::filesystem::path> directory = halvorine::privateTemporaryDirectory()) {
        writable.push_back(*directory);
        // The one place left to write: libraries that need a scratch file (APT's, for signed
        // package lists) look here. Set while this process has no other thread.
        ::setenv("TMPDIR", directory->c_str(), 1);
        if (tidyAfterward) {
            // The launchd stand-in makes its state folder at our first job.
            std::filesystem::path state = halvorine::launchdStateDirectory(*directory);
            struct stat info {};
            if (::lstat(state.c_str(), &info) != 0 && errno == ENOENT) created.push_back(state);
            if (halvorine::privateTemporaryDirectoryCreatedHere() == directory) {
                created.push_back(*directory);
                // Landlock cannot name one directory to remove: the right covers every empty
                // directory beneath /tmp, and nothing there may be written.
                emptiedOnly.push_back(directory->parent_path());
            }
        }
    }
    halvorine::confineProcess(writable, emptiedOnly);
    return created;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halvorine;
    // Asked before the null device takes its place: output that could never arrive is a failure
    // to say, not a document to write into the void.
    const bool outputOpen = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    ensureStandardDescriptors();
    restoreChildExitReports();
    switch (Mode mode = selectMode(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    case Mode::agent:
        // Without its look-up process a confined agent can admit no client: better ended, and
        // started afresh by the next connection, than turning everyone away until it idles out.
        confineReadingMode(
            [] {
                agentLog().info(agentLookupLostMessage);
                xpcRemoveBoundSockets();
                ::_exit(1);
            },
            false);
        runAgent();
    case Mode::turnOff: {
        prepareCommandLineMode();
        TurnOffOutcome outcome = turnOffAgent(*agentServiceWithPlistName(agentPlistName));
        if (!outcome.problem.empty()) printProblem(outcome.problem);
        std::exit(printLine(outcome.line, "the result", outputOpen) ? outcome.exitStatus : 1);
    }
    case Mode::dump:
        if (!outputOpen) {
            prepareCommandLineMode();
            (void)printLine("", "the document", false);
            std::exit(1);
        }
        runDump(confineReadingMode(nullptr, true));
    case Mode::help:
    case Mode::version:
        prepareCommandLineMode();
        std::exit(printLine(mode == Mode::help ? usageText() : versionLine(currentHelperVersion()),
                            mode == Mode::help ? "the usage" : "the version", outputOpen)
                      ? 0
                      : 1);
    case Mode::window: {
        int status = runWindowMode();
        // The launch-time read may still be under way on its own thread, inside libraries (APT's)
        // whose globals the exit handlers would free beneath it: the window ends without them.
#if defined(HALVORINE_ADDRESS_SANITIZER)
        __lsan_do_leak_check();
#endif
        std::fflush(nullptr);
        std::_Exit(status);
    }
    }
    return 0;
}
