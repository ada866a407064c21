// Faults: the daemon killed under load, subscriber queues that fill up, and
// a subscriber that never takes its deliveries. Clients are processes of
// their own (see support/bus_roles.h); every test runs under a watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bundle_stream.h"
#include "bus_client.h"
#include "bus_daemon.h"
#include "bus_roles.h"
#include "child_process.h"
#include "volume.h"
#include "watchdog.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using message_bus::ResultCode;
using testing_support::ChildProcess;

// What every call fails with once the daemon is gone.
std::string Failed(const std::string& call) {
    return "6 The IPC " + call + " call is failed. Reason: Not connected";
}

class FaultTest : public ::testing::Test {
protected:
    // Created first: the environment is set before any thread runs.
    testing_support::ScratchRuntimeDir dir;
    // Declared after dir, so it is built after the environment is set; it bounds each test at the
    // scaled 180 seconds.
    testing_support::Watchdog watchdog{ScaledDeadline(180s)};
};

// In the tests below, publishers names one topic per publisher the subscriber hears from, such as
// "fault,fault" for two publishers. ends and delayMicroseconds go to the role unchanged.
ChildProcess Subscriber(const std::string& topic, const std::string& publishers, long ends,
                        long delayMicroseconds = 0) {
    return ChildProcess::Role("subscriber",
                              RoleArgs({{"connection", kConnection},
                                        {"name", "subscriber of " + topic},
                                        {"topics", topic},
                                        {"publishers", publishers},
                                        {"ends", std::to_string(ends)},
                                        {"delay_us", std::to_string(delayMicroseconds)}}));
}

// count is passed even in endless mode, where these tests leave it at 0.
ChildProcess Publisher(int index, const std::string& topic, const std::string& mode,
                       long count = 0) {
    return ChildProcess::Role("publisher", RoleArgs({{"connection", kConnection},
                                                     {"index", std::to_string(index)},
                                                     {"topic", topic},
                                                     {"mode", mode},
                                                     {"count", std::to_string(count)}}));
}

