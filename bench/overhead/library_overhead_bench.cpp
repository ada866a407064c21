// Library overhead: what the client and connector cost per exchange when the
// transport costs nothing. Runs the public operations through the real
// MessageBusClient over the no-op platform, and reports nanoseconds and heap
// allocations (counted by the replaced operator new) per operation.
//
//   library_overhead_bench [--table] [google benchmark flags]
//
// --table prints one row per case for the benchmark table of bench/run_bench.sh
// instead of Google Benchmark's own report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "noop_client.h"
#include "noop_platform.h"

namespace {

using message_bus::ResultCode;
using testing_support::ThreadAllocations;

constexpr char kAllocations[] = "allocs/op";
constexpr std::int32_t kNotConnected = -107;

// Heap allocations per iteration of the loop that ran since `before`.
void ReportAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters[kAllocations] = benchmark::Counter(
        static_cast<double>(ThreadAllocations() - before), benchmark::Counter::kAvgIterations);
}

void Push(benchmark::State& state) {
    bench::NoopClient& client = bench::ConnectedNoopClient();
    noop::SetTransportResult(0);
    const std::uint64_t before = ThreadAllocations();
    long bundleId = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.bus->Push(client.publisherId, ++bundleId));
    }
    ReportAllocations(state, before);
}

void WaitShortTopic(benchmark::State& state) {
    bench::NoopClient& client = bench::ConnectedNoopClient();
    noop::SetTransportResult(0);
    const std::uint64_t before = ThreadAllocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.waiter->Wait(client.subscriberId, client.subscriber));
    }
    ReportAllocations(state, before);
}

void RegisterPublisher(benchmark::State& state) {
    bench::NoopClient& client = bench::ConnectedNoopClient();
    noop::SetTransportResult(0);
    const std::string topic = "bench.topic";
    long publisherId = 0;
    const std::uint64_t before = ThreadAllocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.control->RegisterPublisher(topic, publisherId));
    }
    ReportAllocations(state, before);
}

void PushTransportError(benchmark::State& state) {
    bench::NoopClient& client = bench::ConnectedNoopClient();
    noop::SetTransportResult(kNotConnected);
    const std::uint64_t before = ThreadAllocations();
    for (auto _ : state) {
        const ResultCode result = client.bus->Push(client.publisherId, 1);
        benchmark::DoNotOptimize(result);
        if (result != ResultCode::IpcError) {
            state.SkipWithError("the push did not fail");
            break;
        }
    }
    ReportAllocations(state, before);
    noop::SetTransportResult(0);
}

// One row per case: name, nanoseconds and allocations per operation.
class TableReporter final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& /*context*/) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto allocations = run.counters.find(kAllocations);
            std::printf("  %-40s %10.1f ns/op %10.2f allocs/op\n", run.benchmark_name().c_str(),
                        run.GetAdjustedRealTime(),
                        allocations != run.counters.end() ? allocations->second.value : -1.0);
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool table = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--table") == 0) {
            table = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::RegisterBenchmark("Push", Push);
    benchmark::RegisterBenchmark("Wait (short topic)", WaitShortTopic);
    benchmark::RegisterBenchmark("RegisterPublisher", RegisterPublisher);
    benchmark::RegisterBenchmark("Push, transport error", PushTransportError);

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (table) {
        TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
