// The eight service operations of the connector against the scripted
// transport: the bytes each request carries, the response buffer it offers,
// the result code and failure text of every outcome, the outputs written (or
// left alone) in each, and several threads calling at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "messagebus/detail/rux_client_connector.h"

namespace message_bus {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Handle kHandle = 42;
constexpr std::uint16_t kCtl = 7;
constexpr std::uint16_t kProvider = 8;
constexpr std::uint16_t kSubs = 9;

// A message as it should appear on the wire, built field by field over zeros.
class Message {
public:
    // Lays out the header every message shares: the interface id in bytes 0–1, the method in bytes
    // 2–3 and the total size as an int32 in bytes 4–7. For example, Message(kCtl, 0, 1048) starts
    // with 07 00, 00 00, then 1048, and the remaining bytes stay zero.
    Message(std::uint16_t riid, std::uint16_t method, std::size_t size) : bytes_(size, 0) {
        Put(0, riid);
        Put(2, method);
        Put(4, static_cast<std::int32_t>(size));
    }
    Message& Int64(std::size_t offset, std::int64_t value) { return Put(offset, value); }
    Message& Byte(std::size_t offset, std::uint8_t value) { return Put(offset, value); }
    // Copies the characters without a terminator. The zero bytes from the constructor end the
    // text, as long as it is shorter than the space left after `offset`.
    Message& Text(std::size_t offset, std::string_view text) {
        std::memcpy(bytes_.data() + offset, text.data(), text.size());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    // Writes `value` in host byte order. Nothing checks the offset, so offset + sizeof(T) must lie
    // within the size given to the constructor.
    template <typename T>
    Message& Put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    Bytes bytes_;
};

// Builds a repeating alphabet with no zero byte, so Text(28) is "abcdefghijklmnopqrstuvwxyzab". A
// field carrying it can only show a cut by its length.
std::string Text(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// The error template of each operation, with the reason still to come.
std::string FailurePrefix(const std::string& method) {
    // The method name in this text is not always the connector's member name. StartSubs reports
    // "RegisterSubscriber", FinishSubs reports "FinishSubscriber" and UnregisterPublisher reports
    // "UnRegisterPublisher".
    return "The IPC " + method + " call is failed. Reason: ";
}
const std::string kWaitFailurePrefix =
    "The IPC Wait on the Subscriber callback is failed. Reason: ";

using Call = std::function<ResultCode(RuxClientConnector&)>;

// One row per call shape: how to make the call, the exact bytes expected on the wire, the
// untouched response buffer expected to be offered, and the text that starts its failure message.
struct Operation {
    const char* name;
    Call call;
    Message request;   // the request the call must send
    Message response;  // the response buffer the call must offer
    std::string failurePrefix;
};

// Sizes follow from the fields. Name requests are 1048 = 24 header + 1024 text. Subscribe is 1056
// = 24 + 8 id + 1024 text. FinishSubs is 40 = 24 + 8 id + a flag byte at 32 padded to 8. Most
// replies are 32 = 24 + one 8-byte id. The Wait reply is 1056 = 24 + 1024 topic + 8 bundle id.
std::vector<Operation> AllOperations() {
    return {
        {"RegisterPublisher",
         [](RuxClientConnector& c) {
             // The id output is discarded here; only the request and reply buffer matter to these
             // rows.
             long id = 0;
             return c.RegisterPublisher("alpha", id);
         },
         Message(kCtl, 0, 1048).Text(24, "alpha"), Message(kCtl, 0, 32),
         FailurePrefix("RegisterPublisher")},
        {"StartSubs",
         [](RuxClientConnector& c) {
             long id = 0;
             return c.StartSubs("listener", id);
         },
         Message(kCtl, 1, 1048).Text(24, "listener"), Message(kCtl, 1, 32),
         FailurePrefix("RegisterSubscriber")},
        {"Subscribe", [](RuxClientConnector& c) { return c.Subscribe(0x0102030405060708, "beta"); },
         Message(kCtl, 2, 1056).Int64(24, 0x0102030405060708).Text(32, "beta"),
         Message(kCtl, 2, 32), FailurePrefix("Subscribe")},
        {"FinishSubs, all subscribed",
         [](RuxClientConnector& c) {
             long id = 0;
             return c.FinishSubs(-2, true, id);
         },
         Message(kCtl, 3, 40).Int64(24, -2).Byte(32, 1), Message(kCtl, 3, 32),
         FailurePrefix("FinishSubscriber")},
        {"FinishSubs, not all subscribed",
         [](RuxClientConnector& c) {
             // With `false` the flag byte at offset 32 is left zero, so this row differs from the
             // one above only in that byte.
             long id = 0;
             return c.FinishSubs(5, false, id);
         },
         Message(kCtl, 3, 40).Int64(24, 5), Message(kCtl, 3, 32),
         FailurePrefix("FinishSubscriber")},
        {"UnregisterPublisher", [](RuxClientConnector& c) { return c.UnregisterPublisher(-1); },
         Message(kCtl, 4, 32).Int64(24, -1), Message(kCtl, 4, 32),
         FailurePrefix("UnRegisterPublisher")},
        {"UnregisterSubscriber",
         [](RuxClientConnector& c) { return c.UnregisterSubscriber(LONG_MIN); },
         Message(kCtl, 5, 32).Int64(24, LONG_MIN), Message(kCtl, 5, 32),
         FailurePrefix("UnregisterSubscriber")},
        {"Push", [](RuxClientConnector& c) { return c.Push(11, 0x7FFFFFFFFFFFFFFF); },
         Message(kProvider, 0, 40).Int64(24, 11).Int64(32, 0x7FFFFFFFFFFFFFFF),
         Message(kProvider, 0, 32), FailurePrefix("Push")},
        {"Wait",
         [](RuxClientConnector& c) {
             // The outputs start empty; the tests further down check what Wait writes into them.
             std::string topic;
             long bundleId = 0;
             return c.Wait(77, topic, bundleId);
         },
         Message(kSubs, 0, 32).Int64(24, 77), Message(kSubs, 0, 1056), kWaitFailurePrefix},
    };
}

// Marks the reply that `base` wrote as an error reply carrying `code`.
fake::Responder AsErrorReply(fake::Responder base, std::uint16_t code) {
    // Lets `base` fill the reply first and returns its result unchanged. It then sets the top bit
    // of the size field at offset 4 and writes the two-byte code at offset 24, over the start of
    // whatever field `base` put there. For example, size 32 becomes 0x80000020.
    return [base = std::move(base), code](const fake::Exchange& exchange, void* response) {
        const std::int32_t result = base(exchange, response);
        auto* bytes = static_cast<std::uint8_t*>(response);
        std::int32_t size;
        std::memcpy(&size, bytes + 4, sizeof size);
        // Going through uint32_t sets the sign bit without a signed overflow.
        size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) | 0x80000000u);
        std::memcpy(bytes + 4, &size, sizeof size);
        std::memcpy(bytes + 24, &code, sizeof code);
        return result;
    };
}

class ConnectorOperationsTest : public ::testing::Test {
protected:
    // The platform is a process-wide singleton, so it is reset first. The static binding to handle
    // 42 is made once, and the second Reset drops the set-up calls, so each test sees only the
    // exchanges of its own operations.
    void SetUp() override {
        platform.Reset();
        platform.connections["bus"] = kHandle;
        platform.riids = {{"vx.MessageBusComponent.ctl", kCtl},
                          {"vx.MessageBusComponent.provider", kProvider},
                          {"vx.MessageBusComponent.subs", kSubs}};
        // ASSERT in SetUp stops the test body from running on an unbound connector.
        ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
        platform.Reset();
    }

