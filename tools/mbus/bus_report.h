// What the insight commands learn from the bus service, independent of
// how it is printed (tables for people, JSON for scripts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mbus {

// The bus's link to the buses of other hosts; an unfederated bus leaves the
// report's `federation` empty, which prints as null.
struct FederationReport {
    std::string state;  // "connecting", "up", "down" or "refused"
    std::string hostName;
    std::uint64_t run = 0;          // this start of the daemon
    std::uint64_t buffered = 0;     // pushed here, not yet stored by the federation
    std::uint64_t sent = 0;         // stored by the federation
    std::uint64_t received = 0;     // from other hosts, queued here
    std::uint64_t duplicates = 0;   // redeliveries and republished copies dropped
    std::uint64_t undecodable = 0;  // foreign, garbled or forged messages dropped
    // Losses the federation could not prevent, each also in the daemon's log.
    std::uint64_t lostInbound = 0;   // bundles of other hosts that never came
    std::uint64_t lostOutbound = 0;  // accepted here, never stored by the federation
    std::uint64_t streamsLost = 0;   // times the stream was found gone and made again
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
