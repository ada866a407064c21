// Between processes: client processes of their own talking through
// messagebusd, as applications would, beside the same cases through iceoryx
// (iox_peer_bench prints its rows in the same table, peer_rows.h).
//
//   process_bench --mode flood|paced|fanout --transport socket|shm
//                 [--placement one-cpu|two-cpus|unpinned] [--bundles N] [--rate R]
//                 [--subscribers 1,64] [--plot-dir DIR] [--daemon PATH] [--header]
//   process_bench --mode idle --transport socket|shm [--clients C] [--pooled]
//                 [--seconds S] [--daemon PATH] [--header]
//
// flood: a publisher process pushes N bundles (default 200000) as fast as
// the daemon takes them to a subscriber process with one subscriber.
// paced: N bundles (default 30000) at R per second (default 10000); a push
// falling behind its schedule catches up at once.
// fanout: for each subscriber count (default 1 and 64, all in the subscriber
// process, each on a runner of its own), N deliveries (default 64000) as
// fast as they are taken, then how the CPU per delivery grows.
// Each bundle carries its push time as bundle id. Placement (default
// unpinned): the publisher on the client's CPU, the subscriber process and
// the daemon on the service's. Every row: deliveries per second, latency
// (paced), and the CPU time of both processes and the daemon per delivery.
// idle: one client process with C subscribers (default 16), each on a runner
// thread blocked in Wait for a delivery that never comes, so C connections
// (with --pooled: once all wait, unregistered, which leaves the C
// connections idle in the client's pool); after a settling second, the CPU time and the wake-ups
// (context switches, context_switches.h) of the daemon and of the client process over S seconds
// (default 5), unpinned.
// The daemon and the client processes use the transport given (transport.h).
// Client processes are this executable again, in a role (process_roles.h).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "bench_daemon.h"
#include "context_switches.h"
#include "peer_rows.h"
#include "placement.h"
#include "process_roles.h"
#include "stats.h"
#include "transport.h"

namespace {

constexpr double kIdleWakeUps = 1.0;  // per second and process: none but a stray one
constexpr auto kStartTimeout = std::chrono::seconds(30);

enum class Mode { Flood, Paced, FanOut, Idle };

struct Options {
    Mode mode = Mode::Paced;
    bench::Transport transport = bench::Transport::Socket;
    bench::Placement placement = bench::Placement::Unpinned;
    long bundles = 0;  // 0: the mode's default
    long rate = 10000;
    std::vector<int> subscriberCounts{1, 64};
    int seconds = 5;
    int clients = 16;
    bool pooled = false;  // idle: connections left idle in the pool, not waits
    std::string plotDir;
    std::string daemon = MESSAGEBUSD_PATH;
    bool header = false;
};

std::optional<Mode> ParseMode(const std::string& text) {
    if (text == "flood") return Mode::Flood;
    if (text == "paced") return Mode::Paced;
    if (text == "fanout") return Mode::FanOut;
    if (text == "idle") return Mode::Idle;
    return std::nullopt;
}

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--header" || name == "--pooled") {
            (name == "--header" ? options.header : options.pooled) = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--mode" && ParseMode(value)) {
            options.mode = *ParseMode(value);
        } else if (name == "--transport" && bench::ParseTransport(value)) {
            options.transport = *bench::ParseTransport(value);
        } else if (name == "--placement" && bench::ParsePlacement(value)) {
            options.placement = *bench::ParsePlacement(value);
        } else if (name == "--bundles" && bench::ParseNumber(value)) {
            options.bundles = *bench::ParseNumber(value);
        } else if (name == "--rate" && bench::ParseNumber(value)) {
            options.rate = *bench::ParseNumber(value);
        } else if (name == "--subscribers" && bench::ParseSubscriberCounts(value, 1000)) {
            options.subscriberCounts = *bench::ParseSubscriberCounts(value, 1000);
        } else if (name == "--seconds" && bench::ParseNumber(value)) {
            options.seconds = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--clients" && bench::ParseNumber(value)) {
            options.clients = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--plot-dir") {
            options.plotDir = value;
        } else if (name == "--daemon") {
            options.daemon = value;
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
    switch (mode) {
        case Mode::Flood:
            return "flood";
        case Mode::Paced:
            return "paced";
        case Mode::FanOut:
            return "fan-out";
        case Mode::Idle:
            break;
    }
    return "idle";
}

