#pragma once

#include "agent/helper_service.h"
#include "platform/xpc.h"

#include <memory>

namespace halvorine {

// Exports the one service on every connection the listeners let in.
class ListenerDelegate final : public XpcListenerDelegate {
public:
    explicit ListenerDelegate(std::shared_ptr<HelperService> service) : service_(std::move(service)) {}

    bool shouldAcceptNewConnection(XpcListener& listener, XpcConnection& connection) override;

private:
    const std::shared_ptr<HelperService> service_;
};

}  // namespace halvorine
