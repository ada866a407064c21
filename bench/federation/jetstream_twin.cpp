/*
 * Runs the two sides of a raw JetStream benchmark. The consumer role creates a file-backed stream
 * and a durable pull consumer, fetches in batches, acknowledges each message and prints throughput
 * and latency. The publisher role waits for its standard input to close, then publishes
 * asynchronously with a Nats-Msg-Id header on each message. The first 8 bytes of each payload are
 * either a negative sequence number (unpaced) or a send time (paced), and the consumer uses that
 * sign to tell them apart. Connection owns the connection and the JetStream context built on it.
 */
#include "jetstream_twin.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "stats.h"

namespace federation_bench {

namespace {

using namespace std::chrono_literals;

constexpr char kStream[] = "TWIN";
constexpr char kSubjects[] = "twin.>";
constexpr char kSubject[] = "twin.bench";
constexpr char kDurable[] = "twin-consumer";
// As the daemon: publishes in flight, acknowledgements pending, duplicate window.
constexpr int kMaxPublishesInFlight = 4096;
constexpr std::int64_t kMaxAckPending = 20000;
// Both limits are in nanoseconds: a 120 s duplicate window and a 3600 s maximum age.
constexpr std::int64_t kDuplicateWindowNs = 120LL * 1000000000LL;
constexpr std::int64_t kMaxAgeNs = 3600LL * 1000000000LL;
constexpr int kFetchBatch = 256;

// The destructor destroys the JetStream context before the connection it was made from.
struct Connection {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    ~Connection() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
    }
};

// Returns false if either step fails; whatever was already created is released by the Connection
// destructor.
bool Connect(const std::string& url, Connection& out, jsOptions* options = nullptr) {
    if (natsConnection_ConnectTo(&out.connection, url.c_str()) != NATS_OK) return false;
    return natsConnection_JetStream(&out.js, out.connection, options) == NATS_OK;
}

std::atomic<long> g_resent{0};

// A publish that failed (a timeout while a node moves the stream's lead)
// goes again, as the daemon sends again what was not stored.
void OnPublishError(jsCtx* js, jsPubAckErr* error, void*) {
    g_resent.fetch_add(1);
    // The message is sent again with its same Nats-Msg-Id, so if the first attempt was stored
    // after all, the stream drops the copy within the duplicate window.
    js_PublishMsgAsync(js, &error->Msg, nullptr);
}

// There are count-1 intervals between the first and last arrival: 1001 messages over 1e9 ns give
// 1000/s. The result is 0 when lastNs is not after firstNs, for example with a single message.
double PerSecond(long count, std::int64_t firstNs, std::int64_t lastNs) {
    return lastNs > firstNs
               ? static_cast<double>(count - 1) * 1e9 / static_cast<double>(lastNs - firstNs)
               : 0.0;
}

}  // namespace

