// registration_driver BUNDLE register|unregister|status
//
// Turns the agent of the bundle at BUNDLE on or off, or reads its status, as the window does,
// and prints one line: "ok", "failed: <description>" or the status integer. Exit status 0 on
// success, 1 on failure, 64 for a bad command line. For tests only.
#include "platform/agent_service.h"
#include "platform/linux/systemd_agent_service.h"

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: registration_driver BUNDLE register|unregister|status\n", stderr);
        return 64;
    }
    const std::string action = argv[2];
    if (action != "register" && action != "unregister" && action != "status") {
        std::fputs("usage: registration_driver BUNDLE register|unregister|status\n", stderr);
        return 64;
    }
    std::unique_ptr<halvorine::AgentService> agent = halvorine::systemdAgentServiceForBundle(argv[1], halvorine::agentPlistName);
    if (action == "status") {
        std::printf("%d\n", agent->status());
        return 0;
    }
    halvorine::OperationResult result = action == "register" ? agent->registerService() : agent->unregisterService();
    if (result.succeeded()) {
        std::puts("ok");
        return 0;
    }
    // Written as it is, so that the tests see exactly what the window would show.
    std::string line = "failed: " + result.localizedDescription() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 1;
}
