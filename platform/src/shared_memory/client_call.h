// The client's side of one call through a shared region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_memory/region_layout.h"

namespace rux::host::shm {

struct CallOutcome {
    enum class Status {
        Replied,   // `result` is the server's: 0 with the reply in the buffer, or an error
        PeerGone,  // the connection's socket hung up before the reply came
        OutOfStep  // the reply breaks the protocol; the connection is unusable
    } status;
    std::int32_t result;
};

// Sends `request` (`requestSize` bytes, checked by the caller) through
// `region` and waits for the reply, which is copied into `response`, never
// past `capacity` bytes. `sequence` is the connection's last request
// sequence, advanced here. While it sleeps it watches `socketFd`, whose
// hang-up means the server has gone.
CallOutcome CallThroughRegion(Region& region, std::uint32_t& sequence, int socketFd,
                              const void* request, std::size_t requestSize, void* response,
                              std::size_t capacity);

}  // namespace rux::host::shm
