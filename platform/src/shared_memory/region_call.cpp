/*
 * Drives the per-connection call object through its states with one atomic word. Take fills the
 * sequence, capacity and response copy before it publishes Taken. Answer claims Taken by
 * compare-exchange, so only one answer writes the reply area; it returns to Idle, then publishes
 * the sequence. SettledBeforeNext and Withdraw wait out Answering and turn a still-Taken call into
 * Gone. TakeCurrentCall reaches the call through the thread-local pointer that is set around
 * dispatch.
 */
#include "shared_memory/region_call.h"

#include <cstring>
#include <thread>

#include "shared_memory/adaptive_wait.h"

namespace rux::host::shm {

// Only the connection's thread moves the call out of Idle (here, or to Gone
// when it withdraws it), so the fields can be written before Taken is
// published to the thread that will answer.
bool RegionCall::Take(std::uint32_t sequence, const unsigned char* response, std::size_t capacity) {
    if (state_.load(std::memory_order_acquire) != kIdle) return false;
    sequence_ = sequence;
    capacity_ = capacity;
    // Copied now because the connection's buffer serves the next request, while the answer may
    // come much later.
    std::memcpy(response_, response, capacity);
    state_.store(kTaken, std::memory_order_release);
    return true;
}

bool RegionCall::Answer(std::int32_t outcome) {
    int expected = kTaken;
    // A failed exchange means the call was never taken, was already answered, or was withdrawn.
    if (!state_.compare_exchange_strong(expected, kAnswering, std::memory_order_acq_rel)) {
        return false;
    }
    Region& region = region_->Shared();
    region.reply.result = outcome;
    region.reply.size = outcome == 0 ? static_cast<std::uint32_t>(capacity_) : 0;
    if (outcome == 0) std::memcpy(region.reply.message, response_, capacity_);
    const std::uint32_t sequence = sequence_;
    state_.store(kIdle, std::memory_order_release);
    Publish(region.server.sequence, sequence, region.client.presence);
    return true;
}

bool RegionCall::SettledBeforeNext() {
    while (true) {
        int state = state_.load(std::memory_order_acquire);
        if (state == kAnswering) {
            std::this_thread::yield();  // the answer is being written: a few stores
            continue;
        }
        if (state == kIdle) return true;
        if (state == kGone) return false;
        // A Taken call is withdrawn; if an answer claims it first, the exchange fails and reloads
        // the state, and the loop waits for Idle.
        if (state_.compare_exchange_strong(state, kGone, std::memory_order_acq_rel)) return false;
    }
}

void RegionCall::Withdraw() {
    int state = state_.load(std::memory_order_acquire);
    while (state != kGone) {
        if (state == kAnswering) {
            std::this_thread::yield();
            state = state_.load(std::memory_order_acquire);
            continue;
        }
        // A failed weak exchange reloads the state into `state`, and the loop tries again.
        if (state_.compare_exchange_weak(state, kGone, std::memory_order_acq_rel)) return;
    }
}

CallBeingServed*& CurrentCallOfThisThread() {
    thread_local CallBeingServed* current = nullptr;
    return current;
}

}  // namespace rux::host::shm

namespace rux::host {

std::shared_ptr<TakenCall> TakeCurrentCall() {
    shm::CallBeingServed* current = shm::CurrentCallOfThisThread();
    // Null for a thread that serves no call, or for a second take within the same call.
    if (current == nullptr || current->taken) return nullptr;
    const std::shared_ptr<shm::RegionCall>& call = *current->call;
    if (!call->Take(current->sequence, current->response, current->capacity)) {
        return nullptr;
    }
    // Tells the serving loop that the taker, not the loop, writes this reply.
    current->taken = true;
    return call;
}

}  // namespace rux::host
