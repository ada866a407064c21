// The bus core's reports: what is counted where (accepted pushes per topic,
// refusals per topic and per full subscriber, deliveries per subscriber),
// totals that never fall back when topics and subscribers go, the cursors
// the insight interface pages with, and exact totals under concurrent
// pushes, waits and unregistrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bus_core.h"
#include "watchdog.h"

namespace message_bus::service {
namespace {

using ::testing::ElementsAre;

// BusCoreStatsTest builds a core with a chosen queue limit, 2 by default. Its helpers register
// publishers and finished subscribers under an owner and take one delivery. The tests fill queues
// to provoke refusals, then read Snapshot, Totals and the Next* cursors. Each cursor is paged by
// passing back the last name or id it returned, starting from an empty string or zero, until it
// reports nothing more. The concurrency subclass raises the limit so far that no push can be
// refused, then races pushers, takers, unregistrations and a totals reader on one core.
class BusCoreStatsTest : public ::testing::Test {
protected:
    // A default limit of 2 lets a test fill a queue with two pushes and provoke a refusal with the
    // third.
    explicit BusCoreStatsTest(std::size_t queueLimit = 2) : core(BusSettings{queueLimit}) {}

    std::int64_t Publisher(std::string_view topic, OwnerId owner = 1) {
        std::int64_t id = 0;
        EXPECT_EQ(core.RegisterPublisher(owner, topic, id), BusStatus::Ok);
        return id;
    }

    std::int64_t Subscriber(const std::string& name, const std::set<std::string>& topics,
                            OwnerId owner = 1) {
        std::int64_t registration = 0;
        EXPECT_EQ(core.RegisterSubscriber(owner, name, registration), BusStatus::Ok);
        for (const auto& topic : topics)
            EXPECT_EQ(core.Subscribe(registration, topic), BusStatus::Ok);
        std::int64_t id = 0;
        EXPECT_EQ(core.FinishSubscriber(registration, true, id), BusStatus::Ok);
        return id;
    }

    // Returns the Wait status instead of asserting it, so the concurrent takers can loop until a
    // non-Ok status ends them.
    BusStatus Take(std::int64_t subscriberId) {
        std::array<char, 64> topic{};
        std::int64_t bundleId = 0;
        return core.Wait(subscriberId, topic, bundleId);
    }

    BusCore core;
};

TEST_F(BusCoreStatsTest, CountsPushesRefusalsAndDeliveriesWhereTheyHappen) {
    const std::int64_t news = Publisher("news");
    Publisher("news", 2);
    const std::int64_t sport = Publisher("sport");
    const std::int64_t stalled = Subscriber("stalled", {"news", "sport"});
    const std::int64_t live = Subscriber("live", {"news"});

    // The stalled queue holds two; the third push on news is refused whole.
    ASSERT_EQ(core.Push(news, 1), BusStatus::Ok);
    ASSERT_EQ(core.Push(sport, 2), BusStatus::Ok);
    // Live had room but does not receive bundle 3 either; the refusal counts once for news and
    // once against stalled.
    ASSERT_EQ(core.Push(news, 3), BusStatus::QueueFull);
    ASSERT_EQ(Take(live), BusStatus::Ok);

    const BusSnapshot snapshot = core.Snapshot();
    ASSERT_EQ(snapshot.topics.size(), 2u);
    const TopicStats& newsStats = snapshot.topics[0];
    EXPECT_EQ(newsStats.name, "news");
    EXPECT_EQ(newsStats.publishers, 2u);
    EXPECT_EQ(newsStats.subscribers, 2u);
    // pushed counts accepted pushes only: news 1, not the refused 3.
    EXPECT_EQ(newsStats.pushed, 1u);
    EXPECT_EQ(newsStats.refused, 1u);
    EXPECT_EQ(snapshot.topics[1].name, "sport");
    EXPECT_EQ(snapshot.topics[1].pushed, 1u);
    EXPECT_EQ(snapshot.topics[1].refused, 0u);

    ASSERT_EQ(snapshot.subscribers.size(), 2u);
    const SubscriberStats& stalledStats = snapshot.subscribers[0];
    EXPECT_EQ(stalledStats.id, stalled);
    EXPECT_EQ(stalledStats.name, "stalled");
    EXPECT_THAT(stalledStats.topics, ElementsAre("news", "sport"));
    // Stalled still holds bundles 1 and 2 and has taken neither.
    EXPECT_EQ(stalledStats.queued, 2u);
    EXPECT_EQ(stalledStats.delivered, 0u);
    EXPECT_EQ(stalledStats.refused, 1u);
    const SubscriberStats& liveStats = snapshot.subscribers[1];
    EXPECT_EQ(liveStats.queued, 0u);
    EXPECT_EQ(liveStats.delivered, 1u);
    EXPECT_EQ(liveStats.refused, 0u);  // its queue had room: the refusal is not its doing

    const BusTotals& totals = snapshot.totals;
    // Three publisher registrations across two owners, two of them on news, which still counts as
    // one topic.
    EXPECT_EQ(totals.publishers, 3u);
    EXPECT_EQ(totals.subscribers, 2u);
    EXPECT_EQ(totals.topics, 2u);
    EXPECT_EQ(totals.pushed, 2u);
    EXPECT_EQ(totals.delivered, 1u);
    EXPECT_EQ(totals.refused, 1u);
    // queued sums all queues: 2 in stalled plus 0 in live after its one take.
    EXPECT_EQ(totals.queued, 2u);
    EXPECT_EQ(totals.queueLimit, 2u);
}

TEST_F(BusCoreStatsTest, TotalsKeepWhatDepartedTopicsAndSubscribersCounted) {
    const std::int64_t publisher = Publisher("news");
    const std::int64_t stalled = Subscriber("stalled", {"news"});
    const std::int64_t live = Subscriber("live", {"news"}, 2);
    ASSERT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisher, 2), BusStatus::Ok);
    // Both queues hold 1 and 2, so bundle 3 is refused; live then takes 1, leaving pushed 2,
    // delivered 1 and refused 1 to outlast the departures below.
    ASSERT_EQ(core.Push(publisher, 3), BusStatus::QueueFull);
    ASSERT_EQ(Take(live), BusStatus::Ok);