int TwinConsumerRole(const std::vector<std::string>& args) {
    const std::string& url = args.at(0);
    const int replicas = std::stoi(args.at(1));
    const long throughput = std::stol(args.at(2));
    // The total to receive is the throughput messages plus the latency messages.
    const long expected = throughput + std::stol(args.at(3));
    Connection nats;
    if (!Connect(url, nats)) return 3;

    const char* subjects[1] = {kSubjects};
    jsStreamConfig stream;
    jsStreamConfig_Init(&stream);
    stream.Name = kStream;
    stream.Subjects = subjects;
    stream.SubjectsLen = 1;
    stream.Retention = js_LimitsPolicy;
    stream.Storage = js_FileStorage;
    stream.Replicas = replicas;
    stream.MaxAge = kMaxAgeNs;
    stream.Duplicates = kDuplicateWindowNs;
    jsErrCode code = static_cast<jsErrCode>(0);
    // A cluster just started may still be electing its JetStream leader.
    natsStatus status = NATS_ERR;
    // Up to 60 attempts, 500 ms apart, so the cluster gets about 30 s.
    for (int attempt = 0; attempt < 60 && status != NATS_OK; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(500ms);
        status = js_AddStream(nullptr, nats.js, &stream, nullptr, &code);
    }
    if (status != NATS_OK) {
        std::fprintf(stderr, "twin: cannot create the stream: %s (%d)\n",
                     natsStatus_GetText(status), static_cast<int>(code));
        return 4;
    }

    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.MaxAckPending = kMaxAckPending;
    natsSubscription* subscription = nullptr;
    // MaxAckPending caps how many delivered messages may be unacknowledged at once.
    status = js_PullSubscribe(&subscription, nats.js, kSubject, kDurable, nullptr, &options, &code);
    if (status != NATS_OK) {
        std::fprintf(stderr, "twin: cannot make the pull consumer: %s (%d)\n",
                     natsStatus_GetText(status), static_cast<int>(code));
        return 5;
    }
    std::printf("subscribed\n");
    std::fflush(stdout);

    bench::Samples latencies;
    latencies.Reserve(static_cast<std::size_t>(expected - throughput));
    long received = 0;
    std::int64_t first = 0, last = 0;
    bool throughputDone = false;
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (received < expected && std::chrono::steady_clock::now() < deadline) {
        natsMsgList list{};
        // Waits at most 500 ms for up to 256 messages; a timeout or error just loops again until
        // the deadline.
        if (natsSubscription_Fetch(&list, subscription, kFetchBatch, 500, nullptr) != NATS_OK)
            continue;
        for (int i = 0; i < list.Count; ++i) {
            const std::int64_t now = bench::NowNs();
            natsMsg* message = list.Msgs[i];
            std::int64_t stamp = 0;
            // A negative stamp is an unpaced message counted toward throughput; any other value is
            // a send time from bench::NowNs, and subtracting it from this clock gives latency.
            if (natsMsg_GetDataLength(message) >= static_cast<int>(sizeof stamp))
                std::memcpy(&stamp, natsMsg_GetData(message), sizeof stamp);
            if (stamp < 0) {
                if (first == 0) first = now;
                last = now;
            } else {
                latencies.Add(now - stamp);
            }
            natsMsg_Ack(message, nullptr);
            ++received;
        }
        natsMsgList_Destroy(&list);
        // The throughput line is printed once, as soon as the first THROUGHPUT deliveries are in.
        if (!throughputDone && received >= throughput) {
            throughputDone = true;
            std::printf("throughput %.0f\n", PerSecond(throughput, first, last));
            std::fflush(stdout);
        }
    }
    natsSubscription_Destroy(subscription);
    if (received < expected) {
        std::printf("result incomplete\n");
        return 6;
    }
    std::printf("result %.0f %.1f %.1f\n", PerSecond(throughput, first, last), latencies.MedianUs(),
                latencies.P99Us());
    std::fflush(stdout);
    // The stream is removed only after a complete run.
    js_DeleteStream(nats.js, kStream, nullptr, nullptr);
    return 0;
}

int TwinPublisherRole(const std::vector<std::string>& args) {
    const std::string& url = args.at(0);
    const long count = std::stol(args.at(1));
    const long rate = std::stol(args.at(2));
    const std::size_t bytes = std::stoul(args.at(3));
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.PublishAsync.MaxPending = kMaxPublishesInFlight;
    jsOpts.PublishAsync.ErrHandler = OnPublishError;
    Connection nats;
    if (!Connect(url, nats, &jsOpts)) return 3;
    std::printf("registered\n");
    std::fflush(stdout);
    char ignored;
    // Reading until end of file is the go signal from the benchmark.
    while (std::fread(&ignored, 1, 1, stdin) == 1) {
    }
    // Each process its own ids, as each daemon run has its own.
    const std::uint64_t run = static_cast<std::uint64_t>(bench::NowNs()) ^ (rate << 20);
    // The payload is at least 8 bytes so the stamp always fits.
    std::string payload(std::max(bytes, sizeof(std::int64_t)), 'p');
    // Pacing uses absolute deadlines: at rate 10000 the pause is 100000 ns, and sleep_until(next)
    // keeps a late wake from shifting later sends.
    const auto pause = std::chrono::nanoseconds(rate > 0 ? 1000000000L / rate : 0);
    auto next = std::chrono::steady_clock::now();
    for (long i = 1; i <= count; ++i) {
        // Unpaced messages carry -1 to -count, which the consumer reads as throughput traffic.
        std::int64_t stamp = -i;
        if (rate > 0) {
            std::this_thread::sleep_until(next);
            next += pause;
            stamp = bench::NowNs();
        }
        std::memcpy(payload.data(), &stamp, sizeof stamp);
        natsMsg* message = nullptr;
        char id[64];
        std::snprintf(id, sizeof id, "alpha-%016llx-%ld", static_cast<unsigned long long>(run), i);
        if (natsMsg_Create(&message, kSubject, nullptr, payload.data(),
                           static_cast<int>(payload.size())) != NATS_OK ||
            natsMsgHeader_Set(message, "Nats-Msg-Id", id) != NATS_OK) {
            return 4;
        }
        natsStatus status = js_PublishMsgAsync(nats.js, &message, nullptr);
        while (status == NATS_TIMEOUT) status = js_PublishMsgAsync(nats.js, &message, nullptr);
        natsMsg_Destroy(message);
        if (status != NATS_OK) return 5;
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    // Waits up to 120000 ms for every outstanding acknowledgement; otherwise the role returns 6.
    wait.MaxWait = 120000;
    return js_PublishAsyncComplete(nats.js, &wait) == NATS_OK ? 0 : 6;
}

}  // namespace federation_bench
