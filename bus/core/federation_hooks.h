// What the bus core tells a federation of bus services on other hosts, and
// what it asks of it. The core calls these with its tables locked, so an
// implementation must return at once: record, never block, never call back
// into the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace message_bus::service {

class FederationHooks {
public:
    virtual ~FederationHooks() = default;

    // A local push that every local queue of its topic has room for. True
    // once the bundle is in the federation's outbound buffer; false refuses
    // the push as a whole (nothing is queued locally either). Calls for one
    // publisher come in the order of its pushes.
    virtual bool OfferOutbound(const std::shared_ptr<const std::string>& topic,
                               std::int64_t publisherId, std::int64_t bundleId) = 0;

    // A publisher is gone; its id is never used again in this run.
    virtual void PublisherRemoved(std::int64_t publisherId) = 0;

    // The topic gained its first active local subscriber (`subscribed`) or
    // lost its last one.
    virtual void TopicInterest(const std::string& topic, bool subscribed) = 0;
};

}  // namespace message_bus::service
