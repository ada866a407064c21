#include "core/bus_core.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/service_log.h"

namespace message_bus::service {

using rux::logger::LogLevel;

namespace {

// Fails the subscriber's pending and later waits and drops its queue. Called
// once the subscriber is out of the tables, so no push can reach it.
void Close(detail::Subscriber& subscriber, BusStatus status) {
    {
        std::lock_guard lock(subscriber.mutex);
        subscriber.closed = true;
        subscriber.closeStatus = status;
        subscriber.queue.clear();
        subscriber.reserved.store(0, std::memory_order_relaxed);
    }
    subscriber.ready.notify_all();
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

BusCore::Topic& BusCore::AcquireTopic(std::string_view name) {
    auto [entry, inserted] = topics_.try_emplace(std::string(name));
    if (inserted) {
        entry->second = std::make_unique<Topic>();
        entry->second->name = std::make_shared<const std::string>(entry->first);
    }
    return *entry->second;
}

void BusCore::ReleaseTopic(Topic& topic) {
    if (topic.publishers == 0 && topic.subscribers.empty()) topics_.erase(*topic.name);
}

// ---------------------------------------------------------------------------
// Publishers

BusStatus BusCore::RegisterPublisher(OwnerId owner, std::string_view topic, std::int64_t& publisherId) {
    if (topic.empty()) return BusStatus::InvalidRequest;
    std::unique_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    Topic& entry = AcquireTopic(topic);
    publisherId = NextId();
    publishers_.emplace(publisherId, detail::Publisher{owner, &entry});
    ++entry.publishers;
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
    auto registration = pending_.extract(registrationId);
    if (registration.empty()) return BusStatus::UnknownId;
    if (!activate) {
        subscriberId = -1;
        return BusStatus::Ok;
    }
    detail::PendingSubscriber& pending = registration.mapped();
    auto subscriber =
        std::make_shared<Subscriber>(registrationId, pending.owner, std::move(pending.name));
    subscriber->topicNames.reserve(pending.topics.size());
    for (const std::string& name : pending.topics) {
        Topic& topic = AcquireTopic(name);
        topic.subscribers.push_back(subscriber.get());
        subscriber->topicNames.push_back(topic.name);
        if (federation_ && topic.subscribers.size() == 1) federation_->TopicInterest(name, true);
    }
    subscribers_.emplace(registrationId, subscriber);
    subscriberId = registrationId;
    lock.unlock();
    BUS_LOG(LogLevel::Debug, "Subscriber {} ({}) activated with {} topics", subscriberId,
            subscriber->name, subscriber->topicNames.size());
    return BusStatus::Ok;
}

std::shared_ptr<BusCore::Subscriber> BusCore::DetachSubscriber(std::int64_t subscriberId) {
    auto node = subscribers_.extract(subscriberId);
    if (node.empty()) return nullptr;
    std::shared_ptr<Subscriber> subscriber = std::move(node.mapped());
    for (const auto& name : subscriber->topicNames) {
        Topic& topic = *topics_.at(*name);
        std::erase(topic.subscribers, subscriber.get());
        if (federation_ && topic.subscribers.empty()) federation_->TopicInterest(*name, false);
        ReleaseTopic(topic);
    }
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

BusCore::Subscriber* BusCore::ReserveAll(const Topic& topic) {
    const std::vector<Subscriber*>& subscribers = topic.subscribers;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        if (subscribers[i]->reserved.fetch_add(1, std::memory_order_relaxed) >= settings_.queueLimit) {
            for (std::size_t j = 0; j <= i; ++j) {
                subscribers[j]->reserved.fetch_sub(1, std::memory_order_relaxed);
            }
            return subscribers[i];
        }
    }
    return nullptr;
}

void BusCore::ReleaseAll(const Topic& topic) {
    for (Subscriber* subscriber : topic.subscribers) {
        subscriber->reserved.fetch_sub(1, std::memory_order_relaxed);
    }
}

void BusCore::QueueAll(const Topic& topic, std::int64_t bundleId) {
    // The caller's shared lock keeps every subscriber in the list alive.
    for (Subscriber* subscriber : topic.subscribers) {
        {
            std::lock_guard queueLock(subscriber->mutex);
            subscriber->queue.push_back(detail::Delivery{topic.name.get(), bundleId});
        }
        subscriber->ready.notify_one();
    }
}

BusStatus BusCore::Push(std::int64_t publisherId, std::int64_t bundleId) {
    std::shared_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto found = publishers_.find(publisherId);
    if (found == publishers_.end()) return BusStatus::UnknownId;
    const Topic& topic = *found->second.topic;

    // Reserve a slot in every queue first: if one is full, nothing is queued.
    if (const Subscriber* full = ReserveAll(topic)) {
        BUS_LOG(LogLevel::Debug,
                "Push of bundle {} by publisher {} refused: queue of subscriber {} is full",
                bundleId, publisherId, full->id);
        return BusStatus::QueueFull;
    }
    // Then a place in the federation's outbound buffer, the last resource a
    // push needs: once it has one, the push cannot fail any more.
    if (federation_ && !federation_->OfferOutbound(topic.name, publisherId, bundleId)) {
        ReleaseAll(topic);
        BUS_LOG(LogLevel::Debug,
                "Push of bundle {} by publisher {} refused: the federation's outbound buffer is full",
                bundleId, publisherId);
        return BusStatus::QueueFull;
    }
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

BusStatus BusCore::Wait(std::int64_t subscriberId, std::span<char> topic, std::int64_t& bundleId) {
    BusStatus status = BusStatus::Ok;
    const std::shared_ptr<Subscriber> subscriber = FindSubscriber(subscriberId, status);
    if (!subscriber) return status;

    std::unique_lock lock(subscriber->mutex);
    subscriber->ready.wait(lock, [&] { return subscriber->closed || !subscriber->queue.empty(); });
    if (subscriber->closed) return subscriber->closeStatus;
    const detail::Delivery delivery = subscriber->queue.front();
    subscriber->queue.pop_front();
    subscriber->reserved.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();

    // The topic text stays alive with the subscriber, which this wait holds.
    CopyTopic(*delivery.topic, topic);
    bundleId = delivery.bundleId;
    return BusStatus::Ok;
}

std::size_t BusCore::QueueLength(std::int64_t subscriberId) const {
    BusStatus status = BusStatus::Ok;
    const std::shared_ptr<Subscriber> subscriber = FindSubscriber(subscriberId, status);
    if (!subscriber) return 0;
    std::lock_guard lock(subscriber->mutex);
    return subscriber->queue.size();
}

// ---------------------------------------------------------------------------
// Owners and shutdown

void BusCore::RemoveOwner(OwnerId owner) {
    std::vector<std::shared_ptr<Subscriber>> removed;
    std::size_t publishersRemoved = 0;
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
        std::vector<std::int64_t> ids;
        for (const auto& [id, subscriber] : subscribers_) {
            if (subscriber->owner == owner) ids.push_back(id);
        }
        for (const std::int64_t id : ids) removed.push_back(DetachSubscriber(id));
    }
    for (const auto& subscriber : removed) Close(*subscriber, BusStatus::UnknownId);
    if (publishersRemoved != 0 || !removed.empty()) {
        BUS_LOG(LogLevel::Info, "Client {} gone: removed {} publishers and {} subscribers", owner,
                publishersRemoved, removed.size());
    }
}

void BusCore::Stop() {
    decltype(subscribers_) removed;
    {
        std::lock_guard lock(tablesMutex_);
        if (stopped_) return;
        stopped_ = true;
        removed.swap(subscribers_);
        publishers_.clear();
        pending_.clear();
        topics_.clear();
    }
    for (const auto& [id, subscriber] : removed) Close(*subscriber, BusStatus::ServiceStopped);
}

}  // namespace message_bus::service