    fake::Platform& platform = fake::Platform::Get();
    RuxClientConnector connector;
};

TEST_F(ConnectorOperationsTest,
       EachOperationSendsItsRequestByteForByteAndOffersAPreparedReplyBuffer) {
    for (const Operation& operation : AllOperations()) {
        SCOPED_TRACE(operation.name);
        platform.Reset();
        Bytes offered;
        // Runs before anything is written into the reply, so it captures the buffer exactly as the
        // connector prepared it. The capacity at offset 4 is clamped to 0..1056, the largest reply
        // in AllOperations, so a wrong size cannot make the copy run past the buffer.
        platform.responder = [&offered](const fake::Exchange&, void* response) {
            std::int32_t capacity;
            std::memcpy(&capacity, static_cast<std::uint8_t*>(response) + 4, sizeof capacity);
            const auto* bytes = static_cast<const std::uint8_t*>(response);
            // If the connector offered a wrong capacity, the copied length differs and the
            // comparison below fails.
            offered.assign(bytes, bytes + std::clamp<std::int32_t>(capacity, 0, 1056));
            return 0;
        };

        EXPECT_EQ(operation.call(connector), ResultCode::Ok);

        const std::vector<fake::Exchange> exchanges = platform.Exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].handle, kHandle);
        EXPECT_EQ(exchanges[0].request, operation.request.bytes());
        EXPECT_EQ(offered, operation.response.bytes());
        // The last recorded platform call must carry the handle as "42" followed by two "null"
        // arguments.
        EXPECT_EQ(platform.Calls().back().args, (std::vector<std::string>{"42", "null", "null"}));
    }
}

