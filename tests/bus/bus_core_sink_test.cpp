// Waits answered through a sink instead of a blocked thread: a push hands
// its delivery straight to a waiting sink, nothing is lost to a sink whose
// caller has gone, and every way a wait can end reaches the sink.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/bus_core.h"
#include "core/wait_sink.h"
#include "watchdog.h"

namespace message_bus::service {
namespace {

// Records how its wait ended; `open` says whether it can still be answered.
class RecordingSink final : public WaitSink {
public:
    bool Deliver(const std::string& topic, std::int64_t bundleId) noexcept override {
        if (!open) return false;
        delivered.push_back(topic + "/" + std::to_string(bundleId));
        return true;
    }
    void Fail(BusStatus status) noexcept override { failures.push_back(status); }
    bool Open() const noexcept override { return open; }

    bool open = true;
    std::vector<std::string> delivered;
    std::vector<BusStatus> failures;
};

class BusCoreSinkTest : public ::testing::Test {
protected:
    static constexpr OwnerId kOwner = 1;

    std::int64_t Publisher(const std::string& topic) {
        std::int64_t id = 0;
        EXPECT_EQ(core.RegisterPublisher(kOwner, topic, id), BusStatus::Ok);
        return id;
    }
    std::int64_t Subscriber(const std::set<std::string>& topics) {
        std::int64_t registration = 0;
        EXPECT_EQ(core.RegisterSubscriber(kOwner, "s", registration), BusStatus::Ok);
        for (const auto& topic : topics)
            EXPECT_EQ(core.Subscribe(registration, topic), BusStatus::Ok);
        std::int64_t id = 0;
        EXPECT_EQ(core.FinishSubscriber(registration, true, id), BusStatus::Ok);
        return id;
    }
    std::shared_ptr<RecordingSink> WaitWithSink(std::int64_t subscriber, OwnerId waiter = kOwner) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_EQ(core.Wait(waiter, subscriber, sink), BusStatus::Ok);
        return sink;
    }
    std::string Take(std::int64_t subscriber) {
        std::array<char, 1024> topic{};
        std::int64_t bundleId = 0;
        EXPECT_EQ(core.Wait(subscriber, topic, bundleId), BusStatus::Ok);
        return std::string(topic.data()) + "/" + std::to_string(bundleId);
    }

    testing_support::Watchdog watchdog;
    BusCore core{BusSettings{2}};
};

TEST_F(BusCoreSinkTest, APushGoesStraightToAWaitingSinkAndQueuesOnlyWhatNoSinkTakes) {
    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    const auto sink = WaitWithSink(subscriber);
    ASSERT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    EXPECT_EQ(sink->delivered, std::vector<std::string>{"t/1"});
    EXPECT_EQ(core.QueueLength(subscriber), 0u);

    // Answered at once from the queue, oldest first; handed-over deliveries
    // hold no room in the queue, so many rounds never reach its limit of 2.
    ASSERT_EQ(core.Push(publisher, 2), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisher, 3), BusStatus::Ok);
    EXPECT_EQ(WaitWithSink(subscriber)->delivered, std::vector<std::string>{"t/2"});
    EXPECT_EQ(WaitWithSink(subscriber)->delivered, std::vector<std::string>{"t/3"});
    for (std::int64_t bundle = 4; bundle < 10; ++bundle) {
        const auto next = WaitWithSink(subscriber);
        ASSERT_EQ(core.Push(publisher, bundle), BusStatus::Ok);
        EXPECT_EQ(next->delivered, std::vector<std::string>{"t/" + std::to_string(bundle)});
    }
    EXPECT_EQ(core.Totals().delivered, 9u);
}

TEST_F(BusCoreSinkTest, ASinkWhoseCallerHasGoneTakesNothing) {
    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    const auto gone = WaitWithSink(subscriber);
    const auto live = WaitWithSink(subscriber);
    gone->open = false;
    ASSERT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisher, 2), BusStatus::Ok);
    EXPECT_EQ(live->delivered, std::vector<std::string>{"t/1"});
    EXPECT_TRUE(gone->delivered.empty());

    // Queued deliveries stay queued for a caller that went meanwhile too.
    auto late = std::make_shared<RecordingSink>();
    late->open = false;
    EXPECT_EQ(core.Wait(kOwner, subscriber, late), BusStatus::Ok);
    EXPECT_EQ(core.QueueLength(subscriber), 1u);
    EXPECT_EQ(Take(subscriber), "t/2");
}

TEST_F(BusCoreSinkTest, EveryEndOfAWaitReachesItsSink) {
    constexpr OwnerId kOther = 2;
    struct Case {
        const char* what;
        void (*end)(BusCore& core, std::int64_t subscriber);
        std::vector<BusStatus> failures;  // what the sink of the owner's wait is told
    };
    const Case cases[] = {
        {"unregistration",
         [](BusCore& bus, std::int64_t subscriber) { bus.UnregisterSubscriber(subscriber); },
         {BusStatus::UnknownId}},
        {"stop", [](BusCore& bus, std::int64_t) { bus.Stop(); }, {BusStatus::ServiceStopped}},
        {"another waiter's departure",
         [](BusCore& bus, std::int64_t) { bus.RemoveOwner(kOther); },
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        BusCore fresh;
        std::int64_t registration = 0;
        std::int64_t subscriber = 0;
        ASSERT_EQ(fresh.RegisterSubscriber(kOwner, "s", registration), BusStatus::Ok);
        ASSERT_EQ(fresh.Subscribe(registration, "t"), BusStatus::Ok);
        ASSERT_EQ(fresh.FinishSubscriber(registration, true, subscriber), BusStatus::Ok);
        auto mine = std::make_shared<RecordingSink>();
        auto others = std::make_shared<RecordingSink>();
        ASSERT_EQ(fresh.Wait(kOwner, subscriber, mine), BusStatus::Ok);
        ASSERT_EQ(fresh.Wait(kOther, subscriber, others), BusStatus::Ok);
        each.end(fresh, subscriber);
        EXPECT_EQ(mine->failures, each.failures);
        EXPECT_TRUE(mine->delivered.empty());
        // The other waiter's sink ends with the subscriber, or silently when
        // its own client goes: no answer for a caller that is not there.
        EXPECT_EQ(others->failures.size(), each.failures.size());
    }
}

}  // namespace
}  // namespace message_bus::service
