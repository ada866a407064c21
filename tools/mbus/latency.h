// Push-to-delivery latency of the demo in fixed memory, whatever the number
// of bundles: push times live in a ring of recent bundles, and each
// subscriber keeps a uniform random sample of its latencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mbus {

using LatencyClock = std::chrono::steady_clock;

// When each of the most recent bundles was pushed. Bundle ids are pushed in
// rising order; a delivery that arrives after its slot went to a later
// bundle finds nothing. One thread records, any thread may look up.
class PushTimes {
public:
    explicit PushTimes(std::size_t slots)
        : slots_(std::make_unique<Slot[]>(std::max<std::size_t>(slots, 1))),
          count_(std::max<std::size_t>(slots, 1)) {}

    void Record(long bundleId, LatencyClock::time_point at) {
        Slot& slot = slots_[SlotOf(bundleId)];
        // The id is withdrawn while the time changes, so a reader that sees
        // the same id before and after its read of the time has that id's time.
        slot.id.store(kNone);
        slot.at.store(at.time_since_epoch().count());
        slot.id.store(bundleId);
    }

    std::optional<LatencyClock::time_point> Find(long bundleId) const {
        const Slot& slot = slots_[SlotOf(bundleId)];
        if (slot.id.load() != bundleId) return std::nullopt;
        const LatencyClock::rep at = slot.at.load();
        if (slot.id.load() != bundleId) return std::nullopt;
        return LatencyClock::time_point(LatencyClock::duration(at));
    }

private:
    static constexpr long kNone = -1;
    struct Slot {
        std::atomic<long> id{kNone};
        std::atomic<LatencyClock::rep> at{0};
    };

    std::size_t SlotOf(long bundleId) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(bundleId) % count_);
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t count_;
};

// A uniform random sample of at most `capacity` latencies (reservoir
// sampling), from which percentiles are estimated. Not thread-safe.
class LatencySample {
public:
    explicit LatencySample(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void Add(std::chrono::nanoseconds latency) {
        ++seen_;
        if (samples_.size() < capacity_) {
            samples_.push_back(latency);
            return;
        }
        const std::uint64_t slot = NextRandom() % seen_;
        if (slot < capacity_) samples_[static_cast<std::size_t>(slot)] = latency;
    }

    std::size_t Size() const { return samples_.size(); }
    std::uint64_t Seen() const { return seen_; }

    // The sample at `fraction` (0..1) of the sorted samples, nearest rank;
    // zero when there are none.
    std::chrono::nanoseconds Percentile(double fraction) {
        if (samples_.empty()) return std::chrono::nanoseconds::zero();
        std::sort(samples_.begin(), samples_.end());
        const auto rank = static_cast<std::size_t>(
            std::lround(fraction * static_cast<double>(samples_.size() - 1)));
        return samples_[std::min(rank, samples_.size() - 1)];
    }

private:
    // xorshift64*: plenty for choosing sample slots.
    std::uint64_t NextRandom() {
        random_ ^= random_ >> 12;
        random_ ^= random_ << 25;
        random_ ^= random_ >> 27;
        return random_ * 0x2545F4914F6CDD1DULL;
    }

    std::size_t capacity_;
    std::vector<std::chrono::nanoseconds> samples_;
    std::uint64_t seen_ = 0;
    std::uint64_t random_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace mbus
