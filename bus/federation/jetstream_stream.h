// The JetStream stream that carries the federation's bundles: created by the
// first daemon that finds it missing, used as it is by the others when its
// settings match theirs.
#pragma once

#include <nats/nats.h>

#include <string>

#include "federation/federation_settings.h"

namespace message_bus::federation {

struct StreamSetup {
    bool ready = false;
    std::string problem;  // why not, one line for the log
};

StreamSetup EnsureStream(jsCtx* js, const FederationSettings& settings);

// One line on a failed JetStream call: the status and the server's code.
std::string DescribeFailure(natsStatus status, jsErrCode code);

}  // namespace message_bus::federation
