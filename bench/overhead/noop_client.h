// The process-wide client, connected over the no-op platform: the real
// MessageBusClient and connector with a transport that answers from memory.
#pragma once

#include <memory>

#include "messagebus/message_bus.h"

namespace bench {

// Receives deliveries and does nothing with them.
class NullSubscriber final : public message_bus::ISubscriber {
public:
    message_bus::ResultCode OnMessage(const std::string& topic, long bundleId) override;
};

struct NoopClient {
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::IWaiter> waiter;
    std::shared_ptr<message_bus::ISubscriber> subscriber = std::make_shared<NullSubscriber>();
    long publisherId = 0;
    long subscriberId = 0;
};

// Connects on the first call; aborts the process if the client cannot
// connect (the no-op platform always lets it).
NoopClient& ConnectedNoopClient();

}  // namespace bench
