// libFuzzer entry: every parser that sees outside text, on the same bytes.
#include "model/reply_reader.h"
#include "platform/property_list.h"
#include "readers/listeners.h"
#include "readers/neighbors.h"
#include "readers/probes.h"
#include "text/text.h"
#include "readers/update_settings.h"
#include "exec/launchd_job.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvorine;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readHelperReply(bytes);
    PropertyList list = parsePropertyList(bytes);
    if (plistIsDictionary(list.get())) readUpdateSettings(list.get());
    // The runners hand the parsers valid UTF-8 only.
    if (isValidUtf8(bytes)) {
        parseListeners(bytes);
        parseNeighbors(bytes);
        jobHasExited(bytes);
        const Probe& probe = probeTable().front();
        matchMarkers(bytes, probe.trueMarkers, probe.falseMarkers);
        firstCharacters(bytes, 48);
    }
    return 0;
}
