// iceoryx beside the bus between processes: a publisher process and a
// subscriber process through RouDi's shared memory, in the placements of
// the bus's own figures (the publisher on the client's CPU, the subscriber
// and RouDi on the service's), printed as rows of the table in peer_rows.h.
//
//   iox_peer_bench --mode flood|paced|fanout --placement one-cpu|two-cpus|unpinned
//                  [--bundles N] [--rate R] [--subscribers 1,64] [--roudi PATH]
//                  [--plot-dir DIR] [--header]
//
// flood: N bundles (default 200000) as fast as the subscriber takes them.
// paced: N bundles (default 30000) at R per second (default 10000).
// fanout: for each subscriber count (default 1 and 64, all in the subscriber
// process, each drained by a thread of its own), N deliveries (default
// 64000) as fast as they are taken, then how the CPU per delivery grows.
// Every run starts its own iox-roudi and stops it at the end; when RouDi
// does not come up within 10 s (iceoryx allows one per machine), the run
// prints why and exits with 77 (skipped).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "bench_daemon.h"
#include "context_switches.h"
#include "iox_peer.h"
#include "peer_rows.h"
#include "placement.h"
#include "roudi_process.h"
#include "stats.h"

namespace {

using bench::iox_peer::RoudiProcess;

constexpr int kSkipped = 77;
constexpr auto kStartTimeout = std::chrono::seconds(30);

enum class Mode { Flood, Paced, FanOut };

struct Options {
    Mode mode = Mode::Flood;
    bench::Placement placement = bench::Placement::OneCpu;
    long bundles = 0;  // 0: the mode's default
    long rate = 10000;
    std::vector<int> subscriberCounts{1, 64};
    std::string roudi = IOX_ROUDI_PATH;
    std::string plotDir;
    bool header = false;
};

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--header") {
            options.header = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--mode" && (value == "flood" || value == "paced" || value == "fanout")) {
            options.mode = value == "flood"   ? Mode::Flood
                           : value == "paced" ? Mode::Paced
                                              : Mode::FanOut;
        } else if (name == "--placement" && bench::ParsePlacement(value)) {
            options.placement = *bench::ParsePlacement(value);
        } else if (name == "--bundles" && bench::ParseNumber(value)) {
            options.bundles = *bench::ParseNumber(value);
        } else if (name == "--rate" && bench::ParseNumber(value)) {
            options.rate = *bench::ParseNumber(value);
        } else if (name == "--subscribers" && bench::ParseSubscriberCounts(value, 256)) {
            options.subscriberCounts = *bench::ParseSubscriberCounts(value, 256);
        } else if (name == "--roudi") {
            options.roudi = value;
        } else if (name == "--plot-dir") {
            options.plotDir = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.bundles == 0) {
        options.bundles = options.mode == Mode::Flood   ? 200000
                          : options.mode == Mode::Paced ? 30000
                                                        : 64000;
    }
    return options;
}

const char* ModeName(Mode mode) {
    return mode == Mode::Flood ? "flood" : mode == Mode::Paced ? "paced" : "fan-out";
}

