#include "insight/insight_service.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/service_log.h"
#include "insight/insight_protocol.h"

namespace message_bus::service {

namespace {

namespace wire = message_bus::wire;
using insight::Method;
using rux::logger::LogLevel;

constexpr std::int32_t kInvalidMessage = -22;  // EINVAL: not even an error reply fits
constexpr std::size_t kErrorReplySize = sizeof(wire::IdResponse);

// One request and its response buffer, both possibly unaligned: every field
// is copied in and out with memcpy. Nothing from the wire is trusted.
class Exchange {
public:
    Exchange(const void* request, void* response)
        : request_(request), response_(static_cast<unsigned char*>(response)) {
        std::memcpy(&header_, request, sizeof header_);
        NkMessageHeader offered;
        std::memcpy(&offered, response, sizeof offered);
        capacity_ = offered.size > 0 ? static_cast<std::size_t>(offered.size) : 0;
    }

    Method Called() const { return static_cast<Method>(header_.method); }
    bool CanReply() const { return capacity_ >= kErrorReplySize; }

    template <typename Message>
    bool Read(Message& message) const {
        if (header_.size != static_cast<std::int32_t>(sizeof(Message))) return false;
        std::memcpy(&message, request_, sizeof message);
        return true;
    }

    template <typename Reply>
    std::int32_t Send(Reply& reply) {
        if (capacity_ < sizeof(Reply)) return Fail(BusStatus::InvalidRequest);
        reply.header = wire::MakeHeader(header_.riid, header_.method, sizeof(Reply));
        std::memcpy(response_, &reply, sizeof reply);
        return 0;
    }

    std::int32_t Fail(BusStatus status) {
        wire::IdResponse reply{};
        reply.header = wire::MakeHeader(header_.riid, header_.method, 0);
        reply.header.size = static_cast<std::int32_t>(0x80000000u | kErrorReplySize);
        const std::uint16_t code = ToCode(status);
        std::memcpy(reinterpret_cast<unsigned char*>(&reply) + wire::kErrorCodeOffset, &code,
                    sizeof code);
        std::memcpy(response_, &reply, sizeof reply);
        return 0;
    }

private:
    const void* request_;
    unsigned char* response_;
    NkMessageHeader header_{};
    std::size_t capacity_;
};

// A received text field must hold its terminating zero byte.
bool TextOf(const wire::TextField& field, std::string_view& text) {
    const void* zero = std::memchr(field, '\0', wire::kTextFieldSize);
    if (zero == nullptr) return false;
    text =
        std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(zero) - field));
    return true;
}

std::int32_t Stat(const BusCore& core, const InsightSources& sources, Exchange& exchange) {
    insight::StatRequest request{};
    if (!exchange.Read(request)) return exchange.Fail(BusStatus::InvalidRequest);
    const BusTotals totals = core.Totals();
    insight::StatReply reply{};
    reply.uptimeMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(totals.uptime).count());
    if (sources.clients) {
        const auto clients = sources.clients();
        reply.connections = clients.connections;
        reply.clients = clients.processes;
    }
    reply.publishers = totals.publishers;
    reply.subscribers = totals.subscribers;
    reply.topics = totals.topics;
    reply.pushed = totals.pushed;
    reply.delivered = totals.delivered;
    reply.refused = totals.refused;
    reply.queued = totals.queued;
    reply.queueLimit = totals.queueLimit;
    if (sources.federation) {
        const FederationFigures federation = sources.federation();
        reply.federation = federation.state;
        reply.federationBuffered = federation.buffered;
        reply.federationSent = federation.sent;
        reply.federationReceived = federation.received;
        reply.federationDuplicates = federation.duplicates;
        reply.federationUndecodable = federation.undecodable;
    }
    return exchange.Send(reply);
}

std::int32_t NextTopic(const BusCore& core, Exchange& exchange) {
    insight::NextTopicRequest request{};
    std::string_view after;
    if (!exchange.Read(request) || !TextOf(request.after, after)) {
        return exchange.Fail(BusStatus::InvalidRequest);
    }
    insight::NextTopicReply reply{};
    TopicStats stats;
    if (core.NextTopic(after, stats)) {
        reply.found = 1;
        reply.publishers = stats.publishers;
        reply.subscribers = stats.subscribers;
        reply.pushed = stats.pushed;
        reply.refused = stats.refused;
        wire::WriteText(reply.topic, stats.name);
    }
    return exchange.Send(reply);
}

std::int32_t NextSubscriber(const BusCore& core, const InsightSources& sources,
                            Exchange& exchange) {
    insight::NextSubscriberRequest request{};
    if (!exchange.Read(request)) return exchange.Fail(BusStatus::InvalidRequest);
    insight::NextSubscriberReply reply{};
    SubscriberStats stats;
    if (core.NextSubscriber(request.afterId, stats)) {
        reply.found = 1;
        reply.id = stats.id;
        reply.pid = sources.pidOf ? sources.pidOf(stats.owner) : 0;
        reply.queued = stats.queued;
        reply.delivered = stats.delivered;
        reply.refused = stats.refused;
        wire::WriteText(reply.name, stats.name);
    }
    return exchange.Send(reply);
}

std::int32_t NextTopicOf(const BusCore& core, Exchange& exchange) {
    insight::NextTopicOfRequest request{};
    std::string_view after;
    if (!exchange.Read(request) || !TextOf(request.after, after)) {
        return exchange.Fail(BusStatus::InvalidRequest);
    }
    std::string topic;
    bool found = false;
    const BusStatus status = core.NextTopicOf(request.subscriberId, after, topic, found);
    if (status != BusStatus::Ok) return exchange.Fail(status);
    insight::NextTopicOfReply reply{};
    if (found) {
        reply.found = 1;
        wire::WriteText(reply.topic, topic);
    }
    return exchange.Send(reply);
}

}  // namespace

std::int32_t ServeInsight(const BusCore& core, const InsightSources& sources, const void* request,
                          void* response) {
    if (request == nullptr || response == nullptr) return kInvalidMessage;
    Exchange exchange(request, response);
    if (!exchange.CanReply()) return kInvalidMessage;
    try {
        switch (exchange.Called()) {
            case Method::Stat:
                return Stat(core, sources, exchange);
            case Method::NextTopic:
                return NextTopic(core, exchange);
            case Method::NextSubscriber:
                return NextSubscriber(core, sources, exchange);
            case Method::NextTopicOf:
                return NextTopicOf(core, exchange);
        }
        return exchange.Fail(BusStatus::InvalidRequest);
    } catch (const std::exception& error) {
        BUS_LOG(LogLevel::Error, "Insight request failed: {}", error.what());
        return exchange.Fail(BusStatus::InternalError);
    }
}

rux::host::EndpointDescription MakeInsightEndpoint(std::shared_ptr<const BusCore> core,
                                                   InsightSources sources) {
    return {insight::kInsightEndpoint, insight::kInsightInterface,
            [core = std::move(core), sources = std::move(sources)](
                rux::host::PeerId /*peer*/, const void* request, void* response) {
                return ServeInsight(*core, sources, request, response);
            }};
}

}  // namespace message_bus::service