    // Everything goes, by each way of leaving: the topic goes with them.
    ASSERT_EQ(core.UnregisterSubscriber(stalled), BusStatus::Ok);
    core.RemoveOwner(2);
    ASSERT_EQ(core.UnregisterPublisher(publisher), BusStatus::Ok);

    const BusTotals totals = core.Totals();
    EXPECT_EQ(totals.topics, 0u);
    EXPECT_EQ(totals.subscribers, 0u);
    EXPECT_EQ(totals.pushed, 2u);
    EXPECT_EQ(totals.delivered, 1u);
    EXPECT_EQ(totals.refused, 1u);
    // queued drops to zero because the queued bundles went with their subscribers, unlike the
    // running counts.
    EXPECT_EQ(totals.queued, 0u);

    // Stop leaves the counts as they were.
    core.Stop();
    EXPECT_EQ(core.Totals().pushed, 2u);
    EXPECT_EQ(core.Totals().delivered, 1u);
}

TEST_F(BusCoreStatsTest, CursorsPageThroughTopicsAndSubscribersInOrder) {
    Publisher("b");
    Publisher("a");
    // Topics named only by a subscription, c and d, are listed too, and a is listed once though
    // both a publisher and this subscriber name it.
    const std::int64_t first = Subscriber("one", {"c", "a", "d"});
    std::int64_t pending = 0;
    ASSERT_EQ(core.RegisterSubscriber(1, "pending", pending), BusStatus::Ok);
    const std::int64_t second = Subscriber("two", {});

    std::vector<std::string> topics;
    TopicStats topic;
    // Each call returns the first topic after `after`; an empty string starts the walk and false
    // ends it.
    for (std::string after; core.NextTopic(after, topic); after = topic.name) {
        topics.push_back(topic.name);
    }
    EXPECT_THAT(topics, ElementsAre("a", "b", "c", "d"));

    // A pending registration is not a subscriber yet.
    std::vector<std::int64_t> ids;
    SubscriberStats subscriber;
    // Ids are walked upward from zero, and the pending registration between first and second is
    // skipped.
    for (std::int64_t after = 0; core.NextSubscriber(after, subscriber); after = subscriber.id) {
        ids.push_back(subscriber.id);
    }
    EXPECT_THAT(ids, ElementsAre(first, second));

    std::vector<std::string> topicsOfFirst;
    std::string name;
    bool found = false;
    for (std::string after;; after = name) {
        ASSERT_EQ(core.NextTopicOf(first, after, name, found), BusStatus::Ok);
        // The end of the list is found == false with an Ok status, unlike an unknown id.
        if (!found) break;
        topicsOfFirst.push_back(name);
    }
    EXPECT_THAT(topicsOfFirst, ElementsAre("a", "c", "d"));
    EXPECT_EQ(core.NextTopicOf(second, "", name, found), BusStatus::Ok);
    EXPECT_FALSE(found);
    // A pending registration answers UnknownId, just as a made-up id does, rather than an empty
    // list.
    EXPECT_EQ(core.NextTopicOf(pending, "", name, found), BusStatus::UnknownId);
    EXPECT_EQ(core.NextTopicOf(999, "", name, found), BusStatus::UnknownId);
}

