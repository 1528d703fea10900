#include "agent/run_agent.h"

#include "agent/client_requirement.h"
#include "agent/helper_service.h"
#include "agent/listener_delegate.h"
#include "model/helper_version.h"
#include "readers/system_reader.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

bool ListenerDelegate::shouldAcceptNewConnection(XpcListener&, XpcConnection& connection) {
    connection.setExportedInterface(halvorineHelperXPC());
    connection.setExportedObject(service_);
    connection.resume();
    return true;
}

void runAgent() {
    // A client that goes away mid-reply must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    // Our version is the one we were launched as: taken from the bundle now, before any
    // client can ask, so that a bundle replaced on disk meanwhile does not answer for us.
    currentHelperVersion();
    // Say once why replies will lack fields, rather than answer as if the machine had none.
    if (std::optional<std::string> problem = systemReadingProblem()) agentLog().info(*problem);
    // Everything below lives until the process ends through the service's own exits.
    std::shared_ptr<HelperService> service = HelperService::create();
    auto* delegate = new ListenerDelegate(service);
    auto* listeners = new std::vector<std::unique_ptr<XpcListener>>;
    for (const std::string& name : machServiceNames()) {
        auto listener = std::make_unique<XpcListener>(name);
        listener->setConnectionCodeSigningRequirement(clientRequirement());
        listener->setDelegate(delegate);
        listener->resume();
        listeners->push_back(std::move(listener));
    }
    service->startLifetimeTimer();
    agentLog().info(agentStartedMessage);
    for (;;) ::pause();
}

}  // namespace halvorine