std::string Peer(const Options& options) {
    return std::string(bench::TransportName(options.transport));
}

testing_support::ChildProcess StartRole(const Options& options, int cpu, const std::string& role,
                                        std::vector<std::string> args) {
    args.insert(args.begin(), {bench::kRoleFlag, role});
    return bench::StartPinned(bench::SelfExecutable(), cpu, args,
                              {bench::ClientTransportEnvironment(options.transport)});
}

// One run: the subscriber process, then the publisher process, the go once
// it is registered, both reports and the daemon's CPU meanwhile.
std::optional<bench::PeerRun> RunOnce(const Options& options, const bench::PeerCpus& cpus,
                                      bench::BenchDaemon& daemon, int subscribers, long bundles,
                                      long rate) {
    const std::string topic = "bench.processes";
    const std::string placement(bench::PlacementName(options.placement));
    // Bounds every wait: the paced run's length, or a slow flood's, and more.
    const long seconds = 60 + (rate > 0 ? bundles / rate : bundles * subscribers / 10000);
    const auto timeout = std::chrono::seconds(seconds + 10);
    const bool plot = !options.plotDir.empty() && options.mode == Mode::Paced;
    testing_support::ChildProcess subscriber =
        StartRole(options, cpus.subscriber, "subscriber",
                  {topic, std::to_string(bundles), std::to_string(seconds),
                   std::to_string(subscribers), plot ? options.plotDir : "-",
                   "paced-" + placement + "-" + Peer(options), "messagebusd, " + Peer(options)});
    if (!subscriber.WaitForLine("ready", kStartTimeout)) {
        std::fprintf(stderr, "the subscriber process did not start\n");
        return std::nullopt;
    }
    testing_support::ChildProcess publisher =
        StartRole(options, cpus.publisher, "publisher",
                  {topic, std::to_string(rate), std::to_string(bundles)});
    if (!publisher.WaitForLine("registered", kStartTimeout)) {
        std::fprintf(stderr, "the publisher process did not start\n");
        return std::nullopt;
    }
    const std::int64_t daemonStart = daemon.CpuNs();
    const std::int64_t daemonSwitches = bench::ContextSwitches(daemon.Pid());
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
    long long lastReceive = 0;
    long long subscriberCpu = 0;
    long long subscriberSwitches = 0;
    if (!publisher.ReadLine(pushed, timeout) ||
        !bench::ParseReport(pushed, "pushed", first, lastPush, publisherCpu, publisherSwitches) ||
        !subscriber.ReadLine(delivered, timeout) ||
        !bench::ParseReport(delivered, "delivered", run.delivered, lastReceive, run.p50Us,
                            run.p99Us, subscriberCpu, subscriberSwitches)) {
        std::fprintf(stderr, "the run failed: publisher '%s', subscriber '%s'\n", pushed.c_str(),
                     delivered.c_str());
        return std::nullopt;
    }
    run.daemonCpuNs = daemon.CpuNs() - daemonStart;
    run.contextSwitches = publisherSwitches + subscriberSwitches +
                          bench::ContextSwitches(daemon.Pid()) - daemonSwitches;
    // Both stayed connected until now, so that no thread of the daemon
    // ended with its counts before they were read.
    publisher.Signal(SIGTERM);
    subscriber.CloseInput();
    publisher.Wait(std::chrono::seconds(10));
    subscriber.Wait(std::chrono::seconds(10));
    run.firstPushNs = first;
    run.lastPushNs = lastPush;
    run.lastReceiveNs = lastReceive;
    run.publisherCpuNs = publisherCpu;
    run.subscriberCpuNs = subscriberCpu;
    return run;
}

