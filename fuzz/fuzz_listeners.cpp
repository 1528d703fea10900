// libFuzzer target: `netstat -anv -p tcp` output. The runners hand over valid UTF-8 only, so
// the bytes are repaired first rather than thrown away.
// Every listener has a port of 1 to 65535, a non-empty address and UTF-8 texts; a process name
// comes with a pid, is not empty, does not start with blank space and is at most 48 characters;
// the list is sorted by port, then address, and holds no two equal records; and the whole text
// gives what its lines give one by one, first of equal records kept, records equal in port and
// address left in the order of their lines.
#include "fuzz/invariants.h"
#include "readers/listeners.h"
#include "text/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace {

using namespace halvorine;
using fuzz::shown;

std::string describe(const HelperListener& listener) {
    return std::to_string(listener.port) + " " + shown(listener.address) + " " + shown(listener.process) + " " +
           (listener.pid ? std::to_string(*listener.pid) : "-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = utf8Repaired(fuzz::asText(data, size));
    std::vector<HelperListener> listeners = parseListeners(text);

    std::unordered_set<HelperListener> seen;
    for (size_t i = 0; i < listeners.size(); ++i) {
        const HelperListener& listener = listeners[i];
        FUZZ_CHECK(listener.port >= 1, "port 0: " + describe(listener));
        FUZZ_CHECK(!listener.address.empty(), "empty address: " + describe(listener));
        FUZZ_CHECK(fuzz::wellFormedUtf8(listener.address) && fuzz::wellFormedUtf8(listener.process),
                   "text not UTF-8: " + describe(listener));
        // Fields split at spaces never hold one, and an address is what precedes the port's dot.
        FUZZ_CHECK(listener.address.find(' ') == std::string::npos, "space in address: " + describe(listener));
        FUZZ_CHECK(!listener.process || listener.pid, "process name without a pid: " + describe(listener));
        FUZZ_CHECK(!listener.process || (!listener.process->empty() && listener.process->front() != ' ' &&
                                         listener.process->front() != '\t'),
                   "process name empty or not trimmed: " + describe(listener));
        FUZZ_CHECK(!listener.process || firstCharacters(*listener.process, 48) == *listener.process,
                   "process name over 48 characters: " + describe(listener));
        FUZZ_CHECK(seen.insert(listener).second, "duplicate record: " + describe(listener));
        if (i > 0) {
            const HelperListener& before = listeners[i - 1];
            bool ordered = before.port < listener.port || (before.port == listener.port && before.address <= listener.address);
            FUZZ_CHECK(ordered, "out of order: " + describe(before) + " then " + describe(listener));
        }
    }
    FUZZ_CHECK(parseListeners(text) == listeners, std::string("a second parse differs"));

    // Line by line: each line gives at most one record. Dropping later copies and a stable sort
    // written here must give the same list as the whole text.
    std::vector<HelperListener> byLine;
    std::unordered_set<HelperListener> kept;
    for (std::string_view line : splitLines(text)) {
        std::vector<HelperListener> one = parseListeners(line);
        FUZZ_CHECK(one.size() <= 1, "one line gave " + std::to_string(one.size()) + " records: " + shown(line));
        if (!one.empty() && kept.insert(one.front()).second) byLine.push_back(one.front());
    }
    std::stable_sort(byLine.begin(), byLine.end(), [](const HelperListener& a, const HelperListener& b) {
        return a.port != b.port ? a.port < b.port : a.address < b.address;
    });
    FUZZ_CHECK(byLine == listeners, "the whole text and its lines one by one differ: " + shown(text));
    return 0;
}
