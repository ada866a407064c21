// The records the bus core keeps: topics, publishers, pending subscriber
// registrations and active subscribers with their delivery queues.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/bus_status.h"
#include "core/delivery_queue.h"

namespace message_bus::service {

class WaitSink;

// The client process a registration belongs to (the platform's peer id).
using OwnerId = std::uint64_t;
inline constexpr OwnerId kThisProcess = 0;

namespace detail {

struct Subscriber;

// A topic that some publisher or active subscriber uses; dropped when the
// last of them goes. Its name is shared with the subscribers of the topic so
// that their queued deliveries can point at it.
struct Topic {
    std::shared_ptr<const std::string> name;
    std::vector<Subscriber*> subscribers;  // active subscribers, owned by the subscriber table
    std::size_t publishers = 0;

    // Counted by pushes, which see the topic as const under the shared table
    // lock; on a cache line of their own so as not to slow the readers of
    // the fields above.
    alignas(64) mutable std::atomic<std::uint64_t> pushed{0};
    mutable std::atomic<std::uint64_t> refused{0};
};

struct Publisher {
    OwnerId owner;
    Topic* topic;
};

struct PendingSubscriber {
    OwnerId owner;
    std::string name;
    std::set<std::string> topics;
};

// A wait on a subscriber, linked into the subscriber's list for as long as
// it waits, so that it can be withdrawn when its client goes. Either a
// thread blocked in Wait (the node lives on its stack) or a WaitSink (the
// node lives in the sink, which the list keeps alive): linking allocates
// nothing either way.
struct PendingWait {
    OwnerId waiter = 0;
    bool withdrawn = false;
    PendingWait* previous = nullptr;
    PendingWait* next = nullptr;
    WaitSink* sink = nullptr;        // answered by whoever has its outcome
    std::shared_ptr<WaitSink> keep;  // the sink, while linked
};

// An active subscriber. Shared between the subscriber table and the waits
// blocked on it, so that a wait can finish after unregistration.
struct Subscriber {
    Subscriber(std::int64_t subscriberId, OwnerId ownerId, std::string subscriberName)
        : id(subscriberId), owner(ownerId), name(std::move(subscriberName)) {}

    const std::int64_t id;
    const OwnerId owner;
    const std::string name;
    std::vector<std::shared_ptr<const std::string>> topicNames;  // written before activation

    // Deliveries queued plus those that pushes in flight have reserved; a
    // push reserves a slot in every queue of its topic before it queues into
    // any of them, which makes an overflow refuse the push as a whole. The
    // queue always has room for this many deliveries.
    std::atomic<std::size_t> reserved{0};
    std::atomic<std::uint64_t> refused{0};  // pushes refused because this queue was full

    std::mutex mutex;  // guards the fields below
    std::condition_variable ready;
    DeliveryQueue queue;
    PendingWait* waits = nullptr;  // the waits blocked on it
    std::uint64_t delivered = 0;   // deliveries taken by Wait
    bool retired = false;          // out of the tables: `delivered` is in the core's totals
    bool closed = false;
    BusStatus closeStatus = BusStatus::Ok;  // why waits fail once closed
};

}  // namespace detail
}  // namespace message_bus::service
