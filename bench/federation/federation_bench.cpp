// Cross-host delivery through the federation, next to the same traffic on
// one daemon: a publisher process on one host and a subscriber process on
// another, both daemons on a three-node JetStream cluster on this machine
// (stream on all three nodes), unsigned and then signed. Beside it, in the
// same run and on the same cluster, its raw JetStream twin
// (jetstream_twin.h): what NATS alone does with messages of the same size
// (unsigned). Then the same on one daemon whose NATS
// link is down (it serves from its outbound buffer), next to one not
// federated.
//
// Each case: `--bundles` pushed as fast as the bus takes them (deliveries
// per second, at the subscriber), then `--latency-bundles` at `--rate` per
// second (default: half the twin's deliveries per second), each carrying
// its push time (push-to-callback latency; the monotonic clock is shared by
// the processes of this machine). CPU time per delivery, of the first part:
// the daemons (for the twin: its publisher and consumer) and the NATS
// servers.
//
//   federation_bench [--bundles N] [--latency-bundles N] [--rate R]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bus_roles.h"
#include "child_process.h"
#include "federated_host.h"
#include "federation/federated_message.h"
#include "jetstream_twin.h"
#include "messagebus/message_bus.h"
#include "nats_cluster.h"
#include "stats.h"
#include "test_keys.h"

namespace {

using message_bus::ResultCode;
using testing_support::ChildProcess;
using namespace std::chrono_literals;

constexpr char kTopic[] = "bench/federation";

struct Client {
    std::shared_ptr<message_bus::IProviderFactory> factory;
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;

    bool Connect() {
        if (message_bus::InitConnection(federation_testing::kConnection, factory,
                                        message_bus::ConnectionType::Static) != ResultCode::Ok) {
            return false;
        }
        factory->CreateBusControl(control);
        factory->CreateBus(bus);
        factory->CreateSubscriberRunner(runner);
        return true;
    }
};

long Arg(const std::vector<std::string>& args, std::size_t index) {
    return std::stol(args.at(index));
}

// Counts the throughput bundles (negative ids) and takes the latency of the
// others (their id is the push time).
class Timer final : public message_bus::ISubscriber {
public:
    Timer(long throughput, long latency)
        : throughput_(throughput), expected_(throughput + latency) {
        latencies_.Reserve(static_cast<std::size_t>(latency));
    }
    ResultCode OnMessage(const std::string&, long bundleId) override {
        const std::int64_t now = bench::NowNs();
        std::lock_guard lock(mutex_);
        if (bundleId < 0) {
            if (received_ == 0) first_ = now;
            last_ = now;
            if (received_ + 1 == throughput_) done_.notify_all();
        } else {
            latencies_.Add(now - bundleId);
        }
        if (++received_ == expected_) done_.notify_all();
        return ResultCode::Ok;
    }
    bool WaitThroughput(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return received_ >= throughput_; });
    }
    bool WaitAll(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return received_ >= expected_; });
    }
    double PerSecondLocked() {
        std::lock_guard lock(mutex_);
        return PerSecond();
    }
    double PerSecond() const {
        return static_cast<double>(throughput_ - 1) * 1e9 / static_cast<double>(last_ - first_);
    }
    const bench::Samples& Latencies() const { return latencies_; }

private:
    const long throughput_;
    const long expected_;
    std::mutex mutex_;
    std::condition_variable done_;
    long received_ = 0;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    bench::Samples latencies_;
};

// subscriber THROUGHPUT LATENCY: prints "subscribed", "throughput
// <deliveries/s>" once the throughput bundles came, then "result
// <deliveries/s> <p50 us> <p99 us>" once the latency bundles came too.
int SubscriberRole(const std::vector<std::string>& args) {
    Client client;
    if (!client.Connect()) return 3;
    long id = -1;
    if (client.control->RegisterSubscriber("bench", {kTopic}, id) != ResultCode::Ok) return 4;
    const auto timer = std::make_shared<Timer>(Arg(args, 0), Arg(args, 1));
    if (client.runner->Run(id, timer) != ResultCode::Ok) return 5;
    std::printf("subscribed\n");
    std::fflush(stdout);
    if (!timer->WaitThroughput(300s)) {
        std::printf("result incomplete\n");
        return 6;
    }
    std::printf("throughput %.0f\n", timer->PerSecondLocked());
    std::fflush(stdout);
    if (!timer->WaitAll(300s)) {
        std::printf("result incomplete\n");
        return 6;
    }
    std::printf("result %.0f %.1f %.1f\n", timer->PerSecond(), timer->Latencies().MedianUs(),
                timer->Latencies().P99Us());
    std::fflush(stdout);
    client.control->UnregisterSubscriber(id);
    return 0;
}

