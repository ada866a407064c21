// A platform whose transport answers every exchange at once from memory: no
// socket, no lock, no allocation. Linked instead of the host platform, it
// leaves only the library's own work in a measurement, and lets a test check
// that the library allocates nothing on the success path of an exchange.
//
// Every connection name connects; the three endpoints of the bus have the
// runtime interface ids 1 (ctl), 2 (provider) and 3 (subs). A reply carries
// the id 1, or for Wait the configured topic and an increasing bundle id. The
// name server finds nothing.
#pragma once

#include <rux/ipc.h>

#include <cstdint>
#include <string_view>

namespace noop {

// The transport result of every later call: 0 replies, anything else fails
// the call with that (negative) error number.
void SetTransportResult(std::int32_t result);

// The topic that Wait replies carry (at most 63 bytes; longer is cut).
void SetWaitTopic(std::string_view topic);

// The transport call itself, for tools that must tell its instructions apart
// from the library's (callgrind's --toggle-collect names it).
std::int32_t NoopTransportCall(NkRuxTransport* transport, const void* request, void* requestExtra,
                               void* response, void* responseExtra);

}  // namespace noop
