// Between processes: client processes of their own talking through
// messagebusd, unpinned, as applications would.
//
//   process_bench --mode paced --transport socket|shm [--rate R] [--seconds S]
//                 [--daemon PATH]
//   process_bench --mode idle --transport socket|shm [--clients C] [--seconds S]
//                 [--daemon PATH]
//
// paced: a publisher process pushes R bundles per second (default 10000) for
// S seconds (default 3) to one subscriber process; prints the bundles offered
// and delivered per second, whether every bundle arrived, push-to-callback
// latency (median, 99th percentile) and the daemon's CPU meanwhile.
// idle: one client process with C subscribers (default 64), each on a runner
// thread blocked in Wait for a delivery that never comes, so C connections;
// prints the CPU time the daemon and the client process use over S seconds
// (default 10), as a share of one CPU.
// The daemon and the client processes use the transport given (transport.h).
// Client processes are this executable again, in a role (process_roles.h).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "bench_daemon.h"
#include "placement.h"
#include "process_roles.h"
#include "stats.h"
#include "transport.h"

namespace {

constexpr double kIdleTarget = 1.0;  // % of one CPU, daemon with shared memory

enum class Mode { Paced, Idle };

struct Options {
    Mode mode = Mode::Paced;
    bench::Transport transport = bench::Transport::Socket;
    long rate = 10000;
    int seconds = 0;  // 0: the mode's default
    int clients = 64;
    std::string daemon = MESSAGEBUSD_PATH;
};

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--mode" && (value == "paced" || value == "idle")) {
            options.mode = value == "paced" ? Mode::Paced : Mode::Idle;
        } else if (name == "--transport" && bench::ParseTransport(value)) {
            options.transport = *bench::ParseTransport(value);
        } else if (name == "--rate" && bench::ParseNumber(value)) {
            options.rate = *bench::ParseNumber(value);
        } else if (name == "--seconds" && bench::ParseNumber(value)) {
            options.seconds = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--clients" && bench::ParseNumber(value)) {
            options.clients = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--daemon") {
            options.daemon = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.seconds == 0) options.seconds = options.mode == Mode::Paced ? 3 : 10;
    return options;
}

std::string RowStart(const Options& options) {
    char start[48];
    std::snprintf(start, sizeof start, "  %-9s %-9s",
                  std::string(bench::TransportName(options.transport)).c_str(),
                  std::string(bench::PlacementLabel(bench::Placement::Unpinned)).c_str());
    return start;
}

testing_support::ChildProcess StartRole(const Options& options, const std::string& role,
                                        std::vector<std::string> args) {
    args.insert(args.begin(), {bench::kRoleFlag, role});
    return testing_support::ChildProcess(bench::SelfExecutable(), args,
                                         {bench::ClientTransportEnvironment(options.transport)});
}

int RunPaced(const Options& options, bench::BenchDaemon& daemon) {
    const long count = options.rate * options.seconds;
    const std::string topic = "bench.paced";
    // The subscriber gives up a while after the last bundle was due.
    testing_support::ChildProcess subscriber =
        StartRole(options, "subscriber",
                  {topic, std::to_string(count), std::to_string(options.seconds + 20)});
    if (!subscriber.WaitForLine("ready")) {
        std::fprintf(stderr, "the subscriber process did not start\n");
        return 1;
    }
    const std::int64_t cpuStart = daemon.CpuNs();
    testing_support::ChildProcess publisher = StartRole(
        options, "publisher", {topic, std::to_string(options.rate), std::to_string(count)});
    const auto timeout = std::chrono::seconds(options.seconds + 30);
    std::string pushed;
    std::string delivered;
    long long firstNs = 0;
    long long lastPushNs = 0;
    long received = 0;
    long long lastNs = 0;
    double p50 = 0;
    double p99 = 0;
    if (!publisher.ReadLine(pushed, timeout) ||
        !bench::ParseReport(pushed, "pushed", firstNs, lastPushNs) ||
        !subscriber.ReadLine(delivered, timeout) ||
        !bench::ParseReport(delivered, "delivered", received, lastNs, p50, p99)) {
        std::fprintf(stderr, "the paced run failed: publisher '%s', subscriber '%s'\n",
                     pushed.c_str(), delivered.c_str());
        return 1;
    }
    const double daemonCpu = static_cast<double>(daemon.CpuNs() - cpuStart);
    // Offered: the pushes' own pace (n pushes span n - 1 periods). Delivered:
    // from the first push to the later of the last push and the last callback.
    const auto pushSpan = static_cast<double>(lastPushNs - firstNs);
    const double offered = pushSpan > 0 ? static_cast<double>(count - 1) * 1e9 / pushSpan : 0;
    const double span = static_cast<double>(std::max(lastNs, lastPushNs) - firstNs);
    const double perSecond = span > 0 ? static_cast<double>(received) * 1e9 / span : 0;
    std::printf("%s %9ld %11.0f %12.0f %9.2f %9.2f %8.1f%%  %s\n", RowStart(options).c_str(),
                options.rate, offered, perSecond, p50, p99, 100.0 * daemonCpu / span,
                received == count ? "all delivered" : "LOST BUNDLES");
    std::fflush(stdout);
    return received == count ? 0 : 1;
}

int RunIdle(const Options& options, bench::BenchDaemon& daemon) {
    testing_support::ChildProcess clients =
        StartRole(options, "idle-clients", {std::to_string(options.clients)});
    if (!clients.WaitForLine("ready", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the idle clients did not start\n");
        return 1;
    }
    // Every runner is in its first Wait by then.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::int64_t daemonStart = daemon.CpuNs();
    const std::int64_t clientsStart = bench::ProcessCpuNs(clients.Pid());
    const std::int64_t start = bench::NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const auto elapsed = static_cast<double>(bench::NowNs() - start);
    const double daemonShare = 100.0 * static_cast<double>(daemon.CpuNs() - daemonStart) / elapsed;
    const double clientsShare =
        100.0 * static_cast<double>(bench::ProcessCpuNs(clients.Pid()) - clientsStart) / elapsed;
    // The target is shared memory's, whose waits may spin before they sleep.
    const char* verdict = options.transport == bench::Transport::Socket ? ""
                          : daemonShare < kIdleTarget                   ? "met (daemon < 1%)"
                                                                        : "MISSED (daemon >= 1%)";
    std::printf("%s %7d %10.2f%% %13.2f%%  %s\n", RowStart(options).c_str(), options.clients,
                daemonShare, clientsShare, verdict);
    std::fflush(stdout);
    clients.CloseInput();
    clients.Wait(std::chrono::seconds(10));
    return 0;
}

int Run(const Options& options) {
    // Children inherit the daemon's runtime directory through the environment.
    bench::BenchDaemon daemon(options.daemon, bench::kAnyCpu, bench::kProcessesConnection,
                              bench::DaemonTransportArgs(options.transport));
    return options.mode == Mode::Paced ? RunPaced(options, daemon) : RunIdle(options, daemon);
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
            std::fprintf(stderr,
                         "usage: %s --mode paced|idle --transport socket|shm [--rate R] "
                         "[--clients C] [--seconds S] [--daemon PATH]\n",
                         argv[0]);
            return 2;
        }
        return Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
