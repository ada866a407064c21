// The daemon's bounded buffer of bundles on their way to the federation.
// A push takes a place (Offer) or is refused when the buffer is full; the
// sender takes the bundles in order (TakeUnsent), and a bundle leaves the
// buffer once JetStream acknowledged it (Acknowledged). After a failed or
// unanswered publish the sender goes back (Rewind) and sends again from the
// oldest bundle not acknowledged, so nothing accepted is lost while the
// daemon runs, and each publisher's bundles go out in the order pushed.
//
// Each bundle has a slot, counted from 1 in the order of offers, and a
// sequence among its publisher's bundles, counted from 1.
//
// Safe for concurrent callers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace message_bus::federation {

struct OutboundBundle {
    std::uint64_t slot = 0;
    std::shared_ptr<const std::string> topic;
    std::int64_t publisherId = 0;
    std::uint64_t sequence = 0;
    std::uint64_t oldest = 0;  // the publisher's oldest sequence not acknowledged, when taken
    std::int64_t bundleId = 0;
};

class OutboundBuffer {
public:
    explicit OutboundBuffer(std::size_t capacity);

    // Takes a place for the bundle; false when the buffer is full.
    bool Offer(std::shared_ptr<const std::string> topic, std::int64_t publisherId,
               std::int64_t bundleId);
    // The publisher is gone: its sequence counter is dropped.
    void PublisherRemoved(std::int64_t publisherId);

    // Appends to `out` up to `max` bundles not yet sent, oldest first, and
    // counts them as sent; waits up to `wait` for one. Returns how many.
    std::size_t TakeUnsent(std::vector<OutboundBundle>& out, std::size_t max,
                           std::chrono::milliseconds wait);
    // JetStream stored the bundle of `slot`; the place is free once every
    // older bundle is acknowledged too. False when it was acknowledged
    // before (an answer to a bundle sent twice).
    bool Acknowledged(std::uint64_t slot);
    // Counts every bundle not acknowledged as not sent.
    void Rewind();
    // Ends every wait in TakeUnsent.
    void Close();

    std::size_t Buffered() const;
    std::size_t Capacity() const { return capacity_; }

private:
    struct Entry {
        OutboundBundle bundle;
        bool acknowledged = false;
    };
    // A publisher's counter and its bundles not known to be acknowledged,
    // oldest first; kept after the publisher is gone until they are.
    struct PublisherState {
        std::uint64_t lastSequence = 0;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> pending;  // slot, sequence
        bool removed = false;
    };
    bool IsAcknowledged(std::uint64_t slot) const;
    // Drops the acknowledged bundles from the front of the publisher's list;
    // forgets a removed publisher whose list is empty. False when forgotten.
    bool Trim(std::unordered_map<std::int64_t, PublisherState>::iterator publisher);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable unsent_;
    std::deque<Entry> entries_;  // entries_[i] has slot firstSlot_ + i
    std::uint64_t firstSlot_ = 1;
    std::uint64_t nextToSend_ = 1;
    bool closed_ = false;
    std::unordered_map<std::int64_t, PublisherState> publishers_;
};

}  // namespace message_bus::federation
