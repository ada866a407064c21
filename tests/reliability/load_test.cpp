// Load through messagebusd: 4 publishers and 8 subscribers, each a process
// of its own, 50,000 bundles per publisher (more with MESSAGEBUS_SOAK).
// Every bundle must reach every subscriber of its topic exactly once, each
// publisher's bundles in push order; the daemon's memory must stay within
// what its queues may hold, however many bundles pass; the run reports
// deliveries per second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle_stream.h"
#include "bus_daemon.h"
#include "bus_roles.h"
#include "child_process.h"
#include "volume.h"
#include "watchdog.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

constexpr long kQueueLimit = 8192;
// What a queued delivery may cost the daemon at most, bookkeeping included.
constexpr long kBytesPerQueuedDelivery = 64;
constexpr long kFixedAllowanceKb = 16 * 1024;

// Publisher i pushes on topic i; each topic has three subscribers, and four
// of the subscribers merge two topics.
const std::vector<std::string> kTopics{"load.0", "load.1", "load.2", "load.3"};
const std::vector<std::vector<int>> kSubscriptions{{0},    {1},    {2},    {3},
                                                   {0, 1}, {2, 3}, {0, 2}, {1, 3}};

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

TEST(LoadTest, EveryBundleReachesEverySubscriberOfItsTopicOnceAndInOrder) {
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{ScaledDeadline(600s)};
    BusDaemon daemon({"--queue-limit", std::to_string(kQueueLimit)});
    ASSERT_TRUE(daemon.Ready());
    const ProcessFigures before = daemon.Figures();
    const long perPublisher = Scaled(50000);

    std::vector<ChildProcess> subscribers;
    for (std::size_t i = 0; i < kSubscriptions.size(); ++i) {
        std::vector<std::string> topics;
        for (const int topic : kSubscriptions[i])
            topics.push_back(kTopics[static_cast<std::size_t>(topic)]);
        subscribers.push_back(ChildProcess::Role(
            "subscriber", RoleArgs({{"connection", kConnection},
                                    {"name", "load subscriber " + std::to_string(i)},
                                    {"topics", Joined(topics)},
                                    {"publishers", Joined(kTopics)},
                                    {"ends", std::to_string(topics.size())}})));
    }
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("subscribed"));

    std::vector<ChildProcess> publishers;
    for (std::size_t i = 0; i < kTopics.size(); ++i) {
        publishers.push_back(
            ChildProcess::Role("publisher", RoleArgs({{"connection", kConnection},
                                                      {"index", std::to_string(i)},
                                                      {"topic", kTopics[i]},
                                                      {"count", std::to_string(perPublisher)},
                                                      {"mode", "retry"}})));
    }
    for (auto& publisher : publishers) ASSERT_TRUE(publisher.WaitForLine("registered"));

    const auto started = std::chrono::steady_clock::now();
    for (auto& publisher : publishers) publisher.CloseInput();  // go
    for (auto& subscriber : subscribers) {
        ASSERT_TRUE(subscriber.WaitForLine("complete", ScaledDeadline(540s)))
            << "a subscriber got every end marker";
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

    // What the service accepted from each publisher: all of it, in order.
    StreamDigest whole;
    for (long sequence = 1; sequence <= perPublisher; ++sequence)
        whole.Add(static_cast<std::uint32_t>(sequence));
    long refusals = 0;
    for (std::size_t i = 0; i < publishers.size(); ++i) {
        const std::string line = LineStartingWith(publishers[i], "accepted");
        const Digests accepted = ParseDigests(line);
        ASSERT_EQ(accepted.count(static_cast<int>(i)), 1u) << line;
        EXPECT_EQ(accepted.at(static_cast<int>(i)), whole) << "publisher " << i << ": " << line;
        refusals += std::stol(line.substr(line.find("refused ") + 8));
        EXPECT_EQ(publishers[i].Wait(), 0);
    }

    // What each subscriber got: exactly the streams of its topics' publishers.
    long deliveries = 0;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        subscribers[i].CloseInput();
        const std::string line = LineStartingWith(subscribers[i], "report");
        Digests expected;
        for (const int topic : kSubscriptions[i]) expected[topic] = whole;
        EXPECT_EQ(ParseDigests(line), expected) << "subscriber " << i << ": " << line;
        EXPECT_NE(line.find(" wrong=0"), std::string::npos) << line;
        for (const auto& [publisher, digest] : ParseDigests(line))
            deliveries += static_cast<long>(digest.count);
        EXPECT_EQ(subscribers[i].Wait(), 0);
    }

    const ProcessFigures after = daemon.Figures();
    const double rate = static_cast<double>(deliveries) / elapsed.count();
    std::printf(
        "[load] %ld bundles pushed, %ld deliveries in %.1f s: %.0f deliveries/s; "
        "%ld pushes refused for a full queue and pushed again; "
        "daemon VmRSS %ld kB before, %ld kB after, VmHWM %ld kB\n",
        perPublisher * static_cast<long>(kTopics.size()), deliveries, elapsed.count(), rate,
        refusals, before.rssKb, after.rssKb, after.hwmKb);
    ::testing::Test::RecordProperty("deliveries", std::to_string(deliveries));
    ::testing::Test::RecordProperty("deliveries_per_second",
                                    std::to_string(static_cast<long>(rate)));
    ::testing::Test::RecordProperty("daemon_vm_hwm_kb", std::to_string(after.hwmKb));

    // The queues bound the daemon's memory, not the number of bundles. The
    // sanitizers' own bookkeeping would swamp the figure, so it is checked
    // in plain builds only.
    if (!kAddressSanitizer && !kThreadSanitizer) {
        const long boundKb = kFixedAllowanceKb + kQueueLimit *
                                                     static_cast<long>(kSubscriptions.size()) *
                                                     kBytesPerQueuedDelivery / 1024;
        EXPECT_LE(after.hwmKb - before.rssKb, boundKb)
            << "the daemon's peak memory grew beyond its queues";
    }
    EXPECT_EQ(daemon.Stop(), 0) << "the daemon stops cleanly (and without a leak)";
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}
