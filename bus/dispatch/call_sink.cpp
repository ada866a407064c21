/*
 * Answers a taken-over Wait call by writing its reply, a delivery or an error, into the call's
 * response through an Exchange built on the stored request header.
 */
#include "dispatch/call_sink.h"

#include <algorithm>
#include <cstring>

#include "dispatch/request_exchange.h"
#include "protocol/bus_protocol.h"

namespace message_bus::service::detail {

bool CallSink::Deliver(const std::string& topic, std::int64_t bundleId) noexcept {
    // When the call is no longer open, nothing is written and false is returned.
    if (!call_->Open()) return false;
    wire::WaitResponse reply{};
    // A topic that is too long is cut short so that the last byte of the zeroed field stays its
    // terminating zero.
    const std::size_t length = std::min(topic.size(), sizeof reply.topic - 1);
    std::memcpy(reply.topic, topic.data(), length);
    reply.bundleId = bundleId;
    Exchange exchange(&request_, call_->Response());
    exchange.Send(reply);
    return call_->Answer(0);
}

void CallSink::Fail(BusStatus status) noexcept {
    Exchange exchange(&request_, call_->Response());
    exchange.Fail(status);
    call_->Answer(0);
}

}  // namespace message_bus::service::detail
