// Fuzzes what arrives from the federation's subjects, outside input all of it.
// The input is taken whole as:
// - a payload: it either does not decode, or decodes to fields a sender
//   could have written and encodes back to exactly the same bytes (so no two
//   payloads mean the same bundle);
// - a subject: it either names no topic, or names a topic the local bus
//   accepts whose subject is exactly that input; and as a topic: if the bus
//   accepts it, its subject is one token under the prefix and comes back;
// - a script of arrivals of one publisher's bundles (sequence, oldest not
//   stored, full queues or not, time passing): whatever the order, the
//   receiving side queues each bundle at most once and in increasing order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "federation/federated_message.h"
#include "federation/inbound_sequencer.h"
#include "federation/subject_codec.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

namespace federation = message_bus::federation;

constexpr std::string_view kPrefix = "messagebus.fleet";

void CheckPayload(std::span<const std::byte> payload) {
    const auto decoded = federation::DecodeFederatedMessage(payload);
    if (!decoded) return;
    FUZZ_CHECK(federation::IsValidHostName(decoded->originHost), "the origin is a valid host name");
    FUZZ_CHECK(!decoded->topic.empty() && decoded->topic.size() <= federation::kMaxTopicBytes &&
                   decoded->topic.find('\0') == std::string::npos,
               "the topic is one the bus accepts");
    FUZZ_CHECK(
        decoded->sequence >= 1 && decoded->oldest >= 1 && decoded->oldest <= decoded->sequence,
        "the sequence numbers are ones a sender writes");
    std::string encoded;
    FUZZ_CHECK(federation::EncodeFederatedMessage(*decoded, encoded), "what decodes encodes");
    FUZZ_CHECK(encoded.size() == payload.size() &&
                   std::equal(encoded.begin(), encoded.end(),
                              reinterpret_cast<const char*>(payload.data())),
               "and encodes to the same bytes");
}

void CheckSubject(std::string_view text) {
    const std::string subject = std::string(kPrefix) + "." + std::string(text);
    if (const auto topic = federation::SubjectToTopic(kPrefix, subject)) {
        FUZZ_CHECK(federation::TopicToSubject(kPrefix, *topic) == subject,
                   "a subject that names a topic is that topic's subject");
    }
    const std::string asTopic = federation::TopicToSubject(kPrefix, text);
    const bool accepted = !text.empty() && text.size() <= federation::kMaxTopicBytes &&
                          text.find('\0') == std::string_view::npos;
    FUZZ_CHECK(asTopic.empty() != accepted, "every topic the bus accepts has a subject");
    if (accepted) {
        const std::string_view token = std::string_view(asTopic).substr(kPrefix.size() + 1);
        FUZZ_CHECK(token.find_first_of(".*> \t\r\n") == std::string_view::npos,
                   "the topic is one token");
        FUZZ_CHECK(federation::SubjectToTopic(kPrefix, asTopic) == std::string(text),
                   "and comes back");
    }
}

void CheckArrivals(const std::uint8_t* data, std::size_t size) {
    using Clock = federation::InboundSequencer::Clock;
    fuzzing::FuzzInput input(data, size);
    federation::InboundSequencer sequencer(std::chrono::milliseconds(1000));
    const federation::StreamKey key{"origin", 7, 3};
    Clock::time_point now{};
    std::uint64_t lastQueued = 0;
    for (int arrival = 0; arrival < 256 && !input.Empty(); ++arrival) {
        const std::uint64_t sequence = 1 + input.Byte() % 64;
        const std::uint64_t oldest = 1 + input.Byte() % sequence;
        const std::uint8_t flags = input.Byte();
        now += std::chrono::milliseconds(flags >> 1) * 10;
        std::uint64_t skipped = 0;
        const auto verdict = sequencer.Classify(key, sequence, oldest, now, skipped);
        if (verdict != federation::Verdict::Deliver || (flags & 1) != 0)
            continue;  // held, dropped, or queues full
        FUZZ_CHECK(sequence > lastQueued, "each bundle is queued once, in increasing order");
        FUZZ_CHECK(skipped == 0 || sequence - skipped - 1 == lastQueued || lastQueued == 0,
                   "a gap given up is the gap before this bundle");
        sequencer.Delivered(key, sequence, now);
        lastQueued = sequence;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    CheckPayload(bytes);
    CheckSubject(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckArrivals(data, size);
    return 0;
}
