#include "agent/run_agent.h"
#include "app/command_line_output.h"
#include "app/mode_selection.h"
#include "app/modes.h"
#include "app/turn_off.h"
#include "platform/standard_descriptors.h"
#include "ui/window_mode.h"

#include <cstdlib>
#include <span>

int main(int argc, char** argv) {
    using namespace halvorine;
    ensureStandardDescriptors();
    switch (selectMode(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    case Mode::agent:
        runAgent();
    case Mode::turnOff: {
        prepareCommandLineMode();
        TurnOffOutcome outcome = turnOffAgent(*agentServiceWithPlistName(agentPlistName));
        printLine(outcome.line);
        std::exit(outcome.exitStatus);
    }
    case Mode::dump:
        runDump();
    case Mode::window:
        return runWindowMode();
    }
    return 0;
}
