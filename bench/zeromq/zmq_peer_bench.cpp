// ZeroMQ beside the bus, between two processes over ipc:// sockets, in the
// placements of the bus's own cross-process figures.
//
//   zmq_peer_bench --mode reqrep --placement one-cpu|two-cpus|unpinned
//                  [--rounds R] [--samples N] [--plot-dir DIR]
//   zmq_peer_bench --mode pubsub --placement one-cpu|two-cpus|unpinned
//                  [--bundles B] [--latency-bundles L] [--plot-dir DIR]
//   zmq_peer_bench --mode flood|paced --placement one-cpu|two-cpus|unpinned
//                  [--bundles B] [--rate R] [--plot-dir DIR]
//
// reqrep: a REQ socket here, a REP socket in a replier process; 40-byte
// request, 32-byte reply (the sizes of Push). Timed like the bus's round
// trip (R rounds of N exchanges, each block back to back with a block of the
// raw socket twin, the order alternating); prints the raw twin's row and
// ZeroMQ's with its ratio to the raw twin.
// pubsub: a PUB socket here, a SUB socket in a subscriber process, both
// without high-water mark (lossless); 40-byte bundles. Throughput: B bundles
// as fast as PUB takes them, in 5 rounds, from the first send to the last
// receive (the subscriber reports its count and time after each round).
// Latency: L bundles one at a time (the next once the subscriber has
// acknowledged the last), push to receive. Prints one row like the bus's
// delivery rows with one subscriber.
// flood, paced: a row of section 6's table (peer_rows.h) beside the bus
// and iceoryx: this process publishes B bundles (default 200000 for flood,
// 30000 for paced) as fast as PUB takes them or paced at R per second
// (default 10000), then an end of bulk that the subscriber answers with its
// count, the time of its last receipt and its CPU time since the first
// bundle; this process's CPU time (its I/O thread included) runs until that
// answer. ZeroMQ has no daemon.
// The service side (replier, subscriber) runs where the bus's daemon would.
#include <sys/prctl.h>
#include <time.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "args.h"
#include "bench_daemon.h"
#include "context_switches.h"
#include "peer_rows.h"
#include "placement.h"
#include "plot_data.h"
#include "raw_twin.h"
#include "stats.h"
#include "zmq_peer.h"

namespace {

using bench::zmq_peer::Ack;
using bench::zmq_peer::Bundle;
using bench::zmq_peer::Kind;

constexpr int kThroughputRounds = 5;

enum class Mode { ReqRep, PubSub, Flood, Paced };

struct Options {
    Mode mode = Mode::ReqRep;
    bench::Placement placement = bench::Placement::OneCpu;
    int rounds = 10;
    int samples = 2000;
    long bundles = 20000;
    long latencyBundles = 10000;
    long rate = 10000;
    bool bundlesGiven = false;
    std::string plotDir;
};

std::optional<Mode> ParseMode(const std::string& text) {
    if (text == "reqrep") return Mode::ReqRep;
    if (text == "pubsub") return Mode::PubSub;
    if (text == "flood") return Mode::Flood;
    if (text == "paced") return Mode::Paced;
    return std::nullopt;
}

std::optional<Options> Parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--mode" && ParseMode(value)) {
            options.mode = *ParseMode(value);
        } else if (name == "--placement" && bench::ParsePlacement(value)) {
            options.placement = *bench::ParsePlacement(value);
        } else if (name == "--rounds" && bench::ParseNumber(value)) {
            options.rounds = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--samples" && bench::ParseNumber(value)) {
            options.samples = static_cast<int>(*bench::ParseNumber(value));
        } else if (name == "--bundles" && bench::ParseNumber(value)) {
            options.bundles = *bench::ParseNumber(value);
            options.bundlesGiven = true;
        } else if (name == "--rate" && bench::ParseNumber(value)) {
            options.rate = *bench::ParseNumber(value);
        } else if (name == "--latency-bundles" && bench::ParseNumber(value)) {
            options.latencyBundles = *bench::ParseNumber(value);
        } else if (name == "--plot-dir") {
            options.plotDir = value;
        } else {
            return std::nullopt;
        }
    }
    if (!options.bundlesGiven && options.mode == Mode::Flood) options.bundles = 200000;
    if (!options.bundlesGiven && options.mode == Mode::Paced) options.bundles = 30000;
    return options;
}

std::string Label(const Options& options) {
    return std::string(bench::PlacementLabel(options.placement));
}

std::string Name(const Options& options) {
    return std::string(bench::PlacementName(options.placement));
}

