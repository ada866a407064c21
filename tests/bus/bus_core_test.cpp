// The bus core on its own: routing, ordering, exactly-once delivery, the
// queue limit, unregistration and shutdown ending waits.
#include "core/bus_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.h"

namespace message_bus::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One delivery as a test sees it, the status, topic text and bundle id; the defaulted equality
// lets gmock matchers such as ElementsAre compare whole deliveries against values built by Ok.
struct Received {
    BusStatus status;
    std::string topic;
    std::int64_t bundleId;
    bool operator==(const Received&) const = default;
};

// gtest finds this PrintTo through argument-dependent lookup, so a failed expectation prints a
// Received as {status code, topic, bundle id}, with the status shown through ToCode, rather than
// as raw bytes.
void PrintTo(const Received& received, std::ostream* out) {
    *out << "{status " << ToCode(received.status) << ", " << received.topic << ", "
         << received.bundleId << "}";
}

// Builds the expected successful delivery: Ok("a", 1) equals what Take returns when bundle 1
// arrives on topic "a".
Received Ok(std::string topic, std::int64_t bundleId) {
    return {BusStatus::Ok, std::move(topic), bundleId};
}

// Each test gets a fresh BusCore; the settings default to BusSettings{} unless a derived fixture
// such as QueueLimitTest passes its own.
class BusCoreTest : public ::testing::Test {
protected:
    // The default argument lets plain TEST_F tests use default settings while a derived fixture
    // can still choose them.
    explicit BusCoreTest(BusSettings settings = {}) : core(settings) {}

    // Registers a publisher of one topic under owner 1 unless another owner is given; if
    // registration fails the EXPECT records it and the returned id stays 0, which the core later
    // rejects as unknown.
    std::int64_t Publisher(std::string_view topic, OwnerId owner = 1) {
        std::int64_t id = 0;
        EXPECT_EQ(core.RegisterPublisher(owner, topic, id), BusStatus::Ok);
        return id;
    }

    // Subscribing takes three steps in this order: RegisterSubscriber yields a registration id,
    // Subscribe adds each topic to it, and FinishSubscriber with true turns it into a subscriber
    // whose own id is returned. An empty set yields a subscriber with no topics.
    std::int64_t Subscriber(const std::set<std::string>& topics, OwnerId owner = 1) {
        std::int64_t registration = 0;
        EXPECT_EQ(core.RegisterSubscriber(owner, "subscriber", registration), BusStatus::Ok);
        for (const auto& topic : topics)
            EXPECT_EQ(core.Subscribe(registration, topic), BusStatus::Ok);
        std::int64_t id = 0;
        EXPECT_EQ(core.FinishSubscriber(registration, true, id), BusStatus::Ok);
        return id;
    }

    // The zero-filled 1024-byte buffer receives the topic as a C string.
    Received Take(std::int64_t subscriberId) {
        std::array<char, 1024> topic{};
        std::int64_t bundleId = 0;
        // Wait blocks until a delivery, an unregistration or a stop; the topic is read from the
        // buffer only on Ok, so every other status compares with an empty topic whatever the
        // buffer holds.
        const BusStatus status = core.Wait(subscriberId, topic, bundleId);
        return {status, status == BusStatus::Ok ? std::string(topic.data()) : std::string(),
                bundleId};
    }

    // Drains only what is already queued: QueueLength is checked before every Take, so this never
    // blocks, and a subscriber with nothing queued yields an empty vector.
    std::vector<Received> TakeAll(std::int64_t subscriberId) {
        std::vector<Received> received;
        while (core.QueueLength(subscriberId) > 0) received.push_back(Take(subscriberId));
        return received;
    }

    // Gives a thread that is about to wait the time to block, so that the
    // test reaches the wake-up of a pending wait (it passes either way).
    static void LetWaitsBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    // Declared before core, so it is constructed before the core and destroyed after it.
    testing_support::Watchdog watchdog;
    BusCore core;
};

