// Ordering and exactly-once on both ends of the link: the receiving side's
// decisions on redelivered, republished and early bundles, and the sending
// side's bounded buffer that sends again from the oldest bundle not stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "federation/inbound_sequencer.h"
#include "federation/outbound_buffer.h"

namespace message_bus::federation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = InboundSequencer::Clock;

// Feeds arrivals of one stream and records the decisions; a delivered
// bundle counts as queued unless the local queues refuse it.
struct Arrival {
    // Sequence number of the bundle within its stream.
    std::uint64_t sequence;
    // Time of arrival as an offset from the clock's zero point.
    Clock::duration at;
    // When set, `Decide` does not report a delivered bundle as delivered, the way a refusal by
    // full queues would look.
    bool queuesFull = false;
    // The oldest bundle its origin had not stored yet, sent along with each bundle.
    std::uint64_t oldest = 0;  // 0: the bundle itself
};

std::vector<std::string> Decide(const std::vector<Arrival>& arrivals,
                                const StreamKey& key = {"h", 1, 5}) {
    // In the cases below this argument acts as the gap timeout: a gap open since 0 ms still holds
    // at 999 ms and is given up at 1000 ms.
    InboundSequencer sequencer(1000ms);
    const Clock::time_point start{};
    std::vector<std::string> decisions;
    for (const Arrival& arrival : arrivals) {
        // Reset for each arrival, so any "after N lost" belongs to that arrival alone.
        std::uint64_t skipped = 0;
        const std::uint64_t oldest = arrival.oldest != 0 ? arrival.oldest : arrival.sequence;
        const Verdict verdict =
            sequencer.Classify(key, arrival.sequence, oldest, start + arrival.at, skipped);
        std::string decision = verdict == Verdict::Deliver     ? "deliver"
                               : verdict == Verdict::Duplicate ? "drop"
                                                               : "hold";
        if (skipped != 0) decision += " after " + std::to_string(skipped) + " lost";
        // Only a delivery that is not refused is recorded; a refused bundle stays awaited, so its
        // next arrival is delivered again instead of dropped.
        if (verdict == Verdict::Deliver) {
            if (arrival.queuesFull) {
                decision += " refused";
            } else {
                sequencer.Delivered(key, arrival.sequence, start + arrival.at);
            }
        }
        decisions.push_back(decision);
    }
    return decisions;
}

