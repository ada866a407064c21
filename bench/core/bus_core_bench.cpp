// The bus core's hot path without any transport: Push to a topic with 0, 1
// and 8 subscribers, each delivery taken back by Wait on the same thread, and
// Push from two threads onto one topic. Whatever the core counts per push and
// per delivery shows here first, long before it shows behind an IPC round trip.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bus_core.h"

namespace {

using message_bus::service::BusCore;
using message_bus::service::BusStatus;

struct Fixture {
    explicit Fixture(int subscribers) {
        core.RegisterPublisher(1, "bench", publisherId);
        for (int i = 0; i < subscribers; ++i) {
            std::int64_t registration = 0;
            std::int64_t id = 0;
            core.RegisterSubscriber(1, "sub-" + std::to_string(i), registration);
            core.Subscribe(registration, "bench");
            core.FinishSubscriber(registration, true, id);
            subscriberIds.push_back(id);
        }
    }
    BusCore core;
    std::int64_t publisherId = 0;
    std::vector<std::int64_t> subscriberIds;
};

void BM_PushAndTake(benchmark::State& state) {
    Fixture fixture(static_cast<int>(state.range(0)));
    std::array<char, 64> topic{};
    std::int64_t bundle = 0;
    for (auto _ : state) {
        if (fixture.core.Push(fixture.publisherId, ++bundle) != BusStatus::Ok) {
            state.SkipWithError("push refused");
            break;
        }
        for (const std::int64_t id : fixture.subscriberIds) {
            std::int64_t got = 0;
            fixture.core.Wait(id, topic, got);
            benchmark::DoNotOptimize(got);
        }
    }
}
BENCHMARK(BM_PushAndTake)->Arg(0)->Arg(1)->Arg(8);

// Two threads pushing onto one topic that nobody takes from: the per-topic
// counters are the only state they both write.
void BM_PushContended(benchmark::State& state) {
    static Fixture* fixture = nullptr;
    if (state.thread_index() == 0) fixture = new Fixture(0);
    std::int64_t bundle = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture->core.Push(fixture->publisherId, ++bundle));
    if (state.thread_index() == 0) {
        delete fixture;
        fixture = nullptr;
    }
}
BENCHMARK(BM_PushContended)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
