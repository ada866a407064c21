// The memory region that a client and a server share for the calls of one
// connection, and the protocol of one call through it.
//
// The server creates the region (a memfd, sealed so that it can never shrink
// or grow) when a client offers to use one, and passes it over the
// connection's socket. From then on the socket carries nothing; it stays open
// so that each side sees the other hang up. A connection has one call in
// flight at a time: a client with several calls at once opens several
// connections, each with a region of its own, as it opens several sockets.
//
//   cache line 0   magic, version, message capacity (written once, by the server)
//   cache line 1   client side: request sequence, client presence
//   cache line 2   server side: reply sequence, server presence
//   request        size, capacity of the client's response buffer, message
//   reply          result, size, message
//
// One call:
//   client: writes request.size, request.capacity and the message, then
//           stores request sequence = n (release); wakes the server if its
//           presence says it sleeps.
//   server: sees request sequence == its last + 1; copies size, capacity and
//           message into its own memory once and checks them there; runs the
//           handler; writes reply.result, reply.size and the message, then
//           stores reply sequence = n; wakes the client if it sleeps.
//   client: sees reply sequence == n, copies the reply out and checks it.
//
// Waiting: a side waiting for the other's sequence spins only while the
// other runs (or was just woken by it) on another CPU, and for a bounded
// time; then it marks its presence asleep, checks the sequence again and
// sleeps on it with a futex. The side that stores a sequence reads the
// other's presence after it (both sequentially consistent), so a wake-up is
// never lost.
//
// Nothing the client writes is trusted by the server: a sequence out of step,
// or sizes out of range, close the connection; scribbled presence words cost
// at most a bounded spin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <rux/ipc.h>

#include "rux/host_services.h"

namespace rux::host::shm {

inline constexpr std::uint32_t kRegionMagic = 0x314D4852;  // "RHM1" in memory order
inline constexpr std::uint32_t kRegionVersion = 1;

// A side's presence word: the CPU it last ran on, plus one (0 before it
// first ran), with kAsleep set while it sleeps on its futex.
inline constexpr std::uint32_t kAsleep = 0x80000000U;

struct alignas(64) SideWords {
    std::atomic<std::uint32_t> sequence;
    std::atomic<std::uint32_t> presence;
};

struct RequestArea {
    std::uint32_t size;      // of the message
    std::uint32_t capacity;  // of the client's response buffer
    alignas(16) unsigned char message[kMaxMessageSize];
};

struct ReplyArea {
    std::int32_t result;  // 0, or the negative transport result with no message
    std::uint32_t size;   // of the message when result is 0
    alignas(16) unsigned char message[kMaxMessageSize];
};

struct alignas(64) Region {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t messageCapacity;
    std::uint32_t regionSize;
    SideWords client;  // request sequence, written by the client
    SideWords server;  // reply sequence, written by the server
    alignas(64) RequestArea request;
    alignas(64) ReplyArea reply;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit words shared between processes");

// Reads a word of the region that the other side may change at any time,
// exactly once: the compiler may not read it again later and see another
// value than the one that was checked.
template <typename Word>
Word ReadOnce(const Word& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

// Whole pages, as the memfd is sized.
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kRegionSize = (sizeof(Region) + kPageSize - 1) / kPageSize * kPageSize;

// The offer a client makes on a fresh connection, and the answer.
//   request:  header {riid kTransportRiid, method kOfferSharedMemory, size 24 + 8}
//             + u32 version + u32 zero
//   reply:    result 0 and header + u32 version + u32 region size, with the
//             memfd attached (SCM_RIGHTS); or result -22 when the server
//             serves this connection over the socket.
inline constexpr std::uint16_t kOfferSharedMemory = 1;

struct OfferBody {
    std::uint32_t version;
    std::uint32_t regionSize;
};

}  // namespace rux::host::shm
