// One delivery measurement: a publisher and n subscribers on runner threads,
// throughput with the CPU time it costs, then push-to-callback latency.
#pragma once

#include <memory>
#include <optional>

#include "bench_daemon.h"
#include "messagebus/message_bus.h"
#include "placement.h"
#include "raw_twin.h"
#include "stats.h"

namespace bench {

enum class Service { Daemon, Embedded };

// Throughput is taken in rounds; with a raw twin, each round is preceded by
// a block of raw round trips (so that a slow spell of the machine hits both).
inline constexpr int kRounds = 5;
inline constexpr int kRawPerRound = 4000;

struct DeliveryPlan {
    Service service;
    long deliveries;         // for the throughput, over all subscribers
    long latencyDeliveries;  // for the latency, over all subscribers
    CpuPair cpus;
    const BenchDaemon* daemon;  // null: no separate service process
    RawTwin* raw;               // null: no raw figure
};

// The views of the process-wide client that a measurement uses.
struct DeliveryClient {
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;
};

std::optional<DeliveryClient> ConnectDeliveryClient(const char* connectionName);

struct Measurement {
    int subscribers = 0;
    double bundlesPerSecond = 0;
    double serviceCpuUsPerDelivery = -1;  // negative: no separate service process
    double clientCpuUsPerDelivery = 0;
    double rawRoundTripsPerSecond = 0;  // 0: not measured
    Samples latencies;                  // push to callback, every delivery
};

// Registers a publisher and `subscribers` subscribers on a topic of their
// own, runs them, measures, and unregisters them all (which joins the
// runners). Empty when an operation of the bus failed.
std::optional<Measurement> MeasureDelivery(const DeliveryPlan& plan, DeliveryClient& client,
                                           int subscribers);

}  // namespace bench
