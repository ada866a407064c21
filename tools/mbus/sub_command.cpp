// mbus sub: registers a subscriber and prints one line per delivery,
// "<topic> <bundleId>", until --count deliveries arrived or SIGINT/SIGTERM
// ends the subscription.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "connection.h"

namespace mbus {

namespace {

struct SubOptions {
    ConnectionOptions connection;
    std::string name;
    std::vector<std::string> topics;
    long count = 0;  // 0: until interrupted
};

class PrintingSubscriber final : public message_bus::ISubscriber {
public:
    message_bus::ResultCode OnMessage(const std::string& topic, long bundleId) override {
        std::printf("%s %ld\n", topic.c_str(), bundleId);
        std::fflush(stdout);
        ++received;
        return message_bus::ResultCode::Ok;
    }
    long received = 0;
};

int RunSub(const SubOptions& options) {
    // Signals go to a thread of their own, which ends the subscription so
    // that the blocked Wait returns.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Bus bus;
    if (const auto error = Connect(options.connection, bus)) {
        ReportError("sub", *error);
        return 1;
    }
    long subscriberId = 0;
    const std::set<std::string> topics(options.topics.begin(), options.topics.end());
    if (const auto result = bus.control->RegisterSubscriber(options.name, topics, subscriberId);
        result != message_bus::ResultCode::Ok) {
        ReportError("sub", DescribeFailure("RegisterSubscriber", result));
        return 1;
    }
    // Deliveries alone go to stdout; this notice tells a person or a script
    // that bundles pushed from now on will arrive.
    std::fprintf(stderr, "mbus sub: subscribed as %s\n", options.name.c_str());

    // Shared, since the detached thread may outlive this function.
    const auto interrupted = std::make_shared<std::atomic<bool>>(false);
    std::thread([control = bus.control, interrupted, signals, subscriberId] {
        int signal = 0;
        sigwait(&signals, &signal);
        *interrupted = true;
        control->UnregisterSubscriber(subscriberId);
    }).detach();

    const auto subscriber = std::make_shared<PrintingSubscriber>();
    while (options.count == 0 || subscriber->received < options.count) {
        const auto result = bus.waiter->Wait(subscriberId, subscriber);
        if (result == message_bus::ResultCode::Ok) continue;
        if (*interrupted) return 0;
        ReportError("sub", DescribeFailure("Wait", result));
        return 1;
    }
    bus.control->UnregisterSubscriber(subscriberId);
    return 0;
}

}  // namespace

void AddSubCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<SubOptions>();
    CLI::App* sub = app.add_subcommand(
        "sub", "Subscribe to topics through a running messagebusd and print each delivery");
    AddConnectionOptions(*sub, options->connection);
    sub->add_option("--name", options->name, "Subscriber name")
        ->type_name("NAME")
        ->required()
        ->check(kNonEmpty);
    sub->add_option("TOPIC", options->topics, "Topics to subscribe to")->required()->check(kNonEmpty);
    sub->add_option("--count", options->count, "Exit after N deliveries (default: at Ctrl-C)")
        ->type_name("N")
        ->check(kPositiveCount);
    sub->callback([options, &status] { status = RunSub(*options); });
}

}  // namespace mbus
