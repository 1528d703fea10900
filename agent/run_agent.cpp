#include "agent/run_agent.h"

#include "agent/client_requirement.h"
#include "agent/helper_service.h"
#include "agent/listener_delegate.h"
#include "model/helper_version.h"
#include "readers/system_reader.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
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

namespace {

// Started by hand, the agent is ended by a signal: the sockets it bound go with it, and the
// signal then does what it would have done.
void removeSocketsAndEnd(int signal) {
    xpcRemoveBoundSockets();
    ::raise(signal);  // the action was reset on entry; delivered when this returns
}

// Those that end an agent started by hand: asked to, interrupted, its terminal closed.
constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void removeSocketsOnTermination() {
    struct sigaction action {};
    action.sa_handler = removeSocketsAndEnd;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (int signal : endingSignals) {
        // One that our starter chose to ignore (nohup, a background job) stays ignored.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

// An agent that cannot listen on one of its names is of no use, and one left running in silence
// hides the fault: it says why (on standard error too, when a person started it), gives back
// what it bound, and ends.
[[noreturn]] void endForWantOfSockets(const std::string& failure) {
    agentLog().info(std::string(agentCannotListenMessage) + failure);
    if (!xpcSocketActivated()) {
        std::string line = "halvorine-helper: cannot listen on " + failure + "\n";
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
    xpcRemoveBoundSockets();
    std::_Exit(1);
}

}  // namespace

void runAgent() {
    // A client that goes away mid-reply must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    // Before any socket is bound, so that none is left behind; the manager's sockets are its own.
    // Until they are all made, an ending signal waits: taken on another thread, the handler would
    // walk the table while this one still makes files. Threads started meanwhile keep it blocked,
    // so that it then comes to this thread, whose table is by then complete.
    sigset_t ending;
    sigset_t before;
    ::sigemptyset(&ending);
    for (int signal : endingSignals) ::sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    if (!xpcSocketActivated()) removeSocketsOnTermination();
    // Our version is the one we were launched as: taken from the bundle now, before any
    // client can ask, so that a bundle replaced on disk meanwhile does not answer for us.
    currentHelperVersion();
    // Say once why replies will lack fields, rather than answer as if the machine had none.
    if (std::optional<std::string> problem = systemReadingProblem()) agentLog().info(*problem);
    // Everything below lives until the process ends through the service's own exits.
    std::shared_ptr<HelperService> service = HelperService::create();
    auto* delegate = new ListenerDelegate(service);
    auto* listeners = new std::vector<std::unique_ptr<XpcListener>>;
    // The names are taken in the same order by every agent, and the first one missing ends the
    // start: of two agents starting together, the one that loses the first name never takes the
    // second, so the other serves both rather than each holding one.
    for (const std::string& name : machServiceNames()) {
        auto listener = std::make_unique<XpcListener>(name);
        listener->setConnectionCodeSigningRequirement(clientRequirement());
        listener->setDelegate(delegate);
        listener->resume();
        if (listener->listenFailure()) endForWantOfSockets(*listener->listenFailure());
        listeners->push_back(std::move(listener));
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    service->startLifetimeTimer();
    agentLog().info(agentStartedMessage);
    for (;;) ::pause();
}

}  // namespace halvorine
