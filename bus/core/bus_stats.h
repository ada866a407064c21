// What the bus core reports about itself to the insight interface and
// the metrics exporter. Every figure is read under the core's table lock, but
// counters keep moving meanwhile: a report is a picture, not a transaction.
//
// Counters only grow while the service runs. Those of a topic or subscriber
// that goes away are kept in the totals, so a total never falls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bus_entries.h"

namespace message_bus::service {

struct BusTotals {
    std::chrono::steady_clock::duration uptime{};
    std::uint64_t publishers = 0;   // registered publishers
    std::uint64_t subscribers = 0;  // active subscribers
    std::uint64_t topics = 0;       // topics some publisher or active subscriber uses
    std::uint64_t pushed = 0;       // bundles accepted by Push
    std::uint64_t delivered = 0;    // deliveries taken by Wait
    std::uint64_t refused = 0;      // pushes refused because a queue was full
    std::uint64_t queued = 0;       // deliveries waiting in all queues now
    std::uint64_t queueLimit = 0;
};

struct TopicStats {
    std::string name;
    std::uint64_t publishers = 0;
    std::uint64_t subscribers = 0;
    std::uint64_t pushed = 0;   // bundles accepted on the topic
    std::uint64_t refused = 0;  // pushes on the topic refused for a full queue
};

struct SubscriberStats {
    std::int64_t id = 0;
    OwnerId owner = 0;
    std::string name;
    std::vector<std::string> topics;  // ascending
    std::uint64_t queued = 0;         // deliveries waiting now
    std::uint64_t delivered = 0;      // deliveries taken by Wait
    std::uint64_t refused = 0;        // pushes refused because this queue was full
};

// Everything at once, topics ascending by name, subscribers by id.
struct BusSnapshot {
    BusTotals totals;
    std::vector<TopicStats> topics;
    std::vector<SubscriberStats> subscribers;
};

}  // namespace message_bus::service
