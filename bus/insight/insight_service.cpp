#include "insight/insight_service.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/service_log.h"
#include "dispatch/request_exchange.h"
#include "insight/insight_protocol.h"

namespace message_bus::service {

namespace {

namespace wire = message_bus::wire;
using insight::Method;
using rux::logger::LogLevel;
using detail::Exchange;
using detail::kInvalidMessage;
using detail::TextOf;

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
        reply.federationRun = federation.run;
        reply.federationLostInbound = federation.lostInbound;
        reply.federationLostOutbound = federation.lostOutbound;
        reply.federationStreamsLost = federation.streamsLost;
        wire::WriteText(reply.federationHost, federation.hostName);
    }
    return exchange.SendOrFail(reply);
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
    return exchange.SendOrFail(reply);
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
    return exchange.SendOrFail(reply);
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
    return exchange.SendOrFail(reply);
}

}  // namespace

std::int32_t ServeInsight(const BusCore& core, const InsightSources& sources, const void* request,
                          void* response) {
    if (request == nullptr || response == nullptr) return kInvalidMessage;
    Exchange exchange(request, response);
    if (!exchange.CanReplyInFull()) return kInvalidMessage;
    try {
        switch (static_cast<Method>(exchange.Method())) {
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
