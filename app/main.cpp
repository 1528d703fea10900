#include "agent/helper_service.h"
#include "agent/run_agent.h"
#include "app/command_line_output.h"
#include "app/mode_selection.h"
#include "app/modes.h"
#include "app/turn_off.h"
#include "platform/child_process.h"
#include "platform/confinement.h"
#include "platform/launchd.h"
#include "platform/running_program.h"
#include "platform/standard_descriptors.h"
#include "platform/temporary_directory.h"
#include "ui/window_mode.h"

#include <unistd.h>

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
// process may do neither.
void confineReadingMode(std::function<void()> whenLookupLost) {
    halvorine::lookUpRunningProgramsFromOutside(std::move(whenLookupLost));
    halvorine::endJobsOfGoneOwners();
    std::vector<std::filesystem::path> writable{"/dev/null"};
    if (std::optional<std::filesystem::path> directory = halvorine::privateTemporaryDirectory()) {
        writable.push_back(*directory);
        // The one place left to write: libraries that need a scratch file (APT's, for signed
        // package lists) look here. Set while this process has no other thread.
        ::setenv("TMPDIR", directory->c_str(), 1);
    }
    halvorine::confineProcess(writable);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halvorine;
    ensureStandardDescriptors();
    restoreChildExitReports();
    switch (selectMode(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    case Mode::agent:
        // Without its look-up process a confined agent can admit no client: better ended, and
        // started afresh by the next connection, than turning everyone away until it idles out.
        confineReadingMode([] {
            agentLog().info(agentLookupLostMessage);
            ::_exit(1);
        });
        runAgent();
    case Mode::turnOff: {
        prepareCommandLineMode();
        TurnOffOutcome outcome = turnOffAgent(*agentServiceWithPlistName(agentPlistName));
        if (!outcome.problem.empty()) printProblem(outcome.problem);
        std::exit(printLine(outcome.line) ? outcome.exitStatus : 1);
    }
    case Mode::dump:
        confineReadingMode(nullptr);
        runDump();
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
