// Request dispatch of the bus service: decodes one request of one of the
// three interfaces, checks it, calls the bus core and writes the reply.
//
// Nothing from the wire is trusted: the request must carry exactly its
// method's size, every text field its zero byte, and the response buffer
// room for the reply. A malformed request gets an error reply with code 8
// (InvalidRequest); a failure of the core, an error reply with its code.
// An error reply is the request's interface id and method, a size field
// with the most significant bit set over the reply's length, and the code
// as a u16 at offset 24.
#pragma once

#include <rux/host_services.h>

#include <cstdint>

#include "core/bus_core.h"

namespace message_bus::service {

// Each serves one request from `peer` and returns 0 once the reply is in
// `response`, or a negative transport error when the response buffer cannot
// even hold an error reply. Subs blocks in the core's Wait.
std::int32_t ServeCtl(BusCore& core, rux::host::PeerId peer, const void* request, void* response);
std::int32_t ServeProvider(BusCore& core, rux::host::PeerId peer, const void* request,
                           void* response);
std::int32_t ServeSubs(BusCore& core, rux::host::PeerId peer, const void* request, void* response);

}  // namespace message_bus::service
