/*
 * Turns the result of unregistering into a line, an exit status and advice, passed on even after
 * success.
 */
#include "app/turn_off.h"

namespace halvorine {

TurnOffOutcome turnOffAgent(AgentService& agent) {
    OperationResult result = agent.unregisterService();
    if (result.succeeded()) return {"Halvorine Helper is off.", 0, result.advice()};
    return {"Halvorine Helper: " + result.localizedDescription(), 1, result.advice()};
}

}  // namespace halvorine
