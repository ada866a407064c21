// The wait of a Wait call that the transport let the service take over: its
// reply (a delivery, or an error reply) is written straight into the call's
// response and sent by whichever thread has it.
#pragma once

#include <rux/host_services.h>
#include <rux/ipc.h>

#include <memory>
#include <string>

#include "core/wait_sink.h"

namespace message_bus::service::detail {

class CallSink final : public WaitSink {
public:
    // `request` is the header of the Wait request; the response buffer of
    // `call` has room for a full Wait reply (checked before taking it).
    CallSink(std::shared_ptr<rux::host::TakenCall> call, const NkMessageHeader& request)
        : call_(std::move(call)), request_(request) {}

    bool Deliver(const std::string& topic, std::int64_t bundleId) noexcept override;
    void Fail(BusStatus status) noexcept override;
    bool Open() const noexcept override { return call_->Open(); }

private:
    const std::shared_ptr<rux::host::TakenCall> call_;
    const NkMessageHeader request_;
};

}  // namespace message_bus::service::detail
