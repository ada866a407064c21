// Fuzzes how the client library reads what comes back from an exchange: any
// transport result, any reply bytes (error replies with any code, Wait
// replies with and without a zero byte in their topic field), for each of
// the connector's eight operations, for the facade's Wait and for a runner
// fed a sequence of replies. The expected outcome is derived independently
// from the protocol's rules: the call result folded from transport result
// and reply header, its result code, the failure text, and which outputs are
// written (after a normal or an error reply, never after a failed call).
//
// Script step: u8 kind, then the fields of that kind (see Step below).
#include <rux/logger.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "ipc_error_text.h"
#include "messagebus/detail/rux_client_connector.h"
#include "messagebus/message_bus_client.h"
#include "reply_platform.h"

namespace {

using fuzzing::At;
using fuzzing::FuzzInput;
using message_bus::ResultCode;
using reply_platform::ScriptedReply;

// Outputs start as these sentinels so that a check can tell an output the client wrote from one it
// left alone.
constexpr long kUntouched = 0x5EED5EED;
constexpr char kUntouchedTopic[] = "untouched";
// Wait reply layout: the topic field starts at 24, and 24 + 1024 = 1048 is where the 8-byte bundle
// id sits, so 1048 + 8 = 1056 bytes in all.
constexpr std::size_t kWaitReplySize = 1056;
constexpr std::size_t kTopicOffset = 24;
constexpr std::size_t kTopicFieldSize = 1024;
constexpr std::size_t kBundleOffset = 1048;

// What one exchange must yield, by the protocol's rules.
struct Outcome {
    ResultCode code = ResultCode::Ok;
    // This is false only when the call itself failed and the code is IpcError; after a normal
    // reply or an error reply the outputs are read from the buffer.
    bool outputsWritten = true;
    std::string failureText;  // the connector's text; empty unless the call failed
};

// The call result is folded as the client is expected to fold it, and the outcome is then read
// back from that single number.
Outcome Expect(std::int32_t transportResult, std::span<const std::uint8_t> response,
               const std::string& messageTemplate) {
    std::int32_t callResult = transportResult;
    // With a transport result of 0 and a negative size field at offset 4, the reply is an error
    // reply; its u16 code at 24 is packed with bit 14 set, so code 3 gives -(3 * 32768 + 16384) =
    // -114688.
    if (transportResult == 0 && At<std::int32_t>(response, 4) < 0) {
        const std::int64_t code = At<std::uint16_t>(response, 24);
        callResult = static_cast<std::int32_t>(-(code * 32768 + 16384));
    }
    Outcome outcome;
    if (callResult == 0) return outcome;
    // Negating through int64 keeps INT32_MIN from overflowing; it becomes 0x80000000, with bit 14
    // clear.
    const auto negated = static_cast<std::uint32_t>(-static_cast<std::int64_t>(callResult));
    // Bit 14 marks a call result that carries a result code, whether it came from an error reply
    // or straight from the transport. 114688 >> 15 gives code 3 back. A positive transport result
    // of 5 negates to 0xFFFFFFFB, whose code field 0xFFFF is clamped to 10.
    if ((negated & 0x4000u) != 0) {
        const std::uint32_t code = (negated >> 15) & 0xFFFFu;
        outcome.code = static_cast<ResultCode>(code < 10 ? code : 10);
        return outcome;
    }
    // Any other nonzero call result is a failed call, and the text is the template with its "{}"
    // replaced by the connector's text for that call result.
    outcome.code = ResultCode::IpcError;
    outcome.outputsWritten = false;
    outcome.failureText = messageTemplate;
    outcome.failureText.replace(outcome.failureText.find("{}"), 2,
                                message_bus::detail::IpcErrorText(callResult));
    return outcome;
}

// The Wait reply's topic: its field up to the first zero byte, all 1024
// bytes without one.
std::string TopicOf(std::span<const std::uint8_t> response) {
    // The response must be at least 1048 bytes long; Wait offers a 1056-byte buffer, which
    // CheckRequest verifies.
    const auto field = response.subspan(kTopicOffset, kTopicFieldSize);
    const void* zero = std::memchr(field.data(), '\0', field.size());
    const std::size_t length =
        zero == nullptr
            ? field.size()
            : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field.data());
    return std::string(reinterpret_cast<const char*>(field.data()), length);
}