// Pushers, takers, subscribers that leave mid-stream and a reader of the
// totals all at once: the reader never sees a total fall, and at the end
// the totals equal what the pushers and takers counted themselves.
class BusCoreStatsConcurrencyTest : public BusCoreStatsTest {
protected:
    // At 1<<20 per queue, the 4000 pushes below can never fill a queue, so refused must stay 0.
    BusCoreStatsConcurrencyTest() : BusCoreStatsTest(1u << 20) {}
};

TEST_F(BusCoreStatsConcurrencyTest, TotalsAreExactAndNeverFallBack) {
    testing_support::Watchdog watchdog{std::chrono::seconds(50)};
    constexpr int kPushers = 2;
    constexpr int kPushes = 2000;
    constexpr int kSubscribers = 4;
    std::vector<std::int64_t> publishers;
    for (int i = 0; i < kPushers; ++i) publishers.push_back(Publisher("news"));
    std::vector<std::int64_t> subscribers;
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(Subscriber("sub-" + std::to_string(i), {"news"}));
    }

    std::atomic<long> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (const std::int64_t id : subscribers) {
        // Each taker loops until Wait stops returning Ok, which the unregistrations below bring
        // about.
        threads.emplace_back([&, id] {
            while (Take(id) == BusStatus::Ok) taken.fetch_add(1);
        });
    }
    std::atomic<bool> fellBack{false};
    std::thread reader([&] {
        BusTotals last;
        while (!done.load()) {
            const BusTotals now = core.Totals();
            // Only pushed and delivered are checked, since queued may fall as takers drain.
            if (now.pushed < last.pushed || now.delivered < last.delivered) fellBack = true;
            last = now;
        }
    });
    std::vector<std::thread> pushers;
    for (const std::int64_t id : publishers) {
        pushers.emplace_back([&, id] {
            // A failing ASSERT here only ends this lambda, which leaves pushed short for the final
            // check.
            for (int i = 0; i < kPushes; ++i) ASSERT_EQ(core.Push(id, i), BusStatus::Ok);
        });
    }
    // Half of the subscribers leave while the pushes go on.
    for (int i = 0; i < kSubscribers / 2; ++i) {
        // Yielding gives the pushers a chance to be mid-stream when each unregistration lands.
        std::this_thread::yield();
        ASSERT_EQ(core.UnregisterSubscriber(subscribers[i]), BusStatus::Ok);
    }
    for (auto& pusher : pushers) pusher.join();
    // Let the remaining subscribers drain their queues, then end them.
    while (core.Totals().queued != 0) std::this_thread::yield();
    for (int i = kSubscribers / 2; i < kSubscribers; ++i) {
        ASSERT_EQ(core.UnregisterSubscriber(subscribers[i]), BusStatus::Ok);
    }
    // The takers are joined only now, since each leaves its loop only when its subscriber's
    // unregistration makes Wait fail.
    for (auto& thread : threads) thread.join();
    // done is set after the takers are joined, so the reader's last samples cover every delivery.
    done = true;
    reader.join();

    const BusTotals totals = core.Totals();
    EXPECT_FALSE(fellBack.load());
    EXPECT_EQ(totals.pushed, static_cast<std::uint64_t>(kPushers * kPushes));
    // Bundles still queued for the subscribers that left early were never taken, so delivered is
    // compared with the takers' own count, not with pushes times subscribers.
    EXPECT_EQ(totals.delivered, static_cast<std::uint64_t>(taken.load()));
    EXPECT_EQ(totals.refused, 0u);
}

}  // namespace
}  // namespace message_bus::service