// The text field is always 1024 bytes. Texts longer than 1022 bytes are cut to 1022, which leaves
// at least two zero bytes at the end of the field. Embedded zero bytes end the text early.
TEST_F(ConnectorOperationsTest, TextsAreCutAtTheirFirstZeroByteOrAfter1022Bytes) {
    struct TextOperation {
        const char* name;
        std::function<ResultCode(RuxClientConnector&, const std::string&)> call;
        std::size_t fieldOffset;
    };
    const TextOperation operations[] = {
        {"RegisterPublisher",
         [](RuxClientConnector& c, const std::string& t) {
             long id = 0;
             return c.RegisterPublisher(t, id);
         },
         24},
        {"StartSubs",
         [](RuxClientConnector& c, const std::string& t) {
             long id = 0;
             return c.StartSubs(t, id);
         },
         24},
        {"Subscribe", [](RuxClientConnector& c, const std::string& t) { return c.Subscribe(3, t); },
         32},
    };
    // "ab\0cd" is built with an explicit length so that the bytes after the zero actually reach
    // the call.
    const std::pair<std::string, std::string> texts[] = {
        // Sent text, and what the field carries before its zero bytes.
        {"", ""},
        {Text(1), Text(1)},
        {Text(1022), Text(1022)},
        {Text(1023), Text(1022)},
        {Text(5000), Text(1022)},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const TextOperation& operation : operations) {
        for (const auto& [sent, carried] : texts) {
            SCOPED_TRACE(testing::Message() << operation.name << ", " << sent.size() << " bytes");
            platform.Reset();
            EXPECT_EQ(operation.call(connector, sent), ResultCode::Ok);

            const Bytes request = platform.Exchanges().at(0).request;
            // The request size does not depend on the text length, even for a 5000-byte text.
            ASSERT_EQ(request.size(), operation.fieldOffset + 1024);
            Bytes field(request.begin() + static_cast<std::ptrdiff_t>(operation.fieldOffset),
                        request.end());
            // The expected field is the carried prefix followed by zeros up to 1024 bytes.
            Bytes expected(1024, 0);
            std::copy(carried.begin(), carried.end(), expected.begin());
            EXPECT_EQ(field, expected);
        }
    }
}

struct Outcome {
    const char* name;
    fake::Responder responder;
    ResultCode expected;
    const char* reason;  // the failure text's reason, null when the exchange completed
};

// An error reply with code 0 counts as Ok and code 4 is passed through as ResultCode 4, while code
// 12 maps to GeneralError. Error replies leave no failure text. Transport failures give IpcError,
// with the reason text the rows list for -74 and -5.
std::vector<Outcome> AllOutcomes() {
    return {
        {"normal reply", fake::ReplyId(0), ResultCode::Ok, nullptr},
        {"error reply, code 0", fake::ReplyError(0), ResultCode::Ok, nullptr},
        {"error reply, code 4", fake::ReplyError(4), static_cast<ResultCode>(4), nullptr},
        {"error reply, code 12", fake::ReplyError(12), ResultCode::GeneralError, nullptr},
        {"failed call, -74", fake::FailTransport(-74), ResultCode::IpcError, "Bad message"},
        {"failed call, -5", fake::FailTransport(-5), ResultCode::IpcError, "Undefined error value"},
    };
}

// Each call starts with a failure text left over from the previous one, so
// every outcome also shows whether it empties or replaces that text.
TEST_F(ConnectorOperationsTest, EveryOutcomeGivesItsResultCodeAndFailureText) {
    // Each pair first primes the connector with a -11 transport failure ("Try again"). The check
    // after the real outcome then shows whether that earlier text was emptied or replaced.
    for (const Operation& operation : AllOperations()) {
        for (const Outcome& outcome : AllOutcomes()) {
            SCOPED_TRACE(testing::Message() << operation.name << ", " << outcome.name);
            platform.responder = fake::FailTransport(-11);
            ASSERT_EQ(operation.call(connector), ResultCode::IpcError);
            ASSERT_EQ(connector.LastError(), operation.failurePrefix + "Try again");

            platform.responder = outcome.responder;
            EXPECT_EQ(operation.call(connector), outcome.expected);
            EXPECT_EQ(connector.LastError(),
                      outcome.reason ? operation.failurePrefix + outcome.reason : "");
        }
    }
}

