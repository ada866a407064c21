#include "shared_memory/adaptive_wait.h"

#include <sched.h>

#include <algorithm>

#include "shared_memory/futex.h"

namespace rux::host::shm {

namespace {

using Clock = std::chrono::steady_clock;

// How many polls of the word between looks at the clock and the other side.
constexpr unsigned kPollsPerCheck = 64;

// A budget halved below this is not worth a spin at all.
constexpr std::chrono::nanoseconds kShortestSpin{1000};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

bool Asleep(std::uint32_t presence) { return presence == 0 || (presence & kAsleep) != 0; }

// Spinning pays only while the other side runs on another CPU: awake, or
// just woken by this side (a side woken by a futex mostly runs again where
// it slept).
bool WorthSpinning(std::uint32_t peerPresence, std::uint32_t me, bool peerWoken) {
    const std::uint32_t cpu = peerPresence & ~kAsleep;
    return cpu != 0 && cpu != me && (peerWoken || !Asleep(peerPresence));
}

// Written only when it changed: the word shares a cache line with this
// side's sequence, which the other side polls.
void Announce(std::atomic<std::uint32_t>& mine, std::uint32_t presence) {
    if (mine.load(std::memory_order_relaxed) != presence) {
        mine.store(presence, std::memory_order_relaxed);
    }
}

}  // namespace

void SpinBudget::Learn(bool answeredWhileSpinning, std::chrono::nanoseconds waited) {
    if (answeredWhileSpinning) return;  // the spin paid: keep it
    // The sleep's own wake-up is part of `waited`: an answer that came a
    // little after the longest spin would have given up may still be one
    // that spinning would have caught.
    if (waited <= most_ + most_ / 2) {
        now_ = now_.count() == 0 ? most_ / 8 : std::min(most_, now_ * 2);
    } else {
        now_ /= 2;
        if (now_ < kShortestSpin) now_ = std::chrono::nanoseconds(0);
    }
}

std::uint32_t CurrentPresence() {
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 1U : (static_cast<std::uint32_t>(cpu) + 1U) & ~kAsleep;
}

std::optional<std::uint32_t> AwaitChange(const std::atomic<std::uint32_t>& word, std::uint32_t last,
                                         std::atomic<std::uint32_t>& mine,
                                         const std::atomic<std::uint32_t>& peer, bool peerWoken,
                                         SpinBudget& budget, bool (*keepWaiting)(void*),
                                         void* context) {
    std::uint32_t me = CurrentPresence();
    Announce(mine, me);
    std::uint32_t value = word.load(std::memory_order_acquire);
    if (value != last) return value;

    const auto started = Clock::now();
    const auto spin = budget.Now();
    if (spin.count() > 0 && WorthSpinning(peer.load(std::memory_order_relaxed), me, peerWoken)) {
        const auto deadline = started + spin;
        for (unsigned polls = 1;; ++polls) {
            CpuRelax();
            value = word.load(std::memory_order_acquire);
            if (value != last) {
                budget.Learn(true, Clock::now() - started);
                return value;
            }
            if (polls % kPollsPerCheck != 0) continue;
            if (Clock::now() >= deadline) break;
            me = CurrentPresence();
            Announce(mine, me);
            // A side that was woken counts as running until it has run and
            // gone back to sleep; its presence then says so.
            const std::uint32_t presence = peer.load(std::memory_order_relaxed);
            if (peerWoken && !Asleep(presence)) peerWoken = false;
            if (!WorthSpinning(presence, me, peerWoken)) break;
        }
    }

    while (true) {
        // Asleep first, then the last look: the other side stores its word
        // before it reads this presence, so either it sees us asleep and
        // wakes us, or we see its word here.
        mine.store(me | kAsleep, std::memory_order_seq_cst);
        value = word.load(std::memory_order_seq_cst);
        if (value != last) break;
        FutexWait(word, last, std::chrono::microseconds(0));
        value = word.load(std::memory_order_acquire);
        if (value != last) break;
        // Woken with the word unchanged (or interrupted): perhaps told to
        // stop, perhaps by a peer that wakes words for nothing.
        if (keepWaiting != nullptr && !keepWaiting(context)) {
            mine.store(CurrentPresence(), std::memory_order_relaxed);
            return std::nullopt;
        }
    }
    mine.store(CurrentPresence(), std::memory_order_relaxed);
    budget.Learn(false, Clock::now() - started);
    return value;
}

bool Publish(std::atomic<std::uint32_t>& word, std::uint32_t value,
             const std::atomic<std::uint32_t>& peer) {
    word.store(value, std::memory_order_seq_cst);
    if (!Asleep(peer.load(std::memory_order_seq_cst))) return false;
    FutexWake(word);
    return true;
}

}  // namespace rux::host::shm
