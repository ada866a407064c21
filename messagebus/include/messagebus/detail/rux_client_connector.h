// The client's link to the bus service: three IPC proxies (control, provider,
// subscription), the handle and transports they run over, and the text of the
// last failure. Internal to the library; declared here only because the
// client holds it by value.
#pragma once

#include <rux/ipc.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "messagebus/detail/completion_step.h"
#include "messagebus/types.h"

namespace message_bus {

// One bound interface of the bus service. `ops` points to the interface's
// constant method table (null slots only: calls go straight to the
// transport), `transport` to the connector's transport of that interface.
struct InterfaceProxy {
    const void* const* ops = nullptr;
    NkRuxTransport* transport = nullptr;
    std::uint16_t riid = 0;
};

class RuxClientConnector {
public:
    RuxClientConnector();
    ~RuxClientConnector() = default;
    RuxClientConnector(const RuxClientConnector&) = delete;
    RuxClientConnector& operator=(const RuxClientConnector&) = delete;

    // Binds the three proxies: Static through the service locator under
    // `name`, Dynamic through the name server. Other types: InvalidArgument.
    ResultCode InitConnection(const std::string& name, ConnectionType type);

    // Service operations: one synchronous exchange each. Outputs are written
    // after a normal or an error reply, never after a failed transport call.
    ResultCode RegisterPublisher(const std::string& topic, long& publisherId);
    ResultCode UnregisterPublisher(long publisherId);
    ResultCode Push(long publisherId, long bundleId);
    ResultCode StartSubs(const std::string& subscriberName, long& subscriberId);
    ResultCode Subscribe(long subscriberId, const std::string& topic);
    ResultCode FinishSubs(long subscriberId, bool allSubscribed, long& finalSubscriberId);
    ResultCode UnregisterSubscriber(long subscriberId);
    ResultCode Wait(long subscriberId, std::string& topic, long& bundleId);

    // Turns a call result into a result code: empties lastError, runs
    // `onSuccess` after a normal or an error reply, and for a local failure
    // stores `messageTemplate` with the failure's text in place of its {}.
    ResultCode ProcessNkResult(std::string_view messageTemplate, std::int32_t rc,
                               detail::CompletionStep onSuccess);

    // A service-reported code as a result code: the smaller of code and 10.
    static ResultCode IpcToFdn(std::uint16_t code);

    // Text of the calling thread's last failure on this connector; empty
    // after a success. Each thread has its own, so concurrent operations
    // never clear or replace each other's texts.
    std::string LastError() const;

    const InterfaceProxy& CtlProxy() const { return ctlProxy; }
    const InterfaceProxy& ProviderProxy() const { return providerProxy; }
    const InterfaceProxy& SubsProxy() const { return subsProxy; }
    Handle StaticHandle() const { return handle; }

private:
    ResultCode InitStaticConnection();
    ResultCode InitDynamicConnection();

    template <typename Request, typename Response>
    std::int32_t Exchange(const InterfaceProxy& proxy, std::uint16_t method, Request& request,
                          Response& response);

    template <typename... Args>
    void SetLastError(std::string_view format, const Args&... args);
    void ClearLastError();

    InterfaceProxy ctlProxy;
    InterfaceProxy providerProxy;
    InterfaceProxy subsProxy;
    Handle handle = RUX_INVALID_HANDLE;
    NkRuxTransport ctlTransport{};
    NkRuxTransport providerTransport{};
    NkRuxTransport subsTransport{};
    // lastError is kept per thread (see rux_client_connector.cpp), marked
    // with this number, which no other connector of the process ever has:
    // unlike an address, it is never reused.
    const std::uint64_t lastErrorOwner;
};

}  // namespace message_bus
