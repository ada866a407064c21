// The daemon's metrics endpoint: Prometheus text format at /metrics over
// HTTP, served by prometheus-cpp's pull exposer. Every scrape takes one
// snapshot of the bus core, so nothing is counted twice and the push path
// pays nothing for the endpoint.
#pragma once

#include <rux/host_services.h>

#include <functional>
#include <memory>
#include <string>

#include "core/bus_core.h"
#include "insight/federation_figures.h"

namespace prometheus {
class Exposer;
}

namespace message_bus::service {

class BusCollector;

class MetricsExporter {
public:
    // Listens on `address` ("HOST:PORT", checked by the daemon's options;
    // port 0 picks a free one). `clients` and `federation` (not federated)
    // may be empty. Returns null, with the reason in `error`, when the
    // address cannot be bound.
    static std::unique_ptr<MetricsExporter> Start(
        const std::string& address, std::shared_ptr<const BusCore> core,
        std::function<rux::host::RemoteServer::ClientCount()> clients, std::string& error,
        std::function<FederationFigures()> federation = {});
    ~MetricsExporter();

    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // The port it listens on (the chosen one when asked for port 0).
    int Port() const;

private:
    MetricsExporter(std::shared_ptr<BusCollector> collector,
                    std::unique_ptr<prometheus::Exposer> exposer);

    std::shared_ptr<BusCollector> collector_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace message_bus::service
