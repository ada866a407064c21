#include "transport.h"

#include <cstdlib>

namespace bench {

namespace {

constexpr char kVariable[] = "RUX_IPC_TRANSPORT";

// Both sides' setting: shared memory is what "auto" picks between two
// processes that both support it.
const char* Setting(Transport transport) {
    return transport == Transport::Socket ? "socket" : "auto";
}

}  // namespace

std::optional<Transport> ParseTransport(std::string_view text) {
    if (text == "socket") return Transport::Socket;
    if (text == "shm") return Transport::Shm;
    return std::nullopt;
}

std::string_view TransportName(Transport transport) {
    return transport == Transport::Socket ? "socket" : "shm";
}

std::vector<std::string> DaemonTransportArgs(Transport transport) {
    return {"--transport", Setting(transport)};
}

std::string ClientTransportEnvironment(Transport transport) {
    return std::string(kVariable) + "=" + Setting(transport);
}

void UseTransport(Transport transport) {
    // Called before the process has threads of its own (see the header).
    ::setenv(kVariable, Setting(transport), 1);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace bench
