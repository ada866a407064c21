// The transport a test run asks for. CTest registers the cross-process suites
// twice: as they are (shared memory wherever both ends agree to it) and again
// under the prefix "socket/" with RUX_IPC_TRANSPORT=socket. Clients read the
// variable themselves, in the test process and in every child it starts (they
// inherit the environment); the servers that tests start follow it through
// these helpers, so that both ends of every connection use the socket then.
#pragma once

#include <rux/host_services.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

// Whether this run asks for the socket transport (RUX_IPC_TRANSPORT=socket).
inline bool SocketTransportRun() {
    const char* value = std::getenv("RUX_IPC_TRANSPORT");
    return value != nullptr &&
           rux::host::ParseIpcTransport(value) == rux::host::IpcTransport::Socket;
}

// The transport for a RemoteServer that a test starts.
inline rux::host::IpcTransport ServerTransport() {
    return SocketTransportRun() ? rux::host::IpcTransport::Socket : rux::host::IpcTransport::Auto;
}

// messagebusd's arguments `args`, with the transport of this run added.
inline std::vector<std::string> WithDaemonTransport(std::vector<std::string> args) {
    if (SocketTransportRun()) {
        args.emplace_back("--transport");
        args.emplace_back("socket");
    }
    return args;
}

}  // namespace testing_support