int RunPeerCase(const Options& options) {
    const auto pair = bench::CpusFor(options.placement);
    if (!pair) {
        std::printf(
            "  %-7s %-8s %-9s skipped: this machine lets the process use fewer than two "
            "CPUs\n",
            ModeName(options.mode), Peer(options).c_str(),
            std::string(bench::PlacementLabel(options.placement)).c_str());
        return 0;
    }
    const bench::PeerCpus cpus = bench::PeerCpusFor(*pair);
    // Children inherit the daemon's runtime directory through the environment.
    bench::BenchDaemon daemon(options.daemon, cpus.daemon, bench::kProcessesConnection,
                              bench::DaemonTransportArgs(options.transport));
    const bench::PeerCase peerCase{ModeName(options.mode), Peer(options), options.placement,
                                   options.bundles,        options.rate,  options.subscriberCounts,
                                   options.plotDir};
    return bench::RunPeerCase(peerCase, [&](int subscribers, long bundles, long rate) {
        return RunOnce(options, cpus, daemon, subscribers, bundles, rate);
    });
}

void PrintIdleHeader() {
    std::printf("  %-9s %-9s %7s %-7s %11s %14s %12s %13s  %s\n", "transport", "placement", "conns",
                "state", "daemon CPU", "clients' CPU", "daemon wk/s", "clients wk/s", "");
}

int RunIdle(const Options& options) {
    bench::BenchDaemon daemon(options.daemon, bench::kAnyCpu, bench::kProcessesConnection,
                              bench::DaemonTransportArgs(options.transport));
    std::vector<std::string> args{std::to_string(options.clients)};
    if (options.pooled) args.emplace_back("pooled");
    testing_support::ChildProcess clients =
        StartRole(options, bench::kAnyCpu, "idle-clients", args);
    if (!clients.WaitForLine("ready", std::chrono::seconds(120))) {
        std::fprintf(stderr, "the idle clients did not start\n");
        return 1;
    }
    // Every runner is in its first Wait by then.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::int64_t daemonStart = daemon.CpuNs();
    const std::int64_t clientsStart = bench::ProcessCpuNs(clients.Pid());
    const std::int64_t daemonSwitches = bench::ContextSwitches(daemon.Pid());
    const std::int64_t clientsSwitches = bench::ContextSwitches(clients.Pid());
    const std::int64_t start = bench::NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const auto elapsed = static_cast<double>(bench::NowNs() - start);
    const double daemonShare = 100.0 * static_cast<double>(daemon.CpuNs() - daemonStart) / elapsed;
    const double clientsShare =
        100.0 * static_cast<double>(bench::ProcessCpuNs(clients.Pid()) - clientsStart) / elapsed;
    const double daemonWakeUps =
        static_cast<double>(bench::ContextSwitches(daemon.Pid()) - daemonSwitches) * 1e9 / elapsed;
    const double clientsWakeUps =
        static_cast<double>(bench::ContextSwitches(clients.Pid()) - clientsSwitches) * 1e9 /
        elapsed;
    const bool met = daemonWakeUps < kIdleWakeUps && clientsWakeUps < kIdleWakeUps;
    std::printf("  %-9s %-9s %7d %-7s %10.2f%% %13.2f%% %12.1f %13.1f  %s\n", Peer(options).c_str(),
                std::string(bench::PlacementLabel(bench::Placement::Unpinned)).c_str(),
                options.clients, options.pooled ? "pooled" : "waits", daemonShare, clientsShare,
                daemonWakeUps, clientsWakeUps,
                met ? "met (< 1 wake-up/s)" : "MISSED (wakes while idle)");
    std::fflush(stdout);
    clients.CloseInput();
    clients.Wait(std::chrono::seconds(30));
    return 0;
}

int RunRole(int argc, char** argv) {
    const std::string role = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    if (role == "subscriber") return bench::RunSubscriberRole(args);
    if (role == "publisher") return bench::RunPublisherRole(args);
    if (role == "idle-clients") return bench::RunIdleClientsRole(args);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && std::string(argv[1]) == bench::kRoleFlag) return RunRole(argc, argv);
        const auto options = Parse(argc, argv);
        if (!options) {
            std::fprintf(
                stderr,
                "usage: %s --mode flood|paced|fanout|idle --transport socket|shm "
                "[--placement one-cpu|two-cpus|unpinned] [--bundles N] [--rate R] "
                "[--subscribers 1,64] [--clients C] [--pooled] [--seconds S] [--plot-dir DIR] "
                "[--daemon PATH] [--header]\n",
                argv[0]);
            return 2;
        }
        if (options->mode == Mode::Idle) {
            if (options->header) PrintIdleHeader();
            return RunIdle(*options);
        }
        if (options->header) bench::PrintPeerHeader();
        return RunPeerCase(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
