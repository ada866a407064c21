// mbus demo: the bus at work inside one process. Starts the embedded bus
// service, subscribes K subscribers (all but one delivered on runner threads,
// the last one by Wait on a thread of its own), pushes N bundles over T
// topics, and reports what every subscriber received.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "connection.h"
#include "embedded/embedded_bus.h"
#include "latency.h"
#include "progress.h"

namespace mbus {

namespace {

using Clock = std::chrono::steady_clock;
using message_bus::ResultCode;

// Pause between retries of a push refused for a full queue. kFullQueuePatience bounds how long one
// bundle keeps retrying, and kDeliveryDeadline bounds the wait for deliveries after the last push.
constexpr auto kRetryPause = std::chrono::microseconds(50);
constexpr auto kFullQueuePatience = std::chrono::seconds(10);
constexpr auto kDeliveryDeadline = std::chrono::seconds(60);
// Memory stays fixed whatever the counts: push times of at most this many
// recent bundles (16 bytes each), latency samples per subscriber.
constexpr std::size_t kPushTimeSlots = std::size_t{1} << 20;
// Each subscriber's LatencySample has this many slots, so its percentiles come from at most 4096
// deliveries.
constexpr std::size_t kLatencySamples = 4096;

// Defaults of the demo's options; CLI11 overwrites them from --bundles, --subscribers and --topics
// before RunDemo reads them.
struct DemoOptions {
    long bundles = 100000;
    int subscribers = 4;
    int topics = 4;
};

std::string TopicName(int topic) { return fmt::format("demo/topic-{}", topic); }

// One subscriber of the demo: counts what arrives, checks the order per
// topic and samples push-to-callback latency. Called by one thread at a time.
class DemoSubscriber final : public message_bus::ISubscriber {
public:
    // lastIndex_ holds one last id per topic and starts at -1, so id 0 on any topic counts as in
    // order. pushTimes is held by reference and must outlive every callback.
    DemoSubscriber(std::string name, std::vector<int> topics, int topicCount,
                   const PushTimes& pushTimes, long bundles, long expected)
        : name_(std::move(name)),
          topics_(std::move(topics)),
          topicCount_(topicCount),
          pushTimes_(pushTimes),
          bundles_(bundles),
          expected_(expected),
          lastIndex_(static_cast<std::size_t>(topicCount), -1),
          latencies_(kLatencySamples) {}

    // Runs on a runner thread or on the demo's wait thread; the time is taken first, so the
    // latency does not include this callback's own checks.
    ResultCode OnMessage(const std::string& /*topic*/, long bundleId) override {
        const auto now = Clock::now();
        // An id outside [0, bundles) cannot be one the demo pushed, so it is counted together with
        // the out-of-order ids and refused.
        if (bundleId < 0 || bundleId >= bundles_) {
            ++outOfOrder_;
            return ResultCode::InvalidArgument;
        }
        // Bundle i is pushed on topic i % T, so per topic the ids must rise.
        long& last = lastIndex_[static_cast<std::size_t>(bundleId % topicCount_)];
        // A repeat counts as well: with T = 4, ids 2 then 6 on topic 2 are fine, but a second 6 or
        // a later 2 increments outOfOrder_.
        if (bundleId <= last) ++outOfOrder_;
        last = bundleId;
        // Find may return nothing; the delivery is then still counted, just without a latency
        // sample.
        if (const auto pushed = pushTimes_.Find(bundleId)) latencies_.Add(now - *pushed);
        // The release store pairs with the acquire in Delivered, which the main thread and the
        // wait thread poll while callbacks run.
        delivered_.fetch_add(1, std::memory_order_release);
        return ResultCode::Ok;
    }

    const std::string& Name() const { return name_; }
    const std::vector<int>& Topics() const { return topics_; }
    long Expected() const { return expected_; }
    long Delivered() const { return delivered_.load(std::memory_order_acquire); }
    long OutOfOrder() const { return outOfOrder_; }
    LatencySample& Latencies() { return latencies_; }

