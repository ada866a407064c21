/*
 * Serves the bus service's three endpoints from a private temporary directory, over a core that
 * ResetCore can swap between inputs. Each handler fetches the current core through Core() for
 * every request, so a request already running keeps the core it started with. Subs requests first
 * pass through UnblockWait, and a departing peer's ownership is removed from whichever core is
 * current. Start registers StopAtExit, which runs the report, stops the server and deletes the
 * directory.
 */
#include "bus_remote_server.h"

#include <rux/ipc.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "bus_oracle.h"
#include "dispatch/bus_endpoints.h"
#include "dispatch/request_dispatch.h"

namespace fuzzing {

namespace {

namespace service = message_bus::service;

BusRemoteServer* theServer = nullptr;

}  // namespace

BusRemoteServer& BusRemoteServer::Start(const std::string& connection,
                                        const std::string& serverName,
                                        rux::host::IpcTransport transport, std::size_t queueLimit,
                                        void (*report)()) {
    // mkdtemp rewrites the XXXXXX in place, so afterwards the array holds the path of the
    // directory it created.
    char pattern[] = "/tmp/rux-ipc-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    // Never destroyed: the server's threads may serve until exit.
    auto* server = new BusRemoteServer();
    server->dir_ = pattern;
    server->socketPath_ = server->dir_ + "/conn." + connection;
    server->queueLimit_ = queueLimit;
    server->report_ = report;
    // A core must exist before any handler can run.
    server->ResetCore();

    const auto handler = [server](BusInterface interface) -> rux::host::RequestHandler {
        return [server, interface](rux::host::PeerId peer, const void* request, void* response) {
            // Copying the shared pointer under the mutex keeps this core alive for the whole
            // request, even if ResetCore replaces it meanwhile.
            const auto core = server->Core();
            NkMessageHeader header;
            // Only the size field is used, to bound the span for UnblockWait; memcpy makes no
            // assumption about the buffer's alignment.
            std::memcpy(&header, request, sizeof header);
            const std::span bytes(static_cast<const std::uint8_t*>(request),
                                  static_cast<std::size_t>(header.size));
            switch (interface) {
                case BusInterface::Ctl:
                    return service::ServeCtl(*core, peer, request, response);
                case BusInterface::Provider:
                    return service::ServeProvider(*core, peer, request, response);
                case BusInterface::Subs:
                    break;
            }
            // UnblockWait must run before ServeSubs, or a Wait with nothing queued would block the
            // serving thread.
            UnblockWait(*core, bytes);
            return service::ServeSubs(*core, peer, request, response);
        };
    };
    std::vector<rux::host::EndpointDescription> endpoints{
        {service::kCtlEndpoint, service::kCtlInterface, handler(BusInterface::Ctl)},
        {service::kProviderEndpoint, service::kProviderInterface, handler(BusInterface::Provider)},
        {service::kSubsEndpoint, service::kSubsInterface, handler(BusInterface::Subs)},
    };
    rux::host::RemoteServerOptions options;
    options.runtimeDir = server->dir_;
    options.transport = transport;
    // The core is looked up when the peer goes, so the owner is removed from the current core.
    options.onPeerGone = [server](rux::host::PeerId peer) { server->Core()->RemoveOwner(peer); };
    server->remote_ = std::make_unique<rux::host::RemoteServer>(
        std::vector<std::string>{connection}, serverName, std::move(endpoints), std::move(options));
    // atexit takes a plain function with no arguments, so StopAtExit finds the server through this
    // pointer.
    theServer = server;
    std::atexit(&StopAtExit);
    return *server;
}

void BusRemoteServer::ResetCore() {
    // The core is built outside the lock, so the mutex is held only for the pointer swap; the old
    // core is freed when its last in-flight request drops it.
    auto core = std::make_shared<service::BusCore>(service::BusSettings{queueLimit_});
    std::lock_guard lock(coreMutex_);
    core_ = std::move(core);
}

std::shared_ptr<message_bus::service::BusCore> BusRemoteServer::Core() {
    std::lock_guard lock(coreMutex_);
    return core_;
}

void BusRemoteServer::StopAtExit() {
    if (theServer == nullptr) return;
    if (theServer->report_ != nullptr) theServer->report_();
    theServer->remote_->Stop();
    // The error_code overload reports failure instead of throwing, so a failed removal cannot end
    // the exit with an exception.
    std::error_code ignored;
    std::filesystem::remove_all(theServer->dir_, ignored);
}

}  // namespace fuzzing
