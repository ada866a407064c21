// Outcomes of the bus core's operations. The non-zero values travel to the
// client as the codes of error replies, which the client reads in the
// numbering of its own result codes.
#pragma once

#include <cstdint>

namespace message_bus::service {

enum class BusStatus : std::uint16_t {
    Ok = 0,
    QueueFull = 4,        // a push would overflow a subscriber's queue; delivered to none
    UnknownId = 5,        // no such publisher or subscriber, or it was unregistered
    InvalidRequest = 8,   // empty text, malformed message, unknown method
    ServiceStopped = 10,  // the service is shutting down
    InternalError = 10,   // the service failed to serve the request (out of memory)
};

constexpr std::uint16_t ToCode(BusStatus status) { return static_cast<std::uint16_t>(status); }

}  // namespace message_bus::service
