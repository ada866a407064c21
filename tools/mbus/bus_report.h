// What the introspection commands learn from the bus service, independent of
// how it is printed (tables for people, JSON for scripts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mbus {

// The bus's link to other buses. The service reports only whether it is
// federated; a federated bus fills this in, an unfederated one leaves the
// report's `federation` empty, which prints as null.
struct FederationReport {
    std::string state;
};

struct StatReport {
    double uptimeSeconds = 0;
    std::uint64_t connections = 0;
    std::uint64_t clients = 0;
    std::uint64_t publishers = 0;
    std::uint64_t subscribers = 0;
    std::uint64_t topics = 0;
    std::uint64_t pushed = 0;
    std::uint64_t delivered = 0;
    std::uint64_t refused = 0;
    std::uint64_t queued = 0;
    std::uint64_t queueLimit = 0;
    std::optional<FederationReport> federation;
};

struct TopicReport {
    std::string topic;
    std::uint64_t publishers = 0;
    std::uint64_t subscribers = 0;
    std::uint64_t pushed = 0;
    std::uint64_t refused = 0;
};

struct SubscriberReport {
    std::int64_t id = 0;
    std::string name;
    std::int64_t pid = 0;  // 0: unknown
    std::vector<std::string> topics;
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    std::uint64_t refused = 0;
};

}  // namespace mbus
