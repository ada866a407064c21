// Delivery: one publisher pushing to 1, 8 and 64 subscribers, each on a
// runner thread of the library, through messagebusd or the embedded service.
//
//   delivery_bench --service daemon|embedded --placement one-cpu|two-cpus
//                  [--subscribers 1,8,64] [--deliveries D] [--latency-deliveries L]
//                  [--daemon PATH]
//
// Placement: the publisher and the runners live in this process. With the
// daemon, one-cpu pins this process and the daemon to one CPU, two-cpus to
// different CPUs. The embedded service runs on the callers' threads, so
// two-cpus puts the publisher on one CPU and the runners on the other.
//
// For each subscriber count:
// - throughput: the publisher pushes D / n bundles as fast as the service
//   takes them; bundles per second from the first push to the last callback,
//   and the CPU time that the daemon (service) and this process (client)
//   spent per delivery meanwhile;
// - latency: L / n bundles one at a time (the next once every subscriber has
//   the last), each carrying its push time as bundle id; push-to-callback
//   latency over all deliveries, median and 99th percentile.
// With the daemon, it also times the raw transport's round trips per second
// in the same placement, which the throughput to one runner is held against
// (every bundle costs a push and a wait exchange).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "embedded/embedded_bus.h"
#include "messagebus/message_bus.h"
#include "placement.h"
#include "raw_twin.h"
#include "stats.h"

