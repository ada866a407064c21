// Cross-process round trip: the raw transport against the same exchanges
// through the library and messagebusd, in one run and one placement.
//
//   ipc_roundtrip_bench --placement one-cpu|two-cpus|unpinned [--transport socket|shm]
//                       [--rounds R] [--samples N] [--plot-dir DIR] [--daemon PATH]
//
// Raw twins (no platform, library or bus code, see raw_twin.h): 40-byte
// request and 32-byte reply, the sizes of Push; 32 bytes out and 1056 back,
// the sizes of Wait. Library: Push to a topic with one subscriber, and Wait
// for a delivery that is already queued, so neither ever blocks in the bus.
// The figures are taken in R rounds of N exchanges each, the raw twin and its
// library figure back to back (their order alternating), so that a slow
// spell of the machine hits both alike. The library and messagebusd use the
// transport given (socket, or shared memory: see transport.h); the raw twin
// is always the socket. Prints one row per figure with the median and the
// 99th percentile in microseconds, and for the library rows their ratio to
// the raw twin; with --plot-dir, also the latency curves of Push and its twin.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench_daemon.h"
#include "messagebus/message_bus.h"
#include "placement.h"
#include "plot_data.h"
#include "raw_twin.h"
#include "stats.h"
#include "transport.h"

namespace {

using message_bus::ResultCode;

constexpr double kTargetRatio = 1.25;
constexpr std::size_t kPushRequest = 40;
constexpr std::size_t kPushReply = 32;
constexpr std::size_t kWaitRequest = 32;
constexpr std::size_t kWaitReply = 1056;
constexpr char kConnection[] = "bench.roundtrip";
constexpr char kTopic[] = "bench.rtt";

struct Options {
    bench::Placement placement = bench::Placement::OneCpu;
    bench::Transport transport = bench::Transport::Socket;
    std::string plotDir;
    int rounds = 10;
    int samples = 2000;
    int warmup = 500;
    std::string daemon = MESSAGEBUSD_PATH;
};

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--placement") {
            const auto placement = bench::ParsePlacement(value);
            if (!placement) return std::nullopt;
            options.placement = *placement;
        } else if (name == "--transport" && bench::ParseTransport(value)) {
            options.transport = *bench::ParseTransport(value);
        } else if (name == "--plot-dir") {
            options.plotDir = value;
        } else if (name == "--rounds") {
            options.rounds = std::atoi(value.c_str());
        } else if (name == "--samples") {
            options.samples = std::atoi(value.c_str());
        } else if (name == "--daemon") {
            options.daemon = value;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.rounds < 1 || options.samples < 1) return std::nullopt;
    options.warmup = std::min(options.warmup, options.samples);
    return options;
}

class Discard final : public message_bus::ISubscriber {
public:
    ResultCode OnMessage(const std::string& /*topic*/, long /*bundleId*/) override {
        return ResultCode::Ok;
    }
};

// Times `count` exchanges one by one into `samples`; false at the first
// failed exchange.
bool TimeBlock(int count, bench::Samples* samples, const std::function<bool()>& exchange) {
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = bench::NowNs();
        if (!exchange()) return false;
        if (samples != nullptr) samples->Add(bench::NowNs() - start);
    }
    return true;
}

struct Figure {
    const char* name;
    bench::Samples samples;
};

void PrintRow(const Options& options, const Figure& figure, const Figure* raw) {
    std::printf("  %-9s %-9s %-32s %9.2f %9.2f",
                std::string(bench::PlacementLabel(options.placement)).c_str(),
                std::string(bench::TransportName(options.transport)).c_str(), figure.name,
                figure.samples.MedianUs(), figure.samples.P99Us());
    if (raw != nullptr) {
        const double ratio = figure.samples.MedianUs() / raw->samples.MedianUs();
        const double tailRatio = figure.samples.P99Us() / raw->samples.P99Us();
        // The target holds for pinned figures; unpinned ones move with the scheduler.
        const char* verdict = options.placement == bench::Placement::Unpinned ? "(no target)"
                              : ratio <= kTargetRatio                         ? "met (<= 1.25x)"
                                                                              : "MISSED (> 1.25x)";
        std::printf("  %6.2fx  %6.2fx  %s", ratio, tailRatio, verdict);
    }
    std::printf("\n");
}

