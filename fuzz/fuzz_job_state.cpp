// libFuzzer target: `launchctl print` output, read to learn whether a job has exited.
// The answer is the same twice; "exited" needs a "last exit code" line and no running state; a
// running state anywhere outweighs any exit code; the first "last exit code" line with an "="
// decides, whatever follows it.
#include "exec/launchd_job.h"
#include "fuzz/invariants.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvorine;
    std::string_view text = fuzz::asText(data, size);
    auto contains = [](std::string_view haystack, std::string_view needle) {
        return haystack.find(needle) != std::string_view::npos;
    };
    bool exited = jobHasExited(text);
    FUZZ_CHECK(jobHasExited(text) == exited, "two answers for " + fuzz::shown(text));
    if (exited) {
        FUZZ_CHECK(contains(text, "last exit code"), std::string("exited without an exit code line"));
        FUZZ_CHECK(!contains(text, "state = running"), std::string("exited while running"));
    }
    const std::string copy(text);
    FUZZ_CHECK(!jobHasExited(copy + "\nstate = running\n"), std::string("exited with a running state appended"));

    if (contains(text, "state = running")) return 0;
    // A deciding line in front settles the answer, yes or no, whatever the rest holds.
    FUZZ_CHECK(jobHasExited("\tlast exit code = -3 \n" + copy),
               "an integer exit code in front did not count: " + fuzz::shown(text));
    FUZZ_CHECK(!jobHasExited("last exit code = (never exited)\n" + copy),
               "a non-integer exit code in front did not decide: " + fuzz::shown(text));
    // Behind text that has no exit code line, an integer exit code decides.
    if (!contains(text, "last exit code")) {
        FUZZ_CHECK(jobHasExited(copy + "\n    last exit code = 0"),
                   "an exit code line after the text did not count: " + fuzz::shown(text));
    }
    return 0;
}
