/*
 * Stands in for the agent service with answers a test sets beforehand. The test and the agent
 * share one script, so the test can change the answers and read the call log after handing the
 * agent over. Registering and unregistering move the scripted status only when they succeed.
 */
#pragma once

#include "platform/agent_service.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine::testing {

// The registration as service management would answer; every call is logged.
struct AgentScript {
    int status = agent_status::notRegistered;
    // While set, each registration fails with this text; it is not cleared by use.
    std::optional<std::string> registerFailure;
    std::optional<std::string> unregisterFailure;
    std::vector<std::string> calls;
    std::function<void()> beforeRegistering;  // looks at the world as the registration starts
};

class ScriptedAgent final : public AgentService {
public:
    explicit ScriptedAgent(std::shared_ptr<AgentScript> script) : script_(std::move(script)) {}
    int status() override {
        script_->calls.push_back("status");
        return script_->status;
    }
    OperationResult registerService() override {
        script_->calls.push_back("register");
        // Runs after the call is logged but before the outcome is decided, so it sees the old
        // status and runs even when the registration is going to fail.
        if (script_->beforeRegistering) script_->beforeRegistering();
        if (script_->registerFailure) return OperationResult::failure(*script_->registerFailure);
        script_->status = agent_status::enabled;
        return OperationResult::success();
    }
    OperationResult unregisterService() override {
        script_->calls.push_back("unregister");
        if (script_->unregisterFailure) return OperationResult::failure(*script_->unregisterFailure);
        script_->status = agent_status::notRegistered;
        return OperationResult::success();
    }

private:
    std::shared_ptr<AgentScript> script_;
};

}  // namespace halvorine::testing