struct Delivery {
    std::string topic;
    long bundleId;
    // The defaulted equality compares vectors of deliveries element by element and in order.
    bool operator==(const Delivery&) const = default;
};

// Deliveries that a subscriber got, kept beyond the subscriber's life.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> got;
    bool released = false;
};

class Recorder final : public message_bus::ISubscriber {
public:
    explicit Recorder(std::shared_ptr<Deliveries> deliveries)
        : deliveries_(std::move(deliveries)) {}
    ~Recorder() override {
        // The flag is set and notified under the mutex, so Runner's wait cannot miss the wakeup.
        std::lock_guard lock(deliveries_->mutex);
        deliveries_->released = true;
        deliveries_->changed.notify_all();
    }
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        // A runner calls this from a library thread while the test may be reading got, so the lock
        // is needed.
        std::lock_guard lock(deliveries_->mutex);
        deliveries_->got.push_back({topic, bundleId});
        return ResultCode::Ok;
    }

private:
    std::shared_ptr<Deliveries> deliveries_;
};

message_bus::RuxClientConnector& Connector() {
    // The connector is made once on first use and never deleted, so the connection opened in
    // LLVMFuzzerInitialize serves every input.
    static auto* const connector = new message_bus::RuxClientConnector();
    return *connector;
}

class Script {
public:
    explicit Script(FuzzInput& input) : input_(input) {}

    void Run() {
        while (!input_.Empty()) Step();
    }

private:
    void Step() {
        const std::uint8_t kind = input_.Byte();
        // The kind is taken modulo 10; cases 8 and 9 both usually end in FacadeWait.
        switch (kind % 10) {
            case 0:
                return RegisterPublisher();
            case 1:
                // Each name must match the connector's own wording, because it is built into the
                // expected failure text.
                return IdOnly(4, "UnRegisterPublisher",
                              [](long id) { return Connector().UnregisterPublisher(id); });
            case 2:
                return Push();
            case 3:
                return StartSubs();
            case 4:
                return Subscribe();
            case 5:
                return FinishSubs();
            case 6:
                return IdOnly(5, "UnregisterSubscriber",
                              [](long id) { return Connector().UnregisterSubscriber(id); });
            case 7:
                return Wait();
            case 8:
                return FacadeWait();
            // A runner costs a thread, by far the dearest step: kept rare.
            default:
                // A kind at or above 200 with kind % 10 == 9 is one of 209, 219, 229, 239 or 249,
                // so five of 256 byte values start a runner.
                return kind >= 200 ? Runner() : FacadeWait();
        }
    }

    // Mostly a completed exchange, now and then any transport result or a
    // small negative one; reply bytes of any length, written over the buffer
    // as the client prepared it.
    ScriptedReply Reply() {
        ScriptedReply reply;
        const std::uint8_t choice = input_.Byte();
        // When the choice byte is 200 to 249, any int32 may come back as the transport result.
        if (choice >= 200) reply.transportResult = input_.Read<std::int32_t>();
        // At 250 or above, this overwrites the value just read with 0 to -255, although the four
        // bytes read above are still consumed.
        if (choice >= 250) reply.transportResult = -static_cast<std::int32_t>(input_.Byte());
        // The length is below 1120, so a reply can be shorter or longer than any response buffer
        // the client offers.
        reply.bytes = input_.Bytes(input_.Below(kWaitReplySize + 64));
        return reply;
    }

    // One exchange with a scripted reply; the transport's view of it.
    template <typename Call>
    std::pair<ResultCode, reply_platform::Exchange> Exchange(Call&& call) {
        // Leftover script entries and recorded exchanges from earlier steps are cleared here, so
        // only this call's exchange is counted.
        reply_platform::ClearScript();
        reply_platform::TakeExchanges();
        const ScriptedReply reply = Reply();
        // Kept because Expect needs the transport result the platform returned, not just the reply
        // bytes.
        transportResult_ = reply.transportResult;
        reply_platform::Queue(reply);
        const ResultCode code = call();
        auto exchanges = reply_platform::TakeExchanges();
        FUZZ_CHECK(exchanges.size() == 1, "one operation, one exchange");
        return {code, std::move(exchanges.front())};
    }

