#include "process_roles.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "args.h"
#include "bench_daemon.h"
#include "context_switches.h"
#include "messagebus/message_bus.h"
#include "plot_data.h"
#include "stats.h"

namespace bench {

namespace {

using message_bus::ResultCode;

struct Client {
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;
};

std::optional<Client> Connect() {
    Client client;
    std::shared_ptr<message_bus::IProviderFactory> factory;
    if (message_bus::InitConnection(kProcessesConnection, factory,
                                    message_bus::ConnectionType::Static) != ResultCode::Ok ||
        factory->CreateBusControl(client.control) != ResultCode::Ok ||
        factory->CreateBus(client.bus) != ResultCode::Ok ||
        factory->CreateSubscriberRunner(client.runner) != ResultCode::Ok) {
        std::fprintf(stderr, "cannot connect to messagebusd\n");
        return std::nullopt;
    }
    return client;
}

// Returns once the benchmark has closed this process's standard input.
void AwaitEndOfInput() {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// What the subscribers of one process report to it.
class Tally {
public:
    explicit Tally(long expected) : expected_(expected) {}

    void Count(std::int64_t now) {
        lastNs.store(now, std::memory_order_relaxed);
        if (count.fetch_add(1) + 1 == expected_) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }

    // Whether every expected bundle came within `seconds`.
    bool Await(int seconds) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(seconds),
                              [this] { return count.load() >= expected_; });
    }

    std::atomic<long> count{0};
    std::atomic<std::int64_t> lastNs{0};

private:
    const long expected_;
    std::mutex mutex_;
    std::condition_variable done_;
};

class Counter final : public message_bus::ISubscriber {
public:
    Counter(Tally& tally, long expected) : tally_(tally) {
        latencies.Reserve(static_cast<std::size_t>(expected));
    }

    ResultCode OnMessage(const std::string& /*topic*/, long bundleId) override {
        const std::int64_t now = NowNs();
        latencies.Add(now - bundleId);
        tally_.Count(now);
        return ResultCode::Ok;
    }

    Samples latencies;  // written by the runner thread only

private:
    Tally& tally_;
};

}  // namespace

int RunSubscriberRole(const std::vector<std::string>& args) {
    const bool full = args.size() == 7;
    const auto expected = args.size() == 3 || full ? ParseNumber(args[1]) : std::nullopt;
    const auto seconds = args.size() == 3 || full ? ParseNumber(args[2]) : std::nullopt;
    const auto subscribers = full ? ParseNumber(args[3]) : std::optional<long>(1);
    if (!expected || !seconds || !subscribers) return 2;
    const std::string& topic = args[0];
    std::optional<Client> client = Connect();
    if (!client) return 1;
    Tally tally(*expected * *subscribers);
    std::vector<long> ids;
    std::vector<std::shared_ptr<Counter>> counters;
    for (long i = 0; i < *subscribers; ++i) {
        long id = 0;
        auto counter = std::make_shared<Counter>(tally, *expected);
        if (client->control->RegisterSubscriber(topic + ".subscriber." + std::to_string(i), {topic},
                                                id) != ResultCode::Ok ||
            client->runner->Run(id, counter) != ResultCode::Ok) {
            std::fprintf(stderr, "cannot run the subscriber\n");
            return 1;
        }
        ids.push_back(id);
        counters.push_back(std::move(counter));
    }
    const std::int64_t cpuStart = ProcessCpuNs();
    const std::int64_t switchesStart = OwnContextSwitches();
    Say("ready");
    tally.Await(static_cast<int>(*seconds));
    const std::int64_t cpu = ProcessCpuNs() - cpuStart;
    const std::int64_t switches = OwnContextSwitches() - switchesStart;
    // Unregistering stops and joins the runners: the samples are then settled.
    for (const long id : ids) client->control->UnregisterSubscriber(id);
    Samples latencies;
    for (const auto& counter : counters) latencies.Append(counter->latencies);
    std::printf("delivered %ld %lld %.2f %.2f %lld %lld\n", tally.count.load(),
                static_cast<long long>(tally.lastNs.load()), latencies.MedianUs(),
                latencies.P99Us(), static_cast<long long>(cpu), static_cast<long long>(switches));
    std::fflush(stdout);
    if (full && args[4] != "-") WriteLatencyCurve(args[4], args[5], args[6], latencies);
    // Connected until the benchmark has read the daemon's figures: its
    // threads serving this process stay until then.
    AwaitEndOfInput();
    return 0;
}

