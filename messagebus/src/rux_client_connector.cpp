// The connector: binds the three proxies to the bus service and runs each
// service method as one synchronous exchange of fixed-size messages.
#include "messagebus/detail/rux_client_connector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "client_log.h"
#include "ipc_error_text.h"
#include "protocol/bus_protocol.h"
#include "rux_dynamic_proxy.h"

namespace message_bus {

namespace {

using rux::logger::LogLevel;
namespace wire = message_bus::wire;

// Method tables of the three interfaces, one null slot per method: calls go
// straight to the transport, the tables only mark a proxy as bound.
constexpr std::array<const void*, wire::kCtlMethodCount> kCtlMethods{};
constexpr std::array<const void*, wire::kProviderMethodCount> kProviderMethods{};
constexpr std::array<const void*, wire::kSubsMethodCount> kSubsMethods{};

// Turns a ctl method into its wire number, for example Subscribe into 2, so the calls below can
// pass it to Exchange as a plain u16.
constexpr std::uint16_t Method(wire::CtlMethod method) {
    return static_cast<std::uint16_t>(method);
}

// What a transport call returns when the proxy was never bound.
constexpr std::int32_t kNotConnected = -107;

// The connector's lastError, one per thread: an operation's failure text
// stays the calling thread's until its next operation, whatever other
// threads do meanwhile. The record itself is trivially destructible, so it
// still works when the client's destructor calls the service during
// exit-time destruction, after the thread's other thread_local objects are
// gone. Emptying it never allocates; a failure text reuses the thread's
// buffer and grows it only when a longer text comes.
struct ThreadLastError {
    std::uint64_t owner;  // the connector the text belongs to; 0 for none
    // Number of valid bytes in text. The buffer is never NUL-terminated, so LastError builds its
    // string from text and length.
    std::size_t length;
    // Bytes allocated at text; 0 while text is null, which makes the first Reserve allocate.
    std::size_t capacity;
    char* text;
};

// Starts zeroed. Owner 0 is never handed out by NewLastErrorOwner, so a new thread reports no text
// for any connector.
thread_local ThreadLastError threadLastError{};

// Gives the buffer back when the thread ends. (A text written later still,
// during exit-time destruction, gets a new buffer that the exit reclaims.)
struct ThreadLastErrorRelease {
    ThreadLastErrorRelease() = default;
    ThreadLastErrorRelease(const ThreadLastErrorRelease&) = delete;
    ThreadLastErrorRelease& operator=(const ThreadLastErrorRelease&) = delete;
    // Resets the record after freeing it, so a Reserve later during thread exit sees capacity 0
    // and allocates a fresh buffer rather than reusing the freed pointer.
    ~ThreadLastErrorRelease() {
        delete[] threadLastError.text;
        threadLastError = {};
    }
};

void Reserve(ThreadLastError& error, std::size_t size) {
    // Constructed on this thread's first Reserve only, so threads that never record a failure text
    // register no destructor and free nothing.
    static thread_local ThreadLastErrorRelease release;
    if (size <= error.capacity) return;
    // Grows to at least twice the old capacity: 256 asked of an empty record gives 256, and 300
    // asked of 256 gives 512.
    const std::size_t capacity = std::max(size, 2 * error.capacity);
    char* const text = new char[capacity];
    // The old contents are dropped and length reset, so callers must format again after growing.
    delete[] error.text;
    error.text = text;
    error.capacity = capacity;
    error.length = 0;
}

std::uint64_t NewLastErrorOwner() {
    static std::atomic<std::uint64_t> last{0};
    // fetch_add returns the previous value, so the first connector gets 1 and 0 stays free to mean
    // "none". Relaxed order is enough because only uniqueness matters.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// A distinct owner per connector keeps one connector's failure text, recorded on a thread, from
// showing through another connector's LastError on that thread.
RuxClientConnector::RuxClientConnector() : lastErrorOwner(NewLastErrorOwner()) {}

// ---------------------------------------------------------------------------
// Connection set-up

ResultCode RuxClientConnector::InitConnection(const std::string& name, ConnectionType type) {
    switch (type) {
        case ConnectionType::Static: {
            if (handle != RUX_INVALID_HANDLE) {
                // Connected already, or an earlier look-up failed over this
                // handle: repeat the look-ups rather than report a half-bound
                // connector as connected.
                const bool bound = ctlProxy.ops != nullptr && providerProxy.ops != nullptr &&
                                   subsProxy.ops != nullptr;
                return bound ? ResultCode::Ok : InitStaticConnection();
            }
            // On failure the handle stays invalid, so the next InitConnection looks the name up
            // again.
            handle = ServiceLocatorConnect(name.c_str());
            if (handle == RUX_INVALID_HANDLE) {
                // Only logged: this thread's last error keeps whatever it held.
                MB_LOG(LogLevel::Error, "Cannot get static handle for {}.", name);
                return ResultCode::IpcError;
            }
            return InitStaticConnection();
        }
        case ConnectionType::Dynamic:
            // The dynamic path ignores name and handle and looks the interfaces up by their fixed
            // names.
            return InitDynamicConnection();
        default:
            MB_LOG(LogLevel::Error, "Unsupported connection type: {}", ToInt(type));
            return ResultCode::InvalidArgument;
    }
}

ResultCode RuxClientConnector::InitStaticConnection() {
    // All three transports share the one handle and are initialized before any look-up, so a retry
    // after a failed look-up starts from the same state.
    NkRuxTransport_Init(&ctlTransport, handle, nullptr, 0);
    NkRuxTransport_Init(&providerTransport, handle, nullptr, 0);
    NkRuxTransport_Init(&subsTransport, handle, nullptr, 0);

    struct Endpoint {
        const char* name;
        InterfaceProxy& proxy;
        const void* const* ops;
        NkRuxTransport& transport;
    };
    const std::array<Endpoint, 3> endpoints{{
        {"vx.MessageBusComponent.ctl", ctlProxy, kCtlMethods.data(), ctlTransport},
        {"vx.MessageBusComponent.provider", providerProxy, kProviderMethods.data(),
         providerTransport},
        {"vx.MessageBusComponent.subs", subsProxy, kSubsMethods.data(), subsTransport},
    }};
    // Looks up ctl, provider, subs in that order and stops at the first failure. Proxies bound
    // before it keep their new binding, which is why the bound test in InitConnection repeats the
    // look-ups.
    for (const Endpoint& endpoint : endpoints) {
        const rtl_uint16_t riid = ServiceLocatorGetRiid(handle, endpoint.name);
        if (riid == RUX_INVALID_RIID) {
            SetLastError("Unable to get Runtime Interface ID - check interface: {}", endpoint.name);
            return ResultCode::NotFound;
        }
        // The proxy keeps the address of this connector's own transport member.
        endpoint.proxy = InterfaceProxy{endpoint.ops, &endpoint.transport, riid};
    }
    ClearLastError();
    return ResultCode::Ok;
}

ResultCode RuxClientConnector::InitDynamicConnection() {
    struct Interface {
        const char* name;
        InterfaceProxy& proxy;
        const void* const* ops;
        NkRuxTransport& transport;
    };
    const std::array<Interface, 3> interfaces{{
        {"vx.MessageBusCtl", ctlProxy, kCtlMethods.data(), ctlTransport},
        {"vx.MessageBusProvider", providerProxy, kProviderMethods.data(), providerTransport},
        {"vx.MessageBusSubs", subsProxy, kSubsMethods.data(), subsTransport},
    }};
    for (const Interface& interface : interfaces) {
        const std::optional<DynamicProxy> found = CreateDynamicProxy(interface.name, 0);
        // Returns without recording a failure text, unlike the static path.
        if (!found) return ResultCode::NotFound;
        // The transport is copied into the member first, because the proxy must point at the
        // connector's copy, not at the temporary optional.
        interface.transport = found->transport;
        interface.proxy = InterfaceProxy{interface.ops, &interface.transport,
                                         static_cast<std::uint16_t>(found->riid & 0xFFFFu)};
    }
    // Leaves this thread's last error as it was.
    return ResultCode::Ok;
}

// ---------------------------------------------------------------------------
// Result processing

ResultCode RuxClientConnector::ProcessNkResult(std::string_view messageTemplate, std::int32_t rc,
                                               detail::CompletionStep onSuccess) {
    // Cleared first, so a successful call leaves LastError empty for this connector on this
    // thread.
    ClearLastError();
    if (rc == 0) {
        if (onSuccess) onSuccess();
        return ResultCode::Ok;
    }
    // Negated, an error reply of the service has bit 14 set and its code in
    // bits 15 to 30; a local failure is a small error number without bit 14.
    const std::uint32_t negated = 0u - static_cast<std::uint32_t>(rc);
    if ((negated & 0x4000u) != 0) {
        if (onSuccess) onSuccess();
        return IpcToFdn(static_cast<std::uint16_t>((negated >> 15) & 0xFFFFu));
    }
    // The template's single {} receives the transport error's text.
    SetLastError(messageTemplate, detail::IpcErrorText(rc));
    return ResultCode::IpcError;
}

ResultCode RuxClientConnector::IpcToFdn(std::uint16_t code) {
    // Codes 0 to 9 map to the ResultCode of the same value; any larger code, such as 42, becomes
    // 10.
    return static_cast<ResultCode>(code < 10 ? code : 10);
}

std::string RuxClientConnector::LastError() const {
    const ThreadLastError& error = threadLastError;
    // Text recorded for another connector on this thread, or none at all, gives an empty string.
    return error.owner == lastErrorOwner && error.length > 0 ? std::string(error.text, error.length)
                                                             : std::string();
}

template <typename... Args>
void RuxClientConnector::SetLastError(std::string_view format, const Args&... args) {
    ThreadLastError& error = threadLastError;
    const fmt::string_view text(format.data(), format.size());
    const auto arguments = fmt::make_format_args(args...);
    // Makes sure a buffer exists before the first format; 256 bytes covers most texts, so usually
    // no second pass is needed.
    Reserve(error, 256);
    // vformat_to_n writes at most capacity characters but reports the full length the text needs,
    // which the test below compares.
    std::size_t size = fmt::vformat_to_n(error.text, error.capacity, text, arguments).size;
    // A text exactly capacity long fits, since no terminating NUL is stored.
    if (size > error.capacity) {
        // Too long for the buffer: grow it and format again, whole.
        Reserve(error, size);
        // Reserve discarded the truncated bytes, so the whole text is formatted again into the
        // larger buffer.
        size = fmt::vformat_to_n(error.text, error.capacity, text, arguments).size;
    }
    error.length = size;
    error.owner = lastErrorOwner;
}

void RuxClientConnector::ClearLastError() {
    ThreadLastError& error = threadLastError;
    // Keeps the buffer, so emptying never frees or allocates.
    error.length = 0;
    error.owner = lastErrorOwner;
}

// ---------------------------------------------------------------------------
// Service operations

template <typename Request, typename Response>
std::int32_t RuxClientConnector::Exchange(const InterfaceProxy& proxy, std::uint16_t method,
                                          Request& request, Response& response) {
    // The request's size field is its fixed struct size, for example 1048 for a TextRequest.
    request.header = wire::MakeHeader(proxy.riid, method, sizeof(Request));
    // The response header announces its capacity to the transport, for example 1056 for a
    // WaitResponse.
    response.header = wire::MakeHeader(proxy.riid, method, sizeof(Response));
    NkRuxTransport* transport = proxy.transport;
    // An unbound proxy gives -107, which ProcessNkResult treats as a local failure and records
    // with its text.
    if (transport == nullptr || transport->ops == nullptr) return kNotConnected;
    const std::int32_t result =
        transport->ops->call(transport, &request, nullptr, &response, nullptr);
    // Folds a transport failure or an error reply into the single code that ProcessNkResult
    // decodes.
    return wire::CallResult(result, &response);
}

ResultCode RuxClientConnector::RegisterPublisher(const std::string& topic, long& publisherId) {
    wire::TextRequest request{};
    wire::IdResponse response{};
    // Topics over 1022 bytes are cut there, and any bytes after an embedded zero are dropped.
    wire::WriteText(request.text, topic);
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::RegisterPublisher), request, response);
    // Runs only through ProcessNkResult, so publisherId is left untouched after a transport
    // failure.
    auto copy = [&] { publisherId = response.id; };
    return ProcessNkResult("The IPC RegisterPublisher call is failed. Reason: {}", rc, copy);
}

ResultCode RuxClientConnector::UnregisterPublisher(long publisherId) {
    wire::IdRequest request{};
    wire::IdResponse response{};
    request.id = publisherId;
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::UnRegisterPublisher), request, response);
    return ProcessNkResult("The IPC UnRegisterPublisher call is failed. Reason: {}", rc, {});
}

