// An exchange that reaches the service allocates nothing on the heap: the
// messages are stack buffers, the completion step is a reference to a local
// lambda, and the error template is formatted only after a failed call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "counting_allocator.h"
#include "fake_platform.h"
#include "messagebus/detail/rux_client_connector.h"

namespace message_bus {
namespace {

using testing_support::AllocationCounter;

// How the canned transport below answers the next call.
enum class Answer { NormalReply, ErrorReply, FailedCall };
Answer answer = Answer::NormalReply;

// Answers from memory without allocating. The fake platform records every
// exchange, which allocates, so it only binds the connector here and its
// transport operations are then swapped for these.
std::int32_t CannedCall(NkRuxTransport*, const void*, void*, void* response, void*) {
    if (answer == Answer::FailedCall) return -74;
    auto* bytes = static_cast<std::uint8_t*>(response);
    std::int32_t capacity;
    std::memcpy(&capacity, bytes + 4, sizeof capacity);
    if (capacity == 1056) {  // Wait: the longest topic a request may carry
        std::memset(bytes + 24, 'w', 1022);
        const std::int64_t bundleId = 99;
        std::memcpy(bytes + 1048, &bundleId, sizeof bundleId);
    } else {
        const std::int64_t id = 77;
        std::memcpy(bytes + 24, &id, sizeof id);
    }
    if (answer == Answer::ErrorReply) {
        const std::int32_t size = static_cast<std::int32_t>(0x80000000u | 32u);
        const std::uint16_t code = 3;
        std::memcpy(bytes + 4, &size, sizeof size);
        std::memcpy(bytes + 24, &code, sizeof code);
    }
    return 0;
}

constexpr NkRuxTransportOps kCannedOps = {.call = &CannedCall};

class ConnectorAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& platform = fake::Platform::Get();
        platform.Reset();
        platform.connections["bus"] = 1;
        platform.riids = {{"vx.MessageBusComponent.ctl", 1},
                          {"vx.MessageBusComponent.provider", 2},
                          {"vx.MessageBusComponent.subs", 3}};
        ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
        for (const InterfaceProxy* proxy :
             {&connector.CtlProxy(), &connector.ProviderProxy(), &connector.SubsProxy()}) {
            proxy->transport->ops = &kCannedOps;
        }
        topic.reserve(1024);
    }

    // Every operation, with texts longer than any small-string buffer and
    // outputs that already have room for what the replies carry.
    std::vector<std::pair<const char*, std::function<ResultCode()>>> Operations() {
        return {
            {"RegisterPublisher", [this] { return connector.RegisterPublisher(longText, id); }},
            {"UnregisterPublisher", [this] { return connector.UnregisterPublisher(5); }},
            {"Push", [this] { return connector.Push(5, 6); }},
            {"StartSubs", [this] { return connector.StartSubs(longText, id); }},
            {"Subscribe", [this] { return connector.Subscribe(5, longText); }},
            {"FinishSubs", [this] { return connector.FinishSubs(5, true, id); }},
            {"UnregisterSubscriber", [this] { return connector.UnregisterSubscriber(5); }},
            {"Wait", [this] { return connector.Wait(5, topic, id); }},
        };
    }

    RuxClientConnector connector;
    const std::string longText = std::string(5000, 't');
    std::string topic;
    long id = 0;
};

TEST_F(ConnectorAllocationTest, CounterSeesAnAllocationOfThisThread) {
    AllocationCounter counter;
    int* volatile block = new int(1);
    delete block;
    EXPECT_EQ(counter.Count(), 1u);
}

TEST_F(ConnectorAllocationTest, NormalReplyAllocatesNothing) {
    answer = Answer::NormalReply;
    for (const auto& [name, call] : Operations()) {
        SCOPED_TRACE(name);
        AllocationCounter counter;
        const ResultCode result = call();
        const std::uint64_t allocations = counter.Count();
        EXPECT_EQ(result, ResultCode::Ok);
        EXPECT_EQ(allocations, 0u);
    }
    // The outputs were written, without growing the caller's topic.
    EXPECT_EQ(topic, std::string(1022, 'w'));
    EXPECT_EQ(id, 99);
}

TEST_F(ConnectorAllocationTest, ErrorReplyAllocatesNothing) {
    answer = Answer::ErrorReply;
    for (const auto& [name, call] : Operations()) {
        SCOPED_TRACE(name);
        AllocationCounter counter;
        const ResultCode result = call();
        const std::uint64_t allocations = counter.Count();
        EXPECT_EQ(result, static_cast<ResultCode>(3));
        EXPECT_EQ(allocations, 0u);
    }
}

TEST_F(ConnectorAllocationTest, CallThatCompletesAfterAFailedOneEmptiesItsTextWithoutAllocating) {
    answer = Answer::FailedCall;
    EXPECT_EQ(connector.Push(5, 6), ResultCode::IpcError);
    EXPECT_EQ(connector.LastError(), "The IPC Push call is failed. Reason: Bad message");

    // The next exchange that completes empties the text without allocating.
    answer = Answer::NormalReply;
    AllocationCounter afterFailure;
    EXPECT_EQ(connector.Push(5, 6), ResultCode::Ok);
    EXPECT_EQ(afterFailure.Count(), 0u);
    EXPECT_EQ(connector.LastError(), "");
}

}  // namespace
}  // namespace message_bus
