// The views of the process-wide client that the reliability tests and their
// child processes use, connected statically to the daemon under test.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "messagebus/message_bus.h"

namespace reliability {

// The service's code for a push refused because a subscriber's queue is
// full; it reaches the application unchanged as a result code.
inline constexpr auto kQueueFull = static_cast<message_bus::ResultCode>(4);

struct BusClient {
    std::shared_ptr<message_bus::IProviderFactory> factory;
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::IWaiter> waiter;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;

    message_bus::ResultCode Connect(const std::string& connection);

    // The client's text of its latest failure.
    static std::string LastError();
};

}  // namespace reliability
