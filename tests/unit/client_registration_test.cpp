// Registration and push through the client: the connection check of every
// operation, the request sequence of RegisterSubscriber, and the result code
// and last-error text after an error reply of the service and after a failed
// transport call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "log_capture.h"
#include "messagebus/message_bus.h"
#include "protocol/bus_protocol.h"

namespace message_bus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace wire = message_bus::wire;

// Runtime interface IDs that SetUp assigns to the three interfaces; requests are told apart by
// them.
constexpr std::uint16_t kCtl = 1;
constexpr std::uint16_t kProvider = 2;
constexpr std::uint16_t kSubs = 3;
constexpr char kNoConnection[] =
    "The message bus client has no connection to the corresponding service !";

// One request as a line: the operation and the fields that matter here.
std::string Describe(const fake::Exchange& exchange) {
    // Reads a NUL-terminated string starting at the given byte offset of the request; without a
    // NUL, find gives npos and substr keeps everything to the end.
    const auto text = [&](std::size_t offset) {
        std::string value(reinterpret_cast<const char*>(exchange.request.data() + offset),
                          exchange.request.size() - offset);
        return value.substr(0, value.find('\0'));
    };
    // Offset 24 holds the subscriber or publisher ID as a 64-bit field; registration requests
    // carry their name text there instead, so id goes unused for them.
    const std::string id = std::to_string(exchange.Int64At(24));
    // Requests on the provider interface are all described as Push with the bundle at offset 32,
    // and those on subs as Wait, without looking at the method.
    if (exchange.Riid() == kProvider)
        return "Push " + id + " " + std::to_string(exchange.Int64At(32));
    if (exchange.Riid() == kSubs) return "Wait " + id;
    switch (static_cast<wire::CtlMethod>(exchange.Method())) {
        case wire::CtlMethod::RegisterPublisher:
            return "RegisterPublisher " + text(24);
        case wire::CtlMethod::RegisterSubscriber:
            // RegisterSubscriber is the request that starts a registration, described as
            // StartSubs.
            return "StartSubs " + text(24);
        case wire::CtlMethod::Subscribe:
            return "Subscribe " + id + " " + text(32);
        case wire::CtlMethod::FinishSubscriber:
            // The byte at offset 32 is 1 when every topic was accepted and 0 after a failed one,
            // as the tests below expect.
            return "FinishSubs " + id + " " + std::to_string(exchange.Field<std::uint8_t>(32));
        case wire::CtlMethod::UnRegisterPublisher:
            return "UnregisterPublisher " + id;
        case wire::CtlMethod::UnregisterSubscriber:
            return "UnregisterSubscriber " + id;
    }
    // A ctl method outside the switch shows as "?", which no expectation accepts.
    return "?";
}

bool Is(const fake::Exchange& exchange, wire::CtlMethod method) {
    // The riid check keeps a Push or Wait request whose method number equals a ctl method from
    // matching.
    return exchange.Riid() == kCtl && exchange.Method() == static_cast<std::uint16_t>(method);
}

class ClientRegistrationTest : public ::testing::Test {
protected:
    // SetUp only offers the static service; tests that need a connection call Connect, so without
    // it the client stays unconnected.
    void SetUp() override {
        platform.Reset();
        platform.connections["bus"] = 3;
        platform.riids = {{"vx.MessageBusComponent.ctl", kCtl},
                          {"vx.MessageBusComponent.provider", kProvider},
                          {"vx.MessageBusComponent.subs", kSubs}};
    }

    void Connect() {
        std::shared_ptr<IProviderFactory> factory;
        ASSERT_EQ(InitConnection("bus", factory, ConnectionType::Static), ResultCode::Ok);
        // Drops the calls made while connecting, so Requests reports only what the test itself
        // sends.
        platform.Reset();
    }

    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        for (const auto& exchange : platform.Exchanges()) lines.push_back(Describe(exchange));
        return lines;
    }

    fake::Platform& platform = fake::Platform::Get();
    testing_support::LogCapture logs;
    std::shared_ptr<MessageBusClient> client = MessageBusClient::Instance();
};

struct ReceivingSubscriber : ISubscriber {
    ResultCode OnMessage(const std::string&, long) override {
        ++calls;
        return ResultCode::Ok;
    }
    int calls = 0;
};