TEST(InboundSequencerTest, DecidesEachArrivalOfAStream) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<std::string> decisions;
    };
    // Worked example from the forged-bundle case: with 1 and 2 delivered, 1000000000 is held at 10
    // ms and 110 ms, then delivered at 1110 ms with 1000000000 − 2 − 1 = 999999997 lost. In the
    // gap case, 4 is delivered at 1000 ms with 2 lost, because 2 and 3 are missing.
    const Case cases[] = {
        {"in order", {{1, 0ms}, {2, 0ms}, {3, 0ms}}, {"deliver", "deliver", "deliver"}},
        {"the first seen starts the stream mid-way",
         {{40, 0ms}, {41, 0ms}},
         {"deliver", "deliver"}},
        {"the first seen waits for older bundles its origin had not stored yet",
         {{40, 0ms, false, 38},
          {41, 0ms, false, 38},
          {38, 10ms},
          {39, 10ms},
          {40, 110ms},
          {41, 110ms}},
         {"hold", "hold", "deliver", "deliver", "deliver", "deliver"}},
        {"redelivery and republished copy",
         {{1, 0ms}, {2, 0ms}, {2, 0ms}, {1, 0ms}, {3, 0ms}},
         {"deliver", "deliver", "drop", "drop", "deliver"}},
        {"early bundle held until the gap fills",
         {{1, 0ms}, {3, 10ms}, {2, 20ms}, {3, 120ms}},
         {"deliver", "hold", "deliver", "deliver"}},
        {"full queues refuse the awaited bundle, later ones wait behind it",
         {{1, 0ms, true}, {2, 0ms}, {1, 100ms}, {2, 200ms}},
         {"deliver refused", "hold", "deliver", "deliver"}},
        {"a gap open past the timeout is given up; its bundles, should they come, come once",
         {{1, 0ms},
          {4, 0ms},
          {4, 999ms},
          {4, 1000ms},
          {2, 1100ms},
          {5, 1200ms},
          {3, 1300ms},
          {4, 1400ms},
          {2, 1400ms},
          {6, 1500ms}},
         {"deliver", "hold", "hold", "deliver after 2 lost", "deliver", "deliver", "deliver",
          "drop", "drop", "deliver"}},
        {"a forged bundle far ahead, once given up to, costs none of the real ones after it",
         {{1, 0ms},
          {1000000000, 10ms},
          {2, 20ms},
          {1000000000, 110ms},
          {1000000000, 1110ms},
          {3, 1200ms},
          {4, 1300ms},
          {1000000000, 1400ms},
          {1000000001, 1500ms},
          {5, 1600ms}},
         {"deliver", "hold", "deliver", "hold", "deliver after 999999997 lost", "deliver",
          "deliver", "drop", "deliver", "deliver"}},
        {"more runs past gaps than it keeps: the lowest joins, its gap given up, nothing twice",
         {{1, 0ms},
          {10, 0ms},
          {10, 1000ms},
          {20, 1000ms},
          {20, 2000ms},
          {30, 2000ms},
          {30, 3000ms},
          {40, 3000ms},
          {40, 4000ms},
          {5, 4000ms},
          {10, 4000ms},
          {11, 4000ms},
          {31, 4000ms}},
         {"deliver", "hold", "deliver after 8 lost", "hold", "deliver after 9 lost", "hold",
          "deliver after 9 lost", "hold", "deliver after 9 lost", "drop", "drop", "deliver",
          "deliver"}},
        {"an awaited bundle refused by full queues keeps the gap from timing out",
         {{1, 0ms},
          {2, 0ms, true},
          {3, 10ms},
          {2, 900ms, true},
          {3, 1500ms},
          {2, 1600ms},
          {3, 1700ms}},
         {"deliver", "deliver refused", "hold", "deliver refused", "hold", "deliver", "deliver"}},
    };
    // `Decide` builds a new sequencer for each case, so no case sees another's streams.
    for (const Case& c : cases) EXPECT_EQ(Decide(c.arrivals), c.decisions) << c.what;
}

TEST(InboundSequencerTest, StreamsMetWhileSettlingStartAtTheLowestThatCame) {
    InboundSequencer sequencer(30000ms);
    const Clock::time_point start{};
    const StreamKey key{"h", 1, 5};
    // Until the settle time, a stream met for the first time does not start at its first bundle
    // but holds, so older bundles can still come.
    sequencer.Settle(start + 1000ms);
    std::uint64_t skipped = 0;
    // Newer bundles first, the older ones (sent during a lost link) after.
    EXPECT_EQ(sequencer.Classify(key, 40, 40, start + 10ms, skipped), Verdict::Hold);
    EXPECT_EQ(sequencer.Classify(key, 38, 38, start + 500ms, skipped), Verdict::Hold);
    // Even at the settle time, 40 is held, because the stream starts at 38 and 39 has not come.
    EXPECT_EQ(sequencer.Classify(key, 40, 40, start + 1000ms, skipped), Verdict::Hold)
        << "39 is missing";
    EXPECT_EQ(sequencer.Classify(key, 38, 38, start + 1100ms, skipped), Verdict::Deliver);
    sequencer.Delivered(key, 38, start + 1100ms);
    EXPECT_EQ(sequencer.Classify(key, 39, 39, start + 1200ms, skipped), Verdict::Deliver);
    sequencer.Delivered(key, 39, start + 1200ms);
    EXPECT_EQ(sequencer.Classify(key, 40, 40, start + 1300ms, skipped), Verdict::Deliver);
    // A stream known before settling goes on as before.
    const StreamKey known{"h", 1, 6};
    // A stream that already has a delivery before `Settle` keeps its place: 8 follows 7 even
    // before the new settle time.
    sequencer.Delivered(known, 7, start);
    sequencer.Settle(start + 5000ms);
    EXPECT_EQ(sequencer.Classify(known, 8, 8, start + 1400ms, skipped), Verdict::Deliver);
}

