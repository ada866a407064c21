// The federation link's figures as the daemon's front end reports them:
// `mbus stat` through the insight interface, and the metrics endpoint.
#pragma once

#include <cstdint>
#include <string>

namespace message_bus::service {

struct FederationFigures {
    std::uint8_t state = 0;  // 1 connecting, 2 up, 3 down, 4 refused
    std::string hostName;
    std::uint64_t run = 0;
    std::uint64_t buffered = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t undecodable = 0;
    std::uint64_t lostInbound = 0;   // bundles of other hosts that never came
    std::uint64_t lostOutbound = 0;  // bundles accepted here that never reached the stream
    std::uint64_t streamsLost = 0;   // times the stream was found gone and made again
};

}  // namespace message_bus::service
