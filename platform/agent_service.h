#pragma once

#include <memory>
#include <string>
#include <utility>

namespace halvorine {

// The service-management status integer as the platform reports it.
namespace agent_status {
inline constexpr int notRegistered = 0;
inline constexpr int enabled = 1;
inline constexpr int requiresApproval = 2;
inline constexpr int notFound = 3;
}  // namespace agent_status

// The name of the helper's own launch agent property list inside its bundle; turning the agent
// on and off goes through it.
inline constexpr const char* agentPlistName = "lab.orvik.halvorine.helper.agent.plist";

// Success, or a failure carrying the platform's localized description unchanged. Either may
// carry advice: what the person at the command line can do about it, said apart from the
// description (--turn-off writes it to standard error).
class OperationResult {
public:
    static OperationResult success(std::string advice = {}) { return OperationResult(true, {}, std::move(advice)); }
    static OperationResult failure(std::string description, std::string advice = {}) {
        return OperationResult(false, std::move(description), std::move(advice));
    }

    bool succeeded() const { return succeeded_; }
    const std::string& localizedDescription() const { return description_; }
    const std::string& advice() const { return advice_; }  // empty when there is none

private:
    OperationResult(bool succeeded, std::string description, std::string advice)
        : succeeded_(succeeded), description_(std::move(description)), advice_(std::move(advice)) {}
    bool succeeded_;
    std::string description_;
    std::string advice_;
};

// A handle on the per-user launch agent, as service management gives it. All calls are
// synchronous and meant for the main thread.
class AgentService {
public:
    virtual ~AgentService() = default;
    virtual int status() = 0;
    virtual OperationResult registerService() = 0;
    virtual OperationResult unregisterService() = 0;
};

// The agent whose launchd property list inside the main bundle is named `plistName`.
std::unique_ptr<AgentService> agentServiceWithPlistName(const std::string& plistName);

// Opens the system's Login Items settings; no result.
void openSystemSettingsLoginItems();

}  // namespace halvorine
