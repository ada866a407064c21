/*
 * Checks each reply the bus service gives to a fuzzed request against rules derived only from the
 * request's layout. It also keeps a model of what the service has accepted, so later replies can
 * be cross-checked. Check first settles whether the call could fail or answer at all. It then uses
 * Judge to predict whether an error reply must carry code 8, and passes normal replies to Learn.
 * Learn grows the shared state: registered topics, issued ids, and per-bundle counts of accepted
 * pushes and deliveries, which later Subs replies are checked against. UnblockWait acts on the
 * core directly rather than on the oracle's state.
 */
#include "bus_oracle.h"

#include <rux/ipc.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "protocol/bus_protocol.h"

namespace fuzzing {

namespace {

namespace wire = message_bus::wire;

// The smallest response buffer that reaches through the 16-bit error code; with less room no reply
// fits at all, so Check expects the call itself to fail with -22.
constexpr std::size_t kMinCapacity = wire::kErrorCodeOffset + sizeof(std::uint16_t);
// Upper bound on how many issued ids AddId remembers at once.
constexpr std::size_t kMaxIds = 16;

NkMessageHeader HeaderOf(std::span<const std::uint8_t> bytes) {
    return At<NkMessageHeader>(bytes, 0);
}

// The text of the 1024-byte field at `offset`; false if it has no zero byte.
bool TextAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::string& text) {
    if (offset + wire::kTextFieldSize > bytes.size()) return false;
    const auto* field = reinterpret_cast<const char*>(bytes.data() + offset);
    const void* zero = std::memchr(field, '\0', wire::kTextFieldSize);
    if (zero == nullptr) return false;
    text.assign(field, static_cast<const char*>(zero));
    return true;
}

// What the layout rules say of a request: malformed (refused with 8 before
// it reaches the core), or well formed, and then whether its text is empty
// (which the core refuses with 8 as well).
struct Verdict {
    bool malformed = true;
    bool emptyText = false;
};

// Ctl methods other than 0 to 5 keep the default malformed = true, so Check demands code 8 for
// them. Method 3 is also malformed when the byte at offset 32 is above 1. Provider and Subs take
// only method 0 at its exact size.
Verdict Judge(BusInterface interface, std::span<const std::uint8_t> request) {
    const NkMessageHeader header = HeaderOf(request);
    const std::size_t size = request.size();
    std::string text;
    Verdict verdict;
    // A text request is well formed only at exactly the expected size and with a zero byte inside
    // its 1024-byte field. Text is examined only when both hold.
    const auto withText = [&](std::size_t expected, std::size_t offset) {
        verdict.malformed = size != expected || !TextAt(request, offset, text);
        verdict.emptyText = !verdict.malformed && text.empty();
    };
    switch (interface) {
        case BusInterface::Ctl:
            switch (header.method) {
                case 0:
                case 1:
                    withText(sizeof(wire::TextRequest), offsetof(wire::TextRequest, text));
                    break;
                case 2:
                    withText(sizeof(wire::SubscribeRequest),
                             offsetof(wire::SubscribeRequest, topic));
                    break;
                case 3:
                    verdict.malformed = size != sizeof(wire::FinishSubscriberRequest) ||
                                        At<std::uint8_t>(request, 32) > 1;
                    break;
                case 4:
                case 5:
                    verdict.malformed = size != sizeof(wire::IdRequest);
                    break;
                default:
                    break;
            }
            break;
        case BusInterface::Provider:
            verdict.malformed = header.method != 0 || size != sizeof(wire::PushRequest);
            break;
        case BusInterface::Subs:
            verdict.malformed = header.method != 0 || size != sizeof(wire::IdRequest);
            break;
    }
    return verdict;
}

// A response buffer smaller than this cannot hold a normal reply, so Check then expects code 8
// even for a well-formed request.
std::size_t ReplySize(BusInterface interface) {
    return interface == BusInterface::Subs ? sizeof(wire::WaitResponse) : sizeof(wire::IdResponse);
}

}  // namespace

// Acts only on a request shaped like a Subs wait: exactly IdRequest-sized, with method 0. If that
// subscriber's queue is empty, the core unregisters it.
void UnblockWait(message_bus::service::BusCore& core, std::span<const std::uint8_t> request) {
    if (request.size() != sizeof(wire::IdRequest) || HeaderOf(request).method != 0) return;
    const auto id = At<std::int64_t>(request, offsetof(wire::IdRequest, id));
    if (core.QueueLength(id) == 0) core.UnregisterSubscriber(id);
}

