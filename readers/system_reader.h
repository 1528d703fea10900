#pragma once

#include "model/helper_records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// How a read reaches the machine. The real one runs the system's tools; tests substitute parts.
struct MachineAccess {
    using Runner = std::function<std::optional<std::string>(const std::string& path, const std::vector<std::string>& arguments)>;
    Runner runProcess;
    Runner runAsLaunchdJob;
    std::filesystem::path softwareUpdatePreferences;
    std::function<std::string()> operatingSystemVersion;
    int (*processPath)(long long pid, char* buffer, size_t size);

    static MachineAccess real();
};

// Reads the Mac's security state in one call; never fails, keeps nothing between calls.
class SystemReader {
public:
    HelperMacState readMacState() const;
};

// The same read through the given access: the six probes, the software-update preferences,
// the listening sockets and the system version, one after another.
HelperMacState readMacState(const MachineAccess& machine);

}  // namespace halvorine
