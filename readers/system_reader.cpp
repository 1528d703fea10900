/*
 * Gathers the machine's state, choosing the Mac's or Linux's way by whether the reader holds an
 * APT reader. The Mac's path takes its tools, file path and version through a MachineAccess, so
 * the same sequence runs against real or substituted parts. A source that gives nothing leaves its
 * own part of the state unfilled and the remaining reads still run.
 */
#include "readers/system_reader.h"

#include "exec/launchd_job.h"
#include "exec/run_process.h"
#include "platform/property_list.h"
#include "platform/system_info.h"
#include "platform/temporary_directory.h"
#include "readers/apt_updates.h"
#include "readers/linux_listeners.h"
#include "readers/linux_neighbors.h"
#include "readers/linux_security.h"
#include "readers/listeners.h"
#include "readers/neighbors.h"
#include "readers/probes.h"
#include "readers/update_settings.h"

namespace halvorine {

MachineAccess MachineAccess::real() {
    return MachineAccess{
        [](const std::string& path, const std::vector<std::string>& arguments) { return halvorine::runProcess(path, arguments); },
        [](const std::string& path, const std::vector<std::string>& arguments) { return halvorine::runAsLaunchdJob(path, arguments); },
        softwareUpdatePreferencesPath,
        operatingSystemVersionString,
        procPidPath,
    };
}

SystemReader::SystemReader() {
    if (!isMac()) linuxUpdates_ = std::make_unique<AptUpdatesReader>();
}

// Defined here because the header only declares AptUpdatesReader, and deleting it through the
// unique_ptr needs the complete type.
SystemReader::~SystemReader() = default;

std::optional<std::string> systemReadingProblem() {
    if (!isMac()) return std::nullopt;
    return privateTemporaryDirectoryProblem();
}

HelperMacState SystemReader::readMacState() const {
    // The method is const, but the reader behind the pointer is passed on as modifiable, and
    // nothing here locks it against simultaneous calls.
    if (linuxUpdates_) return readLinuxState("/", *linuxUpdates_);
    return halvorine::readMacState(MachineAccess::real());
}

std::vector<HelperNeighbor> SystemReader::readNeighbors() const {
    if (linuxUpdates_) return readLinuxNeighbors();
    // A job that gives no output is read as empty text, so the caller gets an empty list and
    // cannot tell failure from an empty table.
    return parseNeighbors(runAsLaunchdJob("/usr/sbin/arp", {"-an"}).value_or(""));
}

HelperMacState readMacState(const MachineAccess& machine) {
    HelperMacState state;
    // Must come before the loop: the firewall rows' slots dereference this record. It also means
    // the record is present even when none of its probes answered.
    state.firewall = Firewall{};
    for (const Probe& probe : probeTable()) {
        if (std::optional<std::string> output = machine.runProcess(probe.tool, {probe.argument})) {
            probe.slot(state) = matchMarkers(*output, probe.trueMarkers, probe.falseMarkers);
        }
    }

    // Dictionary keys are always text once parsed, so a dictionary at the top is all we need.
    PropertyList preferences = readPropertyListFile(machine.softwareUpdatePreferences);
    if (plistIsDictionary(preferences.get())) state.updates = readUpdateSettings(preferences.get());

    // Without output the listeners are not assigned at all, which keeps a failed run apart from
    // one that found no listeners.
    if (std::optional<std::string> netstat = machine.runAsLaunchdJob("/usr/sbin/netstat", {"-anv", "-p", "tcp"})) {
        state.listeners = resolveProcessNames(parseListeners(*netstat), machine.processPath);
    }

    state.osVersion = machine.operatingSystemVersion();
    return state;
}

HelperMacState readLinuxState(const std::filesystem::path& root, AptUpdatesReader& updates) {
    HelperMacState state;
    readLinuxSecurity(root, state);
    state.updates = updates.read();
    state.listeners = readLinuxListeners(root);
    state.osVersion = operatingSystemVersionString();
    return state;
}

}  // namespace halvorine
