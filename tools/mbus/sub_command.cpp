// mbus sub: registers a subscriber and prints one line per delivery,
// "<topic> <bundleId>", until --count deliveries arrived or SIGINT/SIGTERM
// ends the subscription.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// SIGINT and SIGTERM go to a thread of their own. Before the subscription
// exists they end the process at once (connecting dynamically may wait for
// the service for a long time); afterwards they unregister the subscriber, so
// that the blocked Wait returns and the command ends normally.
class StopOnSignal {
public:
    StopOnSignal() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        // Threads started from now on, the library's included, inherit the mask.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        // Detached, and the state shared, since the process may end while
        // the thread still waits.
        std::thread([state = state_, signals = signals_] {
            int signal = 0;
            while (sigwait(&signals, &signal) != 0) {
            }
            std::unique_lock lock(state->mutex);
            state->interrupted = true;
            if (!state->control) std::_Exit(128 + signal);
            const auto control = state->control;
            lock.unlock();
            control->UnregisterSubscriber(state->subscriberId);
        }).detach();
    }

    void Subscribed(std::shared_ptr<message_bus::IProviderControl> control, long subscriberId) {
        std::lock_guard lock(state_->mutex);
        state_->control = std::move(control);
        state_->subscriberId = subscriberId;
    }

    bool Interrupted() const {
        std::lock_guard lock(state_->mutex);
        return state_->interrupted;
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<message_bus::IProviderControl> control;  // set once subscribed
        long subscriberId = 0;
        bool interrupted = false;
    };
    sigset_t signals_{};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

int RunSub(const SubOptions& options) {
    StopOnSignal stop;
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
    stop.Subscribed(bus.control, subscriberId);
    // Deliveries alone go to stdout; this notice tells a person or a script
    // that bundles pushed from now on will arrive.
    std::fprintf(stderr, "mbus sub: subscribed as %s\n", options.name.c_str());

    const auto subscriber = std::make_shared<PrintingSubscriber>();
    while (options.count == 0 || subscriber->received < options.count) {
        const auto result = bus.waiter->Wait(subscriberId, subscriber);
        if (result == message_bus::ResultCode::Ok) continue;
        if (stop.Interrupted()) return 0;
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
    sub->add_option("TOPIC", options->topics, "Topics to subscribe to")
        ->required()
        ->check(kNonEmpty);
    sub->add_option("--count", options->count, "Exit after N deliveries (default: at Ctrl-C)")
        ->type_name("N")
        ->check(kCount);
    sub->callback([options, &status] { status = RunSub(*options); });
}

}  // namespace mbus
