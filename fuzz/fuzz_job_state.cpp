// libFuzzer target: `launchctl print` output, read to learn whether a job has exited.
// The answer is the same twice; "exited" needs a "last exit code" line and no running state.
#include "exec/launchd_job.h"
#include "fuzz/invariants.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvorine;
    std::string_view text = fuzz::asText(data, size);
    bool exited = jobHasExited(text);
    FUZZ_CHECK(jobHasExited(text) == exited, "two answers for " + fuzz::shown(text));
    if (exited) {
        FUZZ_CHECK(text.find("last exit code") != std::string_view::npos, "exited without an exit code line");
        FUZZ_CHECK(text.find("state = running") == std::string_view::npos, std::string("exited while running"));
    }
    // A running state anywhere outweighs any exit code.
    std::string running = std::string(text) + "\nstate = running\n";
    FUZZ_CHECK(!jobHasExited(running), std::string("exited with a running state appended"));
    return 0;
}
