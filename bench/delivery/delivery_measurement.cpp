/*
 * Connects a client and runs one delivery measurement: one publisher and n subscribers, each
 * subscriber on its own runner thread with its own Receiver, all of them counting into one shared
 * Tally. For each batch the publisher first sets the Tally's target, then pushes, then blocks in
 * AwaitTarget until the callbacks have counted that many deliveries. Throughput rounds time these
 * batches, and the latency phase pushes one bundle at a time, using its push time as the id.
 * Subscribers run before the first push and are unregistered before their samples are merged.
 */
#include "delivery_measurement.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using message_bus::ResultCode;

// Every view comes from the one factory for this connection; the first step that fails makes the
// result empty.
std::optional<DeliveryClient> ConnectDeliveryClient(const char* connectionName) {
    DeliveryClient client;
    std::shared_ptr<message_bus::IProviderFactory> factory;
    if (message_bus::InitConnection(connectionName, factory, message_bus::ConnectionType::Static) !=
            ResultCode::Ok ||
        factory->CreateBusControl(client.control) != ResultCode::Ok ||
        factory->CreateBus(client.bus) != ResultCode::Ok ||
        factory->CreateSubscriberRunner(client.runner) != ResultCode::Ok) {
        return std::nullopt;
    }
    return client;
}

namespace {

// Untimed bundles that get every runner going before the first round.
constexpr long kWarmupBundles = 100;

// What every runner of one measurement reports to the publisher.
struct Tally {
    // Callbacks over all runners of the measurement, never reset between phases.
    std::atomic<long> delivered{0};
    // An absolute count of deliveries, not the size of the current batch.
    std::atomic<long> target{0};
    std::atomic<bool> recordLatency{false};
    std::mutex mutex;
    std::condition_variable reached;

    // Callers add to the current count: with 3 subscribers, 100 bundles and 0 delivered so far,
    // the target is 300.
    void Expect(long total) { target.store(total); }
    void AwaitTarget() {
        std::unique_lock lock(mutex);
        // The notifier locks the mutex before notifying, so a target reached after the predicate
        // check still wakes this thread.
        reached.wait(lock, [this] { return delivered.load() >= target.load(); });
    }
};

class Receiver final : public message_bus::ISubscriber {
public:
    Receiver(Tally& tally, std::size_t latencyCapacity) : tally_(tally) {
        latencies.Reserve(latencyCapacity);
    }

    ResultCode OnMessage(const std::string& /*topic*/, long bundleId) override {
        // Only the latency phase records samples; the id is then the push time, so the difference
        // is push-to-callback nanoseconds.
        if (tally_.recordLatency.load(std::memory_order_relaxed)) {
            latencies.Add(NowNs() - bundleId);
        }
        // fetch_add returns the old value, so only the callback that lands exactly on the target
        // notifies; with a target of 300, that is the 300th delivery.
        if (tally_.delivered.fetch_add(1) + 1 == tally_.target.load()) {
            std::lock_guard lock(tally_.mutex);
            tally_.reached.notify_all();
        }
        return ResultCode::Ok;
    }

    Samples latencies;  // written by the runner thread only

private:
    Tally& tally_;
};

// Pushes until the service takes the bundle: a full queue only delays it.
bool PushSurely(DeliveryClient& client, long publisherId, long bundleId) {
    // Keeps retrying for as long as the queue stays full.
    while (true) {
        const ResultCode result = client.bus->Push(publisherId, bundleId);
        if (result == ResultCode::Ok) return true;
        if (result != static_cast<ResultCode>(4)) return false;  // 4: a queue is full
        std::this_thread::yield();
    }
}

}  // namespace

