/*
 * Decodes one request of the ctl, provider or subs interface, calls the matching BusCore method
 * and writes the reply. Each public Serve function wraps its dispatcher in Serve, which checks the
 * pointers and the room for the reply before the dispatcher reads the request through an Exchange.
 * A subs Wait either blocks in the core until a delivery arrives, or, when the transport hands the
 * call over, passes a CallSink to the core, which answers later.
 */
#include "dispatch/request_dispatch.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "core/service_log.h"
#include "dispatch/call_sink.h"
#include "dispatch/request_exchange.h"
#include "protocol/bus_protocol.h"

namespace message_bus::service {

namespace {

namespace wire = message_bus::wire;
using rux::logger::LogLevel;
using detail::Exchange;
using detail::kInvalidMessage;
using detail::TextOf;

// Handles the ctl methods; a method number that matches no case falls through to the
// InvalidRequest reply at the end. `id` stays 0 for methods that return no id, and SendId only
// writes it when the status is Ok.
std::int32_t DispatchCtl(BusCore& core, rux::host::PeerId peer, Exchange& exchange) {
    std::int64_t id = 0;
    switch (static_cast<wire::CtlMethod>(exchange.Method())) {
        case wire::CtlMethod::RegisterPublisher:
        case wire::CtlMethod::RegisterSubscriber: {
            wire::TextRequest request{};
            std::string_view text;
            // The request must have exactly this message's size, and its text field must hold a
            // zero byte within the field.
            if (!exchange.Read(request) || !TextOf(request.text, text)) {
                return exchange.Fail(BusStatus::InvalidRequest);
            }
            // Both registrations share their decoding; the method number picks which core call
            // runs.
            const BusStatus status =
                exchange.Method() == static_cast<std::uint16_t>(wire::CtlMethod::RegisterPublisher)
                    ? core.RegisterPublisher(peer, text, id)
                    : core.RegisterSubscriber(peer, text, id);
            return exchange.SendId(status, id);
        }
        case wire::CtlMethod::Subscribe: {
            wire::SubscribeRequest request{};
            std::string_view topic;
            if (!exchange.Read(request) || !TextOf(request.topic, topic)) {
                return exchange.Fail(BusStatus::InvalidRequest);
            }
            return exchange.SendId(core.Subscribe(request.subscriberId, topic), 0);
        }
        case wire::CtlMethod::FinishSubscriber: {
            wire::FinishSubscriberRequest request{};
            // allSubscribed is a flag: only 0 and 1 are accepted, so a value of 2 is refused
            // rather than read as true.
            if (!exchange.Read(request) || request.allSubscribed > 1) {
                return exchange.Fail(BusStatus::InvalidRequest);
            }
            const BusStatus status =
                core.FinishSubscriber(request.subscriberId, request.allSubscribed == 1, id);
            return exchange.SendId(status, id);
        }
        case wire::CtlMethod::UnRegisterPublisher:
        case wire::CtlMethod::UnregisterSubscriber: {
            wire::IdRequest request{};
            if (!exchange.Read(request)) return exchange.Fail(BusStatus::InvalidRequest);
            const BusStatus status = exchange.Method() == static_cast<std::uint16_t>(
                                                              wire::CtlMethod::UnRegisterPublisher)
                                         ? core.UnregisterPublisher(request.id)
                                         : core.UnregisterSubscriber(request.id);
            return exchange.SendId(status, 0);
        }
    }
    return exchange.Fail(BusStatus::InvalidRequest);
}

// The provider interface has only Push; the peer is not passed to the core.
std::int32_t DispatchProvider(BusCore& core, Exchange& exchange) {
    wire::PushRequest request{};
    if (exchange.Method() != static_cast<std::uint16_t>(wire::ProviderMethod::Push) ||
        !exchange.Read(request)) {
        return exchange.Fail(BusStatus::InvalidRequest);
    }
    return exchange.SendId(core.Push(request.publisherId, request.bundleId), 0);
}

std::int32_t DispatchSubs(BusCore& core, rux::host::PeerId peer, Exchange& exchange) {
    wire::IdRequest request{};
    if (exchange.Method() != static_cast<std::uint16_t>(wire::SubsMethod::Wait) ||
        !exchange.Read(request)) {
        return exchange.Fail(BusStatus::InvalidRequest);
    }
    // Where the transport lets it, the call is taken over: the push that
    // brings its delivery answers it, and no thread waits here meanwhile.
    if (auto call = rux::host::TakeCurrentCall()) {
        // The sink keeps its own copy of the interface id and method, because it may answer after
        // this function and its Exchange are gone.
        NkMessageHeader header{};
        header.riid = exchange.Riid();
        header.method = exchange.Method();
        std::shared_ptr<detail::CallSink> sink;
        try {
            sink = std::make_shared<detail::CallSink>(call, header);
        } catch (const std::bad_alloc&) {
            detail::Exchange answer(&header, call->Response());
            answer.Fail(BusStatus::InternalError);
            call->Answer(0);
            return rux::host::kAnsweredByTaker;
        }
        const BusStatus status = core.Wait(peer, request.id, sink);
        // On Ok the reply is left to the sink given to the core; any other status is answered at
        // once through the sink.
        if (status != BusStatus::Ok) sink->Fail(status);
        return rux::host::kAnsweredByTaker;
    }
    wire::WaitResponse reply{};
    // Without a taken call, this thread blocks in the core's Wait, which fills the reply's topic
    // and bundle id directly.
    const BusStatus status = core.Wait(peer, request.id, reply.topic, reply.bundleId);
    if (status != BusStatus::Ok) return exchange.Fail(status);
    return exchange.Send(reply);
}

// Runs one dispatch. The response buffer is checked first, so that no request
// takes effect (and no delivery is taken) without a reply to tell of it. An
// exception (only allocation failure is expected) is logged and answered with
// an error reply rather than thrown into the caller.
template <typename Reply, typename Dispatch>
std::int32_t Serve(const void* request, void* response, Dispatch&& dispatch) {
    // Null buffers, or a response too small even for the short error reply, get kInvalidMessage,
    // because no reply can be written.
    if (request == nullptr || response == nullptr) return kInvalidMessage;
    Exchange exchange(request, response);
    if (!exchange.CanReply()) return kInvalidMessage;
    // A response buffer too small for this interface's full reply is refused before dispatch, so a
    // request never takes effect without room for its answer.
    if (!exchange.Fits(sizeof(Reply))) return exchange.Fail(BusStatus::InvalidRequest);
    try {
        return dispatch(exchange);
    } catch (const std::exception& error) {
        BUS_LOG(LogLevel::Error, "Request failed: {}", error.what());
        return exchange.Fail(BusStatus::InternalError);
    }
}

}  // namespace

std::int32_t ServeCtl(BusCore& core, rux::host::PeerId peer, const void* request, void* response) {
    // Ctl and provider replies are IdResponse and subs replies are WaitResponse; these are the
    // sizes that Serve checks.
    return Serve<wire::IdResponse>(
        request, response, [&](Exchange& exchange) { return DispatchCtl(core, peer, exchange); });
}

std::int32_t ServeProvider(BusCore& core, rux::host::PeerId /*peer*/, const void* request,
                           void* response) {
    return Serve<wire::IdResponse>(
        request, response, [&](Exchange& exchange) { return DispatchProvider(core, exchange); });
}

std::int32_t ServeSubs(BusCore& core, rux::host::PeerId peer, const void* request, void* response) {
    return Serve<wire::WaitResponse>(
        request, response, [&](Exchange& exchange) { return DispatchSubs(core, peer, exchange); });
}

}  // namespace message_bus::service
