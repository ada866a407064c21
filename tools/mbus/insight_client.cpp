/*
 * Speaks the insight protocol directly over the platform's IPC transport. Connect locates the
 * service by name, looks up the insight endpoint's riid and initialises transport_, and it must
 * succeed before any query. Each query then goes through Call, which stamps both headers with
 * riid_, makes one exchange and turns a transport failure or error reply into one line. Stat
 * copies a single reply into a StatReport. Topics, Subscribers and TopicsOf page through lists one
 * item per exchange, sending the last key as a cursor and requiring keys to strictly rise.
 */
#include "insight_client.h"

#include <fmt/format.h>

#include <cstring>

#include "failure_collector.h"
#include "insight/insight_protocol.h"

namespace mbus {

namespace {

namespace wire = message_bus::wire;
namespace view = message_bus::insight;

// The error-reply code that TopicsOf takes to mean the subscriber was unregistered between being
// listed and having its topics read.
constexpr std::uint16_t kUnknownId = 5;

}  // namespace

std::optional<std::string> InsightClient::Connect(const std::string& connectionName) {
    // Kept for Call's messages about a service that stops answering.
    connectionName_ = connectionName;
    std::string cause;
    Handle handle = RUX_INVALID_HANDLE;
    {
        FailureCollector collector;
        // The collector wraps only the lookup, so the platform's warning about a missing service
        // is captured as the cause instead of being logged.
        handle = ServiceLocatorConnect(connectionName.c_str());
        cause = collector.FirstMessage();
    }
    if (handle == RUX_INVALID_HANDLE) {
        // The platform's record says where it looked and how to start the
        // service; it becomes part of the tool's one line.
        return cause.empty() ? fmt::format("no bus service answers under the connection name '{}'",
                                           connectionName)
                             : fmt::format(
                                   "no bus service answers under the connection name "
                                   "'{}': {}",
                                   connectionName, cause);
    }
    riid_ = ServiceLocatorGetRiid(handle, view::kInsightEndpoint);
    // A service found under the name but without the insight endpoint gets its own message,
    // distinct from one that is absent.
    if (riid_ == RUX_INVALID_RIID) {
        return fmt::format("the bus service under '{}' offers no insight", connectionName);
    }
    NkRuxTransport_Init(&transport_, handle, nullptr, 0);
    return std::nullopt;
}

template <typename Request, typename Reply>
std::optional<std::string> InsightClient::Call(std::uint16_t method, Request& request, Reply& reply,
                                               std::uint16_t* refusal) {
    request.header = wire::MakeHeader(riid_, method, sizeof(Request));
    // The reply is zeroed before each exchange, so when a loop reuses it, a field the exchange
    // leaves unwritten reads as zero instead of as the previous page's value.
    std::memset(&reply, 0, sizeof reply);
    reply.header = wire::MakeHeader(riid_, method, sizeof(Reply));
    const std::int32_t result =
        transport_.ops->call(&transport_, &request, nullptr, &reply, nullptr);
    // A nonzero transport result means no reply was received; it is reported with the connection
    // name, and `refusal` is left untouched.
    if (result != 0) {
        return fmt::format("the bus service under '{}' did not answer (IPC result {})",
                           connectionName_, result);
    }
    if (wire::IsErrorReply(&reply)) {
        if (refusal != nullptr) *refusal = wire::ErrorCode(&reply);
        return fmt::format("the bus service refused the request with result {}",
                           wire::ErrorCode(&reply));
    }
    return std::nullopt;
}

std::optional<std::string> InsightClient::Stat(StatReport& report) {
    view::StatRequest request{};
    view::StatReply reply{};
    if (auto error = Call(static_cast<std::uint16_t>(view::Method::Stat), request, reply)) {
        return error;
    }
    report.uptimeSeconds = static_cast<double>(reply.uptimeMs) / 1000.0;
    report.connections = reply.connections;
    report.clients = reply.clients;
    report.publishers = reply.publishers;
    report.subscribers = reply.subscribers;
    report.topics = reply.topics;
    report.pushed = reply.pushed;
    report.delivered = reply.delivered;
    report.refused = reply.refused;
    report.queued = reply.queued;
    report.queueLimit = reply.queueLimit;
    // Reset first so that a report reused from an earlier Stat keeps no stale federation part; a
    // federation value of 0 leaves it empty.
    report.federation.reset();
    if (reply.federation != 0) {
        static constexpr const char* kStates[] = {"", "connecting", "up", "down", "refused"};
        FederationReport federation;
        // Values 1 to 4 index kStates; any value of 5 or above is shown as unknown.
        federation.state = reply.federation < 5 ? kStates[reply.federation] : "unknown";
        federation.hostName = std::string(wire::ReadText(reply.federationHost));
        federation.run = reply.federationRun;
        federation.buffered = reply.federationBuffered;
        federation.sent = reply.federationSent;
        federation.received = reply.federationReceived;
        federation.duplicates = reply.federationDuplicates;
        federation.undecodable = reply.federationUndecodable;
        federation.lostInbound = reply.federationLostInbound;
        federation.lostOutbound = reply.federationLostOutbound;
        federation.streamsLost = reply.federationStreamsLost;
        report.federation = std::move(federation);
    }
    return std::nullopt;
}

std::optional<std::string> InsightClient::Topics(std::vector<TopicReport>& topics) {
    topics.clear();
    view::NextTopicRequest request{};
    view::NextTopicReply reply{};
    while (true) {
        if (auto error =
                Call(static_cast<std::uint16_t>(view::Method::NextTopic), request, reply)) {
            return error;
        }
        if (reply.found == 0) return std::nullopt;
        TopicReport& topic = topics.emplace_back();
        topic.topic = std::string(wire::ReadText(reply.topic));
        topic.publishers = reply.publishers;
        topic.subscribers = reply.subscribers;
        topic.pushed = reply.pushed;
        topic.refused = reply.refused;
        // The service's names are at most 1022 bytes, so they fit the cursor;
        // one that did not would be cut and could repeat, never loop forever.
        std::memset(request.after, 0, sizeof request.after);
        wire::WriteText(request.after, topic.topic);
        // Names must strictly rise, so a cursor that repeats or falls ends the listing with an
        // error instead of a loop.
        if (topics.size() > 1 && topics[topics.size() - 2].topic >= topic.topic) {
            return std::string("the bus service listed its topics out of order");
        }
    }
}

std::optional<std::string> InsightClient::TopicsOf(SubscriberReport& subscriber, bool& gone) {
    view::NextTopicOfRequest request{};
    request.subscriberId = subscriber.id;
    view::NextTopicOfReply reply{};
    while (true) {
        std::uint16_t refusal = 0;
        if (auto error = Call(static_cast<std::uint16_t>(view::Method::NextTopicOf), request, reply,
                              &refusal)) {
            // Only the unknown-id refusal counts as the subscriber vanishing; the caller then
            // drops it without an error, while any other failure is returned.
            gone = refusal == kUnknownId;  // unregistered while being listed
            return gone ? std::nullopt : error;
        }
        if (reply.found == 0) return std::nullopt;
        std::string topic(wire::ReadText(reply.topic));
        // A subscriber's topics must strictly rise too, the same guard against a repeating cursor
        // as in Topics.
        if (!subscriber.topics.empty() && subscriber.topics.back() >= topic) {
            return std::string("the bus service listed a subscriber's topics out of order");
        }
        subscriber.topics.push_back(topic);
        std::memset(request.after, 0, sizeof request.after);
        wire::WriteText(request.after, topic);
    }
}

std::optional<std::string> InsightClient::Subscribers(std::vector<SubscriberReport>& subscribers,
                                                      bool withTopics) {
    subscribers.clear();
    view::NextSubscriberRequest request{};
    view::NextSubscriberReply reply{};
    while (true) {
        if (auto error =
                Call(static_cast<std::uint16_t>(view::Method::NextSubscriber), request, reply)) {
            return error;
        }
        if (reply.found == 0) return std::nullopt;
        // afterId starts at 0, so ids must be above 0 and strictly rising; the next request
        // resumes after the last id seen.
        if (reply.id <= request.afterId) {
            return std::string("the bus service listed its subscribers out of order");
        }
        request.afterId = reply.id;
        SubscriberReport subscriber;
        subscriber.id = reply.id;
        subscriber.name = std::string(wire::ReadText(reply.name));
        subscriber.pid = reply.pid;
        subscriber.queued = reply.queued;
        subscriber.delivered = reply.delivered;
        subscriber.refused = reply.refused;
        bool gone = false;
        // Without withTopics, gone stays false and every listed subscriber is kept. With it, each
        // subscriber costs one exchange per topic plus a final one that finds nothing.
        if (withTopics) {
            if (auto error = TopicsOf(subscriber, gone)) return error;
        }
        // A subscriber that went away while its topics were read is left out of the result.
        if (!gone) subscribers.push_back(std::move(subscriber));
    }
}

}  // namespace mbus
