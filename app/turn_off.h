#pragma once

#include "platform/agent_service.h"

#include <string>

namespace halvorine {

struct TurnOffOutcome {
    std::string line;  // what to print, without the line feed
    int exitStatus;
    std::string problem;  // said on standard error when not empty: what to do, or a note beside the line
};

// Unregisters the agent and says how it went.
TurnOffOutcome turnOffAgent(AgentService& agent);

}  // namespace halvorine
