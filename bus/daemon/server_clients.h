// The daemon's view of its server's clients for insight and metrics.
// The endpoints are made before the server exists, so the server is attached
// afterwards; until then, and after it is detached, nothing is connected.
#pragma once

#include <rux/host_services.h>

#include <atomic>
#include <cstdint>

namespace message_bus::service {

class ServerClients {
public:
    // `server` must outlive the attachment: detach it (null) before it goes.
    void Attach(const rux::host::RemoteServer* server) { server_.store(server); }

    rux::host::RemoteServer::ClientCount Clients() const {
        const auto* server = server_.load();
        return server != nullptr ? server->Clients() : rux::host::RemoteServer::ClientCount{};
    }

    std::int64_t PidOf(rux::host::PeerId peer) const {
        const auto* server = server_.load();
        return server != nullptr ? server->ClientPid(peer) : 0;
    }

private:
    std::atomic<const rux::host::RemoteServer*> server_{nullptr};
};

}  // namespace message_bus::service