// One run: the subscriber process, then the publisher process, the go once
// every subscriber is connected, and both reports.
std::optional<bench::PeerRun> RunOnce(const Options& options, const bench::PeerCpus& cpus,
                                      const RoudiProcess& roudi, int subscribers, long bundles,
                                      long rate) {
    const std::string placement(bench::PlacementName(options.placement));
    // Bounds every wait: the paced run's length, or a slow flood's, and more.
    const long seconds = 60 + (rate > 0 ? bundles / rate : bundles * subscribers / 10000);
    const auto timeout = std::chrono::seconds(seconds + 10);
    const bool plot = !options.plotDir.empty() && options.mode == Mode::Paced;
    testing_support::ChildProcess subscriber = bench::StartPinned(
        bench::SelfExecutable(), cpus.subscriber,
        {bench::iox_peer::kRoleFlag, "sub", std::to_string(subscribers), std::to_string(bundles),
         std::to_string(seconds), plot ? options.plotDir : "-", "paced-" + placement + "-iceoryx",
         "iceoryx"});
    if (!subscriber.WaitForLine("ready", kStartTimeout)) {
        std::fprintf(stderr, "the subscriber process did not start\n");
        return std::nullopt;
    }
    testing_support::ChildProcess publisher = bench::StartPinned(
        bench::SelfExecutable(), cpus.publisher,
        {bench::iox_peer::kRoleFlag, "pub", std::to_string(rate), std::to_string(bundles)});
    if (!publisher.WaitForLine("offered", kStartTimeout) ||
        !subscriber.WaitForLine("subscribed", kStartTimeout)) {
        std::fprintf(stderr, "the subscribers did not connect to the publisher\n");
        return std::nullopt;
    }
    const std::int64_t roudiStart = bench::ProcessCpuNs(roudi.Pid());
    const std::int64_t roudiSwitches = bench::ContextSwitches(roudi.Pid());
    publisher.CloseInput();
    std::string pushed;
    std::string delivered;
    bench::PeerRun run;
    run.bundles = bundles;
    run.subscribers = subscribers;
    long long first = 0;
    long long lastPush = 0;
    long long publisherCpu = 0;
    long long publisherSwitches = 0;
    int lost = 0;
    long long lastReceive = 0;
    long long subscriberCpu = 0;
    long long subscriberSwitches = 0;
    if (!publisher.ReadLine(pushed, timeout) ||
        !bench::ParseReport(pushed, "pushed", first, lastPush, publisherCpu, publisherSwitches) ||
        !subscriber.ReadLine(delivered, timeout) ||
        !bench::ParseReport(delivered, "delivered", run.delivered, lost, lastReceive, run.p50Us,
                            run.p99Us, subscriberCpu, subscriberSwitches)) {
        std::fprintf(stderr, "the run failed: publisher '%s', subscriber '%s'\n", pushed.c_str(),
                     delivered.c_str());
        return std::nullopt;
    }
    run.daemonCpuNs = bench::ProcessCpuNs(roudi.Pid()) - roudiStart;
    run.contextSwitches = publisherSwitches + subscriberSwitches +
                          bench::ContextSwitches(roudi.Pid()) - roudiSwitches;
    publisher.Signal(SIGTERM);
    subscriber.CloseInput();
    publisher.Wait(std::chrono::seconds(10));
    subscriber.Wait(std::chrono::seconds(10));
    run.lost = lost != 0;
    run.firstPushNs = first;
    run.lastPushNs = lastPush;
    run.lastReceiveNs = lastReceive;
    run.publisherCpuNs = publisherCpu;
    run.subscriberCpuNs = subscriberCpu;
    return run;
}

int Run(const Options& options, const bench::CpuPair& pair) {
    const bench::PeerCpus cpus = bench::PeerCpusFor(pair);
    std::string why;
    std::optional<RoudiProcess> roudi =
        RoudiProcess::Start(options.roudi, cpus.daemon, std::chrono::seconds(10), why);
    if (!roudi) {
        std::printf("  %-7s %-8s %-9s skipped: %s\n", ModeName(options.mode), "iceoryx",
                    std::string(bench::PlacementLabel(options.placement)).c_str(), why.c_str());
        std::fflush(stdout);
        return kSkipped;
    }
    const bench::PeerCase peerCase{ModeName(options.mode), "iceoryx",    options.placement,
                                   options.bundles,        options.rate, options.subscriberCounts,
                                   options.plotDir};
    return bench::RunPeerCase(peerCase, [&](int subscribers, long bundles, long rate) {
        return RunOnce(options, cpus, *roudi, subscribers, bundles, rate);
    });
}

int RunRole(int argc, char** argv) {
    const std::string role = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    if (role == "sub") return bench::iox_peer::RunSubscriber(args);
    if (role == "pub") return bench::iox_peer::RunPublisher(args);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && std::string(argv[1]) == bench::iox_peer::kRoleFlag) {
            return RunRole(argc, argv);
        }
        const auto options = Parse(argc, argv);
        if (!options) {
            std::fprintf(stderr,
                         "usage: %s --mode flood|paced|fanout --placement "
                         "one-cpu|two-cpus|unpinned [--bundles N] [--rate R] "
                         "[--subscribers 1,64] [--roudi PATH] [--plot-dir DIR] [--header]\n",
                         argv[0]);
            return 2;
        }
        if (options->header) bench::PrintPeerHeader();
        const auto cpus = bench::CpusFor(options->placement);
        if (!cpus) {
            std::printf(
                "  %-7s %-8s %-9s skipped: this machine lets the process use fewer than "
                "two CPUs\n",
                ModeName(options->mode), "iceoryx",
                std::string(bench::PlacementLabel(options->placement)).c_str());
            return 0;
        }
        return Run(*options, *cpus);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