bool TimeBlock(int count, bench::Samples& samples, const std::function<bool()>& exchange) {
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = bench::NowNs();
        if (!exchange()) return false;
        samples.Add(bench::NowNs() - start);
    }
    return true;
}

void PrintRoundTrip(const Options& options, const char* exchange, const bench::Samples& samples,
                    const bench::Samples* raw) {
    std::printf("  %-9s %-9s %-32s %9.2f %9.2f", Label(options).c_str(), "zeromq", exchange,
                samples.MedianUs(), samples.P99Us());
    if (raw != nullptr) {
        std::printf("  %6.2fx  %6.2fx  (peer)", samples.MedianUs() / raw->MedianUs(),
                    samples.P99Us() / raw->P99Us());
    }
    std::printf("\n");
}

int RunReqRep(const Options& options, const bench::CpuPair& cpus) {
    // Processes first, before this one has threads (ZeroMQ starts some).
    const bench::zmq_peer::IpcDir dir;
    const std::string address = dir.Address("rep");
    bench::RawTwin raw(cpus.service);
    testing_support::ChildProcess replier = bench::StartPinned(
        bench::SelfExecutable(), cpus.service, {bench::zmq_peer::kRoleFlag, "rep", address});
    if (!replier.WaitForLine("ready")) throw std::runtime_error("the replier did not start");
    bench::PinThisThread(cpus.client);

    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    if (zmq_connect(socket, address.c_str()) != 0) {
        std::fprintf(stderr, "zmq_connect: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    char request[40] = {};
    char reply[64];
    const auto zmqExchange = [&] {
        return zmq_send(socket, request, sizeof request, 0) == sizeof request &&
               zmq_recv(socket, reply, sizeof reply, 0) == 32;
    };
    const auto rawExchange = [&] { return raw.RoundTrip(40, 32); };

    bench::Samples warmup;
    bench::Samples rawSamples;
    bench::Samples zmqSamples;
    bool ok = TimeBlock(std::min(500, options.samples), warmup, rawExchange) &&
              TimeBlock(std::min(500, options.samples), warmup, zmqExchange);
    for (int round = 0; ok && round < options.rounds; ++round) {
        const bool rawFirst = round % 2 == 0;
        if (rawFirst) ok = TimeBlock(options.samples, rawSamples, rawExchange);
        ok = ok && TimeBlock(options.samples, zmqSamples, zmqExchange);
        if (!rawFirst) ok = ok && TimeBlock(options.samples, rawSamples, rawExchange);
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    if (!ok) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
    }
    PrintRoundTrip(options, "raw 40 B -> 32 B", rawSamples, nullptr);
    PrintRoundTrip(options, "REQ/REP 40 B -> 32 B", zmqSamples, &rawSamples);
    std::fflush(stdout);
    bench::WriteLatencyCurve(options.plotDir, Name(options) + "-rt-zeromq",
                             "round trip: ZeroMQ REQ/REP", zmqSamples);
    return 0;
}

// The publisher's side of a pub/sub run.
class Publisher {
public:
    Publisher(const std::string& pubAddress, const std::string& ackAddress)
        : context_(zmq_ctx_new()),
          pub_(zmq_socket(context_, ZMQ_PUB)),
          acks_(zmq_socket(context_, ZMQ_PULL)) {
        const int unlimited = 0;
        if (zmq_setsockopt(pub_, ZMQ_SNDHWM, &unlimited, sizeof unlimited) != 0 ||
            zmq_bind(pub_, pubAddress.c_str()) != 0 || zmq_bind(acks_, ackAddress.c_str()) != 0) {
            throw std::runtime_error(std::string("publisher: ") + zmq_strerror(zmq_errno()));
        }
    }
    ~Publisher() {
        zmq_close(pub_);
        zmq_close(acks_);
        zmq_ctx_term(context_);
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool Send(Kind kind, std::int64_t sequence) {
        Bundle bundle{};
        std::memcpy(bundle.topic, bench::zmq_peer::kTopic, sizeof bundle.topic);
        bundle.kind = kind;
        bundle.sequence = sequence;
        bundle.pushNs = bench::NowNs();
        return zmq_send(pub_, &bundle, sizeof bundle, 0) == sizeof bundle;
    }

    // The next acknowledgement of `kind` (others are left over from probes);
    // empty after `timeoutMs` without one.
    std::optional<Ack> Await(Kind kind, int timeoutMs) {
        zmq_pollitem_t item{acks_, 0, ZMQ_POLLIN, 0};
        const std::int64_t deadline = bench::NowNs() + std::int64_t{timeoutMs} * 1'000'000;
        while (true) {
            const std::int64_t now = bench::NowNs();
            if (now >= deadline) return std::nullopt;
            // Whole milliseconds, rounded up: a poll of 0 would not wait at all.
            const auto left = (deadline - now + 999'999) / 1'000'000;
            if (zmq_poll(&item, 1, static_cast<long>(left)) <= 0) return std::nullopt;
            Ack ack{};
            if (zmq_recv(acks_, &ack, sizeof ack, 0) != sizeof ack) return std::nullopt;
            if (ack.kind == kind) return ack;
        }
    }

    // Probes until the subscriber answers: a SUB socket only gets what is
    // sent after its subscription reached the publisher.
    // Gives up after 30 s (the subscriber process starts and connects meanwhile).
    bool AwaitSubscriber() {
        const std::int64_t deadline = bench::NowNs() + 30'000'000'000;
        while (bench::NowNs() < deadline) {
            if (!Send(Kind::Probe, 0)) return false;
            if (Await(Kind::Probe, 10)) return true;
        }
        return false;
    }

private:
    void* context_;
    void* pub_;
    void* acks_;
};

int RunPubSub(const Options& options, const bench::CpuPair& cpus) {
    const bench::zmq_peer::IpcDir dir;
    const std::string pubAddress = dir.Address("pub");
    const std::string ackAddress = dir.Address("ack");
    const std::string plotDir = options.plotDir.empty() ? "-" : options.plotDir;
    testing_support::ChildProcess subscriber =
        bench::StartPinned(bench::SelfExecutable(), cpus.service,
                           {bench::zmq_peer::kRoleFlag, "sub", pubAddress, ackAddress, plotDir,
                            Name(options) + "-dl-zeromq", "delivery: ZeroMQ PUB/SUB"});
    bench::PinThisThread(cpus.client);
    Publisher publisher(pubAddress, ackAddress);
    if (!publisher.AwaitSubscriber()) {
        std::fprintf(stderr, "the subscriber did not come up\n");
        return 1;
    }

    // Throughput, in rounds, each ended by the subscriber's count.
    const long perRound = std::max(1L, options.bundles / kThroughputRounds);
    std::int64_t elapsed = 0;
    for (int round = 0; round < kThroughputRounds; ++round) {
        const std::int64_t start = bench::NowNs();
        bool ok = true;
        for (long i = 0; ok && i < perRound; ++i) ok = publisher.Send(Kind::Bulk, i);
        ok = ok && publisher.Send(Kind::EndOfBulk, perRound);
        const std::optional<Ack> ack = publisher.Await(Kind::EndOfBulk, 60000);
        if (!ok || !ack || ack->count != perRound) {
            std::fprintf(stderr, "round %d: the subscriber received %lld of %ld bundles\n", round,
                         ack ? static_cast<long long>(ack->count) : -1LL, perRound);
            return 1;
        }
        elapsed += ack->lastNs - start;
    }
    const double perSecond =
        static_cast<double>(perRound * kThroughputRounds) * 1e9 / static_cast<double>(elapsed);

    // Latency, one bundle at a time.
    for (long i = 0; i < options.latencyBundles; ++i) {
        if (!publisher.Send(Kind::Latency, i) || !publisher.Await(Kind::Latency, 10000)) {
            std::fprintf(stderr, "latency bundle %ld was not acknowledged\n", i);
            return 1;
        }
    }
    std::string line;
    double p50 = 0;
    double p99 = 0;
    if (!publisher.Send(Kind::Stop, 0) || !subscriber.ReadLine(line, std::chrono::seconds(30)) ||
        !bench::ParseReport(line, "latency", p50, p99)) {
        std::fprintf(stderr, "no latency from the subscriber: '%s'\n", line.c_str());
        return 1;
    }
    subscriber.Wait(std::chrono::seconds(10));
    std::printf("  %-11s %-9s %-9s %5d %11.0f %12.0f %9.2f %9.2f %9s %9s\n", "zeromq",
                Label(options).c_str(), "ipc", 1, perSecond, perSecond, p50, p99, "-", "-");
    std::fflush(stdout);
    bench::WriteRate(options.plotDir, Name(options) + "-zeromq", perSecond);
    return 0;
}

// A row of section 6: flood or paced, as the bus's and iceoryx's.
int RunPeer(const Options& options, const bench::CpuPair& pair) {
    const bench::PeerCpus cpus = bench::PeerCpusFor(pair);
    const bench::zmq_peer::IpcDir dir;
    const std::string pubAddress = dir.Address("pub");
    const std::string ackAddress = dir.Address("ack");
    const bool paced = options.mode == Mode::Paced;
    const std::string plotDir = paced && !options.plotDir.empty() ? options.plotDir : "-";
    testing_support::ChildProcess subscriber =
        bench::StartPinned(bench::SelfExecutable(), cpus.subscriber,
                           {bench::zmq_peer::kRoleFlag, "sub", pubAddress, ackAddress, plotDir,
                            "paced-" + Name(options) + "-zeromq", "ZeroMQ PUB/SUB"});
    bench::PinThisThread(cpus.publisher);
    Publisher publisher(pubAddress, ackAddress);
    if (!publisher.AwaitSubscriber()) {
        std::fprintf(stderr, "the subscriber did not come up\n");
        return 1;
    }
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const std::int64_t period = paced ? 1'000'000'000 / options.rate : 0;
    const Kind kind = paced ? Kind::Paced : Kind::Bulk;
    bench::PeerRun run;
    run.bundles = options.bundles;
    const std::int64_t cpuStart = bench::ProcessCpuNs();
    const std::int64_t switchesStart = bench::OwnContextSwitches();
    run.firstPushNs = bench::NowNs();
    bool ok = true;
    for (long i = 0; ok && i < options.bundles; ++i) {
        if (period > 0) {
            const std::int64_t due = run.firstPushNs + i * period;
            const timespec at{static_cast<time_t>(due / 1'000'000'000),
                              static_cast<long>(due % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
        }
        ok = publisher.Send(kind, i);
        run.lastPushNs = bench::NowNs();
    }
    const int seconds = 60 + static_cast<int>(paced ? options.bundles / options.rate : 0);
    ok = ok && publisher.Send(Kind::EndOfBulk, options.bundles);
    const std::optional<Ack> ack =
        ok ? publisher.Await(Kind::EndOfBulk, seconds * 1000) : std::nullopt;
    run.publisherCpuNs = bench::ProcessCpuNs() - cpuStart;
    const std::int64_t publisherSwitches = bench::OwnContextSwitches() - switchesStart;
    std::string line;
    if (!ack || !publisher.Send(Kind::Stop, 0) ||
        !subscriber.ReadLine(line, std::chrono::seconds(30)) ||
        !bench::ParseReport(line, "latency", run.p50Us, run.p99Us)) {
        std::fprintf(stderr, "the subscriber did not report: '%s'\n", line.c_str());
        return 1;
    }
    subscriber.Wait(std::chrono::seconds(10));
    run.delivered = ack->count;
    run.lastReceiveNs = ack->lastNs;
    run.subscriberCpuNs = ack->cpuNs;
    run.contextSwitches = publisherSwitches + ack->switches;
    bench::PrintPeerRow(paced ? "paced" : "flood", "zeromq", options.placement,
                        paced ? options.rate : 0, run);
    if (!paced) {
        const auto span =
            static_cast<double>(std::max(run.lastReceiveNs, run.lastPushNs) - run.firstPushNs);
        bench::WriteRate(options.plotDir, "flood-" + Name(options) + "-zeromq",
                         static_cast<double>(run.delivered) * 1e9 / span);
    }
    return run.AllDelivered() ? 0 : 1;
}

int RunRole(int argc, char** argv) {
    const std::string role = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    if (role == "rep") return bench::zmq_peer::RunReplier(args);
    if (role == "sub") return bench::zmq_peer::RunSubscriber(args);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && std::string(argv[1]) == bench::zmq_peer::kRoleFlag) {
            return RunRole(argc, argv);
        }
        const auto options = Parse(argc, argv);
        if (!options) {
            std::fprintf(stderr,
                         "usage: %s --mode reqrep|pubsub|flood|paced --placement "
                         "one-cpu|two-cpus|unpinned [--rounds R] [--samples N] [--bundles B] "
                         "[--latency-bundles L] [--rate R] [--plot-dir DIR]\n",
                         argv[0]);
            return 2;
        }
        const auto cpus = bench::CpusFor(options->placement);
        if (!cpus) {
            std::printf("  %-9s skipped: this machine lets the process use fewer than two CPUs\n",
                        Label(*options).c_str());
            return 0;
        }
        switch (options->mode) {
            case Mode::ReqRep:
                return RunReqRep(*options, *cpus);
            case Mode::PubSub:
                return RunPubSub(*options, *cpus);
            case Mode::Flood:
            case Mode::Paced:
                break;
        }
        return RunPeer(*options, *cpus);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