// Three pushes over two topics: each subscriber gets exactly the bundles of its own topics, in
// push order, while one with no topics or only the unused topic "c" gets nothing.
TEST_F(BusCoreTest, DeliversEachPushOnceToEverySubscriberOfTheTopic) {
    const auto publisherA = Publisher("a");
    const auto publisherB = Publisher("b");
    const auto onlyA = Subscriber({"a"});
    const auto onlyB = Subscriber({"b"});
    const auto both = Subscriber({"a", "b"});
    const auto none = Subscriber({});
    const auto elsewhere = Subscriber({"c"});

    ASSERT_EQ(core.Push(publisherA, 1), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisherB, 2), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisherA, 3), BusStatus::Ok);

    EXPECT_THAT(TakeAll(onlyA), ElementsAre(Ok("a", 1), Ok("a", 3)));
    EXPECT_THAT(TakeAll(onlyB), ElementsAre(Ok("b", 2)));
    // A subscriber of both topics sees 1, 2, 3, so ordering holds across topics too, not just
    // within one topic.
    EXPECT_THAT(TakeAll(both), ElementsAre(Ok("a", 1), Ok("b", 2), Ok("a", 3)));
    EXPECT_THAT(TakeAll(none), IsEmpty());
    EXPECT_THAT(TakeAll(elsewhere), IsEmpty());
}

