// Subscribers made from a function: what the callable receives, what the
// subscriber answers for each kind of result, and how long the callable lives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "messagebus/callback_subscriber.h"

namespace message_bus {
namespace {

// Only callables that take a delivery and return a ResultCode or nothing.
static_assert(kIsSubscriberCallback<void (*)(const std::string&, long)>);
static_assert(kIsSubscriberCallback<ResultCode (*)(std::string, long)>);
static_assert(!kIsSubscriberCallback<int (*)(const std::string&, long)>);
static_assert(!kIsSubscriberCallback<bool (*)(const std::string&, long)>);
static_assert(!kIsSubscriberCallback<void (*)(std::string&, long)>);
static_assert(!kIsSubscriberCallback<void (*)(const std::string&)>);

TEST(MakeSubscriber, HandsEachDeliveryToTheCallableAndAnswersItsResult) {
    std::vector<std::string> seen;
    const auto quiet = MakeSubscriber([&seen](const std::string& topic, long bundleId) {
        seen.push_back(topic + " " + std::to_string(bundleId));
    });
    const auto answering = MakeSubscriber([&seen](const std::string& topic, long bundleId) {
        seen.push_back(topic + " " + std::to_string(bundleId));
        return bundleId == 2 ? ResultCode(9) : ResultCode::Ok;
    });

    EXPECT_EQ(quiet->OnMessage("news", 1), ResultCode::Ok);
    EXPECT_EQ(answering->OnMessage("news", 2), ResultCode(9));
    EXPECT_EQ(answering->OnMessage("sport", -3), ResultCode::Ok);
    EXPECT_EQ(seen, (std::vector<std::string>{"news 1", "news 2", "sport -3"}));
}

// The subscriber owns the callable: its state lasts from one delivery to the
// next, it may be move-only, and it goes with the last share of the subscriber.
TEST(MakeSubscriber, OwnsTheCallableForAsLongAsTheSubscriberLives) {
    auto tracker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = tracker;
    auto counter = std::make_unique<int>(0);
    auto subscriber = MakeSubscriber([counter = std::move(counter), tracker = std::move(tracker)](
                                         const std::string&, long) mutable {
        return ++*counter == 2 ? ResultCode(4) : ResultCode::Ok;
    });
    EXPECT_EQ(subscriber->OnMessage("t", 1), ResultCode::Ok);
    EXPECT_EQ(subscriber->OnMessage("t", 1), ResultCode(4));
    EXPECT_FALSE(watch.expired());

    std::shared_ptr<ISubscriber> share = subscriber;
    subscriber.reset();
    EXPECT_FALSE(watch.expired());
    share.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace message_bus
