// The demo's latency bookkeeping: fixed memory, and still the right answers.
#include "latency.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::nanoseconds;

TEST(LatencySampleTest, KeepsAtMostItsCapacityAndEstimatesPercentiles) {
    mbus::LatencySample sample(1000);
    // A sample with no values answers zero for any percentile.
    EXPECT_EQ(sample.Percentile(0.5), nanoseconds::zero());
    // Adding 100000 values at capacity 1000 keeps Size at the capacity while Seen counts every
    // Add.
    for (long value = 0; value < 100000; ++value) sample.Add(nanoseconds(value));
    EXPECT_EQ(sample.Size(), 1000u);
    EXPECT_EQ(sample.Seen(), 100000u);
    // A uniform sample of 0..99999: the estimates land near the true ranks.
    EXPECT_NEAR(static_cast<double>(sample.Percentile(0.50).count()), 50000.0, 5000.0);
    EXPECT_NEAR(static_cast<double>(sample.Percentile(0.99).count()), 99000.0, 1500.0);
}

TEST(LatencySampleTest, BelowItsCapacityEverySampleCounts) {
    mbus::LatencySample sample(10);
    // Below capacity every value is kept, so percentiles 0.0, 0.5 and 1.0 are the minimum, median
    // and maximum of 1..5.
    for (long value : {5, 1, 4, 2, 3}) sample.Add(nanoseconds(value));
    EXPECT_EQ(sample.Size(), 5u);
    EXPECT_EQ(sample.Percentile(0.0), nanoseconds(1));
    EXPECT_EQ(sample.Percentile(0.5), nanoseconds(3));
    EXPECT_EQ(sample.Percentile(1.0), nanoseconds(5));
}

TEST(PushTimesTest, FindsRecentBundlesOnlyAndNeverAnotherBundlesTime) {
    mbus::PushTimes times(4);
    const auto start = mbus::LatencyClock::now();
    // Ten bundles go into four slots, so only ids 6 to 9 keep a time.
    for (long id = 0; id < 10; ++id) times.Record(id, start + std::chrono::seconds(id));
    for (long id = 6; id < 10; ++id) {
        const auto found = times.Find(id);
        ASSERT_TRUE(found.has_value()) << id;
        EXPECT_EQ(*found, start + std::chrono::seconds(id));
    }
    // Their slots went to later bundles.
    for (long id = 0; id < 6; ++id) EXPECT_FALSE(times.Find(id).has_value()) << id;
    // Id 10 was never recorded, so no slot may answer for it.
    EXPECT_FALSE(times.Find(10).has_value());
}

}  // namespace
