#include "metrics/bus_collector.h"

#include <fmt/format.h>

#include <cstdint>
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

void AddFederation(const FederationFigures& f, std::vector<MetricFamily>& families) {
    static constexpr const char* kStates[] = {"", "connecting", "up", "down", "refused"};
    ClientMetric info;
    info.label = {{"host", f.hostName},
                  {"run", fmt::format("{:016x}", f.run)},
                  {"state", f.state < 5 ? kStates[f.state] : "unknown"}};
    info.gauge.value = 1;
    families.push_back(MetricFamily{"messagebus_federation_info",
                                    "This daemon in the federation: host name, run, link state",
                                    MetricType::Gauge,
                                    {std::move(info)}});
    const auto add = [&](const char* name, const char* help, MetricType type, std::uint64_t value) {
        families.push_back(Single(name, help, type, static_cast<double>(value)));
    };
    add("messagebus_federation_up", "1 while the federation link is up", MetricType::Gauge,
        f.state == 2 ? 1 : 0);
    add("messagebus_federation_buffered", "Bundles pushed here waiting for the federation",
        MetricType::Gauge, f.buffered);
    add("messagebus_federation_sent_total", "Bundles stored by the federation's stream",
        MetricType::Counter, f.sent);
    add("messagebus_federation_received_total", "Bundles of other hosts queued here",
        MetricType::Counter, f.received);
    add("messagebus_federation_duplicates_total", "Redelivered and republished copies dropped",
        MetricType::Counter, f.duplicates);
    add("messagebus_federation_undecodable_total", "Foreign, garbled or forged messages dropped",
        MetricType::Counter, f.undecodable);
    add("messagebus_federation_lost_inbound_total",
        "Bundles of other hosts given up: they never came", MetricType::Counter, f.lostInbound);
    add("messagebus_federation_lost_outbound_total",
        "Bundles accepted here that never reached the federation", MetricType::Counter,
        f.lostOutbound);
    add("messagebus_federation_streams_lost_total",
        "Times the federation's stream was found gone and made again", MetricType::Counter,
        f.streamsLost);
}

}  // namespace

BusCollector::BusCollector(std::shared_ptr<const BusCore> core,
                           std::function<rux::host::RemoteServer::ClientCount()> clients,
                           std::function<FederationFigures()> federation)
    : core_(std::move(core)), clients_(std::move(clients)), federation_(std::move(federation)) {}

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
    if (federation_) AddFederation(federation_(), families);
    return families;
}

}  // namespace message_bus::service