namespace {

using message_bus::ResultCode;

constexpr char kConnection[] = "bench.delivery";
constexpr double kRunnerTarget = 0.40;      // of the raw round trips per second
constexpr double kCpuGrowthTarget = 1.5;    // daemon CPU per delivery, 64 against 1
constexpr int kRawRoundTrips = 20000;
constexpr int kWarmupBundles = 100;

enum class Service { Daemon, Embedded };

struct Options {
    Service service = Service::Daemon;
    bench::Placement placement = bench::Placement::OneCpu;
    std::vector<int> subscriberCounts{1, 8, 64};
    long deliveries = 20000;
    long latencyDeliveries = 10000;
    std::string daemon = MESSAGEBUSD_PATH;
};

std::optional<std::vector<int>> ParseCounts(const std::string& text) {
    std::vector<int> counts;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const int count = std::atoi(item.c_str());
        if (count < 1) return std::nullopt;
        counts.push_back(count);
    }
    if (counts.empty()) return std::nullopt;
    return counts;
}

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--service" && (value == "daemon" || value == "embedded")) {
            options.service = value == "daemon" ? Service::Daemon : Service::Embedded;
        } else if (name == "--placement" && bench::ParsePlacement(value)) {
            options.placement = *bench::ParsePlacement(value);
        } else if (name == "--subscribers" && ParseCounts(value)) {
            options.subscriberCounts = *ParseCounts(value);
        } else if (name == "--deliveries" && std::atol(value.c_str()) > 0) {
            options.deliveries = std::atol(value.c_str());
        } else if (name == "--latency-deliveries" && std::atol(value.c_str()) > 0) {
            options.latencyDeliveries = std::atol(value.c_str());
        } else if (name == "--daemon") {
            options.daemon = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// What every runner of one measurement reports to the publisher.
struct Tally {
    std::atomic<long> delivered{0};
    std::atomic<long> target{0};
    std::atomic<bool> recordLatency{false};
    std::mutex mutex;
    std::condition_variable reached;

    void Expect(long total) {
        target.store(total);
    }
    void AwaitTarget() {
        std::unique_lock lock(mutex);
        reached.wait(lock, [this] { return delivered.load() >= target.load(); });
    }
};

class Receiver final : public message_bus::ISubscriber {
public:
    Receiver(Tally& tally, std::size_t latencyCapacity) : tally_(tally) {
        latencies.Reserve(latencyCapacity);
    }

    ResultCode OnMessage(const std::string& /*topic*/, long bundleId) override {
        if (tally_.recordLatency.load(std::memory_order_relaxed)) {
            latencies.Add(bench::NowNs() - bundleId);
        }
        if (tally_.delivered.fetch_add(1) + 1 == tally_.target.load()) {
            std::lock_guard lock(tally_.mutex);
            tally_.reached.notify_all();
        }
        return ResultCode::Ok;
    }

    bench::Samples latencies;  // written by the runner thread only

private:
    Tally& tally_;
};

struct Client {
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;
};

std::optional<Client> Connect() {
    Client client;
    std::shared_ptr<message_bus::IProviderFactory> factory;
    if (message_bus::InitConnection(kConnection, factory, message_bus::ConnectionType::Static) !=
            ResultCode::Ok ||
        factory->CreateBusControl(client.control) != ResultCode::Ok ||
        factory->CreateBus(client.bus) != ResultCode::Ok ||
        factory->CreateSubscriberRunner(client.runner) != ResultCode::Ok) {
        return std::nullopt;
    }
    return client;
}

// Pushes until the service takes the bundle: a full queue only delays it.
bool PushSurely(Client& client, long publisherId, long bundleId) {
    while (true) {
        const ResultCode result = client.bus->Push(publisherId, bundleId);
        if (result == ResultCode::Ok) return true;
        if (result != static_cast<ResultCode>(4)) return false;  // 4: a queue is full
        std::this_thread::yield();
    }
}

struct Measurement {
    int subscribers = 0;
    double bundlesPerSecond = 0;
    double serviceCpuUsPerDelivery = -1;  // negative: no separate service process
    double clientCpuUsPerDelivery = 0;
    bench::Samples latencies;
};

class DeliveryBench {
public:
    DeliveryBench(const Options& options, bench::CpuPair cpus, const bench::BenchDaemon* daemon)
        : options_(options), cpus_(cpus), daemon_(daemon) {}

    std::optional<Measurement> Measure(Client& client, int subscribers) {
        const std::string topic = "bench.delivery." + std::to_string(subscribers);
        long publisherId = 0;
        if (client.control->RegisterPublisher(topic, publisherId) != ResultCode::Ok) return std::nullopt;

        const long bundles = std::max(200L, options_.deliveries / subscribers);
        const long latencyBundles = std::max(100L, options_.latencyDeliveries / subscribers);
        Tally tally;
        std::vector<std::shared_ptr<Receiver>> receivers;
        std::vector<long> subscriberIds;
        // Runner threads inherit the pinning of the thread that starts them.
        if (options_.service == Service::Embedded) bench::PinThisThread(cpus_.service);
        bool started = true;
        for (int i = 0; started && i < subscribers; ++i) {
            long id = 0;
            const std::string name = topic + ".subscriber." + std::to_string(i);
            auto receiver = std::make_shared<Receiver>(tally, static_cast<std::size_t>(latencyBundles));
            started = client.control->RegisterSubscriber(name, {topic}, id) == ResultCode::Ok &&
                      client.runner->Run(id, receiver) == ResultCode::Ok;
            receivers.push_back(std::move(receiver));
            subscriberIds.push_back(id);
        }
        bench::PinThisThread(cpus_.client);

        Measurement result;
        result.subscribers = subscribers;
        bool ok = started;
        long bundleId = 0;
        const auto pushAndAwait = [&](long count) {
            tally.Expect(tally.delivered.load() + count * subscribers);
            for (long i = 0; ok && i < count; ++i) ok = PushSurely(client, publisherId, ++bundleId);
            if (ok) tally.AwaitTarget();
        };

        pushAndAwait(kWarmupBundles);

        // Throughput.
        const std::int64_t serviceCpuStart = daemon_ != nullptr ? daemon_->CpuNs() : 0;
        const std::int64_t clientCpuStart = bench::ProcessCpuNs();
        const std::int64_t start = bench::NowNs();
        pushAndAwait(bundles);
        const std::int64_t elapsed = bench::NowNs() - start;
        const double deliveries = static_cast<double>(bundles * subscribers);
        result.bundlesPerSecond = static_cast<double>(bundles) * 1e9 / static_cast<double>(elapsed);
        result.clientCpuUsPerDelivery =
            static_cast<double>(bench::ProcessCpuNs() - clientCpuStart) / 1000.0 / deliveries;
        if (daemon_ != nullptr) {
            result.serviceCpuUsPerDelivery =
                static_cast<double>(daemon_->CpuNs() - serviceCpuStart) / 1000.0 / deliveries;
        }

        // Latency, one bundle at a time; the bundle id is its push time.
        tally.recordLatency.store(true);
        for (long i = 0; ok && i < latencyBundles; ++i) {
            tally.Expect(tally.delivered.load() + subscribers);
            ok = PushSurely(client, publisherId, bench::NowNs());
            if (ok) tally.AwaitTarget();
        }
        tally.recordLatency.store(false);

        // Unregistering a subscriber stops and joins its runner.
        for (const long id : subscriberIds) client.control->UnregisterSubscriber(id);
        client.control->UnregisterPublisher(publisherId);
        if (!ok) return std::nullopt;
        for (const auto& receiver : receivers) result.latencies.Append(receiver->latencies);
        return result;
    }

private:
    const Options& options_;
    const bench::CpuPair cpus_;
    const bench::BenchDaemon* daemon_;
};

const char* ServiceName(Service service) {
    return service == Service::Daemon ? "messagebusd" : "embedded";
}

void PrintRow(const Options& options, const Measurement& m, double rawRoundTripsPerSecond) {
    char serviceCpu[32] = "-";
    if (m.serviceCpuUsPerDelivery >= 0) {
        std::snprintf(serviceCpu, sizeof serviceCpu, "%.2f", m.serviceCpuUsPerDelivery);
    }
    std::printf("  %-11s %-9s %5d %11.0f %12.0f %9.2f %9.2f %9s %9.2f",
                ServiceName(options.service),
                std::string(bench::PlacementName(options.placement)).c_str(), m.subscribers,
                m.bundlesPerSecond, m.bundlesPerSecond * m.subscribers, m.latencies.MedianUs(),
                m.latencies.P99Us(), serviceCpu, m.clientCpuUsPerDelivery);
    if (m.subscribers == 1 && rawRoundTripsPerSecond > 0) {
        const double share = m.bundlesPerSecond / rawRoundTripsPerSecond;
        std::printf("  %3.0f%% of %.0f raw/s: %s", share * 100.0, rawRoundTripsPerSecond,
                    share >= kRunnerTarget ? "met (>= 40%)" : "MISSED (< 40%)");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Round trips per second of the raw transport, back to back.
double RawRoundTripsPerSecond(bench::RawTwin& raw) {
    for (int i = 0; i < kRawRoundTrips / 10; ++i) raw.RoundTrip(40, 32);
    const std::int64_t start = bench::NowNs();
    for (int i = 0; i < kRawRoundTrips; ++i) {
        if (!raw.RoundTrip(40, 32)) return 0;
    }
    return kRawRoundTrips * 1e9 / static_cast<double>(bench::NowNs() - start);
}

int Run(const Options& options) {
    const auto cpus = bench::CpusFor(options.placement);
    if (!cpus) {
        std::printf("  %-11s %-9s skipped: this machine lets the process use fewer than two CPUs\n",
                    ServiceName(options.service),
                    std::string(bench::PlacementName(options.placement)).c_str());
        return 0;
    }
    // Servers first, before this process has a thread of its own.
    std::unique_ptr<bench::RawTwin> raw;
    std::unique_ptr<bench::BenchDaemon> daemon;
    std::unique_ptr<message_bus::service::EmbeddedBus> embedded;
    if (options.service == Service::Daemon) {
        raw = std::make_unique<bench::RawTwin>(cpus->service);
        daemon = std::make_unique<bench::BenchDaemon>(options.daemon, cpus->service, kConnection);
    } else {
        message_bus::service::EmbeddedBusOptions busOptions;
        busOptions.connectionNames = {kConnection};
        busOptions.serverName = std::string(kConnection) + ".server";
        std::string error;
        embedded = message_bus::service::EmbeddedBus::Start(busOptions, &error);
        if (!embedded) {
            std::fprintf(stderr, "cannot start the embedded service: %s\n", error.c_str());
            return 1;
        }
    }
    bench::PinThisThread(cpus->client);
    const double rawRate = raw ? RawRoundTripsPerSecond(*raw) : 0.0;

    std::optional<Client> client = Connect();
    if (!client) {
        std::fprintf(stderr, "cannot connect to the bus service\n");
        return 1;
    }
    DeliveryBench bench(options, *cpus, daemon.get());
    std::vector<Measurement> measurements;
    for (const int subscribers : options.subscriberCounts) {
        std::optional<Measurement> measurement = bench.Measure(*client, subscribers);
        if (!measurement) {
            std::fprintf(stderr, "the measurement with %d subscribers failed\n", subscribers);
            return 1;
        }
        PrintRow(options, *measurement, rawRate);
        measurements.push_back(std::move(*measurement));
    }

    // How the daemon's work per delivery grows with the fan-out.
    const auto first = std::find_if(measurements.begin(), measurements.end(),
                                    [](const Measurement& m) { return m.subscribers == 1; });
    if (daemon && first != measurements.end() && measurements.back().subscribers > 1) {
        const Measurement& last = measurements.back();
        const double growth = last.serviceCpuUsPerDelivery / first->serviceCpuUsPerDelivery;
        std::printf("  %-11s %-9s daemon CPU per delivery, %d subscribers against 1: %.2fx  %s\n",
                    ServiceName(options.service),
                    std::string(bench::PlacementName(options.placement)).c_str(), last.subscribers,
                    growth, growth < kCpuGrowthTarget ? "met (< 1.5x)" : "MISSED (>= 1.5x)");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --service daemon|embedded --placement one-cpu|two-cpus "
                     "[--subscribers 1,8,64] [--deliveries D] [--latency-deliveries L] "
                     "[--daemon PATH]\n",
                     argv[0]);
        return 2;
    }
    try {
        return Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
