// The platform's two IPC transports as the benchmarks select them: a client
// process through RUX_IPC_TRANSPORT (read when it opens a connection), the
// daemon through --transport. "socket" forces the socket transport on both
// sides; "shm" is the default, auto on both sides, which takes shared memory
// where both sides support it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class Transport { Socket, Shm };

// "socket" or "shm".
std::optional<Transport> ParseTransport(std::string_view text);
std::string_view TransportName(Transport transport);

// The daemon's arguments that select `transport`.
std::vector<std::string> DaemonTransportArgs(Transport transport);
// The environment entry ("NAME=value") that selects `transport` in a client
// process started with it.
std::string ClientTransportEnvironment(Transport transport);
// Selects `transport` for the connections this process opens from now on.
// Call before the process has threads of its own.
void UseTransport(Transport transport);

}  // namespace bench
