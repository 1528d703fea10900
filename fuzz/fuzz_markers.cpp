// libFuzzer target: the output of the six security probes, repaired to UTF-8 as the runners
// hand it over, matched against each probe's markers.
// The answer is the same twice, and it is what the markers say of the lower-cased output: false
// when a false marker occurs, else true when a true marker occurs, else nothing.
#include "fuzz/invariants.h"
#include "readers/probes.h"
#include "text/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

bool anyOccurs(const std::string& text, const std::vector<std::string_view>& markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&text](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

std::string describe(const std::optional<bool>& answer) { return answer ? (*answer ? "true" : "false") : "nothing"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvorine;
    std::string output = utf8Repaired(fuzz::asText(data, size));
    std::string lowered = lowercased(output);
    FUZZ_CHECK(fuzz::wellFormedUtf8(lowered), "lower-casing broke UTF-8: " + fuzz::shown(lowered));
    // Plain ASCII has a lower case anyone can check.
    if (std::all_of(output.begin(), output.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string ascii = output;
        for (char& c : ascii) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        FUZZ_CHECK(lowered == ascii, "ASCII lower-cased to " + fuzz::shown(lowered));
    }
    for (const Probe& probe : probeTable()) {
        std::optional<bool> answer = matchMarkers(output, probe.trueMarkers, probe.falseMarkers);
        FUZZ_CHECK(matchMarkers(output, probe.trueMarkers, probe.falseMarkers) == answer,
                   std::string("two answers for ") + probe.field);
        std::optional<bool> expected;
        if (anyOccurs(lowered, probe.falseMarkers)) expected = false;
        else if (anyOccurs(lowered, probe.trueMarkers)) expected = true;
        FUZZ_CHECK(answer == expected, std::string(probe.field) + " answered " + describe(answer) + ", the markers say " +
                                           describe(expected) + " of " + fuzz::shown(lowered));
    }
    return 0;
}
