// Waits through a running messagebusd until bundle BUNDLE_ID arrives on
// TOPIC, printing every bundle until then. The deliveries come on a runner
// thread of the library to a lambda, which stops listening from inside the
// callback once the awaited bundle has come.
//
//   await_bundle [TOPIC [BUNDLE_ID]]       defaults: example/news 1
#include <messagebus/callback_subscriber.h>
#include <messagebus/message_bus.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

using message_bus::ResultCode;

int main(int argc, char** argv) {
    const std::string topic = argc > 1 ? argv[1] : "example/news";
    const long awaited = argc > 2 ? std::atol(argv[2]) : 1;

    std::shared_ptr<message_bus::IProviderFactory> factory;
    ResultCode result =
        message_bus::InitConnection("messagebus", factory, message_bus::ConnectionType::Static);
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "await_bundle: cannot connect to messagebusd (result %d)\n",
                     message_bus::ToInt(result));
        return 1;
    }
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;
    factory->CreateBusControl(control);
    factory->CreateSubscriberRunner(runner);

    long subscriberId = 0;
    result = control->RegisterSubscriber("example-await", {topic}, subscriberId);
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "await_bundle: cannot subscribe (result %d)\n",
                     message_bus::ToInt(result));
        return 1;
    }

    // Set by the callback on the runner thread, awaited by main.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    ResultCode stopped = ResultCode::Ok;

    // The lambda refers to main's locals: main waits until the callback has
    // used them for the last time, and the library's exit-time clean-up
    // waits for the runner thread itself to end.
    const auto subscriber = message_bus::MakeSubscriber([&](const std::string& got, long bundleId) {
        std::printf("%s %ld\n", got.c_str(), bundleId);
        std::fflush(stdout);
        if (bundleId != awaited) return;
        // Stops this very runner: it ends once this callback returns.
        const ResultCode unregistered = control->UnregisterSubscriber(subscriberId);
        std::lock_guard lock(mutex);
        stopped = unregistered;
        done = true;
        changed.notify_all();
    });
    result = runner->Run(subscriberId, subscriber);
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "await_bundle: cannot start the runner (result %d)\n",
                     message_bus::ToInt(result));
        return 1;
    }
    std::printf("awaiting %ld on %s\n", awaited, topic.c_str());
    std::fflush(stdout);

    std::unique_lock lock(mutex);
    changed.wait(lock, [&done] { return done; });
    if (stopped != ResultCode::Ok) {
        std::fprintf(stderr, "await_bundle: unsubscribing failed with result %d\n",
                     message_bus::ToInt(stopped));
        return 1;
    }
    return 0;
}