    // Interface id u16 at 0, method u16 at 2, request size int32 at 4, and the response capacity
    // taken from the buffer length.
    void CheckRequest(const reply_platform::Exchange& exchange, std::uint16_t riid,
                      std::uint16_t method, std::int32_t size, std::int32_t capacity) {
        FUZZ_CHECK(At<std::uint16_t>(exchange.request, 0) == riid,
                   "the request goes to its interface");
        FUZZ_CHECK(At<std::uint16_t>(exchange.request, 2) == method,
                   "the request names its method");
        FUZZ_CHECK(At<std::int32_t>(exchange.request, 4) == size,
                   "the request has its method's size");
        FUZZ_CHECK(static_cast<std::int32_t>(exchange.response.size()) == capacity,
                   "the response buffer offers the method's reply size");
    }

    // The text rule as the service receives it: at most 1022 bytes, up to
    // the first zero byte, the rest of the field zero.
    void CheckText(const reply_platform::Exchange& exchange, std::size_t offset,
                   const std::string& text) {
        // find returns npos when there is no zero byte, so min cuts the text to 1022 bytes: a
        // 1100-byte text sends 1022, and "ab\0c" sends "ab".
        const std::string expected = text.substr(0, std::min(text.find('\0'), std::size_t{1022}));
        const auto field =
            std::span<const std::uint8_t>(exchange.request).subspan(offset, kTopicFieldSize);
        FUZZ_CHECK(std::memcmp(field.data(), expected.data(), expected.size()) == 0,
                   "the text is sent as cut");
        // Every byte from the cut through the end of the 1024-byte field must be zero.
        for (std::size_t i = expected.size(); i < field.size(); ++i) {
            FUZZ_CHECK(field[i] == 0, "the rest of a text field is zero");
        }
    }

    Outcome CheckOutcome(ResultCode code, const reply_platform::Exchange& exchange,
                         const std::string& name) {
        const std::string messageTemplate =
            name == "Wait" ? "The IPC Wait on the Subscriber callback is failed. Reason: {}"
                           : "The IPC " + name + " call is failed. Reason: {}";
        const Outcome expected = Expect(transportResult_, exchange.response, messageTemplate);
        FUZZ_CHECK(code == expected.code, "the result code follows from the call result");
        // After a normal or an error reply the connector's LastError must be empty, because
        // failureText is set only for a failed call.
        FUZZ_CHECK(Connector().LastError() == expected.failureText,
                   "the failure text follows from the call result");
        return expected;
    }

    void CheckId(const Outcome& expected, const reply_platform::Exchange& exchange, long id) {
        // After an error reply the id is still read from offset 24, just as it is after a normal
        // reply.
        FUZZ_CHECK(
            id == (expected.outputsWritten ? At<std::int64_t>(exchange.response, 24) : kUntouched),
            "an id output is the reply's, or untouched after a failed call");
    }

    void RegisterPublisher() {
        const std::string topic = input_.Text(1100);
        long id = kUntouched;
        const auto [code, exchange] =
            Exchange([&] { return Connector().RegisterPublisher(topic, id); });
        // 1048 bytes is a 24-byte header plus the 1024-byte text field; the 32-byte capacity holds
        // the header plus an 8-byte id.
        CheckRequest(exchange, reply_platform::kCtlRiid, 0, 1048, 32);
        CheckText(exchange, 24, topic);
        CheckId(CheckOutcome(code, exchange, "RegisterPublisher"), exchange, id);
    }

    void StartSubs() {
        const std::string name = input_.Text(1100);
        long id = kUntouched;
        const auto [code, exchange] = Exchange([&] { return Connector().StartSubs(name, id); });
        CheckRequest(exchange, reply_platform::kCtlRiid, 1, 1048, 32);
        CheckText(exchange, 24, name);
        // The failure text uses the connector's operation names, so StartSubs is checked as
        // "RegisterSubscriber".
        CheckId(CheckOutcome(code, exchange, "RegisterSubscriber"), exchange, id);
    }