std::optional<Measurement> MeasureDelivery(const DeliveryPlan& plan, DeliveryClient& client,
                                           int subscribers) {
    const std::string topic = "bench.delivery." + std::to_string(subscribers);
    long publisherId = 0;
    if (client.control->RegisterPublisher(topic, publisherId) != ResultCode::Ok)
        return std::nullopt;

    // For example, 20000 deliveries to 8 subscribers gives 2500 bundles; 20000 to 128 subscribers
    // would give 156, which is raised to 200.
    const long bundles = std::max(200L, plan.deliveries / subscribers);
    const long latencyBundles = std::max(100L, plan.latencyDeliveries / subscribers);
    Tally tally;
    std::vector<std::shared_ptr<Receiver>> receivers;
    std::vector<long> subscriberIds;
    // Runner threads inherit the pinning of the thread that starts them.
    if (plan.service == Service::Embedded) PinThisThread(plan.cpus.service);
    bool started = true;
    // The loop stops at the first failure, but the failed subscriber's id is still recorded so
    // that it gets unregistered too.
    for (int i = 0; started && i < subscribers; ++i) {
        long id = 0;
        const std::string name = topic + ".subscriber." + std::to_string(i);
        auto receiver = std::make_shared<Receiver>(tally, static_cast<std::size_t>(latencyBundles));
        started = client.control->RegisterSubscriber(name, {topic}, id) == ResultCode::Ok &&
                  client.runner->Run(id, receiver) == ResultCode::Ok;
        receivers.push_back(std::move(receiver));
        subscriberIds.push_back(id);
    }
    // Any later threads are left to the client CPU.
    PinThisThread(plan.cpus.client);

    Measurement result;
    result.subscribers = subscribers;
    bool ok = started;
    long bundleId = 0;
    // The target is set before pushing, so callbacks that arrive while pushes are still going
    // count towards it; after a failure there is no wait.
    const auto pushAndAwait = [&](long count) {
        tally.Expect(tally.delivered.load() + count * subscribers);
        for (long i = 0; ok && i < count; ++i) ok = PushSurely(client, publisherId, ++bundleId);
        if (ok) tally.AwaitTarget();
    };

    pushAndAwait(kWarmupBundles);

    // Throughput, in rounds; before each, a block of raw round trips, so
    // that a slow spell of the machine hits both figures alike. Only the
    // delivery blocks count towards time and CPU.
    const long perRound = std::max(1L, bundles / kRounds);
    std::int64_t elapsed = 0;
    std::int64_t serviceCpu = 0;
    std::int64_t clientCpu = 0;
    std::int64_t rawElapsed = 0;
    long rawCount = 0;
    for (int round = 0; ok && round < kRounds; ++round) {
        if (plan.raw != nullptr) {
            const std::int64_t rawStart = NowNs();
            for (int i = 0; ok && i < kRawPerRound; ++i) ok = plan.raw->RoundTrip(40, 32);
            rawElapsed += NowNs() - rawStart;
            rawCount += kRawPerRound;
        }
        // CPU is read only around the delivery block, so the raw round trips above are excluded.
        const std::int64_t serviceCpuStart = plan.daemon != nullptr ? plan.daemon->CpuNs() : 0;
        const std::int64_t clientCpuStart = ProcessCpuNs();
        const std::int64_t start = NowNs();
        pushAndAwait(perRound);
        elapsed += NowNs() - start;
        clientCpu += ProcessCpuNs() - clientCpuStart;
        if (plan.daemon != nullptr) serviceCpu += plan.daemon->CpuNs() - serviceCpuStart;
    }
    // With 2500 bundles and 5 rounds that is 500 per round and 2500 timed; with 8 subscribers it
    // is 20000 deliveries, which is the divisor for CPU per delivery.
    const long timed = perRound * kRounds;
    const double deliveries = static_cast<double>(timed * subscribers);
    result.bundlesPerSecond = static_cast<double>(timed) * 1e9 / static_cast<double>(elapsed);
    result.clientCpuUsPerDelivery = static_cast<double>(clientCpu) / 1000.0 / deliveries;
    if (plan.daemon != nullptr) {
        result.serviceCpuUsPerDelivery = static_cast<double>(serviceCpu) / 1000.0 / deliveries;
    }
    if (rawCount > 0) {
        result.rawRoundTripsPerSecond =
            static_cast<double>(rawCount) * 1e9 / static_cast<double>(rawElapsed);
    }

    // Latency, one bundle at a time; the bundle id is its push time.
    tally.recordLatency.store(true);
    // The next bundle goes only once every subscriber has taken this one.
    for (long i = 0; ok && i < latencyBundles; ++i) {
        tally.Expect(tally.delivered.load() + subscribers);
        ok = PushSurely(client, publisherId, NowNs());
        if (ok) tally.AwaitTarget();
    }
    tally.recordLatency.store(false);

    // Unregistering a subscriber stops and joins its runner.
    for (const long id : subscriberIds) client.control->UnregisterSubscriber(id);
    // Cleanup runs even after a failure, before the empty result.
    client.control->UnregisterPublisher(publisherId);
    if (!ok) return std::nullopt;
    // The runners have been joined by now, so no thread writes these samples during the merge.
    for (const auto& receiver : receivers) result.latencies.Append(receiver->latencies);
    return result;
}

}  // namespace bench
