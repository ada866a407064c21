/*
 * Sorts each arriving bundle of a stream, keyed by origin host, run and publisher, into deliver,
 * duplicate or hold, all under one mutex. Classify only judges; the caller reports a bundle with
 * Delivered once it is queued, and only then does Record extend what counts as delivered. Each
 * stream keeps `last`, below which everything is delivered or given up, plus up to kMaxRunsAhead
 * ordered runs past gaps given up. Find keeps `byAge_` in order of use, so the stream seen longest
 * ago is the one evicted when the map is full.
 */
#include "federation/inbound_sequencer.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace message_bus::federation {

InboundSequencer::InboundSequencer(std::chrono::milliseconds gapTimeout, std::size_t maxStreams)
    : gapTimeout_(gapTimeout), maxStreams_(std::max<std::size_t>(maxStreams, 1)) {}

std::size_t InboundSequencer::KeyHash::operator()(const StreamKey& key) const {
    std::size_t hash = std::hash<std::string>()(key.originHost);
    // Each field is mixed into the running hash, so keys that differ only in run or publisher
    // still spread apart.
    hash ^= std::hash<std::uint64_t>()(key.run) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    hash ^= std::hash<std::int64_t>()(key.publisherId) + 0x9e3779b97f4a7c15ull + (hash << 6) +
            (hash >> 2);
    return hash;
}

InboundSequencer::State& InboundSequencer::Find(const StreamKey& key, bool& made) {
    auto found = streams_.find(key);
    made = found == streams_.end();
    if (made) {
        if (streams_.size() >= maxStreams_) {
            // Evicting before emplacing keeps the map at `maxStreams_`; the evicted stream starts
            // afresh if it comes again.
            Forget(streams_.find(*byAge_.back()));
            ++evicted_;
        }
        found = streams_.emplace(key, State{}).first;
        // The list holds a pointer to the map's key, which stays valid through rehashing; `age`
        // lets Forget and the splice below reach its node in constant time.
        byAge_.push_front(&found->first);
        found->second.age = byAge_.begin();
    } else {
        // A known stream moves to the front as the one seen last.
        byAge_.splice(byAge_.begin(), byAge_, found->second.age);
    }
    return found->second;
}

void InboundSequencer::Forget(std::unordered_map<StreamKey, State, KeyHash>::iterator stream) {
    byAge_.erase(stream->second.age);
    streams_.erase(stream);
}

bool InboundSequencer::WasDelivered(const State& state, std::uint64_t sequence) {
    // Sequences up to `last` count as delivered even when they were given up, so a late copy is
    // dropped.
    if (sequence <= state.last) return true;
    for (std::size_t i = 0; i < state.runsAhead; ++i) {
        if (state.ahead[i].first <= sequence && sequence <= state.ahead[i].last) return true;
    }
    return false;
}

bool InboundSequencer::IsNext(const State& state, std::uint64_t sequence) {
    if (sequence == state.last + 1) return true;
    for (std::size_t i = 0; i < state.runsAhead; ++i) {
        if (sequence == state.ahead[i].last + 1) return true;
    }
    return false;
}

void InboundSequencer::Record(State& state, std::uint64_t sequence) {
    if (WasDelivered(state, sequence)) return;
    auto* const runs = state.ahead.data();
    std::size_t& count = state.runsAhead;
    if (sequence == state.last + 1) {
        state.last = sequence;
    } else {
        bool extended = false;
        for (std::size_t i = 0; i < count && !extended; ++i) {
            if (sequence == runs[i].last + 1) {
                runs[i].last = sequence;
                extended = true;
            }
        }
        if (!extended) {
            // Past a gap given up: a run of its own, in order. With too many,
            // the lowest joins what is delivered from the start, its gap given up.
            if (count == kMaxRunsAhead) {
                // With all runs in use, the lowest one is folded into `last`, giving up the gap
                // beneath it to make room.
                state.last = runs[0].last;
                std::copy(runs + 1, runs + count, runs);
                --count;
            }
            std::size_t at = count;
            // Shifts larger runs up so the new one lands in order of `first`.
            while (at > 0 && runs[at - 1].first > sequence) {
                runs[at] = runs[at - 1];
                --at;
            }
            runs[at] = {sequence, sequence};
            ++count;
        }
    }
    // Runs that now touch what comes before them join it.
    while (count > 0 && runs[0].first <= state.last + 1) {
        state.last = std::max(state.last, runs[0].last);
        std::copy(runs + 1, runs + count, runs);
        --count;
    }
    for (std::size_t i = 0; i + 1 < count;) {
        if (runs[i + 1].first <= runs[i].last + 1) {
            runs[i].last = std::max(runs[i].last, runs[i + 1].last);
            std::copy(runs + i + 2, runs + count, runs + i + 1);
            --count;
        } else {
            ++i;
        }
    }
}