ResultCode RuxClientConnector::Push(long publisherId, long bundleId) {
    wire::PushRequest request{};
    wire::IdResponse response{};
    request.publisherId = publisherId;
    request.bundleId = bundleId;
    const std::int32_t rc = Exchange(
        providerProxy, static_cast<std::uint16_t>(wire::ProviderMethod::Push), request, response);
    return ProcessNkResult("The IPC Push call is failed. Reason: {}", rc, {});
}

ResultCode RuxClientConnector::StartSubs(const std::string& subscriberName, long& subscriberId) {
    wire::TextRequest request{};
    wire::IdResponse response{};
    wire::WriteText(request.text, subscriberName);
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::RegisterSubscriber), request, response);
    auto copy = [&] { subscriberId = response.id; };
    return ProcessNkResult("The IPC RegisterSubscriber call is failed. Reason: {}", rc, copy);
}

ResultCode RuxClientConnector::Subscribe(long subscriberId, const std::string& topic) {
    wire::SubscribeRequest request{};
    wire::IdResponse response{};
    request.subscriberId = subscriberId;
    wire::WriteText(request.topic, topic);
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::Subscribe), request, response);
    return ProcessNkResult("The IPC Subscribe call is failed. Reason: {}", rc, {});
}

ResultCode RuxClientConnector::FinishSubs(long subscriberId, bool allSubscribed,
                                          long& finalSubscriberId) {
    wire::FinishSubscriberRequest request{};
    wire::IdResponse response{};
    request.subscriberId = subscriberId;
    // Sent as a single 0 or 1 byte; the seven padding bytes stay zero from the value-initialized
    // request.
    request.allSubscribed = allSubscribed ? 1 : 0;
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::FinishSubscriber), request, response);
    auto copy = [&] { finalSubscriberId = response.id; };
    return ProcessNkResult("The IPC FinishSubscriber call is failed. Reason: {}", rc, copy);
}

ResultCode RuxClientConnector::UnregisterSubscriber(long subscriberId) {
    wire::IdRequest request{};
    wire::IdResponse response{};
    request.id = subscriberId;
    const std::int32_t rc =
        Exchange(ctlProxy, Method(wire::CtlMethod::UnregisterSubscriber), request, response);
    return ProcessNkResult("The IPC UnregisterSubscriber call is failed. Reason: {}", rc, {});
}

ResultCode RuxClientConnector::Wait(long subscriberId, std::string& topic, long& bundleId) {
    wire::IdRequest request{};
    wire::WaitResponse response{};
    request.id = subscriberId;
    const std::int32_t rc =
        Exchange(subsProxy, static_cast<std::uint16_t>(wire::SubsMethod::Wait), request, response);
    auto copy = [&] {
        bundleId = response.bundleId;
        // Stops at the topic's first zero byte, or takes all 1024 bytes if the service sent none.
        const std::string_view text = wire::ReadText(response.topic);
        topic.assign(text.data(), text.size());
    };
    return ProcessNkResult("The IPC Wait on the Subscriber callback is failed. Reason: {}", rc,
                           copy);
}

}  // namespace message_bus