// Covers the four calls that return an id.
TEST_F(ConnectorOperationsTest,
       IdOutputsTakeTheReplyFieldAfterAnyReplyAndStayUntouchedAfterAFailedCall) {
    using IdCall = std::function<ResultCode(RuxClientConnector&, long&)>;
    const std::pair<const char*, IdCall> operations[] = {
        {"RegisterPublisher",
         [](RuxClientConnector& c, long& id) { return c.RegisterPublisher("t", id); }},
        {"StartSubs", [](RuxClientConnector& c, long& id) { return c.StartSubs("s", id); }},
        {"FinishSubs, all",
         [](RuxClientConnector& c, long& id) { return c.FinishSubs(1, true, id); }},
        {"FinishSubs, not all",
         [](RuxClientConnector& c, long& id) { return c.FinishSubs(1, false, id); }},
    };
    // An error reply's code takes the low two bytes of the id field; the
    // output gets the whole field as the reply holds it.
    constexpr long kIdField = 0x1122334455660000;
    // The low 16 bits of kIdField are zero, so the overlaid code shows up exactly. With code 3 the
    // output is kIdField | 3, and with code 0 it is kIdField unchanged.
    const struct {
        const char* name;
        fake::Responder responder;
        ResultCode expected;
        std::optional<long> output;  // nullopt: left untouched
    } outcomes[] = {
        {"normal reply", fake::ReplyId(-0x0102030405060708), ResultCode::Ok, -0x0102030405060708},
        {"error reply, code 0", fake::ReplyError(0, kIdField), ResultCode::Ok, kIdField},
        {"error reply, code 3", fake::ReplyError(3, kIdField), static_cast<ResultCode>(3),
         kIdField | 3},
        {"failed call", fake::FailTransport(-74), ResultCode::IpcError, std::nullopt},
    };
    // A sentinel no reply produces. After a failed call the output must still hold it.
    constexpr long kUntouched = -12345;
    for (const auto& [name, call] : operations) {
        for (const auto& outcome : outcomes) {
            SCOPED_TRACE(testing::Message() << name << ", " << outcome.name);
            platform.responder = outcome.responder;
            long output = kUntouched;
            EXPECT_EQ(call(connector, output), outcome.expected);
            EXPECT_EQ(output, outcome.output.value_or(kUntouched));
        }
    }
}

// The new topic fully replaces a longer old one, and the bundle id is read from the 8 bytes after
// the 1024-byte topic field. An empty topic empties the output.
TEST_F(ConnectorOperationsTest, WaitReplacesTheTopicAndReadsTheBundleIdAfterTheTextField) {
    platform.responder = fake::ReplyWait("news", 0x0102030405060708);
    std::string topic = "a previous topic, longer than the new one";
    long bundleId = 0;
    EXPECT_EQ(connector.Wait(3, topic, bundleId), ResultCode::Ok);
    EXPECT_EQ(topic, "news");
    EXPECT_EQ(bundleId, 0x0102030405060708);

    platform.responder = fake::ReplyWait("", -9);
    EXPECT_EQ(connector.Wait(3, topic, bundleId), ResultCode::Ok);
    EXPECT_EQ(topic, "");
    EXPECT_EQ(bundleId, -9);
}

TEST_F(ConnectorOperationsTest, WaitTakesAFullTopicFieldWithoutAZeroByteAsItsWhole1024Bytes) {
    // The bundleId right after the field has no zero byte either: a reader
    // that ran past the field would take it into the topic.
    platform.responder = fake::ReplyWait(std::string(1024, 'w'), 0x1111111111111111);
    std::string topic;
    long bundleId = 0;
    EXPECT_EQ(connector.Wait(3, topic, bundleId), ResultCode::Ok);
    // All 1024 characters are kept, with no terminator needed inside the field.
    EXPECT_EQ(topic, std::string(1024, 'w'));
    EXPECT_EQ(bundleId, 0x1111111111111111);
}

TEST_F(ConnectorOperationsTest, WaitFillsItsOutputsFromAnErrorReplyAsItHoldsThem) {
    // The code overlays the topic's first two bytes: 0x4241 reads as "AB".
    platform.responder = AsErrorReply(fake::ReplyWait("xxcdef", 55), 0x4241);
    std::string topic = "previous";
    long bundleId = 0;
    // Code 0x4241 maps to GeneralError, yet the outputs are still written and the failure text
    // stays empty, as for every error reply.
    EXPECT_EQ(connector.Wait(3, topic, bundleId), ResultCode::GeneralError);
    EXPECT_EQ(topic, "ABcdef");
    EXPECT_EQ(bundleId, 55);
    EXPECT_EQ(connector.LastError(), "");
}

