#pragma once

#include "model/helper_records.h"

#include <filesystem>
#include <functional>
#include <memory>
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

class AptUpdatesReader;

// Reads the machine's security state and its neighbours; never fails. On a Mac it runs the Mac's
// tools; elsewhere it reads Linux's own sources, keeping only the last package reading between
// calls. Which of the two is decided once, when it is made.
class SystemReader {
public:
    SystemReader();
    ~SystemReader();
    SystemReader(const SystemReader&) = delete;
    SystemReader& operator=(const SystemReader&) = delete;

    HelperMacState readMacState() const;
    std::vector<HelperNeighbor> readNeighbors() const;

private:
    std::unique_ptr<AptUpdatesReader> linuxUpdates_;  // none on a Mac
};

// Why some fields will be missing whatever the machine holds, to be said once; nothing when every
// read can run. Only the Mac's tools need a private directory, for their launchd jobs.
std::optional<std::string> systemReadingProblem();

// The Mac's read through the given access: the six probes, the software-update preferences,
// the listening sockets and the system version, one after another.
HelperMacState readMacState(const MachineAccess& machine);

// Linux's read of the file system that begins at `root`: firewall, disk encryption and Secure
// Boot, APT's settings and pending packages, the listening sockets and the system version.
HelperMacState readLinuxState(const std::filesystem::path& root, AptUpdatesReader& updates);

}  // namespace halvorine
