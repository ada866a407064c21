/*
 * Builds the endpoint table of the bus service: each entry pairs an endpoint name and an interface
 * name with a handler that forwards the peer, request and response to the matching Serve function
 * of request_dispatch.
 */
#include "dispatch/bus_endpoints.h"

#include "dispatch/request_dispatch.h"

namespace message_bus::service {

std::vector<rux::host::EndpointDescription> MakeBusEndpoints(const std::shared_ptr<BusCore>& core) {
    using rux::host::PeerId;
    std::vector<rux::host::EndpointDescription> endpoints;
    endpoints.push_back(
        {kCtlEndpoint, kCtlInterface, [core](PeerId peer, const void* request, void* response) {
             return ServeCtl(*core, peer, request, response);
         }});
    endpoints.push_back({kProviderEndpoint, kProviderInterface,
                         [core](PeerId peer, const void* request, void* response) {
                             return ServeProvider(*core, peer, request, response);
                         }});
    endpoints.push_back(
        {kSubsEndpoint, kSubsInterface, [core](PeerId peer, const void* request, void* response) {
             return ServeSubs(*core, peer, request, response);
         }});
    return endpoints;
}

}  // namespace message_bus::service
