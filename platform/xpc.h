#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// The reply block of a request: called once with the reply data, or nothing for nil.
using XpcReplyBlock = std::function<void(std::optional<std::string> data)>;

// A protocol as exported over a connection: its selectors, each taking one reply block.
struct XpcInterface {
    std::vector<std::string> selectors;
};

// What a connection calls for each request. Called on the connection machinery's thread; it
// should hand the work on and return.
class XpcExportedObject {
public:
    virtual ~XpcExportedObject() = default;
    virtual void invoke(const std::string& selector, XpcReplyBlock reply) = 0;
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
// connection requirement reach the delegate; everyone else is closed on without a word.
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

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halvorine
