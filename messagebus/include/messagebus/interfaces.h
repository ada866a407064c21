// The abstract interfaces through which applications use the bus client.
//
// The order of the operations below is the order of their virtual-table
// slots, which applications built against these headers depend on: append,
// never reorder.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "messagebus/export.h"
#include "messagebus/types.h"

namespace message_bus {

// Implemented by the application: receives deliveries from Wait and Run.
class MESSAGEBUS_API ISubscriber {
public:
    virtual ~ISubscriber() = default;
    // Any result but Ok is logged as a failed delivery; the delivery counts
    // as done either way.
    virtual ResultCode OnMessage(const std::string& topic, long bundleId) = 0;
};

// Registration of publishers and subscribers.
class MESSAGEBUS_API IProviderControl {
public:
    virtual ~IProviderControl() = default;
    virtual ResultCode RegisterPublisher(const std::string& topic, long& publisherId) = 0;
    virtual ResultCode RegisterSubscriber(const std::string& subscriberName,
                                          const std::set<std::string>& topics,
                                          long& subscriberId) = 0;
    virtual ResultCode UnregisterPublisher(long publisherId) = 0;
    // Also stops and joins the subscriber's runner thread, if it has one.
    virtual ResultCode UnregisterSubscriber(long subscriberId) = 0;
};

// Publishing.
class MESSAGEBUS_API IProvider {
public:
    virtual ~IProvider() = default;
    virtual ResultCode Push(long publisherId, long bundleId) = 0;
};

// Delivery on a runner thread that the library starts.
class MESSAGEBUS_API ISubscriberRunner {
public:
    virtual ~ISubscriberRunner() = default;
    virtual ResultCode Run(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) = 0;
};

// Delivery of one message on the caller's thread.
class MESSAGEBUS_API IWaiter {
public:
    virtual ~IWaiter() = default;
    virtual ResultCode Wait(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) = 0;
};

// Hands out the other views of the process-wide client.
class MESSAGEBUS_API IProviderFactory {
public:
    virtual ~IProviderFactory() = default;
    virtual ResultCode CreateBusControl(std::shared_ptr<IProviderControl>& control) = 0;
    virtual ResultCode CreateBus(std::shared_ptr<IProvider>& bus) = 0;
    virtual ResultCode CreateCallbackWaiter(std::shared_ptr<IWaiter>& waiter) = 0;
    virtual ResultCode CreateSubscriberRunner(std::shared_ptr<ISubscriberRunner>& runner) = 0;
};

}  // namespace message_bus
