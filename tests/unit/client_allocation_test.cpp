// The public Push and Wait allocate nothing on their success path: the
// client over a transport that answers from memory, with every global
// operator new counted on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "counting_allocator.h"
#include "messagebus/message_bus.h"
#include "noop_platform.h"
#include "watchdog.h"

namespace message_bus {
namespace {

using testing_support::AllocationCounter;
using testing_support::ThreadAllocations;

constexpr std::int32_t kNotConnected = -107;

// Notes what a delivery costs its thread: the allocations that thread made
// since the previous callback, which on a runner is exactly the library's
// work between two deliveries.
class CountingSubscriber final : public ISubscriber {
public:
    ResultCode OnMessage(const std::string& topic, long /*bundleId*/) override {
        const std::uint64_t now = ThreadAllocations();
        if (deliveries > 0 && now != previous) allocatingDeliveries.fetch_add(1);
        previous = now;
        lastTopicSize = topic.size();
        deliveries.fetch_add(1);
        return ResultCode::Ok;
    }

    std::atomic<int> deliveries{0};
    std::atomic<int> allocatingDeliveries{0};
    std::atomic<std::size_t> lastTopicSize{0};

private:
    std::uint64_t previous = 0;
};

class ClientAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        noop::SetTransportResult(0);
        std::shared_ptr<IProviderFactory> factory;
        ASSERT_EQ(InitConnection("bus", factory, ConnectionType::Static), ResultCode::Ok);
        ASSERT_EQ(factory->CreateBus(bus), ResultCode::Ok);
        ASSERT_EQ(factory->CreateCallbackWaiter(waiter), ResultCode::Ok);
        ASSERT_EQ(factory->CreateSubscriberRunner(runner), ResultCode::Ok);
        ASSERT_EQ(factory->CreateBusControl(control), ResultCode::Ok);
    }

    std::shared_ptr<IProvider> bus;
    std::shared_ptr<IWaiter> waiter;
    std::shared_ptr<ISubscriberRunner> runner;
    std::shared_ptr<IProviderControl> control;
    std::shared_ptr<CountingSubscriber> subscriber = std::make_shared<CountingSubscriber>();
    testing_support::Watchdog watchdog;
};

TEST_F(ClientAllocationTest, PushAllocatesNothing) {
    for (int call = 0; call < 3; ++call) {
        AllocationCounter counter;
        const ResultCode result = bus->Push(1, call);
        const std::uint64_t allocations = counter.Count();
        EXPECT_EQ(result, ResultCode::Ok);
        EXPECT_EQ(allocations, 0u) << "call " << call;
    }
}

TEST_F(ClientAllocationTest, WaitWithATopicThatFitsTheCallersStringAllocatesNothing) {
    // Short enough for the string that Wait keeps on its own stack.
    noop::SetWaitTopic("news");
    for (int call = 0; call < 3; ++call) {
        AllocationCounter counter;
        const ResultCode result = waiter->Wait(1, subscriber);
        const std::uint64_t allocations = counter.Count();
        EXPECT_EQ(result, ResultCode::Ok);
        EXPECT_EQ(allocations, 0u) << "call " << call;
    }
    EXPECT_EQ(subscriber->deliveries, 3);
    EXPECT_EQ(subscriber->lastTopicSize, 4u);
}

// A runner keeps one topic string for its whole life: once it has held a
// long topic, later deliveries reuse its room.
TEST_F(ClientAllocationTest, RunnerDeliveriesAfterTheFirstAllocateNothingEvenForLongTopics) {
    noop::SetWaitTopic(std::string(63, 't'));
    ASSERT_EQ(runner->Run(1, subscriber), ResultCode::Ok);
    while (subscriber->deliveries < 1000) std::this_thread::yield();
    noop::SetTransportResult(kNotConnected);  // ends the runner's loop
    EXPECT_EQ(control->UnregisterSubscriber(1), ResultCode::IpcError);

    EXPECT_GE(subscriber->deliveries, 1000);
    EXPECT_EQ(subscriber->lastTopicSize, 63u);
    EXPECT_EQ(subscriber->allocatingDeliveries, 0);
}

// The counter itself, so that the zeros above mean something: it sees an
// allocation of its own thread, and none of another thread.
TEST_F(ClientAllocationTest, CounterSeesTheAllocationsOfItsOwnThreadOnly) {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!go) std::this_thread::yield();
        int* volatile block = new int(2);
        delete block;
        done = true;
    });
    AllocationCounter counter;
    go = true;
    while (!done) std::this_thread::yield();
    int* volatile block = new int(1);
    delete block;
    EXPECT_EQ(counter.Count(), 1u);
    other.join();
}

}  // namespace
}  // namespace message_bus
