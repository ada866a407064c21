// Delivery: one publisher pushing to 1, 8 and 64 subscribers, each on a
// runner thread of the library, through messagebusd or the embedded service.
//
//   delivery_bench --service daemon|embedded --placement one-cpu|two-cpus|unpinned
//                  [--transport socket|shm] [--subscribers 1,8,64] [--deliveries D]
//                  [--latency-deliveries L] [--plot-dir DIR] [--daemon PATH]
//
// Placement: the publisher and the runners live in this process. With the
// daemon, one-cpu pins this process and the daemon to one CPU, two-cpus to
// different CPUs, unpinned leaves both to the scheduler; this process and
// the daemon use the transport given (see transport.h). The embedded service
// runs on the callers' threads, so two-cpus puts the publisher on one CPU and
// the runners on the other. With --plot-dir, the daemon's figures with one
// subscriber also go to plot data files (deliveries/s and the latency curve).
//
// For each subscriber count:
// - throughput: the publisher pushes D / n bundles as fast as the service
//   takes them; bundles per second from the first push to the last callback,
//   and the CPU time that the daemon (service) and this process (client)
//   spent per delivery meanwhile;
// - latency: L / n bundles one at a time (the next once every subscriber has
//   the last), each carrying its push time as bundle id; push-to-callback
//   latency over all deliveries, median and 99th percentile.
// With the daemon, it also times the raw transport's round trips per second in
// the same placement, in blocks between the throughput rounds, which the
// throughput to one runner is held against (every bundle costs a push and a
// wait exchange); and, for context, what two concurrent raw streams achieve.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "delivery_measurement.h"
#include "embedded/embedded_bus.h"
#include "messagebus/message_bus.h"
#include "placement.h"
#include "plot_data.h"
#include "raw_twin.h"
#include "stats.h"
#include "transport.h"

