/*
 * Starts and stops the in-process bus: Start builds a BusCore and a LocalServer that serves the
 * core's endpoints, and Stop ends the core's waits before releasing the server.
 */
#include "embedded/embedded_bus.h"

#include <rux/host_services.h>

#include <exception>
#include <utility>

#include "core/service_log.h"

namespace message_bus::service {

using rux::logger::LogLevel;

std::unique_ptr<EmbeddedBus> EmbeddedBus::Start(EmbeddedBusOptions options, std::string* error) {
    // A queue limit of 0 is refused before anything is built.
    if (options.settings.queueLimit == 0) {
        if (error != nullptr) *error = "the queue limit must be at least 1";
        return nullptr;
    }
    auto core = std::make_shared<BusCore>(options.settings);
    try {
        // A failure of the LocalServer constructor arrives as an exception and becomes a null
        // result, with its message in `error`.
        auto server = std::make_unique<rux::host::LocalServer>(
            std::move(options.connectionNames), options.serverName, MakeBusEndpoints(core));
        BUS_LOG(LogLevel::Info, "Embedded bus service started as server {}", options.serverName);
        return std::unique_ptr<EmbeddedBus>(new EmbeddedBus(std::move(core), std::move(server)));
    } catch (const std::exception& failure) {
        if (error != nullptr) *error = failure.what();
        return nullptr;
    }
}

EmbeddedBus::EmbeddedBus(std::shared_ptr<BusCore> core,
                         std::unique_ptr<rux::host::LocalServer> server)
    : core_(std::move(core)), server_(std::move(server)) {}

EmbeddedBus::~EmbeddedBus() { Stop(); }

void EmbeddedBus::Stop() {
    // Waits first: a client blocked in one must not outlive the service.
    core_->Stop();
    // The server is moved out under the mutex, so only the first of several calls gets it and
    // logs. It is destroyed outside the lock, when this function ends.
    std::unique_ptr<rux::host::LocalServer> server;
    {
        std::lock_guard lock(serverMutex_);
        server = std::move(server_);
    }
    if (server) BUS_LOG(LogLevel::Info, "Embedded bus service stopped");
}

}  // namespace message_bus::service
