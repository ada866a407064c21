#include "core/bus_core.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/service_log.h"
#include "core/wait_sink.h"

namespace message_bus::service {

using rux::logger::LogLevel;

namespace {

void Link(detail::Subscriber& subscriber, detail::PendingWait& wait);
void Unlink(detail::Subscriber& subscriber, detail::PendingWait& wait);

// Takes a sink's wait out of the list; the sink lives on in the returned
// share until the caller is done with it.
std::shared_ptr<WaitSink> UnlinkSink(detail::Subscriber& subscriber, detail::PendingWait& wait) {
    Unlink(subscriber, wait);
    wait.sink = nullptr;
    return std::move(wait.keep);
}

// Fails the subscriber's pending and later waits and drops its queue. Called
// once the subscriber is out of the tables, so no push can reach it.
void Close(detail::Subscriber& subscriber, BusStatus status) {
    {
        std::lock_guard lock(subscriber.mutex);
        subscriber.closed = true;
        subscriber.closeStatus = status;
        subscriber.queue.Clear();
        subscriber.reserved.store(0, std::memory_order_relaxed);
        for (detail::PendingWait* wait = subscriber.waits; wait != nullptr;) {
            detail::PendingWait* next = wait->next;
            if (wait->sink != nullptr) UnlinkSink(subscriber, *wait)->Fail(status);
            wait = next;
        }
    }
    subscriber.ready.notify_all();
}

void Link(detail::Subscriber& subscriber, detail::PendingWait& wait) {
    wait.next = subscriber.waits;
    if (wait.next != nullptr) wait.next->previous = &wait;
    subscriber.waits = &wait;
}

void Unlink(detail::Subscriber& subscriber, detail::PendingWait& wait) {
    if (wait.previous != nullptr)
        wait.previous->next = wait.next;
    else
        subscriber.waits = wait.next;
    if (wait.next != nullptr) wait.next->previous = wait.previous;
}

// Ends the waits of `owner` on `subscriber` without a delivery: blocked
// threads return, sinks are dropped unanswered (their caller is gone).
void Withdraw(detail::Subscriber& subscriber, OwnerId owner) {
    bool any = false;
    {
        std::lock_guard lock(subscriber.mutex);
        for (detail::PendingWait* wait = subscriber.waits; wait != nullptr;) {
            detail::PendingWait* next = wait->next;
            if (wait->waiter == owner && wait->sink != nullptr) {
                UnlinkSink(subscriber, *wait);
            } else if (wait->waiter == owner && !wait->withdrawn) {
                wait->withdrawn = any = true;
            }
            wait = next;
        }
    }
    if (any) subscriber.ready.notify_all();
}

// Drops the sinks whose callers can no longer be answered (their
// connection closed while they waited), so that they do not pile up on a
// subscriber that gets no deliveries.
void PruneClosedSinks(detail::Subscriber& subscriber) {
    for (detail::PendingWait* wait = subscriber.waits; wait != nullptr;) {
        detail::PendingWait* next = wait->next;
        if (wait->sink != nullptr && !wait->sink->Open()) UnlinkSink(subscriber, *wait);
        wait = next;
    }
}

// With the subscriber's lock held and its queue empty: answers the first
// sink that can still be answered with the delivery. False when none could.
bool HandOver(detail::Subscriber& subscriber, const std::string& topic, std::int64_t bundleId) {
    for (detail::PendingWait* wait = subscriber.waits; wait != nullptr;) {
        detail::PendingWait* next = wait->next;
        if (wait->sink != nullptr) {
            const std::shared_ptr<WaitSink> sink = UnlinkSink(subscriber, *wait);
            if (sink->Deliver(topic, bundleId)) return true;
        }
        wait = next;
    }
    return false;
}

void CopyTopic(const std::string& text, std::span<char> out) {
    if (out.empty()) return;
    const std::size_t length = std::min(text.size(), out.size() - 1);
    std::memcpy(out.data(), text.data(), length);
    out[length] = '\0';
}

}  // namespace

BusCore::BusCore(BusSettings settings) : settings_(settings) {}

BusCore::~BusCore() { Stop(); }

std::int64_t BusCore::NextId() { return ++lastId_; }

// Strong guarantee: a topic is built whole before it enters the table, so a
// failed allocation leaves no half-made entry behind.
BusCore::Topic& BusCore::AcquireTopic(std::string_view name) {
    std::string key(name);
    if (const auto found = topics_.find(key); found != topics_.end()) return *found->second;
    auto topic = std::make_unique<Topic>();
    topic->name = std::make_shared<const std::string>(key);
    return *topics_.emplace(std::move(key), std::move(topic)).first->second;
}

void BusCore::ReleaseTopic(Topic& topic) noexcept {
    if (topic.publishers != 0 || !topic.subscribers.empty()) return;
    retiredPushed_ += topic.pushed.load(std::memory_order_relaxed);
    retiredRefused_ += topic.refused.load(std::memory_order_relaxed);
    topics_.erase(*topic.name);
}

// Called under the exclusive table lock as the subscriber leaves the tables;
// a wait already past the look-up counts its delivery in the totals itself.
void BusCore::Retire(Subscriber& subscriber) noexcept {
    std::lock_guard lock(subscriber.mutex);
    subscriber.retired = true;
    retiredDelivered_.fetch_add(subscriber.delivered, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Publishers

bool BusCore::OwnerAlive(OwnerId owner) const {
    return owner == kThisProcess || !ownerAlive_ || ownerAlive_(owner);
}

void BusCore::SetOwnerCheck(OwnerCheck alive) {
    std::lock_guard lock(tablesMutex_);
    ownerAlive_ = std::move(alive);
}

BusStatus BusCore::RegisterPublisher(OwnerId owner, std::string_view topic,
                                     std::int64_t& publisherId) {
    if (topic.empty()) return BusStatus::InvalidRequest;
    std::unique_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    // Checked under the lock that RemoveOwner takes: either the owner's
    // removal comes after this registration and takes it, or it is refused.
    if (!OwnerAlive(owner)) return BusStatus::UnknownId;
    Topic& entry = AcquireTopic(topic);
    const std::int64_t id = NextId();
    try {
        publishers_.emplace(id, detail::Publisher{owner, &entry});
    } catch (...) {
        ReleaseTopic(entry);  // drops a topic made just now for it
        throw;
    }
    ++entry.publishers;
    publisherId = id;
    lock.unlock();
    BUS_LOG(LogLevel::Debug, "Publisher {} registered for topic {}", publisherId, topic);
    return BusStatus::Ok;
}

BusStatus BusCore::UnregisterPublisher(std::int64_t publisherId) {
    std::unique_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = publishers_.find(publisherId);
    if (found == publishers_.end()) return BusStatus::UnknownId;
    Topic& topic = *found->second.topic;
    publishers_.erase(found);
    if (federation_) federation_->PublisherRemoved(publisherId);
    --topic.publishers;
    ReleaseTopic(topic);
    lock.unlock();
    BUS_LOG(LogLevel::Debug, "Publisher {} unregistered", publisherId);
    return BusStatus::Ok;
}

// ---------------------------------------------------------------------------
// Subscribers

BusStatus BusCore::RegisterSubscriber(OwnerId owner, std::string_view name,
                                      std::int64_t& registrationId) {
    if (name.empty()) return BusStatus::InvalidRequest;
    std::lock_guard lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    if (!OwnerAlive(owner)) return BusStatus::UnknownId;
    registrationId = NextId();
    pending_.emplace(registrationId, detail::PendingSubscriber{owner, std::string(name), {}});
    return BusStatus::Ok;
}

BusStatus BusCore::Subscribe(std::int64_t registrationId, std::string_view topic) {
    if (topic.empty()) return BusStatus::InvalidRequest;
    std::lock_guard lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = pending_.find(registrationId);
    if (found == pending_.end()) return BusStatus::UnknownId;
    found->second.topics.emplace(topic);
    return BusStatus::Ok;
}

BusStatus BusCore::FinishSubscriber(std::int64_t registrationId, bool activate,
                                    std::int64_t& subscriberId) {
    std::unique_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto registration = pending_.find(registrationId);
    if (registration == pending_.end()) return BusStatus::UnknownId;
    if (!activate) {
        pending_.erase(registration);
        subscriberId = -1;
        return BusStatus::Ok;
    }

    // Everything that allocates comes first, while the registration is still
    // pending and no topic points at the subscriber; linking it in afterwards
    // cannot fail. On a failure the topics made for it go again, and so does
    // the federation's interest in those it was announced for.
    const detail::PendingSubscriber& pending = registration->second;
    auto subscriber = std::make_shared<Subscriber>(registrationId, pending.owner, pending.name);
    std::size_t announced = 0;  // leading topics whose first subscriber this is, announced
    try {
        subscriber->topicNames.reserve(pending.topics.size());
        for (const std::string& name : pending.topics) {
            Topic& topic = AcquireTopic(name);
            subscriber->topicNames.push_back(topic.name);
            auto& list = topic.subscribers;
            if (list.size() == list.capacity())
                list.reserve(std::max<std::size_t>(2 * list.size(), 4));
        }
        if (federation_) {
            for (const auto& name : subscriber->topicNames) {
                if (topics_.find(*name)->second->subscribers.empty()) {
                    federation_->TopicInterest(*name, true);
                }
                ++announced;
            }
        }
        subscribers_.emplace(registrationId, subscriber);
    } catch (...) {
        for (std::size_t i = 0; i < announced; ++i) {
            const auto& name = subscriber->topicNames[i];
            if (topics_.find(*name)->second->subscribers.empty()) {
                federation_->TopicInterest(*name, false);
            }
        }
        for (const auto& name : subscriber->topicNames) ReleaseTopic(*topics_.find(*name)->second);
        throw;
    }
    for (const auto& name : subscriber->topicNames) {
        topics_.find(*name)->second->subscribers.push_back(subscriber.get());  // room reserved
    }
    pending_.erase(registration);
    subscriberId = registrationId;
    lock.unlock();
    BUS_LOG(LogLevel::Debug, "Subscriber {} ({}) activated with {} topics", subscriberId,
            subscriber->name, subscriber->topicNames.size());
    return BusStatus::Ok;
}

// Allocates nothing, so that an unregistration or an owner's removal always
// completes and always releases the subscriber's waits. Its counters move
// into the totals as it leaves.
void BusCore::UnlinkSubscriber(Subscriber& subscriber) noexcept {
    Retire(subscriber);
    for (const auto& name : subscriber.topicNames) {
        const auto topic = topics_.find(*name);
        if (topic == topics_.end()) continue;
        std::erase(topic->second->subscribers, &subscriber);
        if (federation_ && topic->second->subscribers.empty()) {
            federation_->TopicInterest(*name, false);  // allocates nothing
        }
        ReleaseTopic(*topic->second);
    }
}

std::shared_ptr<BusCore::Subscriber> BusCore::DetachSubscriber(std::int64_t subscriberId) {
    auto node = subscribers_.extract(subscriberId);
    if (node.empty()) return nullptr;
    std::shared_ptr<Subscriber> subscriber = std::move(node.mapped());
    UnlinkSubscriber(*subscriber);
    return subscriber;
}

BusStatus BusCore::UnregisterSubscriber(std::int64_t subscriberId) {
    std::shared_ptr<Subscriber> subscriber;
    {
        std::lock_guard lock(tablesMutex_);
        if (stopped_) return BusStatus::ServiceStopped;
        if (pending_.erase(subscriberId) != 0) return BusStatus::Ok;
        subscriber = DetachSubscriber(subscriberId);
    }
    if (!subscriber) return BusStatus::UnknownId;
    Close(*subscriber, BusStatus::UnknownId);
    BUS_LOG(LogLevel::Debug, "Subscriber {} unregistered", subscriberId);
    return BusStatus::Ok;
}

// ---------------------------------------------------------------------------
// Delivery

// Reserves a slot, with room for it, in the queue of every subscriber of
// `topic`. On a full queue it releases what it took and returns that
// subscriber; if a queue's room cannot grow, it releases them and throws.
BusCore::Subscriber* BusCore::ReserveAll(const Topic& topic) {
    const std::vector<Subscriber*>& subscribers = topic.subscribers;
    const auto undo = [&](std::size_t reservedCount) {
        for (std::size_t j = 0; j < reservedCount; ++j) {
            subscribers[j]->reserved.fetch_sub(1, std::memory_order_relaxed);
        }
    };
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        Subscriber& subscriber = *subscribers[i];
        const std::size_t slots = subscriber.reserved.fetch_add(1, std::memory_order_relaxed) + 1;
        if (slots > settings_.queueLimit) {
            undo(i + 1);
            return &subscriber;
        }
        if (subscriber.queue.Room() >= slots) continue;
        try {
            std::lock_guard queueLock(subscriber.mutex);
            subscriber.queue.Reserve(slots, settings_.queueLimit);
        } catch (...) {
            undo(i + 1);
            throw;
        }
    }
    return nullptr;
}

void BusCore::ReleaseAll(const Topic& topic) noexcept {
    for (Subscriber* subscriber : topic.subscribers) {
        subscriber->reserved.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Every queue has room for its reserved slot, so this cannot fail. A
// subscriber with nothing queued and a sink waiting gets the delivery handed
// to that sink at once; any other gets it queued for a blocked thread (or a
// later wait).
void BusCore::QueueAll(const Topic& topic, std::int64_t bundleId) noexcept {
    // The caller's shared lock keeps every subscriber in the list alive.
    for (Subscriber* subscriber : topic.subscribers) {
        bool handedOver = false;
        {
            std::lock_guard queueLock(subscriber->mutex);
            if (subscriber->queue.Empty() && HandOver(*subscriber, *topic.name, bundleId)) {
                handedOver = true;
                subscriber->reserved.fetch_sub(1, std::memory_order_relaxed);
                ++subscriber->delivered;
            } else {
                subscriber->queue.PushBack(detail::Delivery{topic.name.get(), bundleId});
            }
        }
        if (!handedOver) subscriber->ready.notify_one();
    }
}

BusStatus BusCore::Push(std::int64_t publisherId, std::int64_t bundleId) {
    std::shared_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = publishers_.find(publisherId);
    if (found == publishers_.end()) return BusStatus::UnknownId;
    const Topic& topic = *found->second.topic;

    // Reserve a slot, with room for it, in every queue first: if one is full,
    // nothing is queued anywhere.
    if (Subscriber* full = ReserveAll(topic)) {
        full->refused.fetch_add(1, std::memory_order_relaxed);
        topic.refused.fetch_add(1, std::memory_order_relaxed);
        BUS_LOG(LogLevel::Debug,
                "Push of bundle {} by publisher {} refused: queue of subscriber {} is full",
                bundleId, publisherId, full->id);
        return BusStatus::QueueFull;
    }
    // Then a place in the federation's outbound buffer, the last resource a
    // push needs: once it has one, the push cannot fail any more.
    if (federation_) {
        bool offered = false;
        try {
            offered = federation_->OfferOutbound(topic.name, publisherId, bundleId);
        } catch (...) {
            ReleaseAll(topic);
            throw;
        }
        if (!offered) {
            ReleaseAll(topic);
            topic.refused.fetch_add(1, std::memory_order_relaxed);
            BUS_LOG(LogLevel::Debug,
                    "Push of bundle {} by publisher {} refused: the federation's outbound buffer "
                    "is full",
                    bundleId, publisherId);
            return BusStatus::QueueFull;
        }
    }
    topic.pushed.fetch_add(1, std::memory_order_relaxed);
    QueueAll(topic, bundleId);
    return BusStatus::Ok;
}

BusStatus BusCore::DeliverRemote(const std::string& topicName, std::int64_t bundleId) {
    std::shared_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = topics_.find(topicName);
    if (found == topics_.end()) return BusStatus::Ok;
    const Topic& topic = *found->second;
    if (ReserveAll(topic) != nullptr) return BusStatus::QueueFull;
    QueueAll(topic, bundleId);
    return BusStatus::Ok;
}

void BusCore::SetFederationHooks(std::shared_ptr<FederationHooks> hooks) {
    std::lock_guard lock(tablesMutex_);
    federation_ = std::move(hooks);
}

std::shared_ptr<BusCore::Subscriber> BusCore::FindSubscriber(std::int64_t subscriberId,
                                                             BusStatus& status) const {
    std::shared_lock lock(tablesMutex_);
    if (stopped_) {
        status = BusStatus::ServiceStopped;
        return nullptr;
    }
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end()) {
        status = BusStatus::UnknownId;
        return nullptr;
    }
    return found->second;
}

BusStatus BusCore::Wait(OwnerId waiter, std::int64_t subscriberId, std::span<char> topic,
                        std::int64_t& bundleId) {
    std::shared_lock tables(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end()) return BusStatus::UnknownId;
    const std::shared_ptr<Subscriber> subscriber = found->second;

    // Linked in, and the waiter checked, under the tables' lock: a removal of
    // the waiter comes either before (refused here) or after (withdraws it).
    std::unique_lock lock(subscriber->mutex);
    if (!OwnerAlive(waiter)) return BusStatus::UnknownId;
    detail::PendingWait wait;
    wait.waiter = waiter;
    Link(*subscriber, wait);
    tables.unlock();
    subscriber->ready.wait(
        lock, [&] { return subscriber->closed || wait.withdrawn || !subscriber->queue.Empty(); });
    Unlink(*subscriber, wait);
    if (subscriber->closed) return subscriber->closeStatus;
    if (wait.withdrawn) {
        // A push may have woken this wait instead of a live one: pass it on.
        if (!subscriber->queue.Empty()) subscriber->ready.notify_one();
        return BusStatus::UnknownId;
    }
    const detail::Delivery delivery = subscriber->queue.PopFront();
    subscriber->reserved.fetch_sub(1, std::memory_order_relaxed);
    ++subscriber->delivered;
    if (subscriber->retired) retiredDelivered_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();

    // The topic text stays alive with the subscriber, which this wait holds.
    CopyTopic(*delivery.topic, topic);
    bundleId = delivery.bundleId;
    return BusStatus::Ok;
}

BusStatus BusCore::Wait(OwnerId waiter, std::int64_t subscriberId,
                        std::shared_ptr<WaitSink> sink) noexcept {
    std::shared_lock tables(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end()) return BusStatus::UnknownId;
    Subscriber& subscriber = *found->second;

    // Under the tables' lock, as for a blocked wait: a removal of the waiter
    // comes either before (refused here) or after (withdraws the sink).
    std::lock_guard lock(subscriber.mutex);
    if (!OwnerAlive(waiter)) return BusStatus::UnknownId;
    if (!subscriber.queue.Empty()) {
        const detail::Delivery& next = subscriber.queue.Front();
        if (sink->Deliver(*next.topic, next.bundleId)) {
            subscriber.queue.PopFront();
            subscriber.reserved.fetch_sub(1, std::memory_order_relaxed);
            ++subscriber.delivered;
        }
        return BusStatus::Ok;  // answered, or its caller is gone and takes nothing
    }
    PruneClosedSinks(subscriber);
    WaitSink& node = *sink;
    node.link.waiter = waiter;
    node.link.sink = &node;
    node.link.keep = std::move(sink);
    Link(subscriber, node.link);
    return BusStatus::Ok;
}

std::size_t BusCore::QueueLength(std::int64_t subscriberId) const {
    BusStatus status = BusStatus::Ok;
    const std::shared_ptr<Subscriber> subscriber = FindSubscriber(subscriberId, status);
    if (!subscriber) return 0;
    std::lock_guard lock(subscriber->mutex);
    return subscriber->queue.Size();
}

// ---------------------------------------------------------------------------
// Owners and shutdown

// Allocates nothing: it runs when a client has gone, often to release waits
// blocked on its behalf, and must not be stopped halfway by a failed
// allocation. The subscribers are closed under the tables' lock (the lock
// order of Push: tables, then subscriber) instead of being collected first.
void BusCore::RemoveOwner(OwnerId owner) {
    std::size_t publishersRemoved = 0;
    std::size_t subscribersRemoved = 0;
    {
        std::lock_guard lock(tablesMutex_);
        if (stopped_) return;
        for (auto it = publishers_.begin(); it != publishers_.end();) {
            if (it->second.owner != owner) {
                ++it;
                continue;
            }
            Topic& topic = *it->second.topic;
            if (federation_) federation_->PublisherRemoved(it->first);
            it = publishers_.erase(it);
            --topic.publishers;
            ReleaseTopic(topic);
            ++publishersRemoved;
        }
        std::erase_if(pending_, [owner](const auto& entry) { return entry.second.owner == owner; });
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            Subscriber& subscriber = *it->second;
            if (subscriber.owner != owner) {
                ++it;
                continue;
            }
            UnlinkSubscriber(subscriber);
            Close(subscriber, BusStatus::UnknownId);
            it = subscribers_.erase(it);
            ++subscribersRemoved;
        }
        // Its waits on subscribers of other clients end too: a delivery
        // taken for a process that is gone would be lost.
        for (const auto& [id, subscriber] : subscribers_) Withdraw(*subscriber, owner);
    }
    if (publishersRemoved != 0 || subscribersRemoved != 0) {
        BUS_LOG(LogLevel::Info, "Client {} gone: removed {} publishers and {} subscribers", owner,
                publishersRemoved, subscribersRemoved);
    }
}

bool BusCore::TablesConsistent() const {
    std::shared_lock lock(tablesMutex_);
    std::unordered_map<const Topic*, std::size_t> publishersOf;
    std::unordered_map<const Topic*, std::size_t> subscribersOf;
    for (const auto& [id, publisher] : publishers_) {
        const auto topic =
            publisher.topic == nullptr ? topics_.end() : topics_.find(*publisher.topic->name);
        if (topic == topics_.end() || topic->second.get() != publisher.topic) return false;
        ++publishersOf[publisher.topic];
    }
    for (const auto& [id, subscriber] : subscribers_) {
        if (!subscriber || subscriber->id != id || pending_.contains(id)) return false;
        for (const auto& name : subscriber->topicNames) {
            const auto topic = topics_.find(*name);
            if (topic == topics_.end() || topic->second->name != name) return false;
            const auto& list = topic->second->subscribers;
            if (std::count(list.begin(), list.end(), subscriber.get()) != 1) return false;
            ++subscribersOf[topic->second.get()];
        }
    }
    for (const auto& [name, topic] : topics_) {
        if (!topic || !topic->name || *topic->name != name) return false;
        if (topic->publishers == 0 && topic->subscribers.empty()) return false;  // should be gone
        if (topic->publishers != publishersOf[topic.get()]) return false;
        if (topic->subscribers.size() != subscribersOf[topic.get()]) return false;
    }
    return true;
}

void BusCore::Stop() {
    decltype(subscribers_) removed;
    {
        std::lock_guard lock(tablesMutex_);
        if (stopped_) return;
        stopped_ = true;
        for (const auto& [id, subscriber] : subscribers_) Retire(*subscriber);
        for (const auto& [name, topic] : topics_) {
            retiredPushed_ += topic->pushed.load(std::memory_order_relaxed);
            retiredRefused_ += topic->refused.load(std::memory_order_relaxed);
        }
        removed.swap(subscribers_);
        publishers_.clear();
        pending_.clear();
        topics_.clear();
    }
    for (const auto& [id, subscriber] : removed) Close(*subscriber, BusStatus::ServiceStopped);
}

}  // namespace message_bus::service