namespace {

using bench::kRawPerRound;
using bench::kRounds;
using bench::Measurement;
using bench::Service;

constexpr char kConnection[] = "bench.delivery";
constexpr double kRunnerTarget = 0.40;    // of the raw round trips per second
constexpr double kCpuGrowthTarget = 1.5;  // daemon CPU per delivery, 64 against 1

struct Options {
    Service service = Service::Daemon;
    bench::Placement placement = bench::Placement::OneCpu;
    bench::Transport transport = bench::Transport::Socket;
    std::string plotDir;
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
        } else if (name == "--transport" && bench::ParseTransport(value)) {
            options.transport = *bench::ParseTransport(value);
        } else if (name == "--plot-dir") {
            options.plotDir = value;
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

const char* ServiceName(Service service) {
    return service == Service::Daemon ? "messagebusd" : "embedded";
}

// The targets hold for pinned figures; unpinned ones move with the scheduler.
bool Unpinned(const Options& options) { return options.placement == bench::Placement::Unpinned; }

// The first three columns of every row: service, placement, transport.
std::string RowStart(const Options& options) {
    const std::string transport = options.service == Service::Daemon
                                      ? std::string(bench::TransportName(options.transport))
                                      : "-";
    char start[64];
    std::snprintf(start, sizeof start, "  %-11s %-9s %-9s", ServiceName(options.service),
                  std::string(bench::PlacementLabel(options.placement)).c_str(), transport.c_str());
    return start;
}

void PrintRow(const Options& options, const Measurement& m) {
    char serviceCpu[32] = "-";
    if (m.serviceCpuUsPerDelivery >= 0) {
        std::snprintf(serviceCpu, sizeof serviceCpu, "%.2f", m.serviceCpuUsPerDelivery);
    }
    std::printf("%s %5d %11.0f %12.0f %9.2f %9.2f %9s %9.2f", RowStart(options).c_str(),
                m.subscribers, m.bundlesPerSecond, m.bundlesPerSecond * m.subscribers,
                m.latencies.MedianUs(), m.latencies.P99Us(), serviceCpu, m.clientCpuUsPerDelivery);
    if (m.subscribers == 1 && m.rawRoundTripsPerSecond > 0) {
        const double share = m.bundlesPerSecond / m.rawRoundTripsPerSecond;
        std::printf("  %3.0f%% of %.0f raw/s: %s", share * 100.0, m.rawRoundTripsPerSecond,
                    Unpinned(options)        ? "(no target)"
                    : share >= kRunnerTarget ? "met (>= 40%)"
                                             : "MISSED (< 40%)");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Deliveries per second and the latency curve of one subscriber, for the plots.
void WritePlotData(const Options& options, const Measurement& m) {
    const std::string placement(bench::PlacementName(options.placement));
    const std::string transport(bench::TransportName(options.transport));
    bench::WriteRate(options.plotDir, placement + "-" + transport, m.bundlesPerSecond);
    bench::WriteLatencyCurve(options.plotDir, placement + "-dl-" + transport,
                             "delivery: messagebusd, " + transport, m.latencies);
}

// Context for the runner figure: a delivery keeps two exchanges going at once
// (the publisher's push and the runner's wait), which on one CPU costs even
// the raw transport some of its rate. Times blocks of one raw stream and of
// two concurrent raw streams (two threads, two server processes), alternating.
void PrintConcurrentStreams(const Options& options, bench::RawTwin& raw, bench::RawTwin& peer) {
    std::int64_t oneElapsed = 0;
    std::int64_t twoElapsed = 0;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        std::int64_t start = bench::NowNs();
        for (int i = 0; i < kRawPerRound; ++i) ok = raw.RoundTrip(40, 32) && ok;
        oneElapsed += bench::NowNs() - start;
        start = bench::NowNs();
        std::thread other([&] {
            for (int i = 0; i < kRawPerRound; ++i) peer.RoundTrip(32, 1056);
        });
        for (int i = 0; i < kRawPerRound; ++i) ok = raw.RoundTrip(40, 32) && ok;
        other.join();
        twoElapsed += bench::NowNs() - start;
    }
    if (!ok) return;
    const double one = kRounds * kRawPerRound * 1e9 / static_cast<double>(oneElapsed);
    const double two = 2.0 * kRounds * kRawPerRound * 1e9 / static_cast<double>(twoElapsed);
    std::printf(
        "%s raw, two concurrent streams (push and wait sizes): %.0f round trips/s,"
        " %.0f%% of one stream\n",
        RowStart(options).c_str(), two, 100.0 * two / one);
}

int Run(const Options& options) {
    const auto cpus = bench::CpusFor(options.placement);
    if (!cpus) {
        std::printf("%s skipped: this machine lets the process use fewer than two CPUs\n",
                    RowStart(options).c_str());
        return 0;
    }
    // Servers first, before this process has a thread of its own.
    std::unique_ptr<bench::RawTwin> raw;
    std::unique_ptr<bench::RawTwin> rawPeer;
    std::unique_ptr<bench::BenchDaemon> daemon;
    std::unique_ptr<message_bus::service::EmbeddedBus> embedded;
    if (options.service == Service::Daemon) {
        bench::UseTransport(options.transport);
        raw = std::make_unique<bench::RawTwin>(cpus->service);
        rawPeer = std::make_unique<bench::RawTwin>(cpus->service);
        daemon =
            std::make_unique<bench::BenchDaemon>(options.daemon, cpus->service, kConnection,
                                                 bench::DaemonTransportArgs(options.transport));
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

    std::optional<bench::DeliveryClient> client = bench::ConnectDeliveryClient(kConnection);
    if (!client) {
        std::fprintf(stderr, "cannot connect to the bus service\n");
        return 1;
    }
    const bench::DeliveryPlan plan{options.service, options.deliveries, options.latencyDeliveries,
                                   *cpus,           daemon.get(),       raw.get()};
    std::vector<Measurement> measurements;
    for (const int subscribers : options.subscriberCounts) {
        std::optional<Measurement> measurement = bench::MeasureDelivery(plan, *client, subscribers);
        if (!measurement) {
            std::fprintf(stderr, "the measurement with %d subscribers failed\n", subscribers);
            return 1;
        }
        PrintRow(options, *measurement);
        if (daemon && subscribers == 1) WritePlotData(options, *measurement);
        measurements.push_back(std::move(*measurement));
    }

    // How the daemon's work per delivery grows with the fan-out.
    const auto first = std::find_if(measurements.begin(), measurements.end(),
                                    [](const Measurement& m) { return m.subscribers == 1; });
    if (daemon && first != measurements.end() && measurements.back().subscribers > 1) {
        const Measurement& last = measurements.back();
        const double growth = last.serviceCpuUsPerDelivery / first->serviceCpuUsPerDelivery;
        std::printf("%s daemon CPU per delivery, %d subscribers against 1: %.2fx  %s\n",
                    RowStart(options).c_str(), last.subscribers, growth,
                    Unpinned(options)           ? "(no target)"
                    : growth < kCpuGrowthTarget ? "met (< 1.5x)"
                                                : "MISSED (>= 1.5x)");
    }
    if (raw && rawPeer) PrintConcurrentStreams(options, *raw, *rawPeer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --service daemon|embedded --placement "
                     "one-cpu|two-cpus|unpinned [--transport socket|shm] [--subscribers 1,8,64] "
                     "[--deliveries D] [--latency-deliveries L] [--plot-dir DIR] "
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
