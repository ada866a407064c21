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

namespace message_bus::service {

class BusCollector final : public prometheus::Collectable {
public:
    BusCollector(std::shared_ptr<const BusCore> core,
                 std::function<rux::host::RemoteServer::ClientCount()> clients);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::shared_ptr<const BusCore> core_;
    std::function<rux::host::RemoteServer::ClientCount()> clients_;
};

}  // namespace message_bus::service