    void Subscribe() {
        const long id = input_.Read<std::int64_t>();
        const std::string topic = input_.Text(1100);
        const auto [code, exchange] = Exchange([&] { return Connector().Subscribe(id, topic); });
        // 1056 bytes is the header, the id at 24 and the 1024-byte topic field at 32.
        CheckRequest(exchange, reply_platform::kCtlRiid, 2, 1056, 32);
        FUZZ_CHECK(At<std::int64_t>(exchange.request, 24) == id, "the id is sent unchanged");
        CheckText(exchange, 32, topic);
        CheckOutcome(code, exchange, "Subscribe");
    }

    void FinishSubs() {
        const long id = input_.Read<std::int64_t>();
        const bool all = (input_.Byte() & 1) != 0;
        long finalId = kUntouched;
        const auto [code, exchange] =
            Exchange([&] { return Connector().FinishSubs(id, all, finalId); });
        CheckRequest(exchange, reply_platform::kCtlRiid, 3, 40, 32);
        // On a little-endian host, shifting the u64 at 32 right by 8 leaves bytes 33 to 39, which
        // must all be zero.
        FUZZ_CHECK(At<std::uint8_t>(exchange.request, 32) == (all ? 1 : 0) &&
                       At<std::uint64_t>(exchange.request, 32) >> 8 == 0,
                   "the completion flag is one byte 1 or 0, then zeros");
        CheckId(CheckOutcome(code, exchange, "FinishSubscriber"), exchange, finalId);
    }

    template <typename Call>
    void IdOnly(std::uint16_t method, const std::string& name, Call&& call) {
        const long id = input_.Read<std::int64_t>();
        const auto [code, exchange] = Exchange([&] { return call(id); });
        // 32 bytes is the header plus the id at offset 24.
        CheckRequest(exchange, reply_platform::kCtlRiid, method, 32, 32);
        FUZZ_CHECK(At<std::int64_t>(exchange.request, 24) == id, "the id is sent unchanged");
        CheckOutcome(code, exchange, name);
    }

    void Push() {
        const long publisher = input_.Read<std::int64_t>();
        const long bundle = input_.Read<std::int64_t>();
        const auto [code, exchange] = Exchange([&] { return Connector().Push(publisher, bundle); });
        // Push uses method 0 of the provider interface: publisher id at 24 and bundle id at 32, 40
        // bytes in all.
        CheckRequest(exchange, reply_platform::kProviderRiid, 0, 40, 32);
        FUZZ_CHECK(At<std::int64_t>(exchange.request, 24) == publisher &&
                       At<std::int64_t>(exchange.request, 32) == bundle,
                   "publisher and bundle ids are sent unchanged");
        CheckOutcome(code, exchange, "Push");
    }

    void Wait() {
        const long id = input_.Read<std::int64_t>();
        std::string topic = kUntouchedTopic;
        long bundle = kUntouched;
        const auto [code, exchange] = Exchange([&] { return Connector().Wait(id, topic, bundle); });
        // The request is only the header plus the id, but the buffer is sized for the full
        // 1056-byte Wait reply.
        CheckRequest(exchange, reply_platform::kSubsRiid, 0, 32,
                     static_cast<std::int32_t>(kWaitReplySize));
        const Outcome expected = CheckOutcome(code, exchange, "Wait");
        if (expected.outputsWritten) {
            FUZZ_CHECK(topic == TopicOf(exchange.response),
                       "the topic is the field up to its first zero byte");
            FUZZ_CHECK(bundle == At<std::int64_t>(exchange.response, kBundleOffset),
                       "the bundle id is read from 1048");
        } else {
            FUZZ_CHECK(topic == kUntouchedTopic && bundle == kUntouched,
                       "a failed Wait leaves its outputs");
        }
    }

