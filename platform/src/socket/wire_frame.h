// Framing of one exchange between a client process and a RemoteServer over
// an AF_UNIX SOCK_SEQPACKET connection. The socket keeps packet boundaries:
// one request is one packet and its reply is one packet, so a frame never
// needs reassembly and a short or overlong packet is detected at once.
//
// Request packet:
//   0          4            8                                  8 + size
//   +----------+------------+----------------------------------+
//   | magic    | capacity   | request message (24-byte header) |
//   +----------+------------+----------------------------------+
//   capacity: the size field of the client's response buffer. The
//   message's header holds its size, which must equal the rest of the packet.
//
// Reply packet:
//   0          4            8                                  8 + capacity
//   +----------+------------+----------------------------------+
//   | magic    | result     | response message                 |  result == 0
//   +----------+------------+----------------------------------+
//   | magic    | result     |                                     result < 0
//   +----------+------------+
//   result: 0 when the response follows, otherwise the (negative) transport
//   result of the call, with no message.
//
// Refusal packet: a connection the server cannot take (out of descriptors,
// at its connection cap, no thread to serve it) gets this one packet before
// any request is read, and is closed. The client reports the limit and does
// not take the server for gone.
//   0          4             8          12         16              24
//   +----------+-------------+----------+----------+---------------+
//   | magic    | result -11  | reason   | zero     | limit (u64)   |
//   +----------+-------------+----------+----------+---------------+
//
// Requests for the interface id kTransportRiid are answered by the transport
// itself. Method kLookupEndpoint carries a NUL-terminated endpoint name after
// the header and is answered with the endpoint's runtime interface id as a
// u16 at offset 24, or with result -2 when the server has no such endpoint.
#pragma once

#include <rux/ipc.h>

#include <cstdint>

#include "rux/host_services.h"

namespace rux::host::wire {

inline constexpr std::uint32_t kFrameMagic = 0x31585552;  // "RUX1" in memory order

struct RequestPrefix {
    std::uint32_t magic;
    std::uint32_t capacity;
};

struct ReplyPrefix {
    std::uint32_t magic;
    std::int32_t result;
};

enum class RefusalReason : std::uint32_t {
    OutOfDescriptors = 1,  // limit: the server's open descriptors limit
    ConnectionCap = 2,     // limit: the most connections it serves at once
    NoResources = 3,       // no memory or thread to serve it; limit: 0
};

struct Refusal {
    ReplyPrefix prefix;
    RefusalReason reason;
    std::uint32_t zero;
    std::uint64_t limit;
};

static_assert(sizeof(RequestPrefix) == 8 && sizeof(ReplyPrefix) == 8);
static_assert(sizeof(Refusal) == 24);

// The result a refused call returns: EAGAIN, "try again".
inline constexpr std::int32_t kRefusedResult = -11;

inline const char* RefusalText(RefusalReason reason) {
    switch (reason) {
        case RefusalReason::OutOfDescriptors:
            return "out of file descriptors";
        case RefusalReason::ConnectionCap:
            return "too many connections";
        case RefusalReason::NoResources:
            return "out of memory or threads";
    }
    return "no reason given";
}

inline constexpr std::uint16_t kTransportRiid = RUX_INVALID_RIID;
inline constexpr std::uint16_t kLookupEndpoint = 0;

// The smallest response buffer: a header and an error code, or a looked-up id.
inline constexpr std::size_t kMinCapacity = NK_HEADER_SIZE + sizeof(std::uint16_t);

// The largest packet either side sends.
inline constexpr std::size_t kMaxPacketSize = sizeof(RequestPrefix) + kMaxMessageSize;

}  // namespace rux::host::wire
