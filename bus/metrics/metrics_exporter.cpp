#include "metrics/metrics_exporter.h"

#include <prometheus/exposer.h>

#include <exception>
#include <utility>

#include "metrics/bus_collector.h"

namespace message_bus::service {

std::unique_ptr<MetricsExporter> MetricsExporter::Start(
    const std::string& address, std::shared_ptr<const BusCore> core,
    std::function<rux::host::RemoteServer::ClientCount()> clients, std::string& error,
    std::function<FederationFigures()> federation) {
    auto collector =
        std::make_shared<BusCollector>(std::move(core), std::move(clients), std::move(federation));
    try {
        // One thread serves the scrapes: they are rare and each is one snapshot.
        auto exposer = std::make_unique<prometheus::Exposer>(address, 1);
        exposer->RegisterCollectable(collector);
        return std::unique_ptr<MetricsExporter>(
            new MetricsExporter(std::move(collector), std::move(exposer)));
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
}

MetricsExporter::MetricsExporter(std::shared_ptr<BusCollector> collector,
                                 std::unique_ptr<prometheus::Exposer> exposer)
    : collector_(std::move(collector)), exposer_(std::move(exposer)) {}

// The exposer first: it stops serving before the collector goes.
MetricsExporter::~MetricsExporter() { exposer_.reset(); }

int MetricsExporter::Port() const {
    const auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

}  // namespace message_bus::service