    // The facade hands a delivery to the subscriber exactly when the
    // exchange yields Ok.
    void FacadeWait() {
        const auto deliveries = std::make_shared<Deliveries>();
        const auto client = message_bus::MessageBusClient::Instance();
        const auto [code, exchange] = Exchange([&] {
            // The id is read inside the lambda, so Exchange takes the reply's bytes from the input
            // before the id's.
            return client->Wait(input_.Read<std::int64_t>(),
                                std::make_shared<Recorder>(deliveries));
        });
        // The facade's failure text is not checked, so Expect is called directly instead of
        // through CheckOutcome.
        const Outcome expected =
            Expect(transportResult_, exchange.response,
                   "The IPC Wait on the Subscriber callback is failed. Reason: {}");
        FUZZ_CHECK(code == expected.code, "the facade returns the exchange's result code");
        const std::vector<Delivery> none;
        // Built even when it is not used; the ternary below picks between it and none.
        const std::vector<Delivery> one{
            {TopicOf(exchange.response), At<std::int64_t>(exchange.response, kBundleOffset)}};
        FUZZ_CHECK(deliveries->got == (code == ResultCode::Ok ? one : none),
                   "delivered exactly when Ok");
    }

    // A runner loops while its exchanges yield Ok, delivering each, and ends
    // at the first that does not; unregistering then joins it.
    void Runner() {
        reply_platform::ClearScript();
        reply_platform::TakeExchanges();
        // From zero to three replies are queued; the runner may meet unscripted exchanges beyond
        // them.
        const std::size_t count = input_.Byte() % 4;
        std::vector<ScriptedReply> replies;
        for (std::size_t i = 0; i < count; ++i) {
            replies.push_back(Reply());
            reply_platform::Queue(replies.back());
        }
        const auto deliveries = std::make_shared<Deliveries>();
        const auto client = message_bus::MessageBusClient::Instance();
        const long id = input_.Read<std::int64_t>();
        FUZZ_CHECK(client->Run(id, std::make_shared<Recorder>(deliveries)) == ResultCode::Ok,
                   "a runner starts");
        {
            std::unique_lock lock(deliveries->mutex);
            // Waits until the recorder is destroyed, so got is complete before it is compared.
            deliveries->changed.wait(lock, [&] { return deliveries->released; });
        }
        const auto exchanges = reply_platform::TakeExchanges();
        std::vector<Delivery> expected;
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            // Exchanges past the scripted replies are taken to return -107; its negation, 107, has
            // bit 14 clear, so Expect counts it as a failed call.
            const std::int32_t transport = i < replies.size() ? replies[i].transportResult : -107;
            // Only the code matters here, so a bare "{}" template is enough.
            if (Expect(transport, exchanges[i].response, "{}").code != ResultCode::Ok) {
                FUZZ_CHECK(i + 1 == exchanges.size(), "the runner ends at the first failed wait");
                break;
            }
            FUZZ_CHECK(i + 1 < exchanges.size(), "a runner goes on after a successful wait");
            expected.push_back({TopicOf(exchanges[i].response),
                                At<std::int64_t>(exchanges[i].response, kBundleOffset)});
        }
        FUZZ_CHECK(deliveries->got == expected,
                   "the runner delivers every reply that yields Ok, in order");
        // With the script empty, the unregistration's exchange gets no scripted reply, and
        // IpcError is expected below.
        reply_platform::ClearScript();
        FUZZ_CHECK(client->UnregisterSubscriber(id) == ResultCode::IpcError,
                   "unregistering joins the ended runner");
        // The unregistration's exchange is drained so that the next step starts with none
        // recorded.
        reply_platform::TakeExchanges();
    }

    FuzzInput& input_;
    std::int32_t transportResult_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Logging is raised to Critical so the deliberate failures do not flood the fuzzer's output.
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    FUZZ_CHECK(
        Connector().InitConnection("fuzz", message_bus::ConnectionType::Static) == ResultCode::Ok,
        "the scripted platform connects");
    // The facade's InitConnection result is not checked, unlike the connector's above.
    message_bus::MessageBusClient::Instance()->InitConnection("fuzz",
                                                              message_bus::ConnectionType::Static);
    return 0;
}

// Each input gets a fresh Script, while the connector and the facade singleton persist across
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    Script(input).Run();
    return 0;
}
