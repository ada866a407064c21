// The embedded bus service end to end, through the client library's public
// API in the same process: registration, pushes, Wait, Run, unregistration
// stopping a runner, the service stopping, and exit with runners running.
// The client is a process-wide singleton, so every test runs in a process of
// its own.
#include "embedded/embedded_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "messagebus/message_bus.h"
#include "watchdog.h"

namespace message_bus::service {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Delivery = std::pair<std::string, long>;

constexpr auto kDeadline = std::chrono::seconds(10);

// Records what it receives and lets the test wait for a number of deliveries.
class Recorder final : public ISubscriber {
public:
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        {
            std::lock_guard lock(mutex_);
            received_.emplace_back(topic, bundleId);
        }
        arrived_.notify_all();
        return ResultCode::Ok;
    }

    // The deliveries once there are `count`, or what there is at the deadline.
    std::vector<Delivery> Await(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kDeadline, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Delivery> received_;
};

struct Views {
    std::shared_ptr<IProviderFactory> factory;
    std::shared_ptr<IProviderControl> control;
    std::shared_ptr<IProvider> provider;
    std::shared_ptr<IWaiter> waiter;
    std::shared_ptr<ISubscriberRunner> runner;
};

// Connects the process's client and fetches its views.
Views Connect(ConnectionType type, const std::string& name = "messagebus") {
    Views views;
    EXPECT_EQ(InitConnection(name, views.factory, type), ResultCode::Ok);
    if (!views.factory) return views;
    views.factory->CreateBusControl(views.control);
    views.factory->CreateBus(views.provider);
    views.factory->CreateCallbackWaiter(views.waiter);
    views.factory->CreateSubscriberRunner(views.runner);
    return views;
}

long Subscribe(IProviderControl& control, const std::set<std::string>& topics) {
    long id = 0;
    EXPECT_EQ(control.RegisterSubscriber("recorder", topics, id), ResultCode::Ok);
    return id;
}

// True once `condition` holds, false if it still does not at the deadline.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class EmbeddedBusTest : public ::testing::Test {
protected:
    void Start(EmbeddedBusOptions options = {}) {
        std::string error;
        bus = EmbeddedBus::Start(std::move(options), &error);
        ASSERT_NE(bus, nullptr) << error;
    }

    testing_support::Watchdog watchdog;
    std::unique_ptr<EmbeddedBus> bus;
};

TEST_F(EmbeddedBusTest, WaitDeliversAPushToEverySubscriberOfTheTopic) {
    Start();
    const Views views = Connect(ConnectionType::Static);
    ASSERT_NE(views.factory, nullptr);
    long news = 0;
    long sport = 0;
    ASSERT_EQ(views.control->RegisterPublisher("news", news), ResultCode::Ok);
    ASSERT_EQ(views.control->RegisterPublisher("sport", sport), ResultCode::Ok);
    const long newsOnly = Subscribe(*views.control, {"news"});
    const long both = Subscribe(*views.control, {"news", "sport"});
    const long sportOnly = Subscribe(*views.control, {"sport"});

    ASSERT_EQ(views.provider->Push(news, 42), ResultCode::Ok);
    ASSERT_EQ(views.provider->Push(sport, 43), ResultCode::Ok);

    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(views.waiter->Wait(newsOnly, recorder), ResultCode::Ok);
    ASSERT_EQ(views.waiter->Wait(both, recorder), ResultCode::Ok);
    ASSERT_EQ(views.waiter->Wait(both, recorder), ResultCode::Ok);
    // The news never reached the sport subscriber: its first delivery is sport.
    ASSERT_EQ(views.waiter->Wait(sportOnly, recorder), ResultCode::Ok);
    EXPECT_THAT(recorder->Await(4), ElementsAre(Pair("news", 42), Pair("news", 42),
                                                Pair("sport", 43), Pair("sport", 43)));
}

TEST_F(EmbeddedBusTest, TheNameServerFindsTheEmbeddedService) {
    Start({.connectionNames = {"elsewhere"}, .serverName = "embedded-bus", .settings = {}});
    const Views views = Connect(ConnectionType::Dynamic, "");
    ASSERT_NE(views.factory, nullptr);
    long publisher = 0;
    ASSERT_EQ(views.control->RegisterPublisher("t", publisher), ResultCode::Ok);
    const long subscriber = Subscribe(*views.control, {"t"});
    ASSERT_EQ(views.provider->Push(publisher, 5), ResultCode::Ok);
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(views.waiter->Wait(subscriber, recorder), ResultCode::Ok);
    EXPECT_THAT(recorder->Await(1), ElementsAre(Pair("t", 5)));
}

TEST_F(EmbeddedBusTest, RunDeliversInPushOrderUntilUnregisterSubscriberStopsTheRunner) {
    Start();
    const Views views = Connect(ConnectionType::Static);
    ASSERT_NE(views.factory, nullptr);
    long publisher = 0;
    ASSERT_EQ(views.control->RegisterPublisher("t", publisher), ResultCode::Ok);
    const long subscriber = Subscribe(*views.control, {"t"});
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(views.runner->Run(subscriber, recorder), ResultCode::Ok);

    std::vector<Delivery> expected;
    for (long n = 1; n <= 200; ++n) {
        ASSERT_EQ(views.provider->Push(publisher, n), ResultCode::Ok);
        expected.emplace_back("t", n);
    }
    EXPECT_EQ(recorder->Await(expected.size()), expected);

    ASSERT_EQ(views.control->UnregisterSubscriber(subscriber), ResultCode::Ok);
    // The runner has ended and let go of its share of the subscriber.
    EXPECT_EQ(recorder.use_count(), 1);
    EXPECT_EQ(views.waiter->Wait(subscriber, recorder), ResultCode::NotFound);
    EXPECT_EQ(views.provider->Push(publisher, 201), ResultCode::Ok);
}

