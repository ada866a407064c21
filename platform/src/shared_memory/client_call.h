// The client's side of one call through a shared region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_memory/adaptive_wait.h"
#include "shared_memory/hangup_watcher.h"

namespace rux::host::shm {

struct CallOutcome {
    enum class Status {
        Replied,   // `result` is the server's: 0 with the reply in the buffer, or an error
        PeerGone,  // the connection's socket hung up before the reply came
        OutOfStep  // the reply breaks the protocol; the connection is unusable
    } status;
    std::int32_t result;
};

// The longest a client spins for a reply. A handler answers a push in a few
// microseconds; one that blocks (a wait for a delivery) is not worth more.
inline constexpr std::chrono::microseconds kReplySpin{50};

// Sends `request` (`requestSize` bytes, checked by the caller) through
// `region` and waits for the reply, which is copied into `response`, never
// past `capacity` bytes. `sequence` is the connection's last request
// sequence, advanced here; `budget` what the connection learnt of spinning.
// The region must be watched (HangupWatcher), which wakes the call when the
// server goes.
CallOutcome CallThroughRegion(WatchedRegion& region, std::uint32_t& sequence, SpinBudget& budget,
                              const void* request, std::size_t requestSize, void* response,
                              std::size_t capacity);

}  // namespace rux::host::shm
