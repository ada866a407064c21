#include "noop_client.h"

#include <cstdio>
#include <cstdlib>

#include "noop_platform.h"

namespace bench {

using message_bus::ResultCode;

// Out of line, so that an instruction count can leave the application's
// callback out of the library's figure.
__attribute__((noinline)) ResultCode NullSubscriber::OnMessage(const std::string& /*topic*/,
                                                               long /*bundleId*/) {
    return ResultCode::Ok;
}

namespace {

void Check(ResultCode result, const char* what) {
    if (result == ResultCode::Ok) return;
    std::fprintf(stderr, "%s failed with %d\n", what, message_bus::ToInt(result));
    std::abort();
}

NoopClient Connect() {
    NoopClient client;
    std::shared_ptr<message_bus::IProviderFactory> factory;
    Check(message_bus::InitConnection("bench", factory, message_bus::ConnectionType::Static),
          "InitConnection");
    Check(factory->CreateBusControl(client.control), "CreateBusControl");
    Check(factory->CreateBus(client.bus), "CreateBus");
    Check(factory->CreateCallbackWaiter(client.waiter), "CreateCallbackWaiter");
    Check(client.control->RegisterPublisher("bench.topic", client.publisherId),
          "RegisterPublisher");
    Check(client.control->RegisterSubscriber("bench.subscriber", {"bench.topic"},
                                             client.subscriberId),
          "RegisterSubscriber");
    // Short enough for the string the client keeps on its stack.
    noop::SetWaitTopic("bench.topic");
    return client;
}

}  // namespace

NoopClient& ConnectedNoopClient() {
    static NoopClient client = Connect();
    return client;
}

}  // namespace bench
