#pragma once

#include "model/helper_records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvorine {

// Records as they are read: the first of any equal ones is kept, and they come out sorted by
// port, then address, records with equal keys in the order read.
class ListenerCollection {
public:
    void add(HelperListener listener);
    std::vector<HelperListener> sorted() &&;

private:
    std::vector<HelperListener> listeners_;
    std::unordered_set<HelperListener> accepted_;
};

// TCP listeners from `netstat -anv -p tcp` output, de-duplicated over all four fields and
// sorted by port, then address (stable).
std::vector<HelperListener> parseListeners(std::string_view text);

// "ADDRESS.PORT" split at its last dot; nothing unless the port is 1 to 65535 and the address
// is not empty.
std::optional<std::pair<std::string, uint16_t>> splitLocalAddress(std::string_view column);

struct ProcessColumn {
    std::optional<std::string> name;
    std::optional<int64_t> pid;
};

// The "name:pid" column of a listening line whose LISTEN field is at `listenIndex`: scanned from
// five fields after it over at most nine fields, so that names with spaces come back whole.
ProcessColumn findProcessColumn(const std::vector<std::string_view>& fields, size_t listenIndex);

// The name to keep: the executable's file name completes a name the tool shortened, or stands
// in for a missing one.
std::optional<std::string> preferredProcessName(const std::optional<std::string>& toolName,
                                                const std::optional<std::string>& executablePath);

// The last path component, as the platform's path utilities give it.
std::string lastPathComponent(std::string_view path);

// The platform call that gives a process's executable path (see procPidPath).
using ProcessPathLookup = int (*)(long long pid, char* buffer, size_t size);

// Completes process names from the process table; order, length and the other fields stay.
std::vector<HelperListener> resolveProcessNames(std::vector<HelperListener> listeners);
std::vector<HelperListener> resolveProcessNames(std::vector<HelperListener> listeners, ProcessPathLookup lookup);

}  // namespace halvorine
