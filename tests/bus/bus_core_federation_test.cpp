// The bus core with a federation attached: a push is accepted only when the
// local queues and the outbound buffer both take it, a bundle from another
// host is queued for all local subscribers or for none and never goes out
// again, and the federation learns which topics have local subscribers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/bus_core.h"
#include "core/federation_hooks.h"

namespace message_bus::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// RecordingHooks stands in for the federation that the core calls. It logs each outbound offer,
// each removed publisher and each change in topic interest, in order, and it refuses offers while
// accept is false. The fixture attaches it to a core whose queue limit is 2. Each test drives the
// core through registrations, pushes, remote deliveries or removals, then compares the recorded
// calls and the drained queues. Drain reads a queue through Wait only while QueueLength is
// nonzero, so it never blocks.
class RecordingHooks final : public FederationHooks {
public:
    bool accept = true;
    std::vector<std::pair<std::string, std::int64_t>> offered;
    std::vector<std::int64_t> removed;
    std::vector<std::string> interest;

    // Returning false is how the core sees the outbound buffer refusing. The unnamed middle
    // argument is ignored, and an accepted offer is logged as its topic text and bundle id.
    bool OfferOutbound(const std::shared_ptr<const std::string>& topic, std::int64_t,
                       std::int64_t bundleId) override {
        if (!accept) return false;
        offered.emplace_back(*topic, bundleId);
        return true;
    }
    void PublisherRemoved(std::int64_t publisherId) override { removed.push_back(publisherId); }
    void TopicInterest(const std::string& topic, bool subscribed) override {
        // The sign prefix keeps subscribe and unsubscribe events in one ordered list, such as
        // "+news" followed later by "-news".
        interest.push_back((subscribed ? "+" : "-") + topic);
    }
};

class BusCoreFederationTest : public ::testing::Test {
protected:
    // The hooks are attached before any registration, so interest from the very first subscriber
    // is recorded.
    BusCoreFederationTest() : core(BusSettings{2}) { core.SetFederationHooks(hooks); }

    std::int64_t Publisher(const std::string& topic, OwnerId owner = 1) {
        std::int64_t id = 0;
        EXPECT_EQ(core.RegisterPublisher(owner, topic, id), BusStatus::Ok);
        return id;
    }
    std::int64_t Subscriber(const std::vector<std::string>& topics, OwnerId owner = 1) {
        std::int64_t registration = 0;
        EXPECT_EQ(core.RegisterSubscriber(owner, "s", registration), BusStatus::Ok);
        for (const auto& topic : topics)
            EXPECT_EQ(core.Subscribe(registration, topic), BusStatus::Ok);
        std::int64_t id = 0;
        EXPECT_EQ(core.FinishSubscriber(registration, true, id), BusStatus::Ok);
        return id;
    }
    std::vector<std::int64_t> Drain(std::int64_t subscriber) {
        std::vector<std::int64_t> bundles;
        // QueueLength is checked before each Wait, so Drain stops at an empty queue instead of
        // blocking in Wait.
        while (core.QueueLength(subscriber) != 0) {
            std::array<char, 64> topic{};
            std::int64_t bundle = 0;
            EXPECT_EQ(core.Wait(subscriber, topic, bundle), BusStatus::Ok);
            bundles.push_back(bundle);
        }
        return bundles;
    }

    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    BusCore core;
};

TEST_F(BusCoreFederationTest, APushTheOutboundBufferRefusesIsDeliveredToNoOne) {
    const auto subscriber = Subscriber({"news"});
    const auto publisher = Publisher("news");
    EXPECT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    // While the outbound buffer refuses, bundle 2 reaches neither the subscriber's queue nor
    // offered, as the drain and the offered list below both show.
    hooks->accept = false;
    EXPECT_EQ(core.Push(publisher, 2), BusStatus::QueueFull);
    hooks->accept = true;
    EXPECT_EQ(core.Push(publisher, 3), BusStatus::Ok);
    EXPECT_THAT(Drain(subscriber), ElementsAre(1, 3));
    EXPECT_THAT(hooks->offered, ElementsAre(std::pair<std::string, std::int64_t>{"news", 1},
                                            std::pair<std::string, std::int64_t>{"news", 3}));
}

