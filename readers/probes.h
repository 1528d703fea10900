#pragma once

#include "model/helper_records.h"

#include <optional>
#include <string_view>
#include <vector>

namespace halvorine {

// One security probe: a query tool run with one argument, the lower-case texts in its output
// that mean true or false, and the field of the machine state it fills.
struct Probe {
    const char* field;
    const char* tool;
    const char* argument;
    std::vector<std::string_view> trueMarkers;
    std::vector<std::string_view> falseMarkers;
    // The field itself; the firewall record must exist for the firewall rows.
    std::optional<bool>& (*slot)(HelperMacState& state);
};

// The six probes, in the order they run.
const std::vector<Probe>& probeTable();

// Lower-cases the output (full Unicode mapping) and looks for the markers as plain substrings:
// any false marker gives false, else any true marker gives true, else nothing.
std::optional<bool> matchMarkers(std::string_view output, const std::vector<std::string_view>& trueMarkers,
                                 const std::vector<std::string_view>& falseMarkers);

}  // namespace halvorine
