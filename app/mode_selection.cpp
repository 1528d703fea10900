/*
 * Picks the run mode from the raw arguments and supplies the texts for help and version; nothing
 * here prints or exits, which is left to the caller.
 */
#include "app/mode_selection.h"

#include <algorithm>

namespace halvorine {

Mode selectMode(std::span<const char* const> arguments) {
    auto present = [arguments](std::string_view option) {
        // The null test comes first because comparing a string view with a null pointer is
        // undefined.
        return std::any_of(arguments.begin(), arguments.end(),
                           [option](const char* argument) { return argument != nullptr && option == argument; });
    };
    // The order of these tests is the precedence: "--dump --agent" gives agent, whichever comes
    // first on the command line.
    if (present("--agent")) return Mode::agent;
    if (present("--turn-off")) return Mode::turnOff;
    if (present("--dump")) return Mode::dump;
    if (present("--help")) return Mode::help;
    if (present("--version")) return Mode::version;
    return Mode::window;
}

std::string usageText() {
    return "Usage: halvorine-helper [--dump | --turn-off | --agent | --help | --version]\n"
           "\n"
           "  (no option)  open the window that turns the agent on or off\n"
           "  --dump       read the machine once and print the reply document (JSON)\n"
           "  --turn-off   turn the agent off and say whether it is off\n"
           "  --agent      serve the main application; started by the systemd user manager\n"
           "  --help       print this help\n"
           "  --version    print the version\n"
           "\n"
           "See halvorine-helper(1).";
}

std::string versionLine(const std::optional<std::string>& version) {
    return version ? "halvorine-helper " + *version : "halvorine-helper (version unknown)";
}

}  // namespace halvorine