TEST(InboundSequencerTest, StreamsOfOtherRunsPublishersAndHostsAreSeparate) {
    InboundSequencer sequencer(1000ms);
    const Clock::time_point now{};
    const StreamKey first{"a", 1, 1};
    sequencer.Delivered(first, 5, now);
    std::uint64_t skipped = 0;
    for (const StreamKey& other :
         {StreamKey{"b", 1, 1}, StreamKey{"a", 2, 1}, StreamKey{"a", 1, 2}}) {
        // Each key differs from `first` in one field and is a new stream, so its bundle 1 is
        // delivered.
        EXPECT_EQ(sequencer.Classify(other, 1, 1, now, skipped), Verdict::Deliver);
    }
    EXPECT_EQ(sequencer.Classify(first, 5, 5, now, skipped), Verdict::Duplicate);
    EXPECT_TRUE(sequencer.WasDelivered(first, 5));
    EXPECT_FALSE(sequencer.WasDelivered(first, 6));
    EXPECT_FALSE(sequencer.WasDelivered(StreamKey{"c", 1, 1}, 1));

    // Every stream was last touched at `now`, so at 10 s later all have been idle longer than 5 s
    // and are forgotten, including those only classified.
    sequencer.Prune(now + 10s, 5s);
    EXPECT_EQ(sequencer.Streams(), 0u);
}

TEST(InboundSequencerTest, InventedStreamsCannotHoldMoreThanItsBound) {
    // The second argument bounds the number of streams kept; here it is 4.
    InboundSequencer sequencer(1000ms, 4);
    const Clock::time_point now{};
    const StreamKey real{"a", 1, 1};
    std::uint64_t skipped = 0;
    ASSERT_EQ(sequencer.Classify(real, 1, 1, now, skipped), Verdict::Deliver);
    sequencer.Delivered(real, 1, now);
    for (std::int64_t invented = 100; invented < 200; ++invented) {
        // Each invented stream is classified once and never delivered.
        sequencer.Classify({"mallory", 9, invented}, 1, 1, now, skipped);
        // A stream that keeps coming is not the one forgotten.
        if (invented % 2 == 0) {
            EXPECT_EQ(sequencer.Classify(real, 1, 1, now, skipped), Verdict::Duplicate);
        }
    }
    // 101 streams were seen, 1 real and 100 invented, and 4 were kept, so 97 were evicted; the
    // real one, classified every other round, stays known as a duplicate.
    EXPECT_EQ(sequencer.Streams(), 4u);
    EXPECT_EQ(sequencer.Evicted(), 97u);
    // Forgetting the idle ones makes room again.
    sequencer.Prune(now + 10s, 5s);
    EXPECT_EQ(sequencer.Streams(), 0u);
    // After pruning, six new streams again leave only four kept.
    for (std::int64_t invented = 0; invented < 6; ++invented)
        sequencer.Classify({"mallory", 10, invented}, 1, 1, now, skipped);
    EXPECT_EQ(sequencer.Streams(), 4u);
}

std::shared_ptr<const std::string> Topic(const char* name) {
    return std::make_shared<const std::string>(name);
}

// Takes every unsent bundle without waiting and returns their slots; those bundles then count as
// sent, so a second call returns none.
std::vector<std::uint64_t> Slots(OutboundBuffer& buffer, std::size_t max = 100) {
    std::vector<OutboundBundle> taken;
    buffer.TakeUnsent(taken, max, 0ms);
    std::vector<std::uint64_t> slots;
    for (const auto& bundle : taken) slots.push_back(bundle.slot);
    return slots;
}

