// Turns one snapshot of the bus core into Prometheus metric families:
//
//   messagebus_pushes_total       counter  bundles accepted
//   messagebus_deliveries_total   counter  deliveries taken by subscribers
//   messagebus_refused_total      counter  pushes refused for a full queue
//   messagebus_publishers         gauge    registered publishers
//   messagebus_subscribers        gauge    active subscribers
//   messagebus_topics             gauge    topics in use
//   messagebus_connections        gauge    client connections open
//   messagebus_queue_depth        gauge    deliveries queued, per subscriber
//                                          (labels: subscriber = id, name)
//
// and, when the daemon is federated:
//
//   messagebus_federation_info              gauge    1, labels host, run, state
//   messagebus_federation_up                gauge    1 while the link is up
//   messagebus_federation_buffered          gauge    bundles waiting for the stream
//   messagebus_federation_sent_total        counter  bundles stored by the stream
//   messagebus_federation_received_total    counter  bundles of other hosts queued here
//   messagebus_federation_duplicates_total  counter  copies dropped
//   messagebus_federation_undecodable_total counter  foreign or forged messages dropped
//   messagebus_federation_lost_inbound_total  counter bundles of other hosts that never came
//   messagebus_federation_lost_outbound_total counter bundles accepted here never stored
//   messagebus_federation_streams_lost_total  counter times the stream was gone, made again
//
// Per-subscriber series come and go with the subscribers, so their number
// is bounded by what the bus holds at the moment of the scrape.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <rux/host_services.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/bus_core.h"
#include "insight/federation_figures.h"

namespace message_bus::service {

class BusCollector final : public prometheus::Collectable {
public:
    BusCollector(std::shared_ptr<const BusCore> core,
                 std::function<rux::host::RemoteServer::ClientCount()> clients,
                 std::function<FederationFigures()> federation = {});

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::shared_ptr<const BusCore> core_;
    std::function<rux::host::RemoteServer::ClientCount()> clients_;
    std::function<FederationFigures()> federation_;
};

}  // namespace message_bus::service