ResultCode PushUntilTaken(Client& client, long publisher, long bundle) {
    ResultCode result = client.bus->Push(publisher, bundle);
    while (result == static_cast<ResultCode>(4)) {
        std::this_thread::sleep_for(100us);
        result = client.bus->Push(publisher, bundle);
    }
    return result;
}

// publisher COUNT RATE: registers ("registered"), waits for stdin to close,
// then pushes COUNT bundles: as fast as the bus takes them with RATE 0
// (throughput, ids -1, -2, ...), else RATE per second, each id its push time.
int PublisherRole(const std::vector<std::string>& args) {
    Client client;
    if (!client.Connect()) return 3;
    long id = -1;
    if (client.control->RegisterPublisher(kTopic, id) != ResultCode::Ok) return 4;
    std::printf("registered\n");
    std::fflush(stdout);
    char ignored;
    while (std::fread(&ignored, 1, 1, stdin) == 1) {
    }
    const long count = Arg(args, 0);
    const long rate = Arg(args, 1);
    if (rate == 0) {
        for (long i = 1; i <= count; ++i) {
            if (PushUntilTaken(client, id, -i) != ResultCode::Ok) return 5;
        }
    } else {
        const auto pause = std::chrono::nanoseconds(1000000000L / rate);
        auto next = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) {
            std::this_thread::sleep_until(next);
            next += pause;
            if (PushUntilTaken(client, id, bench::NowNs()) != ResultCode::Ok) return 5;
        }
    }
    client.control->UnregisterPublisher(id);
    return 0;
}

struct Options {
    long bundles = 100000;
    long latencyBundles = 5000;
    long rate = 0;  // 0: half the twin's deliveries per second
};

constexpr long kFallbackRate = 2000;

// The processes whose CPU time a row shows, and that time so far.
struct CpuWatch {
    std::vector<pid_t> services;
    std::vector<pid_t> nats;
    // The case's own subscriber and publisher are its services (the twin).
    bool clientsAreServices = false;
    static std::int64_t Sum(const std::vector<pid_t>& pids) {
        std::int64_t total = 0;
        for (const pid_t pid : pids) total += bench::ProcessCpuNs(pid);
        return total;
    }
};

std::vector<pid_t> NatsPids(const federation_testing::NatsCluster& nats) {
    std::vector<pid_t> pids;
    for (int node = 0; node < nats.Nodes(); ++node) pids.push_back(nats.Pid(node));
    return pids;
}

std::vector<pid_t> Services(const federation_testing::FederatedHost& from,
                            const federation_testing::FederatedHost& to) {
    if (from.Pid() == to.Pid()) return {from.Pid()};
    return {from.Pid(), to.Pid()};
}

// How a case went: deliveries per second as fast as it goes, and the rate
// of its latency part.
struct Row {
    double perSecond = 0;
    long rate = 0;
};

std::string CpuColumns(const CpuWatch& watch, std::int64_t servicesNs, std::int64_t natsNs,
                       long deliveries) {
    const auto perDelivery = [&](std::int64_t ns) {
        return static_cast<double>(ns) / 1000.0 / static_cast<double>(deliveries);
    };
    char text[64];
    if (watch.nats.empty()) {
        std::snprintf(text, sizeof text, "%9.1f %9s", perDelivery(servicesNs), "-");
    } else {
        std::snprintf(text, sizeof text, "%9.1f %9.1f", perDelivery(servicesNs),
                      perDelivery(natsNs));
    }
    return text;
}

