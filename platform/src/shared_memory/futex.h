// Futex sleep and wake on a 32-bit word of a region shared between processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rux::host::shm {

// Sleeps while `word` holds `expected`, at most `limit` (zero: no limit).
// Returns false when the limit passed; true when woken, interrupted, or the
// word did not hold `expected` to begin with.
bool FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::microseconds limit);

// Wakes every thread sleeping on `word`, in any process.
void FutexWake(std::atomic<std::uint32_t>& word);

}  // namespace rux::host::shm
