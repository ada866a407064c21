// What a client may expect of every reply of the bus service's request
// dispatch, whatever it sent: the fuzz targets of the service check each
// reply against it.
//
// The oracle knows the wire layouts, not the core: a request that breaks its
// method's layout must be refused with code 8, one that keeps it must not
// be; replies echo the request's interface id and method and fit the
// buffer; a Wait delivers only a topic that some publisher registered and
// only a bundle that a push had been accepted for, to each subscriber no
// more often than it was accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bus_core.h"

namespace fuzzing {

enum class BusInterface : std::uint8_t { Ctl = 0, Provider = 1, Subs = 2 };

// Before a subs request is served: a Wait that would block for ever (its
// subscriber is active and has nothing queued) would stall a fuzz run, so
// the subscriber is unregistered first, as its client would do to end it.
void UnblockWait(message_bus::service::BusCore& core, std::span<const std::uint8_t> request);

class BusOracle {
public:
    // Checks the outcome of one request; `response` is the whole buffer
    // that was offered, `capacity` bytes as its header said.
    void Check(BusInterface interface, std::span<const std::uint8_t> request,
               std::span<const std::uint8_t> response, std::int32_t result);

    // Ids the service has handed out so far, for requests that refer to them.
    const std::vector<std::int64_t>& Ids() const { return ids_; }

private:
    void Learn(BusInterface interface, std::uint16_t method, std::span<const std::uint8_t> request,
               std::span<const std::uint8_t> response);
    void AddId(std::int64_t id);

    std::set<std::string> topics_;          // ever registered by a publisher
    std::map<std::int64_t, int> accepted_;  // bundle -> accepted pushes
    std::map<std::pair<std::int64_t, std::int64_t>, int>
        delivered_;  // (subscriber, bundle) -> deliveries
    std::vector<std::int64_t> ids_;
};

}  // namespace fuzzing
