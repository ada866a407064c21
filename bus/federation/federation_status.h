// The state of a daemon's federation link, as `mbus stat` shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace message_bus::federation {

enum class LinkState {
    Connecting,  // not yet up since the daemon started
    Up,          // connected, stream ready: bundles flow both ways
    Down,        // connection lost, or the servers refuse the federation's set-up
};

const char* LinkStateName(LinkState state);  // "connecting", "up", "down"

struct FederationStatus {
    LinkState state = LinkState::Connecting;
    std::string hostName;
    std::size_t outboundBuffered = 0;      // bundles pushed here not yet stored by JetStream
    std::uint64_t sent = 0;                // bundles JetStream acknowledged
    std::uint64_t received = 0;            // bundles from other hosts queued here
    std::uint64_t duplicatesDropped = 0;   // redeliveries and republished copies
    std::uint64_t undecodableDropped = 0;  // foreign, garbled or forged messages
};

}  // namespace message_bus::federation