int RunPublisherRole(const std::vector<std::string>& args) {
    const auto rate = args.size() == 3 ? ParseNumber(args[1], 0) : std::nullopt;
    const auto count = args.size() == 3 ? ParseNumber(args[2]) : std::nullopt;
    if (!rate || !count) return 2;
    // SIGTERM, blocked here and so in every thread the client starts, ends
    // the linger at the end.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    const std::string& topic = args[0];
    std::optional<Client> client = Connect();
    long publisherId = 0;
    if (!client || client->control->RegisterPublisher(topic, publisherId) != ResultCode::Ok) {
        Say("failed");
        return 1;
    }
    // Connected and registered; the pushes start at the benchmark's go, when
    // it has closed this process's standard input.
    Say("registered");
    AwaitEndOfInput();
    // Sleeps end within a microsecond of their deadline, not the default 50.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const std::int64_t period = *rate > 0 ? 1'000'000'000 / *rate : 0;
    const std::int64_t cpuStart = ProcessCpuNs();
    const std::int64_t switchesStart = OwnContextSwitches();
    const std::int64_t first = NowNs();
    std::int64_t last = first;
    for (long i = 0; i < *count; ++i) {
        if (period > 0) {
            const std::int64_t due = first + i * period;
            const timespec at{static_cast<time_t>(due / 1'000'000'000),
                              static_cast<long>(due % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
        }
        while (true) {
            last = NowNs();
            const ResultCode result = client->bus->Push(publisherId, last);
            if (result == ResultCode::Ok) break;
            if (result != static_cast<ResultCode>(4)) {  // 4: a queue is full, try again
                Say("failed");
                return 1;
            }
            std::this_thread::yield();
        }
    }
    const std::int64_t cpu = ProcessCpuNs() - cpuStart;
    const std::int64_t switches = OwnContextSwitches() - switchesStart;
    client->control->UnregisterPublisher(publisherId);
    std::printf("pushed %lld %lld %lld %lld\n", static_cast<long long>(first),
                static_cast<long long>(last), static_cast<long long>(cpu),
                static_cast<long long>(switches));
    std::fflush(stdout);
    // Connected until the benchmark has read the daemon's figures (SIGTERM),
    // at most a minute.
    const timespec linger{60, 0};
    ::sigtimedwait(&terminate, nullptr, &linger);
    return 0;
}

int RunIdleClientsRole(const std::vector<std::string>& args) {
    const auto count = !args.empty() && args.size() <= 2 ? ParseNumber(args[0]) : std::nullopt;
    const bool pooled = args.size() == 2 && args[1] == "pooled";
    if (!count || (args.size() == 2 && !pooled)) return 2;
    std::optional<Client> client = Connect();
    if (!client) return 1;
    // Never called: nothing is published to the topic.
    class Nothing final : public message_bus::ISubscriber {
    public:
        ResultCode OnMessage(const std::string& /*topic*/, long /*bundleId*/) override {
            return ResultCode::Ok;
        }
    };
    const auto nothing = std::make_shared<Nothing>();
    std::vector<long> ids;
    for (long i = 0; i < *count; ++i) {
        long id = 0;
        if (client->control->RegisterSubscriber("bench.idle.subscriber." + std::to_string(i),
                                                {"bench.idle"}, id) != ResultCode::Ok ||
            client->runner->Run(id, nothing) != ResultCode::Ok) {
            std::fprintf(stderr, "cannot run idle subscriber %ld\n", i);
            return 1;
        }
        ids.push_back(id);
    }
    if (pooled) {
        // Each runner holds a connection of its own while its Wait is
        // pending; once all are, unregistering ends them and their
        // connections go back to the pool, open and idle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const long id : ids) client->control->UnregisterSubscriber(id);
        ids.clear();
    }
    Say("ready");
    AwaitEndOfInput();
    for (const long id : ids) client->control->UnregisterSubscriber(id);
    return 0;
}

}  // namespace bench
