// Subscribes to TOPIC through a running messagebusd and prints the first
// COUNT bundles that arrive, one line each.
//
//   subscriber [TOPIC [COUNT]]       defaults: example/news 5
#include <messagebus/message_bus.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using message_bus::ResultCode;

// The bus hands every delivery to an object of the application.
class Printer final : public message_bus::ISubscriber {
public:
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        std::printf("%s %ld\n", topic.c_str(), bundleId);
        std::fflush(stdout);
        return ResultCode::Ok;
    }
};

int main(int argc, char** argv) {
    const std::string topic = argc > 1 ? argv[1] : "example/news";
    const long count = argc > 2 ? std::atol(argv[2]) : 5;

    std::shared_ptr<message_bus::IProviderFactory> factory;
    ResultCode result =
        message_bus::InitConnection("messagebus", factory, message_bus::ConnectionType::Static);
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "subscriber: cannot connect to messagebusd (result %d)\n",
                     message_bus::ToInt(result));
        return 1;
    }
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IWaiter> waiter;
    factory->CreateBusControl(control);
    factory->CreateCallbackWaiter(waiter);

    long subscriberId = 0;
    result = control->RegisterSubscriber("example-subscriber", {topic}, subscriberId);
    if (result == ResultCode::Ok) {
        std::printf("subscribed to %s\n", topic.c_str());
        std::fflush(stdout);
    }
    // Wait blocks until the next bundle arrives and hands it to the printer on
    // this thread. (ISubscriberRunner::Run would deliver on a thread of the library.)
    const auto printer = std::make_shared<Printer>();
    for (long received = 0; result == ResultCode::Ok && received < count; ++received) {
        result = waiter->Wait(subscriberId, printer);
    }
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "subscriber: failed with result %d\n", message_bus::ToInt(result));
        return 1;
    }
    control->UnregisterSubscriber(subscriberId);
    return 0;
}