TEST_F(FaultTest, AKilledDaemonFailsEveryCallWithItsTextAndARestartedOneServesNewProcesses) {
    BusDaemon daemon;
    ASSERT_TRUE(daemon.Ready());
    std::vector<ChildProcess> subscribers;
    for (int i = 0; i < 2; ++i) subscribers.push_back(Subscriber("fault", "fault,fault", 0));
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    auto waiter =
        ChildProcess::Role("waiter", RoleArgs({{"connection", kConnection}, {"topic", "quiet"}}));
    ASSERT_TRUE(waiter.WaitForLine("waiting"));
    std::vector<ChildProcess> publishers;
    for (int i = 0; i < 2; ++i) publishers.push_back(Publisher(i, "fault", "endless"));
    for (auto& publisher : publishers) ASSERT_TRUE(publisher.WaitForLine("pushing"));
    // The kill comes only after each subscriber has had a first delivery, so it lands while pushes
    // are flowing.
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("first"));

    // The time from here until the last client process has exited is reported below as settled.
    const auto killed = std::chrono::steady_clock::now();
    daemon.Kill();

    // Publishers: the push under way, and every later call, fail with 6.
    for (auto& publisher : publishers) {
        // The failing push may come after any number of successful ones, so the output is scanned
        // for the first "push " line. The two lines after it must be the register and unregister
        // attempts, in that order.
        EXPECT_EQ(LineStartingWith(publisher, "push "), "push " + Failed("Push"));
        std::string line;
        ASSERT_TRUE(publisher.ReadLine(line));
        EXPECT_EQ(line, "register " + Failed("RegisterPublisher"));
        ASSERT_TRUE(publisher.ReadLine(line));
        EXPECT_EQ(line, "unregister " + Failed("UnRegisterPublisher"));
        EXPECT_EQ(publisher.Wait(), 0);
    }
    // A Wait on the caller's thread ends with 6.
    EXPECT_EQ(LineStartingWith(waiter, "wait "),
              "wait 6 The IPC Wait on the Subscriber callback is failed. Reason: Not connected");
    EXPECT_EQ(waiter.Wait(), 0);
    // Runners end on their own; unregistering then fails at once, and the
    // process exits.
    for (auto& subscriber : subscribers) {
        EXPECT_TRUE(subscriber.WaitForLine("runner ended"));
        // Closing the subscriber's input lets it go on to unregister, which must fail at once
        // rather than hang.
        subscriber.CloseInput();
        const std::string line = LineStartingWith(subscriber, "unregistered ");
        // rfind at position 0 checks that the line starts with "unregistered 6 ". The failure text
        // may then appear anywhere in the line.
        EXPECT_EQ(line.rfind("unregistered 6 ", 0), 0u) << line;
        EXPECT_NE(line.find("The IPC UnregisterSubscriber call is failed. Reason: Not connected"),
                  std::string::npos)
            << line;
        EXPECT_EQ(subscriber.Wait(), 0);
    }
    const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);

    // A new daemon takes over the names; new processes are served in full.
    daemon.Restart();
    ASSERT_TRUE(daemon.Ready());
    auto subscriber = Subscriber("again", "again", 1);
    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    // The restarted daemon must deliver all 1000 bundles of one publisher to a subscriber that
    // expects exactly that one publisher.
    auto publisher = Publisher(0, "again", "retry", 1000);
    ASSERT_TRUE(publisher.WaitForLine("registered"));
    publisher.CloseInput();
    ASSERT_TRUE(subscriber.WaitForLine("complete"));
    const Digests accepted = ParseDigests(LineStartingWith(publisher, "accepted"));
    subscriber.CloseInput();
    // Digests are compared per publisher index, so equality means the subscriber got exactly what
    // was accepted, no more and no less.
    EXPECT_EQ(ParseDigests(LineStartingWith(subscriber, "report")), accepted);
    EXPECT_EQ(accepted.at(0).count, 1000u);
    EXPECT_EQ(publisher.Wait(), 0);
    EXPECT_EQ(subscriber.Wait(), 0);

    std::printf(
        "[faults] daemon killed under load: 2 publishers, 2 runners and 1 waiting caller "
        "all failed with 6 and exited within %lld ms of the kill; the restarted daemon "
        "delivered 1000 of 1000\n",
        static_cast<long long>(settled.count()));
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(FaultTest, AFullQueueRefusesAPushToAllAndDeliversNothingHalfway) {
    // The limit is kept small so that the subscriber given a 300-microsecond delay falls behind
    // three publishers. The refused count below must confirm that it did.
    constexpr long kQueueLimit = 16;
    BusDaemon daemon({"--queue-limit", std::to_string(kQueueLimit)});
    ASSERT_TRUE(daemon.Ready());
    // A slow and a fast subscriber of the topic; three publishers push each
    // bundle once, so whatever a full queue refused is lost to everyone.
    const std::string publisherTopics = "queue,queue,queue";
    auto slow = Subscriber("queue", publisherTopics, 3, 300);
    auto fast = Subscriber("queue", publisherTopics, 3);
    ASSERT_TRUE(slow.WaitForLine("subscribed"));
    ASSERT_TRUE(fast.WaitForLine("subscribed"));
    const long perPublisher = Scaled(3000);
    std::vector<ChildProcess> publishers;
    for (int i = 0; i < 3; ++i) publishers.push_back(Publisher(i, "queue", "once", perPublisher));
    for (auto& publisher : publishers) ASSERT_TRUE(publisher.WaitForLine("registered"));
    for (auto& publisher : publishers) publisher.CloseInput();

    Digests accepted;
    long refused = 0;
    for (auto& publisher : publishers) {
        // Each publisher's accepted line carries its digests by index plus "refused N". The three
        // publishers' digests merge into one map because their indices differ.
        const std::string line = LineStartingWith(publisher, "accepted", ScaledDeadline(120s));
        for (const auto& [index, digest] : ParseDigests(line)) accepted[index] = digest;
        // The count starts right after "refused " (eight characters). std::stol stops at the first
        // non-digit, so any trailing text is ignored.
        refused += std::stol(line.substr(line.find("refused ") + 8));
        EXPECT_EQ(publisher.Wait(), 0);
    }
    // Only the slow subscriber gets the long deadline, since it drains its queue last.
    ASSERT_TRUE(slow.WaitForLine("complete", ScaledDeadline(120s)));
    ASSERT_TRUE(fast.WaitForLine("complete"));
    slow.CloseInput();
    fast.CloseInput();
    const std::string slowReport = LineStartingWith(slow, "report");
    const std::string fastReport = LineStartingWith(fast, "report");
    EXPECT_EQ(ParseDigests(slowReport), accepted)
        << "the slow subscriber got exactly what was accepted";
    EXPECT_EQ(ParseDigests(fastReport), accepted)
        << "the fast subscriber got exactly what was accepted";
    // Each report also counts deliveries that did not match, and it must show none.
    EXPECT_NE(slowReport.find(" wrong=0"), std::string::npos);
    EXPECT_NE(fastReport.find(" wrong=0"), std::string::npos);
    EXPECT_GT(refused, 0) << "the slow subscriber's queue did fill up";
    EXPECT_EQ(slow.Wait(), 0);
    EXPECT_EQ(fast.Wait(), 0);

    long taken = 0;
    // taken sums the accepted counts of all publishers, for the summary line only.
    for (const auto& [index, digest] : accepted) taken += static_cast<long>(digest.count);
    std::printf(
        "[faults] full queue (limit %ld): %ld pushes, %ld refused with 4 and delivered to "
        "no one, %ld accepted and delivered to both subscribers\n",
        kQueueLimit, 3 * perPublisher, refused, taken);
    EXPECT_EQ(daemon.Stop(), 0);
}

// Counts the deliveries of a runner in this process, by topic.
struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, long> byTopic;

    // The predicate is checked under the mutex. byTopic[topic] inserts a zero for a topic not yet
    // seen, so waiting on it simply times out with false.
    bool WaitFor(const std::string& topic, long count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return byTopic[topic] >= count; });
    }
    long Of(const std::string& topic) {
        std::lock_guard lock(mutex);
        return byTopic[topic];
    }
};

