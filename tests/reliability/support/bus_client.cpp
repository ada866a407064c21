/*
 * Connects the process-wide client statically and fills the control, bus, waiter and runner views
 * from its factory only if that connection succeeded; LastError reads the same client's latest
 * failure text.
 */
#include "bus_client.h"

namespace reliability {

message_bus::ResultCode BusClient::Connect(const std::string& connection) {
    const auto result =
        message_bus::InitConnection(connection, factory, message_bus::ConnectionType::Static);
    if (result != message_bus::ResultCode::Ok) return result;
    factory->CreateBusControl(control);
    factory->CreateBus(bus);
    factory->CreateCallbackWaiter(waiter);
    factory->CreateSubscriberRunner(runner);
    return result;
}

std::string BusClient::LastError() {
    return message_bus::MessageBusClient::Instance()->LastError();
}

}  // namespace reliability
