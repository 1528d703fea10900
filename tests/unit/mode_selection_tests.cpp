#include "app/mode_selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvorine {
namespace {

struct SelectionCase {
    const char* name;
    std::vector<const char*> arguments;
    Mode expected;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectMode : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectMode, FirstPresentOptionInFixedOrderDecides) {
    EXPECT_EQ(selectMode(GetParam().arguments), GetParam().expected);
}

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
        SelectionCase{"unknownArgumentsIgnored", {"helper", "-NSDocumentRevisionsDebugMode", "YES", "--dump"}, Mode::dump}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
