#pragma once

#include "platform/agent_service.h"

#include <string>

namespace halvorine {

inline constexpr const char* agentPlistName = "lab.orvik.halvorine.helper.agent.plist";

struct TurnOffOutcome {
    std::string line;  // what to print, without the line feed
    int exitStatus;
};

// Unregisters the agent and says how it went.
TurnOffOutcome turnOffAgent(AgentService& agent);

}  // namespace halvorine
