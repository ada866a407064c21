// Publishes the bundles 1 to COUNT on TOPIC through a running messagebusd.
//
//   publisher [TOPIC [COUNT]]        defaults: example/news 5
#include <messagebus/message_bus.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using message_bus::ResultCode;

// COUNT is read with std::atol, so a non-numeric or negative COUNT gives a count of zero or less
// and nothing is pushed, although the topic is still registered.
int main(int argc, char** argv) {
    const std::string topic = argc > 1 ? argv[1] : "example/news";
    const long count = argc > 2 ? std::atol(argv[2]) : 5;

    // Reach the daemon under its static connection name "messagebus".
    std::shared_ptr<message_bus::IProviderFactory> factory;
    ResultCode result =
        message_bus::InitConnection("messagebus", factory, message_bus::ConnectionType::Static);
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "publisher: cannot connect to messagebusd (result %d)\n",
                     message_bus::ToInt(result));
        return 1;
    }
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    factory->CreateBusControl(control);
    factory->CreateBus(bus);

    long publisherId = 0;
    result = control->RegisterPublisher(topic, publisherId);
    // The loop stops at the first push that fails, so no later bundle ids are sent and that
    // failure reaches the check below.
    for (long bundleId = 1; result == ResultCode::Ok && bundleId <= count; ++bundleId) {
        result = bus->Push(publisherId, bundleId);
        if (result == ResultCode::Ok) std::printf("pushed %s %ld\n", topic.c_str(), bundleId);
    }
    // A failed registration and a failed push both exit here with status 1, and neither reaches
    // the unregistration.
    if (result != ResultCode::Ok) {
        std::fprintf(stderr, "publisher: failed with result %d\n", message_bus::ToInt(result));
        return 1;
    }
    // The result of UnregisterPublisher is ignored, so the exit status depends only on registering
    // and pushing.
    control->UnregisterPublisher(publisherId);
    return 0;
}
