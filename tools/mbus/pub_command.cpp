// mbus pub: registers a publisher and pushes bundles through a running bus
// service.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "connection.h"

namespace mbus {

namespace {

using Clock = std::chrono::steady_clock;
using message_bus::ResultCode;

// The service refuses a push with 4 while a subscriber's queue is full, and
// delivers it to nobody: pub waits for the subscribers to catch up, but not
// for one that has stopped taking deliveries.
constexpr std::int32_t kQueueFull = 4;
constexpr auto kFullQueuePause = std::chrono::milliseconds(1);
constexpr auto kFullQueuePatience = std::chrono::seconds(10);

struct PubOptions {
    ConnectionOptions connection;
    std::string topic;
    std::vector<long> bundleIds;
    long count = 1;
    double rate = 0;  // bundles per second; 0: as fast as the service takes them
};

ResultCode PushWhenRoom(message_bus::IProvider& provider, long publisherId, long bundleId) {
    const auto giveUp = Clock::now() + kFullQueuePatience;
    for (;;) {
        const ResultCode result = provider.Push(publisherId, bundleId);
        if (message_bus::ToInt(result) != kQueueFull || Clock::now() > giveUp) return result;
        std::this_thread::sleep_for(kFullQueuePause);
    }
}

int RunPub(const PubOptions& options) {
    Bus bus;
    if (const auto error = Connect(options.connection, bus)) {
        ReportError("pub", *error);
        return 1;
    }
    long publisherId = 0;
    if (const auto result = bus.control->RegisterPublisher(options.topic, publisherId);
        result != ResultCode::Ok) {
        ReportError("pub", DescribeFailure("RegisterPublisher", result));
        return 1;
    }

    // The ids given, or 1 to --count made one at a time: a count may be far
    // larger than any list the tool could hold.
    const bool listed = !options.bundleIds.empty();
    const long total = listed ? static_cast<long>(options.bundleIds.size()) : options.count;
    const auto interval = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(1.0 / options.rate))
                                           : Clock::duration::zero();
    auto next = Clock::now();
    int status = 0;
    long pushed = 0;
    for (long index = 0; index < total; ++index) {
        const long bundleId =
            listed ? options.bundleIds[static_cast<std::size_t>(index)] : index + 1;
        if (interval.count() > 0) {
            std::this_thread::sleep_until(next);
            next += interval;
        }
        if (const auto result = PushWhenRoom(*bus.provider, publisherId, bundleId);
            result != ResultCode::Ok) {
            ReportError("pub", DescribeFailure(fmt::format("Push of bundle {}", bundleId), result));
            status = 1;
            break;
        }
        ++pushed;
    }
    bus.control->UnregisterPublisher(publisherId);
    std::printf("pushed %ld bundle%s on %s\n", pushed, pushed == 1 ? "" : "s",
                options.topic.c_str());
    return status;
}

}  // namespace

void AddPubCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<PubOptions>();
    CLI::App* pub =
        app.add_subcommand("pub", "Publish bundles on a topic through a running messagebusd");
    AddConnectionOptions(*pub, options->connection);
    pub->add_option("TOPIC", options->topic, "Topic to publish on")->required()->check(kNonEmpty);
    auto* ids = pub->add_option("BUNDLE_ID", options->bundleIds,
                                "Bundle ids to push, in this order, each a 64-bit signed number "
                                "(default: 1 to --count)")
                    ->check(kBundleId);
    pub->add_option("--count", options->count, "Push the bundle ids 1 to N")
        ->type_name("N")
        ->check(kCount)
        ->capture_default_str()
        ->excludes(ids);
    pub->add_option("--rate", options->rate,
                    "Bundles per second (default: as fast as the bus takes them)")
        ->type_name("R")
        ->check(kRate);
    pub->callback([options, &status] { status = RunPub(*options); });
}

}  // namespace mbus
