// The JetStream stream that carries the federation's bundles: created by the
// first daemon that finds it missing, used as it is by the others when its
// settings match theirs.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "federation/federation_settings.h"

namespace message_bus::federation {

struct StreamSetup {
    bool ready = false;
    bool created = false;   // made by this call
    bool conflict = false;  // exists with other settings: retrying does not help
    std::string problem;    // why not ready, one line for the log
};

StreamSetup EnsureStream(jsCtx* js, const FederationSettings& settings);

// Seconds within which the stream stores a bundle sent twice once: two
// minutes, or the retention when that is shorter (JetStream keeps no
// message ids longer than the messages).
std::int64_t DuplicateWindowSeconds(const FederationSettings& settings);

// One line on a failed JetStream call: the status and the server's code.
std::string DescribeFailure(natsStatus status, jsErrCode code);

}  // namespace message_bus::federation
