#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "bench_daemon.h"
#include "context_switches.h"
#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/popo/publisher.hpp"
#include "iceoryx_posh/popo/subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#include "iox_peer.h"
#include "plot_data.h"
#include "stats.h"

namespace bench::iox_peer {

namespace {

// What travels: 8 bytes, like a bundle id; here the publish time.
using Payload = std::int64_t;

iox::capro::ServiceDescription Topic() { return {"bench", "iceoryx", "peer"}; }

void InitRuntime(const char* side) {
    // Warnings and worse only: iceoryx logs every registration otherwise.
    iox::log::LogManager::GetLogManager().SetDefaultLogLevel(
        iox::log::LogLevel::kWarn, iox::log::LogLevelOutput::kHideLogLevel);
    const std::string name = std::string("bench-iox-") + side + "-" + std::to_string(::getpid());
    iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// One subscriber and the thread that drains it.
class Drain {
public:
    Drain(long expected, std::int64_t deadlineNs, std::atomic<long>& total)
        : expected_(expected), deadlineNs_(deadlineNs), total_(total) {
        iox::popo::SubscriberOptions options;
        options.queueCapacity = iox::MAX_SUBSCRIBER_QUEUE_CAPACITY;
        options.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
        subscriber_ = std::make_unique<iox::popo::Subscriber<Payload>>(Topic(), options);
        latencies.Reserve(static_cast<std::size_t>(expected));
    }

    bool Subscribed() const {
        return subscriber_->getSubscriptionState() == iox::SubscribeState::SUBSCRIBED;
    }

    // Attaches the subscriber to a WaitSet of its own (which asks RouDi for
    // a condition variable, so before the measurement), then drains it on a
    // thread of its own. False if the WaitSet refused it.
    bool Start() {
        waitSet_ = std::make_unique<iox::popo::WaitSet<>>();
        if (waitSet_->attachState(*subscriber_, iox::popo::SubscriberState::HAS_DATA).has_error()) {
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Join() { thread_.join(); }
    bool Missed() { return subscriber_->hasMissedData(); }

    Samples latencies;  // written by the drain's thread only
    long received = 0;
    std::int64_t lastNs = 0;

private:
    // Sleeps in the WaitSet while the queue is empty, then takes everything
    // queued, until every expected sample came or the deadline passed.
    void Run() {
        while (received < expected_ && NowNs() < deadlineNs_) {
            waitSet_->timedWait(iox::units::Duration::fromMilliseconds(100));
            while (true) {
                auto sample = subscriber_->take();
                if (sample.has_error()) break;
                const std::int64_t now = NowNs();
                latencies.Add(now - *sample.value());
                lastNs = now;
                ++received;
                total_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        waitSet_->detachState(*subscriber_, iox::popo::SubscriberState::HAS_DATA);
    }

    const long expected_;
    const std::int64_t deadlineNs_;
    std::atomic<long>& total_;
    std::unique_ptr<iox::popo::Subscriber<Payload>> subscriber_;
    std::unique_ptr<iox::popo::WaitSet<>> waitSet_;
    std::thread thread_;
};

bool AwaitSubscribed(std::vector<std::unique_ptr<Drain>>& drains, std::int64_t deadlineNs) {
    for (const auto& drain : drains) {
        while (!drain->Subscribed()) {
            if (NowNs() > deadlineNs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Whether the publisher can go: its standard input closed (the benchmark's
// go); false if it has no subscriber by then.
bool AwaitGo(const iox::popo::Publisher<Payload>& publisher) {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    return publisher.hasSubscribers();
}

bool PublishOne(iox::popo::Publisher<Payload>& publisher, std::int64_t& publishedNs) {
    // A loan fails only while the pool is exhausted, which the queue limit
    // keeps from lasting: retry a bounded while.
    const std::int64_t deadline = NowNs() + 10'000'000'000;
    while (true) {
        auto loan = publisher.loan();
        if (!loan.has_error()) {
            publishedNs = NowNs();
            *loan.value() = publishedNs;
            loan.value().publish();
            return true;
        }
        if (NowNs() > deadline) return false;
        std::this_thread::yield();
    }
}

}  // namespace

int RunSubscriber(const std::vector<std::string>& args) {
    const auto count = args.size() == 6 ? ParseNumber(args[0]) : std::nullopt;
    const auto expected = args.size() == 6 ? ParseNumber(args[1]) : std::nullopt;
    const auto seconds = args.size() == 6 ? ParseNumber(args[2]) : std::nullopt;
    if (!count || !expected || !seconds) return 2;
    InitRuntime("sub");
    std::atomic<long> total{0};
    const std::int64_t deadline = NowNs() + *seconds * 1'000'000'000;
    std::vector<std::unique_ptr<Drain>> drains;
    for (long i = 0; i < *count; ++i) {
        drains.push_back(std::make_unique<Drain>(*expected, deadline, total));
    }
    Say("ready");
    if (!AwaitSubscribed(drains, NowNs() + 30'000'000'000)) {
        Say("never subscribed");
        return 1;
    }
    for (const auto& drain : drains) {
        if (!drain->Start()) {
            // Drains already started run on: leave without joining them.
            Say("cannot attach a subscriber to a WaitSet");
            ::_exit(1);
        }
    }
    const std::int64_t cpuStart = ProcessCpuNs();
    const std::int64_t switchesStart = OwnContextSwitches();
    Say("subscribed");
    Samples latencies;
    std::int64_t lastNs = 0;
    bool missed = false;
    for (const auto& drain : drains) {
        drain->Join();
        latencies.Append(drain->latencies);
        lastNs = std::max(lastNs, drain->lastNs);
        missed = drain->Missed() || missed;
    }
    const std::int64_t cpu = ProcessCpuNs() - cpuStart;
    const std::int64_t switches = OwnContextSwitches() - switchesStart;
    std::printf("delivered %ld %d %lld %.2f %.2f %lld %lld\n", total.load(), missed ? 1 : 0,
                static_cast<long long>(lastNs), latencies.MedianUs(), latencies.P99Us(),
                static_cast<long long>(cpu), static_cast<long long>(switches));
    std::fflush(stdout);
    if (args[3] != "-") WriteLatencyCurve(args[3], args[4], args[5], latencies);
    // Registered with RouDi until the benchmark has read RouDi's figures.
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    return 0;
}

int RunPublisher(const std::vector<std::string>& args) {
    const auto rate = args.size() == 2 ? ParseNumber(args[0], 0) : std::nullopt;
    const auto count = args.size() == 2 ? ParseNumber(args[1]) : std::nullopt;
    if (!rate || !count) return 2;
    // SIGTERM, blocked here and so in every thread of the runtime, ends the
    // linger below; taken with sigtimedwait, it lets the publisher leave
    // iceoryx in order.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    InitRuntime("pub");
    iox::popo::PublisherOptions options;
    options.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
    iox::popo::Publisher<Payload> publisher(Topic(), options);
    Say("offered");
    if (!AwaitGo(publisher)) {
        Say("failed");
        return 1;
    }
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
        if (!PublishOne(publisher, last)) {
            Say("failed");
            return 1;
        }
    }
    const std::int64_t cpu = ProcessCpuNs() - cpuStart;
    const std::int64_t switches = OwnContextSwitches() - switchesStart;
    std::printf("pushed %lld %lld %lld %lld\n", static_cast<long long>(first),
                static_cast<long long>(last), static_cast<long long>(cpu),
                static_cast<long long>(switches));
    std::fflush(stdout);
    // The publisher stays until the subscribers have taken everything (the
    // benchmark then sends SIGTERM): samples still queued are not left to
    // what iceoryx does with a publisher that goes away.
    const timespec linger{60, 0};
    ::sigtimedwait(&terminate, nullptr, &linger);
    return 0;
}

}  // namespace bench::iox_peer
