// The state of a daemon's federation link, as `mbus stat` shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace message_bus::federation {

enum class LinkState {
    Connecting,  // not yet up since the daemon started
    Up,          // connected, stream ready: bundles flow both ways
    Down,        // connection lost, or the stream cannot be set up for now
    Refused,     // the servers refuse the login, the stream has other settings, or
                 // another live daemon holds this host name: retried, but an operator must act
};

const char* LinkStateName(LinkState state);  // "connecting", "up", "down", "refused"

struct FederationStatus {
    LinkState state = LinkState::Connecting;
    std::string hostName;
    std::uint64_t run = 0;                 // this start of the daemon, random
    std::size_t outboundBuffered = 0;      // bundles pushed here not yet stored by JetStream
    std::uint64_t sent = 0;                // bundles JetStream acknowledged
    std::uint64_t received = 0;            // bundles from other hosts queued here
    std::uint64_t duplicatesDropped = 0;   // redeliveries and republished copies
    std::uint64_t undecodableDropped = 0;  // foreign, garbled or forged messages
    // Losses, each also logged when it happens.
    std::uint64_t lostInbound = 0;   // bundles of other hosts given up: they never came (expired
                                     // in the stream, lost with its store, or their origin died)
    std::uint64_t lostOutbound = 0;  // bundles accepted here that never reached the stream
    std::uint64_t streamsLost = 0;   // times the stream was found gone and made again
};

}  // namespace message_bus::federation