TEST(OutboundBufferTest, RefusesWhenFullAndFreesPlacesInOrderOfAcknowledgment) {
    OutboundBuffer buffer(3);
    EXPECT_TRUE(buffer.Offer(Topic("a"), 1, 10));
    EXPECT_TRUE(buffer.Offer(Topic("a"), 1, 11));
    EXPECT_TRUE(buffer.Offer(Topic("b"), 2, 20));
    // The fourth offer is refused while three bundles are unacknowledged; slots are numbered 1, 2
    // and 3 in offer order.
    EXPECT_FALSE(buffer.Offer(Topic("b"), 2, 21));
    EXPECT_THAT(Slots(buffer), ElementsAre(1, 2, 3));

    // The place of a younger bundle is free only once the older ones are.
    EXPECT_TRUE(buffer.Acknowledged(2));
    EXPECT_FALSE(buffer.Acknowledged(2)) << "a second answer to the same bundle";
    // Slot 2 is acknowledged, but slot 1 is not, so no place is free yet.
    EXPECT_FALSE(buffer.Offer(Topic("b"), 2, 21));
    EXPECT_TRUE(buffer.Acknowledged(1));
    // Acknowledging slot 1 frees both 1 and 2, leaving only slot 3, so two more offers fit.
    EXPECT_EQ(buffer.Buffered(), 1u);
    EXPECT_TRUE(buffer.Offer(Topic("b"), 2, 21));
    EXPECT_TRUE(buffer.Offer(Topic("b"), 2, 22));
    EXPECT_FALSE(buffer.Offer(Topic("b"), 2, 23));
}

TEST(OutboundBufferTest, NumbersEachPublishersBundlesAndRewindsToTheOldestNotStored) {
    OutboundBuffer buffer(10);
    for (std::int64_t bundle : {100, 101}) buffer.Offer(Topic("a"), 1, bundle);
    buffer.Offer(Topic("b"), 2, 200);
    buffer.Offer(Topic("a"), 1, 102);
    std::vector<OutboundBundle> taken;
    ASSERT_EQ(buffer.TakeUnsent(taken, 10, 0ms), 4u);
    std::vector<std::pair<std::int64_t, std::uint64_t>> sequences;
    for (const auto& bundle : taken) sequences.emplace_back(bundle.publisherId, bundle.sequence);
    // Sequences count per publisher: publisher 1 gets 1, 2 and 3 across slots 1, 2 and 4, and
    // publisher 2 gets 1 in slot 3.
    EXPECT_THAT(sequences,
                ElementsAre(std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}, std::pair{1, 3}));
    EXPECT_THAT(Slots(buffer), ElementsAre()) << "everything was sent";

    // Each bundle says which of its publisher's are not stored yet: all of
    // them so far.
    std::vector<std::uint64_t> oldest;
    for (const auto& bundle : taken) oldest.push_back(bundle.oldest);
    // Nothing is stored yet, so each publisher's oldest bundle not stored is its sequence 1.
    EXPECT_THAT(oldest, ElementsAre(1, 1, 1, 1));

    // Slot 1 and 3 stored, 2 and 4 lost: a rewind sends 2 and 4 again, same
    // numbers, and publisher 1's oldest not stored is now its bundle 2.
    buffer.Acknowledged(1);
    buffer.Acknowledged(3);
    buffer.Rewind();
    taken.clear();
    ASSERT_EQ(buffer.TakeUnsent(taken, 10, 0ms), 2u);
    EXPECT_EQ(taken[0].slot, 2u);
    EXPECT_EQ(taken[0].sequence, 2u);
    EXPECT_EQ(taken[0].oldest, 2u);
    // Slot 4 is publisher 1's sequence 3; its oldest not stored is now 2, because sequence 1 (slot
    // 1) was acknowledged.
    EXPECT_EQ(taken[1].slot, 4u);
    EXPECT_EQ(taken[1].sequence, 3u);
    EXPECT_EQ(taken[1].oldest, 2u);
}

TEST(OutboundBufferTest, CloseEndsAWaitingSender) {
    OutboundBuffer buffer(1);
    std::vector<OutboundBundle> taken;
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        // Closes the buffer from another thread while the main thread waits in `TakeUnsent`.
        buffer.Close();
    });
    const auto start = std::chrono::steady_clock::now();
    // Closing ends the 30 s wait early, with nothing taken.
    EXPECT_EQ(buffer.TakeUnsent(taken, 1, 30s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    closer.join();
}

}  // namespace
}  // namespace message_bus::federation
