#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// The reply block of a request: called once with the reply data, or nothing for nil.
using XpcReplyBlock = std::function<void(std::optional<std::string> data)>;

// Whether the peer that sent a request still holds its connection open, so that a reply can
// reach it. Callable on any thread, at any time, cheaply; an empty one means "always".
using XpcPeerLiveness = std::function<bool()>;

// A protocol as exported over a connection: its selectors, each taking one reply block.
struct XpcInterface {
    std::vector<std::string> selectors;
};

// What a connection calls for each request. Called on the connection machinery's thread; it
// should hand the work on and return.
class XpcExportedObject {
public:
    virtual ~XpcExportedObject() = default;
    virtual void invoke(const std::string& selector, XpcReplyBlock reply, XpcPeerLiveness peerConnected) = 0;
};

// A connection offered to a listener's delegate. It serves nothing until it is resumed.
class XpcConnection {
public:
    virtual ~XpcConnection() = default;
    virtual void setExportedInterface(XpcInterface interface) = 0;
    virtual void setExportedObject(std::shared_ptr<XpcExportedObject> object) = 0;
    virtual void resume() = 0;
    virtual pid_t processIdentifier() const = 0;
};

class XpcListener;

class XpcListenerDelegate {
public:
    virtual ~XpcListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(XpcListener& listener, XpcConnection& connection) = 0;
};

// Listens on a mach service name. Only peers of our own user whose code satisfies the
// connection requirement reach the delegate; everyone else is closed on without a word. A peer
// of our own user that finds no free place (the connection bound, or its process's share of
// it) gets the busy marker of platform/xpc_wire.h instead, and is closed.
class XpcListener {
public:
    explicit XpcListener(std::string machServiceName);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    const std::string& serviceName() const;
    void setConnectionCodeSigningRequirement(const std::string& requirement);
    // Not owned. Once resumed, a listener is served until the process ends, so it and its
    // delegate must live as long.
    void setDelegate(XpcListenerDelegate* delegate);
    void resume();
    // Once resumed: why this listener has no socket and so receives no connections, as the
    // socket's path (or, without one, the service name), a colon and the reason; nothing when
    // it listens.
    const std::optional<std::string>& listenFailure() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// For the moment before the process ends on purpose: writes the replies already given to reply
// blocks to their connections, waiting at most `bound`, and reads no further requests. Returns
// at once when no listener was ever resumed.
void xpcFlushReplies(std::chrono::milliseconds bound);

// Whether socket activation handed this process its sockets (LISTEN_PID names it).
bool xpcSocketActivated();

// Removes the sockets the listeners bound themselves, never those socket activation handed
// over, and each only while its path still names the very socket we bound, not one another
// process bound there since. Async-signal-safe: for the moment the process ends.
void xpcRemoveBoundSockets() noexcept;

}  // namespace halvorine
