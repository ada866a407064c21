// Decides, per stream of bundles (one publisher of one run of one origin
// host), whether a bundle that arrived is the next one to deliver, one
// already delivered (a redelivery or a republished copy), or one that came
// ahead of a bundle still missing. Bundles are numbered from 1 by their
// origin; a bundle ahead of a gap is held (redelivered later) until the gap
// fills, so each publisher's bundles reach subscribers in order. A gap that
// stays open for `gapTimeout` (its bundles were lost at the origin) is given
// up and the stream goes on.
//
// Safe for concurrent callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace message_bus::federation {

struct StreamKey {
    std::string originHost;
    std::uint64_t run = 0;
    std::int64_t publisherId = 0;
    bool operator==(const StreamKey&) const = default;
};

enum class Verdict {
    Deliver,    // the next bundle of its stream (or the first one seen)
    Duplicate,  // delivered before: drop it
    Hold,       // ahead of a missing bundle: take it later
};

class InboundSequencer {
public:
    using Clock = std::chrono::steady_clock;

    explicit InboundSequencer(std::chrono::milliseconds gapTimeout);

    // What to do with bundle `sequence` of `key` now; `oldest` is the
    // stream's oldest bundle that may still come after this one (see
    // FederatedMessage). Deliver after a gap given up sets `skipped` to the
    // number of bundles given up.
    Verdict Classify(const StreamKey& key, std::uint64_t sequence, std::uint64_t oldest,
                     Clock::time_point now, std::uint64_t& skipped);

    // Streams first met before `until` settle until then: their bundles are
    // held, and each starts at the lowest sequence that came meanwhile. After
    // a lost connection, bundles sent during the loss come again only later,
    // behind newer ones.
    void Settle(Clock::time_point until);

    // Bundle `sequence` of `key` was queued for the local subscribers.
    void Delivered(const StreamKey& key, std::uint64_t sequence, Clock::time_point now);

    // Forgets the stream of `key`: its topic's consumer went, and the next
    // one may start anywhere in it.
    void Forget(const StreamKey& key);

    // Forgets streams that saw nothing for `idle`: their bundles are long
    // acknowledged and will not come again.
    void Prune(Clock::time_point now, std::chrono::seconds idle);

    std::size_t Streams() const;

private:
    struct KeyHash {
        std::size_t operator()(const StreamKey& key) const;
    };
    struct State {
        std::uint64_t last = 0;  // highest sequence delivered
        bool gapOpen = false;
        Clock::time_point gapSince{};
        Clock::time_point lastSeen{};
        bool settling = false;  // met while settling: `last` is provisional
    };

    const std::chrono::milliseconds gapTimeout_;
    mutable std::mutex mutex_;
    Clock::time_point settleUntil_{};
    std::unordered_map<StreamKey, State, KeyHash> streams_;
};

}  // namespace message_bus::federation
