// Decides, per stream of bundles (one publisher of one run of one origin
// host), whether a bundle that arrived is the next one to deliver, one
// already delivered (a redelivery or a republished copy), or one that came
// ahead of a bundle still missing. Bundles are numbered from 1 by their
// origin; a bundle ahead of a gap is held (redelivered later) until the gap
// fills, so each publisher's bundles reach subscribers in order. A gap that
// stays open for `gapTimeout` with nothing of its stream delivered (its
// bundles were lost at the origin or expired from the stream) is given up
// and the stream goes on past it.
//
// Outside input may name any stream and any sequence, so neither may cost
// real bundles: a stream remembers exactly which bundles it delivered (all
// up to `last`, and a few runs past gaps given up), so a bundle far ahead
// that was given up to does not make the real ones that come after it
// duplicates: they are delivered, in order among themselves. Only when more
// than kMaxRunsAhead runs are past a gap are the lowest two joined, and the
// bundles between them given up. The number of streams is bounded: past
// `maxStreams`, the one seen longest ago is forgotten.
//
// Safe for concurrent callers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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

inline constexpr std::size_t kDefaultMaxStreams = 65536;

class InboundSequencer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxRunsAhead = 3;

    explicit InboundSequencer(std::chrono::milliseconds gapTimeout,
                              std::size_t maxStreams = kDefaultMaxStreams);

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

    // Whether bundle `sequence` of `key` was queued before; changes nothing.
    bool WasDelivered(const StreamKey& key, std::uint64_t sequence) const;

    // Forgets the stream of `key`: its topic's consumer went, and the next
    // one may start anywhere in it.
    void Forget(const StreamKey& key);

    // Forgets streams that saw nothing for `idle`: their bundles are long
    // acknowledged and will not come again.
    void Prune(Clock::time_point now, std::chrono::seconds idle);

    std::size_t Streams() const;
    // Streams forgotten to keep within `maxStreams`.
    std::uint64_t Evicted() const;

private:
    struct KeyHash {
        std::size_t operator()(const StreamKey& key) const;
    };
    // Bundles first to last, all delivered.
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    struct State {
        std::uint64_t last = 0;  // every bundle up to this one delivered or given up
        std::array<Run, kMaxRunsAhead> ahead{};  // past gaps given up, in order
        std::size_t runsAhead = 0;
        bool gapOpen = false;
        Clock::time_point gapSince{};
        Clock::time_point lastSeen{};
        bool settling = false;  // met while settling: `last` is provisional
        std::list<const StreamKey*>::iterator age;
    };
    // The state of `key`, made (forgetting the stream seen longest ago when
    // full) if new; either way it becomes the one seen last.
    State& Find(const StreamKey& key, bool& made);
    // Forgets a stream; every removal goes through here, so that the list
    // by age holds exactly the streams kept.
    void Forget(std::unordered_map<StreamKey, State, KeyHash>::iterator stream);
    static bool WasDelivered(const State& state, std::uint64_t sequence);
    static bool IsNext(const State& state, std::uint64_t sequence);
    static void Record(State& state, std::uint64_t sequence);

    const std::chrono::milliseconds gapTimeout_;
    const std::size_t maxStreams_;
    mutable std::mutex mutex_;
    Clock::time_point settleUntil_{};
    std::unordered_map<StreamKey, State, KeyHash> streams_;
    std::list<const StreamKey*> byAge_;  // seen last first
    std::uint64_t evicted_ = 0;
};

}  // namespace message_bus::federation