TEST_F(EmbeddedBusTest, ConcurrentPublishersReachEveryRunnerWholeAndInOrder) {
    constexpr long kPerPublisher = 2000;
    Start();
    const Views views = Connect(ConnectionType::Static);
    ASSERT_NE(views.factory, nullptr);
    std::array<long, 2> publishers{};
    for (long& publisher : publishers) {
        ASSERT_EQ(views.control->RegisterPublisher("t", publisher), ResultCode::Ok);
    }
    std::array<std::shared_ptr<Recorder>, 2> recorders{std::make_shared<Recorder>(),
                                                       std::make_shared<Recorder>()};
    for (const auto& recorder : recorders) {
        ASSERT_EQ(views.runner->Run(Subscribe(*views.control, {"t"}), recorder), ResultCode::Ok);
    }

    std::vector<std::thread> pushers;
    for (std::size_t p = 0; p < publishers.size(); ++p) {
        pushers.emplace_back([&, p] {
            // The publisher travels in the sign of the bundle id.
            const long sign = p == 0 ? 1 : -1;
            for (long n = 1; n <= kPerPublisher; ++n) {
                ASSERT_EQ(views.provider->Push(publishers[p], sign * n), ResultCode::Ok);
            }
        });
    }
    for (auto& pusher : pushers) pusher.join();

    for (const auto& recorder : recorders) {
        std::array<long, 2> next{1, 1};
        const auto received = recorder->Await(2 * kPerPublisher);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(2 * kPerPublisher));
        for (const auto& [topic, bundle] : received) {
            long& expected = next[bundle > 0 ? 0 : 1];
            ASSERT_EQ(std::labs(bundle), expected);
            ++expected;
        }
    }
}

TEST_F(EmbeddedBusTest, ServiceFailuresArriveAsTheirResultCodes) {
    Start({.connectionNames = {"messagebus"},
           .serverName = "messagebus",
           .settings = {.queueLimit = 1}});
    const Views views = Connect(ConnectionType::Static);
    ASSERT_NE(views.factory, nullptr);
    long publisher = 0;
    EXPECT_EQ(views.control->RegisterPublisher("", publisher), ResultCode::InvalidArgument);
    ASSERT_EQ(views.control->RegisterPublisher("t", publisher), ResultCode::Ok);

    // A topic the service refuses ends the registration without a subscriber.
    long refused = 0;
    EXPECT_EQ(views.control->RegisterSubscriber("s", {"", "t"}, refused),
              ResultCode::InvalidArgument);
    EXPECT_EQ(refused, -1);

    const long subscriber = Subscribe(*views.control, {"t"});
    ASSERT_EQ(views.provider->Push(publisher, 1), ResultCode::Ok);
    EXPECT_EQ(views.provider->Push(publisher, 2), static_cast<ResultCode>(4));
    EXPECT_EQ(views.provider->Push(publisher + 1000, 3), ResultCode::NotFound);
    EXPECT_EQ(views.control->UnregisterSubscriber(subscriber + 1000), ResultCode::NotFound);
    EXPECT_EQ(views.control->UnregisterPublisher(publisher), ResultCode::Ok);
    EXPECT_EQ(views.control->UnregisterPublisher(publisher), ResultCode::NotFound);
}

TEST_F(EmbeddedBusTest, StoppingTheServiceEndsPendingWaitsAndRunners) {
    Start();
    const Views views = Connect(ConnectionType::Static);
    ASSERT_NE(views.factory, nullptr);
    const long waited = Subscribe(*views.control, {"t"});
    const long run = Subscribe(*views.control, {"t"});
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(views.runner->Run(run, recorder), ResultCode::Ok);
    ResultCode waitResult = ResultCode::Ok;
    std::thread waiter([&] { waitResult = views.waiter->Wait(waited, recorder); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the wait block

    bus->Stop();
    waiter.join();
    EXPECT_EQ(waitResult, ResultCode::GeneralError);
    EXPECT_TRUE(Eventually([&] { return recorder.use_count() == 1; })) << "the runner did not end";

    // Withdrawn: later calls fail in the transport, and unregistering joins
    // the runner that has already ended.
    long publisher = 0;
    EXPECT_EQ(views.control->RegisterPublisher("t", publisher), ResultCode::IpcError);
    EXPECT_EQ(views.control->UnregisterSubscriber(run), ResultCode::IpcError);
}

// The process exits while runners wait: the client's exit-time shutdown
// unregisters and joins them, whether the service is still there (first
// case) or has already stopped (second case). The order of the two is the
// reverse of their creation. A stuck exit is killed by the alarm, which
// fails the expectation.
void StartRunnersAndExit() {
    {
        const Views views = Connect(ConnectionType::Static);
        long publisher = 0;
        views.control->RegisterPublisher("t", publisher);
        for (int i = 0; i < 2; ++i) {
            views.runner->Run(Subscribe(*views.control, {"t"}), std::make_shared<Recorder>());
        }
        views.provider->Push(publisher, 1);
    }  // the process-wide share is now the client's last one
    std::exit(0);
}

TEST(EmbeddedBusExitTest, ExitWithRunnersRunningWhileTheServiceLives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            static const auto bus = EmbeddedBus::Start();
            StartRunnersAndExit();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EmbeddedBusExitTest, ExitWithRunnersRunningAfterTheServiceStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            MessageBusClient::Instance();
            static const auto bus = EmbeddedBus::Start();
            StartRunnersAndExit();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace message_bus::service
