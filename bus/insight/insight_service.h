// The insight endpoint of the bus service: answers the read-only
// requests of insight_protocol.h from the bus core's reports and from
// what only the front end knows (its client connections, their pids, the
// federation). It never changes the core.
#pragma once

#include <rux/host_services.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/bus_core.h"
#include "insight/federation_figures.h"

namespace message_bus::service {

// What the front end adds to the core's figures. Each may be empty, which
// reports zero connections, pid 0 (unknown) and no federation.
struct InsightSources {
    std::function<rux::host::RemoteServer::ClientCount()> clients;
    std::function<std::int64_t(OwnerId owner)> pidOf;
    std::function<FederationFigures()> federation;  // empty when not federated
};

// Serves one insight request; same contract as ServeCtl.
std::int32_t ServeInsight(const BusCore& core, const InsightSources& sources, const void* request,
                          void* response);

// The endpoint (kInsightEndpoint), sharing ownership of the core.
rux::host::EndpointDescription MakeInsightEndpoint(std::shared_ptr<const BusCore> core,
                                                   InsightSources sources);

}  // namespace message_bus::service