// Two publishers of one topic push 5000 bundles each at the same time as two subscribers drain;
// each subscriber must end with all 10000, and each publisher's own bundles must stay in order.
TEST_F(BusCoreTest, ConcurrentPublishersArriveWholeAndInPushOrderAtEverySubscriber) {
    constexpr std::int64_t kPerPublisher = 5000;
    const std::array publishers{Publisher("t"), Publisher("t")};
    const std::array subscribers{Subscriber({"t"}), Subscriber({"t"})};

    // Each subscriber is drained while the pushes run, by a thread of its own.
    std::array<std::vector<std::int64_t>, 2> received;
    std::vector<std::thread> threads;
    // Each drainer takes exactly 2 * kPerPublisher = 10000 bundles, so it finishes only once
    // everything has arrived; the join below waits for that.
    for (std::size_t s = 0; s < subscribers.size(); ++s) {
        threads.emplace_back([&, s] {
            for (std::int64_t n = 0; n < 2 * kPerPublisher; ++n) {
                received[s].push_back(Take(subscribers[s]).bundleId);
            }
        });
    }
    for (std::size_t p = 0; p < publishers.size(); ++p) {
        threads.emplace_back([&, p] {
            // Bundle ids carry the publisher in their sign.
            const std::int64_t sign = p == 0 ? 1 : -1;
            for (std::int64_t n = 1; n <= kPerPublisher; ++n) {
                // Publisher 0 pushes 1..5000 and publisher 1 pushes -1..-5000, so the sign alone
                // tells a subscriber who sent a bundle.
                ASSERT_EQ(core.Push(publishers[p], sign * n), BusStatus::Ok);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Splits one subscriber's stream by sign: received 1, -1, 2, -2 gives first {1, 2} and second
    // {1, 2}. How the two publishers interleave is left open; only each one's own order is
    // checked.
    for (const auto& bundles : received) {
        std::vector<std::int64_t> first;
        std::vector<std::int64_t> second;
        for (const std::int64_t bundle : bundles) {
            if (bundle > 0) {
                first.push_back(bundle);
            } else {
                second.push_back(-bundle);
            }
        }
        // iota fills 1, 2, ..., kPerPublisher, the order in which each publisher pushed.
        std::vector<std::int64_t> expected(kPerPublisher);
        std::iota(expected.begin(), expected.end(), 1);
        // In push order and complete, hence also without duplicates.
        EXPECT_EQ(first, expected);
        EXPECT_EQ(second, expected);
    }
}

// Four threads wait on the same subscriber id at once; each of the 2000 bundles must reach exactly
// one of them, so the sorted union must equal 1..2000 with no gap and no repeat.
TEST_F(BusCoreTest, EachDeliveryGoesToExactlyOneOfSeveralWaitsOnOneId) {
    constexpr std::int64_t kBundles = 2000;
    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});

    std::mutex mutex;
    std::vector<std::int64_t> received;
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w) {
        waiters.emplace_back([&] {
            // Each waiter keeps taking until Take returns a status other than Ok, which
            // unregistering the subscriber brings about.
            for (Received next = Take(subscriber); next.status == BusStatus::Ok;
                 next = Take(subscriber)) {
                // The mutex guards received, since four waiters append to it while the main thread
                // polls its size.
                std::lock_guard lock(mutex);
                received.push_back(next.bundleId);
            }
        });
    }
    for (std::int64_t n = 1; n <= kBundles; ++n) ASSERT_EQ(core.Push(publisher, n), BusStatus::Ok);
    // Polls every millisecond until all 2000 bundles have been collected, so the unregistration
    // below comes only after every delivery has been taken.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (received.size() >= static_cast<std::size_t>(kBundles)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(core.UnregisterSubscriber(subscriber), BusStatus::Ok);  // ends the waiters
    for (auto& waiter : waiters) waiter.join();

    // Sorting is needed because the split among the waiters is arbitrary; comparing with 1..2000
    // then catches both a lost and a doubled delivery.
    std::sort(received.begin(), received.end());
    std::vector<std::int64_t> expected(kBundles);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(received, expected);
}

// The same fixture with each subscriber queue limited to two bundles.
class QueueLimitTest : public BusCoreTest {
protected:
    QueueLimitTest() : BusCoreTest(BusSettings{.queueLimit = 2}) {}
};

// A push is all or nothing across subscribers: once slow holds 2 bundles, its limit, push 3
// returns QueueFull and even the empty fast queue does not get it.
TEST_F(QueueLimitTest, APushThatWouldOverflowAnyQueueIsDeliveredToNone) {
    const auto publisher = Publisher("t");
    const auto slow = Subscriber({"t"});
    const auto fast = Subscriber({"t"});

    ASSERT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    ASSERT_EQ(core.Push(publisher, 2), BusStatus::Ok);
    EXPECT_THAT(TakeAll(fast), ElementsAre(Ok("t", 1), Ok("t", 2)));

    // slow still holds 1 and 2, which is the limit of 2, so bundle 3 is refused for every
    // subscriber and fast stays at 0.
    EXPECT_EQ(core.Push(publisher, 3), BusStatus::QueueFull);
    EXPECT_EQ(core.QueueLength(fast), 0u);
    EXPECT_EQ(core.QueueLength(slow), 2u);

    // Taking bundle 1 leaves slow at 1 of 2, so push 4 goes to both: slow then holds 2 and 4, fast
    // holds 4, and bundle 3 appears nowhere.
    EXPECT_EQ(Take(slow), Ok("t", 1));
    ASSERT_EQ(core.Push(publisher, 4), BusStatus::Ok);
    EXPECT_THAT(TakeAll(slow), ElementsAre(Ok("t", 2), Ok("t", 4)));
    EXPECT_THAT(TakeAll(fast), ElementsAre(Ok("t", 4)));
}

// Unregistering wakes every pending wait on the id with UnknownId; later waits and a second
// unregister also get UnknownId, while another subscriber of the same topic keeps receiving.
TEST_F(BusCoreTest, UnregisteringASubscriberFailsItsPendingAndLaterWaits) {
    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    const auto other = Subscriber({"t"});

    std::array<Received, 2> pending;
    // Two threads wait on the same id, so the test checks that all pending waits are woken, not
    // just one.
    std::thread first([&] { pending[0] = Take(subscriber); });
    std::thread second([&] { pending[1] = Take(subscriber); });
    LetWaitsBlock();
    ASSERT_EQ(core.UnregisterSubscriber(subscriber), BusStatus::Ok);
    first.join();
    second.join();

    EXPECT_EQ(pending[0].status, BusStatus::UnknownId);
    EXPECT_EQ(pending[1].status, BusStatus::UnknownId);
    EXPECT_EQ(Take(subscriber).status, BusStatus::UnknownId);
    EXPECT_EQ(core.UnregisterSubscriber(subscriber), BusStatus::UnknownId);
    ASSERT_EQ(core.Push(publisher, 7), BusStatus::Ok);
    EXPECT_THAT(TakeAll(other), ElementsAre(Ok("t", 7)));
}

// Two publishers share topic t; after one is unregistered its id is refused for pushes and for a
// second unregister, while the other still delivers.
TEST_F(BusCoreTest, UnregisteringThePublisherLeavesTheTopicToOthers) {
    const auto leaving = Publisher("t");
    const auto staying = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    ASSERT_EQ(core.UnregisterPublisher(leaving), BusStatus::Ok);

    EXPECT_EQ(core.Push(leaving, 1), BusStatus::UnknownId);
    EXPECT_EQ(core.UnregisterPublisher(leaving), BusStatus::UnknownId);
    ASSERT_EQ(core.Push(staying, 2), BusStatus::Ok);
    EXPECT_THAT(TakeAll(subscriber), ElementsAre(Ok("t", 2)));
}

// Empty names and topics give InvalidRequest, while ids of the wrong kind, or ids never issued,
// give UnknownId.
TEST_F(BusCoreTest, RefusesEmptyTextsAndUnknownIds) {
    std::int64_t id = 0;
    EXPECT_EQ(core.RegisterPublisher(1, "", id), BusStatus::InvalidRequest);
    EXPECT_EQ(core.RegisterSubscriber(1, "", id), BusStatus::InvalidRequest);

    std::int64_t registration = 0;
    ASSERT_EQ(core.RegisterSubscriber(1, "name", registration), BusStatus::Ok);
    EXPECT_EQ(core.Subscribe(registration, ""), BusStatus::InvalidRequest);
    // A registration is not a subscriber until it is finished.
    EXPECT_EQ(Take(registration).status, BusStatus::UnknownId);

    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    // Subscribe and FinishSubscriber accept only a registration that is not yet finished, so a
    // finished subscriber's id is refused by both.
    EXPECT_EQ(core.Subscribe(subscriber, "u"), BusStatus::UnknownId);  // already finished
    EXPECT_EQ(core.FinishSubscriber(subscriber, true, id), BusStatus::UnknownId);
    EXPECT_EQ(core.Push(subscriber, 1), BusStatus::UnknownId);  // not a publisher id
    EXPECT_EQ(Take(publisher).status, BusStatus::UnknownId);    // not a subscriber id
    // Zero, a negative id and 1 << 40 (1099511627776), far beyond any id issued here, must be
    // unknown to every call.
    for (const std::int64_t unknown : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        EXPECT_EQ(core.Subscribe(unknown, "t"), BusStatus::UnknownId);
        EXPECT_EQ(core.FinishSubscriber(unknown, true, id), BusStatus::UnknownId);
        EXPECT_EQ(core.UnregisterSubscriber(unknown), BusStatus::UnknownId);
        EXPECT_EQ(core.UnregisterPublisher(unknown), BusStatus::UnknownId);
        EXPECT_EQ(core.Push(unknown, 1), BusStatus::UnknownId);
        EXPECT_EQ(Take(unknown).status, BusStatus::UnknownId);
    }
}

// FinishSubscriber with false returns Ok but sets the id to -1 and discards the registration: that
// id can no longer subscribe, finish or wait, and a push on its topic still succeeds with no one
// to receive it.
TEST_F(BusCoreTest, AFinishWithoutActivationDiscardsTheRegistration) {
    const auto publisher = Publisher("t");
    std::int64_t registration = 0;
    ASSERT_EQ(core.RegisterSubscriber(1, "name", registration), BusStatus::Ok);
    ASSERT_EQ(core.Subscribe(registration, "t"), BusStatus::Ok);

    std::int64_t id = 0;
    ASSERT_EQ(core.FinishSubscriber(registration, false, id), BusStatus::Ok);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(core.Subscribe(registration, "t"), BusStatus::UnknownId);
    EXPECT_EQ(core.FinishSubscriber(registration, true, id), BusStatus::UnknownId);
    EXPECT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    EXPECT_EQ(Take(registration).status, BusStatus::UnknownId);
}

// Three rounds of register and unregister: every id is positive, and inserting it into the set
// fails if any id comes back, so freed ids are not handed out again in these rounds.
TEST_F(BusCoreTest, IdsArePositiveAndNeverIssuedTwice) {
    std::set<std::int64_t> issued;
    for (int round = 0; round < 3; ++round) {
        const auto publisher = Publisher("t");
        const auto subscriber = Subscriber({"t"});
        EXPECT_GT(publisher, 0);
        EXPECT_GT(subscriber, 0);
        EXPECT_TRUE(issued.insert(publisher).second);
        EXPECT_TRUE(issued.insert(subscriber).second);
        ASSERT_EQ(core.UnregisterPublisher(publisher), BusStatus::Ok);
        ASSERT_EQ(core.UnregisterSubscriber(subscriber), BusStatus::Ok);
    }
}

// RemoveOwner(7) drops owner 7's publisher, subscriber and unfinished registration, and wakes its
// pending wait with UnknownId; owner 8's publisher and subscriber on the same topic keep working.
TEST_F(BusCoreTest, RemovingAnOwnerDropsOnlyWhatItRegistered) {
    constexpr OwnerId kGone = 7;
    constexpr OwnerId kStaying = 8;
    const auto gonePublisher = Publisher("t", kGone);
    const auto goneSubscriber = Subscriber({"t"}, kGone);
    std::int64_t goneRegistration = 0;
    ASSERT_EQ(core.RegisterSubscriber(kGone, "half", goneRegistration), BusStatus::Ok);
    const auto stayingPublisher = Publisher("t", kStaying);
    const auto stayingSubscriber = Subscriber({"t"}, kStaying);

    Received pending;
    // The wait is started before RemoveOwner, so the test covers waking a wait that is already in
    // progress.
    std::thread waiter([&] { pending = Take(goneSubscriber); });
    LetWaitsBlock();
    core.RemoveOwner(kGone);
    waiter.join();

    EXPECT_EQ(pending.status, BusStatus::UnknownId);
    EXPECT_EQ(core.Push(gonePublisher, 1), BusStatus::UnknownId);
    EXPECT_EQ(core.Subscribe(goneRegistration, "t"), BusStatus::UnknownId);
    ASSERT_EQ(core.Push(stayingPublisher, 2), BusStatus::Ok);
    EXPECT_THAT(TakeAll(stayingSubscriber), ElementsAre(Ok("t", 2)));
}

// A client that has gone may still have requests on their way: they must
// leave nothing behind, and its pending wait on another client's subscriber
// must not take a delivery that nobody would receive.
TEST_F(BusCoreTest, AGoneOwnerRegistersNothingAndItsWaitsTakeNothing) {
    constexpr OwnerId kLive = 1;
    constexpr OwnerId kGoing = 2;
    std::atomic<bool> goingAlive{true};
    // The owner check reports kGoing as gone once goingAlive is cleared and treats every other
    // owner as alive.
    core.SetOwnerCheck([&](OwnerId owner) { return owner != kGoing || goingAlive.load(); });
    const auto publisher = Publisher("t", kLive);
    const auto subscriber = Subscriber({"t"}, kLive);

    Received lost;
    std::thread goingWaiter([&] {
        std::array<char, 1024> topic{};
        std::int64_t bundleId = 0;
        // This Wait overload names the calling owner: kGoing waits on a subscriber that kLive
        // registered.
        lost.status = core.Wait(kGoing, subscriber, topic, bundleId);
    });
    LetWaitsBlock();
    // goingAlive is cleared before RemoveOwner, so the owner check already reports kGoing as gone
    // by the time it is removed and its wait is woken.
    goingAlive = false;
    core.RemoveOwner(kGoing);
    goingWaiter.join();
    // The woken wait ends with UnknownId; bundle 1, pushed afterwards, must then reach kLive
    // exactly once, which shows the woken wait took nothing.
    EXPECT_EQ(lost.status, BusStatus::UnknownId);

    ASSERT_EQ(core.Push(publisher, 1), BusStatus::Ok);
    EXPECT_THAT(TakeAll(subscriber), ElementsAre(Ok("t", 1)));

    // Requests that arrive after the owner went are refused.
    std::int64_t id = 0;
    EXPECT_EQ(core.RegisterPublisher(kGoing, "t", id), BusStatus::UnknownId);
    EXPECT_EQ(core.RegisterSubscriber(kGoing, "late", id), BusStatus::UnknownId);
    std::array<char, 1024> topic{};
    EXPECT_EQ(core.Wait(kGoing, subscriber, topic, id), BusStatus::UnknownId);
    // After the refused requests, the core's own consistency check must still report true.
    EXPECT_TRUE(core.TablesConsistent());
}

// Stop wakes a pending wait with ServiceStopped, and from then on pushes, waits, registrations and
// unregistrations all return ServiceStopped rather than Ok or UnknownId.
TEST_F(BusCoreTest, StopFailsPendingWaitsAndEveryLaterCall) {
    const auto publisher = Publisher("t");
    const auto subscriber = Subscriber({"t"});
    Received pending;
    std::thread waiter([&] { pending = Take(subscriber); });
    LetWaitsBlock();
    core.Stop();
    waiter.join();

    EXPECT_EQ(pending.status, BusStatus::ServiceStopped);
    EXPECT_EQ(Take(subscriber).status, BusStatus::ServiceStopped);
    EXPECT_EQ(core.Push(publisher, 1), BusStatus::ServiceStopped);
    std::int64_t id = 0;
    EXPECT_EQ(core.RegisterPublisher(1, "t", id), BusStatus::ServiceStopped);
    EXPECT_EQ(core.RegisterSubscriber(1, "s", id), BusStatus::ServiceStopped);
    EXPECT_EQ(core.UnregisterSubscriber(subscriber), BusStatus::ServiceStopped);
}

}  // namespace
}  // namespace message_bus::service