Verdict InboundSequencer::Classify(const StreamKey& key, std::uint64_t sequence,
                                   std::uint64_t oldest, Clock::time_point now,
                                   std::uint64_t& skipped) {
    skipped = 0;
    std::lock_guard lock(mutex_);
    // Example: sequence 10 with oldest 4 gives start 3, so bundle 4 is awaited next; oldest 0
    // counts as 1.
    const std::uint64_t start = std::min(sequence, std::max<std::uint64_t>(oldest, 1)) - 1;
    bool made = false;
    State& state = Find(key, made);
    if (made) {
        // The first bundle seen of a stream starts it (the subscription may
        // have begun in the middle of it), unless older ones may still come
        // after it; later ones wait behind them.
        state.last = start;
        state.settling = now < settleUntil_;
    }
    state.lastSeen = now;
    if (state.settling) {
        // While settling, `last` only falls, so the stream starts at the lowest sequence seen
        // during the settle.
        state.last = std::min(state.last, start);
        if (now < settleUntil_) return Verdict::Hold;
        state.settling = false;
    }
    if (WasDelivered(state, sequence)) return Verdict::Duplicate;
    if (IsNext(state, sequence)) {
        // The awaited bundle is here, even if the queues refuse it for now.
        state.gapOpen = false;
        return Verdict::Deliver;
    }
    // The first held bundle starts the gap's clock; later ones wait for it to run out.
    if (!state.gapOpen) {
        state.gapOpen = true;
        state.gapSince = now;
        return Verdict::Hold;
    }
    if (now - state.gapSince < gapTimeout_) return Verdict::Hold;
    std::uint64_t below = state.last;
    for (std::size_t i = 0; i < state.runsAhead; ++i) {
        // Runs are ordered, so `below` ends as the highest delivered sequence under this one.
        // Example: last 5, run 20..22 and sequence 12 give below 5 and skipped 6.
        if (state.ahead[i].last < sequence) below = state.ahead[i].last;
    }
    skipped = sequence - below - 1;
    return Verdict::Deliver;
}

void InboundSequencer::Settle(Clock::time_point until) {
    std::lock_guard lock(mutex_);
    // Taking the later time keeps a shorter settle from cutting a longer one short.
    settleUntil_ = std::max(settleUntil_, until);
}

void InboundSequencer::Delivered(const StreamKey& key, std::uint64_t sequence,
                                 Clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool made = false;
    State& state = Find(key, made);
    Record(state, sequence);
    // Progress closes the gap, so the next held bundle starts a fresh gap timeout.
    state.gapOpen = false;
    state.lastSeen = now;
}

bool InboundSequencer::WasDelivered(const StreamKey& key, std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(key);
    // A settling stream's `last` is provisional, so it reports nothing as delivered yet.
    return found != streams_.end() && !found->second.settling &&
           WasDelivered(found->second, sequence);
}

void InboundSequencer::Forget(const StreamKey& key) {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(key);
    if (found != streams_.end()) Forget(found);
}

void InboundSequencer::Prune(Clock::time_point now, std::chrono::seconds idle) {
    std::lock_guard lock(mutex_);
    for (auto stream = streams_.begin(); stream != streams_.end();) {
        // The next iterator is taken first because Forget erases the current one.
        const auto next = std::next(stream);
        if (now - stream->second.lastSeen > idle) Forget(stream);
        stream = next;
    }
}

std::size_t InboundSequencer::Streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::uint64_t InboundSequencer::Evicted() const {
    std::lock_guard lock(mutex_);
    return evicted_;
}

}  // namespace message_bus::federation
