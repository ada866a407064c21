// The bus core: issues publisher and subscriber ids, keeps subscriptions,
// queues pushed bundles per subscriber and hands them to waiting callers.
// It knows nothing of messages or transports; the request dispatch decodes
// the wire and calls it, for in-process and cross-process clients alike.
//
// Every operation may be called by many threads at once. Wait blocks on a
// condition variable until a delivery or the end of the subscription; Push
// takes a shared lock on the tables and, per subscriber of the topic, only
// that subscriber's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bus_entries.h"
#include "core/bus_status.h"
#include "core/federation_hooks.h"

namespace message_bus::service {

inline constexpr std::size_t kDefaultQueueLimit = 65536;

struct BusSettings {
    // Deliveries a subscriber's queue holds at most; a push that would exceed
    // it for any subscriber is refused with QueueFull and delivered to none.
    std::size_t queueLimit = kDefaultQueueLimit;
};

class BusCore {
public:
    explicit BusCore(BusSettings settings = {});
    ~BusCore();

    BusCore(const BusCore&) = delete;
    BusCore& operator=(const BusCore&) = delete;

    // Issues a publisher id for `topic` (not empty).
    BusStatus RegisterPublisher(OwnerId owner, std::string_view topic, std::int64_t& publisherId);
    BusStatus UnregisterPublisher(std::int64_t publisherId);

    // A subscriber is registered in three steps: RegisterSubscriber issues the
    // id of a pending registration, Subscribe adds topics to it, and
    // FinishSubscriber either activates it (`subscriberId` = the id Wait
    // takes) or discards it (`subscriberId` = -1). Only an active subscriber
    // receives deliveries; one without topics receives none.
    BusStatus RegisterSubscriber(OwnerId owner, std::string_view name, std::int64_t& registrationId);
    BusStatus Subscribe(std::int64_t registrationId, std::string_view topic);
    BusStatus FinishSubscriber(std::int64_t registrationId, bool activate, std::int64_t& subscriberId);

    // Removes an active subscriber (or a pending registration): its pending
    // and later waits fail with UnknownId and its queue is dropped.
    BusStatus UnregisterSubscriber(std::int64_t subscriberId);

    // Queues `bundleId` once for every active subscriber of the publisher's
    // topic and wakes one waiter of each. No subscriber is a success.
    BusStatus Push(std::int64_t publisherId, std::int64_t bundleId);

    // Blocks until a delivery for `subscriberId` is queued, then writes its
    // topic into `topic` as a zero-terminated text (cut to fit) and its bundle
    // id into `bundleId`. Several waits on one id take one delivery each.
    BusStatus Wait(std::int64_t subscriberId, std::span<char> topic, std::int64_t& bundleId);

    // Removes everything `owner` registered, as UnregisterPublisher and
    // UnregisterSubscriber would. Called when a client process has gone.
    void RemoveOwner(OwnerId owner);

    // Ends the service: every pending wait fails with ServiceStopped, every
    // later call fails with it at once, and all registrations are dropped.
    void Stop();

    // Deliveries queued for an active subscriber (0 for any other id); for
    // diagnostics and tests, as the figure may change at once.
    std::size_t QueueLength(std::int64_t subscriberId) const;

    std::size_t QueueLimit() const { return settings_.queueLimit; }

    // Joins the core to a federation of bus services on other hosts: every
    // push is then also offered to `hooks` (see FederationHooks), and topic
    // interest is reported to it. Set before the core serves anyone.
    void SetFederationHooks(std::shared_ptr<FederationHooks> hooks);

    // Queues a bundle that arrived from another host once for every active
    // local subscriber of `topic`, all or nothing, without offering it to the
    // federation again. QueueFull when a queue has no room (nothing queued);
    // Ok when the topic has no local subscriber.
    BusStatus DeliverRemote(const std::string& topic, std::int64_t bundleId);

private:
    using Topic = detail::Topic;
    using Subscriber = detail::Subscriber;

    Topic& AcquireTopic(std::string_view name);
    void ReleaseTopic(Topic& topic);
    std::shared_ptr<Subscriber> DetachSubscriber(std::int64_t subscriberId);
    std::shared_ptr<Subscriber> FindSubscriber(std::int64_t subscriberId, BusStatus& status) const;
    std::int64_t NextId();
    // Reserves one slot in the queue of every subscriber of `topic`; on a
    // full queue releases what it took and returns the full subscriber.
    Subscriber* ReserveAll(const Topic& topic);
    static void ReleaseAll(const Topic& topic);
    static void QueueAll(const Topic& topic, std::int64_t bundleId);

    const BusSettings settings_;

    // Guards the tables below. Push and the look-up of Wait take it shared;
    // registration, unregistration and Stop take it exclusively.
    mutable std::shared_mutex tablesMutex_;
    bool stopped_ = false;
    std::int64_t lastId_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Topic>> topics_;
    std::unordered_map<std::int64_t, detail::Publisher> publishers_;
    std::unordered_map<std::int64_t, detail::PendingSubscriber> pending_;
    std::unordered_map<std::int64_t, std::shared_ptr<Subscriber>> subscribers_;
    std::shared_ptr<FederationHooks> federation_;  // null when not federated
};

}  // namespace message_bus::service