void BusOracle::Check(BusInterface interface, std::span<const std::uint8_t> request,
                      std::span<const std::uint8_t> response, std::int32_t result) {
    const NkMessageHeader sent = HeaderOf(request);
    const std::size_t capacity = response.size();
    if (capacity < kMinCapacity) {
        FUZZ_CHECK(result == -22, "no room for an error reply fails the call");
        return;
    }
    FUZZ_CHECK(result == 0, "every request with room for a reply is answered");

    const NkMessageHeader reply = HeaderOf(response);
    FUZZ_CHECK(reply.riid == sent.riid && reply.method == sent.method,
               "a reply echoes the interface id and method");
    const Verdict verdict = Judge(interface, request);
    // Lack of room for the full reply counts like a malformed request in the error branch below.
    const bool roomForReply = capacity >= ReplySize(interface);

    if (reply.size < 0) {
        // A negative size marks an error reply; clearing the top bit leaves its length. For
        // example, 0x80000020 read as int32 gives 32.
        const auto length =
            static_cast<std::size_t>(static_cast<std::uint32_t>(reply.size) & 0x7FFFFFFFu);
        // If the buffer cannot hold an IdResponse, the error reply shrinks to the header plus the
        // code, which is kMinCapacity bytes.
        FUZZ_CHECK(length == (capacity >= sizeof(wire::IdResponse) ? sizeof(wire::IdResponse)
                                                                   : kMinCapacity),
                   "an error reply is 32 bytes long, or just the code if that does not fit");
        const auto code = At<std::uint16_t>(response, wire::kErrorCodeOffset);
        FUZZ_CHECK(code == 4 || code == 5 || code == 8 || code == 10, "a known error code");
        // Every refused-as-malformed case collapses to code 8; otherwise only 4, 5 or 10 are
        // allowed.
        if (verdict.malformed || verdict.emptyText || !roomForReply) {
            FUZZ_CHECK(code == 8, "a malformed request is refused with 8");
        } else {
            FUZZ_CHECK(code != 8, "a well-formed request is not refused as malformed");
        }
        return;
    }

    FUZZ_CHECK(!verdict.malformed && !verdict.emptyText && roomForReply,
               "only a well-formed request gets a normal reply");
    FUZZ_CHECK(static_cast<std::size_t>(reply.size) == ReplySize(interface),
               "a normal reply has its method's size");
    // Learn runs only on normal replies, which Check has already sized, so reading the reply
    // fields stays within the buffer.
    Learn(interface, sent.method, request, response);
}

void BusOracle::Learn(BusInterface interface, std::uint16_t method,
                      std::span<const std::uint8_t> request,
                      std::span<const std::uint8_t> response) {
    const auto replyId = At<std::int64_t>(response, offsetof(wire::IdResponse, id));
    switch (interface) {
        case BusInterface::Ctl: {
            if (method == 0) {
                std::string topic;
                // Judge already required a zero byte in this field, so the lookup succeeds here
                // and its result can be ignored.
                TextAt(request, offsetof(wire::TextRequest, text), topic);
                topics_.insert(topic);
            }
            // Methods 0 and 1 always issue an id; method 3 issues one only when its reply id is
            // not -1.
            if (method == 0 || method == 1 || (method == 3 && replyId != -1)) {
                FUZZ_CHECK(replyId > 0, "issued ids are positive");
                AddId(replyId);
            }
            break;
        }
        case BusInterface::Provider:
            // Counts how many times each bundle id was accepted from a provider; the Subs checks
            // compare deliveries against this count.
            ++accepted_[At<std::int64_t>(request, offsetof(wire::PushRequest, bundleId))];
            break;
        case BusInterface::Subs: {
            std::string topic;
            FUZZ_CHECK(TextAt(response, offsetof(wire::WaitResponse, topic), topic),
                       "a delivered topic ends within its field");
            FUZZ_CHECK(topics_.count(topic) == 1,
                       "a delivered topic was registered by a publisher");
            const auto bundle = At<std::int64_t>(response, offsetof(wire::WaitResponse, bundleId));
            const auto subscriber = At<std::int64_t>(request, offsetof(wire::IdRequest, id));
            const auto accepted = accepted_.find(bundle);
            FUZZ_CHECK(accepted != accepted_.end(), "a delivered bundle was pushed");
            // Deliveries are counted per subscriber and bundle pair. For example, a bundle
            // accepted twice may reach the same subscriber at most twice.
            const int deliveries = ++delivered_[std::make_pair(subscriber, bundle)];
            FUZZ_CHECK(deliveries <= accepted->second,
                       "a subscriber gets a bundle no more often than it was accepted");
            break;
        }
    }
}

// Duplicates are skipped. Once 16 ids are held, the oldest is dropped first, so ids_ keeps the
// most recent distinct ids in the order they were first seen.
void BusOracle::AddId(std::int64_t id) {
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
    if (ids_.size() == kMaxIds) ids_.erase(ids_.begin());
    ids_.push_back(id);
}

}  // namespace fuzzing
