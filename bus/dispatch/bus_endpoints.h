// The three endpoints under which the bus service is offered, in-process and
// to other processes alike.
#pragma once

#include <rux/host_services.h>

#include <memory>
#include <vector>

#include "core/bus_core.h"

namespace message_bus::service {

// Static endpoint names, looked up through the service locator.
inline constexpr char kCtlEndpoint[] = "vx.MessageBusComponent.ctl";
inline constexpr char kProviderEndpoint[] = "vx.MessageBusComponent.provider";
inline constexpr char kSubsEndpoint[] = "vx.MessageBusComponent.subs";

// Interface names, looked up through the name server.
inline constexpr char kCtlInterface[] = "vx.MessageBusCtl";
inline constexpr char kProviderInterface[] = "vx.MessageBusProvider";
inline constexpr char kSubsInterface[] = "vx.MessageBusSubs";

inline constexpr char kDefaultConnectionName[] = "messagebus";

// The ctl, provider and subs endpoints, each serving its interface from
// `core`. The handlers share ownership of the core: the platform may still
// run a call that started before the server was withdrawn.
std::vector<rux::host::EndpointDescription> MakeBusEndpoints(const std::shared_ptr<BusCore>& core);

}  // namespace message_bus::service
