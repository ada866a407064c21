// Fuzzes the insight endpoint of the bus service: each input is a
// script that changes one bus core (registrations with fuzzed topics and
// names, pushes into a small queue, deliveries taken, unregistrations) and
// sends insight requests, raw (any method, size and capacity) or well
// formed around fuzzed cursors. After every step:
// - no reply goes past the response buffer's capacity, and a buffer too
//   small even for an error reply gets a negative transport result;
// - paging through topics and subscribers with the cursors ends, in strictly
//   ascending order, with exactly what the core holds, and a subscriber's
//   topics page out as it subscribed them;
// - the totals agree with the sum over the pages.
//
// Script step: u8 kind, then the fields of that kind.
#include <rux/logger.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/bus_core.h"
#include "fuzz_input.h"
#include "insight/insight_protocol.h"
#include "insight/insight_service.h"

namespace {

namespace wire = message_bus::wire;
namespace view = message_bus::insight;
using fuzzing::FuzzInput;
using message_bus::service::BusCore;
using message_bus::service::BusStatus;

constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kCanary = 64;
constexpr std::uint8_t kCanaryByte = 0xA5;
const char* const kTopics[] = {"alpha", "beta", "beta\x01", "\xff"};

void Check(bool condition) {
    if (!condition) std::abort();
}

// Serves `request` into a buffer of `capacity` bytes (at least the header,
// as the transport guarantees) followed by a canary, and checks what the
// endpoint may and may not write. The reply, or empty.
std::vector<std::uint8_t> Serve(const BusCore& core, const std::vector<std::uint8_t>& request,
                                std::size_t capacity) {
    capacity = std::max(capacity, sizeof(NkMessageHeader));
    std::vector<std::uint8_t> buffer(capacity + kCanary, kCanaryByte);
    std::memset(buffer.data(), 0, capacity);
    const NkMessageHeader header = wire::MakeHeader(1, 0, capacity);
    std::memcpy(buffer.data(), &header, sizeof header);
    const std::int32_t result =
        message_bus::service::ServeInsight(core, {}, request.data(), buffer.data());
    for (std::size_t i = capacity; i < buffer.size(); ++i) Check(buffer[i] == kCanaryByte);
    Check(result <= 0);
    if (capacity < sizeof(wire::IdResponse)) Check(result < 0);
    if (result != 0) return {};
    NkMessageHeader reply;
    std::memcpy(&reply, buffer.data(), sizeof reply);
    Check(static_cast<std::size_t>(reply.size & 0x7FFFFFFF) <= capacity);
    buffer.resize(capacity);
    return buffer;
}

template <typename Request>
std::vector<std::uint8_t> Bytes(const Request& request) {
    std::vector<std::uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

template <typename Request>
Request Make(view::Method method) {
    Request request{};
    request.header = wire::MakeHeader(1, static_cast<std::uint16_t>(method), sizeof(Request));
    return request;
}

template <typename Reply>
Reply Call(const BusCore& core, const std::vector<std::uint8_t>& request) {
    const auto bytes = Serve(core, request, sizeof(Reply));
    Check(bytes.size() == sizeof(Reply) && !wire::IsErrorReply(bytes.data()));
    Reply reply;
    std::memcpy(&reply, bytes.data(), sizeof reply);
    return reply;
}

// Pages through everything and holds it against the core's own snapshot.
void CheckListings(const BusCore& core) {
    const auto snapshot = core.Snapshot();
    auto topicRequest = Make<view::NextTopicRequest>(view::Method::NextTopic);
    std::uint64_t pushed = 0;
    for (std::size_t i = 0;; ++i) {
        const auto reply = Call<view::NextTopicReply>(core, Bytes(topicRequest));
        if (reply.found == 0) {
            Check(i == snapshot.topics.size());
            break;
        }
        Check(i < snapshot.topics.size() && wire::ReadText(reply.topic) == snapshot.topics[i].name);
        pushed += reply.pushed;
        std::memset(topicRequest.after, 0, sizeof topicRequest.after);
        wire::WriteText(topicRequest.after, snapshot.topics[i].name);
    }

    auto subscriberRequest = Make<view::NextSubscriberRequest>(view::Method::NextSubscriber);
    std::uint64_t queued = 0;
    for (std::size_t i = 0;; ++i) {
        const auto reply = Call<view::NextSubscriberReply>(core, Bytes(subscriberRequest));
        if (reply.found == 0) {
            Check(i == snapshot.subscribers.size());
            break;
        }
        const auto& expected = snapshot.subscribers.at(i);
        Check(reply.id == expected.id && reply.queued == expected.queued);
        queued += reply.queued;
        subscriberRequest.afterId = reply.id;

        auto topicOf = Make<view::NextTopicOfRequest>(view::Method::NextTopicOf);
        topicOf.subscriberId = reply.id;
        for (std::size_t j = 0;; ++j) {
            const auto next = Call<view::NextTopicOfReply>(core, Bytes(topicOf));
            if (next.found == 0) {
                Check(j == expected.topics.size());
                break;
            }
            Check(j < expected.topics.size() && wire::ReadText(next.topic) == expected.topics[j]);
            std::memset(topicOf.after, 0, sizeof topicOf.after);
            wire::WriteText(topicOf.after, expected.topics[j]);
        }
    }

    const auto stat =
        Call<view::StatReply>(core, Bytes(Make<view::StatRequest>(view::Method::Stat)));
    Check(stat.topics == snapshot.topics.size() && stat.subscribers == snapshot.subscribers.size());
    Check(stat.queued == queued && stat.pushed >= pushed);
}

class Script {
public:
    explicit Script(FuzzInput& input)
        : input_(input), core_(message_bus::service::BusSettings{2}) {}

    void Run() {
        while (!input_.Empty()) {
            Step();
            CheckListings(core_);
        }
    }

private:
    std::string Topic() {
        const std::uint8_t choice = input_.Byte();
        if (choice < 240) return kTopics[choice % std::size(kTopics)];
        return WireText(wire::kMaxTextLength);
    }

    // A text as the protocol carries it: it ends at its first zero byte, so
    // no name that reaches the core over the wire holds one.
    std::string WireText(std::size_t maxLength) {
        std::string text = input_.Text(maxLength);
        text.resize(std::strlen(text.c_str()));
        return text;
    }

    std::int64_t Id() { return static_cast<std::int64_t>(input_.Below(16)); }

    void Step() {
        std::int64_t id = 0;
        switch (input_.Byte() % 8) {
            case 0: {  // a raw request of any size and capacity
                const std::size_t capacity = input_.Below(kMaxMessage + 1);
                const std::size_t size =
                    std::max<std::size_t>(input_.Below(kMaxMessage + 1), sizeof(NkMessageHeader));
                auto request = input_.Bytes(size);
                const auto sizeField = static_cast<std::int32_t>(size);
                std::memcpy(request.data() + offsetof(NkMessageHeader, size), &sizeField,
                            sizeof sizeField);
                Serve(core_, request, capacity);
                return;
            }
            case 1:
                core_.RegisterPublisher(1, Topic(), id);
                return;
            case 2: {
                std::int64_t registration = 0;
                if (core_.RegisterSubscriber(1, WireText(8), registration) != BusStatus::Ok) {
                    return;
                }
                for (std::size_t n = input_.Below(4); n > 0; --n)
                    core_.Subscribe(registration, Topic());
                core_.FinishSubscriber(registration, input_.Byte() != 0, id);
                return;
            }
            case 3:
                core_.Push(Id(), 1);
                return;
            case 4: {
                // Only where a delivery is queued: Wait would block otherwise.
                const std::int64_t subscriber = Id();
                if (core_.QueueLength(subscriber) == 0) return;
                char topic[64];
                std::int64_t bundle = 0;
                core_.Wait(subscriber, topic, bundle);
                return;
            }
            case 5:
                core_.UnregisterSubscriber(Id());
                return;
            case 6:
                core_.UnregisterPublisher(Id());
                return;
            default: {  // a well-formed request around a fuzzed cursor, any capacity
                auto request = Make<view::NextTopicOfRequest>(view::Method::NextTopicOf);
                request.subscriberId = Id();
                wire::WriteText(request.after, Topic());
                Serve(core_, Bytes(request), input_.Below(kMaxMessage + 1));
                return;
            }
        }
    }

    FuzzInput& input_;
    BusCore core_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    Script(input).Run();
    return 0;
}
