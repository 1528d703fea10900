#pragma once

#include "model/helper_records.h"
#include "platform/log_sink.h"
#include "platform/serial_queue.h"
#include "platform/xpc.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// The protocol the agent exports: two requests, each answered with one JSON document or nil.
inline constexpr const char* readMacStateSelector = "readMacStateWithReply:";
inline constexpr const char* readNeighborsSelector = "readNeighborsWithReply:";
const XpcInterface& halvorineHelperXPC();

inline constexpr const char* agentStartedMessage = "Halvorine Helper agent started";
inline constexpr const char* agentIdleMessage = "Halvorine Helper agent idle, exiting";
inline constexpr const char* agentUpdatedMessage = "Halvorine Helper was updated, exiting for the new agent";
// Followed by the socket's path (or the service name) and the reason.
inline constexpr const char* agentCannotListenMessage = "Halvorine Helper agent cannot listen, exiting: ";
inline constexpr const char* agentLookupLostMessage = "Halvorine Helper lost the process that looks up its clients, exiting";

// The agent's log: subsystem lab.orvik.halvorine.helper, category agent.
LogSink& agentLog();

// What the service reaches outside itself. The real one reads the machine, the wall clock and
// the running bundle, logs to the system log and ends the process; tests substitute parts.
struct HelperServiceEnvironment {
    std::function<HelperMacState()> readMacState;
    std::function<std::vector<HelperNeighbor>()> readNeighbors;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(int status)> exitProcess;
    LogSink* log;
    std::filesystem::path bundle;  // the application bundle the executable runs from
    std::chrono::steady_clock::duration timerFirst = std::chrono::seconds(15);
    std::chrono::steady_clock::duration timerInterval = std::chrono::seconds(15);

    static HelperServiceEnvironment real();
};

// Answers every request and decides when the agent ends. All requests and lifetime checks run
// one at a time on its queue.
class HelperService final : public XpcExportedObject, public std::enable_shared_from_this<HelperService> {
public:
    static std::shared_ptr<HelperService> create(HelperServiceEnvironment environment = HelperServiceEnvironment::real());
    ~HelperService() override;

    // `peerConnected` is asked as the work item starts: a request whose peer has gone by then
    // is not read, and its reply block is called with nothing.
    void readMacStateWithReply(XpcReplyBlock reply, XpcPeerLiveness peerConnected = {});
    void readNeighborsWithReply(XpcReplyBlock reply, XpcPeerLiveness peerConnected = {});
    void invoke(const std::string& selector, XpcReplyBlock reply, XpcPeerLiveness peerConnected) override;
    // For callers whose peer is always there.
    void invoke(const std::string& selector, XpcReplyBlock reply) { invoke(selector, std::move(reply), {}); }

    // Arms the lifetime timer: first tick 15 s from now, then every 15 s.
    void startLifetimeTimer();

    // One tick of the lifetime timer; runs on the queue.
    void checkLifetime();

    // The build the bundle on disk carries now (CFBundleVersion), read anew at every call.
    std::optional<std::string> readInstalledBuild() const;

    SerialQueue& queue() { return queue_; }
    std::optional<std::string> launchedBuild() const { return launchedBuild_; }

private:
    explicit HelperService(HelperServiceEnvironment environment);

    // True when the request is to run: its peer is still there. Stamps the start of the request.
    bool beginRequest(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected);
    void answerMacState(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected);
    void answerNeighbors(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected);

    HelperServiceEnvironment environment_;
    std::chrono::system_clock::time_point lastRequest_;  // touched on the queue only
    std::optional<std::string> launchedBuild_;
    std::unique_ptr<RepeatingTimer> idleTimer_;
    // Last, so that it is destroyed first and runs no work on a half-destroyed service.
    SerialQueue queue_;
};

}  // namespace halvorine
