#include "metrics/bus_collector.h"

#include <string>
#include <utility>

namespace message_bus::service {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
    ClientMetric metric;
    if (type == MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

}  // namespace

BusCollector::BusCollector(std::shared_ptr<const BusCore> core,
                           std::function<rux::host::RemoteServer::ClientCount()> clients)
    : core_(std::move(core)), clients_(std::move(clients)) {}

std::vector<MetricFamily> BusCollector::Collect() const {
    const BusSnapshot snapshot = core_->Snapshot();
    const BusTotals& totals = snapshot.totals;
    const auto connections = clients_ ? clients_().connections : 0;

    std::vector<MetricFamily> families;
    families.push_back(Single("messagebus_pushes_total", "Bundles accepted by the bus",
                              MetricType::Counter, static_cast<double>(totals.pushed)));
    families.push_back(Single("messagebus_deliveries_total", "Deliveries taken by subscribers",
                              MetricType::Counter, static_cast<double>(totals.delivered)));
    families.push_back(Single("messagebus_refused_total",
                              "Pushes refused because a subscriber's queue was full",
                              MetricType::Counter, static_cast<double>(totals.refused)));
    families.push_back(Single("messagebus_publishers", "Registered publishers", MetricType::Gauge,
                              static_cast<double>(totals.publishers)));
    families.push_back(Single("messagebus_subscribers", "Active subscribers", MetricType::Gauge,
                              static_cast<double>(totals.subscribers)));
    families.push_back(Single("messagebus_topics", "Topics in use", MetricType::Gauge,
                              static_cast<double>(totals.topics)));
    families.push_back(Single("messagebus_connections", "Client connections open",
                              MetricType::Gauge, static_cast<double>(connections)));

    MetricFamily depth{
        "messagebus_queue_depth", "Deliveries queued for a subscriber", MetricType::Gauge, {}};
    depth.metric.reserve(snapshot.subscribers.size());
    for (const SubscriberStats& subscriber : snapshot.subscribers) {
        ClientMetric metric;
        metric.label = {{"subscriber", std::to_string(subscriber.id)}, {"name", subscriber.name}};
        metric.gauge.value = static_cast<double>(subscriber.queued);
        depth.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(depth));
    return families;
}

}  // namespace message_bus::service
