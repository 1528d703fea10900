#include "readers/system_reader.h"

#include "exec/launchd_job.h"
#include "exec/run_process.h"
#include "platform/property_list.h"
#include "platform/system_info.h"
#include "readers/listeners.h"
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

HelperMacState SystemReader::readMacState() const { return halvorine::readMacState(MachineAccess::real()); }

HelperMacState readMacState(const MachineAccess& machine) {
    HelperMacState state;
    state.firewall = Firewall{};
    for (const Probe& probe : probeTable()) {
        if (std::optional<std::string> output = machine.runProcess(probe.tool, {probe.argument})) {
            probe.slot(state) = matchMarkers(*output, probe.trueMarkers, probe.falseMarkers);
        }
    }

    // Dictionary keys are always text once parsed, so a dictionary at the top is all we need.
    PropertyList preferences = readPropertyListFile(machine.softwareUpdatePreferences);
    if (plistIsDictionary(preferences.get())) state.updates = readUpdateSettings(preferences.get());

    if (std::optional<std::string> netstat = machine.runAsLaunchdJob("/usr/sbin/netstat", {"-anv", "-p", "tcp"})) {
        state.listeners = resolveProcessNames(parseListeners(*netstat), machine.processPath);
    }

    state.osVersion = machine.operatingSystemVersion();
    return state;
}

}  // namespace halvorine