    // RegisterSubscriber fills id, which Run, Wait and UnregisterSubscriber then use; byWait only
    // chooses the label in the report.
    long id = 0;
    bool byWait = false;

private:
    std::string name_;
    std::vector<int> topics_;
    int topicCount_;
    const PushTimes& pushTimes_;
    long bundles_;
    long expected_;
    std::vector<long> lastIndex_;
    LatencySample latencies_;
    // Only delivered_ is atomic because other threads poll it; outOfOrder_ and the latencies are
    // read only for the report, after unregistering and the join.
    std::atomic<long> delivered_{0};
    long outOfOrder_ = 0;
};

// Subscriber 0 takes every topic, subscriber j > 0 topic j % T.
std::vector<int> TopicsOf(int subscriber, int topicCount) {
    if (subscriber == 0) {
        std::vector<int> all;
        all.reserve(static_cast<std::size_t>(topicCount));
        for (int topic = 0; topic < topicCount; ++topic) all.push_back(topic);
        return all;
    }
    // With T = 4, subscriber 5 takes topic 1; when there are more subscribers than topics, they
    // share, and subscriber T takes topic 0 alongside subscriber 0.
    return {subscriber % topicCount};
}

// Bundle i goes to topic i % T, so each topic gets bundles / T, plus one when its number is below
// the remainder. For example, 10 bundles on 4 topics give 3, 3, 2 and 2, and subscriber 0, which
// holds every topic, expects all 10.
long BundlesOnTopics(const std::vector<int>& topics, long bundles, int topicCount) {
    long count = 0;
    for (const int topic : topics) {
        count += bundles / topicCount + (topic < bundles % topicCount ? 1 : 0);
    }
    return count;
}

// Shows nanoseconds as microseconds with one decimal, e.g. 12345 ns as "12.3 us".
std::string Micros(std::chrono::nanoseconds value) {
    return fmt::format("{:.1f} us", static_cast<double>(value.count()) / 1000.0);
}

int RunDemo(const DemoOptions& options) {
    std::string error;
    // The service runs in this process with default settings; Connect then uses the default
    // ConnectionOptions, a static connection under the default name.
    const auto service = message_bus::service::EmbeddedBus::Start({}, &error);
    if (!service) {
        ReportError("demo", "cannot start the embedded bus service: " + error);
        return 1;
    }
    Bus bus;
    if (const auto failure = Connect(ConnectionOptions{}, bus)) {
        ReportError("demo", *failure);
        return 1;
    }

    // One publisher per topic; publisherIds[t] is the one that pushes the bundles of topic t.
    std::vector<long> publisherIds(static_cast<std::size_t>(options.topics));
    for (int topic = 0; topic < options.topics; ++topic) {
        if (const auto result = bus.control->RegisterPublisher(
                TopicName(topic), publisherIds[static_cast<std::size_t>(topic)]);
            result != ResultCode::Ok) {
            ReportError("demo", DescribeFailure("RegisterPublisher", result));
            return 1;
        }
    }

    // Capped at the bundle count when that is smaller, so short runs do not allocate all 2^20
    // slots.
    PushTimes pushTimes(std::min(kPushTimeSlots, static_cast<std::size_t>(options.bundles)));
    std::vector<std::shared_ptr<DemoSubscriber>> subscribers;
    for (int index = 0; index < options.subscribers; ++index) {
        auto topics = TopicsOf(index, options.topics);
        const long expected = BundlesOnTopics(topics, options.bundles, options.topics);
        auto subscriber =
            std::make_shared<DemoSubscriber>(fmt::format("sub-{}", index), std::move(topics),
                                             options.topics, pushTimes, options.bundles, expected);
        std::set<std::string> names;
        for (const int topic : subscriber->Topics()) names.insert(TopicName(topic));
        // Registration fills subscriber->id, which Run and Wait below depend on.
        if (const auto result =
                bus.control->RegisterSubscriber(subscriber->Name(), names, subscriber->id);
            result != ResultCode::Ok) {
            ReportError("demo", DescribeFailure("RegisterSubscriber", result));
            return 1;
        }
        subscribers.push_back(std::move(subscriber));
    }

    // All but the last subscriber are served by runner threads of the
    // library; the last one waits on a thread of the demo's own.
    std::thread waitThread;
    for (auto& subscriber : subscribers) {
        // Compares element addresses to single out the last subscriber, which gets a thread of its
        // own.
        if (&subscriber == &subscribers.back()) {
            subscriber->byWait = true;
            // The lambda copies the shared_ptr, keeping the subscriber alive for the thread. It
            // loops on Wait until the expected count has arrived or Wait returns anything but Ok,
            // as happens once the subscriber is unregistered.
            waitThread = std::thread([&bus, subscriber] {
                while (subscriber->Delivered() < subscriber->Expected()) {
                    if (bus.waiter->Wait(subscriber->id, subscriber) != ResultCode::Ok) return;
                }
            });
        } else if (const auto result = bus.runner->Run(subscriber->id, subscriber);
                   result != ResultCode::Ok) {
            ReportError("demo", DescribeFailure("Run", result));
            return 1;
        }
    }

    Progress progress("pushing", options.bundles);
    long retries = 0;
    int status = 0;
    const auto start = Clock::now();
    // Checking status == 0 ends the loop after the first failed push, so the remaining bundles are
    // never attempted and show up as lost.
    for (long index = 0; index < options.bundles && status == 0; ++index) {
        // Bundle i goes to topic i % T, which matches BundlesOnTopics and the per-topic order
        // check in OnMessage.
        const long publisherId = publisherIds[static_cast<std::size_t>(index % options.topics)];
        const auto firstTry = Clock::now();
        for (;;) {
            // The time is recorded again before each retry, so latency counts from the push that
            // succeeded rather than from the first attempt.
            pushTimes.Record(index, Clock::now());
            const auto result = bus.provider->Push(publisherId, index);
            if (result == ResultCode::Ok) break;
            // Code 4: a subscriber's queue is full. Nothing was delivered, so
            // wait for the subscribers to catch up and push again, unless one
            // of them has stopped taking deliveries.
            if (ToInt(result) == 4 && Clock::now() - firstTry < kFullQueuePatience) {
                ++retries;
                std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            ReportError("demo", DescribeFailure(fmt::format("Push of bundle {}", index), result));
            status = 1;
            break;
        }
        progress.Update(index + 1);
    }
    const auto pushed = Clock::now();
    progress.Finish();

    // The main thread polls every 5 ms until each subscriber has its expected count or 60 s pass;
    // on a timeout the shortfall appears as lost.
    const auto deadline = Clock::now() + kDeliveryDeadline;
    auto allDelivered = [&] {
        for (const auto& subscriber : subscribers) {
            if (subscriber->Delivered() < subscriber->Expected()) return false;
        }
        return true;
    };
    while (!allDelivered() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto delivered = Clock::now();

    // Unregistering ends the runners (and a Wait still pending).
    for (const auto& subscriber : subscribers) bus.control->UnregisterSubscriber(subscriber->id);
    // Joined only after unregistering, since until then the wait thread may block in Wait for
    // deliveries that never come.
    waitThread.join();
    for (const long publisherId : publisherIds) bus.control->UnregisterPublisher(publisherId);

    std::printf("\n%-12s %-12s %-8s %10s %10s %6s %12s %12s %12s\n", "subscriber", "delivered by",
                "topics", "pushed", "delivered", "lost", "out of order", "p50 latency",
                "p99 latency");
    long totalDelivered = 0;
    bool complete = status == 0;
    for (const auto& subscriber : subscribers) {
        // Expected counts every bundle of the subscriber's topics, so bundles not pushed after a
        // failed push also appear as lost here.
        const long lost = subscriber->Expected() - subscriber->Delivered();
        complete = complete && lost == 0 && subscriber->OutOfOrder() == 0;
        totalDelivered += subscriber->Delivered();
        // Any subscriber with exactly one topic shows that topic's number, so with T = 1
        // subscriber 0 shows 0 rather than all.
        const std::string topics = subscriber->Topics().size() == 1
                                       ? std::to_string(subscriber->Topics().front())
                                       : std::string("all");
        std::printf("%-12s %-12s %-8s %10ld %10ld %6ld %12ld %12s %12s\n",
                    subscriber->Name().c_str(), subscriber->byWait ? "Wait" : "runner",
                    topics.c_str(), subscriber->Expected(), subscriber->Delivered(), lost,
                    subscriber->OutOfOrder(),
                    Micros(subscriber->Latencies().Percentile(0.50)).c_str(),
                    Micros(subscriber->Latencies().Percentile(0.99)).c_str());
    }
    // The push rate runs from start to the last push; the delivery rate runs from start to the
    // moment all deliveries arrived or the deadline passed.
    const double pushSeconds = std::chrono::duration<double>(pushed - start).count();
    const double totalSeconds = std::chrono::duration<double>(delivered - start).count();
    std::printf(
        "\npushed %ld bundles in %.2f s (%.0f bundles/s); %ld deliveries in %.2f s (%.0f/s); "
        "%ld pushes retried on a full queue\n",
        options.bundles, pushSeconds, static_cast<double>(options.bundles) / pushSeconds,
        totalDelivered, totalSeconds, static_cast<double>(totalDelivered) / totalSeconds, retries);
    std::printf(
        "latencies: percentiles of a random sample of up to %zu deliveries per subscriber\n",
        kLatencySamples);
    std::printf("%s\n", complete
                            ? "result: every bundle reached every subscriber of its topic, in order"
                            : "result: FAILED: bundles were lost or out of order");
    // Exit status 0 requires that no push failed and that every subscriber got all its expected
    // bundles in order.
    return complete ? 0 : 1;
}

}  // namespace

void AddDemoCommand(CLI::App& app, int& status) {
    // Held in a shared_ptr so the callback, which runs after parsing, can still read the parsed
    // values once this function has returned.
    auto options = std::make_shared<DemoOptions>();
    CLI::App* demo = app.add_subcommand(
        "demo", "Run publishers and subscribers on an embedded bus service and report deliveries");
    demo->add_option("--bundles", options->bundles,
                     "Bundles to push, spread over the topics in turn")
        ->type_name("N")
        ->check(kDemoBundles)
        ->capture_default_str();
    demo->add_option("--subscribers", options->subscribers,
                     "Subscribers: the first takes every topic, the others one each; the last "
                     "waits on a thread of its own, the others run on runner threads")
        ->type_name("K")
        ->check(kDemoCount)
        ->capture_default_str();
    demo->add_option("--topics", options->topics, "Topics, one publisher each")
        ->type_name("T")
        ->check(kDemoCount)
        ->capture_default_str();
    // Runs only when demo is the chosen subcommand, and leaves RunDemo's exit status in `status`.
    demo->callback([options, &status] { status = RunDemo(*options); });
}

}  // namespace mbus
