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
    /// Registers `subscriberName` for `topics`. An empty topic set is accepted
    /// (the subscriber then receives nothing), and so is a name already in
    /// use: every registration gets an id of its own.
    virtual ResultCode RegisterSubscriber(const std::string& subscriberName,
                                          const std::set<std::string>& topics,
                                          long& subscriberId) = 0;
    virtual ResultCode UnregisterPublisher(long publisherId) = 0;
    /// Also stops and joins the subscriber's runner thread, if it has one,
    /// and releases a Wait pending for it on any thread (that Wait returns
    /// NotFound).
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
    /// Starts a runner thread that delivers to `subscriber` until a wait
    /// fails (UnregisterSubscriber ends it). A second Run for the same id is
    /// accepted and starts another runner; the runners then share that
    /// subscriber's deliveries, UnregisterSubscriber ends them all and joins
    /// one, and the client joins the others when it is destroyed.
    virtual ResultCode Run(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) = 0;
};

// Delivery of one message on the caller's thread.
class MESSAGEBUS_API IWaiter {
public:
    virtual ~IWaiter() = default;
    /// Blocks, without a timeout, until a delivery for `subscriberId` arrives
    /// and hands it to `subscriber` on this thread. To release it, unregister
    /// the subscriber from another thread (Wait returns NotFound); it also
    /// returns when the service stops (GeneralError) or the IPC call fails
    /// (IpcError).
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
