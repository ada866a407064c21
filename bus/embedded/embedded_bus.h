// The bus service inside the application's own process: the default for the
// demo and for tests. While it runs, clients of this process reach it through
// the service locator under its connection names and through the name server
// under its server name; their calls run the service on their own threads.
//
//   std::string error;
//   auto bus = message_bus::service::EmbeddedBus::Start({}, &error);
//   if (!bus) { ... error ... }
//   message_bus::InitConnection("messagebus", factory, message_bus::ConnectionType::Static);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus_core.h"
#include "dispatch/bus_endpoints.h"

namespace rux::host {
class LocalServer;
}

namespace message_bus::service {

struct EmbeddedBusOptions {
    std::vector<std::string> connectionNames{kDefaultConnectionName};
    std::string serverName = "messagebus";
    BusSettings settings;
};

class EmbeddedBus {
public:
    // Starts the service. Returns null, with the reason in `error` if given,
    // when a name is invalid or already taken in this process.
    static std::unique_ptr<EmbeddedBus> Start(EmbeddedBusOptions options = {},
                                              std::string* error = nullptr);

    // Stop().
    ~EmbeddedBus();

    EmbeddedBus(const EmbeddedBus&) = delete;
    EmbeddedBus& operator=(const EmbeddedBus&) = delete;

    // Fails every pending wait, then withdraws the names: later calls fail in
    // the transport. Safe to call more than once and from any thread.
    void Stop();

private:
    EmbeddedBus(std::shared_ptr<BusCore> core, std::unique_ptr<rux::host::LocalServer> server);

    std::shared_ptr<BusCore> core_;
    std::mutex serverMutex_;
    std::unique_ptr<rux::host::LocalServer> server_;
};

}  // namespace message_bus::service
