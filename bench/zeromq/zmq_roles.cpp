#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "bench_daemon.h"
#include "context_switches.h"
#include "plot_data.h"
#include "stats.h"
#include "zmq_peer.h"

namespace bench::zmq_peer {

IpcDir::IpcDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/bench-zmq-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

IpcDir::~IpcDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string IpcDir::Address(const std::string& name) const { return "ipc://" + path_ + "/" + name; }

int RunReplier(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(socket, args[0].c_str()) != 0) {
        std::fprintf(stderr, "zmq_bind %s: %s\n", args[0].c_str(), zmq_strerror(zmq_errno()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char request[64];
    const char reply[32] = {};
    // Until the benchmark kills it.
    while (zmq_recv(socket, request, sizeof request, 0) >= 0) {
        if (zmq_send(socket, reply, sizeof reply, 0) < 0) break;
    }
    return 1;
}

int RunSubscriber(const std::vector<std::string>& args) {
    if (args.size() != 5) return 2;
    void* context = zmq_ctx_new();
    void* subscriber = zmq_socket(context, ZMQ_SUB);
    void* acks = zmq_socket(context, ZMQ_PUSH);
    const int unlimited = 0;
    // A high-water mark of 0 means no limit in ZeroMQ, so bulk bundles are not dropped; the
    // subscription length leaves out kTopic's terminator.
    if (zmq_setsockopt(subscriber, ZMQ_RCVHWM, &unlimited, sizeof unlimited) != 0 ||
        zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, kTopic, sizeof kTopic - 1) != 0 ||
        zmq_connect(subscriber, args[0].c_str()) != 0 || zmq_connect(acks, args[1].c_str()) != 0) {
        std::fprintf(stderr, "subscriber: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    Samples latencies;
    latencies.Reserve(100000);
    std::int64_t received = 0;
    std::int64_t lastNs = 0;
    std::int64_t cpuStart = 0;
    std::int64_t switchesStart = 0;
    Bundle bundle{};
    while (true) {
        const int size = zmq_recv(subscriber, &bundle, sizeof bundle, 0);
        const std::int64_t now = NowNs();
        // Any other size ends the run, including -1 from a failed receive.
        if (size != static_cast<int>(sizeof bundle)) {
            std::fprintf(stderr, "subscriber: a bundle of %d bytes\n", size);
            return 1;
        }
        Ack ack{bundle.kind, 0, 0, 0, 0, 0};
        // Baselines are taken at the first bulk or paced bundle after a reset, so the deltas cover
        // only that run.
        if (received == 0 && (bundle.kind == Kind::Bulk || bundle.kind == Kind::Paced)) {
            cpuStart = ProcessCpuNs();
            switchesStart = OwnContextSwitches();
        }
        switch (bundle.kind) {
            case Kind::Bulk:
                ++received;
                lastNs = now;
                // continue skips the ack: only Latency, EndOfBulk and Probe bundles are
                // acknowledged.
                continue;
            case Kind::Paced:
                latencies.Add(now - bundle.pushNs);
                ++received;
                lastNs = now;
                continue;
            case Kind::Latency:
                latencies.Add(now - bundle.pushNs);
                break;
            case Kind::EndOfBulk:
                ack.count = received;
                ack.lastNs = lastNs;
                // With nothing received the baselines are stale, so zero is reported.
                ack.cpuNs = received > 0 ? ProcessCpuNs() - cpuStart : 0;
                ack.switches = received > 0 ? OwnContextSwitches() - switchesStart : 0;
                received = 0;
                break;
            case Kind::Probe:
                break;
            case Kind::Stop:
                std::printf("latency %.2f %.2f\n", latencies.MedianUs(), latencies.P99Us());
                std::fflush(stdout);
                // A third argument of "-" skips writing the latency curve.
                if (args[2] != "-") WriteLatencyCurve(args[2], args[3], args[4], latencies);
                return 0;
        }
        if (zmq_send(acks, &ack, sizeof ack, 0) < 0) return 1;
    }
}

}  // namespace bench::zmq_peer
