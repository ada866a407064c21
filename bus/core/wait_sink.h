// A wait answered by whatever has its outcome (the push that brings its
// delivery, the unregistration that ends it) rather than by a thread of the
// service blocked in Wait on the caller's behalf: the transport hands the
// answer to the caller directly, and one hand-over between threads of the
// service, with its wake-up, is saved on every delivery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/bus_entries.h"
#include "core/bus_status.h"

namespace message_bus::service {

class WaitSink {
public:
    WaitSink() = default;
    virtual ~WaitSink() = default;
    WaitSink(const WaitSink&) = delete;
    WaitSink& operator=(const WaitSink&) = delete;

    // Answers the wait with a delivery. False, with nothing answered, when
    // its caller can no longer be answered: the delivery then stays queued.
    // Called under the subscriber's lock; must not call into the core.
    virtual bool Deliver(const std::string& topic, std::int64_t bundleId) noexcept = 0;
    // Ends the wait without a delivery. Called under the subscriber's lock.
    virtual void Fail(BusStatus status) noexcept = 0;
    // Whether its caller can still be answered.
    virtual bool Open() const noexcept = 0;

private:
    friend class BusCore;
    // Its place in the subscriber's list of waits while it is there; the
    // list then holds the sink alive through `link.keep`.
    detail::PendingWait link;
};

}  // namespace message_bus::service
