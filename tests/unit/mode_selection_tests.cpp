/*
 * Checks which mode the program starts in for a given argument list. Each case passes a full list
 * to selectMode and names the one mode expected. The cases fix two things: an option counts only
 * when an argument equals it exactly, and when several are present a fixed ranking decides, not
 * their order on the command line. A list with no known option opens the window.
 */
#include "app/mode_selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvorine {
namespace {

struct SelectionCase {
    const char* name;
    // The whole list as the program receives it, with the program's own path normally first. That
    // place gets no special treatment: "--dump" at position zero still selects the dump.
    std::vector<const char*> arguments;
    Mode expected;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectMode : public ::testing::TestWithParam<SelectionCase> {};

// The ranking is agent, turn off, dump, help, version, and then the window when none is present.
// For {"helper", "--dump", "--agent"} the agent wins although it comes second, because it ranks
// higher.
TEST_P(SelectMode, FirstPresentOptionInFixedOrderDecides) {
    EXPECT_EQ(selectMode(GetParam().arguments), GetParam().expected);
}

// Near misses fall through to the window: other case, a single dash, a value after "=", a
// shortened or lengthened option, two options run together, or a trailing space. Unknown arguments
// are skipped without an error, so "--dump" is still found after "-NSDocumentRevisionsDebugMode
// YES". A new mode needs cases against those ranked above and below it, with the higher option
// placed last at least once, as in helpBeatsVersionAfterIt; otherwise a plain first-come search
// would pass as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectMode,
    ::testing::Values(
        SelectionCase{"noArguments", {"/Applications/Halvorine Helper.app/Contents/MacOS/halvorine-helper"}, Mode::window},
        SelectionCase{"emptyVector", {}, Mode::window},
        SelectionCase{"agent", {"helper", "--agent"}, Mode::agent},
        SelectionCase{"turnOff", {"helper", "--turn-off"}, Mode::turnOff},
        SelectionCase{"dump", {"helper", "--dump"}, Mode::dump},
        SelectionCase{"dumpThenAgentStartsAgent", {"helper", "--dump", "--agent"}, Mode::agent},
        SelectionCase{"dumpThenTurnOffTurnsOff", {"helper", "--dump", "--turn-off"}, Mode::turnOff},
        SelectionCase{"turnOffThenAgentStartsAgent", {"helper", "--turn-off", "--agent"}, Mode::agent},
        SelectionCase{"positionZeroCounts", {"--dump"}, Mode::dump},
        SelectionCase{"upperCase", {"helper", "--DUMP"}, Mode::window},
        SelectionCase{"equalsValue", {"helper", "--dump=yes"}, Mode::window},
        SelectionCase{"singleDash", {"helper", "-dump"}, Mode::window},
        SelectionCase{"prefix", {"helper", "--dum"}, Mode::window},
        SelectionCase{"longer", {"helper", "--dumps"}, Mode::window},
        SelectionCase{"bundled", {"helper", "--dump--agent"}, Mode::window},
        SelectionCase{"trailingSpace", {"helper", "--dump "}, Mode::window},
        SelectionCase{"unknownArgumentsIgnored", {"helper", "-NSDocumentRevisionsDebugMode", "YES", "--dump"}, Mode::dump},
        // Usage and version: asked for like the others, below the three modes that do work.
        SelectionCase{"help", {"helper", "--help"}, Mode::help},
        SelectionCase{"version", {"helper", "--version"}, Mode::version},
        SelectionCase{"helpAtPositionZero", {"--help"}, Mode::help},
        SelectionCase{"versionAtPositionZero", {"--version", "extra"}, Mode::version},
        SelectionCase{"helpBeatsVersion", {"helper", "--help", "--version"}, Mode::help},
        SelectionCase{"helpBeatsVersionAfterIt", {"helper", "--version", "--help"}, Mode::help},
        SelectionCase{"agentBeatsHelp", {"helper", "--help", "--agent"}, Mode::agent},
        SelectionCase{"agentBeatsVersion", {"helper", "--version", "--agent"}, Mode::agent},
        SelectionCase{"turnOffBeatsHelp", {"helper", "--help", "--turn-off"}, Mode::turnOff},
        SelectionCase{"turnOffBeatsVersion", {"helper", "--version", "--turn-off"}, Mode::turnOff},
        SelectionCase{"dumpBeatsHelp", {"helper", "--dump", "--help"}, Mode::dump},
        SelectionCase{"dumpBeatsVersion", {"helper", "--version", "--dump"}, Mode::dump},
        SelectionCase{"helpUpperCase", {"helper", "--HELP"}, Mode::window},
        SelectionCase{"helpWithValue", {"helper", "--help=x"}, Mode::window},
        SelectionCase{"shortHelp", {"helper", "-h"}, Mode::window},
        SelectionCase{"singleDashHelp", {"helper", "-help"}, Mode::window},
        SelectionCase{"shortVersion", {"helper", "-v"}, Mode::window},
        SelectionCase{"versionWithValue", {"helper", "--version=1"}, Mode::window},
        SelectionCase{"versionPrefix", {"helper", "--vers"}, Mode::window},
        SelectionCase{"helpBundledWithVersion", {"helper", "--help--version"}, Mode::window}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
