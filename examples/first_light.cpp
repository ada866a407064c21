// Connects to a minimal stand-in service inside this process and reports
// what happened: the smallest end-to-end run of the client library.
#include <rux/host_services.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "messagebus/message_bus.h"

namespace {

// Answers every request with a normal reply carrying a fresh id.
std::int32_t Answer(rux::host::PeerId, const void*, void* response) {
    static std::atomic<std::int64_t> nextId{1};
    const std::int64_t id = nextId++;
    std::memcpy(static_cast<char*>(response) + 24, &id, sizeof id);
    return 0;
}

}  // namespace

int main() {
    rux::host::LocalServer service({"messagebus"}, "first-light",
                                   {{"vx.MessageBusComponent.ctl", "vx.MessageBusCtl", Answer},
                                    {"vx.MessageBusComponent.provider", "vx.MessageBusProvider", Answer},
                                    {"vx.MessageBusComponent.subs", "vx.MessageBusSubs", Answer}});

    std::shared_ptr<message_bus::IProviderFactory> factory;
    auto result = message_bus::InitConnection("messagebus", factory, message_bus::ConnectionType::Static);
    std::printf("InitConnection: %d\n", message_bus::ToInt(result));
    if (result != message_bus::ResultCode::Ok) return 1;

    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    factory->CreateBusControl(control);
    factory->CreateBus(bus);
    long publisherId = 0;
    result = control->RegisterPublisher("demo/topic", publisherId);
    std::printf("RegisterPublisher: %d, publisher id %ld\n", message_bus::ToInt(result), publisherId);
    result = bus->Push(publisherId, 7);
    std::printf("Push: %d\n", message_bus::ToInt(result));
    return result == message_bus::ResultCode::Ok ? 0 : 1;
}