TEST_F(ConnectorOperationsTest, WaitLeavesItsOutputsUntouchedAfterAFailedCall) {
    // Transport result -107 must produce the reason "Not connected", checked below.
    platform.responder = fake::FailTransport(-107);
    std::string topic = "previous";
    long bundleId = 31;
    EXPECT_EQ(connector.Wait(3, topic, bundleId), ResultCode::IpcError);
    EXPECT_EQ(topic, "previous");
    EXPECT_EQ(bundleId, 31);
    EXPECT_EQ(connector.LastError(), kWaitFailurePrefix + "Not connected");
}

// InitConnection is never called on this connector. Every operation must fail with "Not connected"
// before reaching a transport, which leaves the exchange list empty.
TEST(UnboundConnector, FailsEveryOperationAsNotConnectedWithoutTouchingATransport) {
    // Reset first because this plain test has no fixture and the singleton may hold records from
    // an earlier test.
    fake::Platform::Get().Reset();
    RuxClientConnector connector;
    for (const Operation& operation : AllOperations()) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(operation.call(connector), ResultCode::IpcError);
        EXPECT_EQ(connector.LastError(), operation.failurePrefix + "Not connected");
    }
    EXPECT_THAT(fake::Platform::Get().Exchanges(), ::testing::IsEmpty());
}

// --- Several threads at once -------------------------------------------------

template <typename T>
T Read(const void* message, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(message) + offset, sizeof value);
    return value;
}

template <typename T>
void Write(void* message, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t*>(message) + offset, &value, sizeof value);
}

// A service whose every reply is derived from its request, so that each
// thread can tell its own answers from those meant for another thread.
std::int32_t EchoService(const fake::Exchange& exchange, void* response) {
    // Dispatches on the interface id first, then on the method, and derives each reply from the
    // request. A thread can therefore check that a reply matches what it asked for.
    const std::uint16_t riid = exchange.Riid();
    const std::uint16_t method = exchange.Method();
    if (riid == kSubs) {  // Wait: topic "topic-<id>", bundleId 2 * id
        const std::int64_t id = exchange.Int64At(24);
        const std::string topic = "topic-" + std::to_string(id);
        // Copies the terminating zero as well, so the topic ends where the connector will look for
        // its end.
        std::memcpy(static_cast<std::uint8_t*>(response) + 24, topic.c_str(), topic.size() + 1);
        Write<std::int64_t>(response, 1048, 2 * id);
        return 0;
    }
    if (riid == kProvider) {  // Push: odd bundle ids fail in the transport
        // The bundle id sits at offset 32 of a Push request; the publisher id is at 24.
        return exchange.Int64At(32) % 2 != 0 ? -74 : 0;
    }
    // RegisterPublisher, RegisterSubscriber: the text read as a number.
    if (method == 0 || method == 1) {
        // The text field is zero-padded, so std::stol stops inside it. The threads always send
        // decimal numbers here.
        const auto* text = reinterpret_cast<const char*>(exchange.request.data() + 24);
        Write<std::int64_t>(response, 24, std::stol(text));
        return 0;
    }
    // An incomplete finish, with the flag byte at 32 equal to zero, becomes an error reply. The
    // size keeps 32 but gets its top bit set, and code 2 overwrites the low two bytes of the id
    // just written.
    if (method == 3) {  // FinishSubscriber: the id plus 1, as an error reply if not complete
        Write<std::int64_t>(response, 24, exchange.Int64At(24) + 1);
        if (exchange.request[32] == 0) {
            Write<std::int32_t>(response, 4, INT_MIN | 32);
            Write<std::uint16_t>(response, 24, 2);
        }
        return 0;
    }
    // Subscribe and both unregister methods get the offered buffer back as it is, which the
    // connector treats as a normal reply.
    return 0;
}

