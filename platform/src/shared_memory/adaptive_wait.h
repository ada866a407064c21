// Waiting for the other side of a shared region: spin while it runs on
// another CPU, for a bounded time, then sleep on the futex word.
//
// A spin pays when the other side is about to answer from a CPU of its own:
// a futex wake-up across CPUs costs tens of microseconds on a virtual
// machine, an answer seen by spinning well under one. It never pays when both
// share a CPU (the spinner only keeps the other from running), nor when the
// other side sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "shared_memory/region_layout.h"

namespace rux::host::shm {

struct WaitPolicy {
    // The longest spin before sleeping.
    std::chrono::microseconds spinBudget;
    // The first sleep's limit, doubled after each one that passes, up to
    // `longestSleep`. Zero: sleep until woken.
    std::chrono::microseconds firstSleep;
    std::chrono::microseconds longestSleep;
};

// This thread's presence word: the CPU it runs on now, plus one.
std::uint32_t CurrentPresence();

// Waits until `word` no longer holds `last`, and returns what it holds then.
// `mine` is this side's presence word (marked kAsleep while it sleeps),
// `peer` the other side's; `peerWoken` says that this side has just woken
// the other, which will run shortly although its presence still says
// asleep. After each sleep whose limit passed, `keepWaiting(context)`
// decides whether to go on; nothing is returned when it says no.
std::optional<std::uint32_t> AwaitChange(const std::atomic<std::uint32_t>& word, std::uint32_t last,
                                         std::atomic<std::uint32_t>& mine,
                                         const std::atomic<std::uint32_t>& peer, bool peerWoken,
                                         const WaitPolicy& policy, bool (*keepWaiting)(void*),
                                         void* context);

// Stores `value` into `word` for the other side, and wakes it if its
// presence says it sleeps. Returns whether it woke it.
bool Publish(std::atomic<std::uint32_t>& word, std::uint32_t value,
             const std::atomic<std::uint32_t>& peer);

}  // namespace rux::host::shm
