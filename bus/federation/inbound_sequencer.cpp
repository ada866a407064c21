#include "federation/inbound_sequencer.h"

#include <algorithm>
#include <functional>

namespace message_bus::federation {

InboundSequencer::InboundSequencer(std::chrono::milliseconds gapTimeout)
    : gapTimeout_(gapTimeout) {}

std::size_t InboundSequencer::KeyHash::operator()(const StreamKey& key) const {
    std::size_t hash = std::hash<std::string>()(key.originHost);
    hash ^= std::hash<std::uint64_t>()(key.run) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    hash ^= std::hash<std::int64_t>()(key.publisherId) + 0x9e3779b97f4a7c15ull + (hash << 6) +
            (hash >> 2);
    return hash;
}

Verdict InboundSequencer::Classify(const StreamKey& key, std::uint64_t sequence,
                                   std::uint64_t oldest, Clock::time_point now,
                                   std::uint64_t& skipped) {
    skipped = 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t start = std::min(sequence, std::max<std::uint64_t>(oldest, 1)) - 1;
    auto found = streams_.find(key);
    if (found == streams_.end()) {
        // The first bundle seen of a stream starts it (the subscription may
        // have begun in the middle of it), unless older ones may still come
        // after it; later ones wait behind them.
        State fresh;
        fresh.last = start;
        fresh.settling = now < settleUntil_;
        found = streams_.emplace(key, fresh).first;
    }
    State& state = found->second;
    state.lastSeen = now;
    if (state.settling) {
        state.last = std::min(state.last, start);
        if (now < settleUntil_) return Verdict::Hold;
        state.settling = false;
    }
    if (sequence <= state.last) return Verdict::Duplicate;
    if (sequence == state.last + 1) {
        // The awaited bundle is here, even if the queues refuse it for now.
        state.gapOpen = false;
        return Verdict::Deliver;
    }
    if (!state.gapOpen) {
        state.gapOpen = true;
        state.gapSince = now;
        return Verdict::Hold;
    }
    if (now - state.gapSince < gapTimeout_) return Verdict::Hold;
    skipped = sequence - state.last - 1;
    return Verdict::Deliver;
}

void InboundSequencer::Settle(Clock::time_point until) {
    std::lock_guard lock(mutex_);
    settleUntil_ = std::max(settleUntil_, until);
}

void InboundSequencer::Delivered(const StreamKey& key, std::uint64_t sequence,
                                 Clock::time_point now) {
    std::lock_guard lock(mutex_);
    State& state = streams_[key];
    if (sequence > state.last) state.last = sequence;
    state.gapOpen = false;
    state.lastSeen = now;
}

void InboundSequencer::Forget(const StreamKey& key) {
    std::lock_guard lock(mutex_);
    streams_.erase(key);
}

void InboundSequencer::Prune(Clock::time_point now, std::chrono::seconds idle) {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.lastSeen > idle; });
}

std::size_t InboundSequencer::Streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

}  // namespace message_bus::federation
