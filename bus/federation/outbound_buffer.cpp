/*
 * Keeps bundles in a deque of entries addressed by slot, where firstSlot_ is the slot at the front
 * and nextToSend_ is the next slot TakeUnsent hands out. Offer appends under the mutex and wakes a
 * sender. Acknowledged marks an entry and pops acknowledged entries from the front, so places free
 * up in slot order. Rewind moves nextToSend_ back to the front so that unacknowledged bundles are
 * taken again. Per-publisher lists of pending slots let TakeUnsent report each publisher's oldest
 * unacknowledged sequence.
 */
#include "federation/outbound_buffer.h"

#include <algorithm>
#include <utility>

namespace message_bus::federation {

OutboundBuffer::OutboundBuffer(std::size_t capacity) : capacity_(capacity) {}

bool OutboundBuffer::Offer(std::shared_ptr<const std::string> topic, std::int64_t publisherId,
                           std::int64_t bundleId) {
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) return false;
        // Slots stay contiguous: e.g. with firstSlot_ 5 and three entries, the new bundle gets
        // slot 8.
        const std::uint64_t slot = firstSlot_ + entries_.size();
        PublisherState& publisher = publishers_[publisherId];
        // The per-publisher sequence is raised only after the capacity check, so a refused offer
        // uses up no sequence.
        const std::uint64_t sequence = ++publisher.lastSequence;
        publisher.pending.emplace_back(slot, sequence);
        entries_.push_back(Entry{
            OutboundBundle{slot, std::move(topic), publisherId, sequence, sequence, bundleId}});
    }
    // Notified after the lock is released, so the woken sender does not block on it.
    unsent_.notify_one();
    return true;
}

bool OutboundBuffer::IsAcknowledged(std::uint64_t slot) const {
    // Slots below firstSlot_ were popped only after their acknowledgment.
    return slot < firstSlot_ || entries_[slot - firstSlot_].acknowledged;
}

bool OutboundBuffer::Trim(std::unordered_map<std::int64_t, PublisherState>::iterator publisher) {
    auto& pending = publisher->second.pending;
    while (!pending.empty() && IsAcknowledged(pending.front().first)) pending.pop_front();
    if (publisher->second.removed && pending.empty()) {
        publishers_.erase(publisher);
        return false;
    }
    return true;
}

void OutboundBuffer::PublisherRemoved(std::int64_t publisherId) {
    std::lock_guard lock(mutex_);
    const auto found = publishers_.find(publisherId);
    if (found == publishers_.end()) return;
    found->second.removed = true;
    Trim(found);
}

std::size_t OutboundBuffer::TakeUnsent(std::vector<OutboundBundle>& out, std::size_t max,
                                       std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const auto hasUnsent = [&] { return closed_ || nextToSend_ < firstSlot_ + entries_.size(); };
    // Returns 0 on timeout or once closed, even when bundles remain.
    if (!unsent_.wait_for(lock, wait, hasUnsent) || closed_) return 0;
    std::size_t taken = 0;
    while (taken < max && nextToSend_ < firstSlot_ + entries_.size()) {
        const Entry& entry = entries_[nextToSend_ - firstSlot_];
        ++nextToSend_;
        if (entry.acknowledged) continue;  // stored before a rewind
        out.push_back(entry.bundle);
        const auto publisher = publishers_.find(entry.bundle.publisherId);
        // Trimming first drops acknowledged pending entries, so oldest becomes the earliest
        // sequence still unacknowledged. E.g. with pending sequences 3, 4 and 5, where 3 is
        // acknowledged and 5 is being taken, oldest is 4.
        if (publisher != publishers_.end() && Trim(publisher) &&
            !publisher->second.pending.empty()) {
            out.back().oldest =
                std::min(entry.bundle.sequence, publisher->second.pending.front().second);
        }
        ++taken;
    }
    return taken;
}

bool OutboundBuffer::Acknowledged(std::uint64_t slot) {
    std::lock_guard lock(mutex_);
    if (slot < firstSlot_ || slot >= firstSlot_ + entries_.size()) return false;
    Entry& entry = entries_[slot - firstSlot_];
    // A second answer for a bundle sent twice changes nothing and reports false.
    if (entry.acknowledged) return false;
    entry.acknowledged = true;
    const auto publisher = publishers_.find(entry.bundle.publisherId);
    // Only removed publishers are trimmed here, so their state can be forgotten; live publishers
    // are trimmed in TakeUnsent.
    if (publisher != publishers_.end() && publisher->second.removed) Trim(publisher);
    // Entries leave only from the front: e.g. with slots 1 to 3 and slot 2 acknowledged,
    // acknowledging 1 frees 1 and 2 while 3 stays.
    while (!entries_.empty() && entries_.front().acknowledged) {
        entries_.pop_front();
        ++firstSlot_;
    }
    // Keeps the send cursor inside the buffer after the front has moved past it.
    if (nextToSend_ < firstSlot_) nextToSend_ = firstSlot_;
    return true;
}

void OutboundBuffer::Rewind() {
    {
        std::lock_guard lock(mutex_);
        nextToSend_ = firstSlot_;
    }
    unsent_.notify_one();
}

void OutboundBuffer::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    unsent_.notify_all();
}

std::size_t OutboundBuffer::Buffered() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace message_bus::federation
