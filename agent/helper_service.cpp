#include "agent/helper_service.h"

#include "model/helper_version.h"
#include "model/reply_writer.h"
#include "platform/bundle.h"
#include "platform/property_list.h"
#include "readers/system_reader.h"

#include <cstdio>
#include <cstdlib>

namespace halvorine {

namespace {

constexpr double idleLimitSeconds = 60;

}  // namespace

const XpcInterface& halvorineHelperXPC() {
    static const XpcInterface interface{{readMacStateSelector, readNeighborsSelector}};
    return interface;
}

LogSink& agentLog() {
    static LogSink& log = systemLog("lab.orvik.halvorine.helper", "agent");
    return log;
}

HelperServiceEnvironment HelperServiceEnvironment::real() {
    HelperServiceEnvironment environment;
    // One reader for the agent's life: it keeps the last package reading between requests.
    auto reader = std::make_shared<const SystemReader>();
    environment.readMacState = [reader] { return reader->readMacState(); };
    environment.readNeighbors = [reader] { return reader->readNeighbors(); };
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.exitProcess = [](int status) {
        // No new client finds a socket of ours from here on; the manager's stay its own.
        xpcRemoveBoundSockets();
        // The replies already produced are owed exactly once: written before we go, briefly
        // waited for, since a peer that does not read must not hold our exit.
        xpcFlushReplies(std::chrono::seconds(1));
        // Directly, as the other threads may be anywhere: no destructors run under them.
        std::fflush(nullptr);
        std::_Exit(status);
    };
    environment.log = &agentLog();
    environment.bundle = mainBundlePath();
    return environment;
}

std::shared_ptr<HelperService> HelperService::create(HelperServiceEnvironment environment) {
    return std::shared_ptr<HelperService>(new HelperService(std::move(environment)));
}

HelperService::HelperService(HelperServiceEnvironment environment)
    : environment_(std::move(environment)),
      lastRequest_(environment_.now()),
      launchedBuild_(readInstalledBuild()),
      queue_("lab.orvik.halvorine.helper.read") {}

HelperService::~HelperService() {
    // The timer submits to the queue; it must stop before the queue does.
    idleTimer_.reset();
}

void HelperService::invoke(const std::string& selector, XpcReplyBlock reply, XpcPeerLiveness peerConnected) {
    if (selector == readMacStateSelector) readMacStateWithReply(std::move(reply), std::move(peerConnected));
    else if (selector == readNeighborsSelector) readNeighborsWithReply(std::move(reply), std::move(peerConnected));
}

void HelperService::readMacStateWithReply(XpcReplyBlock reply, XpcPeerLiveness peerConnected) {
    queue_.async([self = shared_from_this(), reply = std::move(reply), peerConnected = std::move(peerConnected)] {
        self->answerMacState(reply, peerConnected);
    });
}

void HelperService::readNeighborsWithReply(XpcReplyBlock reply, XpcPeerLiveness peerConnected) {
    queue_.async([self = shared_from_this(), reply = std::move(reply), peerConnected = std::move(peerConnected)] {
        self->answerNeighbors(reply, peerConnected);
    });
}

bool HelperService::beginRequest(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected) {
    // Nobody waits for this reply any more: the tools it would run would only delay the
    // requests behind it. It did not begin, so it does not keep the agent alive either.
    if (peerConnected && !peerConnected()) {
        reply(std::nullopt);
        return false;
    }
    lastRequest_ = environment_.now();
    return true;
}

void HelperService::answerMacState(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected) {
    if (!beginRequest(reply, peerConnected)) return;
    HelperReply document;
    document.protocolVersion = currentProtocolVersion;
    document.helperVersion = currentHelperVersion();
    document.macState = environment_.readMacState();
    reply(encodeReply(document, WriterSetting::compact));
}

void HelperService::answerNeighbors(const XpcReplyBlock& reply, const XpcPeerLiveness& peerConnected) {
    if (!beginRequest(reply, peerConnected)) return;
    HelperReply document;
    document.protocolVersion = currentProtocolVersion;
    document.helperVersion = currentHelperVersion();
    document.neighbors = environment_.readNeighbors();
    reply(encodeReply(document, WriterSetting::compact));
}

void HelperService::startLifetimeTimer() {
    std::weak_ptr<HelperService> weakSelf = weak_from_this();
    idleTimer_ = std::make_unique<RepeatingTimer>(queue_, environment_.timerFirst, environment_.timerInterval, [weakSelf] {
        if (std::shared_ptr<HelperService> self = weakSelf.lock()) self->checkLifetime();
    });
}

void HelperService::checkLifetime() {
    std::chrono::duration<double> elapsed = environment_.now() - lastRequest_;
    if (elapsed.count() > idleLimitSeconds) {
        environment_.log->info(agentIdleMessage);
        environment_.exitProcess(0);
        return;
    }
    std::optional<std::string> installed = readInstalledBuild();
    if (!installed) return;
    if (launchedBuild_ && *launchedBuild_ == *installed) return;
    environment_.log->info(agentUpdatedMessage);
    environment_.exitProcess(0);
}

std::optional<std::string> HelperService::readInstalledBuild() const {
    PropertyList info = readPropertyListFile(infoPlistPath(environment_.bundle));
    if (!plistIsDictionary(info.get())) return std::nullopt;
    return plistString(plistDictValue(info.get(), "CFBundleVersion"));
}

}  // namespace halvorine