// Runs a case whose subscriber (or consumer) and publishers are processes
// made by `subscriberOf` and `publisherOf` (count, rate), and prints its
// row; `latencyRate` 0 takes half the case's own deliveries per second.
template <typename MakeSubscriber, typename MakePublisher>
Row MeasureCase(const char* label, MakeSubscriber subscriberOf, MakePublisher publisherOf,
                CpuWatch watch, const Options& options, long latencyRate) {
    Row row;
    auto subscriber = subscriberOf();
    if (!subscriber.WaitForLine("subscribed", 60s)) {
        std::printf("  %-44s subscriber failed\n", label);
        return row;
    }
    // Time for the subscribing host's consumer to be in place.
    std::this_thread::sleep_for(1s);
    auto throughput = publisherOf(options.bundles, 0);
    if (!throughput.WaitForLine("registered", 30s)) {
        std::printf("  %-44s publisher failed\n", label);
        return row;
    }
    if (watch.clientsAreServices) {
        watch.services.push_back(subscriber.Pid());
        watch.services.push_back(throughput.Pid());
    }
    const std::int64_t servicesBefore = CpuWatch::Sum(watch.services);
    const std::int64_t natsBefore = CpuWatch::Sum(watch.nats);
    throughput.CloseInput();
    const std::string through = reliability::LineStartingWith(subscriber, "throughput", 600s);
    const std::int64_t servicesNs = CpuWatch::Sum(watch.services) - servicesBefore;
    const std::int64_t natsNs = CpuWatch::Sum(watch.nats) - natsBefore;
    if (std::sscanf(through.c_str(), "throughput %lf", &row.perSecond) != 1) {
        std::printf("  %-44s throughput bundles missing\n", label);
        return row;
    }
    // The latency bundles go once the throughput bundles are through, so
    // they measure the path, not the backlog.
    row.rate = latencyRate > 0 ? latencyRate : std::max(1L, static_cast<long>(row.perSecond / 2));
    auto latency = publisherOf(options.latencyBundles, row.rate);
    if (!latency.WaitForLine("registered", 30s)) {
        std::printf("  %-44s publisher failed\n", label);
        return row;
    }
    latency.CloseInput();
    const std::string result = reliability::LineStartingWith(subscriber, "result", 600s);
    double perSecond = 0, p50 = 0, p99 = 0;
    if (std::sscanf(result.c_str(), "result %lf %lf %lf", &perSecond, &p50, &p99) != 3) {
        std::printf("  %-44s %s\n", label, result.empty() ? "no result" : result.c_str());
        return row;
    }
    std::printf("  %-44s %14.0f %8ld %10.1f %10.1f %s\n", label, perSecond, row.rate, p50, p99,
                CpuColumns(watch, servicesNs, natsNs, options.bundles).c_str());
    std::fflush(stdout);
    throughput.Wait(30s);
    latency.Wait(30s);
    subscriber.Wait(30s);
    return row;
}

Row Measure(const char* label, const federation_testing::FederatedHost& from,
            const federation_testing::FederatedHost& to, const Options& options, long rate,
            std::vector<pid_t> nats = {}) {
    const std::vector<std::string> counts = {std::to_string(options.bundles),
                                             std::to_string(options.latencyBundles)};
    return MeasureCase(
        label, [&] { return ChildProcess::Role("subscriber", counts, to.Environment()); },
        [&](long count, long pace) {
            return ChildProcess::Role("publisher", {std::to_string(count), std::to_string(pace)},
                                      from.Environment());
        },
        CpuWatch{Services(from, to), std::move(nats)}, options, rate);
}

// The twin's messages are as large as the daemon's bundles on this topic.
std::size_t BundleBytes() {
    return message_bus::federation::kMessageHeaderBytes + std::strlen("alpha") +
           std::strlen(kTopic);
}