class Counter final : public message_bus::ISubscriber {
public:
    explicit Counter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    // Each delivery bumps its topic's count under the shared mutex and then wakes every WaitFor.
    ResultCode OnMessage(const std::string& topic, long) override {
        {
            std::lock_guard lock(counts_->mutex);
            ++counts_->byTopic[topic];
        }
        counts_->changed.notify_all();
        return ResultCode::Ok;
    }

private:
    // Both runners share one Counts, so deliveries are told apart by topic, not by runner.
    std::shared_ptr<Counts> counts_;
};

TEST_F(FaultTest, ASubscriberThatNeverWaitsHoldsUpOthersOnlyOnceItsQueueIsFull) {
    constexpr long kQueueLimit = 1000;
    BusDaemon daemon({"--queue-limit", std::to_string(kQueueLimit)});
    ASSERT_TRUE(daemon.Ready());
    // The idle process subscribes to "held" and never takes its deliveries, so its queue for that
    // topic only fills.
    auto idle =
        ChildProcess::Role("idle", RoleArgs({{"connection", kConnection}, {"topics", "held"}}));
    ASSERT_TRUE(idle.WaitForLine("subscribed"));

    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    const auto counts = std::make_shared<Counts>();
    long held = -1;
    long free = -1;
    ASSERT_EQ(client.control->RegisterSubscriber("held runner", {"held"}, held), ResultCode::Ok);
    ASSERT_EQ(client.control->RegisterSubscriber("free runner", {"free"}, free), ResultCode::Ok);
    // Runners deliver on threads of this process, each through its own Counter feeding the same
    // counts.
    ASSERT_EQ(client.runner->Run(held, std::make_shared<Counter>(counts)), ResultCode::Ok);
    ASSERT_EQ(client.runner->Run(free, std::make_shared<Counter>(counts)), ResultCode::Ok);
    long heldPublisher = -1;
    long freePublisher = -1;
    ASSERT_EQ(client.control->RegisterPublisher("held", heldPublisher), ResultCode::Ok);
    ASSERT_EQ(client.control->RegisterPublisher("free", freePublisher), ResultCode::Ok);

    // Up to the queue limit the idle subscriber costs the others nothing.
    for (long bundle = 1; bundle <= kQueueLimit; ++bundle) {
        // Bundles 1 to 1000 exactly fill the idle subscriber's queue, and each one must still be
        // accepted.
        ASSERT_EQ(client.bus->Push(heldPublisher, bundle), ResultCode::Ok) << bundle;
    }
    ASSERT_TRUE(counts->WaitFor("held", kQueueLimit)) << "the other subscriber got every bundle";
    // Then its full queue refuses the topic's pushes, to everyone.
    EXPECT_EQ(client.bus->Push(heldPublisher, kQueueLimit + 1), kQueueFull);
    // Other topics flow on meanwhile.
    const long freeBundles = Scaled(10000);
    for (long bundle = 1; bundle <= freeBundles; ++bundle) {
        ResultCode pushed = client.bus->Push(freePublisher, bundle);
        while (pushed == kQueueFull) {  // only if this test's own runner falls behind
            std::this_thread::sleep_for(1ms);
            pushed = client.bus->Push(freePublisher, bundle);
        }
        ASSERT_EQ(pushed, ResultCode::Ok);
    }
    EXPECT_TRUE(counts->WaitFor("free", freeBundles));
    EXPECT_EQ(client.bus->Push(heldPublisher, kQueueLimit + 1), kQueueFull);
    // After two refused pushes the count is still 1000, so neither refused bundle reached this
    // process's runner.
    EXPECT_EQ(counts->Of("held"), kQueueLimit) << "a refused push reached no one";

    // Once the idle subscriber's process is gone, its queue goes with it.
    idle.CloseInput();
    EXPECT_EQ(idle.Wait(), 0);
    ResultCode pushed = kQueueFull;
    while (pushed == kQueueFull) {  // the daemon notices the departure on its own time
        std::this_thread::sleep_for(5ms);
        // The same bundle, 1001, is pushed again until the daemon has reaped the idle subscriber.
        // Only the watchdog bounds this loop.
        pushed = client.bus->Push(heldPublisher, kQueueLimit + 1);
    }
    EXPECT_EQ(pushed, ResultCode::Ok);
    // The runner must then receive that bundle, proving the topic flows again.
    EXPECT_TRUE(counts->WaitFor("held", kQueueLimit + 1));

    EXPECT_EQ(client.control->UnregisterSubscriber(held), ResultCode::Ok);
    EXPECT_EQ(client.control->UnregisterSubscriber(free), ResultCode::Ok);
    std::printf(
        "[faults] idle subscriber: the other subscriber of its topic got all %ld bundles "
        "up to the queue limit, the next push was refused with 4, and %ld bundles on "
        "another topic were delivered meanwhile\n",
        kQueueLimit, freeBundles);
}

}  // namespace
}  // namespace reliability

// The same executable is started again for every client process; RunTestsOrRole runs either the
// tests or the role given by BusRoles.
int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}
