#pragma once

#include "platform/agent_service.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// The agent as systemd user units generated from the bundle's launchd property list: a socket
// unit listening on one stream socket per mach service name, and the service it activates.
class SystemdAgentService final : public AgentService {
public:
    struct Settings {
        std::filesystem::path bundle;         // the application bundle holding the property list
        std::string plistName;                // e.g. lab.orvik.halvorine.helper.agent.plist
        std::filesystem::path unitDirectory;  // where user units live
        std::string systemctlPath;            // the systemctl program
    };

    explicit SystemdAgentService(Settings settings);

    int status() override;
    OperationResult registerService() override;
    OperationResult unregisterService() override;

    // The default unit directory: $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
    static std::filesystem::path defaultUnitDirectory();

    std::string unitBaseName() const;
    std::filesystem::path agentPlistPath() const;

    // The unit texts for the agent property list, or a failure description.
    struct Units {
        std::string socket;
        std::string service;
    };
    std::optional<Units> makeUnits(std::string& failure) const;

private:
    OperationResult systemctl(const std::vector<std::string>& arguments) const;

    Settings settings_;
};

// Quotes one word for a systemd ExecStart= line, so that no character can change the command.
std::string quoteForExecStart(const std::string& word);

// The agent of the bundle at `bundle`, as the user's own systemd manager runs it.
std::unique_ptr<AgentService> systemdAgentServiceForBundle(const std::filesystem::path& bundle, const std::string& plistName);

}  // namespace halvorine