int Run(const Options& options) {
    const auto cpus = bench::CpusFor(options.placement);
    if (!cpus) {
        std::printf("  %-9s skipped: this machine lets the process use fewer than two CPUs\n",
                    std::string(bench::PlacementLabel(options.placement)).c_str());
        return 0;
    }
    // Both servers start before this process has a thread of its own.
    bench::UseTransport(options.transport);
    bench::RawTwin raw(cpus->service);
    bench::BenchDaemon daemon(options.daemon, cpus->service, kConnection,
                              bench::DaemonTransportArgs(options.transport));
    if (!bench::PinThisThread(cpus->client)) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpus->client);
        return 1;
    }

    std::shared_ptr<message_bus::IProviderFactory> factory;
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::IWaiter> waiter;
    long publisherId = 0;
    long subscriberId = 0;
    if (message_bus::InitConnection(kConnection, factory, message_bus::ConnectionType::Static) !=
            ResultCode::Ok ||
        factory->CreateBusControl(control) != ResultCode::Ok ||
        factory->CreateBus(bus) != ResultCode::Ok ||
        factory->CreateCallbackWaiter(waiter) != ResultCode::Ok ||
        control->RegisterPublisher(kTopic, publisherId) != ResultCode::Ok ||
        control->RegisterSubscriber("bench.rtt.subscriber", {kTopic}, subscriberId) !=
            ResultCode::Ok) {
        std::fprintf(stderr, "cannot set up the client at messagebusd\n");
        return 1;
    }
    const auto subscriber = std::make_shared<Discard>();

    long bundleId = 0;
    const auto rawPush = [&] { return raw.RoundTrip(kPushRequest, kPushReply); };
    const auto rawWait = [&] { return raw.RoundTrip(kWaitRequest, kWaitReply); };
    const auto libraryPush = [&] { return bus->Push(publisherId, ++bundleId) == ResultCode::Ok; };
    const auto libraryWait = [&] {
        return waiter->Wait(subscriberId, subscriber) == ResultCode::Ok;
    };

    Figure rawPushFigure{"raw 40 B -> 32 B", {}};
    Figure pushFigure{"Push via messagebusd", {}};
    Figure rawWaitFigure{"raw 32 B -> 1056 B", {}};
    Figure waitFigure{"Wait via messagebusd", {}};
    for (Figure* figure : {&rawPushFigure, &pushFigure, &rawWaitFigure, &waitFigure}) {
        figure->samples.Reserve(static_cast<std::size_t>(options.rounds * options.samples));
    }

    // Untimed: connections opened, caches and the daemon's threads warm.
    bool ok = TimeBlock(options.warmup, nullptr, rawPush) &&
              TimeBlock(options.warmup, nullptr, libraryPush) &&
              TimeBlock(options.warmup, nullptr, rawWait) &&
              TimeBlock(options.warmup, nullptr, libraryWait);
    for (int round = 0; ok && round < options.rounds; ++round) {
        const bool rawFirst = round % 2 == 0;
        // Every Wait takes a delivery that a Push of the same round queued.
        for (int pair = 0; ok && pair < 2; ++pair) {
            Figure& rawFigure = pair == 0 ? rawPushFigure : rawWaitFigure;
            Figure& libraryFigure = pair == 0 ? pushFigure : waitFigure;
            const std::function<bool()> rawExchange =
                pair == 0 ? std::function<bool()>(rawPush) : std::function<bool()>(rawWait);
            const std::function<bool()> libraryExchange =
                pair == 0 ? std::function<bool()>(libraryPush) : std::function<bool()>(libraryWait);
            if (rawFirst) ok = TimeBlock(options.samples, &rawFigure.samples, rawExchange);
            ok = ok && TimeBlock(options.samples, &libraryFigure.samples, libraryExchange);
            if (!rawFirst) ok = ok && TimeBlock(options.samples, &rawFigure.samples, rawExchange);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
    }

    PrintRow(options, rawPushFigure, nullptr);
    PrintRow(options, pushFigure, &rawPushFigure);
    PrintRow(options, rawWaitFigure, nullptr);
    PrintRow(options, waitFigure, &rawWaitFigure);
    std::fflush(stdout);

    const std::string placement(bench::PlacementName(options.placement));
    const std::string transport(bench::TransportName(options.transport));
    bench::WriteLatencyCurve(options.plotDir, placement + "-rt-push-" + transport,
                             "round trip: Push, " + transport, pushFigure.samples);
    // Each run has its raw twin; one curve of it is enough.
    if (options.transport == bench::Transport::Socket) {
        bench::WriteLatencyCurve(options.plotDir, placement + "-rt-raw",
                                 "round trip: raw socket 40 B", rawPushFigure.samples);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --placement one-cpu|two-cpus|unpinned [--transport socket|shm] "
                     "[--rounds R] [--samples N] [--plot-dir DIR] [--daemon PATH]\n",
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