Row MeasureTwin(const char* label, const federation_testing::NatsCluster& nats, int replicas,
                const Options& options, long rate) {
    return MeasureCase(
        label,
        [&] {
            return ChildProcess::Role("twin-consumer", {nats.Urls(1), std::to_string(replicas),
                                                        std::to_string(options.bundles),
                                                        std::to_string(options.latencyBundles)});
        },
        [&](long count, long pace) {
            return ChildProcess::Role("twin-publisher",
                                      {nats.Urls(0), std::to_string(count), std::to_string(pace),
                                       std::to_string(BundleBytes())});
        },
        CpuWatch{{}, NatsPids(nats), true}, options, rate);
}

int RunBenchmark(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (flag == "--bundles")
            options.bundles = value;
        else if (flag == "--latency-bundles")
            options.latencyBundles = value;
        else if (flag == "--rate")
            options.rate = value;
        else {
            std::fprintf(
                stderr, "usage: federation_bench [--bundles N] [--latency-bundles N] [--rate R]\n");
            return 2;
        }
    }
    if (options.bundles < 2 || options.latencyBundles < 1 || options.rate < 0) return 2;
    std::printf("  %-44s %14s %8s %10s %10s %9s %9s\n", "case", "deliveries/s", "at /s", "p50 us",
                "p99 us", "svc CPU", "NATS CPU");
    long rate = options.rate;
    {
        constexpr int kReplicas = 3;
        federation_testing::NatsCluster nats({3, true, "", "", 0});
        if (!nats.Ready()) return 1;
        const std::vector<std::string> replicas = {"--federation-replicas",
                                                   std::to_string(kReplicas)};
        federation_testing::FederatedHost alpha("alpha", nats.Urls(0), replicas);
        federation_testing::FederatedHost beta("beta", nats.Urls(1), replicas);
        if (!alpha.Ready() || !beta.Ready()) return 1;
        // The twin first: the others' latency is taken at half its rate.
        const Row twin =
            MeasureTwin("raw JetStream twin: async publish, pull", nats, kReplicas, options, rate);
        if (rate == 0) rate = twin.rate > 0 ? twin.rate : kFallbackRate;
        const Row across = Measure("across hosts: 2 daemons, 3-node cluster", alpha, beta, options,
                                   rate, NatsPids(nats));
        if (twin.perSecond > 0 && across.perSecond > 0) {
            std::printf("  %-44s %13.0f%%\n", "  across hosts against the twin",
                        100.0 * across.perSecond / twin.perSecond);
        }
        Measure("same host, federated (link up)", alpha, alpha, options, rate, NatsPids(nats));
        // The same across hosts with every bundle signed and checked.
        federation_testing::TestKeys keys;
        if (!keys.Make("gamma") || !keys.Make("delta")) return 1;
        const auto signing = [&](const std::string& host) {
            std::vector<std::string> args = replicas;
            for (const std::string& arg : {std::string("--federation-key"), keys.PrivateKey(host),
                                           std::string("--federation-trust"), keys.Trusted()})
                args.push_back(arg);
            return args;
        };
        federation_testing::FederatedHost gamma("gamma", nats.Urls(0), signing("gamma"));
        federation_testing::FederatedHost delta("delta", nats.Urls(1), signing("delta"));
        if (!gamma.Ready() || !delta.Ready()) return 1;
        Measure("across hosts, signed and checked (Ed25519)", gamma, delta, options, rate,
                NatsPids(nats));
    }
    {
        federation_testing::FederatedHost local("local", "");
        if (!local.Ready()) return 1;
        Measure("one daemon, not federated", local, local, options, rate);
    }
    {
        const std::string nowhere =
            "nats://127.0.0.1:" + std::to_string(federation_testing::FreePort());
        federation_testing::FederatedHost down(
            "down", nowhere,
            {"--federation-buffer", std::to_string(options.bundles + options.latencyBundles + 10)});
        if (!down.Ready()) return 1;
        Measure("same host, federated, NATS link down", down, down, options, rate);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]).starts_with("--rux-test-role=")) {
        return testing_support::RunTestsOrRole(
            argc, argv,
            {{"subscriber", SubscriberRole},
             {"publisher", PublisherRole},
             {"twin-consumer", federation_bench::TwinConsumerRole},
             {"twin-publisher", federation_bench::TwinPublisherRole}});
    }
    return RunBenchmark(argc, argv);
}
