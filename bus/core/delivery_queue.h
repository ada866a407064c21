// The delivery queue of one subscriber: a ring buffer whose room is grown
// ahead of time. A push first makes room in every queue of its topic (the
// only step that allocates, and may throw) and only then queues into them,
// which cannot fail; so an allocation failure refuses a push as a whole
// instead of leaving it queued for some subscribers and not for others.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace message_bus::service::detail {

// One queued delivery. The topic text is kept alive by the subscriber's
// `topicNames`, so a queue entry is two words and costs no allocation.
struct Delivery {
    const std::string* topic;
    std::int64_t bundleId;
};

class DeliveryQueue {
public:
    // Grows the room to at least `count` deliveries, keeping the queued ones
    // in order; grows by doubling, but not past `limit` unless `count` asks
    // for more. Throws std::bad_alloc and leaves the queue unchanged.
    void Reserve(std::size_t count, std::size_t limit) {
        if (count <= slots_.size()) return;
        const std::size_t doubled = std::max<std::size_t>(slots_.size() * 2, kMinimumRoom);
        std::vector<Delivery> grown(std::max(count, std::min(doubled, limit)));
        for (std::size_t i = 0; i < size_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
        slots_.swap(grown);
        head_ = 0;
        room_.store(slots_.size(), std::memory_order_release);
    }

    // Room reserved so far; it only grows, so a reader may trust a figure
    // read without the subscriber's lock as a lower bound.
    std::size_t Room() const { return room_.load(std::memory_order_acquire); }

    // The caller has reserved room for it.
    void PushBack(const Delivery& delivery) noexcept {
        slots_[(head_ + size_) % slots_.size()] = delivery;
        ++size_;
    }

    // The queue is not empty.
    const Delivery& Front() const noexcept { return slots_[head_]; }

    // The queue is not empty.
    Delivery PopFront() noexcept {
        const Delivery delivery = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return delivery;
    }

    bool Empty() const noexcept { return size_ == 0; }
    std::size_t Size() const noexcept { return size_; }
    void Clear() noexcept { head_ = size_ = 0; }

private:
    static constexpr std::size_t kMinimumRoom = 16;

    std::vector<Delivery> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::atomic<std::size_t> room_{0};
};

}  // namespace message_bus::service::detail
