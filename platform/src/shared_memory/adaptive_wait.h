// Waiting for the other side of a shared region: spin while it runs on
// another CPU and spinning has paid lately, then sleep on the futex word.
//
// A spin pays when the other side is about to answer from a CPU of its own:
// a futex wake-up across CPUs costs tens of microseconds on a virtual
// machine, an answer seen by spinning well under one. It never pays when both
// share a CPU (the spinner only keeps the other from running), nor when the
// other side sleeps, nor when answers come at a steady pace slower than any
// spin: then every spin runs out and only burns the CPU. So each waiting side
// learns its spin budget from its own recent waits (SpinBudget).
//
// Sleeps have no time limit: whatever ends a wait early (a stop, a hang-up,
// the other side gone) wakes the sleeper through the word, and the caller's
// `keepWaiting` is asked after every wake-up that left the word unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "shared_memory/region_layout.h"

namespace rux::host::shm {

// How long one waiting side spins before it sleeps, learnt from its own
// recent waits. Lives in the waiter's own memory (never in a region the
// other side can write) and is used by one thread at a time.
class SpinBudget {
public:
    // `most`: the longest spin ever worth trying on this side.
    explicit constexpr SpinBudget(std::chrono::microseconds most) : most_(most), now_(most) {}

    std::chrono::nanoseconds Now() const { return now_; }

    // A wait that the answer ended after `waited`, seen while spinning or
    // only after a sleep.
    void Learn(bool answeredWhileSpinning, std::chrono::nanoseconds waited);

private:
    std::chrono::nanoseconds most_;
    std::chrono::nanoseconds now_;
};

// This thread's presence word: the CPU it runs on now, plus one.
std::uint32_t CurrentPresence();

// Waits until `word` no longer holds `last`, and returns what it holds then.
// `mine` is this side's presence word (marked kAsleep while it sleeps),
// `peer` the other side's; `peerWoken` says that this side has just woken
// the other, which will run shortly although its presence still says
// asleep. After each wake-up that leaves the word unchanged,
// `keepWaiting(context)` decides whether to go on; nothing is returned when
// it says no.
std::optional<std::uint32_t> AwaitChange(const std::atomic<std::uint32_t>& word, std::uint32_t last,
                                         std::atomic<std::uint32_t>& mine,
                                         const std::atomic<std::uint32_t>& peer, bool peerWoken,
                                         SpinBudget& budget, bool (*keepWaiting)(void*),
                                         void* context);

// Stores `value` into `word` for the other side, and wakes it if its
// presence says it sleeps. Returns whether it woke it.
bool Publish(std::atomic<std::uint32_t>& word, std::uint32_t value,
             const std::atomic<std::uint32_t>& peer);

}  // namespace rux::host::shm