TEST_F(BusCoreFederationTest, APushAFullLocalQueueRefusesNeverLeavesTheHost) {
    const auto subscriber = Subscriber({"news"});
    const auto publisher = Publisher("news");
    // Bundle 3 finds the queue already holding 1 and 2 and is refused, so it is never offered
    // outbound; the statuses are not checked here.
    for (std::int64_t bundle : {1, 2, 3}) core.Push(publisher, bundle);  // queue limit 2
    EXPECT_THAT(hooks->offered.size(), 2u);
    EXPECT_THAT(Drain(subscriber), ElementsAre(1, 2));
    // Without local subscribers every push goes out.
    const auto lonely = Publisher("lonely");
    EXPECT_EQ(core.Push(lonely, 9), BusStatus::Ok);
    EXPECT_EQ(hooks->offered.back(), (std::pair<std::string, std::int64_t>{"lonely", 9}));
}

TEST_F(BusCoreFederationTest, ARemoteBundleIsQueuedForAllLocalSubscribersOrNone) {
    const auto first = Subscriber({"news"});
    const auto second = Subscriber({"news", "sport"});
    EXPECT_EQ(core.DeliverRemote("news", 1), BusStatus::Ok);
    EXPECT_EQ(core.DeliverRemote("sport", 2), BusStatus::Ok);
    EXPECT_EQ(core.DeliverRemote("sport", 3), BusStatus::QueueFull) << "second's queue holds 2";
    // A topic with no local subscriber is accepted and dropped, so bundle 4 shows up nowhere.
    EXPECT_EQ(core.DeliverRemote("nobody", 4), BusStatus::Ok);
    EXPECT_THAT(Drain(first), ElementsAre(1));
    EXPECT_THAT(Drain(second), ElementsAre(1, 2));
    // After draining, both queues are empty again, so news 5 fits in both.
    EXPECT_EQ(core.DeliverRemote("news", 5), BusStatus::Ok);
    EXPECT_THAT(Drain(first), ElementsAre(5));
    EXPECT_THAT(Drain(second), ElementsAre(5));
    EXPECT_THAT(hooks->offered, IsEmpty()) << "nothing received is sent out again";
}

TEST_F(BusCoreFederationTest,
       TheFederationLearnsOfTheFirstAndLastSubscriberOfATopicAndOfGonePublishers) {
    const auto a = Subscriber({"news", "sport"}, 1);
    Subscriber({"news"}, 2);
    // Owner 2's subscriber to news adds no second "+news": only a topic's first subscriber is
    // reported.
    EXPECT_THAT(hooks->interest, ElementsAre("+news", "+sport"));
    EXPECT_EQ(core.UnregisterSubscriber(a), BusStatus::Ok);
    // Only sport loses its last subscriber; news keeps owner 2's subscriber, so there is no
    // "-news" yet.
    EXPECT_THAT(hooks->interest, ElementsAre("+news", "+sport", "-sport"));
    const auto p1 = Publisher("news", 2);
    const auto p2 = Publisher("news", 3);
    EXPECT_EQ(core.UnregisterPublisher(p1), BusStatus::Ok);
    core.RemoveOwner(2);  // the last subscriber of news goes with its owner
    EXPECT_THAT(hooks->interest, ElementsAre("+news", "+sport", "-sport", "-news"));
    // p1 was already unregistered, so RemoveOwner(2) adds only "-news" and no second removal of
    // p1.
    EXPECT_THAT(hooks->removed, ElementsAre(p1));
    core.RemoveOwner(3);
    EXPECT_THAT(hooks->removed, ElementsAre(p1, p2));
}

}  // namespace
}  // namespace message_bus::service
