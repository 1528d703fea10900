#include "app/mode_selection.h"

#include <algorithm>

namespace halvorine {

Mode selectMode(std::span<const char* const> arguments) {
    auto present = [arguments](std::string_view option) {
        return std::any_of(arguments.begin(), arguments.end(),
                           [option](const char* argument) { return argument != nullptr && option == argument; });
    };
    if (present("--agent")) return Mode::agent;
    if (present("--turn-off")) return Mode::turnOff;
    if (present("--dump")) return Mode::dump;
    return Mode::window;
}

}  // namespace halvorine