TEST_F(ClientRegistrationTest, EveryOperationUnconnectedReturnsGeneralErrorAndSendsNothing) {
    // 77 must survive every failed operation: an output ID is left alone on failure.
    long id = 77;
    const auto subscriber = std::make_shared<ReceivingSubscriber>();
    // The map runs the operations in name order with LastError checked after each; both
    // null-subscriber variants show that the connection is checked before the subscriber pointer.
    const std::map<std::string, std::function<ResultCode()>> operations = {
        {"RegisterPublisher", [&] { return client->RegisterPublisher("news", id); }},
        {"UnregisterPublisher", [&] { return client->UnregisterPublisher(1); }},
        {"Push", [&] { return client->Push(1, 2); }},
        {"RegisterSubscriber", [&] { return client->RegisterSubscriber("reader", {"a"}, id); }},
        {"UnregisterSubscriber", [&] { return client->UnregisterSubscriber(1); }},
        {"Wait", [&] { return client->Wait(1, subscriber); }},
        {"Run", [&] { return client->Run(1, subscriber); }},
        {"Run without subscriber", [&] { return client->Run(1, nullptr); }},
        {"Wait without subscriber", [&] { return client->Wait(1, nullptr); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(operation(), ResultCode::GeneralError);
        EXPECT_EQ(client->LastError(), kNoConnection);
    }
    EXPECT_EQ(id, 77);
    EXPECT_EQ(subscriber->calls, 0);
    EXPECT_THAT(platform.Exchanges(), IsEmpty());
    EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST_F(ClientRegistrationTest, RegisterSubscriberSendsTopicsInAscendingOrderAndReturnsTheFinalId) {
    Connect();
    struct Case {
        std::set<std::string> topics;
        std::vector<std::string> requests;
    };
    // std::set sorts b, a, c into a, b, c; Subscribe carries the ID 41 of StartSubs, while the
    // result is the 99 of FinishSubs.
    const std::vector<Case> cases = {
        {{"b", "a", "c"},
         {"StartSubs reader", "Subscribe 41 a", "Subscribe 41 b", "Subscribe 41 c",
          "FinishSubs 41 1"}},
        {{}, {"StartSubs reader", "FinishSubs 41 1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.requests.size());
        platform.Reset();
        // Every request gets ID 41 except FinishSubscriber, which gets 99.
        platform.responder = [](const fake::Exchange& exchange, void* response) {
            const bool finish = Is(exchange, wire::CtlMethod::FinishSubscriber);
            return fake::ReplyId(finish ? 99 : 41)(exchange, response);
        };
        long subscriberId = 0;
        EXPECT_EQ(client->RegisterSubscriber("reader", test.topics, subscriberId), ResultCode::Ok);
        EXPECT_EQ(subscriberId, 99);
        EXPECT_EQ(Requests(), test.requests);
    }
}

// Topics b, a, c where b fails: c is never sent, FinishSubs says not all
// were taken, and the result and text are those of the last failure.
TEST_F(ClientRegistrationTest, RegisterSubscriberStopsAtTheFirstFailedTopicAndStillFinishes) {
    Connect();
    struct Case {
        const char* name;
        fake::Responder subscribeB;
        fake::Responder finish;
        ResultCode result;
        std::string lastError;
    };
    // Trace of "transport failure, finish refused": Subscribe b fails with IpcError and its text,
    // then the error reply 3 to FinishSubs becomes the result and empties the text.
    const std::vector<Case> cases = {
        {"error reply, finished", fake::ReplyError(7), fake::ReplyId(99), ResultCode(7), ""},
        {"transport failure, finished", fake::FailTransport(-11), fake::ReplyId(99),
         ResultCode::IpcError, "The IPC Subscribe call is failed. Reason: Try again"},
        {"error reply, finish refused", fake::ReplyError(12), fake::ReplyError(3), ResultCode(3),
         ""},
        {"transport failure, finish refused", fake::FailTransport(-11), fake::ReplyError(3),
         ResultCode(3), ""},
        {"error reply, finish lost", fake::ReplyError(7), fake::FailTransport(-42),
         ResultCode::IpcError, "The IPC FinishSubscriber call is failed. Reason: No reply message"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        platform.Reset();
        // Only Subscribe for b and FinishSubscriber get the case's responders; every other request
        // is answered with ID 41.
        platform.responder = [&test](const fake::Exchange& exchange, void* response) {
            if (Is(exchange, wire::CtlMethod::Subscribe) &&
                Describe(exchange) == "Subscribe 41 b") {
                return test.subscribeB(exchange, response);
            }
            if (Is(exchange, wire::CtlMethod::FinishSubscriber))
                return test.finish(exchange, response);
            return fake::ReplyId(41)(exchange, response);
        };
        long subscriberId = 0;
        EXPECT_EQ(client->RegisterSubscriber("reader", {"b", "a", "c"}, subscriberId), test.result);
        // c is never sent and FinishSubs carries 0, whatever the failure.
        EXPECT_THAT(Requests(), ElementsAre("StartSubs reader", "Subscribe 41 a", "Subscribe 41 b",
                                            "FinishSubs 41 0"));
        EXPECT_EQ(client->LastError(), test.lastError);
    }
}

TEST_F(ClientRegistrationTest, FailedStartSubsEndsTheRegistrationAtOnce) {
    Connect();
    platform.responder = fake::FailTransport(-1);
    long subscriberId = 5;
    // A failed StartSubs stops at once: no Subscribe or FinishSubs follows, and subscriberId keeps
    // 5.
    EXPECT_EQ(client->RegisterSubscriber("reader", {"a"}, subscriberId), ResultCode::IpcError);
    EXPECT_EQ(subscriberId, 5);
    EXPECT_THAT(Requests(), ElementsAre("StartSubs reader"));
    EXPECT_EQ(client->LastError(),
              "The IPC RegisterSubscriber call is failed. Reason: Permission denied");
}

// A transport failure leaves its text; a later success keeps it; an error
// reply of the service empties it (the service sends no text). Each call is
// exactly one request, never repeated.
TEST_F(ClientRegistrationTest, FailureTextFollowsTheLastFailureOfEachOperation) {
    Connect();
    long publisherId = 0;
    struct Case {
        const char* name;
        std::function<ResultCode()> call;
        std::string request;
        std::string transportText;
    };
    // Each operation goes through five calls: transport failure, success, error reply 3, transport
    // failure, then error reply 4000, which the client reports as GeneralError rather than as the
    // code it got.
    const std::vector<Case> cases = {
        {"RegisterPublisher", [&] { return client->RegisterPublisher("news", publisherId); },
         "RegisterPublisher news",
         "The IPC RegisterPublisher call is failed. Reason: No reply message"},
        {"UnregisterPublisher", [&] { return client->UnregisterPublisher(8); },
         "UnregisterPublisher 8",
         "The IPC UnRegisterPublisher call is failed. Reason: No reply message"},
        {"Push", [&] { return client->Push(8, 1234); }, "Push 8 1234",
         "The IPC Push call is failed. Reason: No reply message"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        platform.Reset();
        platform.responder = fake::FailTransport(-42);
        EXPECT_EQ(test.call(), ResultCode::IpcError);
        EXPECT_EQ(client->LastError(), test.transportText);

        // A success leaves the transport text in place.
        platform.responder = fake::ReplyId(8);
        EXPECT_EQ(test.call(), ResultCode::Ok);
        EXPECT_EQ(client->LastError(), test.transportText);

        // An error reply carries no text, so LastError becomes empty.
        platform.responder = fake::ReplyError(3);
        EXPECT_EQ(test.call(), ResultCode(3));
        EXPECT_EQ(client->LastError(), "");

        platform.responder = fake::FailTransport(-42);
        EXPECT_EQ(test.call(), ResultCode::IpcError);
        platform.responder = fake::ReplyError(4000);
        EXPECT_EQ(test.call(), ResultCode::GeneralError);
        // Empty again right after a transport failure, so an error reply clears a transport text
        // as well.
        EXPECT_EQ(client->LastError(), "");

        // Five calls, five identical requests: nothing is retried.
        EXPECT_EQ(Requests(), std::vector<std::string>(5, test.request));
    }
    // None of these failures is logged; they only set the result and LastError.
    EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST_F(ClientRegistrationTest, RegisterPublisherHandsOutTheServicesId) {
    Connect();
    // The publisher ID is whatever the service replies with.
    platform.responder = fake::ReplyId(31);
    long publisherId = 0;
    EXPECT_EQ(client->RegisterPublisher("news", publisherId), ResultCode::Ok);
    EXPECT_EQ(publisherId, 31);
}

}  // namespace
}  // namespace message_bus
