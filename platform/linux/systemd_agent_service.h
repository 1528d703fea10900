#pragma once

#include "platform/agent_service.h"
#include "platform/child_process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// The agent as systemd user units generated from the bundle's launchd property list: a socket
// unit listening on one stream socket per mach service name, and the service it activates.
// As on the Mac, the registration follows the bundle: units that differ from what this bundle
// would write are rewritten when the status is first read.
class SystemdAgentService final : public AgentService {
public:
    struct Settings {
        std::filesystem::path bundle;  // the application bundle holding the property list
        std::string plistName;         // e.g. lab.orvik.halvorine.helper.agent.plist
        // Where user units live; when unset, the user manager is asked (its unit search path).
        std::optional<std::filesystem::path> unitDirectory;
        std::string systemctlPath;  // the systemctl program
    };

    explicit SystemdAgentService(Settings settings);

    int status() override;
    OperationResult registerService() override;
    OperationResult unregisterService() override;

    std::string unitBaseName() const;
    std::filesystem::path agentPlistPath() const;

    // The directory the units go to: the setting, else the user manager's own configuration
    // directory for units, else the rule it follows ($XDG_CONFIG_HOME or ~/.config, then
    // systemd/user). Asked once per handle, or again while the manager does not answer.
    std::filesystem::path unitDirectory();

    // The unit texts for the agent property list, or a failure description.
    struct Units {
        std::string socket;
        std::string service;
        bool operator==(const Units&) const = default;
    };
    std::optional<Units> makeUnits(std::string& failure) const;

private:
    // The unit files as they are on disk now; an absent file reads as nullopt.
    struct InstalledUnits {
        std::optional<std::string> socket;
        std::optional<std::string> service;
        bool enabled = false;
        bool wantsFolder = false;  // the folder that holds the enablement link
    };

    std::filesystem::path knownUnitDirectory();  // within the operation's budget
    std::filesystem::path enablementLink();       // what enabling the socket links
    InstalledUnits installedUnits();
    // systemctl's own reason when the user manager cannot be reached at all; nothing when it
    // answers, or when that cannot be told (a slow manager, a systemctl that did not run).
    std::optional<std::string> unreachableManager() const;
    OperationResult unregisterWithoutManager(const std::string& reason);
    bool socketIsEnabled();
    std::optional<bool> isActive(const std::string& unit) const;  // nothing when systemctl cannot tell
    std::filesystem::path unitPath(const std::string& suffix);
    OperationResult installUnits(const Units& units);
    OperationResult writeUnitFiles(const std::optional<std::string>& socket, const std::optional<std::string>& service);
    void restore(const InstalledUnits& before);
    // systemctl --user with `arguments`, within what is left of the operation's budget.
    ChildResult runSystemctl(const std::vector<std::string>& arguments, ChildCommand::ErrorOutput errors,
                             std::string& output) const;
    OperationResult systemctl(const std::vector<std::string>& arguments) const;

    using Clock = std::chrono::steady_clock;

    Settings settings_;
    bool followedBundle_ = false;
    Clock::time_point deadline_ = Clock::now();
};

// Quotes one word for a systemd ExecStart= line, so that no character can change the command.
// The program's path (`literal`) is taken literally by systemd except for specifiers; argv[0]
// and the arguments also expand variables.
std::string quoteForExecStart(const std::string& word, bool literal = false);

// Why systemd could not run a program at `path` or pass it on as an argument, or nothing when
// it can: quotes, backslashes, control characters and bytes that are not UTF-8 cannot be
// written into a unit file so that they arrive unchanged.
std::optional<std::string> unusableInUnitFile(const std::string& path);

// The user manager's own directory for unit files, read from its unit search path (as
// `systemctl --user show -p UnitPath --value` prints it), or nothing when it cannot be told.
std::optional<std::filesystem::path> unitDirectoryFromSearchPath(const std::string& unitPath);

// The agent of the bundle at `bundle`, as the user's own systemd manager runs it.
std::unique_ptr<AgentService> systemdAgentServiceForBundle(const std::filesystem::path& bundle, const std::string& plistName);

}  // namespace halvorine
