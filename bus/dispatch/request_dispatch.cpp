#include "dispatch/request_dispatch.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "core/service_log.h"
#include "protocol/bus_protocol.h"

namespace message_bus::service {

namespace {

namespace wire = message_bus::wire;
using rux::logger::LogLevel;

constexpr std::int32_t kInvalidMessage = -22;  // EINVAL: not even an error reply fits
constexpr std::uint32_t kErrorReplyFlag = 0x80000000u;
constexpr std::size_t kShortErrorReplySize = wire::kErrorCodeOffset + sizeof(std::uint16_t);
constexpr std::size_t kErrorReplySize = sizeof(wire::IdResponse);

// One request and the buffer its reply goes into. Both may be unaligned, so
// every field is copied in and out with memcpy.
class Exchange {
public:
    Exchange(const void* request, void* response)
        : request_(request), response_(static_cast<unsigned char*>(response)) {
        std::memcpy(&header_, request, sizeof header_);
        NkMessageHeader offered;
        std::memcpy(&offered, response, sizeof offered);
        capacity_ = offered.size > 0 ? static_cast<std::size_t>(offered.size) : 0;
    }

    bool CanReply() const { return capacity_ >= kShortErrorReplySize; }
    bool Fits(std::size_t replySize) const { return capacity_ >= replySize; }
    std::uint16_t Method() const { return header_.method; }

    // Copies the request into `message` if it has exactly that message's size.
    template <typename Message>
    bool Read(Message& message) const {
        if (header_.size != static_cast<std::int32_t>(sizeof(Message))) return false;
        std::memcpy(&message, request_, sizeof message);
        return true;
    }

    // The caller has made sure that the reply fits.
    template <typename Reply>
    std::int32_t Send(Reply& reply) {
        reply.header = wire::MakeHeader(header_.riid, header_.method, sizeof(Reply));
        std::memcpy(response_, &reply, sizeof reply);
        return 0;
    }

    std::int32_t SendId(BusStatus status, std::int64_t id) {
        if (status != BusStatus::Ok) return Fail(status);
        wire::IdResponse reply{};
        reply.id = id;
        return Send(reply);
    }

    std::int32_t Fail(BusStatus status) {
        const std::size_t length =
            capacity_ >= kErrorReplySize ? kErrorReplySize : kShortErrorReplySize;
        wire::IdResponse reply{};
        reply.header = wire::MakeHeader(header_.riid, header_.method, 0);
        reply.header.size = static_cast<std::int32_t>(kErrorReplyFlag | length);
        const std::uint16_t code = ToCode(status);
        std::memcpy(reinterpret_cast<unsigned char*>(&reply) + wire::kErrorCodeOffset, &code,
                    sizeof code);
        std::memcpy(response_, &reply, length);
        return 0;
    }

private:
    const void* request_;
    unsigned char* response_;
    NkMessageHeader header_{};
    std::size_t capacity_;
};

// The text of a received field, which must hold its terminating zero byte.
bool TextOf(const wire::TextField& field, std::string_view& text) {
    const void* zero = std::memchr(field, '\0', wire::kTextFieldSize);
    if (zero == nullptr) return false;
    text =
        std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(zero) - field));
    return true;
}

std::int32_t DispatchCtl(BusCore& core, rux::host::PeerId peer, Exchange& exchange) {
    std::int64_t id = 0;
    switch (static_cast<wire::CtlMethod>(exchange.Method())) {
        case wire::CtlMethod::RegisterPublisher:
        case wire::CtlMethod::RegisterSubscriber: {
            wire::TextRequest request{};
            std::string_view text;
            if (!exchange.Read(request) || !TextOf(request.text, text)) {
                return exchange.Fail(BusStatus::InvalidRequest);
            }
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
    wire::WaitResponse reply{};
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
    if (request == nullptr || response == nullptr) return kInvalidMessage;
    Exchange exchange(request, response);
    if (!exchange.CanReply()) return kInvalidMessage;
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
