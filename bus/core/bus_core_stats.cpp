// The read-only reports of the bus core. They take the table lock shared, so
// pushes go on meanwhile; a subscriber's queue and delivery count are read
// under that subscriber's own lock, in the same order as Push takes them.
#include <algorithm>
#include <mutex>

#include "core/bus_core.h"

namespace message_bus::service {

namespace {

// Reports copy figures out of the tables without changing them. FillTopic and FillStats each copy
// one record. Totals adds the counters of live topics and subscribers to the retired ones.
// Snapshot combines Totals with full lists. NextTopic, NextSubscriber and NextTopicOf page by
// cursor, one entry per call, and keep no state between calls.
void FillTopic(const detail::Topic& topic, TopicStats& stats) {
    stats.name = *topic.name;
    stats.publishers = topic.publishers;
    stats.subscribers = topic.subscribers.size();
    stats.pushed = topic.pushed.load(std::memory_order_relaxed);
    stats.refused = topic.refused.load(std::memory_order_relaxed);
}

}  // namespace

// `refused` is atomic and read without the lock; queue size and `delivered` change under the
// subscriber's mutex, so they are read under it.
void BusCore::FillStats(Subscriber& subscriber, SubscriberStats& stats) const {
    stats.id = subscriber.id;
    stats.owner = subscriber.owner;
    stats.name = subscriber.name;
    stats.refused = subscriber.refused.load(std::memory_order_relaxed);
    std::lock_guard lock(subscriber.mutex);
    stats.queued = subscriber.queue.Size();
    stats.delivered = subscriber.delivered;
}

BusTotals BusCore::Totals() const {
    BusTotals totals;
    // Uptime needs no lock, so it is taken before the table lock.
    totals.uptime = std::chrono::steady_clock::now() - started_;
    totals.queueLimit = settings_.queueLimit;
    std::shared_lock lock(tablesMutex_);
    totals.publishers = publishers_.size();
    totals.subscribers = subscribers_.size();
    totals.topics = topics_.size();
    // Pushed and refused totals start from the retired counts and add each live topic's, so a
    // topic dropped between reports does not lower them.
    totals.pushed = retiredPushed_;
    totals.refused = retiredRefused_;
    for (const auto& [name, topic] : topics_) {
        totals.pushed += topic->pushed.load(std::memory_order_relaxed);
        totals.refused += topic->refused.load(std::memory_order_relaxed);
    }
    // Retiring takes the exclusive lock, so no subscriber moves from the live
    // ones below into the retired count while this runs.
    totals.delivered = retiredDelivered_.load(std::memory_order_relaxed);
    for (const auto& [id, subscriber] : subscribers_) {
        std::lock_guard queueLock(subscriber->mutex);
        totals.queued += subscriber->queue.Size();
        totals.delivered += subscriber->delivered;
    }
    return totals;
}

BusSnapshot BusCore::Snapshot() const {
    BusSnapshot snapshot;
    // Totals takes and releases its own shared lock, so a registration in between can make
    // `totals.subscribers` differ from the length of the list below.
    snapshot.totals = Totals();
    std::shared_lock lock(tablesMutex_);
    snapshot.topics.reserve(topics_.size());
    for (const auto& [name, topic] : topics_) FillTopic(*topic, snapshot.topics.emplace_back());
    snapshot.subscribers.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) {
        SubscriberStats& stats = snapshot.subscribers.emplace_back();
        FillStats(*subscriber, stats);
        for (const auto& topic : subscriber->topicNames) stats.topics.push_back(*topic);
    }
    // The entries own copies of their strings, so sorting needs no lock.
    lock.unlock();
    std::ranges::sort(snapshot.topics, {}, &TopicStats::name);
    std::ranges::sort(snapshot.subscribers, {}, &SubscriberStats::id);
    return snapshot;
}

bool BusCore::NextTopic(std::string_view after, TopicStats& stats) const {
    std::shared_lock lock(tablesMutex_);
    const Topic* next = nullptr;
    for (const auto& [name, topic] : topics_) {
        // A linear scan for the smallest name above the cursor, since the map is unordered. With
        // topics "c", "a", "b" and `after` "a", the result is "b". A topic added below the cursor
        // between calls is skipped.
        if (name > after && (next == nullptr || name < *next->name)) {
            next = topic.get();
        }
    }
    if (next == nullptr) return false;
    FillTopic(*next, stats);
    return true;
}

bool BusCore::NextSubscriber(std::int64_t afterId, SubscriberStats& stats) const {
    std::shared_lock lock(tablesMutex_);
    Subscriber* next = nullptr;
    for (const auto& [id, subscriber] : subscribers_) {
        // The same scan by id. Each call costs one pass over all active subscribers.
        if (id > afterId && (next == nullptr || id < next->id)) next = subscriber.get();
    }
    if (next == nullptr) return false;
    FillStats(*next, stats);
    // FillStats leaves `topics` alone, so a reused `stats` could still hold an earlier
    // subscriber's topics.
    stats.topics.clear();
    return true;
}

BusStatus BusCore::NextTopicOf(std::int64_t subscriberId, std::string_view after,
                               std::string& topic, bool& found) const {
    std::shared_lock lock(tablesMutex_);
    if (stopped_) return BusStatus::ServiceStopped;
    const auto entry = subscribers_.find(subscriberId);
    if (entry == subscribers_.end()) return BusStatus::UnknownId;
    // Written once, in ascending order, before the subscriber was activated.
    const auto& names = entry->second->topicNames;
    // upper_bound relies on `topicNames` being ascending. With names "a", "b", "d", an `after` of
    // "b" or "c" yields "d", and "d" yields none.
    const auto next = after.empty()
                          ? names.begin()
                          : std::ranges::upper_bound(names, after, {}, [](const auto& name) {
                                return std::string_view(*name);
                            });
    found = next != names.end();
    // The text is copied while the lock still keeps the subscriber alive.
    if (found) topic = **next;
    return BusStatus::Ok;
}

}  // namespace message_bus::service
