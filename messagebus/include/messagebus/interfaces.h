/// @file
/// The abstract interfaces through which applications use the bus client.
///
/// All five views (IProviderFactory, IProviderControl, IProvider,
/// ISubscriberRunner, IWaiter) are served by one process-wide object, and
/// every pointer the library hands out shares ownership of it. Every
/// operation returns a ResultCode; an output argument is meaningful only
/// when the result is ResultCode::Ok.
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

/// The message bus client library.
namespace message_bus {

/// Implemented by the application: receives the deliveries that IWaiter::Wait
/// and the runner threads of ISubscriberRunner::Run hand to it.
class MESSAGEBUS_API ISubscriber {
public:
    virtual ~ISubscriber() = default;
    /// Handles one delivery. Called on the thread that called IWaiter::Wait,
    /// or on a runner thread; calls for one runner come one after another,
    /// in the order of delivery.
    /// @param topic    the topic the bundle was pushed on
    /// @param bundleId the publisher's payload identifier
    /// @return Ok, or any other code, which is logged as a failed delivery;
    ///         the delivery counts as done either way.
    virtual ResultCode OnMessage(const std::string& topic, long bundleId) = 0;
};

/// Registration of publishers and subscribers at the bus service. Ids are
/// issued by the service; the client keeps no table of them.
class MESSAGEBUS_API IProviderControl {
public:
    virtual ~IProviderControl() = default;
    /// Registers a publisher of `topic`.
    /// @param topic       the topic to publish on
    /// @param publisherId receives the id to pass to IProvider::Push
    /// @return Ok; GeneralError when not connected; IpcError when the call
    ///         did not reach the service; otherwise the service's status.
    virtual ResultCode RegisterPublisher(const std::string& topic, long& publisherId) = 0;
    /// Registers a subscriber of `topics`, sent in their set order. If one
    /// topic is refused, the later ones are not sent and the registration is
    /// abandoned at the service; the result is that topic's code. An empty
    /// topic set is accepted (the subscriber then receives nothing), and so is
    /// a name already in use: every registration gets an id of its own.
    /// @param subscriberName the subscriber's name, as the service lists it
    /// @param topics         the topics to receive; may be empty
    /// @param subscriberId   receives the id to pass to IWaiter::Wait,
    ///                       ISubscriberRunner::Run and UnregisterSubscriber
    /// @return Ok, or the code of the step that failed.
    virtual ResultCode RegisterSubscriber(const std::string& subscriberName,
                                          const std::set<std::string>& topics,
                                          long& subscriberId) = 0;
    /// Ends a publisher's registration.
    /// @param publisherId the id from RegisterPublisher
    /// @return Ok, or why the service did not remove it.
    virtual ResultCode UnregisterPublisher(long publisherId) = 0;
    /// Ends a subscriber's registration. The service fails its pending and
    /// later waits on any thread (such a Wait returns NotFound); the runner
    /// thread started for it first by ISubscriberRunner::Run, if any, then
    /// ends and is joined before this returns. Called from a callback of that
    /// subscriber's own runner, it returns at once instead, and that runner
    /// ends as soon as the callback returns.
    /// @param subscriberId the id from RegisterSubscriber
    /// @return the service's result (the runner is stopped either way).
    virtual ResultCode UnregisterSubscriber(long subscriberId) = 0;
};

/// Publishing.
class MESSAGEBUS_API IProvider {
public:
    virtual ~IProvider() = default;
    /// Pushes one bundle to every subscriber of the publisher's topic: one
    /// request to the service per call, nothing queued or retried here.
    /// @param publisherId the id from IProviderControl::RegisterPublisher
    /// @param bundleId    the payload identifier the subscribers receive
    /// @return Ok once the service has accepted it, or the service's refusal
    ///         (for example when a subscriber's queue is full).
    virtual ResultCode Push(long publisherId, long bundleId) = 0;
};

/// Delivery on runner threads that the library starts.
class MESSAGEBUS_API ISubscriberRunner {
public:
    virtual ~ISubscriberRunner() = default;
    /// Starts a runner thread that waits for deliveries to `subscriberId` and
    /// hands each to `subscriber`, until a wait fails (normally because
    /// IProviderControl::UnregisterSubscriber ended the subscription). Each
    /// call starts one more runner, also from inside a callback: the runners
    /// of one id then share its deliveries, UnregisterSubscriber ends them all
    /// and joins one, and the client joins the others when it is destroyed.
    /// @param subscriberId the id from IProviderControl::RegisterSubscriber
    /// @param subscriber   receives the deliveries; the runner holds a share
    ///                     of it until it ends
    /// @return Ok once the thread runs; InvalidArgument for an empty
    ///         `subscriber`; GeneralError when not connected or when no thread
    ///         could be started.
    virtual ResultCode Run(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) = 0;
};

/// Delivery of one message on the caller's thread.
class MESSAGEBUS_API IWaiter {
public:
    virtual ~IWaiter() = default;
    /// Blocks, without a timeout, until the next delivery to `subscriberId`
    /// arrives, then hands it to `subscriber` on this thread. To release it,
    /// unregister the subscriber from another thread (Wait returns NotFound);
    /// it also returns when the service stops (GeneralError) or the IPC call
    /// fails (IpcError).
    /// @param subscriberId the id from IProviderControl::RegisterSubscriber
    /// @param subscriber   receives the delivery
    /// @return Ok after a delivery (also when the callback failed); the
    ///         failure of the wait otherwise; InvalidArgument for an empty
    ///         `subscriber`, checked before waiting.
    virtual ResultCode Wait(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) = 0;
};

/// Hands out the other views of the process-wide client.
class MESSAGEBUS_API IProviderFactory {
public:
    virtual ~IProviderFactory() = default;
    /// @param control receives a share of the client as IProviderControl
    /// @return Ok, or GeneralError when nothing was handed out
    virtual ResultCode CreateBusControl(std::shared_ptr<IProviderControl>& control) = 0;
    /// @param bus receives a share of the client as IProvider
    /// @return Ok, or GeneralError when nothing was handed out
    virtual ResultCode CreateBus(std::shared_ptr<IProvider>& bus) = 0;
    /// @param waiter receives a share of the client as IWaiter
    /// @return Ok, or GeneralError when nothing was handed out
    virtual ResultCode CreateCallbackWaiter(std::shared_ptr<IWaiter>& waiter) = 0;
    /// @param runner receives a share of the client as ISubscriberRunner
    /// @return Ok, or GeneralError when nothing was handed out
    virtual ResultCode CreateSubscriberRunner(std::shared_ptr<ISubscriberRunner>& runner) = 0;
};

}  // namespace message_bus