// Four threads, each running 200 rounds of eight calls. Failed checks are counted in an atomic and
// asserted after the join.
TEST_F(ConnectorOperationsTest, ThreadsRunOperationsAtOnceAndEachGetsItsOwnReplies) {
    platform.responder = &EchoService;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    auto check = [&](bool good) {
        if (!good) mismatches.fetch_add(1, std::memory_order_relaxed);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t uses numbers 1000·(t+1) + round, for example 2000–2199 for t = 1, so no two
            // threads send the same number.
            const long base = 1000 * (t + 1);
            for (long round = 0; round < kRounds; ++round) {
                const long number = base + round;
                long id = 0;
                check(connector.RegisterPublisher(std::to_string(number), id) == ResultCode::Ok &&
                      id == number);
                // The bundle id is `round`, so every odd round's Push fails in the transport with
                // IpcError.
                check(connector.Push(id, round) ==
                      (round % 2 != 0 ? ResultCode::IpcError : ResultCode::Ok));
                check(connector.StartSubs(std::to_string(number), id) == ResultCode::Ok &&
                      id == number);
                check(connector.Subscribe(id, "topic") == ResultCode::Ok);
                long finalId = 0;
                // Every third round, starting with round 0, finishes as incomplete.
                const bool all = round % 3 != 0;
                // An error reply's code overlays the id field's low two bytes.
                const long expectedId = all ? number + 1 : ((number + 1) & ~0xFFFFL) | 2;
                check(connector.FinishSubs(id, all, finalId) ==
                          (all ? ResultCode::Ok : static_cast<ResultCode>(2)) &&
                      finalId == expectedId);
                std::string topic;
                long bundleId = 0;
                // EchoService answers Wait(2) with topic "topic-2" and bundle id 4.
                check(connector.Wait(finalId, topic, bundleId) == ResultCode::Ok &&
                      topic == "topic-" + std::to_string(finalId) && bundleId == 2 * finalId);
                const std::string lastError = connector.LastError();
                // Accepts either an empty text or the Push failure text.
                check(lastError.empty() ||
                      lastError == "The IPC Push call is failed. Reason: Bad message");
                check(connector.UnregisterSubscriber(finalId) == ResultCode::Ok);
                check(connector.UnregisterPublisher(number) == ResultCode::Ok);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Every one of the eight calls per round reached the transport, including the failing Pushes.
    EXPECT_EQ(platform.Exchanges().size(), static_cast<std::size_t>(kThreads * kRounds * 8));
}

TEST_F(ConnectorOperationsTest, SeveralWaitsArePendingInTheSameTransportAtOnce) {
    // Each Wait is answered only once every thread is inside the transport
    // call; a connector that let one Wait hold up the others would leave
    // them waiting until the deadline, which fails the call instead.
    constexpr int kThreads = 4;
    std::mutex mutex;
    std::condition_variable allInside;
    int inside = 0;
    // wait_for releases the mutex while it waits, so the other threads can enter and raise
    // `inside`. If the count never reaches kThreads within 5 seconds, the responder returns -11.
    platform.responder = [&](const fake::Exchange& exchange, void* response) {
        std::unique_lock lock(mutex);
        ++inside;
        allInside.notify_all();
        if (!allInside.wait_for(lock, std::chrono::seconds(5),
                                [&] { return inside == kThreads; })) {
            return -11;
        }
        // Echoes the requested id into the bundle-id slot, so thread t expects bundleIds[t] == t.
        Write<std::int64_t>(response, 1048, exchange.Int64At(24));
        return 0;
    };
    std::vector<std::thread> threads;
    // Results start as GeneralError, so a thread whose call never returned fails the check.
    std::vector<ResultCode> results(kThreads, ResultCode::GeneralError);
    std::vector<long> bundleIds(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string topic;
            results[t] = connector.Wait(t, topic, bundleIds[t]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], ResultCode::Ok) << t;
        EXPECT_EQ(bundleIds[t], t) << t;
    }
}

TEST_F(ConnectorOperationsTest, AFailureTextBelongsToTheThreadWhoseCallFailed) {
    // Pushes of publisher 1 fail in the transport, all others succeed. While
    // one thread fails, another thread's successes must not empty its text.
    platform.responder = [](const fake::Exchange& exchange, void*) {
        // The publisher id is at offset 24 of the Push request.
        return exchange.Int64At(24) == 1 ? -107 : 0;
    };
    ASSERT_EQ(connector.Push(1, 0), ResultCode::IpcError);
    std::thread other([this] {
        EXPECT_EQ(connector.Push(2, 0), ResultCode::Ok);
        EXPECT_EQ(connector.LastError(), "");
    });
    other.join();
    // The main thread still sees its own failure text after the other thread's success.
    EXPECT_EQ(connector.LastError(), "The IPC Push call is failed. Reason: Not connected");
}

}  // namespace
}  // namespace message_bus
