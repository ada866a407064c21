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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bus_entries.h"
#include "core/bus_stats.h"
#include "core/bus_status.h"
#include "core/federation_hooks.h"

namespace message_bus::service {

class WaitSink;

inline constexpr std::size_t kDefaultQueueLimit = 65536;

struct BusSettings {
    // Deliveries a subscriber's queue holds at most; a push that would exceed
    // it for any subscriber is refused with QueueFull and delivered to none.
    std::size_t queueLimit = kDefaultQueueLimit;
};

// Whether the client process `owner` is still there.
using OwnerCheck = std::function<bool(OwnerId owner)>;

class BusCore {
public:
    explicit BusCore(BusSettings settings = {});
    ~BusCore();

    // From now on registrations and waits of an owner that `alive` reports
    // gone are refused: a request that was already on its way when its client
    // went must leave no registration or wait behind. Without a check every
    // owner counts as there. Call before serving; `alive` is called under the
    // core's locks and must not call back into the core.
    void SetOwnerCheck(OwnerCheck alive);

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
    BusStatus RegisterSubscriber(OwnerId owner, std::string_view name,
                                 std::int64_t& registrationId);
    BusStatus Subscribe(std::int64_t registrationId, std::string_view topic);
    BusStatus FinishSubscriber(std::int64_t registrationId, bool activate,
                               std::int64_t& subscriberId);

    // Removes an active subscriber (or a pending registration): its pending
    // and later waits fail with UnknownId and its queue is dropped.
    BusStatus UnregisterSubscriber(std::int64_t subscriberId);

    // Queues `bundleId` once for every active subscriber of the publisher's
    // topic and wakes one waiter of each. No subscriber is a success.
    BusStatus Push(std::int64_t publisherId, std::int64_t bundleId);

    // Blocks until a delivery for `subscriberId` is queued, then writes its
    // topic into `topic` as a zero-terminated text (cut to fit) and its bundle
    // id into `bundleId`. Several waits on one id take one delivery each.
    // `waiter` is the client process the wait is for (any process may wait on
    // any id); when it goes, its wait ends with UnknownId and takes nothing.
    BusStatus Wait(OwnerId waiter, std::int64_t subscriberId, std::span<char> topic,
                   std::int64_t& bundleId);
    // A wait answered through `sink` instead of by blocking: by this call
    // when a delivery is queued, else by the push that brings one, or by the
    // unregistration or stop that ends it. Ok when the sink has been or will
    // be answered (or its caller has gone); any other status is the wait's
    // failure, which the caller answers itself.
    BusStatus Wait(OwnerId waiter, std::int64_t subscriberId,
                   std::shared_ptr<WaitSink> sink) noexcept;
    // A wait for this process, which never goes.
    BusStatus Wait(std::int64_t subscriberId, std::span<char> topic, std::int64_t& bundleId) {
        return Wait(kThisProcess, subscriberId, topic, bundleId);
    }

    // Removes everything `owner` registered, as UnregisterPublisher and
    // UnregisterSubscriber would, and ends its pending waits on any
    // subscriber without a delivery. Called when a client process has gone.
    void RemoveOwner(OwnerId owner);

    // Ends the service: every pending wait fails with ServiceStopped, every
    // later call fails with it at once, and all registrations are dropped.
    void Stop();

    // Deliveries queued for an active subscriber (0 for any other id); for
    // diagnostics and tests, as the figure may change at once.
    std::size_t QueueLength(std::int64_t subscriberId) const;

    std::size_t QueueLimit() const { return settings_.queueLimit; }

    // Whether every table agrees with the others: each publisher and active
    // subscriber linked to its topics exactly once, no topic without users.
    // For tests; allocates, so not for a caller that must not throw.
    bool TablesConsistent() const;

    // Read-only reports for insight and metrics (bus_core_stats.cpp).
    // Each takes the table lock shared, as Push does, and each subscriber's
    // own lock briefly; none of them blocks a push for long.
    BusTotals Totals() const;
    BusSnapshot Snapshot() const;
    // The topic that follows `after` by name (the first if `after` is empty).
    bool NextTopic(std::string_view after, TopicStats& stats) const;
    // The active subscriber with the lowest id above `afterId`; `topics` is
    // left empty (NextTopicOf pages through them).
    bool NextSubscriber(std::int64_t afterId, SubscriberStats& stats) const;
    // The topic of subscriber `subscriberId` that follows `after` by name.
    // UnknownId when there is no such active subscriber; Ok with `found`
    // false after its last topic.
    BusStatus NextTopicOf(std::int64_t subscriberId, std::string_view after, std::string& topic,
                          bool& found) const;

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
    void ReleaseTopic(Topic& topic) noexcept;
    void UnlinkSubscriber(Subscriber& subscriber) noexcept;
    std::shared_ptr<Subscriber> DetachSubscriber(std::int64_t subscriberId);
    std::shared_ptr<Subscriber> FindSubscriber(std::int64_t subscriberId, BusStatus& status) const;
    bool OwnerAlive(OwnerId owner) const;
    std::int64_t NextId();
    void Retire(Subscriber& subscriber) noexcept;
    void FillStats(Subscriber& subscriber, SubscriberStats& stats) const;
    // Reserves a slot, with room, in the queue of every subscriber of
    // `topic`; on a full queue releases what it took and returns that subscriber.
    Subscriber* ReserveAll(const Topic& topic);
    static void ReleaseAll(const Topic& topic) noexcept;
    static void QueueAll(const Topic& topic, std::int64_t bundleId) noexcept;

    const BusSettings settings_;
    OwnerCheck ownerAlive_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    // Guards the tables below. Push and the look-up of Wait take it shared;
    // registration, unregistration and Stop take it exclusively.
    mutable std::shared_mutex tablesMutex_;
    bool stopped_ = false;
    std::int64_t lastId_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Topic>> topics_;
    std::unordered_map<std::int64_t, detail::Publisher> publishers_;
    std::unordered_map<std::int64_t, detail::PendingSubscriber> pending_;
    std::unordered_map<std::int64_t, std::shared_ptr<Subscriber>> subscribers_;

    // Counters of topics and subscribers that have gone, so that totals never
    // fall back. The topics' are written under the exclusive table lock; a
    // retired subscriber may still count a delivery its last wait took.
    std::uint64_t retiredPushed_ = 0;
    std::uint64_t retiredRefused_ = 0;
    std::atomic<std::uint64_t> retiredDelivered_{0};
    std::shared_ptr<FederationHooks> federation_;  // null when not federated
};

}  // namespace message_bus::service
